// The simulator model's costs as a host process meets them, timed in both builds
// (timing_rounds.h): building the model with its synthetic finger (once per process; target at
// most 5 ms), rendering one finger frame (at most 0.1 ms), and serving one frame through the
// driver calls (frame-begin, the pipe reads of the whole frame in the library's chunks, frame-end).
// Exit status 1 when a target is missed.
// Usage: sim_timing [rounds]
#include <cstdint>
#include <cstdio>
#include <vector>

#include "sim/finger_source.h"
#include "sim/sim_model.h"
#include "sim_cases.h"
#include "timing_rounds.h"
#include "usb/device_ids.h"

namespace {

using fpsensor::kRawFrameSize;
using fpsensor::bench::Case;
using fpsensor::bench::WellExposed;
using fpsensor::sim::FingerSource;
using fpsensor::sim::SensorState;
using fpsensor::sim::SimModel;

}  // namespace

int main(int argc, char** argv) {
  const int rounds = fpsensor::bench::RoundsFrom(argc, argv, 21);
  std::vector<std::uint8_t> frame(kRawFrameSize);

  FingerSource finger;
  SensorState sensor = WellExposed();

  fpsensor::bench::FrameServer server;
  bool served_ok = finger.Ready() && server.Ready();

  std::vector<Case> cases;
  cases.push_back({"build the model with the finger", [&] {
                     SimModel built;
                     FingerSource drawn;
                     built.Plug(0, {fpsensor::kAcceptedVendors[0], fpsensor::kProductPrimary});
                     built.SetFrameSource(0, &drawn);
                     fpsensor::bench::Keep(drawn.Depth(kRawFrameSize / 2));
                   }});
  cases.push_back({"render one finger frame", [&] {
                     ++sensor.framesBegun;  // a new noise pattern each time, as on the device
                     finger.Render(frame.data(), frame.size(), sensor);
                     fpsensor::bench::Keep(frame[kRawFrameSize / 2]);
                   }});
  cases.push_back({"serve one frame (65,472-byte reads)", [&] {
                     served_ok &= server.Serve(frame.data(), 65472);
                     fpsensor::bench::Keep(frame[kRawFrameSize / 2]);
                   }});

  const std::vector<double> medians = fpsensor::bench::RunRounds(cases, rounds);
  if (!served_ok) {
    std::printf("the model refused a request\n");
    return 1;
  }
  std::printf("%d rounds, medians\n", rounds);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::printf("  %-50s %10.2f us\n", cases[i].name.c_str(), medians[i]);
  }
  bool met = true;
  met &= fpsensor::bench::Target("construction with the finger", medians[0] / 1000, 5.0, "ms");
  met &= fpsensor::bench::Target("one finger frame", medians[1] / 1000, 0.1, "ms");
  return met ? 0 : 1;
}
