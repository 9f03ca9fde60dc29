// A complete host of the fpsensor library: opens the first sensor, calibrates its exposure,
// captures one image and writes it as a PGM file.
//
//   host OUT.pgm
//
// Without a sensor, run it with FPSENSOR_SIMULATOR=1 in the environment. Exit status 0 on
// success, else the library's result code (or 64 for a bad command line, 74 for a file error).
#include <fpsensor.h>

#include <cstdio>
#include <vector>

namespace {

// Reports the quality of each frame of the timed capture; returning 0 lets it go on.
int32_t FPSENSOR_CALL OnFrame(uintptr_t /*userValue*/, CaptureStatus* status) {
  if (status->result == kResultOk && status->quality > 0) {
    std::printf("frame quality %d\n", static_cast<int>(status->quality));
  }
  return 0;
}

int Check(const char* what, int32_t result) {
  if (result != kResultOk) {
    std::fprintf(stderr, "host: %s failed with %d\n", what, static_cast<int>(result));
  }
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: host OUT.pgm\n");
    return 64;
  }
  std::printf("fpsensor %s\n", FPSENSOR_VERSION_STRING);
  ISensor* sensor = nullptr;
  if (Check("CreateISensor", CreateISensor(0, &sensor)) != kResultOk) {
    return kResultCannotCreate;
  }
  std::vector<uint8_t> image(260 * 300);
  int32_t r = Check("Open", sensor->Open(AnyDevice, 0));
  if (r == kResultOk) {
    // A new sensor (the simulated one too) needs its exposure chosen once; the library keeps
    // the result in its settings file.
    r = Check("CalibrateExposure", sensor->CalibrateExposure());
  }
  if (r == kResultOk) {
    sensor->SetCallback(1, OnFrame, 0);
    r = Check("GetImageEx", sensor->GetImageEx(image.data(), 10000, nullptr));
    sensor->SetCallback(1, nullptr, 0);
  }
  DestroyISensor(sensor);  // also writes the settings file
  if (r != kResultOk) {
    return r;
  }
  std::FILE* file = std::fopen(argv[1], "wb");
  const bool written = file != nullptr && std::fprintf(file, "P5\n260 300\n255\n") > 0 &&
                       std::fwrite(image.data(), 1, image.size(), file) == image.size();
  if (file == nullptr || std::fclose(file) != 0 || !written) {
    std::perror(argv[1]);
    return 74;
  }
  std::printf("image written to %s\n", argv[1]);
  return 0;
}
