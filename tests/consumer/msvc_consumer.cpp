// A host built with Microsoft's C++ ABI and linked against the installed fpsensor.lib (no
// LoadLibrary): it captures one image from the simulated sensor that FPSENSOR_SIMULATOR=1 asks
// for. Exits with 0, or with the number of the first check that failed.
#include "fpsensor.h"

namespace {

void Say(const char* text) {
  DWORD length = 0;
  while (text[length] != 0) {
    ++length;
  }
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, length, &written, nullptr);
}

void Check(bool ok, unsigned int check, const char* what) {
  if (!ok) {
    Say("FAIL: ");
    Say(what);
    Say("\n");
    ExitProcess(check);
  }
}

uint8_t g_image[260 * 300];

}  // namespace

extern "C" void start() {
  ISensor* sensor = nullptr;
  Check(CreateISensor(0, &sensor) == 0 && sensor != nullptr, 1, "CreateISensor");
  Check(sensor->Open(AnyDevice, 0) == kResultOk, 2, "Open: is FPSENSOR_SIMULATOR=1 set?");
  Check(sensor->CalibrateExposure() == kResultOk, 3, "CalibrateExposure");
  Check(sensor->GetImageEx(g_image, 10000, nullptr) == kResultOk, 4, "GetImageEx");
  uint8_t low = 255;
  uint8_t high = 0;
  for (uint8_t pixel : g_image) {
    low = pixel < low ? pixel : low;
    high = pixel > high ? pixel : high;
  }
  Check(high - low > 50, 5, "the image is flat");
  Check(DestroyISensor(sensor) == 0, 6, "DestroyISensor");
  Say("ok\n");
  ExitProcess(0);
}
