/*
 * Carries decoded control records into calls on the model, and model state back into records. The
 * Apply functions check the index themselves and answer an error value; the query and the log read
 * only copy out, and leave the checks of index and buffer size to the caller. Nothing is kept here
 * between calls: the state lives in the model the host passes in.
 */
#include "sim/control_records.h"

#include <cstring>

namespace fpsensor::sim::control {

// Unlike the finger and the detach, this accepts an index with no sensor attached.
std::uint32_t ApplyFault(SimModel& model, const FaultRecord& r) {
  if (!ValidIndex(r.index)) {
    return kErrorInvalidParameter;
  }
  const int index = static_cast<int>(r.index);
  switch (r.fault) {
    case kFaultRefuse:
      if (r.kind > kKindUnlock) {
        return kErrorInvalidParameter;
      }
      model.RefuseNth(index, static_cast<SimKind>(r.kind), r.request, r.nth);
      break;
    case kFaultAnswerShort:
      model.AnswerShort(index, r.request, r.nth);
      break;
    case kFaultHoldLock:
      model.HoldLockElsewhere(index, r.nth != 0);
      break;
    case kFaultCorrupt:
      if (r.nth >= kRawFrameSize) {
        return kErrorInvalidParameter;
      }
      model.CorruptFrame(index, r.nth, r.mask);
      break;
    case kFaultStall:
      // Opening can be refused but not stalled: kinds 0 to 5 pass for a refusal, 1 to 5 here. The
      // kStallIgnoresCancel flag in mask is not read here; the kernel driver acts on it once this
      // returns 0.
      if (r.kind > kKindUnlock || r.kind == kKindOpen) {
        return kErrorInvalidParameter;
      }
      model.StallNth(index, static_cast<SimKind>(r.kind), r.request, r.nth);
      break;
    default:
      return kErrorInvalidParameter;
  }
  return model.FaultsOverflowed() ? kErrorNoResources : 0;
}

std::uint32_t ApplyFinger(SimModel& model, const FingerRecord& r) {
  if (!ValidIndex(r.index)) {
    return kErrorInvalidParameter;
  }
  const int index = static_cast<int>(r.index);
  if (!model.Present(index)) {
    return kErrorDeviceNotConnected;
  }
  if (r.poll == 0) {
    model.SetFinger(index, r.on != 0);
  } else if (r.on != 0) {
    model.FingerOnAtPoll(index, r.poll);
  } else {
    model.FingerOffAtPoll(index, r.poll);
  }
  return model.FaultsOverflowed() ? kErrorNoResources : 0;
}

std::uint32_t ApplyDetach(SimModel& model, const IndexRecord& r) {
  if (!ValidIndex(r.index)) {
    return kErrorInvalidParameter;
  }
  const int index = static_cast<int>(r.index);
  if (!model.Present(index)) {
    return kErrorDeviceNotConnected;
  }
  model.Unplug(index);
  return 0;
}

void QueryModel(const SimModel& model, int index, QueryRecord& q) {
  const SensorState& s = model.State(index);
  // Clears the host's fields too, so a host fills them in after this call.
  q = QueryRecord{};
  q.present = model.Present(index) ? 1 : 0;
  q.fingerByte = s.fingerByte;
  q.captureOn = s.captureOn ? 1 : 0;
  const DeviceConfig& c = model.Config(index);
  q.vendor = c.vendor;
  q.product = c.product;
  // High 0x01 and low 0x2C give 0x012C, 300.
  q.exposure = static_cast<std::uint16_t>((s.registers[kRegExposureHigh] << 8) |
                                          s.registers[kRegExposureLow]);
  q.gain = s.registers[kRegGain];
  q.fingerPolls = model.FingerPolls(index);
  q.framesBegun = s.framesBegun;
  q.openHandles = static_cast<std::uint32_t>(model.OpenHandles());
}

std::uint32_t ReadLog(const SimModel& model, std::uint32_t first, std::uint8_t* out,
                      std::uint32_t outputSize) {
  LogHeader header{};
  header.total = static_cast<std::uint32_t>(model.LogSize());
  header.overflowed = model.LogOverflowed() ? 1 : 0;
  // An outputSize below the header's 12 bytes would wrap round to a huge room, so callers refuse
  // it first. With 100 bytes, 88 / 28 leaves room for 3 records, and a log that has them returns
  // 96 bytes.
  const std::size_t room = (outputSize - sizeof header) / sizeof(LogRecord);
  std::size_t n = 0;
  // A first at or past the end copies no entry; the header still gives the total.
  for (std::size_t i = first; i < model.LogSize() && n < room; ++i, ++n) {
    const TrafficEntry& e = model.LogEntry(i);
    LogRecord r{};
    r.device = static_cast<std::int8_t>(e.device);
    r.kind = static_cast<std::uint8_t>(e.kind);
    r.accepted = e.accepted ? 1 : 0;
    r.direction = e.direction;
    r.request = e.request;
    r.value = e.value;
    r.index = e.index;
    r.length = e.length;
    r.code = e.code;
    std::memcpy(r.data, e.data, sizeof r.data);
    std::memcpy(out + sizeof header + n * sizeof r, &r, sizeof r);
  }
  header.returned = static_cast<std::uint32_t>(n);
  std::memcpy(out, &header, sizeof header);
  return static_cast<std::uint32_t>(sizeof header + n * sizeof(LogRecord));
}

}  // namespace fpsensor::sim::control
