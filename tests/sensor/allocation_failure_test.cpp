// Every slot and both exports with memory running out: the global allocator fails allocation n
// (once, or from n on) of the call under test, for n = 0, 1, ... until a run makes no more
// allocations. No exception may escape, the result must be the slot's own (its result with memory,
// or its failure code), and the same object must work afterwards.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "failing_allocator.h"
#include "platform/clock.h"
#include "sensor/registry.h"
#include "sensor_fixture.h"

namespace fpsensor::testing {
namespace {

// The simulator stands in for the driver: its own allocations are not the library's.
class ExemptPort final : public platform::DriverPort {
 public:
  explicit ExemptPort(platform::DriverPort& inner) : inner_(inner) {}
  platform::DriverHandle Open(const char* path) override {
    const AllocationExempt exempt;
    return inner_.Open(path);
  }
  bool Control(platform::DriverHandle handle, std::uint32_t code, const void* input,
               std::uint32_t inputSize, void* output, std::uint32_t outputSize) override {
    const AllocationExempt exempt;
    return inner_.Control(handle, code, input, inputSize, output, outputSize);
  }
  void Close(platform::DriverHandle handle) override {
    const AllocationExempt exempt;
    inner_.Close(handle);
  }
  std::uint32_t LastError() override {
    const AllocationExempt exempt;
    return inner_.LastError();
  }

 private:
  platform::DriverPort& inner_;
};

// Time moves only by sleeping and a step per look, so waits pass at once; allocates nothing.
class QuickClock final : public platform::Clock {
 public:
  std::uint32_t TickCount() override { return now_.fetch_add(1); }
  void Sleep(std::uint32_t ms) override { now_.fetch_add(ms); }

