// Every host operation against every driver fault at every request it makes.
//
// A clean run of the operation records its requests to the device through the simulator's
// traffic log. Then, for each request (sampled evenly for long operations), one run each with
// that request refused, stalled and released, stalled and cancelled, and the device unplugged
// while it stalls; per device-to-host request one run answered short; and one run with the lock
// held by another handle. Each run must give a code the operation can give at all, the
// relations below must hold, no request may be left stalled, and the same object must work as
// before once the faults are cleared. Everything runs once with the finger monitor stopped and
// once with it running.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../sensor/sensor_fixture.h"
#include "fault_cases.h"
#include "platform/clock.h"
#include "platform/thread.h"

namespace fpsensor::testing {
namespace {

using namespace std::chrono_literals;
using sim::SimKind;
using sim::SimModel;

constexpr auto kBound = 10s;  // only reached when something hangs

enum class Fault { kRefuse, kStallReleased, kStallCancelled, kUnplugWhileStalled, kNone };

const char* FaultName(Fault f) {
  switch (f) {
    case Fault::kRefuse:
      return "refused";
    case Fault::kStallReleased:
      return "stalled, released";
    case Fault::kStallCancelled:
      return "stalled, cancelled";
    case Fault::kUnplugWhileStalled:
      return "unplugged while stalled";
    case Fault::kNone:
      return "not touched";
  }
  return "?";
}

// One request of the clean run: which of its kind (and vendor request number) it was.
struct Position {
  sim::TrafficEntry entry;
  std::uint32_t nth = 0;  // 1 is the first such request of the run
};

struct Figures {
  std::size_t operations = 0;
  std::size_t positions = 0;
  std::size_t faults = 0;
};

class FaultSweepTest : public SensorTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    platform::InstallClock(&clock_);
    sim_.PlugFinger(0);
  }
  void TearDown() override { platform::InstallClock(nullptr); }

  bool Monitor() const { return GetParam(); }

  // The state every run starts from.
  void Prepare(SensorDevice& s, const OpCase& op) {
    if (op.opened) {
      ASSERT_EQ(s.Open(0, 0), kResultOk) << op.name;
    } else {
      s.Close();
    }
    if (Monitor()) {
      ASSERT_EQ(s.MonitorFinger(1, nullptr, 0), kResultOk);
    }
    ClearLog();
  }

  std::vector<Position> Positions(std::size_t most) {
    std::vector<Position> all;
    for (const auto& e : Log()) {
      if (e.device != 0) {
        continue;
      }
      // With the monitor running its polls also count as finger-state requests, so where the
      // n-th one falls is not fixed.
      if (Monitor() && e.kind == SimKind::kVendor && e.request == ReqFingerState) {
        continue;
      }
      Position p{e, 1};
      for (const Position& q : all) {
        if (q.entry.kind == e.kind &&
            (e.kind != SimKind::kVendor || q.entry.request == e.request)) {
          ++p.nth;
        }
      }
      all.push_back(p);
    }
    if (all.size() <= most) {
      return all;
    }
    std::vector<Position> sampled;
    for (std::size_t i = 0; i < most; ++i) {
      sampled.push_back(all[i * (all.size() - 1) / (most - 1)]);
    }
    return sampled;
  }

  // Runs op with the position stalled; once it stalls, a helper releases, cancels or unplugs.
  std::int32_t RunStalled(SensorDevice& s, const OpCase& op, Fault fault, const Position& p) {
    Model([&](SimModel& m) { m.StallNth(0, p.entry.kind, p.entry.request, p.nth); });
    return RunWatched(s, op, fault);
  }

  // Runs op while a helper waits for a stalled request and then acts on it (kNone: leaves it).
  // Should op not return within kBound of that, the stall is released and the hang reported.
  std::int32_t RunWatched(SensorDevice& s, const OpCase& op, Fault fault) {
    std::atomic<bool> done{false};
    std::atomic<bool> hung{false};
    const platform::ThreadId host = platform::CurrentThreadId();
    std::thread helper([&] {
      const auto until = std::chrono::steady_clock::now() + kBound;
      while (!done && sim_.port().StalledRequests() == 0) {
        if (std::chrono::steady_clock::now() > until) {
          return;
        }
        std::this_thread::yield();
      }
      if (done) {
        return;
      }
      switch (fault) {
        case Fault::kStallReleased:
          Model([](SimModel& m) { m.ReleaseStalls(); });
          break;
        case Fault::kStallCancelled:
          sim_.port().CancelRequestsOf(host);
          break;
        case Fault::kUnplugWhileStalled:
          Model([](SimModel& m) { m.Unplug(0); });
          break;
        default:
          break;
      }
      const auto hangs = std::chrono::steady_clock::now() + kBound;
      while (!done) {
        if (std::chrono::steady_clock::now() > hangs) {
          hung = true;
          Model([](SimModel& m) { m.ReleaseStalls(); });
          return;
        }
        std::this_thread::sleep_for(1ms);
      }
    });
    const std::int32_t r = op.run(s);
    done = true;
    helper.join();
    EXPECT_FALSE(hung) << op.name << " did not return with a request stalled, " << FaultName(fault);
    return r;
  }

