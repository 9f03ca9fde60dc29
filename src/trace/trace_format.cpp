#include "trace/trace_format.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "usb/driver_contract.h"

namespace fpsensor::trace {
namespace {

// CRC-32 (the IEEE polynomial, reflected), over each record so damage is found where it is.
constexpr std::array<std::uint32_t, 256> MakeCrcTable() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t n = 0; n < 256; ++n) {
    std::uint32_t c = n;
    for (int k = 0; k < 8; ++k) {
      c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    }
    table[n] = c;
  }
  return table;
}
constexpr std::array<std::uint32_t, 256> kCrcTable = MakeCrcTable();

// Carries on a CRC over more bytes: start with 0xFFFFFFFF, end by inverting.
std::uint32_t CrcOver(std::uint32_t c, std::span<const std::uint8_t> bytes) {
  for (const std::uint8_t b : bytes) {
    c = kCrcTable[(c ^ b) & 0xFF] ^ (c >> 8);
  }
  return c;
}

std::uint32_t Crc32(std::span<const std::uint8_t> bytes) {
  return CrcOver(0xFFFFFFFFu, bytes) ^ 0xFFFFFFFFu;
}

// Where the checksum sits in a record; it is taken over the record with this field as zero.
constexpr std::size_t kCrcOffset = 28;

void Put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void Put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
}
void Put64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) {
    out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
}
std::uint16_t Get16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t Get32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t Get64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(Get32(p)) | (static_cast<std::uint64_t>(Get32(p + 4)) << 32);
}

std::string Hex(std::span<const std::uint8_t> bytes, std::size_t limit = 16) {
  std::string text;
  char b[4];
  for (std::size_t i = 0; i < bytes.size() && i < limit; ++i) {
    std::snprintf(b, sizeof b, "%s%02x", i == 0 ? "" : " ", bytes[i]);
    text += b;
  }
  if (bytes.size() > limit) {
    text += " ...";
  }
  return text;
}

const char* RequestName(std::uint8_t request) {
  switch (request) {
    case ReqFrameBegin:
      return "frame begin";
    case ReqFrameEnd:
      return "frame end";
    case ReqPrepare:
      return "prepare";
    case ReqCaptureSwitch:
      return "capture switch";
    case ReqFingerState:
      return "finger state";
    case ReqRegisterWrite:
      return "register write";
    case ReqStringRead:
      return "string read";
    case ReqStringWrite:
      return "string write";
    case ReqReadWordPairA:
      return "word pair A read";
    case ReqWriteWordPair:
      return "word pair write";
    case ReqReadWordPairB:
      return "word pair B read";
    case ReqWriteFlags:
      return "flags write";
    case ReqFrameTag:
      return "frame tag";
    default:
      return "unknown request";
  }
}

std::string Format(const char* format, auto... values) {
  char text[256];
  std::snprintf(text, sizeof text, format, values...);
  return text;
}

// What a received buffer holds, briefly: a frame chunk by its size and a few statistics, small
// answers in full.
std::string Summarise(std::span<const std::uint8_t> bytes) {
  if (bytes.size() <= 16) {
    return Hex(bytes);
  }
  std::uint64_t sum = 0;
  std::uint8_t low = 0xFF;
  std::uint8_t high = 0;
  for (const std::uint8_t b : bytes) {
    sum += b;
    low = b < low ? b : low;
    high = b > high ? b : high;
  }
  return Format("%zu bytes, mean %u, range %u-%u, crc %08x", bytes.size(),
                static_cast<unsigned>(sum / bytes.size()), low, high, Crc32(bytes));
}

// A stored-string block as text: its 16-bit characters after the two leading bytes, up to the
// first zero, with anything outside printable ASCII as '?'.
std::string BlockText(std::span<const std::uint8_t> block) {
  std::string text = "\"";
  for (std::size_t i = 2; i + 1 < block.size(); i += 2) {
    const unsigned c = block[i] | (block[i + 1] << 8);
    if (c == 0) {
      break;
    }
    text += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
  }
  return text + "\"";
}

