// Conversion, literal conversion, quality and deviation, next to the bound a conversion cannot
// beat: reading the raw frame once and writing the image once.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "imaging/frame_conversion.h"
#include "imaging/image_statistics.h"
#include "literal_conversion.h"

namespace {

using fpsensor::imaging::ConversionOptions;
using fpsensor::imaging::FrameConverter;
using fpsensor::imaging::RawGeometry;

constexpr std::size_t kRawSize = 121344;
constexpr std::size_t kImageSize = std::size_t{260} * 300;

std::vector<std::uint8_t> NoiseFrame() {
  std::mt19937 rng(1);
  std::vector<std::uint8_t> raw(kRawSize);
  for (auto& b : raw) {
    b = static_cast<std::uint8_t>(rng());
  }
  return raw;
}

ConversionOptions Options(const benchmark::State& state) {
  ConversionOptions o;
  o.lineAveraging = state.range(0) != 0;
  return o;
}

void BM_CopyBound(benchmark::State& state) {
  const std::vector<std::uint8_t> raw = NoiseFrame();
  std::vector<std::uint8_t> copy(kRawSize);
  std::vector<std::uint8_t> out(kImageSize);
  for (auto _ : state) {
    std::memcpy(copy.data(), raw.data(), kRawSize);
    std::memset(out.data(), 0x80, kImageSize);
    benchmark::DoNotOptimize(copy.data());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_CopyBound);

void BM_Convert(benchmark::State& state) {
  const std::vector<std::uint8_t> raw = NoiseFrame();
  std::vector<std::uint8_t> out(kImageSize);
  FrameConverter converter;
  converter.SetContrastFactor(1.3F);
  const ConversionOptions o = Options(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(converter.Convert(raw.data(), out.data(), o));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Convert)->ArgName("averaging")->Arg(1)->Arg(0);

void BM_ConvertLiterally(benchmark::State& state) {
  const std::vector<std::uint8_t> raw = NoiseFrame();
  std::vector<std::uint8_t> out(kImageSize);
  const RawGeometry g;
  const ConversionOptions o = Options(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        fpsensor::imaging::literal::Convert(raw.data(), out.data(), g, 1.3F, o));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_ConvertLiterally)->ArgName("averaging")->Arg(1)->Arg(0);

std::vector<std::uint8_t> ConvertedImage() {
  const std::vector<std::uint8_t> raw = NoiseFrame();
  std::vector<std::uint8_t> out(kImageSize);
  FrameConverter converter;
  converter.SetContrastFactor(1.3F);
  converter.Convert(raw.data(), out.data(), ConversionOptions{});
  return out;
}

void BM_ComputeQuality(benchmark::State& state) {
  const std::vector<std::uint8_t> image = ConvertedImage();
  for (auto _ : state) {
    benchmark::DoNotOptimize(fpsensor::imaging::ComputeQuality(260, 300, image.data()));
  }
}
BENCHMARK(BM_ComputeQuality);

void BM_ComputeDeviation(benchmark::State& state) {
  const std::vector<std::uint8_t> image = ConvertedImage();
  std::int32_t mean = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(fpsensor::imaging::ComputeDeviation(260, 300, image.data(), &mean));
    benchmark::DoNotOptimize(mean);
  }
}
BENCHMARK(BM_ComputeDeviation);

}  // namespace

BENCHMARK_MAIN();
