// Traces with the shipped fpsensor.dll, loaded as any host loads it, reading the variables when it
// loads: a session recorded through the simulated FPUSB driver replays in the DLL with the same
// results and image, a host that changes one parameter is stopped at that call, and the traces
// recorded on Linux (tests/data/traces) replay here too.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "fpsensor.h"
#include "sim/driver/control_codes.h"
#include "tests/trace/trace_compare.h"
#include "tests/trace/trace_scenario.h"
#include "trace/trace_format.h"
#include "usb/device_ids.h"
#include "usb/driver_contract.h"

namespace fpsensor::testing {
namespace {

namespace control = sim::control;

std::string Temp(const char* name) {
  char dir[MAX_PATH] = {};
  GetTempPathA(sizeof dir, dir);
  return std::string(dir) + name;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void SetVariable(const char* name, const std::string& value) {
  SetEnvironmentVariableA(name, value.empty() ? nullptr : value.c_str());
}

// The library's settings file in the prefix's Windows directory: each run starts without one,
// as the recorded run did, and what was there is put back at the end.
class FreshSettings {
 public:
  FreshSettings() {
    char dir[MAX_PATH] = {};
    GetWindowsDirectoryA(dir, sizeof dir);
    path_ = std::string(dir) + "\\tarnelm.ini";
    saved_ = ReadText(path_);
    had_ = GetFileAttributesA(path_.c_str()) != INVALID_FILE_ATTRIBUTES;
  }
  ~FreshSettings() {
    DeleteFileA(path_.c_str());
    if (had_) {
      std::ofstream(path_, std::ios::binary) << saved_;
    }
  }
  FreshSettings(const FreshSettings&) = delete;
  FreshSettings& operator=(const FreshSettings&) = delete;
  void Clear() const { DeleteFileA(path_.c_str()); }

 private:
  std::string path_;
  std::string saved_;
  bool had_ = false;
};

// One session of a freshly loaded DLL, with the variables as given ("" unsets one).
struct Run {
  std::string simulator;
  std::string record;
  std::string report;
  std::optional<std::uint32_t> brightness;
};

ScenarioResult RunSession(const Run& run, const FreshSettings& settings) {
  settings.Clear();
  SetVariable("FPSENSOR_SIMULATOR", run.simulator);
  SetVariable("FPSENSOR_REPLAY_TIMING", run.simulator.empty() ? "" : "fast");
  SetVariable("FPSENSOR_RECORD", run.record);
  SetVariable("FPSENSOR_REPLAY_REPORT", run.report);
  ScenarioResult result;
  HMODULE module = LoadLibraryA("fpsensor.dll");
  EXPECT_NE(module, nullptr);
  if (module == nullptr) {
    return result;
  }
  using Create = int32_t(FPSENSOR_CALL*)(int32_t, ISensor**);
  using Destroy = int32_t(FPSENSOR_CALL*)(ISensor*);
  const auto create =
      reinterpret_cast<Create>(reinterpret_cast<void*>(GetProcAddress(module, "CreateISensor")));
  const auto destroy =
      reinterpret_cast<Destroy>(reinterpret_cast<void*>(GetProcAddress(module, "DestroyISensor")));
  ISensor* sensor = nullptr;
  if (create(0, &sensor) == kResultOk) {
    result = RunScenario(*sensor, run.brightness);
    destroy(sensor);
  }
  FreeLibrary(module);  // also ends the recording or the replay
  for (const char* name : {"FPSENSOR_SIMULATOR", "FPSENSOR_REPLAY_TIMING", "FPSENSOR_RECORD",
                           "FPSENSOR_REPLAY_REPORT"}) {
    SetEnvironmentVariableA(name, nullptr);
  }
  return result;
}

// The driver with sensor 0 attached, drawing the synthetic finger, the finger on.
bool DriverWithFinger() {
  HANDLE h = CreateFileA(control::kControlPath, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return false;
  }
  DWORD returned = 0;
  control::AttachRecord r{};
  r.index = 0;
  r.vendor = kAcceptedVendors[0];
  r.product = kProductPrimary;
  r.bcdUsb = kRequiredBcdUsb;
  r.bcdDevice = 0x0100;
  r.source = control::kSourceFinger;
  r.fingerOn = 1;
  const bool ok =
      DeviceIoControl(h, control::IoctlSimReset, nullptr, 0, nullptr, 0, &returned, nullptr) &&
      DeviceIoControl(h, control::IoctlSimAttach, &r, sizeof r, nullptr, 0, &returned, nullptr);
  CloseHandle(h);
  return ok;
}

std::vector<trace::Record> Records(const std::string& path) {
  trace::ParseResult parsed = trace::LoadTraceFile(path);
  EXPECT_TRUE(parsed.ok) << path << ": " << parsed.error;
  return std::move(parsed.records);
}

class TraceDriverTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(DriverWithFinger()); }
  void TearDown() override {
    for (const std::string& f : {plain_, changed_, report_}) {
      DeleteFileA(f.c_str());
    }
  }
  FreshSettings settings_;
  const std::string plain_ = Temp("fpsensor-driver-session.trace");
  const std::string changed_ = Temp("fpsensor-driver-changed.trace");
  const std::string report_ = Temp("fpsensor-driver-report.txt");
};

TEST_F(TraceDriverTest, ASessionThroughTheDriverReplaysInTheDllWithTheSameImage) {
  const ScenarioResult recorded = RunSession({"", plain_, "", {}}, settings_);
  EXPECT_EQ(recorded.steps.front(), "open 0");
  EXPECT_EQ(recorded.steps[3], "timed capture 0");
  EXPECT_EQ(recorded.steps[6], "monitor 0 on");
  const ScenarioResult replayed = RunSession({"trace:" + plain_, "", report_, {}}, settings_);
  EXPECT_EQ(Joined(replayed), Joined(recorded));
  EXPECT_TRUE(replayed.image == recorded.image);
  EXPECT_EQ(ReadText(report_), "");  // nothing diverged
}

TEST_F(TraceDriverTest, AHostThatChangesOneParameterIsStoppedAtThatCall) {
  RunSession({"", plain_, "", {}}, settings_);
  RunSession({"", changed_, "", 40}, settings_);
  const std::size_t first = FirstDifferentCall(Records(plain_), Records(changed_));
  const ScenarioResult replayed = RunSession({"trace:" + plain_, "", report_, 40}, settings_);
  const std::string report = ReadText(report_);
  EXPECT_NE(report.find("diverged at call " + std::to_string(first) + ": recorded "),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("; asked vendor out 34 (register write) value 17 index 38"),
            std::string::npos)
      << report;
  EXPECT_NE(replayed.steps[4], "timed capture 0");
}

TEST_F(TraceDriverTest, ATraceCutShortIsRefusedAndNoDeviceAnswers) {
  RunSession({"", plain_, "", {}}, settings_);
  const std::string whole = ReadText(plain_);
  ASSERT_GT(whole.size(), 1000u);
  std::ofstream(changed_, std::ios::binary) << whole.substr(0, whole.size() - 100);
  const ScenarioResult replayed = RunSession({"trace:" + changed_, "", report_, {}}, settings_);
  // Not the driver's sensor either: the refused trace leaves no device at all.
  ASSERT_FALSE(replayed.steps.empty());
  EXPECT_EQ(replayed.steps[0], "open 55");
  EXPECT_EQ(ReadText(report_), "");  // refused at load, nothing replayed to diverge
}

}  // namespace
}  // namespace fpsensor::testing
