// Traces through the Linux system port: sessions recorded through libusb on a umockdev testbed
// (a simulated sensor behind it) replay without the bus, with the same results and images. Runs
// under umockdev-wrapper.
//
// With FPSENSOR_TRACE_FIXTURE_DIR set, the tool's recorded capture is also kept there as
// linux-libusb.trace, the fixture tests/data/traces holds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/driver_port.h"
#include "platform/posix/usb_devices.h"
#include "sim/sim_driver_port.h"
#include "tests/sensor/sensor_fixture.h"
#include "tests/trace/trace_scenario.h"
#include "tests/usb_linux/umockdev_sensor.h"
#include "trace/recording_port.h"
#include "trace/replay_port.h"
#include "trace/trace_format.h"
#include "usb/device_ids.h"

extern char** environ;

namespace fpsensor::testing {
namespace {

// One sensor on bus 1, drawing the synthetic finger with the finger on.
UmockdevSensorHost& Bus() {
  // A function-local static, so the testbed is built on the first call and the tests share it. The
  // place {0, 1, 2} is model device 0 at bus 1, address 2, hence the node /dev/bus/usb/001/002
  // that the tool reports.
  static UmockdevSensorHost host({{0, 1, 2, [] {
                                     sim::DeviceConfig c;
                                     c.vendor = kAcceptedVendors[0];
                                     c.product = kProductPrimary;
                                     return c;
                                   }()}});
  return host;
}

// Reset has to come first: it plugs the sensor back in after a test that unplugged it.
void FingerOn() {
  Bus().Reset();
  sim::FingerSource& finger = sim::SharedFingerSource();
  Bus().With([&](sim::SimModel& model) {
    model.SetFrameSource(0, &finger);
    model.SetFinger(0, true);
  });
}

// A file that cannot be opened gives an empty string, so a caller comparing two files must also
// check that one holds something.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs the tool, on this process's testbed or (onBus false) with no bus at all; its exit status.
int RunTool(const std::vector<std::string>& args, bool onBus, std::string* err) {
  TempDirectory files("fpsensor-run-");
  const std::string errPath = files.String() + "/err";
  std::vector<std::string> argv;
  if (onBus) {
    argv.emplace_back("umockdev-wrapper");
  }
  argv.emplace_back(FPSENSOR_TOOL_PROGRAM);
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> argp;
  // The pointers lead into the strings of argv, so argv must not grow or change from here until
  // the spawn; env and envp below follow the same rule.
  for (std::string& a : argv) {
    argp.push_back(a.data());
  }
  argp.push_back(nullptr);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    // The lengths 13 and 11 include the '=', so just these two variables match. Without them a run
    // off the bus sees no testbed, and a run on it gets them anew from the wrapper and the line
    // below.
    if (std::strncmp(*e, "UMOCKDEV_DIR=", 13) != 0 && std::strncmp(*e, "LD_PRELOAD=", 11) != 0) {
      env.emplace_back(*e);
    }
  }
  if (onBus) {
    env.push_back("UMOCKDEV_DIR=" + Bus().RootDir());
  }
  std::vector<char*> envp;
  for (std::string& e : env) {
    envp.push_back(e.data());
  }
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  // Stays -1 when the spawn fails, and a tool killed by a signal gives -1 too, so a caller that
  // expects 0 sees either as a failure.
  int status = -1;
  pid_t pid = 0;
  if (posix_spawnp(&pid, argp[0], &actions, nullptr, argp.data(), envp.data()) == 0) {
    int raw = 0;
    waitpid(pid, &raw, 0);
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  *err = ReadAll(errPath);
  return status;
}

// Starts each test with the finger on a freshly reset bus, and checks that no earlier test left a
// recording or replay port installed in place of the system one.
class TraceLibusbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FingerOn();
    ASSERT_EQ(&platform::CurrentDriverPort(), &platform::SystemDriverPort());
  }
  TempDirectory dir_{"fpsensor-trace-"};
};

