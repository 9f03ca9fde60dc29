// Conversion with each kernel, the literal conversion, quality and deviation, next to the bound a
// conversion cannot beat: reading the raw frame once and writing the image once. Google
// Benchmark, Linux only; imaging_timing prints the same cases with their ratios in both builds.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "imaging_cases.h"
#include "literal_conversion.h"

namespace {

using fpsensor::bench::kImageSize;
using fpsensor::bench::kRawSize;
using fpsensor::imaging::Kernel;

// 0: scalar, 1: SSE2, 2: AVX2 (which falls back to SSE2 on a CPU without it).
Kernel KernelOf(const benchmark::State& state) {
  switch (state.range(0)) {
    case 1:
      return Kernel::kVector;
    case 2:
      return Kernel::kAvx2;
    default:
      return Kernel::kScalar;
  }
}

// 0: the C library, 1: the string instructions, 2: a vector loop.
void BM_CopyBound(benchmark::State& state) {
  const std::vector<std::uint8_t> raw = fpsensor::bench::NoiseFrame();
  std::vector<std::uint8_t> copy(kRawSize);
  std::vector<std::uint8_t> out(kImageSize);
  const auto way = fpsensor::bench::kCopyWays[state.range(0)];
  state.SetLabel(fpsensor::bench::CopyWayName(way));
  for (auto _ : state) {
    fpsensor::bench::CopyBound(way, raw.data(), copy.data(), out.data());
  }
}
BENCHMARK(BM_CopyBound)->ArgName("way")->DenseRange(0, 2);

void BM_Convert(benchmark::State& state) {
  const std::vector<std::uint8_t> raw = fpsensor::bench::NoiseFrame();
  std::vector<std::uint8_t> out(kImageSize);
  const auto converter = fpsensor::bench::Converter(KernelOf(state));
  const Kernel ran = converter.ChosenKernel();
  state.SetLabel(ran == Kernel::kAvx2 ? "AVX2" : ran == Kernel::kVector ? "SSE2" : "scalar");
  const auto o = fpsensor::bench::Options(state.range(1) != 0);
  for (auto _ : state) {
    benchmark::DoNotOptimize(converter.Convert(raw.data(), out.data(), o));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Convert)->ArgNames({"kernel", "averaging"})->ArgsProduct({{2, 1, 0}, {1, 0}});

void BM_ConvertLiterally(benchmark::State& state) {
  const std::vector<std::uint8_t> raw = fpsensor::bench::NoiseFrame();
  std::vector<std::uint8_t> out(kImageSize);
  const fpsensor::imaging::RawGeometry g;
  const auto o = fpsensor::bench::Options(state.range(0) != 0);
  for (auto _ : state) {
    benchmark::DoNotOptimize(fpsensor::imaging::literal::Convert(raw.data(), out.data(), g,
                                                                 fpsensor::bench::kFactor, o));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_ConvertLiterally)->ArgName("averaging")->Arg(1)->Arg(0);

void BM_ComputeQuality(benchmark::State& state) {
  const std::vector<std::uint8_t> image = fpsensor::bench::ConvertedImage();
  for (auto _ : state) {
    benchmark::DoNotOptimize(fpsensor::imaging::ComputeQuality(260, 300, image.data()));
  }
}
BENCHMARK(BM_ComputeQuality);

void BM_ComputeDeviation(benchmark::State& state) {
  const std::vector<std::uint8_t> image = fpsensor::bench::ConvertedImage();
  const Kernel kernel = KernelOf(state);
  std::int32_t mean = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        fpsensor::imaging::ComputeDeviation(260, 300, image.data(), &mean, kernel));
    benchmark::DoNotOptimize(mean);
  }
}
BENCHMARK(BM_ComputeDeviation)->ArgName("vector")->Arg(1)->Arg(0);

}  // namespace

BENCHMARK_MAIN();
