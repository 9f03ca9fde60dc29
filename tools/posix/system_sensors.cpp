/*
 * Surveys the attached USB sensors once and prints a line on stderr for each. The error is chosen
 * only after the loop, since one sensor that opens outweighs the failures of the others.
 */
#include "tools/posix/system_sensors.h"

#include <cstdio>
#include <string>

#include "platform/posix/usb_devices.h"
#include "tools/exit_status.h"

namespace fpsensor::tool {
namespace {

std::string Describe(const platform::UsbDeviceReport& device) {
  char ids[16];
  std::snprintf(ids, sizeof ids, "%04x:%04x", device.vendor, device.product);
  return "the sensor at " + device.node + " (" + ids + ")";
}

std::string PermissionAdvice(const platform::UsbDeviceReport& device) {
  return "no permission to open " + Describe(device) + ": install the udev rule " +
         platform::UsbRuleFile() + " (see the README) and plug the sensor in again";
}

}  // namespace

bool AnnounceSystemSensors(HostError* error) {
  const std::vector<platform::UsbDeviceReport> devices = platform::SurveyUsbDevices();
  bool usable = false;
  // The first denied device, pointing into `devices`, which must stay unchanged while this is
  // used.
  const platform::UsbDeviceReport* denied = nullptr;
  // Sensors that do not open keep their number: if 0 is denied and 1 opens, the usable one is
  // announced as device 1.
  for (std::size_t index = 0; index < devices.size(); ++index) {
    const platform::UsbDeviceReport& device = devices[index];
    if (device.openable) {
      std::fprintf(stderr, "fpsensor: device %zu is %s\n", index, Describe(device).c_str());
      usable = true;
    } else if (device.accessDenied) {
      std::fprintf(stderr, "fpsensor: device %zu: %s\n", index, PermissionAdvice(device).c_str());
      denied = denied != nullptr ? denied : &device;
    } else {
      std::fprintf(stderr, "fpsensor: device %zu: %s does not open\n", index,
                   Describe(device).c_str());
    }
  }
  // Denial wins over other failures: if device 0 does not open and device 1 is denied, the error
  // is about device 1. With no devices *error stays untouched, and Host::Start goes on if its
  // message is empty.
  if (!usable && denied != nullptr) {
    *error = {PermissionAdvice(*denied), kExitNoPermission};
  } else if (!usable && !devices.empty()) {
    *error = {Describe(devices.front()) + " does not open", kExitUnavailable};
  }
  return usable;
}

}  // namespace fpsensor::tool
