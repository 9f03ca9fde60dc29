#include "trace/replay_port.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <span>
#include <utility>

#include "platform/driver_errors.h"
#include "usb/driver_contract.h"

namespace fpsensor::trace {
namespace {

thread_local std::uint32_t t_last_error = 0;

std::span<const std::uint8_t> Bytes(const void* p, std::uint32_t size) {
  return p == nullptr ? std::span<const std::uint8_t>()
                      : std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(p), size);
}

bool Same(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

bool IsVendorOut(std::span<const std::uint8_t> input, std::uint8_t request) {
  return input.size() == sizeof(VendorRequest) && input[0] == kDirOut && input[4] == request;
}

std::string HandleText(std::uint64_t handle) {
  return " on handle " + std::to_string(handle);
}

std::string DescribeRecorded(const Record& r) {
  switch (r.kind) {
    case Kind::kOpen:
      return "open " + r.text;
    case Kind::kClose:
      return "close" + HandleText(r.handle);
    case Kind::kControl:
      return DescribeRequest(r.code, r.input, r.outputSize, r.sent) + HandleText(r.handle);
    case Kind::kNote:
      break;
  }
  return "a note";
}

// Reads the tag out of the part of a frame that one read brought, when the whole tag area lies
// in it; false when it does not.
bool TagIn(const std::uint8_t* chunk, std::uint64_t offset, std::size_t size,
           std::uint8_t (&tag)[kFrameTagSize]) {
  if (offset > kTagAreaOffset || offset + size < kTagAreaOffset + kTagBits) {
    return false;
  }
  for (std::size_t byte = 0; byte < kFrameTagSize; ++byte) {
    std::uint8_t value = 0;
    for (std::size_t bit = 0; bit < 8; ++bit) {
      value = static_cast<std::uint8_t>(value |
                                        ((chunk[TagSampleOffset(byte, bit) - offset] & 1) << bit));
    }
    tag[byte] = value;
  }
  return true;
}

}  // namespace

ReplayPort::ReplayPort(std::vector<Record> records, std::string name, bool paced,
                       std::string reportPath, ReportSink report)
    : records_(std::move(records)),
      name_(std::move(name)),
      paced_(paced),
      reportPath_(std::move(reportPath)),
      report_(std::move(report)) {
  calls_ = static_cast<std::uint64_t>(std::count_if(
      records_.begin(), records_.end(), [](const Record& r) { return r.kind != Kind::kNote; }));
}

const Record* ReplayPort::NextLocked() {
  while (next_ < records_.size() && records_[next_].kind == Kind::kNote) {
    ++next_;
  }
  return next_ < records_.size() ? &records_[next_] : nullptr;
}

void ReplayPort::DivergeLocked(std::string recorded, std::string asked) {
  divergence_.happened = true;
  divergence_.call = served_ + 1;
  divergence_.recorded = std::move(recorded);
  divergence_.asked = std::move(asked);
  char number[24];
  std::snprintf(number, sizeof number, "%llu", static_cast<unsigned long long>(divergence_.call));
  const std::string line = "fpsensor: replay of " + name_ + " diverged at call " + number +
                           ": recorded " + divergence_.recorded + "; asked " + divergence_.asked +
                           "\n";
  Report(report_, line);
  if (!reportPath_.empty()) {
    std::ofstream report(reportPath_, std::ios::binary | std::ios::app);
    report << line;
  }
}

std::uint64_t ReplayPort::RecordedHandleLocked(platform::DriverHandle handle) {
  const auto found = handles_.find(handle);
  // A handle this port never gave out is compared as it is.
  return found != handles_.end() ? found->second.recorded : handle;
}

platform::DriverHandle ReplayPort::Open(const char* path) {
  const std::string asked = path != nullptr ? path : "";
  std::uint32_t durationUs = 0;
  platform::DriverHandle handle = platform::kInvalidDriverHandle;
  std::uint32_t error = platform::kPortErrorFileNotFound;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (divergence_.happened) {
      t_last_error = error;
      return handle;
    }
    const Record* r = NextLocked();
    if (r == nullptr || r->kind != Kind::kOpen || r->text != asked) {
      DivergeLocked(r != nullptr ? DescribeRecorded(*r) : "the end of the trace", "open " + asked);
      t_last_error = error;
      return handle;
    }
    ++next_;
    ++served_;
    durationUs = r->durationUs;
    if (r->accepted) {
      handle = nextHandle_++;
      handles_[handle].recorded = r->handle;
    } else {
      error = r->error;
    }
  }
  std::uint32_t late = 0;
  if (!Pace(durationUs, &late) && handle == platform::kInvalidDriverHandle) {
    error = late;
  }
  if (handle == platform::kInvalidDriverHandle) {
    t_last_error = error;
  }
  return handle;
}

