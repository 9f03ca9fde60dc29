// The in-process path that the end-to-end tests compare the driver path with: the library and the
// simulator linked into one process, as the unit tests run them. Also renders the raw frames that
// both paths replay.
//   inprocess_reference frames DIR COUNT          COUNT synthetic-finger frames into DIR
//   inprocess_reference capture DIR CONTRAST OUT  the e2e capture sequence over DIR's frames
//   inprocess_reference exposure OUT              AutoExposure on the synthetic finger
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fpsensor.h"
#include "sim/finger_source.h"
#include "sim/frame_files.h"
#include "sim/sim_driver_port.h"
#include "tests/e2e/capture_sequence.h"
#include "tests/e2e/exposure_result.h"

namespace {

// Calibrates once, copies the sensor's state, then renders each frame from that copy, so the
// frames differ by finger and share their lighting. A count of 0 or less writes nothing and
// returns 0; a failed write stops there and leaves the earlier files in place.
int WriteFrames(const std::string& directory, int count) {
  // Lit as the exposure calibration lights the simulated finger, so each frame is a good one.
  fpsensor::sim::SensorState state;
  {
    fpsensor::sim::ScopedSimulator simulator;
    simulator.PlugFinger(0, true);
    ISensor* sensor = nullptr;
    if (CreateISensor(0, &sensor) != kResultOk) {
      return 1;
    }
    const bool calibrated = sensor->Open(0, 1) == kResultOk && sensor->AutoExposure() == kResultOk;
    // Destroyed before the check, so a failed calibration releases the sensor too.
    DestroyISensor(sensor);
    if (!calibrated) {
      std::fprintf(stderr, "the exposure calibration failed\n");
      return 1;
    }
    // Copied by value: the simulator ends with this block, and the rendering below still needs the
    // registers.
    simulator.With([&](fpsensor::sim::SimModel& model) { state = model.State(0); });
  }
  // Exposure spans two registers: high 1 and low 44 print as 1 * 256 + 44 = 300.
  std::printf("frames lit at exposure %u, gain %u\n",
              (state.registers[fpsensor::kRegExposureHigh] << 8) |
                  state.registers[fpsensor::kRegExposureLow],
              state.registers[fpsensor::kRegGain]);
  std::vector<std::uint8_t> frame(fpsensor::kRawFrameSize);
  for (int i = 0; i < count; ++i) {
    fpsensor::sim::FingerSource finger(static_cast<std::uint32_t>(i + 1));  // a finger each
    finger.Render(frame.data(), frame.size(), state);
    char name[32];
    // Index 5 gives frame-05.raw; from 100 on the number takes three digits, and frame-100.raw
    // sorts by name before frame-11.raw.
    std::snprintf(name, sizeof name, "\\frame-%02d.raw", i);
    if (!fpsensor::sim::WriteFrameFile(directory + name, frame.data())) {
      std::fprintf(stderr, "cannot write %s%s\n", directory.c_str(), name);
      return 1;
    }
  }
  return 0;
}

// Hands the sequence a sensor that is created but not opened, where the other two modes call Open
// themselves. The images are held in a local, so they outlast the sensor.
int Capture(const std::string& directory, std::uint32_t contrast, const char* out) {
  fpsensor::sim::ScopedSimulator simulator;
  if (simulator.PlugRecorded(0, directory) != fpsensor::sim::FrameFileStatus::kOk) {
    std::fprintf(stderr, "cannot load the frames of %s\n", directory.c_str());
    return 1;
  }
  simulator.With([](fpsensor::sim::SimModel& model) { model.SetFinger(0, true); });
  ISensor* sensor = nullptr;
  if (CreateISensor(0, &sensor) != kResultOk) {
    return 1;
  }
  fpsensor::e2e::CaptureImages images;
  const int r = fpsensor::e2e::RunCaptureSequence(*sensor, contrast, &images);
  DestroyISensor(sensor);
  if (r != 0) {
    std::fprintf(stderr, "capture sequence failed at step %d\n", r);
    return 1;
  }
  // Raw bytes of the struct: whatever reads the file must share the layout of CaptureImages.
  FILE* file = std::fopen(out, "wb");
  if (file == nullptr || std::fwrite(&images, sizeof images, 1, file) != 1) {
    std::fprintf(stderr, "cannot write %s\n", out);
    return 1;
  }
  // Buffered bytes may be written as late as fclose, so its result counts as well.
  return std::fclose(file) == 0 ? 0 : 1;
}

// A failed AutoExposure still exits with 0, because its code is part of the result written out; a
// sensor that cannot be created or opened gives 1 and no file.
int Exposure(const char* out) {
  fpsensor::e2e::ExposureResult result{};
  {
    fpsensor::sim::ScopedSimulator simulator;
    simulator.PlugFinger(0, true);
    ISensor* sensor = nullptr;
    if (CreateISensor(0, &sensor) != kResultOk) {
      return 1;
    }
    if (sensor->Open(0, 1) != kResultOk) {
      DestroyISensor(sensor);
      return 1;
    }
    // This resets the whole struct first, so the registers must be filled in after it.
    fpsensor::e2e::RunAutoExposure(*sensor, &result);
    DestroyISensor(sensor);
    // The model outlives the sensor but not this block, so the registers are read here.
    simulator.With([&](fpsensor::sim::SimModel& model) {
      const fpsensor::sim::SensorState& state = model.State(0);
      result.exposureRegister =
          static_cast<std::uint16_t>((state.registers[fpsensor::kRegExposureHigh] << 8) |
                                     state.registers[fpsensor::kRegExposureLow]);
      result.gainRegister = state.registers[fpsensor::kRegGain];
    });
  }
  FILE* file = std::fopen(out, "wb");
  if (file == nullptr || std::fwrite(&result, sizeof result, 1, file) != 1) {
    std::fprintf(stderr, "cannot write %s\n", out);
    return 1;
  }
  return std::fclose(file) == 0 ? 0 : 1;
}

}  // namespace

// atoi gives 0 for text without a leading number, so a COUNT of "abc" writes no frames.
int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "frames") == 0) {
    return WriteFrames(argv[2], std::atoi(argv[3]));
  }
  if (argc == 5 && std::strcmp(argv[1], "capture") == 0) {
    return Capture(argv[2], static_cast<std::uint32_t>(std::atoi(argv[3])), argv[4]);
  }
  if (argc == 3 && std::strcmp(argv[1], "exposure") == 0) {
    return Exposure(argv[2]);
  }
  std::fprintf(stderr,
               "usage: inprocess_reference frames DIR COUNT | capture DIR CONTRAST OUT"
               " | exposure OUT\n");
  return 64;
}