 private:
  std::atomic<std::uint32_t> now_{0};
};

struct SlotCase {
  const char* name;
  bool open;  // opened on device 0 before the call
  std::function<std::int32_t(ISensor&)> call;
  std::int32_t normal;   // the result with memory
  std::int32_t failure;  // the result when an allocation fails
  // Another result a failed allocation may give: a buffer the slot goes without (a frame transfer
  // without its staging buffer fails as any failed transfer does). 0 for none.
  std::int32_t degraded = 0;
};

class ScopedClock {
 public:
  explicit ScopedClock(platform::Clock& clock) { platform::InstallClock(&clock); }
  ~ScopedClock() { platform::InstallClock(nullptr); }
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;
};

std::vector<std::uint8_t>& Image() {
  static std::vector<std::uint8_t> image(kImageSize);
  return image;
}

const std::vector<SlotCase>& SlotCases() {
  static const std::vector<SlotCase> cases = {
      {"Open(0)", false, [](ISensor& s) { return s.Open(0, 0); }, kResultOk, kResultFailed},
      {"Open(search)", false, [](ISensor& s) { return s.Open(AnyDevice, 1); }, kResultOk,
       kResultFailed},
      {"Close", true, [](ISensor& s) { return s.Close(); }, kResultOk, kResultFailed},
      {"Reopen", true, [](ISensor& s) { return s.Reopen(); }, kResultOk, kResultFailed},
      {"GetImage", true, [](ISensor& s) { return s.GetImage(Image().data()); }, kResultOk,
       kResultFailed, kResultNoDevice},
      {"GetImageEx", true, [](ISensor& s) { return s.GetImageEx(Image().data(), 5000, nullptr); },
       kResultOk, kResultFailed, kResultNoDevice},
      {"CaptureWindow", true,
       [](ISensor& s) { return s.CaptureWindow(Image().data(), 5000, nullptr, 40); }, kResultOk,
       kResultFailed, kResultNoDevice},
      {"CaptureDC", true,
       [](ISensor& s) { return s.CaptureDC(Image().data(), 5000, nullptr, nullptr, 40); },
       kResultOk, kResultFailed, kResultNoDevice},
      // Without its working buffer the sweep measures nothing: 2. Frames whose staging buffer
      // fails are skipped; when that is every frame the call fails as a failed transfer does.
      {"AutoExposure", true, [](ISensor& s) { return s.AutoExposure(); }, kResultOk, kResultFailed,
       kResultNoDevice},
      {"CalibrateExposure", true, [](ISensor& s) { return s.CalibrateExposure(); }, kResultOk,
       kResultFailed, kResultNoDevice},
      {"GetDeviceInfo (opens)", false,
       [](ISensor& s) {
         SensorInfo info = {};
         return s.GetDeviceInfo(&info);
       },
       kResultOk, kResultFailed},
      {"GetInfo(2)", true,
       [](ISensor& s) {
         SensorInfoEx info = {};
         return s.GetInfo(2, &info);
       },
       kResultOk, kResultFailed},
      {"EnumerateDevices", true,
       [](ISensor& s) {
         std::int32_t count = 0;
         DeviceEntry* list = nullptr;
         return s.EnumerateDevices(&count, &list);
       },
       kResultOk, kResultFailed},
      {"SetBrightness", true, [](ISensor& s) { return s.SetBrightness(60); }, kResultOk,
       kResultFailed},
      {"SetContrast", true, [](ISensor& s) { return s.SetContrast(40); }, kResultOk, kResultFailed},
      {"SetGain", true, [](ISensor& s) { return s.SetGain(2); }, kResultOk, kResultFailed},
      {"SetExposure", true, [](ISensor& s) { return s.SetExposure(120, 0); }, kResultOk,
       kResultFailed},
      {"ReadString", true,
       [](ISensor& s) {
         char text[52] = {};
         return s.ReadString(2, sizeof text, text);
       },
       kResultOk, kResultFailed},
      {"WriteString", true, [](ISensor& s) { return s.WriteString(1, 0, "print"); }, kResultOk,
       kResultFailed},
      {"GetWordPairA", true,
       [](ISensor& s) {
         std::uint32_t a = 0;
         std::uint32_t b = 0;
         return s.GetWordPairA(&a, &b);
       },
       kResultOk, kResultFailed},
      {"SetWordPair", true, [](ISensor& s) { return s.SetWordPair(1, 2); }, kResultOk,
       kResultFailed},
      {"GetWordPairB", true,
       [](ISensor& s) {
         std::uint32_t a = 0;
         std::uint32_t b = 0;
         return s.GetWordPairB(&a, &b);
       },
       kResultOk, kResultFailed},
      {"SetFlags", true, [](ISensor& s) { return s.SetFlags(0, 1); }, kResultOk, kResultFailed},
      {"GetDeviceId", true,
       [](ISensor& s) {
         std::uint32_t words[2] = {};
         return s.GetDeviceId(1, words);
       },
       kResultOk, kResultFailed},
      {"PrepareSensor", true, [](ISensor& s) { return s.PrepareSensor(); }, kResultOk,
       kResultFailed},
#ifndef _WIN32
      // No window system here: the dialog cannot be shown, with memory or without. (On Windows
      // it would be a real modal dialog.)
      {"Configure", true, [](ISensor& s) { return s.Configure(0); }, kResultFailed, kResultFailed},
#endif
      {"CheckDevice", true, [](ISensor& s) { return static_cast<SensorDevice&>(s).CheckDevice(); },
       kResultOk, kResultFailed},
      {"CaptureOne", true,
       [](ISensor& s) { return static_cast<SensorDevice&>(s).CaptureOne(Image().data()); },
       kResultOk, kResultFailed, kResultNoDevice},
  };
  return cases;
}

class AllocationFailureTest : public SensorTest {
 protected:
  AllocationFailureTest() { platform::InstallDriverPort(&exempt_port_); }
  ~AllocationFailureTest() override { platform::InstallDriverPort(&sim_.port()); }

  void SetUp() override { sim_.PlugFinger(0, true); }

  // Runs one armed call; false (after a failure report) when an exception escaped.
  template <typename Call>
  bool Armed(std::uint64_t n, FailMode mode, std::uint64_t& allocations, bool& failed,
             Call&& call) {
    ArmAllocationFailure(n, mode);
    bool escaped = false;
    try {
      call();
    } catch (...) {
      escaped = true;
    }
    failed = AllocationFailed();
    allocations = DisarmAllocationFailure();
    if (escaped) {
      ADD_FAILURE() << "an exception escaped with allocation " << n << " failing";
    }
    return !escaped;
  }

