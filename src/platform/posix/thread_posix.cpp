// Threads on std::thread. A std::thread has no timed join, so the thread's last act is to say it
// has finished; the join proper follows once it has.
//
// A thread that is to keep the module loaded makes the shared object undeletable: nothing like
// FreeLibraryAndExitThread ends a thread without returning into the code that drops the
// reference, so the object stays mapped, with its static objects alive, until the process ends.
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "platform/thread.h"

namespace fpsensor::platform {
namespace {

// Any address inside this shared object names it to dladdr.
const char g_module_anchor = 0;

// Promotes the object this code is in to RTLD_NODELETE; the main program is never unloaded
// anyway, and dlopen does not find it by the name dladdr gives.
void PinThisModule() {
  Dl_info info{};
  if (dladdr(&g_module_anchor, &info) == 0 || info.dli_fname == nullptr) {
    return;
  }
  void* self = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
  if (self != nullptr) {
    dlclose(self);  // the flag stays; the count is as it was
  }
}

// Shared with the thread itself, so that it outlives an owner that gave up on it.
struct Finish {
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
};

class PosixThread final : public Thread {
 public:
  explicit PosixThread(std::shared_ptr<Finish> finish) : finish_(std::move(finish)) {}

  ~PosixThread() override {
    if (thread_.joinable()) {
      if (Join(0)) {
        return;
      }
      thread_.detach();
    }
  }

  // Everything the thread needs is allocated before it starts, so a failure leaves nothing
  // running.
  void Run(std::thread thread) { thread_ = std::move(thread); }

  // Joined, the thread has left this code for good; until then, even past saying it has
  // finished, it still has a few instructions here to run.
  void KeepModuleLoaded() override {
    if (thread_.joinable()) {
      PinThisModule();
    }
  }

  bool Join(std::uint32_t timeoutMs) override {
    {
      std::unique_lock lock(finish_->mutex);
      const auto done = [this] { return finish_->done; };
      if (timeoutMs == kWaitForever) {
        finish_->ended.wait(lock, done);
      } else if (!finish_->ended.wait_for(lock, std::chrono::milliseconds(timeoutMs), done)) {
        return false;
      }
    }
    if (thread_.joinable()) {
      thread_.join();  // It has nothing left to do but return.
    }
    return true;
  }

 private:
  std::shared_ptr<Finish> finish_;
  std::thread thread_;
};

class PosixThreadStarter final : public ThreadStarter {
 public:
  std::unique_ptr<Thread> Start(ThreadFunction fn, void* context) override {
    try {
      auto finish = std::make_shared<Finish>();
      auto owner = std::make_unique<PosixThread>(finish);
      owner->Run(std::thread([fn, context, finish] {
        fn(context);
        std::lock_guard lock(finish->mutex);
        finish->done = true;
        finish->ended.notify_all();
      }));
      return owner;
    } catch (const std::system_error&) {
      return nullptr;
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }
};

std::atomic<ThreadId> g_next_id{1};

}  // namespace

ThreadId CurrentThreadId() {
  // Numbered at first use; std::thread::id has no number that other code could pass around.
  thread_local const ThreadId id = g_next_id.fetch_add(1, std::memory_order_relaxed);
  return id;
}

ThreadStarter& SystemThreadStarter() {
  static PosixThreadStarter starter;
  return starter;
}

namespace detail {

struct LockedCondition::Impl {
  std::mutex mutex;
  std::condition_variable condition;
};

LockedCondition::LockedCondition() : impl_(std::make_unique<Impl>()) {}
LockedCondition::~LockedCondition() = default;

void LockedCondition::Lock() {
  impl_->mutex.lock();
}
void LockedCondition::Unlock() {
  impl_->mutex.unlock();
}

void LockedCondition::Wait(std::uint32_t ms) {
  std::unique_lock lock(impl_->mutex, std::adopt_lock);
  if (ms == kWaitForever) {
    impl_->condition.wait(lock);
  } else {
    impl_->condition.wait_for(lock, std::chrono::milliseconds(ms));
  }
  lock.release();  // The caller still holds it.
}

void LockedCondition::NotifyAll() {
  impl_->condition.notify_all();
}

}  // namespace detail
}  // namespace fpsensor::platform
