// Test support for everything that drives a SensorDevice: an in-process simulator, a settings
// directory of the test's own, a factory for sensor objects, and views of the simulator's traffic.
//
//   class MyTest : public fpsensor::testing::SensorTest {};
//   TEST_F(MyTest, Something) {
//     PlugDefault(0);
//     SensorPtr sensor = MakeSensor();
//     ISensor& host = *sensor;          // drive it through the slots, as a host would
//     EXPECT_EQ(host.Open(0, 0), 0);
//     EXPECT_EQ(RegisterWrites(), ...);
//   }
//
// The simulator and the settings directory are members of the fixture, declared before anything
// a derived fixture or a test body holds, so every sensor is destroyed (and has written its
// settings) while both still exist.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "fpsensor.h"
#include "platform/profile.h"
#include "sensor/sensor_device.h"
#include "sim/sim_driver_port.h"

namespace fpsensor::testing {

// A fresh directory under the system's temporary directory, removed with its contents.
class TempDirectory {
 public:
  explicit TempDirectory(const std::string& prefix = "fpsensor-sensor-") {
    namespace fs = std::filesystem;
    std::random_device random;
    for (;;) {
      path_ = fs::temp_directory_path() / (prefix + std::to_string(random()));
      if (fs::create_directory(path_)) {
        break;
      }
    }
  }
  ~TempDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDirectory(const TempDirectory&) = delete;
  TempDirectory& operator=(const TempDirectory&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  std::string String() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// Points the library's settings directory at a fresh temporary directory for its lifetime.
// Redirect() points it elsewhere (a directory the test made, say); the override is cleared at the
// end either way.
class ScopedSettingsDirectory {
 public:
  ScopedSettingsDirectory() { Redirect(root_.String()); }
  ~ScopedSettingsDirectory() { platform::ClearSettingsDirectoryOverride(); }
  ScopedSettingsDirectory(const ScopedSettingsDirectory&) = delete;
  ScopedSettingsDirectory& operator=(const ScopedSettingsDirectory&) = delete;

  // The temporary directory itself, which the fixture removes.
  const TempDirectory& Root() const { return root_; }
  void Redirect(const std::string& directory) {
    directory_ = directory;
    platform::SetSettingsDirectoryOverride(directory);
  }
  const std::string& Directory() const { return directory_; }

  // The settings file in the current directory, as the library builds its path.
  std::string File() const { return directory_ + platform::kPathSeparator + kSettingsFileName; }
  bool FileExists() const { return std::filesystem::exists(File()); }
  void WriteFile(const std::string& text) const {
    std::ofstream out(File(), std::ios::binary);
    out << text;
  }
  std::string ReadFile() const {
    std::ifstream in(File(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // A key of section "I2C" read back through the platform's profile reader; `missing` when the
  // key (or the file) is not there.
  std::int32_t Setting(const char* key, std::int32_t missing = -999999) const {
    return platform::ReadProfileInteger(kSettingsSection, key, missing, File().c_str());
  }

 private:
  TempDirectory root_;
  std::string directory_;
};

// Sensor objects are reached through slot 0 only (their destructor is private): the deleter
// calls Destroy(1), the deleting form, as DestroyISensor and MSVC-built hosts do.
struct SensorDeleter {
  void operator()(SensorDevice* sensor) const {
    if (sensor != nullptr) {
      sensor->Destroy(1);
    }
  }
};
using SensorPtr = std::unique_ptr<SensorDevice, SensorDeleter>;

// Made the way the exports make them.
inline SensorPtr MakeSensor() {
  return SensorPtr(new SensorDevice);
}

// One logged driver call in a form that reads well in a failure message:
//   "open 3"  "descriptor"  "lock"  "unlock"  "pipe"  "reg 38=0"  "req 17 v0"  "req 37 v2 n52"
// with a trailing "!" when the driver refused it. Vendor requests with data other than register
// writes show their value and, when not 0, their length.
inline std::string Describe(const sim::TrafficEntry& e) {
  std::string text;
  switch (e.kind) {
    case sim::SimKind::kOpen:
      text = "open " + std::to_string(e.device);
      break;
    case sim::SimKind::kDescriptor:
      text = "descriptor";
      break;
    case sim::SimKind::kReadPipe:
      text = "pipe";
      break;
    case sim::SimKind::kLock:
      text = "lock";
      break;
    case sim::SimKind::kUnlock:
      text = "unlock";
      break;
    case sim::SimKind::kVendor:
      if (e.request == ReqRegisterWrite) {
        text = "reg " + std::to_string(e.index) + "=" + std::to_string(e.data[0]);
      } else {
        text = "req " + std::to_string(e.request) + " v" + std::to_string(e.value);
        if (e.length != 0) {
          text += " n" + std::to_string(e.length);
        }
      }
      break;
  }
  return e.accepted ? text : text + "!";
}

class SensorTest : public ::testing::Test {
 protected:
  // --- Devices ------------------------------------------------------------------------------
  // A device with the build's accepted vendor and primary product at an index.
  void PlugDefault(int index) { sim_.PlugDefault(index); }
  template <typename F>
  decltype(auto) Model(F&& f) {
    return sim_.With(std::forward<F>(f));
  }
  sim::SensorState State(int index = 0) {
    return Model([&](sim::SimModel& m) { return m.State(index); });
  }
  std::size_t OpenHandles() {
    return Model([](sim::SimModel& m) { return m.OpenHandles(); });
  }
  void Refuse(sim::SimKind kind, std::uint8_t request, std::uint32_t nth, int index = 0) {
    Model([&](sim::SimModel& m) { m.RefuseNth(index, kind, request, nth); });
  }
  void HoldLockElsewhere(bool hold, int index = 0) {
    Model([&](sim::SimModel& m) { m.HoldLockElsewhere(index, hold); });
  }
  // Puts a stored string block on a device: the two leading bytes, then the characters (16-bit,
  // little-endian), zero-padded to the block's N characters.
  void SetStoredString(int index, int type, const std::u16string& characters,
                       std::uint8_t lead0 = 0, std::uint8_t lead1 = 0) {
    Model([&](sim::SimModel& m) {
      std::uint8_t* block = m.State(index).strings[type];
      std::fill(block, block + StringBlockSize(type), std::uint8_t{0});
      block[0] = lead0;
      block[1] = lead1;
      for (std::size_t k = 0; k < characters.size() && k < StringChars(type); ++k) {
        block[2 + 2 * k] = static_cast<std::uint8_t>(characters[k]);
        block[3 + 2 * k] = static_cast<std::uint8_t>(characters[k] >> 8);
      }
    });
  }
  // The stored string block of a type, all 2 + 2N bytes.
  std::vector<std::uint8_t> StoredBlock(int index, int type) {
    const sim::SensorState s = State(index);
    return {s.strings[type], s.strings[type] + StringBlockSize(type)};
  }

  // --- Traffic ------------------------------------------------------------------------------
  std::vector<sim::TrafficEntry> Log() {
    return Model([](sim::SimModel& m) {
      std::vector<sim::TrafficEntry> out;
      for (std::size_t i = 0; i < m.LogSize(); ++i) {
        out.push_back(m.LogEntry(i));
      }
      return out;
    });
  }
  void ClearLog() {
    Model([](sim::SimModel& m) { m.ClearLog(); });
  }
  // Every logged call, described as Describe() does.
  std::vector<std::string> Trace() {
    std::vector<std::string> out;
    for (const auto& e : Log()) {
      out.push_back(Describe(e));
    }
    return out;
  }
  // Accepted register writes in order, as (register, value).
  std::vector<std::pair<int, int>> RegisterWrites() {
    std::vector<std::pair<int, int>> out;
    for (const auto& e : Log()) {
      if (e.kind == sim::SimKind::kVendor && e.request == ReqRegisterWrite && e.accepted) {
        out.emplace_back(e.index, e.data[0]);
      }
    }
    return out;
  }
  std::size_t Count(int index, sim::SimKind kind, std::uint8_t request = 0) {
    return Model([&](sim::SimModel& m) { return m.Count(index, kind, request); });
  }

  // --- Sensors ------------------------------------------------------------------------------
  static SensorPtr MakeSensor() { return testing::MakeSensor(); }

  sim::ScopedSimulator sim_;
  ScopedSettingsDirectory settings_;
};

}  // namespace fpsensor::testing
