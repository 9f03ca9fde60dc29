// Threads on CreateThread, joined with WaitForSingleObject; the gate's lock and condition are a
// critical section and a condition variable.
#include <windows.h>

#include <memory>
#include <new>

#include "platform/thread.h"

namespace fpsensor::platform {
namespace {

// Handed to the new thread, which frees it before it runs the function: the owner may forget the
// thread at any time.
struct StartRecord {
  ThreadFunction fn;
  void* context;
};

DWORD WINAPI RunThread(LPVOID parameter) {
  std::unique_ptr<StartRecord> owned(static_cast<StartRecord*>(parameter));
  const StartRecord record = *owned;
  owned.reset();
  record.fn(record.context);
  return 0;
}

class Win32Thread final : public Thread {
 public:
  Win32Thread() = default;
  ~Win32Thread() override {
    if (handle_ != nullptr) {
      CloseHandle(handle_);
    }
  }
  Win32Thread(const Win32Thread&) = delete;
  Win32Thread& operator=(const Win32Thread&) = delete;

  bool Join(std::uint32_t timeoutMs) override {
    return WaitForSingleObject(handle_, timeoutMs) == WAIT_OBJECT_0;
  }
  void Run(HANDLE handle) { handle_ = handle; }

 private:
  HANDLE handle_ = nullptr;
};

class Win32ThreadStarter final : public ThreadStarter {
 public:
  // Everything is allocated before the thread starts, so a failure leaves nothing running.
  std::unique_ptr<Thread> Start(ThreadFunction fn, void* context) override {
    std::unique_ptr<Win32Thread> owner(new (std::nothrow) Win32Thread);
    std::unique_ptr<StartRecord> record(new (std::nothrow) StartRecord{fn, context});
    if (!owner || !record) {
      return nullptr;
    }
    HANDLE handle = CreateThread(nullptr, 0, RunThread, record.get(), 0, nullptr);
    if (handle == nullptr) {
      return nullptr;
    }
    static_cast<void>(record.release());  // the thread frees it
    owner->Run(handle);
    return owner;
  }
};

}  // namespace

ThreadId CurrentThreadId() {
  return GetCurrentThreadId();
}

ThreadStarter& SystemThreadStarter() {
  static Win32ThreadStarter starter;
  return starter;
}

namespace detail {

struct LockedCondition::Impl {
  Impl() {
    InitializeCriticalSection(&section);
    InitializeConditionVariable(&condition);
  }
  ~Impl() { DeleteCriticalSection(&section); }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  CRITICAL_SECTION section{};
  CONDITION_VARIABLE condition{};
};

LockedCondition::LockedCondition() : impl_(std::make_unique<Impl>()) {}
LockedCondition::~LockedCondition() = default;

void LockedCondition::Lock() {
  EnterCriticalSection(&impl_->section);
}
void LockedCondition::Unlock() {
  LeaveCriticalSection(&impl_->section);
}

void LockedCondition::Wait(std::uint32_t ms) {
  // kWaitForever is INFINITE.
  SleepConditionVariableCS(&impl_->condition, &impl_->section, ms);
}

void LockedCondition::NotifyAll() {
  WakeAllConditionVariable(&impl_->condition);
}

}  // namespace detail
}  // namespace fpsensor::platform
