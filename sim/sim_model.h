// The device simulator's core: a model of the kernel driver and of up to ten attached sensors that
// answers the five control codes exactly as the driver contract says.
//
// The core makes no operating-system call, throws nothing, uses no RTTI, allocates only when it is
// built and does no floating point on the request path, so the same code can later run inside a
// kernel-mode driver. It has no lock: the layer that hosts it serialises every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>

#include "usb/driver_contract.h"

namespace fpsensor::sim {

using SimHandle = std::uintptr_t;
inline constexpr SimHandle kInvalidSimHandle = ~SimHandle{0};

// What Control reports for a request that is to stall; not a Win32 error value. The host holds
// the caller until StallGeneration() changes, then issues the same request again, or until the
// caller's request is cancelled, when it fails with kErrorOperationAborted.
inline constexpr std::uint32_t kSimStallError = 0xE0000001u;

// What a request is, for fault scripting and counting. For kVendor, `request` is the vendor
// request number; for the other kinds it is ignored.
enum class SimKind : std::uint8_t { kOpen, kDescriptor, kReadPipe, kVendor, kLock, kUnlock };

struct DeviceConfig {
  std::uint16_t vendor = 0;
  std::uint16_t product = 0;
  std::uint16_t bcdUsb = kRequiredBcdUsb;
  std::uint16_t bcdDevice = 0x0100;
};

// One logged driver call. `data` holds the first bytes of the request's data: as sent for a
// host-to-device request, as answered for a device-to-host one.
struct TrafficEntry {
  int device = -1;
  SimHandle handle = kInvalidSimHandle;
  SimKind kind = SimKind::kOpen;
  bool accepted = false;
  std::uint8_t direction = 0;
  std::uint8_t request = 0;
  std::uint16_t value = 0;
  std::uint16_t index = 0;
  std::uint32_t length = 0;  // vendor data length, or the bytes a pipe read asked for
  std::uint8_t data[8] = {};
  // The control code, 0 for an Open. A code the driver does not know is logged with kind kVendor
  // and request 0, which no vendor request uses, so Count never counts it.
  std::uint32_t code = 0;
};

// The sensor's state as the requests leave it.
struct SensorState {
  std::uint8_t registers[256] = {};
  bool captureOn = false;
  std::uint32_t prepareCount = 0;
  std::uint8_t fingerByte = 0;  // byte 0 of the finger-state answer: 1 means a finger
  std::uint8_t strings[3][StringBlockSize(0)] = {};
  std::uint8_t wordPairA[kWordPairLength] = {};
  std::uint8_t wordPairB[kWordPairLength] = {};
  std::uint8_t wordPairWritten[kWordPairLength] = {};
  std::uint8_t flags = 0;
  std::uint8_t tag[kFrameTagSize] = {};  // the tag last received with the frame-tag request
  std::uint32_t framesBegun = 0;
};

// Renders the content of each raw frame before the tag is written into it. Called on the request
// path: implementations keep to integer arithmetic and allocate nothing.
class FrameSource {
 public:
  virtual void Render(std::uint8_t* frame, std::size_t size, const SensorState& state) = 0;

 protected:
  ~FrameSource() = default;
};

class SimModel {
 public:
  static constexpr std::size_t kMaxHandles = 64;
  static constexpr std::size_t kMaxFaults = 32;
  static constexpr std::size_t kMaxFingerEvents = 32;

  explicit SimModel(std::size_t logCapacity = 4096);
  ~SimModel();
  SimModel(const SimModel&) = delete;
  SimModel& operator=(const SimModel&) = delete;
  // False when an allocation at construction failed; then nothing else may be called.
  bool Ready() const;

