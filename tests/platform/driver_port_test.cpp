#include "platform/driver_port.h"

#include <gtest/gtest.h>

#include "usb/driver_contract.h"

namespace fpsensor::platform {
namespace {

// With no sensor attached (the test machines have no USB at all, and the Windows one no driver)
// a device file is missing, as the library must see it.
TEST(SystemDriverPort, DeviceFileWithoutDriverIsMissing) {
  DriverPort& port = SystemDriverPort();
  for (const char* path : {"\\\\.\\FPUSB-0", "\\\\.\\FPUSB-9"}) {
    EXPECT_EQ(port.Open(path), kInvalidDriverHandle) << path;
    EXPECT_EQ(port.LastError(), kErrorFileNotFound) << path;
  }
}

class RecordingPort final : public DriverPort {
 public:
  DriverHandle Open(const char* /*path*/) override {
    ++opens;
    return 7;
  }
  bool Control(DriverHandle, std::uint32_t, const void*, std::uint32_t, void*,
               std::uint32_t) override {
    return true;
  }
  void Close(DriverHandle) override {}
  std::uint32_t LastError() override { return 0; }
  int opens = 0;
};

TEST(DriverPortInstall, InstalledPortServesUntilRestored) {
  RecordingPort fake;
  ASSERT_EQ(&CurrentDriverPort(), &SystemDriverPort());
  InstallDriverPort(&fake);
  EXPECT_EQ(CurrentDriverPort().Open("x"), 7u);
  EXPECT_EQ(fake.opens, 1);
  InstallDriverPort(nullptr);
  EXPECT_EQ(&CurrentDriverPort(), &SystemDriverPort());
  EXPECT_EQ(CurrentDriverPort().Open("\\\\.\\FPUSB-0"), kInvalidDriverHandle);
  EXPECT_EQ(fake.opens, 1);
}

}  // namespace
}  // namespace fpsensor::platform
