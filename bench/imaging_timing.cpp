// A small timing harness for the imaging cases, for both builds (Google Benchmark is not there for
// the cross build): the cases run in interleaved rounds in one process, each round timing a batch
// of iterations of every case, and the medians are printed with their ratio to the copy bound
// and checked against the targets. Exit status 1 when a target is missed.
// Usage: imaging_timing [rounds]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "imaging_cases.h"

namespace {

using fpsensor::bench::kImageSize;
using fpsensor::bench::kRawSize;
using fpsensor::imaging::Kernel;
using Clock = std::chrono::steady_clock;

struct Case {
  std::string name;
  std::function<void()> run;      // one iteration
  std::size_t batch = 1;          // iterations per timed sample
  std::vector<double> samples{};  // microseconds per iteration
};

double SecondsOf(Case& c, std::size_t iterations) {
  const Clock::time_point start = Clock::now();
  for (std::size_t i = 0; i < iterations; ++i) {
    c.run();
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 41;
  const std::vector<std::uint8_t> raw = fpsensor::bench::NoiseFrame();
  const std::vector<std::uint8_t> image = fpsensor::bench::ConvertedImage();
  std::vector<std::uint8_t> copy(kRawSize);
  std::vector<std::uint8_t> out(kImageSize);
  const auto scalar = fpsensor::bench::Converter(Kernel::kScalar);
  const auto vector = fpsensor::bench::Converter(Kernel::kVector);
  const auto avx2 = fpsensor::bench::Converter(Kernel::kAvx2);
  const auto best = fpsensor::bench::Converter(Kernel::kBest);
  std::int32_t mean = 0;
  std::int32_t result = 0;

  const auto convert = [&](const fpsensor::imaging::FrameConverter& c, bool averaging) {
    return [&c, averaging, &raw, &out] {
      c.Convert(raw.data(), out.data(), fpsensor::bench::Options(averaging));
      fpsensor::bench::Touch(out.data());
    };
  };
  const auto deviation = [&](Kernel kernel) {
    return [kernel, &image, &mean, &result] {
      result = fpsensor::imaging::ComputeDeviation(260, 300, image.data(), &mean, kernel);
      fpsensor::bench::Touch(&result);
    };
  };
  std::vector<Case> cases;
  cases.push_back({"copy bound (memcpy 121,344 B + memset 78,000 B)",
                   [&] { fpsensor::bench::CopyBound(raw.data(), copy.data(), out.data()); }});
  // The targets apply to the kernel the library picks on this CPU; the others are for comparison.
  cases.push_back({"convert, kernel picked, averaging", convert(best, true)});
  cases.push_back({"convert, kernel picked, no averaging", convert(best, false)});
  cases.push_back({"convert, SSE2 kernel, averaging", convert(vector, true)});
  cases.push_back({"convert, SSE2 kernel, no averaging", convert(vector, false)});
  if (avx2.ChosenKernel() == Kernel::kAvx2) {
    cases.push_back({"convert, AVX2 kernel, averaging", convert(avx2, true)});
    cases.push_back({"convert, AVX2 kernel, no averaging", convert(avx2, false)});
  }
  cases.push_back({"convert, scalar kernel, averaging", convert(scalar, true)});
  cases.push_back({"convert, scalar kernel, no averaging", convert(scalar, false)});
  cases.push_back({"quality", [&] {
                     result = fpsensor::imaging::ComputeQuality(260, 300, image.data());
                     fpsensor::bench::Touch(&result);
                   }});
  cases.push_back({"deviation, vector kernel", deviation(Kernel::kVector)});
  cases.push_back({"deviation, scalar kernel", deviation(Kernel::kScalar)});

  // Batches of about 2 ms, so the clock's resolution does not matter.
  for (Case& c : cases) {
    SecondsOf(c, 3);  // warm the caches
    const double once = std::max(SecondsOf(c, 5) / 5, 1e-9);
    c.batch = std::max<std::size_t>(1, static_cast<std::size_t>(0.002 / once));
  }
  for (int r = 0; r < rounds; ++r) {
    for (Case& c : cases) {
      c.samples.push_back(SecondsOf(c, c.batch) / static_cast<double>(c.batch) * 1e6);
    }
  }

  const Kernel picked = best.ChosenKernel();
  std::printf("kernel chosen on this CPU: %s\n", picked == Kernel::kAvx2     ? "vector (AVX2)"
                                                 : picked == Kernel::kVector ? "vector (SSE2)"
                                                                             : "scalar");
  std::printf("%d rounds, medians\n", rounds);
  std::vector<double> medians;
  for (const Case& c : cases) {
    medians.push_back(Median(c.samples));
  }
  const double bound = medians[0];
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::printf("  %-50s %10.2f us %8.2f x copy bound\n", cases[i].name.c_str(), medians[i],
                medians[i] / bound);
  }

  bool met = true;
  const auto target = [&met](const char* what, double value, double limit, const char* unit) {
    const bool ok = value <= limit;
    met = met && ok;
    std::printf("target %-40s %8.2f %s (limit %.2f): %s", what, value, unit, limit,
                ok ? "met\n" : "MISSED");
    if (!ok) {
      std::printf(" by %.0f%%\n", (value / limit - 1) * 100);
    }
  };
  const auto median = [&](const char* name) {
    for (std::size_t i = 0; i < cases.size(); ++i) {
      if (cases[i].name == name) {
        return medians[i];
      }
    }
    std::abort();  // a target names a case that is not there
  };
  target("conversion, averaging", median("convert, kernel picked, averaging") / bound, 8.0, "x");
  target("conversion, no averaging", median("convert, kernel picked, no averaging") / bound, 8.0,
         "x");
  target("quality", median("quality"), 10.0, "us");
  target("deviation (vector kernel)", median("deviation, vector kernel"), 10.0, "us");
  return met ? 0 : 1;
}
