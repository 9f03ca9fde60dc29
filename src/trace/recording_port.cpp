#include "trace/recording_port.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

namespace fpsensor::trace {
namespace {

// The wrapped port's error, taken right after its refusal: writing the trace may go through the
// same system calls and change what the system would report afterwards.
thread_local std::uint32_t t_last_error = 0;

std::uint32_t Micros(std::chrono::steady_clock::duration d) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  return us < 0 ? 0 : us > 0xFFFFFFFF ? 0xFFFFFFFFu : static_cast<std::uint32_t>(us);
}

}  // namespace

void RecordingPort::Stop(const char* why) {
  std::lock_guard<std::mutex> hold(mutex_);
  StopLocked(why);
}

void RecordingPort::StopLocked(const char* why) {
  if (!recording_) {
    return;
  }
  recording_ = false;
  out_.close();
  Report(report_, "fpsensor: recording into " + path_ + " stopped after " +
                      std::to_string(records_) + " calls: " + why + "\n");
}

template <typename F>
void RecordingPort::Guarded(F&& record) noexcept {
  try {
    std::forward<F>(record)();
  } catch (...) {
    // Only memory can run out here; the caller's call has been made and stands.
    Stop("no memory for the record");
  }
}

RecordingPort::RecordingPort(platform::DriverPort& inner, const std::string& path,
                             const std::string& note, std::string* error, ReportSink report)
    : inner_(inner), report_(std::move(report)), path_(path) {
  std::error_code failed;
  const std::filesystem::file_status status = std::filesystem::symlink_status(path, failed);
  // Only a new file or a regular one is written: never through a link, never into a device.
  if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
    *error = "cannot record into " + path + ": not a regular file";
    return;
  }
  out_.open(path, std::ios::binary | std::ios::trunc);
  const std::vector<std::uint8_t> header = EncodeFileHeader();
  out_.write(reinterpret_cast<const char*>(header.data()),
             static_cast<std::streamsize>(header.size()));
  out_.flush();
  if (!out_) {
    *error = "cannot record into " + path + ": the file cannot be written";
    out_.close();
    return;
  }
  bytes_ = header.size();
  recording_ = true;
  Guarded([&] {
    Record r;
    r.kind = Kind::kNote;
    r.text = note.substr(0, kMaxNote);
    Write(r, start_);
  });
}

RecordingPort::~RecordingPort() {
  std::lock_guard<std::mutex> hold(mutex_);
  if (out_.is_open()) {
    out_.close();
  }
}

std::uint32_t RecordingPort::ThreadIndexLocked(platform::ThreadId id) {
  const auto found = threads_.find(id);
  if (found != threads_.end()) {
    return found->second;
  }
  const auto index = static_cast<std::uint32_t>(threads_.size() + 1);
  threads_.emplace(id, index);
  return index;
}

void RecordingPort::Write(Record& r, Clock::time_point started) {
  const Clock::time_point ended = Clock::now();
  const platform::ThreadId thread = platform::CurrentThreadId();
  std::lock_guard<std::mutex> hold(mutex_);
  if (!recording_) {
    return;
  }
  r.thread = ThreadIndexLocked(thread);
  r.startUs = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(started - start_).count());
  r.durationUs = Micros(ended - started);
  const std::vector<std::uint8_t> bytes = EncodeRecord(r);
  const char* why = nullptr;
  if (bytes_ + bytes.size() > kMaxFileSize) {
    why = "the trace reached its size limit";
  } else if (!failWrites_) {
    out_.write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    // Every record reaches the file as it is made: a host that never unloads the library
    // still leaves a whole trace.
    out_.flush();
  }
  if (why == nullptr && (failWrites_ || !out_)) {
    why = "writing it failed";
  }
  if (why != nullptr) {
    StopLocked(why);
    return;
  }
  bytes_ += bytes.size();
  records_ += r.kind != Kind::kNote ? 1 : 0;
}

platform::DriverHandle RecordingPort::Open(const char* path) {
  const Clock::time_point started = Clock::now();
  const platform::DriverHandle handle = inner_.Open(path);
  const bool opened = handle != platform::kInvalidDriverHandle;
  const std::uint32_t error = opened ? 0 : inner_.LastError();
  if (!opened) {
    t_last_error = error;
  }
  Guarded([&] {
    Record r;
    r.kind = Kind::kOpen;
    r.accepted = opened;
    r.error = error;
    r.handle = handle;
    r.text = path != nullptr ? std::string(path).substr(0, kMaxPath) : std::string();
    Write(r, started);
  });
  return handle;
}

bool RecordingPort::Control(platform::DriverHandle handle, std::uint32_t code, const void* input,
                            std::uint32_t inputSize, void* output, std::uint32_t outputSize) {
  // What goes to the device is taken before the call: a driver may answer into the very buffer
  // it was given as input (the descriptor request is made so).
  Record r;
  bool keep = Recording();
  const bool sends = OutputIsSent(code, input, inputSize);
  if (keep) {
    Guarded([&] {
      r.kind = Kind::kControl;
      r.handle = handle;
      r.code = code;
      r.outputSize = outputSize;
      // A request too large for a trace keeps its sizes alone, and replay refuses it.
      if (input != nullptr && inputSize <= kMaxInput) {
        const auto* in = static_cast<const std::uint8_t*>(input);
        r.input.assign(in, in + inputSize);
      }
      if (sends && output != nullptr && outputSize <= kMaxOutput) {
        const auto* out = static_cast<const std::uint8_t*>(output);
        r.sent.assign(out, out + outputSize);
      }
    });
    keep = Recording();
  }
  const Clock::time_point started = Clock::now();
  const bool accepted = inner_.Control(handle, code, input, inputSize, output, outputSize);
  const std::uint32_t error = accepted ? 0 : inner_.LastError();
  if (!accepted) {
    t_last_error = error;
  }
  if (keep) {
    Guarded([&] {
      r.accepted = accepted;
      r.error = error;
      if (!sends && output != nullptr && outputSize != 0 && outputSize <= kMaxOutput) {
        const auto* out = static_cast<const std::uint8_t*>(output);
        r.received.assign(out, out + outputSize);
      }
      Write(r, started);
    });
  }
  return accepted;
}

void RecordingPort::Close(platform::DriverHandle handle) {
  const Clock::time_point started = Clock::now();
  inner_.Close(handle);
  Guarded([&] {
    Record r;
    r.kind = Kind::kClose;
    r.accepted = true;
    r.handle = handle;
    Write(r, started);
  });
}

std::uint32_t RecordingPort::LastError() {
  return t_last_error;
}

void RecordingPort::CancelRequestsOf(platform::ThreadId thread) {
  inner_.CancelRequestsOf(thread);
}

bool RecordingPort::Recording() {
  std::lock_guard<std::mutex> hold(mutex_);
  return recording_;
}

std::uint64_t RecordingPort::Records() {
  std::lock_guard<std::mutex> hold(mutex_);
  return records_;
}

void RecordingPort::FailWritesForTest() {
  std::lock_guard<std::mutex> hold(mutex_);
  failWrites_ = true;
}

}  // namespace fpsensor::trace
