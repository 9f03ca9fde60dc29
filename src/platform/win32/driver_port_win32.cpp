// The real kernel driver, reached through its device files.
//
// Every request is overlapped and waited for with a time limit: what is left of the calling
// thread's request deadline, and a backstop per kind of request. A request still pending at the
// end of its wait, or when CancelRequestsOf asks for it, is cancelled (CancelIoEx) and given a
// short while to complete; one that the driver will not let go even then is abandoned. The driver
// may still write into an abandoned request's OVERLAPPED and buffers, so a request does its I/O
// in memory of its own, never the caller's, and an abandoned one stays allocated, on a list of
// the port's, until it has completed.
#include <windows.h>

#include <cstring>
#include <memory>
#include <new>
#include <type_traits>

#include "platform/driver_errors.h"
#include "platform/driver_port.h"
#include "usb/driver_contract.h"

namespace fpsensor::platform {
namespace {

// The same limits as the libusb port's: a control transfer takes a millisecond or two and a pipe
// read of the largest chunk about 55 ms at full speed; the rest is room for a busy bus.
constexpr DWORD kControlBackstopMs = 1000;
constexpr DWORD kPipeReadBackstopMs = 2000;
// How long a cancelled request may take to complete. A driver that honours the cancel completes
// it within a millisecond; this bounds what one that ignores it costs the caller, so a capture
// still ends within its time-out and grace.
constexpr DWORD kCancelWaitMs = 100;

// The port's handles are the system's file handles, carried as integers.
HANDLE FileOf(DriverHandle handle) {
  return reinterpret_cast<HANDLE>(handle);  // NOLINT(performance-no-int-to-ptr)
}

DWORD BackstopOf(std::uint32_t code) {
  return code == IoctlReadPipe ? kPipeReadBackstopMs : kControlBackstopMs;
}

// One request: what the driver reads and writes, and what its caller waits on. Owned by the
// Control that issued it, or once abandoned by the port's list; freed only after it completed.
struct Request {
  Request() = default;
  ~Request() {
    for (HANDLE event : {overlapped.hEvent, cancelEvent}) {
      if (event != nullptr) {
        CloseHandle(event);
      }
    }
  }
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  // True once the driver has completed the request: from then on it writes nothing here.
  bool Completed() const {
    return HasOverlappedIoCompleted(&overlapped) &&
           WaitForSingleObject(overlapped.hEvent, 0) == WAIT_OBJECT_0;
  }

  OVERLAPPED overlapped{};
  HANDLE cancelEvent = nullptr;            // set by CancelRequestsOf
  std::unique_ptr<std::uint8_t[]> buffer;  // the input, then the output
  HANDLE file = nullptr;
  DWORD thread = 0;
  // Under the port's lock:
  bool cancelRequested = false;
  Request* nextInFlight = nullptr;   // the list CancelRequestsOf looks in
  Request* nextAbandoned = nullptr;  // the list of requests left to the driver
};

class Locked {
 public:
  explicit Locked(SRWLOCK& lock) : lock_(lock) { AcquireSRWLockExclusive(&lock_); }
  ~Locked() { ReleaseSRWLockExclusive(&lock_); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  SRWLOCK& lock_;
};

// How the wait for a pending request ended.
enum class Waited {
  kCompleted,  // by itself, or after CancelRequestsOf
  kTimedOut,   // cancelled at the end of the wait, and completed then
  kAbandoned,  // still pending after the cancel
};

// Trivially destructible on purpose, so it is never torn down, not even when the module unloads:
// a thread still inside Control then, and the requests that the driver still holds, keep what
// they use. Abandoned requests still pending when the module goes are never freed.
class Win32DriverPort final : public DriverPort {
 public:
  DriverHandle Open(const char* path) override {
    HANDLE handle = CreateFileA(path, kOpenAccess, kOpenShare, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OVERLAPPED, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      return kInvalidDriverHandle;
    }
    return reinterpret_cast<DriverHandle>(handle);
  }

  bool Control(DriverHandle handle, std::uint32_t code, const void* input, std::uint32_t inputSize,
               void* output, std::uint32_t outputSize) override {
    FreeCompleted();
    std::unique_ptr<Request> request = Make(handle, input, inputSize, output, outputSize);
    if (!request) {
      SetLastError(kPortErrorNotEnoughMemory);
      return false;
    }
    std::uint8_t* in = inputSize != 0 ? request->buffer.get() : nullptr;
    std::uint8_t* out = outputSize != 0 ? request->buffer.get() + inputSize : nullptr;
    Register(*request);
    const bool accepted = DeviceIoControl(request->file, code, in, inputSize, out, outputSize,
                                          nullptr, &request->overlapped) != FALSE;
    const DWORD issueError = accepted ? 0 : GetLastError();
    Waited waited = Waited::kCompleted;
    if (issueError == ERROR_IO_PENDING) {
      waited = Wait(*request, code);
    }
    const bool cancelRequested = Unregister(*request);
    if (waited == Waited::kAbandoned) {
      Abandon(std::move(request));
      SetLastError(cancelRequested ? kPortErrorOperationAborted : kPortErrorSemTimeout);
      return false;
    }
    if (!accepted && issueError != ERROR_IO_PENDING) {
      SetLastError(issueError);
      return false;
    }
    DWORD returned = 0;
    if (GetOverlappedResult(request->file, &request->overlapped, &returned, FALSE) != FALSE) {
      if (outputSize != 0) {
        std::memcpy(output, out, outputSize);
      }
      return true;
    }
    DWORD error = GetLastError();
    if (waited == Waited::kTimedOut && error == ERROR_OPERATION_ABORTED && !cancelRequested) {
      error = kPortErrorSemTimeout;  // our own cancel, at the end of the wait
    }
    SetLastError(error);
    return false;
  }

