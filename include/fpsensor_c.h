/* fpsensor_c: the flat C interface of the fingerprint sensor library.
 *
 * One function per operation of the ISensor table, each taking an opaque sensor handle first and
 * returning the same result code as the operation (0 success, see fpsensor_result_text). The
 * records, codes and window types are those of fpsensor.h. Valid C99 and C++; every function is
 * __cdecl on Windows, so any language's foreign function interface calls it the same way.
 *
 * Link with libfpsensor_c (fpsensor_c.dll on Windows), which uses the main library.
 *
 *   fpsensor_sensor* s = NULL;
 *   uint8_t image[FPSENSOR_IMAGE_SIZE];
 *   if (fpsensor_create(&s) == 0) {
 *     int32_t r = fpsensor_open(s, AnyDevice);
 *     if (r == 0) r = fpsensor_get_image_ex(s, image, 10000, NULL);
 *     if (r != 0) printf("%s (%d)\n", fpsensor_result_text(r), r);
 *     fpsensor_destroy(s);
 *   }
 *
 * Threads: call every function of one handle from one thread at a time, except the finger
 * monitor's callback, which is called on another thread (see fpsensor_monitor_finger_callback). */
#ifndef FPSENSOR_C_H_
#define FPSENSOR_C_H_

#include "fpsensor.h"

#ifdef _WIN32
#ifdef FPSENSOR_C_BUILDING_LIBRARY
#define FPSENSOR_C_API __declspec(dllexport)
#else
#define FPSENSOR_C_API __declspec(dllimport)
#endif
#else
#define FPSENSOR_C_API __attribute__((visibility("default")))
#endif

/* An image: FPSENSOR_IMAGE_WIDTH x FPSENSOR_IMAGE_HEIGHT bytes, 8-bit gray, top row first. Every
 * image buffer passed to this interface holds FPSENSOR_IMAGE_SIZE bytes. */
#define FPSENSOR_IMAGE_WIDTH 260
#define FPSENSOR_IMAGE_HEIGHT 300
#define FPSENSOR_IMAGE_SIZE (FPSENSOR_IMAGE_WIDTH * FPSENSOR_IMAGE_HEIGHT)

