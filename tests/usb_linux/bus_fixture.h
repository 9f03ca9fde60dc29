// The emulated bus that every test of the libusb port runs on, and the fixture that puts it back
// to its start before each test. The testbed exists before libusb starts: main() builds it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "platform/driver_port.h"
#include "platform/posix/usb_devices.h"
#include "tests/usb_linux/umockdev_sensor.h"
#include "usb/device_ids.h"
#include "usb/driver_contract.h"

namespace fpsensor::testing {

inline constexpr std::uint16_t kForeignVendor = 0x1234;
// Stalls stay short in tests; the port's own limits are longer.
inline constexpr platform::UsbTimeLimits kTestLimits{200, 200};

inline sim::DeviceConfig Config(std::uint16_t vendor, std::uint16_t product) {
  sim::DeviceConfig c;
  c.vendor = vendor;
  c.product = product;
  return c;
}

// Four devices on bus 1; the foreign one is not one of ours, so the device files count 1-2,
// 1-7, 1-10 in address order (not in the order they were attached, nor as text).
inline UmockdevSensorHost& Bus() {
  static UmockdevSensorHost host({
      {0, 1, 2, Config(kAcceptedVendors[0], kProductPrimary)},
      {1, 1, 3, Config(kForeignVendor, kProductPrimary)},
      {2, 1, 10, Config(kAcceptedVendors[1], kProductSecondary)},
      {3, 1, 7, Config(kAcceptedVendors[0], kProductSecondary)},
  });
  return host;
}

inline std::string PathOf(int index) {
  return std::string(kDevicePathPrefix) + std::to_string(index);
}

inline std::vector<sim::TrafficEntry> Log() {
  return Bus().With([](sim::SimModel& model) {
    std::vector<sim::TrafficEntry> entries;
    for (std::size_t i = 0; i < model.LogSize(); ++i) {
      entries.push_back(model.LogEntry(i));
    }
    return entries;
  });
}

inline std::vector<sim::TrafficEntry> LogOf(sim::SimKind kind) {
  std::vector<sim::TrafficEntry> all = Log();
  std::vector<sim::TrafficEntry> some;
  std::copy_if(all.begin(), all.end(), std::back_inserter(some),
               [&](const sim::TrafficEntry& e) { return e.kind == kind; });
  return some;
}

class LibusbPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Bus().Reset();
    platform::SetUsbTimeLimits(kTestLimits);
    ASSERT_EQ(&platform::CurrentDriverPort(), &platform::SystemDriverPort());
  }
  void TearDown() override { platform::SetUsbTimeLimits(platform::kDefaultUsbTimeLimits); }

  platform::DriverPort& Port() { return platform::SystemDriverPort(); }
};

}  // namespace fpsensor::testing
