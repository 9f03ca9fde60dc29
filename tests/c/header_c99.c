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
#ifdef _WIN32
LAYOUT(window_is_hwnd, sizeof(SensorWindow) == sizeof(HWND));
#else
LAYOUT(rect_size, sizeof(SensorRect) == 16);
LAYOUT(window_messages, offsetof(SensorWindowTarget, messages) == 0);
#endif

/* The capture callback as a C host writes it. */
static int32_t FPSENSOR_CALL on_frame(uintptr_t user, CaptureStatus* status) {
  (void)user;
  return status->quality >= 50;
}

CaptureCallback fpsensor_header_c99_callback(void);
CaptureCallback fpsensor_header_c99_callback(void) {
  return on_frame;
}
