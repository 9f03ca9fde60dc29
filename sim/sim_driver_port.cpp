/*
 * Serialises driver calls from many threads into one model under a single mutex, and parks the
 * callers whose requests stall or wait out their bus time. Open and Control run the model under
 * that lock and leave a failure in a per-thread slot, which LastError reads. A parked Control
 * links a Waiter from its own stack into a list; CancelRequestsOf marks waiters there by thread,
 * and With wakes them to look at the model again. The scoped simulator installs the port for its
 * lifetime and keeps its recorded frames and source table under the same lock.
 */
#include "sim/sim_driver_port.h"

#include <chrono>
#include <thread>

#include "platform/clock.h"
#include "platform/driver_errors.h"
#include "usb/device_ids.h"

namespace fpsensor::sim {
namespace {

// Open returns the model's handle unconverted, so both invalid values must be equal, or callers
// would take a failed open for a usable handle.
static_assert(kInvalidSimHandle == platform::kInvalidDriverHandle);

DeviceConfig DefaultDevice() {
  DeviceConfig config;
  config.vendor = kAcceptedVendors[0];
  config.product = kProductPrimary;
  return config;
}

// How often a stalled request with a deadline looks at the clock.
constexpr int kDeadlineLookMs = 5;

// Like the operating system's last error: each thread sees its own.
thread_local std::uint32_t t_last_error = 0;

// Set while the thread's own request is held by a stall, in whichever port.
thread_local bool t_held_by_stall = false;

// Scope guard for the flag. Control makes one per stalled round, ahead of its first look at the
// clock, so the flag is down again before the request is reissued and on every way out of the
// loop.
struct HeldByStall {
  HeldByStall() { t_held_by_stall = true; }
  ~HeldByStall() { t_held_by_stall = false; }
  HeldByStall(const HeldByStall&) = delete;
  HeldByStall& operator=(const HeldByStall&) = delete;
};

}  // namespace

platform::DriverHandle SimDriverPort::Open(const char* path) {
  std::uint32_t error = 0;
  SimHandle handle = kInvalidSimHandle;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    handle = model_.Open(path, &error);
  }
  // Written only on failure: a successful open leaves the thread's earlier error in place, and
  // Control does the same.
  if (handle == kInvalidSimHandle) {
    t_last_error = error;
  }
  return handle;
}

bool SimDriverPort::Control(platform::DriverHandle handle, std::uint32_t code, const void* input,
                            std::uint32_t inputSize, void* output, std::uint32_t outputSize) {
  std::uint32_t error = 0;
  bool accepted = false;
  std::uint32_t busMs = 0;
  // The clock is read only once a request stalls: tests reckon with every look at it.
  platform::Clock& clock = platform::CurrentClock();
  // These live outside the loop so that the deadline runs from the first stall. With a budget of
  // 100 ms, a request released after 60 ms that stalls again has 40 ms left, not a new 100.
  bool stalledBefore = false;
  std::uint32_t budget = platform::kWaitForever;
  std::uint32_t issued = 0;
  {
    std::unique_lock<std::mutex> hold(mutex_);
    for (;;) {
      accepted = model_.Control(handle, code, input, inputSize, output, outputSize, &error);
      if (accepted || error != kSimStallError) {
        break;
      }
      const HeldByStall held;
      if (!stalledBefore) {
        stalledBefore = true;
        budget = platform::RequestTimeLeft();
        issued = budget == platform::kWaitForever ? 0 : clock.TickCount();
      }
      Waiter waiter;
      waiter.thread = platform::CurrentThreadId();
      Link(waiter);
      // Read under the same lock hold as the model call that stalled, so no release can slip in
      // between and be missed.
      const std::uint32_t generation = model_.StallGeneration();
      const auto released = [&] {
        return waiter.cancelled || model_.StallGeneration() != generation;
      };
      bool timedOut = false;
      if (budget == platform::kWaitForever) {
        stalled_.wait(hold, released);
      } else {
        // The deadline is on the installed clock, which a test may move by hand: look at it
        // again every few real milliseconds.
        while (!released()) {
          // A budget of 0 times out on the first look, without waiting. The loop tests for a
          // release before the clock, so a release already made wins over a deadline that has also
          // passed.
          if (clock.TickCount() - issued >= budget) {
            timedOut = true;
            break;
          }
          stalled_.wait_for(hold, std::chrono::milliseconds(kDeadlineLookMs));
        }
      }
      // Must come before any way out of this round: the waiter dies with the round, and the list
      // would keep a dangling pointer.
      Unlink(waiter);
      // A cancel wins over a release seen at the same wake, so the request is not issued again.
      // With neither a cancel nor a timeout, the loop goes round and reissues it.
      if (waiter.cancelled) {
        error = kErrorOperationAborted;
        break;
      }
      if (timedOut) {
        error = platform::kPortErrorSemTimeout;
        break;
      }
    }
    if (accepted && pacing_) {
      busMs = BusTimeMs(code, outputSize, &pacingCarry_);
    }
    // The model has already carried out the request and logged it as accepted. If the wait is cut
    // short, the caller sees a failure although the model's state has moved on.
    if (busMs != 0) {
      error = PaceLocked(hold, busMs);
      accepted = error == 0;
    }
  }
  if (!accepted) {
    t_last_error = error;
  }
  return accepted;
}

