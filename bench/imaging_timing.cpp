// The imaging cases timed in both builds (timing_rounds.h): their medians are printed with their
// ratio to the copy bound, the fastest of three ways of moving the same bytes, and checked against
// the targets. Exit status 1 when a target is missed.
// Usage: imaging_timing [rounds]
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "imaging_cases.h"
#include "timing_rounds.h"

namespace {

using fpsensor::bench::Case;
using fpsensor::bench::CopyWay;
using fpsensor::imaging::Kernel;

}  // namespace

// Each case is a closure over the buffers, converters and result variables declared here, so these
// have to stay alive until RunRounds returns. The copy cases must be added first, because the
// bound is taken from the front of the medians.
int main(int argc, char** argv) {
  // An argument that is not a number, or is below 1, becomes one round. The default is odd, so
  // each median is a measured sample and not the mean of two.
  const int rounds = fpsensor::bench::RoundsFrom(argc, argv, 41);
  const std::vector<std::uint8_t> raw = fpsensor::bench::NoiseFrame();
  const std::vector<std::uint8_t> image = fpsensor::bench::ConvertedImage();
  std::vector<std::uint8_t> copy(fpsensor::bench::kRawSize);
  std::vector<std::uint8_t> out(fpsensor::bench::kImageSize);
  const auto scalar = fpsensor::bench::Converter(Kernel::kScalar);
  const auto vector = fpsensor::bench::Converter(Kernel::kVector);
  const auto avx2 = fpsensor::bench::Converter(Kernel::kAvx2);
  const auto best = fpsensor::bench::Converter(Kernel::kBest);
  std::int32_t mean = 0;
  std::int32_t result = 0;

  // The converter is captured by reference, so callers must pass a named object that outlives the
  // cases. The flag is copied because the parameter is gone once the closure is returned.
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
  // The copy of the raw frame (121,344 B) and the fill of the image (78,000 B), three ways.
  for (const CopyWay way : fpsensor::bench::kCopyWays) {
    // The loop variable is captured by value, since it ends with each pass while the closure runs
    // later.
    cases.push_back({std::string("copy: ") + fpsensor::bench::CopyWayName(way), [&, way] {
                       fpsensor::bench::CopyBound(way, raw.data(), copy.data(), out.data());
                     }});
  }
  // Taken before any other case is added, so it counts the copies alone (3) and marks where they
  // end in the medians.
  const auto copies = static_cast<std::ptrdiff_t>(cases.size());
  // The targets apply to the kernel the library picks on this CPU; the others are for comparison.
  cases.push_back({"convert, kernel picked, averaging", convert(best, true)});
  cases.push_back({"convert, kernel picked, no averaging", convert(best, false)});
  cases.push_back({"convert, SSE2 kernel, averaging", convert(vector, true)});
  cases.push_back({"convert, SSE2 kernel, no averaging", convert(vector, false)});
  // Asking for AVX2 can yield another kernel, which would then be timed under the wrong label.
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

  const std::vector<double> medians = fpsensor::bench::RunRounds(cases, rounds);

  const Kernel picked = best.ChosenKernel();
  std::printf("kernel chosen on this CPU: %s\n", picked == Kernel::kAvx2     ? "vector (AVX2)"
                                                 : picked == Kernel::kVector ? "vector (SSE2)"
                                                                             : "scalar");
  std::printf("%d rounds, medians\n", rounds);
  // The medians come in case order, so the winner's position also finds its name: with copies at
  // 6, 4 and 5 us the bound is 4 us and the name is that of case 1.
  const auto fastest = std::min_element(medians.begin(), medians.begin() + copies);
  const double bound = *fastest;
  std::printf("copy bound: the fastest copy, %s\n", cases[fastest - medians.begin()].name.c_str());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::printf("  %-50s %10.2f us %8.2f x copy bound\n", cases[i].name.c_str(), medians[i],
                medians[i] / bound);
  }

  // Looked up by name because positions shift: quality is case 11 with the AVX2 cases and case 9
  // without them. A name that matches no case aborts the program, so rename both together.
  const auto median = [&](const char* name) {
    return fpsensor::bench::MedianOf(cases, medians, name);
  };
  bool met = true;
  // The &= does not short-circuit, so later targets are still checked and printed after a miss.
  // With a bound of 5 us, a 40 us conversion gives 8.0 and still meets the limit.
  met &= fpsensor::bench::Target("conversion, averaging",
                                 median("convert, kernel picked, averaging") / bound, 8.0, "x");
  met &= fpsensor::bench::Target("conversion, no averaging",
                                 median("convert, kernel picked, no averaging") / bound, 8.0, "x");
  // Quality and deviation are held to absolute times, independent of the copy bound.
  met &= fpsensor::bench::Target("quality", median("quality"), 10.0, "us");
  met &= fpsensor::bench::Target("deviation (vector kernel)", median("deviation, vector kernel"),
                                 10.0, "us");
  return met ? 0 : 1;
}