// What a control call's data says, where the contract gives it a meaning worth reading.
std::string Meaning(const Record& r) {
  if (r.code == IoctlGetDeviceDescriptor && r.received.size() >= kDeviceDescriptorSize) {
    const std::uint8_t* d = r.received.data();
    return Format("vendor %04x product %04x, USB %04x, device %04x", Get16(d + kDescVendor),
                  Get16(d + kDescProduct), Get16(d + kDescBcdUsb), Get16(d + kDescBcdDevice));
  }
  if (r.code == IoctlVendorRequest && r.input.size() == sizeof(VendorRequest)) {
    if (r.input[4] == ReqStringRead && !r.received.empty()) {
      return "text " + BlockText(r.received);
    }
    if (r.input[4] == ReqStringWrite && !r.sent.empty()) {
      return "text " + BlockText(r.sent);
    }
  }
  return {};
}

}  // namespace

void Report(const ReportSink& sink, const std::string& line) {
  if (sink) {
    sink(line);
  } else {
    std::fputs(line.c_str(), stderr);
  }
}

bool OutputIsSent(std::uint32_t code, const void* input, std::uint32_t inputSize) {
  return code == IoctlVendorRequest && input != nullptr && inputSize >= sizeof(VendorRequest) &&
         static_cast<const std::uint8_t*>(input)[0] == kDirOut;
}

std::vector<std::uint8_t> EncodeFileHeader() {
  std::vector<std::uint8_t> out(kMagic, kMagic + sizeof kMagic);
  Put16(out, kVersion);
  Put16(out, kFileHeaderSize);
  Put32(out, 0);
  return out;
}

std::vector<std::uint8_t> EncodeRecord(const Record& r) {
  std::vector<std::uint8_t> out;
  std::size_t size = kRecordHeaderSize;
  if (r.kind == Kind::kControl) {
    size += kControlHeaderSize + r.input.size() + r.sent.size() + r.received.size();
  } else {
    size += r.text.size();
  }
  out.reserve(size);
  Put32(out, static_cast<std::uint32_t>(size));
  out.push_back(static_cast<std::uint8_t>(r.kind));
  out.push_back(r.accepted ? 1 : 0);
  Put16(out, 0);
  Put32(out, r.thread);
  Put32(out, r.error);
  Put64(out, r.startUs);
  Put32(out, r.durationUs);
  Put32(out, 0);  // the checksum, below
  Put64(out, r.handle);
  if (r.kind == Kind::kControl) {
    Put32(out, r.code);
    Put32(out, static_cast<std::uint32_t>(r.input.size()));
    Put32(out, r.outputSize);
    Put32(out, static_cast<std::uint32_t>(r.sent.size()));
    Put32(out, static_cast<std::uint32_t>(r.received.size()));
    Put32(out, 0);
    out.insert(out.end(), r.input.begin(), r.input.end());
    out.insert(out.end(), r.sent.begin(), r.sent.end());
    out.insert(out.end(), r.received.begin(), r.received.end());
  } else {
    out.insert(out.end(), r.text.begin(), r.text.end());
  }
  const std::uint32_t crc = Crc32(out);
  for (int i = 0; i < 4; ++i) {
    out[kCrcOffset + i] = static_cast<std::uint8_t>(crc >> (8 * i));
  }
  return out;
}

