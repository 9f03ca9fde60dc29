// A host with no calibration of its own: it opens the first sensor, captures once with whatever
// settings the library finds, and prints the parameters it captured with.
//
//   capture_host TIMEOUT_MS
//
// Exit status 0 on success, else the library's result code (64 for a bad command line).
#include <fpsensor.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: capture_host TIMEOUT_MS\n");
    return 64;
  }
  const auto timeout = static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10));
  ISensor* sensor = nullptr;
  int32_t r = CreateISensor(0, &sensor);
  if (r != kResultOk) {
    return r;
  }
  r = sensor->Open(AnyDevice, 0);
  SensorInfo info = {};
  if (r == kResultOk) {
    r = sensor->GetDeviceInfo(&info);
  }
  if (r == kResultOk) {
    std::printf("brightness: %d\ngain: %d\ncontrast: %d\n", static_cast<int>(info.brightness),
                static_cast<int>(info.gain), static_cast<int>(info.contrast));
    std::vector<uint8_t> image(std::size_t{260} * 300);
    r = sensor->GetImageEx(image.data(), timeout, nullptr);
  }
  DestroyISensor(sensor);
  if (r != kResultOk) {
    std::fprintf(stderr, "capture_host: result %d\n", static_cast<int>(r));
  }
  return r;
}
