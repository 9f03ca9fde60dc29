/* fpsensor: the host interface of the fingerprint sensor library.
 *
 * A host creates a sensor object with CreateISensor, drives it through the ISensor table and
 * hands it back to DestroyISensor. The table's slot order, the argument widths and the record
 * layouts are a binary contract: hosts built with other compilers call the slots by position.
 *
 * This header stands alone: it needs no other header of the library. Its constants, records and
 * types are valid C (C99) as well; the ISensor table and the two functions are C++, and a C host
 * uses the flat functions of fpsensor_c.h instead. */
#ifndef FPSENSOR_H_
#define FPSENSOR_H_

#include <stddef.h>
#include <stdint.h>

/* The library's version; the build checks that it matches the project's. */
#define FPSENSOR_VERSION_MAJOR 0
#define FPSENSOR_VERSION_MINOR 1
#define FPSENSOR_VERSION_PATCH 0
#define FPSENSOR_VERSION_STRING "0.1.0"

#ifdef _WIN32
#include <windows.h>
#endif

#ifdef _WIN32
#define FPSENSOR_CALL __cdecl
#ifdef FPSENSOR_BUILDING_LIBRARY
#define FPSENSOR_API
#else
#define FPSENSOR_API __declspec(dllimport)
#endif
#else
#define FPSENSOR_CALL
#define FPSENSOR_API __attribute__((visibility("default")))
#endif

/* ResultCode values. */
enum {
  kResultOk = 0,
  kResultCannotCreate = 1, /* also: the sensor refused its setup registers */
  kResultFailed = 2,
  kResultBadArgument = 3,
  kResultNotSupported = 4,
  kResultNoDevice = 52, /* also: the raw frame transfer failed */
  kResultSamplingError = 53,
  kResultTimeout = 54,
  kResultDeviceNotFound = 55,
  kResultNoFinger = 57,
  kResultNoBandwidth = 58,
  kResultBusy = 59,
  kResultForeignVendor = 61,
  kResultUnsupportedInfo = 87
};

/* Passed as the device index to Open: search the attached devices. */
enum { AnyDevice = 957 };

/* GetInfo type: a SettingsReport (see below). */
enum { kInfoSettings = 16 };

/* How a read or a save of the settings file went, in a SettingsReport:
 * kSettingsNotRegular: a link, a pipe or a directory at the file's name, neither read nor
 * replaced; kSettingsTooLarge: a file above 1 MiB, not read (the defaults apply), replaced by the
 * next save; kSettingsUnlocked: saved, without waiting any longer for another process's save;
 * kSettingsNoHome (Linux): FPSENSOR_SETTINGS_DIR is not set and there is no home directory to
 * keep the settings in (HOME unset, or naming no directory), so nothing is read or saved. */
enum {
  kSettingsOk = 0,         /* read, or saved */
  kSettingsNone = 1,       /* not tried */
  kSettingsMissing = 2,    /* no file: the defaults apply */
  kSettingsNotRegular = 3, /* see above */
  kSettingsTooLarge = 4,   /* see above */
  kSettingsFailed = 5,     /* a system call failed: the error says which */
  kSettingsNoPath = 6,     /* the directory's name is too long: nothing read or saved */
  kSettingsUnlocked = 7,   /* see above */
  kSettingsNoHome = 8      /* see above */
};

/* The window message the finger monitor posts: first parameter 1 when a finger is now on the
 * sensor, 0 when it is not; second parameter the address of the object's SensorInfoEx. */
enum { kFingerMessage = 0x8100 };

#ifdef _WIN32
typedef HWND SensorWindow;
typedef HDC SensorSurfaceHandle;
typedef RECT SensorRect;
#else
#ifdef __cplusplus
/* Without window messages, the host supplies an object that receives the monitor's three values
 * asynchronously; Post may be called from the monitor's thread. */
class SensorMessageTarget {
 public:
  virtual void Post(uint32_t message, uintptr_t first, intptr_t second) = 0;

