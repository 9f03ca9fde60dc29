// Hosts the simulator in-process: a driver port that serialises every call into one model, and a
// scoped installer for tests and tools.
//
// A request the model stalls holds its caller, outside the model, until the stalls are released
// (the request is then issued again), the caller's requests are cancelled (it then fails with
// kErrorOperationAborted, and the model never sees it) or the caller's request deadline passes
// (it then fails with kPortErrorSemTimeout). With cancels ignored the port stands for one that
// cannot cancel: a stalled request then ends only by a release or its deadline.
//
// With pacing on, an accepted request also takes the time the bus would take to carry it (see
// SetPacing). That wait ends early, and the request fails, when the caller's requests are
// cancelled (kErrorOperationAborted) or its request deadline passes (kPortErrorSemTimeout).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

#include "platform/driver_port.h"
#include "sim/bus_time.h"
#include "sim/finger_source.h"
#include "sim/frame_files.h"
#include "sim/sim_model.h"

namespace fpsensor::sim {

class SimDriverPort final : public platform::DriverPort {
 public:
  explicit SimDriverPort(SimModel& model) : model_(model) {}

  // The time the bus takes to move one raw frame (kRawFrameSize bytes) at full speed.
  static constexpr std::uint32_t kFrameMs = kFrameBusMs;
  // The time of one control transfer (a vendor request, the descriptor) at full speed.
  static constexpr std::uint32_t kControlMs = kControlBusMs;

  platform::DriverHandle Open(const char* path) override;
  bool Control(platform::DriverHandle handle, std::uint32_t code, const void* input,
               std::uint32_t inputSize, void* output, std::uint32_t outputSize) override;
  void Close(platform::DriverHandle handle) override;
  std::uint32_t LastError() override;
  void CancelRequestsOf(platform::ThreadId thread) override;

  // Runs f(model) under the port's lock, so a test may look at or change the model while other
  // threads use the port. Stalled callers look at the model again afterwards.
  template <typename F>
  decltype(auto) With(F&& f) {
    std::lock_guard<std::mutex> hold(mutex_);
    const WakeStalled wake{stalled_};
    return std::forward<F>(f)(model_);
  }

  // Requests now held by a stall.
  std::size_t StalledRequests();
  // Whether the calling thread's request is now held by a stall (in any port): the clock's looks
  // it makes meanwhile are its deadline's, which a test's clock may choose not to count.
  static bool CallerHeldByStall();
  // Requests now held by a stall or by their bus time.
  std::size_t HeldRequests();

  // When on, every accepted request takes the time a full-speed bus takes to carry it: a vendor
  // request or the descriptor kControlMs, a pipe read its share of kFrameMs per raw frame of
  // data (what rounding leaves of one read is carried into the next, so a whole frame takes
  // kFrameMs however it is cut into reads); the lock and the unlock stay in the driver and take
  // none. The time passes with the port's lock released, so other callers are not held up
  // meanwhile: on the system's clock as a wait that a cancel ends, on a clock a test installed
  // as its Sleep. Off when the port is made.
  void SetPacing(bool on);

  // When on, CancelRequestsOf does nothing. Off when the port is made.
  void SetCancelsIgnored(bool on);

 private:
  struct WakeStalled {
    std::condition_variable& stalled;
    ~WakeStalled() { stalled.notify_all(); }
  };
  // One caller held by a stall or by the bus time, on the stack of its Control.
  struct Waiter {
    platform::ThreadId thread = 0;
    bool cancelled = false;
    bool stalled = true;  // else waiting out the bus time
    Waiter* next = nullptr;
  };
  void Link(Waiter& waiter);
  void Unlink(Waiter& waiter);
  // Waits out the bus time with the lock held in `hold` (released meanwhile); 0 when it passed,
  // else the error that ends the request.
  std::uint32_t PaceLocked(std::unique_lock<std::mutex>& hold, std::uint32_t busMs);

  SimModel& model_;
  std::mutex mutex_;
  std::condition_variable stalled_;
  Waiter* waiters_ = nullptr;
  bool pacing_ = false;
  bool cancelsIgnored_ = false;
  std::uint64_t pacingCarry_ = 0;  // byte-milliseconds not yet slept
};

// One synthetic finger for the whole process, drawn at its first use. Its rendering keeps no
// state, so any number of devices and models may share it.
FingerSource& SharedFingerSource();

// Owns a model and its port and installs the port process-wide for its lifetime.
class ScopedSimulator {
 public:
  ScopedSimulator();
  ~ScopedSimulator();
  ScopedSimulator(const ScopedSimulator&) = delete;
  ScopedSimulator& operator=(const ScopedSimulator&) = delete;

  SimDriverPort& port() { return port_; }
  template <typename F>
  decltype(auto) With(F&& f) {
    return port_.With(std::forward<F>(f));
  }
  // Attaches a device with the build's accepted vendor and primary product identifiers.
  void PlugDefault(int index);
  // Attaches such a device showing the shared synthetic finger, with the finger on the sensor
  // or not.
  void PlugFinger(int index, bool fingerOn = true);
  // Attaches such a device serving the frames of a directory, as RecordedFrames::LoadDirectory
  // loads them; the device is attached whatever the result (an index outside 0 to 9 attaches
  // nothing and gives kNoFrames).
  FrameFileStatus PlugRecorded(int index, const std::string& directory);
  // The same with frames already loaded.
  void PlugFrames(int index, RecordedFrames frames);
  void SetPacing(bool on) { port_.SetPacing(on); }
  void SetCancelsIgnored(bool on) { port_.SetCancelsIgnored(on); }

  // What a device attached with Plug shows in its frames.
  enum class Source : std::uint8_t { kPattern, kRecorded, kFinger };
  // Attaches a device at an index 0 to 9 with this descriptor and fresh state, showing the
  // model's test pattern, the frames recorded for the index (kept across attaches: see
  // AddRecorded) or the shared synthetic finger; the finger on the sensor or not.
  void Plug(int index, const DeviceConfig& config, Source source, bool fingerOn);
  Source SourceOf(int index);
  // Every device unplugged and showing the test pattern again, recorded frames, faults, finger
  // scripts and the log dropped.
  void Reset();
  // The frames recorded for an index: dropped, one more appended (kRawFrameSize bytes; false
  // when kMaxRecorded are kept already), counted.
  static constexpr std::size_t kMaxRecorded = 16;
  void ClearRecorded(int index);
  bool AddRecorded(int index, const std::uint8_t* frame);
  std::size_t RecordedCount(int index);

 private:
  SimModel model_;
  SimDriverPort port_{model_};
  RecordedFrames recorded_[kMaxDevices];
  Source source_[kMaxDevices] = {};
};

}  // namespace fpsensor::sim
