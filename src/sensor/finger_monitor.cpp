// The finger monitor: one background thread per sensor object that asks the sensor for its
// finger state every 100 ms and posts a message to the host's window when the state changes.
//
// Device operations hold the thread still cooperatively: it parks at its safe point between
// polls, never inside the heap or a driver call, so holding it can never deadlock the host. A
// thread is never ended from outside. Everything it touches lives in a block that it owns
// together with the object, so a thread that leaves late never reads a destroyed object, and the
// stop forbids posting before it returns. A poll stalled in the driver is cancelled; if the
// thread still does not come back, the object gives up the channel it is stuck on and carries on
// without it until that poll has returned, then takes it back. A poll once given up on is not
// waited for again.
#include <memory>
#include <new>

#include "platform/clock.h"
#include "platform/message_target.h"
#include "sensor/sensor_device.h"

namespace fpsensor {
namespace {

// How long a suspend waits for the thread to reach its safe point. A poll takes a few
// milliseconds; one that takes longer is cancelled, which costs nothing but that poll's answer.
constexpr std::uint32_t kParkWaitMs = 100;

// How long a poll may take to come back once its request has been cancelled.
constexpr std::uint32_t kCancelWaitMs = 500;

// How long a thread that has left its loop may take to end.
constexpr std::uint32_t kMonitorExitWaitMs = 200;

}  // namespace

// What the monitor thread shares with its object. Both own it; the thread never reaches the
// object itself.
struct SensorDevice::MonitorShared {
  platform::PauseGate gate;
  std::atomic<bool> running{true};
  std::atomic<platform::ThreadId> thread{0};  // set by the thread as it starts