 protected:
  ~SensorMessageTarget() {}
};
#else
/* A C++ object; C code only passes its address on (fpsensor_c.h delivers to a C callback). */
typedef struct SensorMessageTarget SensorMessageTarget;
typedef struct SensorSurface SensorSurface;
typedef struct SensorWindowTarget SensorWindowTarget;
typedef struct SensorRect SensorRect;
#endif

/* An 8-bit-per-channel pixel surface the library draws into: pixels[y * stride + x * 4] holds
 * blue, green, red and an unused byte. */
struct SensorSurface {
  uint8_t* pixels;
  int32_t width;
  int32_t height;
  int32_t stride;
};

/* What stands for a host window: where monitor messages go, and the client area drawn into.
 * Either may be null. */
struct SensorWindowTarget {
  SensorMessageTarget* messages;
  SensorSurface* surface;
};

typedef SensorWindowTarget* SensorWindow;
typedef SensorSurface* SensorSurfaceHandle;
struct SensorRect {
  int32_t left;
  int32_t top;
  int32_t right;
  int32_t bottom;
};
#endif

#ifndef __cplusplus
/* C names the records without the struct keyword, as C++ does. */
typedef struct SensorInfo SensorInfo;
typedef struct SensorInfoEx SensorInfoEx;
typedef struct DeviceEntry DeviceEntry;
typedef struct CaptureStatus CaptureStatus;
#endif

#pragma pack(push, 4)

/* Filled by GetDeviceInfo (slot 4) and GetInfo type 1. */
struct SensorInfo {
  uint32_t deviceCode; /* always AnyDevice */
  uint32_t reserved1;
  int32_t width;  /* 260 */
  int32_t height; /* 300 */
  int32_t contrast;
  int32_t brightness;
  uint32_t reserved6;
  uint32_t reserved7;
  uint32_t reserved8; /* never written */
  int32_t gain;
};

/* Filled by GetInfo type 2; the finger monitor's message points at the object's own copy. */
struct SensorInfoEx {
  uint32_t deviceIndex;
  uint8_t storedText[15];
  uint8_t zero[9];
  int32_t width;
  int32_t height;
  int32_t contrast;
  int32_t brightness;
  int32_t gain;
  uint32_t fixed500;
  uint32_t releaseNumber;
};

/* One attached device, in the list EnumerateDevices returns (at most 10 back to back). */
struct DeviceEntry {
  uint32_t deviceIndex;
  uint8_t storedText[15];
  uint8_t zero;
};

/* Filled by GetInfo type kInfoSettings, which first saves the object's settings, as
 * DestroyISensor will, and returns 0 when they were saved (kSettingsOk or kSettingsUnlocked),
 * else 2. The errors are errno on Linux and GetLastError() on Windows, 0 unless kSettingsFailed. */
struct SettingsReport {
  int32_t readResult; /* the read when this object was made */
  uint32_t readError;
  int32_t saveResult; /* the save this call made */
  uint32_t saveError;
  int32_t lastSaveResult; /* the library's last save before this call, by any object (a
                             DestroyISensor's too); kSettingsNone when there was none */
  uint32_t lastSaveError;
};

/* Handed to the capture callback by address during a timed capture. */
struct CaptureStatus {
  int32_t width;
  int32_t height;
  int32_t quality;
  int32_t result;
};

#pragma pack(pop)

/* The application's capture callback: non-zero stops the capture. The library restores the stack
 * pointer after the call, so a callback built either cdecl or stdcall is safe. */
typedef int32_t(FPSENSOR_CALL* CaptureCallback)(uintptr_t userValue, CaptureStatus* status);

