// Vendor requests: the fixed form the sensor accepts of each, and what each does to the sensor's
// registers, stored strings, word pairs and flags.
#include <cstring>

#include "sim/sim_model.h"
#include "sim/sim_model_impl.h"

namespace fpsensor::sim {
namespace {

// What the sensor accepts of each vendor request; anything else it stalls.
struct RequestRule {
  std::uint8_t request;
  std::uint8_t direction;
  std::uint16_t minValue;
  std::uint16_t maxValue;
  // An index is checked only from above, so a maximum of 0 admits index 0 alone.
  std::uint16_t maxIndex;
  std::uint32_t length;  // kAnyLength: the caller's
};

// Value ranges include both ends, so equal ends pin one value. Execute indexes the registers and
// strings without checks of its own, so widening a range here also widens what it touches.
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

}  // namespace

// Returns 0 or an error code. A request that fails any check never reaches Execute, so the
// sensor's state stays as it was.
std::uint32_t SimModel::Impl::Vendor(int index, const void* input, std::uint32_t inputSize,
                                     std::uint8_t* output, std::uint32_t outputSize,
                                     TrafficEntry& entry) {
  if (input == nullptr || inputSize != sizeof(VendorRequest)) {
    return kErrorInvalidParameter;
  }
  VendorRequest block{};
  std::memcpy(&block, input, sizeof block);
  // Logged before the remaining checks, so a refused or stalled request still shows what was
  // asked.
  entry.direction = block.direction;
  entry.request = block.request;
  entry.value = Le16(block.value);
  entry.index = Le16(block.index);
  // A null buffer passes only with a size of 0; the copies below rely on that.
  if (block.requestType != kRequestTypeVendor || block.recipient != 0 || block.reserved3 != 0 ||
      block.reserved5 != 0 || (outputSize != 0 && output == nullptr)) {
    return kErrorInvalidParameter;
  }
  const std::size_t shown = outputSize < sizeof entry.data ? outputSize : sizeof entry.data;
  // For a host-to-device request the output buffer holds the data being sent. It is logged before
  // the rule is applied, so a stalled write shows its first bytes too.
  if (block.direction == kDirOut && shown != 0) {
    std::memcpy(entry.data, output, shown);
  }
  // The sensor stalls what it does not know or what breaks the request's fixed form.
  const RequestRule* rule = FindRule(block.request);
  // For example, a string read with value 3 stalls because the maximum is 2, and a flags write of
  // 2 bytes stalls because its length must be 1.
  if (rule == nullptr || block.direction != rule->direction || entry.value < rule->minValue ||
      entry.value > rule->maxValue || entry.index > rule->maxIndex ||
      (rule->length != kAnyLength && outputSize != rule->length)) {
    return kErrorGenFailure;
  }
  // Asked only after the form check, since asking counts the request against the matching
  // refusals; a malformed request uses none of them up.
  if (Refused(index, SimKind::kVendor, block.request)) {
    return kErrorGenFailure;
  }
  std::uint8_t answer[kMaxAnswer] = {};
  std::size_t answered = Execute(index, block, output, outputSize, answer);
  if (block.direction == kDirIn) {
    // The limit cuts the answer after Execute has run, so a shortened finger-state request still
    // counts as a poll.
    const std::uint32_t limit = ShortLimit(index, block.request);
    if (answered > limit) {
      answered = limit;
    }
    // The answer fits the caller's buffer: fixed-length requests return the length their rule
    // demanded, and string reads are already cut to the caller's size. Bytes past the answer are
    // left untouched.
    if (answered != 0) {
      std::memcpy(output, answer, answered);
      std::memcpy(entry.data, answer, answered < sizeof entry.data ? answered : sizeof entry.data);
    }
  }
  return 0;
}

// Relies on Vendor's rule check: the value selects an existing string, and single-byte writes have
// their byte in data[0]. Host-to-device requests return 0.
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
      // Counted first, so that events due at this very poll are applied before the byte is read.
      CountFingerPoll(index);
      answer[0] = s.fingerByte;
      return kFingerStateLength;
    case ReqRegisterWrite:
      s.registers[Le16(block.index)] = data[0];
      return 0;
    case ReqStringRead:
    case ReqStringWrite: {
      const std::size_t block_size = StringBlockSize(value);
      // The rule leaves string lengths open, so the copy stops at the smaller of the caller's
      // length and the block. A longer write loses its tail yet succeeds; a shorter one keeps the
      // old bytes after its end.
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
      // Pair B is left alone, so only ReqReadWordPairA returns what was written.
      std::memcpy(s.wordPairA, data, kWordPairLength);
      return 0;
    case ReqWriteFlags:
      s.flags = data[0];
      return 0;
    case ReqFrameTag:
      std::memcpy(s.tag, data, kFrameTagSize);
      return 0;
    // Not reached through Vendor, as each request in kRules has its case above.
    default:
      return 0;
  }
}

}  // namespace fpsensor::sim
