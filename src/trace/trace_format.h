// The trace file: what a driver port was asked and what it answered, one record a call, so a
// session recorded with one sensor (or one host of the simulator) can be served again anywhere.
// The layout is in docs/trace-format.md. Everything here is plain standard C++: a trace is read
// whole into memory, checked record by record, and refused with a message on the first fault.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fpsensor::trace {

inline constexpr char kMagic[8] = {'F', 'P', 'S', 'T', 'R', 'A', 'C', 'E'};
inline constexpr std::uint16_t kVersion = 1;
inline constexpr std::size_t kFileHeaderSize = 16;
inline constexpr std::size_t kRecordHeaderSize = 40;
inline constexpr std::size_t kControlHeaderSize = 24;

// Bounds that every trace keeps; the recorder stops before it would pass one, the reader
// refuses a file that passes one.
inline constexpr std::uint64_t kMaxFileSize = 256ull << 20;
inline constexpr std::size_t kMaxPath = 1024;
inline constexpr std::size_t kMaxNote = 1024;
inline constexpr std::uint32_t kMaxInput = 4096;
inline constexpr std::uint32_t kMaxOutput = 1u << 20;

enum class Kind : std::uint8_t { kOpen = 1, kControl = 2, kClose = 3, kNote = 4 };

// One call as recorded. `sent` holds the output buffer's bytes that went to the device (the
// data of a host-to-device vendor request), `received` what the call left in the output buffer
// when it brings data back; at most one of them is filled, and then with outputSize bytes.
struct Record {
  Kind kind = Kind::kNote;
  bool accepted = false;
  std::uint32_t thread = 0;   // 1 for the first thread that called, 2 for the next, ...
  std::uint32_t error = 0;    // the last error after a refused call, else 0
  std::uint64_t startUs = 0;  // since the recording started
  std::uint32_t durationUs = 0;
  std::uint64_t handle = 0;  // open: the handle returned; control and close: the one used
  std::string text;          // open: the path; note: the text
  std::uint32_t code = 0;
  std::vector<std::uint8_t> input;
  std::uint32_t outputSize = 0;
  std::vector<std::uint8_t> sent;
  std::vector<std::uint8_t> received;
};

// Whether the output buffer of this request carries data to the device rather than from it:
// only a host-to-device vendor request's does.
bool OutputIsSent(std::uint32_t code, const void* input, std::uint32_t inputSize);

// The bytes of the file header, and of one record (its checksum filled in).
std::vector<std::uint8_t> EncodeFileHeader();
std::vector<std::uint8_t> EncodeRecord(const Record& record);

struct ParseResult {
  bool ok = false;
  std::string error;  // what is wrong and where, when not ok
  std::vector<Record> records;
};

// Checks and decodes a whole trace held in memory.
ParseResult ParseTrace(std::span<const std::uint8_t> bytes);
// Reads a trace file: a regular file of at most kMaxFileSize bytes, then ParseTrace.
ParseResult LoadTraceFile(const std::string& path);

// Where the ports' one-line reports go (a failed trace write, a replay that diverged). Empty
// means stderr; tests collect them instead.
using ReportSink = std::function<void(const std::string& line)>;
void Report(const ReportSink& sink, const std::string& line);

// One line for a record, for people: time, thread, the call and its answer, frames summarised.
std::string DescribeRecord(const Record& record);
// The request a control call made, as it would be named in a report: "vendor out 34 (register
// write) value 17 index 50 data 3c" or "read pipe 0, 65472 bytes".
std::string DescribeRequest(std::uint32_t code, std::span<const std::uint8_t> input,
                            std::uint32_t outputSize, std::span<const std::uint8_t> sent);

// The control code's name, or "control 0x...." for one the driver contract does not have.
std::string CodeName(std::uint32_t code);

}  // namespace fpsensor::trace
