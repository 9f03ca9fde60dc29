// A driver port that answers from a trace: each call must be the next recorded one (the same
// kind, path, handle, control code, input bytes, output length and the data sent to the device),
// and gets the recorded answer (result, error, the bytes the call brought back). The frame tag is
// the one exception: a host makes new tags every run, so a tag request matches whatever its eight
// bytes are, and a recorded frame that carried the recorded tag comes back carrying the host's.
//
// The first call that does not match stops the replay: it is reported once on stderr, and that
// call and every later one fail as on an unplugged device. Calls are taken in the order they
// arrive, whatever thread makes them.
//
// Answers come at once, or each after the time the recorded call took (paced). A paced call
// ends early with kPortErrorSemTimeout when the calling thread's request deadline passes first,
// and with kPortErrorOperationAborted when its requests are cancelled.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/driver_port.h"
#include "trace/trace_format.h"

namespace fpsensor::trace {

struct Divergence {
  bool happened = false;
  std::uint64_t call = 0;  // 1 for the trace's first call (notes are not calls)
  std::string recorded;    // what the trace has there, or "the end of the trace"
  std::string asked;       // what the host asked instead
};

class ReplayPort final : public platform::DriverPort {
 public:
  // `name` names the trace in the report. The report also goes to the end of the file
  // `reportPath` when one is given: a host without a console still leaves it somewhere.
  ReplayPort(std::vector<Record> records, std::string name, bool paced, std::string reportPath = {},
             ReportSink report = {});

  platform::DriverHandle Open(const char* path) override;
  bool Control(platform::DriverHandle handle, std::uint32_t code, const void* input,
               std::uint32_t inputSize, void* output, std::uint32_t outputSize) override;
  void Close(platform::DriverHandle handle) override;
  std::uint32_t LastError() override;
  void CancelRequestsOf(platform::ThreadId thread) override;

  Divergence Diverged();
  // Calls answered so far, and calls the trace has in all.
  std::uint64_t Served();
  std::uint64_t Calls();

 private:
  struct HandleState {
    std::uint64_t recorded = 0;
    std::uint8_t recordedTag[8] = {};
    std::uint8_t hostTag[8] = {};
    bool tagged = false;
    std::uint64_t frameOffset = 0;  // bytes read since the last frame begin
  };
  struct Waiter {
    platform::ThreadId thread = 0;
    bool cancelled = false;
  };

  // The next call record, or nullptr at the end.
  const Record* NextLocked();
  void DivergeLocked(std::string recorded, std::string asked);
  std::uint64_t RecordedHandleLocked(platform::DriverHandle handle);
  // Waits out the recorded time of a call, if pacing; false with the error when it ended early.
  bool Pace(std::uint32_t durationUs, std::uint32_t* error);
  void AnswerFrame(HandleState& state, const Record& r, std::uint8_t* output);

  std::vector<Record> records_;
  const std::string name_;
  const bool paced_;
  const std::string reportPath_;
  const ReportSink report_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::size_t next_ = 0;
  std::uint64_t served_ = 0;
  std::uint64_t calls_ = 0;
  Divergence divergence_;
  platform::DriverHandle nextHandle_ = 1;
  std::map<platform::DriverHandle, HandleState> handles_;
  std::vector<Waiter*> waiters_;
};

}  // namespace fpsensor::trace
