// The trace reader on arbitrary files, and the replay port on whatever it accepts. Every input
// is read twice: as it is (the checksums stop most damage at once) and with each record's
// checksum set right, so the fuzzer reaches the field checks behind them. Beyond the sanitizers'
// checks: a trace that is accepted encodes back to the very bytes it was read from, and a replay
// that is asked exactly the recorded calls answers every one without diverging, unless the trace
// itself cannot be asked for (a handle value the replay also gives out, a path with a zero byte,
// data recorded as sent for a request that sends none).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <span>
#include <vector>

#include "trace/replay_port.h"
#include "trace/trace_format.h"

namespace {

using fpsensor::trace::Kind;
using fpsensor::trace::Record;

std::uint32_t Crc32(const std::uint8_t* p, std::size_t n) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) {
      c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    }
  }
  return c ^ 0xFFFFFFFFu;
}

std::vector<std::uint8_t> Resealed(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> bytes(data, data + size);
  std::size_t at = fpsensor::trace::kFileHeaderSize;
  while (at + fpsensor::trace::kRecordHeaderSize <= bytes.size()) {
    std::uint32_t length = 0;
    std::memcpy(&length, bytes.data() + at, 4);  // little-endian host
    if (length < fpsensor::trace::kRecordHeaderSize || length > bytes.size() - at) {
      break;
    }
    std::memset(bytes.data() + at + 28, 0, 4);
    const std::uint32_t crc = Crc32(bytes.data() + at, length);
    std::memcpy(bytes.data() + at + 28, &crc, 4);
    at += length;
  }
  return bytes;
}

void Check(std::span<const std::uint8_t> bytes) {
  const fpsensor::trace::ParseResult parsed = fpsensor::trace::ParseTrace(bytes);
  if (!parsed.ok) {
    if (parsed.error.empty() || !parsed.records.empty()) {
      std::abort();  // a refusal says why and keeps nothing
    }
    return;
  }
  std::vector<std::uint8_t> again = fpsensor::trace::EncodeFileHeader();
  for (const Record& r : parsed.records) {
    const std::vector<std::uint8_t> one = fpsensor::trace::EncodeRecord(r);
    again.insert(again.end(), one.begin(), one.end());
    (void)fpsensor::trace::DescribeRecord(r);
  }
  if (again.size() != bytes.size() || std::memcmp(again.data(), bytes.data(), bytes.size()) != 0) {
    std::abort();
  }
  fpsensor::trace::ReplayPort port(parsed.records, "fuzz", false, {}, [](const std::string&) {});
  std::map<std::uint64_t, fpsensor::platform::DriverHandle> handles;
  bool collided = false;
  for (const Record& r : parsed.records) {
    const auto mapped = [&](std::uint64_t recorded) {
      const auto found = handles.find(recorded);
      if (found != handles.end()) {
        return found->second;
      }
      for (const auto& [from, to] : handles) {
        collided = collided || to == recorded;
      }
      return static_cast<fpsensor::platform::DriverHandle>(recorded);
    };
    switch (r.kind) {
      case Kind::kNote:
        continue;
      case Kind::kOpen: {
        const fpsensor::platform::DriverHandle h = port.Open(r.text.c_str());
        if (r.accepted && h != fpsensor::platform::kInvalidDriverHandle) {
          collided = collided || handles.count(r.handle) != 0;
          handles[r.handle] = h;
        }
        // A path with a zero byte inside is asked for only up to that byte.
        collided = collided || std::strlen(r.text.c_str()) != r.text.size();
        break;
      }
      case Kind::kClose:
        port.Close(mapped(r.handle));
        break;
      case Kind::kControl: {
        std::vector<std::uint8_t> output(r.outputSize);
        if (!r.sent.empty()) {
          output = r.sent;
        }
        port.Control(mapped(r.handle), r.code, r.input.empty() ? nullptr : r.input.data(),
                     static_cast<std::uint32_t>(r.input.size()),
                     output.empty() ? nullptr : output.data(), r.outputSize);
        // Data the device sends back, when recorded, comes back.
        if (!port.Diverged().happened && !r.received.empty() && r.code != 0x22204E &&
            output != r.received) {
          std::abort();
        }
        // The input decides whether the output is sent, so a record that disagrees diverges.
        collided = collided || r.sent.empty() == fpsensor::trace::OutputIsSent(
                                                     r.code, r.input.data(),
                                                     static_cast<std::uint32_t>(r.input.size()));
        break;
      }
    }
  }
  if (!collided && port.Diverged().happened) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Check(std::span<const std::uint8_t>(data, size));
  const std::vector<std::uint8_t> resealed = Resealed(data, size);
  Check(resealed);
  return 0;
}
