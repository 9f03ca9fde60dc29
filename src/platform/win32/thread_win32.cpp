// Threads on CreateThread, joined with WaitForSingleObject; the gate's lock and condition are a
// critical section and a condition variable. A thread asked to keep the module loaded holds a
// reference on it and ends with FreeLibraryAndExitThread.
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <new>

#include "platform/thread.h"

namespace fpsensor::platform {
namespace {

// How a thread ends, agreed between the thread and its owner through ThreadBlock::exit.
enum : int {
  kRunning,      // still inside its function
  kFinished,     // its function returned; it ends like any thread
  kHandingOver,  // the owner is taking a reference on the module for it
  kHandedOver,   // ThreadBlock::module is the thread's to free as it exits (null: none)
};

// What the thread and its owner share. Either may be the last to let go of it: the owner may
// forget the thread at any time.
struct ThreadBlock {
  ThreadFunction fn;
  void* context;
  std::atomic<int> exit{kRunning};
  HMODULE module = nullptr;     // written by the owner before kHandedOver
  std::atomic<int> holders{2};  // the thread and its Win32Thread
};

void LetGo(ThreadBlock* block) {
  if (block->holders.fetch_sub(1) == 1) {
    delete block;
  }
}

// Any address inside this module names it to GetModuleHandleExW.
const char g_module_anchor = 0;

DWORD WINAPI RunThread(LPVOID parameter) {
  auto* block = static_cast<ThreadBlock*>(parameter);
  block->fn(block->context);
  // Past this point the owner can no longer hand over a reference; one it is handing over
  // right now is waited for, so the decision and the exit cannot cross.
  int state = block->exit.load();
  for (;;) {
    if (state == kRunning) {
      if (block->exit.compare_exchange_weak(state, kFinished)) {
        break;
      }
    } else if (state == kHandingOver) {
      SwitchToThread();
      state = block->exit.load();
    } else {
      break;
    }
  }
  const HMODULE module = state == kHandedOver ? block->module : nullptr;
  LetGo(block);
  if (module != nullptr) {
    // Drops the reference and ends the thread without returning into this module, which the
    // release may unload.
    FreeLibraryAndExitThread(module, 0);
  }
  return 0;
}

class Win32Thread final : public Thread {
 public:
  Win32Thread() = default;
  ~Win32Thread() override {
    if (handle_ != nullptr) {
      CloseHandle(handle_);
      LetGo(block_);
    }
  }
  Win32Thread(const Win32Thread&) = delete;
  Win32Thread& operator=(const Win32Thread&) = delete;

  bool Join(std::uint32_t timeoutMs) override {
    return WaitForSingleObject(handle_, timeoutMs) == WAIT_OBJECT_0;
  }

  void KeepModuleLoaded() override {
    if (WaitForSingleObject(handle_, 0) == WAIT_OBJECT_0) {
      return;
    }
    int expected = kRunning;
    if (!block_->exit.compare_exchange_strong(expected, kHandingOver)) {
      // Its function has returned (or a reference is on its way already): the thread has only
      // its last few instructions here left, and then waits for the loader, if it must wait,
      // outside this module.
      return;
    }
    HMODULE module = nullptr;
    if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                           reinterpret_cast<LPCWSTR>(&g_module_anchor), &module) == FALSE) {
      module = nullptr;
    }
    block_->module = module;
    block_->exit.store(kHandedOver);
  }

  void Run(HANDLE handle, ThreadBlock* block) {
    handle_ = handle;
    block_ = block;
  }

 private:
  HANDLE handle_ = nullptr;
  ThreadBlock* block_ = nullptr;  // shared with the running thread: see LetGo
};

class Win32ThreadStarter final : public ThreadStarter {
 public:
  // Everything is allocated before the thread starts, so a failure leaves nothing running.
  std::unique_ptr<Thread> Start(ThreadFunction fn, void* context) override {
    std::unique_ptr<Win32Thread> owner(new (std::nothrow) Win32Thread);
    std::unique_ptr<ThreadBlock> block(new (std::nothrow) ThreadBlock{fn, context});
    if (!owner || !block) {
      return nullptr;
    }
    HANDLE handle = CreateThread(nullptr, 0, RunThread, block.get(), 0, nullptr);
    if (handle == nullptr) {
      return nullptr;
    }
    owner->Run(handle, block.release());  // from now on the thread holds it too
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
