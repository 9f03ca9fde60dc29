#include "sim/sim_model.h"

#include <cstring>

namespace fpsensor::sim {
namespace {

// Errors the model gives that the library never looks for.
constexpr std::uint32_t kErrorInvalidFunction = 1;   // a control code the driver does not know
constexpr std::uint32_t kErrorTooManyOpenFiles = 4;  // the handle table is full

// A handle is a serial number above the slot of the handle table, so a closed handle whose slot
// was reused does not reach the new owner.
constexpr unsigned kSlotBits = 6;
static_assert((std::size_t{1} << kSlotBits) == SimModel::kMaxHandles);
constexpr SimHandle kSlotMask = (SimHandle{1} << kSlotBits) - 1;
// Serials run 1..kSerialMax: a handle is never 0 nor all bits set.
constexpr SimHandle kSerialMax = (kInvalidSimHandle >> kSlotBits) - 1;

constexpr std::uint32_t kAnyLength = ~std::uint32_t{0};

// What the sensor accepts of each vendor request; anything else it stalls.
struct RequestRule {
  std::uint8_t request;
  std::uint8_t direction;
  std::uint16_t minValue;
  std::uint16_t maxValue;
  std::uint16_t maxIndex;
  std::uint32_t length;  // kAnyLength: the caller's
};

constexpr RequestRule kRules[] = {
    {ReqFrameBegin, kDirOut, kFrameBeginValue, kFrameBeginValue, 0, 0},
    {ReqFrameEnd, kDirOut, 0, 0, 0, 0},
    {ReqPrepare, kDirOut, 1, 1, 0, 0},
    {ReqCaptureSwitch, kDirOut, 0, 1, 0, 0},
    {ReqFingerState, kDirIn, kFingerStateValue, kFingerStateValue, 0, kFingerStateLength},
    {ReqRegisterWrite, kDirOut, kRegisterWriteValue, kRegisterWriteValue, 255, 1},
    {ReqStringRead, kDirIn, 0, 2, 0, kAnyLength},
    {ReqStringWrite, kDirOut, 0, 2, 0, kAnyLength},
    {ReqReadWordPairA, kDirIn, 0, 0, 0, kWordPairLength},
    {ReqWriteWordPair, kDirOut, 0, 0, 0, kWordPairLength},
    {ReqReadWordPairB, kDirIn, 0, 0, 0, kWordPairLength},
    {ReqWriteFlags, kDirOut, 0, 0, 0, 1},
    {ReqFrameTag, kDirOut, 0, 0, 0, kFrameTagSize},
};

const RequestRule* FindRule(std::uint8_t request) {
  for (const RequestRule& rule : kRules) {
    if (rule.request == request) {
      return &rule;
    }
  }
  return nullptr;
}

// The longest device-to-host answer: a stored-string block.
constexpr std::size_t kMaxAnswer = StringBlockSize(0);

bool KindOfCode(std::uint32_t code, SimKind* kind) {
  switch (code) {
    case IoctlGetDeviceDescriptor:
      *kind = SimKind::kDescriptor;
      return true;
    case IoctlReadPipe:
      *kind = SimKind::kReadPipe;
      return true;
    case IoctlVendorRequest:
      *kind = SimKind::kVendor;
      return true;
    case IoctlLockDevice:
      *kind = SimKind::kLock;
      return true;
    case IoctlUnlockDevice:
      *kind = SimKind::kUnlock;
      return true;
    default:
      return false;
  }
}

std::uint32_t CodeOfKind(SimKind kind) {
  switch (kind) {
    case SimKind::kOpen:
      return 0;
    case SimKind::kDescriptor:
      return IoctlGetDeviceDescriptor;
    case SimKind::kReadPipe:
      return IoctlReadPipe;
    case SimKind::kVendor:
      return IoctlVendorRequest;
    case SimKind::kLock:
      return IoctlLockDevice;
    case SimKind::kUnlock:
      return IoctlUnlockDevice;
  }
  return 0;
}

void PutLe16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

std::uint16_t Le16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

// The device index of a device-file path, or -1 when the path is not one. Only the form the
// library prints is accepted: the prefix, then an unsigned 16-bit decimal without leading zeros.
long ParsePath(const char* path) {
  constexpr std::size_t prefix = sizeof kDevicePathPrefix - 1;
  if (path == nullptr || std::strncmp(path, kDevicePathPrefix, prefix) != 0) {
    return -1;
  }
  const char* digits = path + prefix;
  long value = 0;
  std::size_t count = 0;
  for (; digits[count] != '\0'; ++count) {
    const char c = digits[count];
    if (c < '0' || c > '9' || count == 5 || (count == 1 && digits[0] == '0')) {
      return -1;
    }
    value = value * 10 + (c - '0');
  }
  return count == 0 || value > 0xFFFF ? -1 : value;
}

// The built-in frame content: a hash of the sample position and the frame number, so every
// sample is known, no two frames are alike and a misplaced chunk shows.
void RenderTestPattern(std::uint8_t* frame, std::uint32_t frameNumber) {
  for (std::size_t i = 0; i < kRawFrameSize; ++i) {
    std::uint32_t x = static_cast<std::uint32_t>(i) * 2654435761u ^ frameNumber * 0x9E3779B9u;
    x ^= x >> 15;
    x *= 0x2C1B3C6Du;
    frame[i] = static_cast<std::uint8_t>(x >> 24);
  }
}

}  // namespace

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

