// The timing harness of the benchmarks that run in both builds (Google Benchmark is not there for
// the cross build): the cases run in interleaved rounds in one process, each round timing a batch
// of iterations of every case, so a disturbance of the machine falls on all of them alike; each
// case reports its median, and targets are checked against the medians.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace fpsensor::bench {

// Keeps the compiler from dropping work whose result is not otherwise used.
template <typename T>
inline void Keep(const T& value) {
  asm volatile("" : : "g"(&value) : "memory");
}

struct Case {
  std::string name;
  std::function<void()> run;      // one iteration
  std::size_t batch = 1;          // iterations per timed sample
  std::vector<double> samples{};  // microseconds per iteration
};

inline double SecondsOf(Case& c, std::size_t iterations) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  for (std::size_t i = 0; i < iterations; ++i) {
    c.run();
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The number of rounds from the command line, else the default.
inline int RoundsFrom(int argc, char** argv, int fallback) {
  return argc > 1 ? std::max(1, std::atoi(argv[1])) : fallback;
}

// Times every case in `rounds` interleaved rounds, in batches of about 2 ms (so the clock's
// resolution does not matter) and at least one iteration; returns the medians in case order.
inline std::vector<double> RunRounds(std::vector<Case>& cases, int rounds) {
  for (Case& c : cases) {
    SecondsOf(c, 1);  // warm the caches
    const double once = std::max(SecondsOf(c, 3) / 3, 1e-9);
    c.batch = std::max<std::size_t>(1, static_cast<std::size_t>(0.002 / once));
  }
  for (int r = 0; r < rounds; ++r) {
    for (Case& c : cases) {
      c.samples.push_back(SecondsOf(c, c.batch) / static_cast<double>(c.batch) * 1e6);
    }
  }
  std::vector<double> medians;
  medians.reserve(cases.size());
  for (const Case& c : cases) {
    medians.push_back(Median(c.samples));
  }
  return medians;
}

// The median of the named case; a target naming a case that is not there is a bug.
inline double MedianOf(const std::vector<Case>& cases, const std::vector<double>& medians,
                       const std::string& name) {
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (cases[i].name == name) {
      return medians[i];
    }
  }
  std::abort();
}

// Prints one target line; false when it is missed.
inline bool Target(const char* what, double value, double limit, const char* unit) {
  const bool ok = value <= limit;
  std::printf("target %-40s %8.2f %s (limit %.2f): %s", what, value, unit, limit,
              ok ? "met\n" : "MISSED");
  if (!ok) {
    std::printf(" by %.0f%%\n", (value / limit - 1) * 100);
  }
  return ok;
}

}  // namespace fpsensor::bench
