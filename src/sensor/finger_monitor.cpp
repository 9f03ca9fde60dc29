// The finger monitor: one background thread per sensor object that asks the sensor for its
// finger state every 100 ms and posts a message to the host's window when the state changes.
//
// Device operations hold the thread still cooperatively: it parks at its safe point between
// polls, never inside the heap or a driver call, so holding it can never deadlock the host.
#include <memory>

#include "platform/clock.h"
#include "platform/message_target.h"
#include "sensor/sensor_device.h"

namespace fpsensor {
namespace {

// How long a suspend waits for the thread to reach its safe point. A poll takes far less; should
// the driver stall the thread longer, the pause still takes hold at the next safe point and the
// channel's own lock keeps the two threads' requests apart meanwhile.
constexpr std::uint32_t kParkWaitMs = 2000;

// How long a thread that has left its loop may take to end.
constexpr std::uint32_t kMonitorExitWaitMs = 200;

}  // namespace

void SensorDevice::ReplaceChannel(std::unique_ptr<UsbChannel> channel) {
  std::unique_ptr<UsbChannel> old;
  {
    std::lock_guard<std::mutex> hold(channel_pointer_mutex_);
    old = std::move(channel_);
    channel_ = std::move(channel);
  }
}

std::int32_t SensorDevice::MonitorFinger(std::int32_t on, SensorWindow window,
                                         std::int32_t /*unused*/) {
  if (on == 0) {
    return StopMonitor();
  }
  monitor_window_.store(window);
  return StartMonitor();
}

std::int32_t SensorDevice::StartMonitor() {
  if (monitor_thread_) {
    // The thread carries on, now posting to the window stored last; if an operation holds it
    // still, it stays so until that operation resumes it.
    monitor_running_.store(true);
    return kResultOk;
  }
  last_finger_ = 0;
  monitor_running_.store(true);  // the thread must find it set at its first test
  monitor_gate_ = std::make_unique<platform::PauseGate>();
  monitor_thread_ = platform::StartThread(&SensorDevice::MonitorBody, this);
  if (!monitor_thread_) {
    monitor_gate_.reset();
    monitor_running_.store(false);
    monitor_suspended_ = false;
    return kResultFailed;
  }
  monitor_suspended_ = false;
  return kResultOk;
}

std::int32_t SensorDevice::StopMonitor() {
  if (!monitor_thread_) {
    monitor_suspended_ = false;
    return kResultFailed;
  }
  monitor_running_.store(false);
  // Wakes the thread even when an operation holds it still, so it ends by itself.
  monitor_gate_->RequestStop();
  platform::CurrentClock().Sleep(kMonitorStopPauseMs);
  if (monitor_gate_->WaitLeft(kMonitorStopWaitMs)) {
    // Past its loop the thread touches nothing of ours but the gate. Its exit can still be held
    // up, by the loader lock while the module unloads: then let it end by itself, never by force,
    // and leave it the gate.
    if (!monitor_thread_->Join(kMonitorExitWaitMs)) {
      static_cast<void>(monitor_gate_.release());
    }
  } else {
    // Last resort: a poll stalled in the driver for longer than the limit.
    monitor_thread_->ForceEnd();
#ifndef _WIN32
    // Without a forced end the thread may still come back to its gate: leave the gate alive.
    static_cast<void>(monitor_gate_.release());
#endif
  }
  monitor_thread_.reset();
  monitor_gate_.reset();
  monitor_suspended_ = false;
  return kResultOk;
}

void SensorDevice::MonitorBody(void* context) {
  auto* self = static_cast<SensorDevice*>(context);
  platform::PauseGate& gate = *self->monitor_gate_;
  if (gate.Enter() && self->monitor_running_.load()) {
    do {
      self->Poll();
    } while (gate.Wait(kMonitorPollMs) && self->monitor_running_.load());
  }
  gate.Leave();
}

void SensorDevice::Poll() {
  bool finger = false;
  {
    std::lock_guard<std::mutex> hold(channel_pointer_mutex_);
    if (!channel_) {
      return;
    }
    finger = channel_->ReadFingerState();
  }
  const std::uint8_t state = finger ? 1 : 0;
  if (state != last_finger_) {
    last_finger_ = state;
    platform::PostWindowMessage(monitor_window_.load(), kFingerMessage, state,
                                reinterpret_cast<std::intptr_t>(&info_copy_));
  }
}

std::int32_t SensorDevice::SuspendStep() {
  if (!monitor_running_.load() || monitor_suspended_ || !monitor_thread_) {
    return kResultFailed;
  }
  monitor_gate_->RequestPause(kParkWaitMs);
  monitor_suspended_ = true;
  return kResultOk;
}

std::int32_t SensorDevice::ResumeStep() {
  if (!monitor_running_.load() || !monitor_suspended_ || !monitor_thread_) {
    return kResultFailed;
  }
  monitor_gate_->Resume();
  monitor_suspended_ = false;
  return kResultOk;
}

}  // namespace fpsensor
