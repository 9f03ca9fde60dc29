// A module of its own for the thread tests: the threads it starts run its code, so a test can
// unload it under them.
#include <atomic>
#include <memory>
#include <new>

#include "platform/clock.h"
#include "platform/thread.h"

#if defined(_WIN32)
#define TEST_MODULE_EXPORT extern "C" __declspec(dllexport)
#else
#define TEST_MODULE_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace fpsensor::platform {
namespace {

struct Run {
  const std::atomic<int>* go;
  std::atomic<int>* progress;
  std::uint32_t lingerMs;
};

// Waits for go, counts once, stays in this module's code for a while, counts again and returns.
void Body(void* context) {
  const std::unique_ptr<Run> run(static_cast<Run*>(context));
  while (run->go->load() == 0) {
    SystemClock().Sleep(1);
  }
  run->progress->fetch_add(1);
  if (run->lingerMs != 0) {
    SystemClock().Sleep(run->lingerMs);
  }
  run->progress->fetch_add(1);
}

}  // namespace
}  // namespace fpsensor::platform

// Starts a thread and forgets it. keep: asks it to keep the module loaded first; joinFirst:
// waits for it to end before asking (go must be set then). 1 when the thread started.
TEST_MODULE_EXPORT int fpsensor_thread_test_start(const std::atomic<int>* go,
                                                  std::atomic<int>* progress,
                                                  std::uint32_t lingerMs, int keep, int joinFirst) {
  using namespace fpsensor::platform;
  std::unique_ptr<Run> run(new (std::nothrow) Run{go, progress, lingerMs});
  if (!run) {
    return 0;
  }
  std::unique_ptr<Thread> thread = StartThread(&Body, run.get());
  if (!thread) {
    return 0;
  }
  static_cast<void>(run.release());  // the thread frees it
  if (joinFirst != 0 && !thread->Join(kWaitForever)) {
    return 0;
  }
  if (keep != 0) {
    thread->KeepModuleLoaded();
  }
  return 1;
}