  explicit Impl(std::size_t capacity)
      : frames(new std::uint8_t[kMaxDevices * kRawFrameSize]()),
        log(new TrafficEntry[capacity > 0 ? capacity : 1]),
        logCapacity(capacity) {
    for (int i = 0; i < kMaxDevices; ++i) {
      devices[i].frame = frames.get() + static_cast<std::size_t>(i) * kRawFrameSize;
    }
  }

  static bool ValidIndex(int index) { return index >= 0 && index < kMaxDevices; }

  Handle* FindHandle(SimHandle value) {
    Handle& h = handles[value & kSlotMask];
    return h.used && h.value == value ? &h : nullptr;
  }

  // Counts the request against every matching entry of a table of refusals (or stalls); true
  // when one of them fires.
  static bool Fires(Refusal (&table)[kMaxFaults], int device, SimKind kind, std::uint8_t request) {
    bool refused = false;
    for (Refusal& r : table) {
      if (!r.used || r.device != device || r.kind != kind ||
          (kind == SimKind::kVendor && r.request != request)) {
        continue;
      }
      if (r.every) {
        refused = true;
      } else if (--r.remaining == 0) {
        refused = true;
        r.used = false;
      }
    }
    return refused;
  }
  bool Refused(int device, SimKind kind, std::uint8_t request) {
    return Fires(refusals, device, kind, request);
  }
  // True when this request to a live device is to stall.
  bool Stalls(SimHandle handle, std::uint32_t code, const void* input, std::uint32_t inputSize);

  std::uint32_t ShortLimit(int device, std::uint8_t request) const {
    for (const ShortAnswer& s : shorts) {
      if (s.used && s.device == device && s.request == request) {
        return s.bytes;
      }
    }
    return kAnyLength;
  }

  void Append(const TrafficEntry& entry) {
    if (logSize == logCapacity) {
      logOverflowed = true;
      return;
    }
    log[logSize++] = entry;
  }

