// Threads on std::thread. A std::thread has no timed join, so the thread's last act is to say it
// has finished; the join proper follows once it has.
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