#ifdef __cplusplus
extern "C" {
#endif

/* A sensor object. Made by fpsensor_create, freed by fpsensor_destroy; never defined here. */
typedef struct fpsensor_sensor fpsensor_sensor;

/* The version of the library actually loaded; compare with FPSENSOR_VERSION_* of the header the
 * host was built with. */
typedef struct fpsensor_version_info {
  int32_t major;
  int32_t minor;
  int32_t patch;
  const char* text; /* "MAJOR.MINOR.PATCH" */
} fpsensor_version_info;

/* Never null; the record is static. */
FPSENSOR_C_API const fpsensor_version_info* FPSENSOR_CALL fpsensor_version(void);

/* A short English sentence for a result code, for messages; "unknown result" for a code the
 * library never returns. Never null; the text is static. */
FPSENSOR_C_API const char* FPSENSOR_CALL fpsensor_result_text(int32_t code);

/* Makes a sensor object into *sensor (CreateISensor). Returns 0, 1 when no object can be made
 * (then *sensor is null; at most 100 live at once), 3 for a null sensor. Reads the settings. */
FPSENSOR_C_API int32_t FPSENSOR_CALL fpsensor_create(fpsensor_sensor** sensor);

/* Saves the settings, stops the finger monitor, closes the device and frees the object
 * (DestroyISensor). Null is accepted. Returns 0; 2 when called from the object's own finger
 * callback (nothing is destroyed then). The handle is invalid afterwards. */
FPSENSOR_C_API int32_t FPSENSOR_CALL fpsensor_destroy(fpsensor_sensor* sensor);

/* Every function below returns 3 for a null sensor and 2 when called from that sensor's own
 * finger callback, before touching the object; otherwise what the operation of the same name
 * returns. An argument the ISensor operation declares but does not use is passed as 0. */

/* Opens device index 0-9, or searches when index is AnyDevice (957) or 10 or more, then sets the
 * sensor up. Stops the finger monitor. */
FPSENSOR_C_API int32_t FPSENSOR_CALL fpsensor_open(fpsensor_sensor* sensor, uint32_t index);
/* Opens the index last opened again; restarts the finger monitor if it was running. */
FPSENSOR_C_API int32_t FPSENSOR_CALL fpsensor_reopen(fpsensor_sensor* sensor);
/* Switches capture off, stops the finger monitor and closes the device. Returns 0. */
FPSENSOR_C_API int32_t FPSENSOR_CALL fpsensor_close(fpsensor_sensor* sensor);
/* The code the last recording operation returned. */
FPSENSOR_C_API int32_t FPSENSOR_CALL fpsensor_get_last_result(fpsensor_sensor* sensor);

/* One capture at once into image (FPSENSOR_IMAGE_SIZE bytes); with the finger wait on, 57 when no
 * finger is on the sensor. */
FPSENSOR_C_API int32_t FPSENSOR_CALL fpsensor_get_image(fpsensor_sensor* sensor, uint8_t* image);
/* Frames until one reaches quality 50 or timeout_ms passes (54). window may be null. */
FPSENSOR_C_API int32_t FPSENSOR_CALL fpsensor_get_image_ex(fpsensor_sensor* sensor, uint8_t* image,
                                                           uint32_t timeout_ms,
                                                           SensorWindow window);
/* As fpsensor_get_image_ex with a quality threshold of 0 to 100, drawing each frame into the
 * window when one is given. */
FPSENSOR_C_API int32_t FPSENSOR_CALL fpsensor_capture_window(fpsensor_sensor* sensor,
                                                             uint8_t* image, uint32_t timeout_ms,
                                                             SensorWindow window,
                                                             uint32_t threshold);
/* As fpsensor_capture_window, drawing into a device context (a SensorSurface on Linux) and the
 * rectangle given. */
FPSENSOR_C_API int32_t FPSENSOR_CALL fpsensor_capture_dc(fpsensor_sensor* sensor, uint8_t* image,
                                                         uint32_t timeout_ms,
                                                         SensorSurfaceHandle dc, SensorRect* rect,
                                                         uint32_t threshold);
/* Installs the capture callback of the timed captures (type 1; any other: 2). It is called on the
 * capturing thread before the capture returns; non-zero stops the capture. Null removes it. */
FPSENSOR_C_API int32_t FPSENSOR_CALL fpsensor_set_callback(fpsensor_sensor* sensor, int32_t type,
                                                           CaptureCallback callback,
                                                           uintptr_t user_value);

/* Automatic exposure: chooses and applies brightness and gain. A new sensor needs it once. */
FPSENSOR_C_API int32_t FPSENSOR_CALL fpsensor_auto_exposure(fpsensor_sensor* sensor);
FPSENSOR_C_API int32_t FPSENSOR_CALL fpsensor_calibrate_exposure(fpsensor_sensor* sensor);
/* Brightness and contrast 0 to 100 (above: 3), gain 1 or 2; kept in the settings file. */
FPSENSOR_C_API int32_t FPSENSOR_CALL fpsensor_set_brightness(fpsensor_sensor* sensor,
                                                             uint32_t brightness);
FPSENSOR_C_API int32_t FPSENSOR_CALL fpsensor_set_contrast(fpsensor_sensor* sensor,
                                                           uint32_t contrast);
FPSENSOR_C_API int32_t FPSENSOR_CALL fpsensor_set_exposure(fpsensor_sensor* sensor,
                                                           int32_t exposure);
FPSENSOR_C_API int32_t FPSENSOR_CALL fpsensor_set_gain(fpsensor_sensor* sensor, int32_t gain);
/* Option 0 the finger wait (on at first), 2 line averaging; returns 0 when a switch was set. */
FPSENSOR_C_API int32_t FPSENSOR_CALL fpsensor_set_option(fpsensor_sensor* sensor, uint32_t option,
                                                         uint32_t value);
/* The switch, 0 or 1; 0xFF for another option, a null sensor or a call from the finger
 * callback. */
FPSENSOR_C_API uint8_t FPSENSOR_CALL fpsensor_get_option(fpsensor_sensor* sensor, uint32_t option);

/* Fills a SensorInfo (may be null), opening a device by search if none is open. */
FPSENSOR_C_API int32_t FPSENSOR_CALL fpsensor_get_device_info(fpsensor_sensor* sensor,
                                                              SensorInfo* info);
/* Type 1 fills a SensorInfo, type 2 a SensorInfoEx; another type: 87. */
FPSENSOR_C_API int32_t FPSENSOR_CALL fpsensor_get_info(fpsensor_sensor* sensor, int32_t type,
                                                       void* record);
/* Lists the attached devices: *count entries (at most 10) at *list. The list belongs to the
 * object and stays valid until the next call or fpsensor_destroy. Either pointer may be null. */
FPSENSOR_C_API int32_t FPSENSOR_CALL fpsensor_enumerate_devices(fpsensor_sensor* sensor,
                                                                int32_t* count,
                                                                const DeviceEntry** list);
/* Stored string type 0 or 1 (25 characters) or 2 (20): reads length bytes of 8-bit text in the
 * current locale into text, zero-padded (length 52 into 53 bytes holds any string with its
 * terminator); writes a zero-terminated text. */
FPSENSOR_C_API int32_t FPSENSOR_CALL fpsensor_read_string(fpsensor_sensor* sensor, int32_t type,
                                                          uint32_t length, char* text);
FPSENSOR_C_API int32_t FPSENSOR_CALL fpsensor_write_string(fpsensor_sensor* sensor, int32_t type,
                                                           const char* text);
/* Shows the modal configuration dialog (Windows; elsewhere it returns what the library gives).
 * Stops the finger monitor. */
FPSENSOR_C_API int32_t FPSENSOR_CALL fpsensor_configure(fpsensor_sensor* sensor);

/* Raw pass-throughs to the device. */
FPSENSOR_C_API int32_t FPSENSOR_CALL fpsensor_prepare_sensor(fpsensor_sensor* sensor);
FPSENSOR_C_API int32_t FPSENSOR_CALL fpsensor_get_word_pair_a(fpsensor_sensor* sensor,
                                                              uint32_t* first, uint32_t* second);
FPSENSOR_C_API int32_t FPSENSOR_CALL fpsensor_set_word_pair(fpsensor_sensor* sensor, uint32_t first,
                                                            uint32_t second);
FPSENSOR_C_API int32_t FPSENSOR_CALL fpsensor_get_word_pair_b(fpsensor_sensor* sensor,
                                                              uint32_t* first, uint32_t* second);
FPSENSOR_C_API int32_t FPSENSOR_CALL fpsensor_set_flags(fpsensor_sensor* sensor, uint32_t first,
                                                        uint32_t second);
/* Type 1: the frame tag as two words; another type or null words: 3. */
FPSENSOR_C_API int32_t FPSENSOR_CALL fpsensor_get_device_id(fpsensor_sensor* sensor, int32_t type,
                                                            uint32_t* words);

/* The finger monitor polls the sensor on a thread of its own and reports every change: finger_on
 * 1 when a finger is now on the sensor, 0 when it is not (the first report comes when a finger is
 * first seen). To a window: fpsensor_monitor_finger(sensor, 1, window) posts kFingerMessage there
 * (Windows: PostMessageA to an HWND; Linux: the window's SensorMessageTarget); on = 0 stops the
 * monitor. To a C callback: see below. Returns 0, or 2 (stopping a monitor that does not run, or
 * no thread could be started). */
FPSENSOR_C_API int32_t FPSENSOR_CALL fpsensor_monitor_finger(fpsensor_sensor* sensor, int32_t on,
                                                             SensorWindow window);

/* info is the object's own SensorInfoEx: read it during the call, keep no pointer to it. */
typedef void(FPSENSOR_CALL* fpsensor_finger_callback)(void* user, int32_t finger_on,
                                                      const SensorInfoEx* info);

/* Starts the finger monitor delivering to callback(user, finger_on, info), restarting it if it
 * ran (so the first call reports a finger already on); a null callback stops it.
 *
 * The callback runs on another thread than the host's: the monitor's own thread on Linux, on
 * Windows a thread of this library that receives the monitor's window messages. One call at a
 * time, in the order of the changes. It must return soon, and it may not:
 *   - call any function of the same sensor: those return 2 without doing anything (they would
 *     wait for the monitor, which waits for the callback);
 *   - wait for the thread that uses the sensor, or hold a lock that thread takes around its
 *     calls into this library: stopping the monitor waits for a callback in progress;
 *   - keep the info pointer after it returns.
 * Hand the values over to your own thread instead. Once fpsensor_monitor_finger,
 * fpsensor_monitor_finger_callback, fpsensor_open, fpsensor_close, fpsensor_configure or
 * fpsensor_destroy returns, a callback that it replaced or stopped is not called again. Returns 0,
 * or 2 when no thread could be started. */
FPSENSOR_C_API int32_t FPSENSOR_CALL fpsensor_monitor_finger_callback(
    fpsensor_sensor* sensor, fpsensor_finger_callback callback, void* user);

#ifdef __cplusplus
}
#endif

#endif /* FPSENSOR_C_H_ */