// Call with the mutex held. The list owns nothing, so the waiter must stay alive until Unlink.
void SimDriverPort::Link(Waiter& waiter) {
  waiter.next = waiters_;
  waiters_ = &waiter;
}

// Call with the mutex held. Walking the links rather than the nodes makes removing the head no
// special case.
void SimDriverPort::Unlink(Waiter& waiter) {
  for (Waiter** link = &waiters_; *link != nullptr; link = &(*link)->next) {
    if (*link == &waiter) {
      *link = waiter.next;
      break;
    }
  }
}

// With 30 ms left and 50 ms of bus time, the request waits 30 and fails as timed out; with exactly
// 50 left it succeeds.
std::uint32_t SimDriverPort::PaceLocked(std::unique_lock<std::mutex>& hold, std::uint32_t busMs) {
  // A request whose deadline comes first is still on the bus then: it fails as a late one.
  const std::uint32_t budget = platform::RequestTimeLeft();
  const bool late = budget < busMs;
  const std::uint32_t wait = late ? budget : busMs;
  Waiter waiter;
  waiter.thread = platform::CurrentThreadId();
  // Keeps this waiter out of StalledRequests, while HeldRequests still counts it.
  waiter.stalled = false;
  Link(waiter);
  platform::Clock& clock = platform::CurrentClock();
  if (&clock == &platform::SystemClock()) {
    // Each With call notifies this condition variable too. The end time is fixed beforehand, so
    // such wakes neither shorten nor extend the wait.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait);
    stalled_.wait_until(hold, until, [&] { return waiter.cancelled; });
  } else {
    // A test's clock moves only by its Sleep (or by hand): let it pass the time.
    hold.unlock();
    // A cancel cannot interrupt this sleep; it marks the waiter, and the check after relocking
    // finds the mark.
    clock.Sleep(wait);
    hold.lock();
  }
  Unlink(waiter);
  if (waiter.cancelled) {
    return kErrorOperationAborted;
  }
  return late ? std::uint32_t{platform::kPortErrorSemTimeout} : 0u;
}

void SimDriverPort::SetPacing(bool on) {
  std::lock_guard<std::mutex> hold(mutex_);
  pacing_ = on;
  // Drops the remainder of earlier reads, so it does not lengthen the first paced read after the
  // switch.
  pacingCarry_ = 0;
}

void SimDriverPort::Close(platform::DriverHandle handle) {
  std::lock_guard<std::mutex> hold(mutex_);
  model_.Close(handle);
}

std::uint32_t SimDriverPort::LastError() {
  return t_last_error;
}

void SimDriverPort::SetCancelsIgnored(bool on) {
  std::lock_guard<std::mutex> hold(mutex_);
  cancelsIgnored_ = on;
}

// Reaches only requests parked at this moment; nothing is remembered for a request the thread
// makes later.
void SimDriverPort::CancelRequestsOf(platform::ThreadId thread) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (cancelsIgnored_) {
    return;
  }
  for (Waiter* w = waiters_; w != nullptr; w = w->next) {
    if (w->thread == thread) {
      w->cancelled = true;
    }
  }
  // All waiters share one condition variable, so waking just one might pick a thread that was not
  // cancelled.
  stalled_.notify_all();
}

bool SimDriverPort::CallerHeldByStall() {
  return t_held_by_stall;
}

std::size_t SimDriverPort::StalledRequests() {
  std::lock_guard<std::mutex> hold(mutex_);
  std::size_t n = 0;
  for (const Waiter* w = waiters_; w != nullptr; w = w->next) {
    n += w->stalled ? 1 : 0;
  }
  return n;
}