ParseResult ParseTrace(std::span<const std::uint8_t> bytes) {
  ParseResult result;
  const auto fail = [&](std::string message) {
    result.error = std::move(message);
    result.records.clear();
    return result;
  };
  if (bytes.size() < kFileHeaderSize) {
    return fail(Format("truncated: %zu bytes, shorter than the %zu-byte header", bytes.size(),
                       kFileHeaderSize));
  }
  if (std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) {
    return fail("not a trace: the file does not start with FPSTRACE");
  }
  const std::uint16_t version = Get16(bytes.data() + 8);
  if (version != kVersion) {
    return fail(Format("version %u, this library reads version %u", version, kVersion));
  }
  if (Get16(bytes.data() + 10) != kFileHeaderSize || Get32(bytes.data() + 12) != 0) {
    return fail("corrupt: the header's size or reserved field is wrong");
  }
  if (bytes.size() > kMaxFileSize) {
    return fail(
        Format("too large: more than %llu bytes", static_cast<unsigned long long>(kMaxFileSize)));
  }
  std::size_t at = kFileHeaderSize;
  for (std::size_t n = 1; at < bytes.size(); ++n) {
    const std::size_t left = bytes.size() - at;
    const std::uint8_t* p = bytes.data() + at;
    const auto where = [&](const char* what) {
      return Format("record %zu at byte %zu: %s", n, at, what);
    };
    if (left < 4) {
      return fail(where("truncated: the file ends inside its size"));
    }
    const std::uint32_t size = Get32(p);
    if (size < kRecordHeaderSize) {
      return fail(where("corrupt: its size is smaller than a record header"));
    }
    if (size > left) {
      return fail(where("truncated: the file ends before the record does") +
                  Format(" (%u bytes, %zu left)", size, left));
    }
    // The checksum covers the record with its own field as zero.
    constexpr std::uint8_t kZero[4] = {};
    std::uint32_t crc = CrcOver(0xFFFFFFFFu, {p, kCrcOffset});
    crc = CrcOver(crc, kZero);
    crc = CrcOver(crc, {p + kCrcOffset + 4, size - kCrcOffset - 4}) ^ 0xFFFFFFFFu;
    if (crc != Get32(p + kCrcOffset)) {
      return fail(where("corrupt: its checksum does not match"));
    }
    Record r;
    const std::uint8_t kind = p[4];
    if (kind < 1 || kind > 4 || p[5] > 1 || Get16(p + 6) != 0) {
      return fail(where("corrupt: unknown kind or flags"));
    }
    r.kind = static_cast<Kind>(kind);
    r.accepted = p[5] == 1;
    r.thread = Get32(p + 8);
    r.error = Get32(p + 12);
    r.startUs = Get64(p + 16);
    r.durationUs = Get32(p + 24);
    r.handle = Get64(p + 32);
    const std::uint8_t* body = p + kRecordHeaderSize;
    const std::size_t bodySize = size - kRecordHeaderSize;
    if (r.kind == Kind::kControl) {
      if (bodySize < kControlHeaderSize) {
        return fail(where("corrupt: a control record too short for its fields"));
      }
      r.code = Get32(body);
      const std::uint32_t inputSize = Get32(body + 4);
      r.outputSize = Get32(body + 8);
      const std::uint32_t sentSize = Get32(body + 12);
      const std::uint32_t receivedSize = Get32(body + 16);
      if (Get32(body + 20) != 0 || inputSize > kMaxInput || r.outputSize > kMaxOutput ||
          (sentSize != 0 && sentSize != r.outputSize) ||
          (receivedSize != 0 && receivedSize != r.outputSize) ||
          (sentSize != 0 && receivedSize != 0) ||
          std::uint64_t{kControlHeaderSize} + inputSize + sentSize + receivedSize != bodySize) {
        return fail(where("corrupt: its lengths do not add up"));
      }
      const std::uint8_t* data = body + kControlHeaderSize;
      r.input.assign(data, data + inputSize);
      data += inputSize;
      r.sent.assign(data, data + sentSize);
      data += sentSize;
      r.received.assign(data, data + receivedSize);
    } else {
      const std::size_t limit = r.kind == Kind::kOpen ? kMaxPath : kMaxNote;
      if ((r.kind == Kind::kClose && bodySize != 0) || bodySize > limit) {
        return fail(where("corrupt: its text is too long"));
      }
      r.text.assign(reinterpret_cast<const char*>(body), bodySize);
    }
    result.records.push_back(std::move(r));
    at += size;
  }
  result.ok = true;
  return result;
}

