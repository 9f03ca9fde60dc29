// A channel over an in-process simulator with one default device at index 0.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "sim/sim_driver_port.h"
#include "usb/usb_channel.h"

namespace fpsensor::testing {

// Gives each test its own simulator, with a device plugged in at index 0, and a channel that
// starts closed. A test drives the channel, then arranges faults and looks at results through
// Model(); the state and the logs come back as copies, so a later transfer does not change what a
// test already holds.
class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override { sim_.PlugDefault(0); }

  template <typename F>
  decltype(auto) Model(F&& f) {
    return sim_.With(std::forward<F>(f));
  }
  sim::SensorState State(int index = 0) {
    return Model([&](sim::SimModel& m) { return m.State(index); });
  }
  std::vector<sim::TrafficEntry> Log() {
    return Model([](sim::SimModel& m) {
      std::vector<sim::TrafficEntry> out;
      for (std::size_t i = 0; i < m.LogSize(); ++i) {
        out.push_back(m.LogEntry(i));
      }
      return out;
    });
  }
  std::vector<sim::TrafficEntry> VendorLog() {
    std::vector<sim::TrafficEntry> out;
    for (const auto& e : Log()) {
      if (e.kind == sim::SimKind::kVendor) {
        out.push_back(e);
      }
    }
    return out;
  }
  void ClearLog() {
    Model([](sim::SimModel& m) { m.ClearLog(); });
  }
  // The count starts at this call and from 1: after a completed frame read, nth 1 for the tag
  // request refuses the next one.
  void Refuse(sim::SimKind kind, std::uint8_t request, std::uint32_t nth, int index = 0) {
    Model([&](sim::SimModel& m) { m.RefuseNth(index, kind, request, nth); });
  }
  // Opening reads descriptors, which are logged too; clearing leaves the test with just its own
  // requests.
  void OpenAndClearLog() {
    ASSERT_EQ(channel_.OpenDevice(0), ChannelStatus::Ok);
    ClearLog();
  }

  sim::ScopedSimulator sim_;  // declared first: it outlives the channel's handle
  UsbChannel channel_;
};

}  // namespace fpsensor::testing