  std::mutex mutex;  // guards what follows; never held across a driver call
  // The thread's own reference, handed over as it starts.
  std::shared_ptr<MonitorShared> self;
  // Cleared by the stop: from then on nothing is posted.
  bool posting = true;
  SensorWindow window = nullptr;
  std::intptr_t info = 0;  // address of the object's information copy, posted, never read
  std::shared_ptr<UsbChannel> channel;
  const UsbChannel* polling = nullptr;  // the channel of the poll in progress
  bool discardPoll = false;             // that poll was cancelled: its answer means nothing
  bool pollGivenUp = false;             // a suspend or a stop stopped waiting for that poll
  std::uint8_t lastFinger = 0;
};

void SensorDevice::ReplaceChannel(std::shared_ptr<UsbChannel> channel) {
  given_up_.reset();
  given_up_poll_.reset();
  given_up_locked_ = false;
  channel_ = channel;
  if (monitor_) {
    std::lock_guard<std::mutex> hold(monitor_->mutex);
    monitor_->channel = std::move(channel);
  }
}

std::int32_t SensorDevice::MonitorFinger(std::int32_t on, SensorWindow window,
                                         std::int32_t /*unused*/) {
  if (call_depth_ == 0) {
    TakeBackChannel();  // a monitor started now polls it
  }
  if (on == 0) {
    return StopMonitor();
  }
  monitor_window_ = window;
  return StartMonitor();
}

std::int32_t SensorDevice::StartMonitor() {
  if (monitor_thread_) {
    // The thread carries on, now posting to the window stored last; if an operation holds it
    // still, it stays so until that operation resumes it.
    std::lock_guard<std::mutex> hold(monitor_->mutex);
    monitor_->window = monitor_window_;
    monitor_running_.store(true);
    return kResultOk;
  }
  monitor_running_.store(true);
  try {
    auto shared = std::make_shared<MonitorShared>();  // last finger state 0, running set
    shared->window = monitor_window_;
    shared->info = reinterpret_cast<std::intptr_t>(&info_copy_);
    shared->channel = channel_;
    shared->self = shared;
    monitor_thread_ = platform::StartThread(&SensorDevice::MonitorBody, shared.get());
    if (monitor_thread_) {
      monitor_ = std::move(shared);
    } else {
      shared->self.reset();
    }
  } catch (const std::bad_alloc&) {
    monitor_thread_.reset();
  }
  if (!monitor_thread_) {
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
  MonitorShared& m = *monitor_;
  monitor_running_.store(false);
  m.running.store(false);
  {
    // A post in progress finishes first; none follows.
    std::lock_guard<std::mutex> hold(m.mutex);
    m.posting = false;
  }
  // Wakes the thread even when an operation holds it still, so it ends by itself.
  m.gate.RequestStop();
  bool left = false;
  if (!PollGivenUp(m)) {  // one already given up on will not come back any sooner now
    platform::CurrentClock().Sleep(kMonitorStopPauseMs);
    left = m.gate.WaitLeft(kMonitorStopWaitMs);
    if (!left) {
      CancelPoll(m);
      left = m.gate.WaitLeft(kCancelWaitMs);
    }
  }
  if (left) {
    // Past its loop the thread touches nothing but the block it owns. Its exit can still be
    // held up, by the loader lock while the module unloads: then it ends by itself later.
    monitor_thread_->Join(kMonitorExitWaitMs);
  } else {
    GiveUpStalledChannel(m);
  }
  {
    std::lock_guard<std::mutex> hold(m.mutex);
    m.channel.reset();
  }
  // One that has not ended may be inside a driver call still: the library stays loaded until
  // it is out.
  monitor_thread_->KeepModuleLoaded();
  monitor_thread_.reset();  // forgets the thread; it never ends from here
  monitor_.reset();
  monitor_suspended_ = false;
  return kResultOk;
}

void SensorDevice::CancelPoll(MonitorShared& m) {
  {
    std::lock_guard<std::mutex> hold(m.mutex);
    if (m.polling == nullptr) {
      return;
    }
    m.discardPoll = true;
  }
  const platform::ThreadId thread = m.thread.load();
  if (thread != 0) {
    platform::CurrentDriverPort().CancelRequestsOf(thread);
  }
}

bool SensorDevice::PollGivenUp(MonitorShared& m) {
  std::lock_guard<std::mutex> hold(m.mutex);
  return m.pollGivenUp;
}

void SensorDevice::GiveUpStalledChannel(MonitorShared& m) {
  bool stuck = false;
  {
    std::lock_guard<std::mutex> hold(m.mutex);
    if (m.polling != nullptr) {
      m.pollGivenUp = true;
      m.discardPoll = true;  // it took so long that its answer means nothing
    }
    stuck = channel_ != nullptr && m.polling == channel_.get();
  }
  if (stuck) {
    // The thread holds the channel in a driver call that does not come back: every use of it
    // from here would wait as long. The object goes on without it (its device operations give
    // 2; Open or EnumerateDevices make a fresh one) and takes it back, device still open, once
    // the call has returned. The monitor keeps it meanwhile and polls it again after that.
    given_up_poll_ = monitor_;  // the block of m
    given_up_locked_ = locked_;
    given_up_ = std::move(channel_);
    locked_ = false;
  }
}

bool SensorDevice::GivenUpPollPending() const {
  if (!given_up_poll_) {
    return false;
  }
  std::lock_guard<std::mutex> hold(given_up_poll_->mutex);
  return given_up_poll_->pollGivenUp;
}

void SensorDevice::TakeBackChannel() noexcept {
  if (!given_up_ || channel_) {
    return;
  }
  Guarded(false, [&] {
    if (GivenUpPollPending()) {
      return false;
    }
    const bool locked = given_up_locked_;
    ReplaceChannel(std::move(given_up_));
    if (locked) {
      // Held by an operation that lost the channel before it could release it; no operation
      // runs now.
      locked_ = true;
      UnlockStep();
    }
    return true;
  });
}

void SensorDevice::MonitorBody(void* context) {
  std::shared_ptr<MonitorShared> shared;
  {
    auto* block = static_cast<MonitorShared*>(context);
    std::lock_guard<std::mutex> hold(block->mutex);
    shared = std::move(block->self);
  }
  MonitorShared& m = *shared;
  m.thread.store(platform::CurrentThreadId());
  if (m.gate.Enter() && m.running.load()) {
    do {
      Poll(m);
    } while (m.gate.Wait(kMonitorPollMs) && m.running.load());
  }
  m.gate.Leave();
}

void SensorDevice::Poll(MonitorShared& m) {
  std::shared_ptr<UsbChannel> channel;
  {
    std::lock_guard<std::mutex> hold(m.mutex);
    if (!m.channel) {
      return;
    }
    channel = m.channel;
    m.polling = channel.get();
  }
  const bool finger = channel->ReadFingerState();
  std::lock_guard<std::mutex> hold(m.mutex);
  m.polling = nullptr;
  m.pollGivenUp = false;
  const bool discard = m.discardPoll || m.channel != channel;
  m.discardPoll = false;
  if (discard || !m.posting) {
    return;
  }
  const std::uint8_t state = finger ? 1 : 0;
  if (state != m.lastFinger) {
    m.lastFinger = state;
    platform::PostWindowMessage(m.window, kFingerMessage, state, m.info);
  }
}

std::int32_t SensorDevice::SuspendStep() {
  if (!monitor_running_.load() || monitor_suspended_ || !monitor_thread_) {
    return kResultFailed;
  }
  MonitorShared& m = *monitor_;
  // The pause stays in force whatever the waits give, and takes hold when a poll comes back. A
  // poll given up on earlier is not on the object's channel: nothing to wait for.
  if (!m.gate.RequestPause(0) && !PollGivenUp(m) && !m.gate.RequestPause(kParkWaitMs)) {
    CancelPoll(m);
    if (!m.gate.RequestPause(kCancelWaitMs)) {
      GiveUpStalledChannel(m);
    }
  }
  monitor_suspended_ = true;
  return kResultOk;
}

std::int32_t SensorDevice::ResumeStep() {
  if (!monitor_running_.load() || !monitor_suspended_ || !monitor_thread_) {
    return kResultFailed;
  }
  monitor_->gate.Resume();
  monitor_suspended_ = false;
  return kResultOk;
}

}  // namespace fpsensor