  std::uint32_t Open(const char* path, TrafficEntry& entry, SimHandle* handle);
  std::uint32_t Control(SimHandle handle, std::uint32_t code, const void* input,
                        std::uint32_t inputSize, void* output, std::uint32_t outputSize,
                        TrafficEntry& entry);
  std::uint32_t Descriptor(int index, const void* input, std::uint32_t inputSize,
                           std::uint8_t* output, std::uint32_t outputSize, TrafficEntry& entry);
  std::uint32_t ReadPipe(int index, const void* input, std::uint32_t inputSize,
                         std::uint8_t* output, std::uint32_t outputSize, TrafficEntry& entry);
  std::uint32_t Vendor(int index, const void* input, std::uint32_t inputSize, std::uint8_t* output,
                       std::uint32_t outputSize, TrafficEntry& entry);
  // Carries out an accepted vendor request; device-to-host requests put their answer in `answer`
  // and return its length.
  std::size_t Execute(int index, const VendorRequest& block, const std::uint8_t* data,
                      std::uint32_t length, std::uint8_t (&answer)[kMaxAnswer]);
  void BeginFrame(int index);
  std::uint32_t Lock(int index, SimHandle handle, bool lock);
  void AddFingerEvent(int index, std::uint32_t poll, bool on);
  // Counts one answered finger-state request and applies the events due at it.
  void CountFingerPoll(int index);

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

std::uint32_t SimModel::Impl::Open(const char* path, TrafficEntry& entry, SimHandle* handle) {
  const long parsed = ParsePath(path);
  entry.device = static_cast<int>(parsed);
  if (parsed < 0 || parsed >= kMaxDevices || !devices[parsed].present) {
    return kErrorFileNotFound;
  }
  const int index = static_cast<int>(parsed);
  if (Refused(index, SimKind::kOpen, 0)) {
    return kErrorGenFailure;
  }
  for (std::size_t slot = 0; slot < kMaxHandles; ++slot) {
    Handle& h = handles[slot];
    if (h.used) {
      continue;
    }
    serial = serial % kSerialMax + 1;
    h.used = true;
    h.value = (serial << kSlotBits) | slot;
    h.device = index;
    h.generation = devices[index].generation;
    *handle = h.value;
    entry.handle = h.value;
    return 0;
  }
  return kErrorTooManyOpenFiles;
}

std::uint32_t SimModel::Impl::Control(SimHandle handle, std::uint32_t code, const void* input,
                                      std::uint32_t inputSize, void* output,
                                      std::uint32_t outputSize, TrafficEntry& entry) {
  entry.handle = handle;
  entry.code = code;
  entry.length = outputSize;
  const bool known = KindOfCode(code, &entry.kind);
  Handle* h = FindHandle(handle);
  if (h == nullptr) {
    return kErrorInvalidHandle;
  }
  entry.device = h->device;
  if (!known) {
    entry.kind = SimKind::kVendor;
    return kErrorInvalidFunction;
  }
  const Device& d = devices[h->device];
  if (!d.present || d.generation != h->generation) {
    return kErrorDeviceNotConnected;
  }
  auto* out = static_cast<std::uint8_t*>(output);
  switch (entry.kind) {
    case SimKind::kDescriptor:
      return Descriptor(h->device, input, inputSize, out, outputSize, entry);
    case SimKind::kReadPipe:
      return ReadPipe(h->device, input, inputSize, out, outputSize, entry);
    case SimKind::kVendor:
      return Vendor(h->device, input, inputSize, out, outputSize, entry);
    case SimKind::kLock:
    case SimKind::kUnlock:
      if (inputSize != 0 || outputSize != 0) {
        return kErrorInvalidParameter;
      }
      return Lock(h->device, handle, entry.kind == SimKind::kLock);
    case SimKind::kOpen:
      break;
  }
  return kErrorInvalidFunction;
}

std::uint32_t SimModel::Impl::Descriptor(int index, const void* input, std::uint32_t inputSize,
                                         std::uint8_t* output, std::uint32_t outputSize,
                                         TrafficEntry& entry) {
  // The input is not needed; the only one allowed besides none is the output buffer itself.
  if (output == nullptr || outputSize < kDeviceDescriptorSize ||
      (inputSize != 0 && (input != output || inputSize > outputSize))) {
    return kErrorInvalidParameter;
  }
  if (Refused(index, SimKind::kDescriptor, 0)) {
    return kErrorGenFailure;
  }
  const DeviceConfig& c = devices[index].config;
  std::uint8_t desc[kDeviceDescriptorSize] = {};
  desc[0] = kDeviceDescriptorSize;  // bLength
  desc[1] = 1;                      // bDescriptorType: device
  PutLe16(desc + kDescBcdUsb, c.bcdUsb);
  desc[4] = 0xFF;  // bDeviceClass: vendor-specific
  desc[7] = 64;    // bMaxPacketSize0
  PutLe16(desc + kDescVendor, c.vendor);
  PutLe16(desc + kDescProduct, c.product);
  PutLe16(desc + kDescBcdDevice, c.bcdDevice);
  desc[14] = 1;  // iManufacturer
  desc[15] = 2;  // iProduct
  desc[17] = 1;  // bNumConfigurations
  std::memcpy(output, desc, sizeof desc);
  std::memcpy(entry.data, desc, sizeof entry.data);
  return 0;
}

std::uint32_t SimModel::Impl::ReadPipe(int index, const void* input, std::uint32_t inputSize,
                                       std::uint8_t* output, std::uint32_t outputSize,
                                       TrafficEntry& entry) {
  static const std::uint8_t kPipeZero[kPipeInputSize] = {};
  if (input == nullptr || inputSize != kPipeInputSize ||
      std::memcmp(input, kPipeZero, kPipeInputSize) != 0 || output == nullptr || outputSize == 0 ||
      outputSize > kMaxPipeRead) {
    return kErrorInvalidParameter;
  }
  if (Refused(index, SimKind::kReadPipe, 0)) {
    return kErrorGenFailure;
  }
  Device& d = devices[index];
  if (!d.frameOpen || outputSize > kRawFrameSize - d.cursor) {
    return kErrorGenFailure;
  }
  std::memcpy(output, d.frame + d.cursor, outputSize);
  d.cursor += outputSize;
  std::memcpy(entry.data, output, outputSize < sizeof entry.data ? outputSize : sizeof entry.data);
  return 0;
}

std::uint32_t SimModel::Impl::Vendor(int index, const void* input, std::uint32_t inputSize,
                                     std::uint8_t* output, std::uint32_t outputSize,
                                     TrafficEntry& entry) {
  if (input == nullptr || inputSize != sizeof(VendorRequest)) {
    return kErrorInvalidParameter;
  }
  VendorRequest block{};
  std::memcpy(&block, input, sizeof block);
  entry.direction = block.direction;
  entry.request = block.request;
  entry.value = Le16(block.value);
  entry.index = Le16(block.index);
  if (block.requestType != kRequestTypeVendor || block.recipient != 0 || block.reserved3 != 0 ||
      block.reserved5 != 0 || (outputSize != 0 && output == nullptr)) {
    return kErrorInvalidParameter;
  }
  const std::size_t shown = outputSize < sizeof entry.data ? outputSize : sizeof entry.data;
  if (block.direction == kDirOut && shown != 0) {
    std::memcpy(entry.data, output, shown);
  }
  // The sensor stalls what it does not know or what breaks the request's fixed form.
  const RequestRule* rule = FindRule(block.request);
  if (rule == nullptr || block.direction != rule->direction || entry.value < rule->minValue ||
      entry.value > rule->maxValue || entry.index > rule->maxIndex ||
      (rule->length != kAnyLength && outputSize != rule->length)) {
    return kErrorGenFailure;
  }
  if (Refused(index, SimKind::kVendor, block.request)) {
    return kErrorGenFailure;
  }
  std::uint8_t answer[kMaxAnswer] = {};
  std::size_t answered = Execute(index, block, output, outputSize, answer);
  if (block.direction == kDirIn) {
    const std::uint32_t limit = ShortLimit(index, block.request);
    if (answered > limit) {
      answered = limit;
    }
    if (answered != 0) {
      std::memcpy(output, answer, answered);
      std::memcpy(entry.data, answer, answered < sizeof entry.data ? answered : sizeof entry.data);
    }
  }
  return 0;
}

std::size_t SimModel::Impl::Execute(int index, const VendorRequest& block, const std::uint8_t* data,
                                    std::uint32_t length, std::uint8_t (&answer)[kMaxAnswer]) {
  Device& d = devices[index];
  SensorState& s = d.state;
  const std::uint16_t value = Le16(block.value);
  switch (block.request) {
    case ReqFrameBegin:
      BeginFrame(index);
      return 0;
    case ReqFrameEnd:
      d.frameOpen = false;
      return 0;
    case ReqPrepare:
      ++s.prepareCount;
      return 0;
    case ReqCaptureSwitch:
      s.captureOn = value == 1;
      return 0;
    case ReqFingerState:
      CountFingerPoll(index);
      answer[0] = s.fingerByte;
      return kFingerStateLength;
    case ReqRegisterWrite:
      s.registers[Le16(block.index)] = data[0];
      return 0;
    case ReqStringRead:
    case ReqStringWrite: {
      const std::size_t block_size = StringBlockSize(value);
      const std::size_t n = length < block_size ? length : block_size;
      if (block.request == ReqStringRead) {
        std::memcpy(answer, s.strings[value], n);
        return n;
      }
      std::memcpy(s.strings[value], data, n);
      return 0;
    }
    case ReqReadWordPairA:
      std::memcpy(answer, s.wordPairA, kWordPairLength);
      return kWordPairLength;
    case ReqReadWordPairB:
      std::memcpy(answer, s.wordPairB, kWordPairLength);
      return kWordPairLength;
    case ReqWriteWordPair:
      // The sensor keeps the written pair where the first read finds it.
      std::memcpy(s.wordPairWritten, data, kWordPairLength);
      std::memcpy(s.wordPairA, data, kWordPairLength);
      return 0;
    case ReqWriteFlags:
      s.flags = data[0];
      return 0;
    case ReqFrameTag:
      std::memcpy(s.tag, data, kFrameTagSize);
      return 0;
    default:
      return 0;
  }
}

void SimModel::Impl::BeginFrame(int index) {
  Device& d = devices[index];
  ++d.state.framesBegun;
  if (d.source != nullptr) {
    d.source->Render(d.frame, kRawFrameSize, d.state);
  } else {
    RenderTestPattern(d.frame, d.state.framesBegun);
  }
  WriteTagIntoFrame(d.frame, d.state.tag);
  for (const Corruption& c : corruptions) {
    if (c.used && c.device == index) {
      d.frame[c.offset] ^= c.mask;
    }
  }
  d.frameOpen = true;
  d.cursor = 0;
}

std::uint32_t SimModel::Impl::Lock(int index, SimHandle handle, bool lock) {
  if (Refused(index, lock ? SimKind::kLock : SimKind::kUnlock, 0)) {
    return kErrorGenFailure;
  }
  Device& d = devices[index];
  if (lock) {
    // The same handle may lock again; any other waits for the holder.
    if (d.heldElsewhere || (d.lockHolder != kInvalidSimHandle && d.lockHolder != handle)) {
      return kErrorBusy;
    }
    d.lockHolder = handle;
    return 0;
  }
  if (d.lockHolder == handle) {
    d.lockHolder = kInvalidSimHandle;
    return 0;
  }
  // Only the holder releases a held lock; releasing a free one changes nothing.
  if (d.heldElsewhere || d.lockHolder != kInvalidSimHandle) {
    return kErrorBusy;
  }
  return 0;
}

void SimModel::Impl::AddFingerEvent(int index, std::uint32_t poll, bool on) {
  if (!ValidIndex(index)) {
    return;
  }
  if (poll == 0) {
    devices[index].state.fingerByte = on ? 1 : 0;
    return;
  }
  for (FingerEvent& e : fingerEvents) {
    if (!e.used) {
      e = FingerEvent{true, index, devices[index].fingerPolls + poll, fingerEventOrder++, on};
      return;
    }
  }
  faultsOverflowed = true;
}

void SimModel::Impl::CountFingerPoll(int index) {
  Device& d = devices[index];
  ++d.fingerPolls;
  // Due events act in scripting order; each pass takes the oldest one left.
  for (;;) {
    FingerEvent* due = nullptr;
    for (FingerEvent& e : fingerEvents) {
      if (e.used && e.device == index && e.atPoll == d.fingerPolls &&
          (due == nullptr || e.order < due->order)) {
        due = &e;
      }
    }
    if (due == nullptr) {
      return;
    }
    d.state.fingerByte = due->on ? 1 : 0;
    due->used = false;
  }
}

// --- Stalls ---------------------------------------------------------------------------------

bool SimModel::Impl::Stalls(SimHandle handle, std::uint32_t code, const void* input,
                            std::uint32_t inputSize) {
  SimKind kind = SimKind::kOpen;
  const Handle* h = FindHandle(handle);
  if (h == nullptr || !KindOfCode(code, &kind)) {
    return false;
  }
  const Device& d = devices[h->device];
  if (!d.present || d.generation != h->generation) {
    return false;
  }
  std::uint8_t request = 0;
  if (kind == SimKind::kVendor) {
    if (input == nullptr || inputSize != sizeof(VendorRequest)) {
      return false;
    }
    VendorRequest block{};
    std::memcpy(&block, input, sizeof block);
    request = block.request;
  }
  return Fires(stalls, h->device, kind, request);
}

void SimModel::StallNth(int index, SimKind kind, std::uint8_t request, std::uint32_t nth) {
  for (Impl::Refusal& r : impl_->stalls) {
    if (!r.used) {
      r = Impl::Refusal{true, index, kind, request, nth == 0, nth};
      return;
    }
  }
  impl_->faultsOverflowed = true;
}

void SimModel::ReleaseStalls() {
  for (auto& r : impl_->stalls) {
    r = Impl::Refusal{};
  }
  ++impl_->stallGeneration;
}

std::uint32_t SimModel::StallGeneration() const {
  return impl_->stallGeneration;
}

// --------------------------------------------------------------------------------------------

SimModel::SimModel(std::size_t logCapacity) : impl_(new Impl(logCapacity)) {}

SimModel::~SimModel() = default;

void SimModel::Plug(int index, const DeviceConfig& config) {
  if (!Impl::ValidIndex(index)) {
    return;
  }
  Impl::Device& d = impl_->devices[index];
  ++d.generation;
  d.present = true;
  d.config = config;
  d.state = SensorState{};
  d.frameOpen = false;
  d.cursor = 0;
  d.lockHolder = kInvalidSimHandle;
  std::memset(d.frame, 0, kRawFrameSize);
}

void SimModel::Unplug(int index) {
  if (!Impl::ValidIndex(index)) {
    return;
  }
  Impl::Device& d = impl_->devices[index];
  ++d.generation;
  d.present = false;
  ++impl_->stallGeneration;  // its stalled requests are issued again, and fail
}

bool SimModel::Present(int index) const {
  return Impl::ValidIndex(index) && impl_->devices[index].present;
}

DeviceConfig& SimModel::Config(int index) {
  return Impl::ValidIndex(index) ? impl_->devices[index].config : impl_->sinkConfig;
}

SensorState& SimModel::State(int index) {
  return Impl::ValidIndex(index) ? impl_->devices[index].state : impl_->sinkState;
}

const SensorState& SimModel::State(int index) const {
  return Impl::ValidIndex(index) ? impl_->devices[index].state : impl_->sinkState;
}

const std::uint8_t* SimModel::LastFrame(int index) const {
  return Impl::ValidIndex(index) ? impl_->devices[index].frame : nullptr;
}

void SimModel::SetFrameSource(int index, FrameSource* source) {
  if (Impl::ValidIndex(index)) {
    impl_->devices[index].source = source;
  }
}

SimHandle SimModel::Open(const char* path, std::uint32_t* error) {
  TrafficEntry entry;
  SimHandle handle = kInvalidSimHandle;
  const std::uint32_t result = impl_->Open(path, entry, &handle);
  entry.accepted = result == 0;
  impl_->Append(entry);
  if (result != 0 && error != nullptr) {
    *error = result;
  }
  return handle;
}

bool SimModel::Control(SimHandle handle, std::uint32_t code, const void* input,
                       std::uint32_t inputSize, void* output, std::uint32_t outputSize,
                       std::uint32_t* error) {
  if (impl_->Stalls(handle, code, input, inputSize)) {
    if (error != nullptr) {
      *error = kSimStallError;
    }
    return false;
  }
  TrafficEntry entry;
  const std::uint32_t result =
      impl_->Control(handle, code, input, inputSize, output, outputSize, entry);
  entry.accepted = result == 0;
  impl_->Append(entry);
  if (result != 0 && error != nullptr) {
    *error = result;
  }
  return result == 0;
}

void SimModel::Close(SimHandle handle) {
  Impl::Handle* h = impl_->FindHandle(handle);
  if (h == nullptr) {
    return;
  }
  Impl::Device& d = impl_->devices[h->device];
  if (d.generation == h->generation && d.lockHolder == handle) {
    d.lockHolder = kInvalidSimHandle;
  }
  *h = Impl::Handle{};
}

std::size_t SimModel::OpenHandles() const {
  std::size_t n = 0;
  for (const Impl::Handle& h : impl_->handles) {
    n += h.used ? 1 : 0;
  }
  return n;
}

void SimModel::RefuseNth(int index, SimKind kind, std::uint8_t request, std::uint32_t nth) {
  for (Impl::Refusal& r : impl_->refusals) {
    if (!r.used) {
      r = Impl::Refusal{true, index, kind, request, nth == 0, nth};
      return;
    }
  }
  impl_->faultsOverflowed = true;
}

void SimModel::AnswerShort(int index, std::uint8_t request, std::uint32_t bytes) {
  Impl::ShortAnswer* free = nullptr;
  for (Impl::ShortAnswer& s : impl_->shorts) {
    if (s.used && s.device == index && s.request == request) {
      s.bytes = bytes;
      return;
    }
    if (!s.used && free == nullptr) {
      free = &s;
    }
  }
  if (free == nullptr) {
    impl_->faultsOverflowed = true;
    return;
  }
  *free = Impl::ShortAnswer{true, index, request, bytes};
}

void SimModel::HoldLockElsewhere(int index, bool hold) {
  if (Impl::ValidIndex(index)) {
    impl_->devices[index].heldElsewhere = hold;
  }
}

void SimModel::CorruptFrame(int index, std::size_t offset, std::uint8_t mask) {
  if (offset >= kRawFrameSize) {
    return;
  }
  for (Impl::Corruption& c : impl_->corruptions) {
    if (!c.used) {
      c = Impl::Corruption{true, index, offset, mask};
      return;
    }
  }
  impl_->faultsOverflowed = true;
}

void SimModel::ClearFaults() {
  for (auto& r : impl_->refusals) {
    r = Impl::Refusal{};
  }
  for (auto& s : impl_->shorts) {
    s = Impl::ShortAnswer{};
  }
  for (auto& c : impl_->corruptions) {
    c = Impl::Corruption{};
  }
  for (auto& d : impl_->devices) {
    d.heldElsewhere = false;
  }
  impl_->faultsOverflowed = false;
  ReleaseStalls();
}

bool SimModel::FaultsOverflowed() const {
  return impl_->faultsOverflowed;
}

void SimModel::SetFinger(int index, bool on) {
  impl_->AddFingerEvent(index, 0, on);
}

void SimModel::FingerOnAtPoll(int index, std::uint32_t poll) {
  impl_->AddFingerEvent(index, poll, true);
}

void SimModel::FingerOffAtPoll(int index, std::uint32_t poll) {
  impl_->AddFingerEvent(index, poll, false);
}

void SimModel::ScriptFinger(int index, std::initializer_list<std::uint32_t> polls) {
  if (!Impl::ValidIndex(index)) {
    return;
  }
  bool on = impl_->devices[index].state.fingerByte == 1;
  for (const std::uint32_t poll : polls) {
    on = !on;
    impl_->AddFingerEvent(index, poll, on);
  }
}

void SimModel::ClearFingerScript(int index) {
  for (Impl::FingerEvent& e : impl_->fingerEvents) {
    if (e.device == index) {
      e = Impl::FingerEvent{};
    }
  }
}

std::uint32_t SimModel::FingerPolls(int index) const {
  return Impl::ValidIndex(index) ? impl_->devices[index].fingerPolls : 0;
}

std::size_t SimModel::LogSize() const {
  return impl_->logSize;
}

const TrafficEntry& SimModel::LogEntry(std::size_t i) const {
  return i < impl_->logSize ? impl_->log[i] : impl_->noEntry;
}

bool SimModel::LogOverflowed() const {
  return impl_->logOverflowed;
}

void SimModel::ClearLog() {
  impl_->logSize = 0;
  impl_->logOverflowed = false;
}

std::size_t SimModel::Count(int index, SimKind kind, std::uint8_t request) const {
  const std::uint32_t code = CodeOfKind(kind);
  std::size_t n = 0;
  for (std::size_t i = 0; i < impl_->logSize; ++i) {
    const TrafficEntry& e = impl_->log[i];
    if (e.device == index && e.code == code && e.kind == kind &&
        (kind != SimKind::kVendor || e.request == request)) {
      ++n;
    }
  }
  return n;
}

}  // namespace fpsensor::sim