  // --- Devices -----------------------------------------------------------------------------
  // Attaches a device at an index 0 to 9, with a fresh sensor state. Handles of a device that
  // was there before stay stale.
  void Plug(int index, const DeviceConfig& config);
  // Detaches it: its device file no longer opens and its open handles fail every request.
  void Unplug(int index);
  bool Present(int index) const;
  // Descriptor fields may be changed while the device is attached.
  DeviceConfig& Config(int index);
  const DeviceConfig& Config(int index) const;
  SensorState& State(int index);
  const SensorState& State(int index) const;
  // The frame last served by the device, tag and corruption included (kRawFrameSize bytes).
  const std::uint8_t* LastFrame(int index) const;
  // Replaces the built-in test pattern (nullptr restores it). Not owned.
  void SetFrameSource(int index, FrameSource* source);

  // --- Driver side -------------------------------------------------------------------------
  // Open a device file; kInvalidSimHandle and *error set when it does not open.
  SimHandle Open(const char* path, std::uint32_t* error);
  // One control request; false and *error set when refused.
  bool Control(SimHandle handle, std::uint32_t code, const void* input, std::uint32_t inputSize,
               void* output, std::uint32_t outputSize, std::uint32_t* error);
  void Close(SimHandle handle);
  std::size_t OpenHandles() const;

  // --- Faults ------------------------------------------------------------------------------
  // Refuse the nth request of a kind on a device, counted from this call (1 is the next one);
  // nth 0 refuses every such request until the faults are cleared.
  void RefuseNth(int index, SimKind kind, std::uint8_t request, std::uint32_t nth);
  // A device-to-host vendor request answers only `bytes` bytes, leaving the rest of the
  // caller's buffer as it was.
  void AnswerShort(int index, std::uint8_t request, std::uint32_t bytes);
  // Another handle (outside this process, say) holds the exclusive-access lock.
  void HoldLockElsewhere(int index, bool hold);
  // XOR a byte of every frame served from now on, after the tag is written.
  void CorruptFrame(int index, std::size_t offset, std::uint8_t mask);
  // The nth request of a kind on a device (counted as RefuseNth counts; 0: every such request)
  // stalls: Control does nothing else, logs nothing and reports kSimStallError.
  void StallNth(int index, SimKind kind, std::uint8_t request, std::uint32_t nth);
  // Drops every stall fault and moves StallGeneration on, so stalled requests are issued again.
  // Unplugging a device releases too: the stalled requests of that device then fail as for an
  // unplugged device.
  void ReleaseStalls();
  std::uint32_t StallGeneration() const;
  // Also releases the stalls.
  void ClearFaults();
  // True when a fault or a finger event was dropped because its table (kMaxFaults entries of
  // each sort of fault, kMaxFingerEvents finger events) was full.
  bool FaultsOverflowed() const;

  // --- Finger ------------------------------------------------------------------------------
  // Puts the finger on the sensor or lifts it at once.
  void SetFinger(int index, bool on);
  // Puts the finger on (or lifts it) at the poll-th finger-state request that the device answers
  // from this call on (1 is the next one): that answer and the later ones see the new state; 0
  // acts at once. Refused requests are not answered and do not count. Events at the same poll
  // act in the order they were scripted.
  void FingerOnAtPoll(int index, std::uint32_t poll);
  void FingerOffAtPoll(int index, std::uint32_t poll);
  // The finger state changes at each of these polls (in increasing order), counted as above,
  // starting from the state it has now: with no finger on, the first puts it on, the second
  // lifts it, and so on.
  void ScriptFinger(int index, std::initializer_list<std::uint32_t> polls);
  // Drops the device's finger events that have not yet acted; ClearFaults leaves them.
  void ClearFingerScript(int index);
  // Finger-state requests the device has answered since the model was built (replugging does not
  // restart the count).
  std::uint32_t FingerPolls(int index) const;

  // --- Traffic log -------------------------------------------------------------------------
  std::size_t LogSize() const;
  const TrafficEntry& LogEntry(std::size_t i) const;
  // True when entries were lost because the log was full.
  bool LogOverflowed() const;
  void ClearLog();
  // Logged calls of a kind (for kVendor, of one request number) on a device, accepted or not.
  std::size_t Count(int index, SimKind kind, std::uint8_t request = 0) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace fpsensor::sim