  QuickClock clock_;
  ScopedClock installed_{clock_};
  ExemptPort exempt_port_{sim_.port()};
};

const char* ModeName(FailMode mode) {
  return mode == FailMode::kOnce ? "once" : "from then on";
}

TEST_F(AllocationFailureTest, EverySlotGivesItsCodeAndTheObjectWorksAfterwards) {
  for (const SlotCase& c : SlotCases()) {
    for (const FailMode mode : {FailMode::kOnce, FailMode::kFromThenOn}) {
      SCOPED_TRACE(std::string(c.name) + ", failing " + ModeName(mode));
      std::uint64_t swept = 0;
      for (std::uint64_t n = 0;; ++n) {
        // Settings at which the simulated finger scores well.
        settings_.WriteFile("[I2C]\nBrightness=50\nContrast=20\nGain=2\n");
        SensorPtr sensor = MakeSensor();
        if (c.open) {
          ASSERT_EQ(sensor->Open(0, 0), kResultOk);
        }
        std::int32_t r = -1;
        std::uint64_t allocations = 0;
        bool failed = false;
        if (!Armed(n, mode, allocations, failed, [&] { r = c.call(*sensor); })) {
          break;
        }
        if (!failed) {
          // Allocation n was never reached: every one of the call's allocations has failed once.
          EXPECT_EQ(r, c.normal);
          swept = n;
          break;
        }
        EXPECT_TRUE(r == c.normal || r == c.failure || (c.degraded != 0 && r == c.degraded))
            << "allocation " << n << " failing gave " << r;
        EXPECT_FALSE(sensor->LockedFlag()) << "allocation " << n;
        EXPECT_EQ(sensor->GetOption(0), 1) << "finger wait left off, allocation " << n;
        // The same object, with memory again.
        EXPECT_EQ(c.call(*sensor), c.normal) << "after allocation " << n << " failed";
        if (sensor->IsOpened()) {
          EXPECT_EQ(sensor->GetImage(Image().data()), kResultOk) << "allocation " << n;
        }
        if (::testing::Test::HasFailure()) {
          return;  // one clear report rather than the same fault at every later n
        }
      }
      std::cout << "[ swept    ] " << c.name << ", failing " << ModeName(mode) << ": " << swept
                << " allocations\n";
    }
  }
}

TEST_F(AllocationFailureTest, CreateRefusesOrGivesAWorkingObject) {
  const std::int32_t before = SensorRegistry::Instance().Count();
  for (const FailMode mode : {FailMode::kOnce, FailMode::kFromThenOn}) {
    SCOPED_TRACE(ModeName(mode));
    std::uint64_t swept = 0;
    for (std::uint64_t n = 0;; ++n) {
      ISensor* sensor = nullptr;
      std::int32_t r = -1;
      std::uint64_t allocations = 0;
      bool failed = false;
      if (!Armed(n, mode, allocations, failed, [&] { r = CreateISensor(0, &sensor); })) {
        return;
      }
      if (r == kResultCannotCreate) {
        EXPECT_TRUE(failed);
        EXPECT_EQ(sensor, nullptr);
        EXPECT_EQ(SensorRegistry::Instance().Count(), before);
      } else {
        ASSERT_EQ(r, kResultOk) << "allocation " << n;
        ASSERT_NE(sensor, nullptr);
        EXPECT_EQ(sensor->Open(0, 0), kResultOk) << "allocation " << n;
        EXPECT_EQ(DestroyISensor(sensor), kResultOk);
      }
      EXPECT_EQ(SensorRegistry::Instance().Count(), before);
      if (!failed) {
        swept = n;
        break;
      }
    }
    std::cout << "[ swept    ] CreateISensor, failing " << ModeName(mode) << ": " << swept
              << " allocations\n";
  }
}

TEST_F(AllocationFailureTest, DestroyNeverThrowsAndLeavesTheSettingsWholeOrAsTheyWere) {
  const std::int32_t before = SensorRegistry::Instance().Count();
  for (const FailMode mode : {FailMode::kOnce, FailMode::kFromThenOn}) {
    SCOPED_TRACE(ModeName(mode));
    std::uint64_t swept = 0;
    for (std::uint64_t n = 0;; ++n) {
      settings_.WriteFile("[I2C]\nBrightness=30\nContrast=20\nGain=1\n");
      ISensor* sensor = nullptr;
      ASSERT_EQ(CreateISensor(0, &sensor), kResultOk);
      ASSERT_EQ(sensor->Open(0, 0), kResultOk);
      ASSERT_EQ(sensor->SetBrightness(77), kResultOk);
      std::int32_t r = -1;
      std::uint64_t allocations = 0;
      bool failed = false;
      if (!Armed(n, mode, allocations, failed, [&] { r = DestroyISensor(sensor); })) {
        return;
      }
      EXPECT_EQ(r, kResultOk);
      EXPECT_EQ(SensorRegistry::Instance().Count(), before);
      EXPECT_EQ(OpenHandles(), 0u) << "allocation " << n;
      const std::int32_t brightness = settings_.Setting("Brightness");
      EXPECT_TRUE(brightness == 77 || brightness == 30) << "allocation " << n;
      EXPECT_EQ(settings_.Setting("Gain"), 1);
      if (!failed) {
        EXPECT_EQ(brightness, 77);
        swept = n;
        break;
      }
    }
    std::cout << "[ swept    ] DestroyISensor, failing " << ModeName(mode) << ": " << swept
              << " allocations\n";
  }
}

}  // namespace
}  // namespace fpsensor::testing
