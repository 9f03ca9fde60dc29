// The simulator model's private state, shared by the files that implement SimModel by concern:
// sim_model.cpp (construction and the driver-side entry points), sim_devices.cpp (devices,
// handles, descriptors and the lock), sim_requests.cpp (vendor requests and registers),
// sim_frames.cpp (frames and the pipe), sim_faults.cpp (faults and the finger script) and
// sim_traffic.cpp (the traffic log).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "sim/sim_model.h"

namespace fpsensor::sim {

// Errors the model gives that the library never looks for.
inline constexpr std::uint32_t kErrorInvalidFunction =
    1;  // a control code the driver does not know
inline constexpr std::uint32_t kErrorTooManyOpenFiles = 4;  // the handle table is full

// A handle is a serial number above the slot of the handle table, so a closed handle whose slot
// was reused does not reach the new owner.
inline constexpr unsigned kSlotBits = 6;
static_assert((std::size_t{1} << kSlotBits) == SimModel::kMaxHandles);
inline constexpr SimHandle kSlotMask = (SimHandle{1} << kSlotBits) - 1;
// Serials run 1..kSerialMax: a handle is never 0 nor all bits set.
inline constexpr SimHandle kSerialMax = (kInvalidSimHandle >> kSlotBits) - 1;

// A request length that any caller's length matches; also "no short-answer limit".
inline constexpr std::uint32_t kAnyLength = ~std::uint32_t{0};

// The longest device-to-host answer: a stored-string block.
inline constexpr std::size_t kMaxAnswer = StringBlockSize(0);

inline void PutLe16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

inline std::uint16_t Le16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

// The control code of a request kind (0 for an Open), and back; false for a code the driver
// does not know.
std::uint32_t CodeOfKind(SimKind kind);
bool KindOfCode(std::uint32_t code, SimKind* kind);

struct SimModel::Impl {
  struct Device {
    bool present = false;
    DeviceConfig config;
    SensorState state;
    std::uint32_t generation = 0;  // bumped at every plug and unplug: older handles are stale
    std::uint8_t* frame = nullptr;
    bool frameOpen = false;
    std::size_t cursor = 0;
    FrameSource* source = nullptr;
    SimHandle lockHolder = kInvalidSimHandle;
    bool heldElsewhere = false;
    std::uint32_t fingerPolls = 0;
  };
  struct Handle {
    bool used = false;
    SimHandle value = kInvalidSimHandle;
    int device = -1;
    std::uint32_t generation = 0;
  };
  struct Refusal {
    bool used = false;
    int device = 0;
    SimKind kind = SimKind::kOpen;
    std::uint8_t request = 0;
    bool every = false;
    std::uint32_t remaining = 0;
  };
  struct ShortAnswer {
    bool used = false;
    int device = 0;
    std::uint8_t request = 0;
    std::uint32_t bytes = 0;
  };
  struct Corruption {
    bool used = false;
    int device = 0;
    std::size_t offset = 0;
    std::uint8_t mask = 0;
  };
  struct FingerEvent {
    bool used = false;
    int device = 0;
    std::uint32_t atPoll = 0;  // the device's answered finger-state requests when it acts
    std::uint32_t order = 0;   // scripting order, for events at the same poll
    bool on = false;
  };

  explicit Impl(std::size_t capacity);

  static bool ValidIndex(int index) { return index >= 0 && index < kMaxDevices; }

  // --- Devices and handles (sim_devices.cpp) ---
  Handle* FindHandle(SimHandle value);
  std::uint32_t Open(const char* path, TrafficEntry& entry, SimHandle* handle);
  std::uint32_t Descriptor(int index, const void* input, std::uint32_t inputSize,
                           std::uint8_t* output, std::uint32_t outputSize, TrafficEntry& entry);
  std::uint32_t Lock(int index, SimHandle handle, bool lock);

  // --- Driver-side dispatch (sim_model.cpp) ---
  std::uint32_t Control(SimHandle handle, std::uint32_t code, const void* input,
                        std::uint32_t inputSize, void* output, std::uint32_t outputSize,
                        TrafficEntry& entry);

  // --- Vendor requests and registers (sim_requests.cpp) ---
  std::uint32_t Vendor(int index, const void* input, std::uint32_t inputSize, std::uint8_t* output,
                       std::uint32_t outputSize, TrafficEntry& entry);
  // Carries out an accepted vendor request; device-to-host requests put their answer in `answer`
  // and return its length.
  std::size_t Execute(int index, const VendorRequest& block, const std::uint8_t* data,
                      std::uint32_t length, std::uint8_t (&answer)[kMaxAnswer]);

  // --- Frames (sim_frames.cpp) ---
  std::uint32_t ReadPipe(int index, const void* input, std::uint32_t inputSize,
                         std::uint8_t* output, std::uint32_t outputSize, TrafficEntry& entry);
  void BeginFrame(int index);

  // --- Faults and the finger script (sim_faults.cpp) ---
  // Counts the request against every matching entry of a table of refusals (or stalls); true
  // when one of them fires.
  static bool Fires(Refusal (&table)[kMaxFaults], int device, SimKind kind, std::uint8_t request);
  bool Refused(int device, SimKind kind, std::uint8_t request) {
    return Fires(refusals, device, kind, request);
  }
  // True when this request to a live device is to stall.
  bool Stalls(SimHandle handle, std::uint32_t code, const void* input, std::uint32_t inputSize);
  std::uint32_t ShortLimit(int device, std::uint8_t request) const;
  void AddFingerEvent(int index, std::uint32_t poll, bool on);
  // Counts one answered finger-state request and applies the events due at it.
  void CountFingerPoll(int index);

  // --- Traffic log (sim_traffic.cpp) ---
  void Append(const TrafficEntry& entry);

  Device devices[kMaxDevices];
  std::unique_ptr<std::uint8_t[]> frames;
  Handle handles[kMaxHandles];
  SimHandle serial = 0;

  Refusal refusals[kMaxFaults];
  ShortAnswer shorts[kMaxFaults];
  Corruption corruptions[kMaxFaults];
  FingerEvent fingerEvents[kMaxFingerEvents];
  std::uint32_t fingerEventOrder = 0;
  bool faultsOverflowed = false;
  Refusal stalls[kMaxFaults];
  std::uint32_t stallGeneration = 0;

  std::unique_ptr<TrafficEntry[]> log;
  std::size_t logCapacity;
  std::size_t logSize = 0;
  bool logOverflowed = false;

  // What Config, State and LogEntry give for an index that names nothing.
  DeviceConfig sinkConfig;
  SensorState sinkState;
  TrafficEntry noEntry;
};

}  // namespace fpsensor::sim