std::size_t SimDriverPort::HeldRequests() {
  std::lock_guard<std::mutex> hold(mutex_);
  std::size_t n = 0;
  for (const Waiter* w = waiters_; w != nullptr; w = w->next) {
    ++n;
  }
  return n;
}

FingerSource& SharedFingerSource() {
  static FingerSource finger;
  return finger;
}

ScopedSimulator::ScopedSimulator() {
  platform::InstallDriverPort(&port_);
}

ScopedSimulator::~ScopedSimulator() {
  platform::InstallDriverPort(nullptr);
  // A caller still held by a stall would wait on a port that is gone: let it go first, and let
  // any still on the bus finish.
  port_.With([](SimModel& model) { model.ReleaseStalls(); });
  // A released request that goes on to wait out its bus time links itself again without letting go
  // of the lock, so the count does not touch zero in between.
  while (port_.HeldRequests() != 0) {
    std::this_thread::yield();
  }
}

void ScopedSimulator::PlugDefault(int index) {
  With([&](SimModel& model) { model.Plug(index, DefaultDevice()); });
}

void ScopedSimulator::PlugFinger(int index, bool fingerOn) {
  Plug(index, DefaultDevice(), Source::kFinger, fingerOn);
}

void ScopedSimulator::Plug(int index, const DeviceConfig& config, Source source, bool fingerOn) {
  if (index < 0 || index >= kMaxDevices) {
    return;
  }
  // Drawn outside the lock: it takes a while.
  FingerSource* finger = source == Source::kFinger ? &SharedFingerSource() : nullptr;
  // In one step, so no caller sees the device without its frames.
  With([&](SimModel& model) {
    // Plug comes first because it gives the device a fresh sensor state, which would wipe a finger
    // set before it.
    model.Plug(index, config);
    FrameSource* frames = finger;
    if (source == Source::kRecorded) {
      recorded_[index].Rewind();
      frames = &recorded_[index];
    }
    model.SetFrameSource(index, frames);
    model.SetFinger(index, fingerOn);
    source_[index] = source;
  });
}

ScopedSimulator::Source ScopedSimulator::SourceOf(int index) {
  if (index < 0 || index >= kMaxDevices) {
    return Source::kPattern;
  }
  return With([&](SimModel& /*model*/) { return source_[index]; });
}

void ScopedSimulator::Reset() {
  With([&](SimModel& model) {
    for (int i = 0; i < kMaxDevices; ++i) {
      model.Unplug(i);
      model.ClearFingerScript(i);
      model.SetFrameSource(i, nullptr);
      recorded_[i].Clear();
      source_[i] = Source::kPattern;
    }
    // Also releases stalls. A caller held until now reissues its request once the lock is free,
    // finds its device unplugged and fails, so its entry can land in the log after the clearing
    // below.
    model.ClearFaults();
    model.ClearLog();
  });
}

void ScopedSimulator::ClearRecorded(int index) {
  if (index >= 0 && index < kMaxDevices) {
    With([&](SimModel& /*model*/) { recorded_[index].Clear(); });
  }
}

bool ScopedSimulator::AddRecorded(int index, const std::uint8_t* frame) {
  if (index < 0 || index >= kMaxDevices) {
    return false;
  }
  // Checking the count and appending share one lock hold, so two threads cannot both take the last
  // slot.
  return With([&](SimModel& /*model*/) {
    if (recorded_[index].Count() >= kMaxRecorded) {
      return false;
    }
    recorded_[index].AddFrame(frame);
    return true;
  });
}

std::size_t ScopedSimulator::RecordedCount(int index) {
  if (index < 0 || index >= kMaxDevices) {
    return 0;
  }
  return With([&](SimModel& /*model*/) { return recorded_[index].Count(); });
}

FrameFileStatus ScopedSimulator::PlugRecorded(int index, const std::string& directory) {
  if (index < 0 || index >= kMaxDevices) {
    return FrameFileStatus::kNoFrames;
  }
  RecordedFrames loaded;
  const FrameFileStatus status = loaded.LoadDirectory(directory);  // outside the lock
  PlugFrames(index, std::move(loaded));
  return status;
}

void ScopedSimulator::PlugFrames(int index, RecordedFrames frames) {
  if (index < 0 || index >= kMaxDevices) {
    return;
  }
  With([&](SimModel& model) {
    model.Plug(index, DefaultDevice());
    recorded_[index] = std::move(frames);
    // The model keeps this pointer, so it must be the array slot, which lives as long as the
    // simulator, and not the argument.
    model.SetFrameSource(index, &recorded_[index]);
    source_[index] = Source::kRecorded;
  });
}

}  // namespace fpsensor::sim
