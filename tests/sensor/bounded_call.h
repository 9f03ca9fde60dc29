// A call that must not hang, for tests that hold driver requests: should it not return within a
// bound, the hang is reported, `unstick` (the test's way of letting the held requests go) is
// called from another thread so the run can go on, and if even that does not free the call within
// another bound the process ends with a message.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace fpsensor::testing {

template <typename Op, typename Unstick>
auto BoundedCall(const std::string& what, std::chrono::milliseconds bound, Unstick unstick, Op op) {
  std::mutex mutex;
  std::condition_variable returned;
  bool done = false;
  bool hung = false;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> hold(mutex);
    if (returned.wait_for(hold, bound, [&] { return done; })) {
      return;
    }
    hung = true;
    unstick();
    if (!returned.wait_for(hold, bound, [&] { return done; })) {
      std::fprintf(stderr, "%s does not return even after the held requests ended\n", what.c_str());
      std::_Exit(1);
    }
  });
  const auto result = op();
  {
    std::lock_guard<std::mutex> hold(mutex);
    done = true;
  }
  returned.notify_all();
  watchdog.join();
  EXPECT_FALSE(hung) << what << " did not return while a request was held";
  return result;
}

}  // namespace fpsensor::testing
