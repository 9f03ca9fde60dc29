// Device answers: a driver port in front of the simulator that, as the input says, passes a
// request, refuses it with an error, or overwrites or cuts short what it answered, while a host
// drives one sensor object through its operations. Beyond the sanitizers' checks: every result is
// one of the library's codes, and the object is destroyed cleanly with no device left open.
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fpsensor.h"
#include "platform/clock.h"
#include "platform/profile.h"
#include "sensor/sensor_device.h"
#include "sim/sim_driver_port.h"
#include "usb/driver_contract.h"

namespace {

using fpsensor::platform::DriverHandle;

// The input, consumed a byte at a time; once used up every request passes.
struct Script {
  // The bytes stay owned by the fuzzer; the script only points at them, so it must not outlive the
  // call that supplied them.
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  std::size_t pos = 0;
  bool More() const { return pos < size; }
  // Returns 0 past the end, so an action whose operands are missing still completes, with zeros in
  // their place.
  std::uint8_t Next() { return pos < size ? data[pos++] : 0; }
};

class FuzzPort final : public fpsensor::platform::DriverPort {
 public:
  FuzzPort(fpsensor::platform::DriverPort& inner, Script& script)
      : inner_(inner), script_(script) {}

  DriverHandle Open(const char* path) override {
    // A new request clears an earlier refusal, so LastError goes back to the inner port's error.
    refused_ = false;
    return inner_.Open(path);
  }
  bool Control(DriverHandle handle, std::uint32_t code, const void* input, std::uint32_t inputSize,
               void* output, std::uint32_t outputSize) override {
    refused_ = false;
    // The simulator handles the request before the script is consulted, so even a refused request
    // has had its effect there and may have filled the output.
    const bool accepted = inner_.Control(handle, code, input, inputSize, output, outputSize);
    if (!script_.More()) {
      return accepted;
    }
    const std::uint8_t action = script_.Next();
    auto* const out = static_cast<std::uint8_t*>(output);
    // The low two bits pick the action and, for a refusal, the next two pick the error: 9 gives
    // action 1 and error index 2, kErrorDeviceNotConnected.
    switch (action % 4) {
      case 0:
        return accepted;
      case 1: {
        static constexpr std::uint32_t kErrors[] = {
            fpsensor::kErrorGenFailure, fpsensor::kErrorBusy, fpsensor::kErrorDeviceNotConnected,
            fpsensor::kErrorInvalidParameter};
        refused_ = true;
        error_ = kErrors[(action >> 2) % 4];
        return false;
      }
      case 2: {  // other bytes in the answer
        if (out != nullptr) {
          // Capping n at outputSize also keeps an empty output out of the loop, where the modulo
          // would divide by zero.
          const std::uint32_t n = std::min<std::uint32_t>(outputSize, script_.Next());
          for (std::uint32_t i = 0; i < n; ++i) {
            // Writing starts at an offset taken from the action and wraps: action 6 with n = 3 on
            // a 4-byte output changes bytes 2, 3 and 0.
            out[(action + i) % outputSize] = script_.Next();
          }
        }
        return accepted;
      }
      default: {  // an answer cut short: the tail stays zero
        if (out != nullptr && outputSize > 0) {
          // keep is always below outputSize, so at least one byte is cleared: a script byte of 13
          // on an 8-byte output keeps 5 and zeroes the last 3.
          const std::uint32_t keep = script_.Next() % outputSize;
          std::memset(out + keep, 0, outputSize - keep);
        }
        return accepted;
      }
    }
  }
  void Close(DriverHandle handle) override { inner_.Close(handle); }
  std::uint32_t LastError() override { return refused_ ? error_ : inner_.LastError(); }

 private:
  fpsensor::platform::DriverPort& inner_;
  Script& script_;
  bool refused_ = false;
  std::uint32_t error_ = 0;
};

// Waits pass at once.
class QuickClock final : public fpsensor::platform::Clock {
 public:
  // Each reading moves time on by 7, so a loop that polls for a deadline without sleeping still
  // reaches it.
  std::uint32_t TickCount() override { return now_.fetch_add(7); }
  void Sleep(std::uint32_t ms) override { now_.fetch_add(ms); }