bool ReplayPort::Control(platform::DriverHandle handle, std::uint32_t code, const void* input,
                         std::uint32_t inputSize, void* output, std::uint32_t outputSize) {
  const std::span<const std::uint8_t> in = Bytes(input, inputSize);
  const bool sends = OutputIsSent(code, input, inputSize);
  const std::span<const std::uint8_t> sent =
      sends ? Bytes(output, outputSize) : std::span<const std::uint8_t>();
  bool accepted = false;
  std::uint32_t error = platform::kPortErrorDeviceNotConnected;
  std::uint32_t durationUs = 0;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (divergence_.happened) {
      t_last_error = error;
      return false;
    }
    const Record* r = NextLocked();
    const std::uint64_t recordedHandle = RecordedHandleLocked(handle);
    // A tag request matches by its block and length: the host's tags are new every run.
    const bool tag = IsVendorOut(in, ReqFrameTag) && sent.size() == kFrameTagSize;
    const bool matches = r != nullptr && r->kind == Kind::kControl && r->handle == recordedHandle &&
                         r->code == code && Same(r->input, in) && r->outputSize == outputSize &&
                         (tag ? r->sent.size() == sent.size() : Same(r->sent, sent)) &&
                         (sends || output != nullptr || r->received.empty());
    if (!matches) {
      DivergeLocked(r != nullptr ? DescribeRecorded(*r) : "the end of the trace",
                    DescribeRequest(code, in, outputSize, sent) + HandleText(recordedHandle));
      t_last_error = error;
      return false;
    }
    ++next_;
    ++served_;
    durationUs = r->durationUs;
    accepted = r->accepted;
    error = r->error;
    const auto state = handles_.find(handle);
    if (!r->received.empty()) {
      std::memcpy(output, r->received.data(), r->received.size());
      if (state != handles_.end() && code == IoctlReadPipe) {
        AnswerFrame(state->second, *r, static_cast<std::uint8_t*>(output));
      }
    }
    if (state != handles_.end() && accepted) {
      if (tag) {
        std::memcpy(state->second.recordedTag, r->sent.data(), kFrameTagSize);
        std::memcpy(state->second.hostTag, sent.data(), kFrameTagSize);
        state->second.tagged = true;
      } else if (IsVendorOut(in, ReqFrameBegin)) {
        state->second.frameOffset = 0;
      }
    }
  }
  std::uint32_t late = 0;
  if (!Pace(durationUs, &late)) {
    accepted = false;
    error = late;
  }
  if (!accepted) {
    t_last_error = error;
  }
  return accepted;
}

void ReplayPort::AnswerFrame(HandleState& state, const Record& r, std::uint8_t* output) {
  const std::uint64_t offset = state.frameOffset;
  state.frameOffset += r.received.size();
  std::uint8_t carried[kFrameTagSize];
  if (!state.tagged || !r.accepted ||
      !TagIn(r.received.data(), offset, r.received.size(), carried) ||
      std::memcmp(carried, state.recordedTag, kFrameTagSize) != 0) {
    return;  // a frame that did not carry its tag when recorded does not carry one now
  }
  for (std::size_t byte = 0; byte < kFrameTagSize; ++byte) {
    for (std::size_t bit = 0; bit < 8; ++bit) {
      std::uint8_t& sample = output[TagSampleOffset(byte, bit) - offset];
      sample = static_cast<std::uint8_t>((sample & 0xFE) | ((state.hostTag[byte] >> bit) & 1));
    }
  }
}

void ReplayPort::Close(platform::DriverHandle handle) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (divergence_.happened) {
    return;
  }
  const std::uint64_t recordedHandle = RecordedHandleLocked(handle);
  const Record* r = NextLocked();
  if (r == nullptr || r->kind != Kind::kClose || r->handle != recordedHandle) {
    DivergeLocked(r != nullptr ? DescribeRecorded(*r) : "the end of the trace",
                  "close" + HandleText(recordedHandle));
    return;
  }
  ++next_;
  ++served_;
}

bool ReplayPort::Pace(std::uint32_t durationUs, std::uint32_t* error) {
  if (!paced_ || durationUs == 0) {
    return true;
  }
  const std::uint32_t leftMs = platform::RequestTimeLeft();
  const bool bounded = leftMs != platform::kWaitForever;
  const auto wanted = std::chrono::microseconds(durationUs);
  const auto allowed = bounded ? std::chrono::microseconds(std::uint64_t{leftMs} * 1000) : wanted;
  const bool tooLong = allowed < wanted;
  Waiter self;
  self.thread = platform::CurrentThreadId();
  std::unique_lock<std::mutex> hold(mutex_);
  waiters_.push_back(&self);
  wake_.wait_for(hold, tooLong ? allowed : wanted, [&] { return self.cancelled; });
  waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &self));
  if (self.cancelled) {
    *error = platform::kPortErrorOperationAborted;
    return false;
  }
  if (tooLong) {
    *error = platform::kPortErrorSemTimeout;
    return false;
  }
  return true;
}

std::uint32_t ReplayPort::LastError() {
  return t_last_error;
}

void ReplayPort::CancelRequestsOf(platform::ThreadId thread) {
  std::lock_guard<std::mutex> hold(mutex_);
  for (Waiter* w : waiters_) {
    if (w->thread == thread) {
      w->cancelled = true;
    }
  }
  wake_.notify_all();
}

Divergence ReplayPort::Diverged() {
  std::lock_guard<std::mutex> hold(mutex_);
  return divergence_;
}

std::uint64_t ReplayPort::Served() {
  std::lock_guard<std::mutex> hold(mutex_);
  return served_;
}

std::uint64_t ReplayPort::Calls() {
  return calls_;
}

}  // namespace fpsensor::trace