TEST_F(TraceLibusbTest, ASessionThroughLibusbReplaysWithoutTheBus) {
  const std::string path = dir_.String() + "/libusb.trace";
  ScenarioResult recorded;
  {
    // The block ends the recorder's life before LoadTraceFile opens the same path.
    ScopedSettingsDirectory settings;
    std::string error;
    trace::RecordingPort recorder(platform::SystemDriverPort(), path, "libusb test", &error);
    ASSERT_TRUE(error.empty()) << error;
    platform::InstallDriverPort(&recorder);
    ISensor* sensor = nullptr;
    ASSERT_EQ(CreateISensor(0, &sensor), kResultOk);
    recorded = RunScenario(*sensor);
    // The sensor was created through the recorder, so it goes before the recorder is uninstalled.
    DestroyISensor(sensor);
    platform::InstallDriverPort(nullptr);
  }
  // Two sessions that failed alike would also compare equal, so the recorded one must first show a
  // successful capture and a finger seen.
  EXPECT_EQ(recorded.steps[3], "timed capture 0");
  EXPECT_EQ(recorded.steps[6], "monitor 0 on");
  trace::ParseResult loaded = trace::LoadTraceFile(path);
  ASSERT_TRUE(loaded.ok) << loaded.error;
  // The bus is gone: only the trace answers.
  Bus().Unplug(0);
  trace::ReplayPort replay(std::move(loaded.records), path, false);
  ScenarioResult replayed;
  {
    ScopedSettingsDirectory settings;
    platform::InstallDriverPort(&replay);
    ISensor* sensor = nullptr;
    ASSERT_EQ(CreateISensor(0, &sensor), kResultOk);
    replayed = RunScenario(*sensor);
    DestroyISensor(sensor);
    platform::InstallDriverPort(nullptr);
  }
  EXPECT_FALSE(replay.Diverged().happened)
      << replay.Diverged().recorded << " / " << replay.Diverged().asked;
  EXPECT_EQ(Joined(replayed), Joined(recorded));
  EXPECT_TRUE(replayed.image == recorded.image);
}

TEST_F(TraceLibusbTest, TheToolsCaptureOnTheBusReplaysInTheToolWithoutIt) {
  const std::string path = dir_.String() + "/tool.trace";
  // Separate settings directories keep the replay from finding anything the recorded run stored.
  TempDirectory first("fpsensor-settings-");
  TempDirectory second("fpsensor-settings-");
  std::string err;
  ASSERT_EQ(RunTool({"--record", path, "--settings-dir", first.String(), "capture", "--single",
                     "--out", dir_.String() + "/recorded.pgm"},
                    true, &err),
            0)
      << err;
  EXPECT_NE(err.find("device 0 is the sensor at /dev/bus/usb/001/002"), std::string::npos) << err;
  ASSERT_EQ(RunTool({"--replay", path, "--replay-fast", "--settings-dir", second.String(),
                     "capture", "--single", "--out", dir_.String() + "/replayed.pgm"},
                    false, &err),
            0)
      << err;
  EXPECT_EQ(err.find("diverged"), std::string::npos) << err;
  const std::string image = ReadAll(dir_.String() + "/recorded.pgm");
  // 260 * 300 is 78000 bytes, and the PGM header comes on top. The check also keeps two missing
  // images, both read as empty strings, from passing as equal.
  EXPECT_GT(image.size(), 260u * 300u);
  EXPECT_TRUE(ReadAll(dir_.String() + "/replayed.pgm") == image);
  const char* keep = std::getenv("FPSENSOR_TRACE_FIXTURE_DIR");
  // Unset and empty both mean that nothing is kept. The throwing copy_file is used, so a target
  // that cannot be written fails the test.
  if (keep != nullptr && keep[0] != '\0') {
    std::filesystem::copy_file(path, std::string(keep) + "/linux-libusb.trace",
                               std::filesystem::copy_options::overwrite_existing);
  }
}

}  // namespace
}  // namespace fpsensor::testing

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  fpsensor::testing::Bus();  // the testbed exists before libusb starts
  return RUN_ALL_TESTS();
}
