// The Linux system port speaks to the sensors through libusb. This header is what the rest of the
// program may know of it: the time limits of its transfers and a survey of the attached devices.
// Each transfer is bounded by its limit here or by the calling thread's request deadline
// (RequestTimeLeft), whichever is shorter, and can be cancelled with CancelRequestsOf.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fpsensor::platform {

struct UsbTimeLimits {
  std::uint32_t controlMs;
  std::uint32_t bulkMs;
};

// A control transfer moves at most a few dozen bytes and takes a millisecond or two. A bulk read
// of the largest chunk (65,472 bytes) takes about 55 ms at full speed; 2 s leaves room for a busy
// bus and a slow sensor without letting a stalled one hang its caller for long.
inline constexpr UsbTimeLimits kDefaultUsbTimeLimits{1000, 2000};

// Tests only: shorter limits keep an emulated stall short. Applies to transfers started later.
void SetUsbTimeLimits(UsbTimeLimits limits);
UsbTimeLimits CurrentUsbTimeLimits();

// Tests only: called on the requesting thread just before each transfer is submitted (nullptr:
// nothing), so a test can send a cancel into that moment.
void SetUsbSubmitHook(void (*hook)());

// One of the library's devices as the system sees it, in the order of the device-file index.
struct UsbDeviceReport {
  std::uint8_t bus = 0;
  std::uint8_t address = 0;
  std::uint16_t vendor = 0;
  std::uint16_t product = 0;
  std::string node;           // its device node, /dev/bus/usb/BBB/AAA
  bool openable = false;      // this user may open it
  bool accessDenied = false;  // it did not open for lack of permission
};

// The attached devices with an accepted vendor identifier, each tried for opening (and closed
// again). Empty when there are none or libusb cannot start.
std::vector<UsbDeviceReport> SurveyUsbDevices();

// Where the build installs the rule that gives the logged-in user access to the devices.
const char* UsbRuleFile();

}  // namespace fpsensor::platform