#ifdef __cplusplus
static_assert(sizeof(SensorInfo) == 40, "SensorInfo layout");
static_assert(offsetof(SensorInfo, deviceCode) == 0, "SensorInfo layout");
static_assert(offsetof(SensorInfo, reserved1) == 4, "SensorInfo layout");
static_assert(offsetof(SensorInfo, width) == 8, "SensorInfo layout");
static_assert(offsetof(SensorInfo, height) == 12, "SensorInfo layout");
static_assert(offsetof(SensorInfo, contrast) == 16, "SensorInfo layout");
static_assert(offsetof(SensorInfo, brightness) == 20, "SensorInfo layout");
static_assert(offsetof(SensorInfo, reserved6) == 24, "SensorInfo layout");
static_assert(offsetof(SensorInfo, reserved7) == 28, "SensorInfo layout");
static_assert(offsetof(SensorInfo, reserved8) == 32, "SensorInfo layout");
static_assert(offsetof(SensorInfo, gain) == 36, "SensorInfo layout");

static_assert(sizeof(SensorInfoEx) == 56, "SensorInfoEx layout");
static_assert(offsetof(SensorInfoEx, deviceIndex) == 0, "SensorInfoEx layout");
static_assert(offsetof(SensorInfoEx, storedText) == 4, "SensorInfoEx layout");
static_assert(offsetof(SensorInfoEx, zero) == 19, "SensorInfoEx layout");
static_assert(offsetof(SensorInfoEx, width) == 28, "SensorInfoEx layout");
static_assert(offsetof(SensorInfoEx, height) == 32, "SensorInfoEx layout");
static_assert(offsetof(SensorInfoEx, contrast) == 36, "SensorInfoEx layout");
static_assert(offsetof(SensorInfoEx, brightness) == 40, "SensorInfoEx layout");
static_assert(offsetof(SensorInfoEx, gain) == 44, "SensorInfoEx layout");
static_assert(offsetof(SensorInfoEx, fixed500) == 48, "SensorInfoEx layout");
static_assert(offsetof(SensorInfoEx, releaseNumber) == 52, "SensorInfoEx layout");

static_assert(sizeof(DeviceEntry) == 20, "DeviceEntry layout");
static_assert(offsetof(DeviceEntry, deviceIndex) == 0, "DeviceEntry layout");
static_assert(offsetof(DeviceEntry, storedText) == 4, "DeviceEntry layout");
static_assert(offsetof(DeviceEntry, zero) == 19, "DeviceEntry layout");

static_assert(sizeof(SettingsReport) == 24, "SettingsReport layout");
static_assert(offsetof(SettingsReport, readResult) == 0, "SettingsReport layout");
static_assert(offsetof(SettingsReport, readError) == 4, "SettingsReport layout");
static_assert(offsetof(SettingsReport, saveResult) == 8, "SettingsReport layout");
static_assert(offsetof(SettingsReport, saveError) == 12, "SettingsReport layout");
static_assert(offsetof(SettingsReport, lastSaveResult) == 16, "SettingsReport layout");
static_assert(offsetof(SettingsReport, lastSaveError) == 20, "SettingsReport layout");

static_assert(sizeof(CaptureStatus) == 16, "CaptureStatus layout");
static_assert(offsetof(CaptureStatus, width) == 0, "CaptureStatus layout");
static_assert(offsetof(CaptureStatus, height) == 4, "CaptureStatus layout");
static_assert(offsetof(CaptureStatus, quality) == 8, "CaptureStatus layout");
static_assert(offsetof(CaptureStatus, result) == 12, "CaptureStatus layout");

/* The sensor object's interface. Member functions use the platform's member calling convention
 * (thiscall on 32-bit Windows; 64-bit Windows has one convention for all calls, and there a
 * 64-bit fpsensor.dll offers the same slots, records and two functions, with pointers, window
 * and device-context handles and userValue 8 bytes wide; no record holds a pointer, so every
 * record keeps its size). Slot 0 is the one-entry deleting destructor of hosts built with
 * Microsoft's compiler: `delete sensor` there calls it with flags 1 (free the memory). Hosts hand
 * objects back to DestroyISensor rather than deleting them. */