ParseResult LoadTraceFile(const std::string& path) {
  ParseResult result;
  std::error_code failed;
  const std::filesystem::file_status status = std::filesystem::status(path, failed);
  if (!std::filesystem::exists(status)) {
    result.error = "no such file";
    return result;
  }
  if (failed) {
    result.error = "cannot read it: " + failed.message();
    return result;
  }
  if (!std::filesystem::is_regular_file(status)) {
    result.error = "not a regular file";
    return result;
  }
  const std::uintmax_t size = std::filesystem::file_size(path, failed);
  if (failed || size > kMaxFileSize) {
    result.error = failed ? "cannot read it: " + failed.message()
                          : Format("too large: more than %llu bytes",
                                   static_cast<unsigned long long>(kMaxFileSize));
    return result;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    result.error = "cannot open it";
    return result;
  }
  // One byte more than the size seen, so a file that grew meanwhile is noticed, not cut short.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size) + 1);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (in.bad() || static_cast<std::uintmax_t>(in.gcount()) != size) {
    result.error = "it changed while it was read";
    return result;
  }
  bytes.resize(static_cast<std::size_t>(size));
  return ParseTrace(bytes);
}

std::string CodeName(std::uint32_t code) {
  switch (code) {
    case IoctlGetDeviceDescriptor:
      return "descriptor";
    case IoctlReadPipe:
      return "read pipe";
    case IoctlVendorRequest:
      return "vendor";
    case IoctlLockDevice:
      return "lock";
    case IoctlUnlockDevice:
      return "unlock";
    default:
      return Format("control 0x%06x", code);
  }
}

std::string DescribeRequest(std::uint32_t code, std::span<const std::uint8_t> input,
                            std::uint32_t outputSize, std::span<const std::uint8_t> sent) {
  std::string text = CodeName(code);
  if (code == IoctlVendorRequest && input.size() == sizeof(VendorRequest)) {
    text += Format(" %s %u (%s) value %u index %u", input[0] == kDirOut ? "out" : "in", input[4],
                   RequestName(input[4]), Get16(input.data() + 6), Get16(input.data() + 8));
    if (!sent.empty()) {
      text += " data " + Hex(sent);
    } else if (outputSize != 0) {
      text += Format(", %u bytes", outputSize);
    }
    return text;
  }
  if (code == IoctlReadPipe && input.size() == kPipeInputSize) {
    return text + Format(" %u, %u bytes", Get32(input.data()), outputSize);
  }
  if (!input.empty()) {
    text += " input " + Hex(input);
  }
  if (!sent.empty()) {
    text += " data " + Hex(sent);
  } else if (outputSize != 0) {
    text += Format(", %u bytes", outputSize);
  }
  return text;
}

std::string DescribeRecord(const Record& r) {
  std::string text =
      Format("%10.3f ms  T%-2u  ", static_cast<double>(r.startUs) / 1000.0, r.thread);
  const std::string outcome = r.accepted ? std::string("ok") : Format("refused, error %u", r.error);
  switch (r.kind) {
    case Kind::kOpen:
      return text + "open " + r.text + ": " +
             (r.accepted ? Format("handle %llu", static_cast<unsigned long long>(r.handle))
                         : outcome);
    case Kind::kClose:
      return text + Format("close handle %llu", static_cast<unsigned long long>(r.handle));
    case Kind::kNote:
      return text + "note: " + r.text;
    case Kind::kControl:
      break;
  }
  // The descriptor request carries the answer's own buffer as its input: not worth showing.
  const std::span<const std::uint8_t> input =
      r.code == IoctlGetDeviceDescriptor ? std::span<const std::uint8_t>() : r.input;
  text += DescribeRequest(r.code, input, r.outputSize, r.sent);
  text += Format(" on %llu: ", static_cast<unsigned long long>(r.handle)) + outcome;
  const std::string meaning = Meaning(r);
  if (!meaning.empty()) {
    text += ", " + meaning;
  } else if (!r.received.empty()) {
    text += ", answer " + Summarise(r.received);
  }
  return text + Format(" (%.3f ms)", static_cast<double>(r.durationUs) / 1000.0);
}

}  // namespace fpsensor::trace