  void Close(DriverHandle handle) override { CloseHandle(FileOf(handle)); }
  std::uint32_t LastError() override { return GetLastError(); }

  // The waiting thread cancels the request itself as it wakes.
  void CancelRequestsOf(ThreadId thread) override {
    Locked hold(lock_);
    for (Request* r = inFlight_; r != nullptr; r = r->nextInFlight) {
      if (r->thread == thread) {
        r->cancelRequested = true;
        SetEvent(r->cancelEvent);
      }
    }
  }

 private:
  // The request's own copy of the caller's buffers, the output included: a host-to-device
  // request sends what is in it.
  static std::unique_ptr<Request> Make(DriverHandle handle, const void* input,
                                       std::uint32_t inputSize, const void* output,
                                       std::uint32_t outputSize) {
    std::unique_ptr<Request> request(new (std::nothrow) Request);
    if (!request) {
      return nullptr;
    }
    const std::size_t size = std::size_t{inputSize} + outputSize;
    if (size != 0) {
      request->buffer.reset(new (std::nothrow) std::uint8_t[size]);
      if (!request->buffer) {
        return nullptr;
      }
      if (inputSize != 0) {
        std::memcpy(request->buffer.get(), input, inputSize);
      }
      if (outputSize != 0) {
        std::memcpy(request->buffer.get() + inputSize, output, outputSize);
      }
    }
    request->overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    request->cancelEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (request->overlapped.hEvent == nullptr || request->cancelEvent == nullptr) {
      return nullptr;
    }
    request->file = FileOf(handle);
    request->thread = GetCurrentThreadId();
    return request;
  }

  // Waits for a request that the driver holds until it completes, CancelRequestsOf asks for it,
  // or what is left of the deadline or the backstop has passed; then cancels it and waits a
  // little more.
  static Waited Wait(Request& request, std::uint32_t code) {
    const DWORD left = RequestTimeLeft();
    const DWORD backstop = BackstopOf(code);
    const HANDLE events[] = {request.overlapped.hEvent, request.cancelEvent};
    const DWORD woken = WaitForMultipleObjects(2, events, FALSE, left < backstop ? left : backstop);
    if (woken == WAIT_OBJECT_0) {
      return Waited::kCompleted;
    }
    CancelIoEx(request.file, &request.overlapped);
    if (WaitForSingleObject(request.overlapped.hEvent, kCancelWaitMs) != WAIT_OBJECT_0) {
      return Waited::kAbandoned;
    }
    return woken == WAIT_OBJECT_0 + 1 ? Waited::kCompleted : Waited::kTimedOut;
  }

  void Register(Request& request) {
    Locked hold(lock_);
    request.nextInFlight = inFlight_;
    inFlight_ = &request;
  }

  // Takes the request off the in-flight list; true when CancelRequestsOf had asked for it.
  bool Unregister(Request& request) {
    Locked hold(lock_);
    for (Request** link = &inFlight_; *link != nullptr; link = &(*link)->nextInFlight) {
      if (*link == &request) {
        *link = request.nextInFlight;
        break;
      }
    }
    return request.cancelRequested;
  }

  void Abandon(std::unique_ptr<Request> request) {
    Locked hold(lock_);
    request->nextAbandoned = abandoned_;
    abandoned_ = request.release();
  }

  // Frees the abandoned requests that have completed since.
  void FreeCompleted() {
    Request* done = nullptr;
    {
      Locked hold(lock_);
      for (Request** link = &abandoned_; *link != nullptr;) {
        Request* r = *link;
        if (r->Completed()) {
          *link = r->nextAbandoned;
          r->nextAbandoned = done;
          done = r;
        } else {
          link = &r->nextAbandoned;
        }
      }
    }
    while (done != nullptr) {
      const std::unique_ptr<Request> owned(done);
      done = done->nextAbandoned;
    }
  }

  SRWLOCK lock_ = SRWLOCK_INIT;
  Request* inFlight_ = nullptr;   // not owned: each belongs to the Control waiting for it
  Request* abandoned_ = nullptr;  // owned, each until it has completed
};

static_assert(std::is_trivially_destructible_v<Win32DriverPort>);

}  // namespace

DriverPort& SystemDriverPort() {
  static Win32DriverPort port;
  return port;
}

}  // namespace fpsensor::platform