class ISensor {
 public:
  virtual void* Destroy(unsigned int flags) = 0;                                           /* 0 */
  virtual int32_t Open(uint32_t index, int32_t unused) = 0;                                /* 1 */
  virtual int32_t GetImage(uint8_t* image) = 0;                                            /* 2 */
  virtual int32_t GetLastResult() = 0;                                                     /* 3 */
  virtual int32_t GetDeviceInfo(SensorInfo* info) = 0;                                     /* 4 */
  virtual int32_t Configure(int32_t unused) = 0;                                           /* 5 */
  virtual int32_t Reopen() = 0;                                                            /* 6 */
  virtual int32_t Reserved7(int32_t unused1, int32_t unused2) = 0;                         /* 7 */
  virtual int32_t SetBrightness(uint32_t brightness) = 0;                                  /* 8 */
  virtual int32_t SetContrast(uint32_t contrast) = 0;                                      /* 9 */
  virtual int32_t Reserved10(int32_t unused) = 0;                                          /* 10 */
  virtual int32_t Reserved11(int32_t unused) = 0;                                          /* 11 */
  virtual int32_t SetExposure(int32_t exposure, int32_t unused) = 0;                       /* 12 */
  virtual int32_t SetGain(int32_t gain) = 0;                                               /* 13 */
  virtual int32_t Reserved14(int32_t unused) = 0;                                          /* 14 */
  virtual int32_t Reserved15(int32_t unused) = 0;                                          /* 15 */
  virtual int32_t SetOption(uint32_t option, uint32_t value) = 0;                          /* 16 */
  virtual uint8_t GetOption(uint32_t option) = 0;                                          /* 17 */
  virtual int32_t Reserved18(int32_t unused) = 0;                                          /* 18 */
  virtual int32_t GetImageEx(uint8_t* image, uint32_t timeoutMs, SensorWindow window) = 0; /* 19 */
  virtual int32_t AutoExposure() = 0;                                                      /* 20 */
  virtual int32_t CaptureWindow(uint8_t* image, uint32_t timeoutMs, SensorWindow window,
                                uint32_t threshold) = 0; /* 21 */
  virtual int32_t CaptureDC(uint8_t* image, uint32_t timeoutMs, SensorSurfaceHandle dc,
                            SensorRect* rect, uint32_t threshold) = 0; /* 22 */
  virtual int32_t SetCallback(int32_t type, CaptureCallback callback,
                              uintptr_t userValue) = 0;                               /* 23 */
  virtual int32_t CalibrateExposure() = 0;                                            /* 24 */
  virtual int32_t Close() = 0;                                                        /* 25 */
  virtual int32_t EnumerateDevices(int32_t* count, DeviceEntry** list) = 0;           /* 26 */
  virtual int32_t GetInfo(int32_t type, void* record) = 0;                            /* 27 */
  virtual int32_t GetWordPairA(uint32_t* first, uint32_t* second) = 0;                /* 28 */
  virtual int32_t SetWordPair(uint32_t first, uint32_t second) = 0;                   /* 29 */
  virtual int32_t GetWordPairB(uint32_t* first, uint32_t* second) = 0;                /* 30 */
  virtual int32_t MonitorFinger(int32_t on, SensorWindow window, int32_t unused) = 0; /* 31 */
  virtual int32_t PrepareSensor() = 0;                                                /* 32 */
  virtual int32_t ReadString(int32_t type, uint32_t length, char* text) = 0;          /* 33 */
  virtual int32_t WriteString(int32_t type, int32_t unused, const char* text) = 0;    /* 34 */
  virtual int32_t SetFlags(uint32_t first, uint32_t second) = 0;                      /* 35 */
  virtual int32_t GetDeviceId(int32_t type, uint32_t* words) = 0;                     /* 36 */

 protected:
  /* Not virtual: slot 0 is the destructor hosts see. */
  ~ISensor() {}
};

extern "C" {
/* Makes a sensor object into *result (null on failure). Returns 0, or 1 when none can be made. */
FPSENSOR_API int32_t FPSENSOR_CALL CreateISensor(int32_t argument, ISensor** result);
/* Destroys an object CreateISensor made; null is accepted. Returns 0. */
FPSENSOR_API int32_t FPSENSOR_CALL DestroyISensor(ISensor* sensor);
}
#endif /* __cplusplus */

#endif /* FPSENSOR_H_ */
