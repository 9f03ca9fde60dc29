// The simulator model's costs as a host process meets them: building the model with its
// synthetic finger (once per process; target at most 5 ms), rendering one finger frame (at most
// 0.1 ms), and serving one frame through the driver calls (frame-begin, the pipe reads of the
// whole frame, frame-end).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "sim/finger_source.h"
#include "sim/sim_model.h"
#include "sim_cases.h"
#include "usb/device_ids.h"

namespace {

using fpsensor::kRawFrameSize;
using fpsensor::bench::WellExposed;
using fpsensor::sim::FingerSource;
using fpsensor::sim::SensorState;
using fpsensor::sim::SimModel;

void BM_BuildModelWithFinger(benchmark::State& state) {
  for (auto _ : state) {
    SimModel model;
    FingerSource finger;
    model.Plug(0, {fpsensor::kAcceptedVendors[0], fpsensor::kProductPrimary});
    model.SetFrameSource(0, &finger);
    benchmark::DoNotOptimize(finger.Depth(kRawFrameSize / 2));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_BuildModelWithFinger)->Unit(benchmark::kMillisecond);

void BM_RenderFingerFrame(benchmark::State& state) {
  FingerSource finger;
  SensorState sensor = WellExposed();
  std::vector<std::uint8_t> frame(kRawFrameSize);
  for (auto _ : state) {
    ++sensor.framesBegun;  // a new noise pattern each time, as on the device
    finger.Render(frame.data(), frame.size(), sensor);
    benchmark::DoNotOptimize(frame.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRawFrameSize));
}
BENCHMARK(BM_RenderFingerFrame)->Unit(benchmark::kMicrosecond);

void BM_ServeFingerFrame(benchmark::State& state) {
  fpsensor::bench::FrameServer server;
  std::vector<std::uint8_t> frame(kRawFrameSize);
  const auto chunk = static_cast<std::uint32_t>(state.range(0));
  bool ok = server.Ready();
  for (auto _ : state) {
    ok &= server.Serve(frame.data(), chunk);
    benchmark::DoNotOptimize(frame.data());
  }
  if (!ok) {
    state.SkipWithError("the model refused a request");
  }
}
// Read in the library's largest chunk, and in small ones.
BENCHMARK(BM_ServeFingerFrame)
    ->ArgName("chunk")
    ->Arg(65472)
    ->Arg(4096)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