 private:
  std::atomic<std::uint32_t> now_{0};
};

// Lists the result codes a host may see; a code missing here makes Check abort as soon as an
// operation returns it.
bool KnownCode(std::int32_t r) {
  switch (r) {
    case kResultOk:
    case kResultCannotCreate:
    case kResultFailed:
    case kResultBadArgument:
    case kResultNotSupported:
    case kResultNoDevice:
    case kResultSamplingError:
    case kResultTimeout:
    case kResultDeviceNotFound:
    case kResultNoFinger:
    case kResultNoBandwidth:
    case kResultBusy:
    case kResultForeignVendor:
    case kResultUnsupportedInfo:
      return true;
    default:
      return false;
  }
}

void Check(std::int32_t r) {
  if (!KnownCode(r)) {
    std::abort();
  }
}

std::string& SettingsDirectory() {
  static std::string directory;
  return directory;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char pattern[] = "/tmp/fpsensor-fuzz-device-XXXXXX";
  // mkdtemp fills in the X's in place, so the pattern has to be a writable array, and the result
  // is copied because that array is local.
  const char* made = mkdtemp(pattern);
  if (made == nullptr) {
    std::abort();
  }
  SettingsDirectory() = made;
  // libFuzzer ends with exit(): the settings directory goes with the process.
  std::atexit([] {
    const std::string& d = SettingsDirectory();
    const std::string file = d + "/" + fpsensor::kSettingsFileName;
    unlink(file.c_str());
    unlink((file + ".lock").c_str());
    rmdir(d.c_str());
  });
  fpsensor::platform::SetSettingsDirectoryOverride(SettingsDirectory());
  // Static, because the installed address is used long after this function returns.
  static QuickClock clock;
  fpsensor::platform::InstallClock(&clock);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fpsensor::sim::ScopedSimulator sim;
  sim.PlugFinger(0, true);
  Script script{data, size, 0};
  FuzzPort port(sim.port(), script);
  fpsensor::platform::InstallDriverPort(&port);

  ISensor* sensor = nullptr;
  Check(CreateISensor(0, &sensor));
  // Creation may report any known code, but it must still hand over an object.
  if (sensor == nullptr) {
    std::abort();
  }
  std::vector<std::uint8_t> image(260 * 300);
  // No failure ends the sequence: if Open is refused, the later calls run on a sensor that is not
  // open and must still return known codes.
  Check(sensor->Open(AnyDevice, 1));
  SensorInfoEx ex = {};
  Check(sensor->GetInfo(2, &ex));
  char text[52] = {};
  Check(sensor->ReadString(2, sizeof text, text));
  Check(sensor->WriteString(1, 0, "fuzz"));
  std::int32_t count = 0;
  DeviceEntry* list = nullptr;
  Check(sensor->EnumerateDevices(&count, &list));
  // The count and list must be usable even when the enumeration itself reports an error.
  if (count < 0 || count > 10 || list == nullptr) {
    std::abort();
  }
  Check(sensor->GetImage(image.data()));
  Check(sensor->CaptureDC(image.data(), 20, nullptr, nullptr, 100));
  std::uint32_t a = 0;
  std::uint32_t b = 0;
  Check(sensor->GetWordPairA(&a, &b));
  std::uint32_t words[2] = {};
  Check(sensor->GetDeviceId(1, words));
  Check(sensor->SetBrightness(40));
  Check(sensor->SetGain(2));
  Check(sensor->Reopen());
  Check(sensor->Close());
  Check(DestroyISensor(sensor));
  // Counted in the simulator after destruction, so a handle left behind by Open, Reopen or a
  // failed step shows up here.
  if (sim.With([](fpsensor::sim::SimModel& m) { return m.OpenHandles(); }) != 0) {
    std::abort();
  }
  // The installed port lives on this stack frame, so it is replaced before it goes out of scope.
  fpsensor::platform::InstallDriverPort(&sim.port());
  return 0;
}