  // After the faults are cleared (and the device plugged in again) the object works as before.
  void ExpectRecovers(SensorDevice& s, const OpCase& op, std::int32_t clean,
                      const std::string& where) {
    Model([](SimModel& m) { m.ClearFaults(); });
    if (!Model([](SimModel& m) { return m.Present(0); })) {
      sim_.PlugFinger(0);
    }
    const auto until = std::chrono::steady_clock::now() + kBound;
    while (sim_.port().StalledRequests() != 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(sim_.port().StalledRequests(), 0u) << where;
    Prepare(s, op);
    EXPECT_EQ(op.run(s), clean) << where << ": the object does not work as before afterwards";
  }

  TickingClock clock_;
};

TEST_P(FaultSweepTest, EveryOperationAtEveryRequest) {
  Figures figures;
  for (const OpCase& op : Operations()) {
    SensorPtr owner = MakeSensor();
    SensorDevice& s = *owner;
    ++figures.operations;

    Prepare(s, op);
    const std::int32_t clean = op.run(s);
    ASSERT_TRUE(op.codes.count(clean) != 0) << op.name << " gives " << clean << " without faults";
    const std::vector<Position> positions = Positions(op.positions);
    figures.positions += positions.size();

    std::set<std::uint8_t> deviceToHost;
    for (const Position& p : positions) {
      const std::string where = std::string(op.name) + (Monitor() ? " (monitor on)" : "") + " at " +
                                Describe(p.entry) + " #" + std::to_string(p.nth);
      if (p.entry.kind == SimKind::kVendor && p.entry.direction == kDirIn) {
        deviceToHost.insert(p.entry.request);
      }
      std::int32_t refused = kClean;
      for (const Fault fault : {Fault::kRefuse, Fault::kStallReleased, Fault::kStallCancelled,
                                Fault::kUnplugWhileStalled}) {
        if (fault != Fault::kRefuse && p.entry.kind == SimKind::kOpen) {
          continue;  // opening a device file does not stall
        }
        const std::string at = where + ", " + FaultName(fault);
        Prepare(s, op);
        std::int32_t r = 0;
        if (fault == Fault::kRefuse) {
          Model([&](SimModel& m) { m.RefuseNth(0, p.entry.kind, p.entry.request, p.nth); });
          r = refused = op.run(s);
        } else {
          r = RunStalled(s, op, fault, p);
        }
        ++figures.faults;
        EXPECT_TRUE(op.codes.count(r) != 0) << at << " gives " << r;
        if (fault == Fault::kStallReleased) {
          EXPECT_EQ(r, clean) << at << ": a released request is answered as usual";
        }
        if (fault == Fault::kStallCancelled) {
          EXPECT_EQ(r, refused) << at << ": a cancelled request fails as a refused one";
        }
        ExpectRecovers(s, op, clean, at);
      }
    }

    // The driver reports a short answer as success, so the operation cannot tell.
    for (const std::uint8_t request : deviceToHost) {
      const std::string at =
          std::string(op.name) + ", request " + std::to_string(request) + " answered short";
      Prepare(s, op);
      Model([&](SimModel& m) { m.AnswerShort(0, request, 1); });
      const std::int32_t r = op.run(s);
      ++figures.faults;
      EXPECT_EQ(r, clean) << at;
      ExpectRecovers(s, op, clean, at);
    }

    // The monitor's own poll stalls, and stays so: the operation must neither wait for it nor
    // be disturbed by it. A stop or a suspend cancels it; other operations go round it.
    if (Monitor() && op.opened) {  // without a channel the monitor polls nothing
      const std::string at = std::string(op.name) + ", monitor poll stalled";
      Prepare(s, op);
      Model([](SimModel& m) { m.StallNth(0, SimKind::kVendor, ReqFingerState, 1); });
      const auto until = std::chrono::steady_clock::now() + kBound;
      while (sim_.port().StalledRequests() == 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(1ms);
      }
      ASSERT_EQ(sim_.port().StalledRequests(), 1u) << at << ": the poll never stalled";
      const std::int32_t r = RunWatched(s, op, Fault::kNone);
      ++figures.faults;
      EXPECT_EQ(r, clean) << at;
      ExpectRecovers(s, op, clean, at);
    }

    {
      const std::string at = std::string(op.name) + ", lock held elsewhere";
      Prepare(s, op);
      HoldLockElsewhere(true);
      const std::int32_t r = op.run(s);
      ++figures.faults;
      EXPECT_EQ(r, op.busy == kClean ? clean : op.busy) << at;
      ExpectRecovers(s, op, clean, at);
    }

    owner.reset();
    EXPECT_EQ(OpenHandles(), 0u) << op.name << " leaves a device file open";
  }
  std::printf("fault sweep%s: %zu operations, %zu request positions, %zu faults injected\n",
              Monitor() ? " with the monitor running" : "", figures.operations, figures.positions,
              figures.faults);
}

INSTANTIATE_TEST_SUITE_P(Monitor, FaultSweepTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Running" : "Stopped"; });

}  // namespace
}  // namespace fpsensor::testing
