// A host compiled with Microsoft's C++ ABI (clang for the MSVC target, no runtime library): it
// includes the public header as such a host does and calls the sensor through ordinary virtual
// calls, so the slot each call lands in is the one that ABI computes from the header. Exits
// with 0, or with the number of the first check that failed.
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

[[noreturn]] void Fail(unsigned int check, const char* what) {
  Say("FAIL: ");
  Say(what);
  Say("\n");
  ExitProcess(check);
}

void Check(bool ok, unsigned int check, const char* what) {
  if (!ok) {
    Fail(check, what);
  }
}

using CreateFunction = int32_t(__cdecl*)(int32_t, ISensor**);
using DestroyFunction = int32_t(__cdecl*)(ISensor*);

}  // namespace

extern "C" void start() {
  HMODULE dll = LoadLibraryA("fpsensor.dll");
  Check(dll != nullptr, 1, "fpsensor.dll did not load");
  auto create = reinterpret_cast<CreateFunction>(GetProcAddress(dll, "CreateISensor"));
  auto destroy = reinterpret_cast<DestroyFunction>(GetProcAddress(dll, "DestroyISensor"));
  Check(create != nullptr && destroy != nullptr, 2, "entry points not found");

  ISensor* sensor = nullptr;
  Check(create(0, &sensor) == 0 && sensor != nullptr, 3, "CreateISensor");
  Check(sensor->GetLastResult() == 0, 4, "GetLastResult on a new object");
  Check(sensor->GetOption(0) == 1, 5, "GetOption(0)");
  Check(sensor->GetOption(1) == 0xFF, 6, "GetOption(1)");
  Check(sensor->SetCallback(2, nullptr, 0) == kResultFailed, 7, "SetCallback(2)");
  Check(sensor->SetContrast(101) == kResultBadArgument, 8, "SetContrast(101)");
  Check(sensor->Reserved7(0, 0) == kResultNotSupported, 9, "Reserved7");
  Check(sensor->Reserved18(0) == kResultNotSupported, 10, "Reserved18");
  Check(sensor->GetLastResult() == kResultBadArgument, 11, "GetLastResult after SetContrast");
  uint32_t words[2] = {7, 7};
  Check(sensor->GetDeviceId(2, words) == kResultBadArgument, 12, "GetDeviceId(2)");
  SensorInfo info;
  info.deviceCode = 0xA5A5A5A5u;
  Check(sensor->GetInfo(3, &info) == kResultUnsupportedInfo && info.deviceCode == 0xA5A5A5A5u, 13,
        "GetInfo(3)");
  Check(sensor->MonitorFinger(0, nullptr, 0) == kResultFailed, 14, "MonitorFinger(0)");
  // Slot 0 as `delete` would call it: destroys, frees and gives back the address.
  Check(sensor->Destroy(1) == sensor, 15, "slot 0");

  Check(create(0, &sensor) == 0 && sensor != nullptr, 16, "CreateISensor again");
  Check(destroy(sensor) == 0, 17, "DestroyISensor");
  Check(destroy(nullptr) == 0, 18, "DestroyISensor(null)");
  Check(FreeLibrary(dll) != 0, 19, "FreeLibrary");
  Say("ok\n");
  ExitProcess(0);
}
