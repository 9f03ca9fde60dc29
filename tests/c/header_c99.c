/* Both public headers as a C99 host compiles them, with its own compiler's view of the records:
 * the layouts must be those the C++ header checks, or a C host would read the wrong fields. */
#include "fpsensor.h" /* again, and after: each header guards itself */
#include "fpsensor_c.h"

#include <stddef.h>

/* C99 has no static assertion: an array of negative size stops the build instead. */
#define LAYOUT(name, condition) typedef char layout_##name[(condition) ? 1 : -1]

LAYOUT(info_size, sizeof(SensorInfo) == 40);
LAYOUT(info_width, offsetof(SensorInfo, width) == 8);
LAYOUT(info_brightness, offsetof(SensorInfo, brightness) == 20);
LAYOUT(info_reserved8, offsetof(SensorInfo, reserved8) == 32);
LAYOUT(info_gain, offsetof(SensorInfo, gain) == 36);
LAYOUT(ex_size, sizeof(SensorInfoEx) == 56);
LAYOUT(ex_text, offsetof(SensorInfoEx, storedText) == 4);
LAYOUT(ex_zero, offsetof(SensorInfoEx, zero) == 19);
LAYOUT(ex_width, offsetof(SensorInfoEx, width) == 28);
LAYOUT(ex_gain, offsetof(SensorInfoEx, gain) == 44);
LAYOUT(ex_fixed, offsetof(SensorInfoEx, fixed500) == 48);
LAYOUT(ex_release, offsetof(SensorInfoEx, releaseNumber) == 52);
LAYOUT(entry_size, sizeof(DeviceEntry) == 20);
LAYOUT(entry_text, offsetof(DeviceEntry, storedText) == 4);
LAYOUT(entry_zero, offsetof(DeviceEntry, zero) == 19);
LAYOUT(status_size, sizeof(CaptureStatus) == 16);
LAYOUT(status_quality, offsetof(CaptureStatus, quality) == 8);
LAYOUT(status_result, offsetof(CaptureStatus, result) == 12);
LAYOUT(image_size, FPSENSOR_IMAGE_SIZE == 260 * 300);
#ifdef _WIN32
LAYOUT(window_is_hwnd, sizeof(SensorWindow) == sizeof(HWND));
#else
LAYOUT(rect_size, sizeof(SensorRect) == 16);
LAYOUT(window_messages, offsetof(SensorWindowTarget, messages) == 0);
#endif

/* The callback types as a C host writes its functions. */
static int32_t FPSENSOR_CALL on_frame(uintptr_t user, CaptureStatus* status) {
  (void)user;
  return status->quality >= 50;
}

static void FPSENSOR_CALL on_finger(void* user, int32_t finger_on, const SensorInfoEx* info) {
  (void)user;
  (void)finger_on;
  (void)info;
}

int fpsensor_header_c99_uses(fpsensor_sensor* sensor);
int fpsensor_header_c99_uses(fpsensor_sensor* sensor) {
  const DeviceEntry* list = NULL;
  int32_t count = 0;
  return fpsensor_set_callback(sensor, 1, on_frame, 0) +
         fpsensor_monitor_finger_callback(sensor, on_finger, NULL) +
         fpsensor_enumerate_devices(sensor, &count, &list);
}
