// A driver port that passes every call to another port unchanged and writes it to a trace file:
// what was asked, what came back, the error, the calling thread and the time. Recording never
// changes what the caller sees: a trace write that fails is reported once (on stderr) and ends
// the recording, and the calls go on through the wrapped port as before.
#pragma once

#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/driver_port.h"
#include "trace/trace_format.h"

namespace fpsensor::trace {

class RecordingPort final : public platform::DriverPort {
 public:
  // Records the calls made to `inner` (not owned) into `path`, created or truncated. When the
  // file cannot be made, the port still passes every call through; *error says why.
  RecordingPort(platform::DriverPort& inner, const std::string& path, const std::string& note,
                std::string* error, ReportSink report = {});
  ~RecordingPort();
  RecordingPort(const RecordingPort&) = delete;
  RecordingPort& operator=(const RecordingPort&) = delete;

  platform::DriverHandle Open(const char* path) override;
  bool Control(platform::DriverHandle handle, std::uint32_t code, const void* input,
               std::uint32_t inputSize, void* output, std::uint32_t outputSize) override;
  void Close(platform::DriverHandle handle) override;
  std::uint32_t LastError() override;
  void CancelRequestsOf(platform::ThreadId thread) override;

  // Whether calls are still being written.
  bool Recording();
  // Calls written so far.
  std::uint64_t Records();

  // Lets tests make the file fail as a full disk would: every write from then on is refused.
  void FailWritesForTest();

 private:
  using Clock = std::chrono::steady_clock;
  void Write(Record& record, Clock::time_point started);
  // Ends the recording, saying why once.
  void Stop(const char* why);
  void StopLocked(const char* why);
  template <typename F>
  void Guarded(F&& record) noexcept;
  std::uint32_t ThreadIndexLocked(platform::ThreadId id);

  platform::DriverPort& inner_;
  const ReportSink report_;
  const Clock::time_point start_ = Clock::now();
  std::mutex mutex_;
  std::string path_;
  std::ofstream out_;
  bool recording_ = false;
  bool failWrites_ = false;
  std::uint64_t bytes_ = 0;
  std::uint64_t records_ = 0;
  std::map<platform::ThreadId, std::uint32_t> threads_;
};

}  // namespace fpsensor::trace
