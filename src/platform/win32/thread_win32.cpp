// Threads on CreateThread, joined with WaitForSingleObject; the gate's lock and condition are a
// critical section and a condition variable.
#include <windows.h>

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
  const StartRecord record = *static_cast<StartRecord*>(parameter);
  delete static_cast<StartRecord*>(parameter);
  record.fn(record.context);
  return 0;
}

class Win32Thread final : public Thread {
 public:
  explicit Win32Thread(HANDLE handle) : handle_(handle) {}
  ~Win32Thread() override { CloseHandle(handle_); }
  Win32Thread(const Win32Thread&) = delete;
  Win32Thread& operator=(const Win32Thread&) = delete;

  bool Join(std::uint32_t timeoutMs) override {
    return WaitForSingleObject(handle_, timeoutMs) == WAIT_OBJECT_0;
  }
  void ForceEnd() override { TerminateThread(handle_, 0); }

 private:
  HANDLE handle_;
};

class Win32ThreadStarter final : public ThreadStarter {
 public:
  std::unique_ptr<Thread> Start(ThreadFunction fn, void* context) override {
    auto* record = new StartRecord{fn, context};
    HANDLE handle = CreateThread(nullptr, 0, RunThread, record, 0, nullptr);
    if (handle == nullptr) {
      delete record;
      return nullptr;
    }
    return std::make_unique<Win32Thread>(handle);
  }
};

}  // namespace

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
