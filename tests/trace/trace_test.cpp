// Traces of the driver port: the file format and its refusals, the recording port's pass-through,
// the replay port's matching, answers and pacing, and whole host sessions recorded against the
// in-process simulator and replayed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "fpsensor.h"
#include "platform/driver_errors.h"
#include "platform/driver_port.h"
#include "platform/thread.h"
#include "sim/sim_driver_port.h"
#include "tests/sensor/sensor_fixture.h"
#include "tests/trace/trace_compare.h"
#include "tests/trace/trace_scenario.h"
#include "trace/recording_port.h"
#include "trace/replay_port.h"
#include "trace/trace_format.h"
#include "usb/driver_contract.h"

namespace fpsensor::testing {
namespace {

using platform::DriverHandle;
using platform::kInvalidDriverHandle;
using trace::Kind;
using trace::Record;

// A path that cannot be opened gives an empty vector, not an error, so a missing file shows up as
// a failed comparison in the caller. Binary mode keeps line endings as they are on disk.
std::vector<std::uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces whatever the path held. The stream closes when the function returns, so the file can be
// loaded straight afterwards.
void WriteBytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// Builds the ten-byte input block of a vendor request; the calls below pass 10 as its size for
// that reason. Value and index go low byte first: value 1896 (0x0768) becomes 0x68, 0x07 at
// offsets 6 and 7.
std::vector<std::uint8_t> VendorBlock(std::uint8_t direction, std::uint8_t request,
                                      std::uint16_t value, std::uint16_t index) {
  return {direction,
          kRequestTypeVendor,
          0,
          0,
          request,
          0,
          static_cast<std::uint8_t>(value),
          static_cast<std::uint8_t>(value >> 8),
          static_cast<std::uint8_t>(index),
          static_cast<std::uint8_t>(index >> 8)};
}

// Fields not set here keep the defaults of Record, so tests that care about thread, times or error
// set them afterwards.
Record OpenRecord(const std::string& path, std::uint64_t handle) {
  Record r;
  r.kind = Kind::kOpen;
  r.accepted = true;
  r.handle = handle;
  r.text = path;
  return r;
}

// An accepted request. `input` is the request block, `outputSize` the size of the caller's second
// buffer, and that buffer's bytes go into `sent` or `received` depending on which way they
// travelled. A register write has one byte sent and none received; a pipe read has it the other
// way round.
Record ControlRecord(std::uint64_t handle, std::uint32_t code, std::vector<std::uint8_t> input,
                     std::uint32_t outputSize, std::vector<std::uint8_t> sent,
                     std::vector<std::uint8_t> received) {
  Record r;
  r.kind = Kind::kControl;
  r.accepted = true;
  r.handle = handle;
  r.code = code;
  r.input = std::move(input);
  r.outputSize = outputSize;
  r.sent = std::move(sent);
  r.received = std::move(received);
  return r;
}

// Puts the records directly behind the file header with nothing between them. The damage cases
// rely on this when they add up encoded sizes to find where a record starts.
std::vector<std::uint8_t> Encode(const std::vector<Record>& records) {
  std::vector<std::uint8_t> bytes = trace::EncodeFileHeader();
  for (const Record& r : records) {
    const std::vector<std::uint8_t> one = trace::EncodeRecord(r);
    bytes.insert(bytes.end(), one.begin(), one.end());
  }
  return bytes;
}

// Sets the checksum of the record at `at`, `length` bytes long, again after a test changed the
// record on purpose.
void Reseal(std::vector<std::uint8_t>& bytes, std::size_t at, std::size_t length) {
  // Works on a copy, because the checksum covers the record with its own four bytes, at offsets 28
  // to 31, taken as zero.
  std::vector<std::uint8_t> copy(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                 bytes.begin() + static_cast<std::ptrdiff_t>(at + length));
  std::memset(copy.data() + 28, 0, 4);
  // CRC-32 as the format defines it, written out here rather than taken from the code under test.
  std::uint32_t c = 0xFFFFFFFFu;
  // Bitwise and low bit first: a set low bit shifts the value down and folds the polynomial in, a
  // clear one only shifts.
  for (const std::uint8_t b : copy) {
    c ^= b;
    for (int k = 0; k < 8; ++k) {
      c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    }
  }
  c ^= 0xFFFFFFFFu;
  for (int i = 0; i < 4; ++i) {
    // Stored low byte first, so a checksum of 0x11223344 is written as 44 33 22 11.
    bytes[at + 28 + i] = static_cast<std::uint8_t>(c >> (8 * i));
  }
}

// One record of each sort the format holds. Tests pick records by position, so the order matters:
// 0 note, 1 open, 2 register write, 3 full pipe read, 4 refused lock, 5 close.
std::vector<Record> SampleRecords() {
  Record note;
  note.kind = Kind::kNote;
  note.text = "fpsensor test";
  Record closed;
  closed.kind = Kind::kClose;
  closed.accepted = true;
  closed.handle = 9;
  Record refused = ControlRecord(9, IoctlLockDevice, {}, 0, {}, {});
  refused.accepted = false;
  refused.error = platform::kPortErrorBusy;
  refused.thread = 2;
  // Just above 32 bits: a format that kept only the low half would bring this back as 1.
  refused.startUs = 0x1'0000'0001ull;
  refused.durationUs = 77;
  std::vector<std::uint8_t> frame(kMaxPipeRead);
  for (std::size_t i = 0; i < frame.size(); ++i) {
    // The cast keeps the low byte, so the values run 0, 7, 14 up to 252 and then go on at 3.
    // Neighbouring bytes differ, which makes a shifted or lost byte visible.
    frame[i] = static_cast<std::uint8_t>(i * 7);
  }
  return {note,
          OpenRecord("\\\\.\\FPUSB-0", 9),
          ControlRecord(9, IoctlVendorRequest, VendorBlock(kDirOut, ReqRegisterWrite, 17, 50), 1,
                        {0x3C}, {}),
          ControlRecord(9, IoctlReadPipe, {0, 0, 0, 0}, kMaxPipeRead, {}, frame),
          refused,
          closed};
}

// Compares field by field with EXPECT, so one run reports all the fields that differ. A field
// added to Record has to be added here too, or the round trip no longer covers it.
void ExpectSame(const Record& a, const Record& b) {
  EXPECT_EQ(a.kind, b.kind);
  EXPECT_EQ(a.accepted, b.accepted);
  EXPECT_EQ(a.thread, b.thread);
  EXPECT_EQ(a.error, b.error);
  EXPECT_EQ(a.startUs, b.startUs);
  EXPECT_EQ(a.durationUs, b.durationUs);
  EXPECT_EQ(a.handle, b.handle);
  EXPECT_EQ(a.text, b.text);
  EXPECT_EQ(a.code, b.code);
  EXPECT_EQ(a.input, b.input);
  EXPECT_EQ(a.outputSize, b.outputSize);
  EXPECT_EQ(a.sent, b.sent);
  EXPECT_EQ(a.received, b.received);
}

// --- The file ------------------------------------------------------------------------------

TEST(TraceFormat, RecordsComeBackAsTheyWereWritten) {
  const std::vector<Record> records = SampleRecords();
  const trace::ParseResult parsed = trace::ParseTrace(Encode(records));
  ASSERT_TRUE(parsed.ok) << parsed.error;
  // Must stop the test when it fails, since the loop below indexes both vectors by the same
  // position.
  ASSERT_EQ(parsed.records.size(), records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(i);
    ExpectSame(parsed.records[i], records[i]);
  }
}

TEST(TraceFormat, DamagedTracesAreRefusedSayingWhatIsWrong) {
  // The undamaged bytes stay untouched; each case works on its own copy, so the cases do not
  // depend on their order.
  const std::vector<std::uint8_t> good = Encode(SampleRecords());
  // The second record (the open) starts after the header and the note.
  const std::size_t open = trace::kFileHeaderSize + trace::EncodeRecord(SampleRecords()[0]).size();
  const std::size_t openSize = trace::EncodeRecord(SampleRecords()[1]).size();
  // Records lie back to back, so the register write starts where the open ends.
  const std::size_t control = open + openSize;
  const std::size_t controlSize = trace::EncodeRecord(SampleRecords()[2]).size();
  struct Case {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> damage;
    const char* message;
  };
  // Offsets from the end count back through the close and the refused lock. Cutting 40000 bytes,
  // or changing the byte 30000 from the end, therefore lands inside the 65472-byte frame. The case
  // with the size below a header leaves the old checksum in place, so the size has to be refused
  // before the checksum is looked at.
  const Case cases[] = {
      {"empty", [](auto& b) { b.clear(); }, "truncated"},
      {"header cut", [](auto& b) { b.resize(10); }, "truncated"},
      {"other magic", [](auto& b) { b[0] = 'X'; }, "not a trace"},
      {"newer version", [](auto& b) { b[8] = 2; }, "version 2, this library reads version 1"},
      {"reserved header bits", [](auto& b) { b[12] = 1; }, "corrupt"},
      {"cut inside the frame", [](auto& b) { b.resize(b.size() - 40000); }, "truncated"},
      {"cut inside a size", [](auto& b) { b.resize(b.size() - 38); }, "truncated"},
      {"one frame byte changed", [](auto& b) { b[b.size() - 30000] ^= 1; }, "checksum"},
      {"size below a header", [open](auto& b) { b[open] = 12; }, "smaller than a record header"},
      {"unknown kind",
       [open, openSize](auto& b) {
         // The kind sits behind the four bytes of the record's size. The record is resealed after
         // the change so that its checksum fits and the kind alone is left to object to.
         b[open + 4] = 9;
         Reseal(b, open, openSize);
       },
       "unknown kind"},
      {"lengths that do not add up",
       [control, controlSize](auto& b) {
         // This is byte 48 of the record. Resealing again rules out the checksum as the reason for
         // the refusal.
         b[control + 40 + 8] = 2;  // output size 2 with one byte sent
         Reseal(b, control, controlSize);
       },
       "lengths do not add up"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> bytes = good;
    c.damage(bytes);
    const trace::ParseResult parsed = trace::ParseTrace(bytes);
    EXPECT_FALSE(parsed.ok);
    // Looks for a fragment, so the wording around it may change while the reason has to stay.
    EXPECT_NE(parsed.error.find(c.message), std::string::npos) << parsed.error;
    // A refused trace hands back no records at all, not even the intact ones in front of the
    // damage.
    EXPECT_TRUE(parsed.records.empty());
  }
}

TEST(TraceFormat, OnlyARegularFileIsRead) {
  TempDirectory dir("fpsensor-trace-");
  // A directory exists but is not a file, so its message differs from the one for a path that is
  // not there.
  EXPECT_NE(trace::LoadTraceFile(dir.String()).error.find("not a regular file"), std::string::npos);
  EXPECT_NE(trace::LoadTraceFile(dir.String() + "/none").error.find("no such file"),
            std::string::npos);
  const std::string path = dir.String() + "/good.trace";
  WriteBytes(path, Encode(SampleRecords()));
  const trace::ParseResult loaded = trace::LoadTraceFile(path);
  EXPECT_TRUE(loaded.ok) << loaded.error;
  EXPECT_EQ(loaded.records.size(), SampleRecords().size());
}

TEST(TraceFormat, ShowNamesRequestsAndKeepsFramesShort) {
  const std::vector<Record> records = SampleRecords();
  // Numbers are shown in decimal and data bytes in hex: the byte 0x3C appears as 3c while the
  // register stays 50.
  EXPECT_NE(trace::DescribeRecord(records[2])
                .find("vendor out 34 (register write) value 17 index "
                      "50 data 3c on 9: ok"),
            std::string::npos)
      << trace::DescribeRecord(records[2]);
  const std::string frame = trace::DescribeRecord(records[3]);
  EXPECT_NE(frame.find("read pipe 0, 65472 bytes"), std::string::npos) << frame;
  // The frame holds 65472 bytes; in hex it would take more than 130000 characters, so the limit
  // shows that the data itself was left out.
  EXPECT_LT(frame.size(), 200u);
  // kPortErrorBusy, which the sample lock was refused with, is printed as the number 170.
  EXPECT_NE(trace::DescribeRecord(records[4]).find("lock on 9: refused, error 170"),
            std::string::npos);
  // A stored string is shown as the text it holds: what a user checks before sending a trace.
  std::vector<std::uint8_t> block(StringBlockSize(1), 0);
  // Characters start at offset 2 and take two bytes each. The zeros from the fill serve as the
  // high bytes of 'h' and 'i' and end the text after them.
  block[2] = 'h';
  block[4] = 'i';
  const Record text = ControlRecord(9, IoctlVendorRequest, VendorBlock(kDirIn, ReqStringRead, 1, 0),
                                    static_cast<std::uint32_t>(block.size()), {}, block);
  EXPECT_NE(trace::DescribeRecord(text).find("text \"hi\""), std::string::npos);
}

// --- Recording ------------------------------------------------------------------------------

// A port with known answers: device file "ok" opens as handle 7; code 1 answers each input byte
// plus one into the output; code 2 is refused with kPortErrorGenFailure; code 3 answers into the
// buffer it was given as input, as the descriptor request does.
class KnownPort final : public platform::DriverPort {
 public:
  DriverHandle Open(const char* path) override {
    if (std::string(path) == "ok") {
      return 7;
    }
    // The error is set on refusal and left alone on success, so LastError() keeps its value until
    // the next refusal.
    error_ = platform::kPortErrorFileNotFound;
    return kInvalidDriverHandle;
  }
  bool Control(DriverHandle /*handle*/, std::uint32_t code, const void* input,
               std::uint32_t inputSize, void* output, std::uint32_t outputSize) override {
    auto* out = static_cast<std::uint8_t*>(output);
    const auto* in = static_cast<const std::uint8_t*>(input);
    if (code == 1 || code == 3) {
      // Stops at the smaller of the two sizes, so neither buffer is overrun and two null buffers
      // of size zero are not touched. Each byte is read before its place is written, which lets
      // code 3 use one buffer for both: {10, 20} becomes {11, 21}.
      for (std::uint32_t i = 0; i < outputSize && i < inputSize; ++i) {
        out[i] = static_cast<std::uint8_t>(in[i] + 1);
      }
      return true;
    }
    error_ = platform::kPortErrorGenFailure;
    return false;
  }
  void Close(DriverHandle handle) override { closed_.push_back(handle); }
  std::uint32_t LastError() override { return error_; }
  void CancelRequestsOf(platform::ThreadId thread) override { cancelled_.push_back(thread); }

  std::uint32_t error_ = 0;
  // Closes and cancels have no result to check, so they are logged here for the tests to see that
  // they arrived.
  std::vector<DriverHandle> closed_;
  std::vector<platform::ThreadId> cancelled_;
};

class RecordingTest : public ::testing::Test {
 protected:
  std::string Path() const { return dir_.String() + "/session.trace"; }
  // Loads the trace from disk and drops the notes, so that index 0 is the first port call whatever
  // the recorder wrote around the calls.
  std::vector<Record> Calls() const {
    trace::ParseResult parsed = trace::LoadTraceFile(Path());
    EXPECT_TRUE(parsed.ok) << parsed.error;
    std::vector<Record> calls;
    for (Record& r : parsed.records) {
      if (r.kind != Kind::kNote) {
        // Moving out is fine because `parsed` is local and dies with this function.
        calls.push_back(std::move(r));
      }
    }
    return calls;
  }

  TempDirectory dir_{"fpsensor-trace-"};
  KnownPort inner_;
};

TEST_F(RecordingTest, TheCallerSeesWhatTheWrappedPortAnswersAndTheTraceKeepsIt) {
  std::string error;
  {
    // The block ends the recorder's life before Calls() reads the file below.
    trace::RecordingPort port(inner_, Path(), "a note", &error);
    ASSERT_TRUE(error.empty()) << error;
    EXPECT_EQ(port.Open("missing"), kInvalidDriverHandle);
    EXPECT_EQ(port.LastError(), platform::kPortErrorFileNotFound);
    // The recorder hands the wrapped port's handle through unchanged, and the calls below use it
    // as the literal 7.
    ASSERT_EQ(port.Open("ok"), 7u);
    const std::uint8_t in[3] = {1, 2, 3};
    std::uint8_t out[3] = {};
    EXPECT_TRUE(port.Control(7, 1, in, 3, out, 3));
    EXPECT_EQ(std::vector<std::uint8_t>(out, out + 3), (std::vector<std::uint8_t>{2, 3, 4}));
    EXPECT_FALSE(port.Control(7, 2, nullptr, 0, nullptr, 0));
    EXPECT_EQ(port.LastError(), platform::kPortErrorGenFailure);
    // The input is what went to the driver, taken before it answered into the same buffer.
    std::uint8_t same[2] = {10, 20};
    EXPECT_TRUE(port.Control(7, 3, same, 2, same, 2));
    EXPECT_EQ(same[0], 11);
    port.CancelRequestsOf(4242);
    port.Close(7);
  }
  EXPECT_EQ(inner_.cancelled_, (std::vector<platform::ThreadId>{4242}));
  EXPECT_EQ(inner_.closed_, (std::vector<DriverHandle>{7}));
  const std::vector<Record> calls = Calls();
  // Two opens, three requests and the close. Neither LastError() nor CancelRequestsOf() leaves a
  // record, although the cancel did reach the wrapped port.
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[0].kind, Kind::kOpen);
  EXPECT_FALSE(calls[0].accepted);
  EXPECT_EQ(calls[0].error, platform::kPortErrorFileNotFound);
  EXPECT_EQ(calls[1].text, "ok");
  EXPECT_EQ(calls[1].handle, 7u);
  EXPECT_EQ(calls[2].input, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(calls[2].received, (std::vector<std::uint8_t>{2, 3, 4}));
  EXPECT_FALSE(calls[3].accepted);
  EXPECT_EQ(calls[3].error, platform::kPortErrorGenFailure);
  // A recorder that copied the input after the call would find {11, 21} here, because the answer
  // overwrote the same buffer.
  EXPECT_EQ(calls[4].input, (std::vector<std::uint8_t>{10, 20}));
  EXPECT_EQ(calls[4].received, (std::vector<std::uint8_t>{11, 21}));
  EXPECT_EQ(calls[5].kind, Kind::kClose);
  for (const Record& r : calls) {
    // Traces number threads in the order they first call, from 1, instead of keeping platform
    // thread ids.
    EXPECT_EQ(r.thread, 1u);
  }
}

TEST_F(RecordingTest, DataSentToTheDeviceIsKeptApartFromAnswers) {
  std::string error;
  {
    trace::RecordingPort port(inner_, Path(), "", &error);
    const std::vector<std::uint8_t> out = VendorBlock(kDirOut, ReqRegisterWrite, 17, 50);
    std::uint8_t value = 0x3C;
    // The data byte of a write travels in the output parameter. The recorder has to go by the
    // direction in the request block, not by the parameter, to file it as sent.
    port.Control(7, IoctlVendorRequest, out.data(), 10, &value, 1);
  }
  const std::vector<Record> calls = Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].sent, (std::vector<std::uint8_t>{0x3C}));
  EXPECT_TRUE(calls[0].received.empty());
}

TEST_F(RecordingTest, AFailedWriteEndsTheRecordingOnceAndNeverTheCall) {
  std::string error;
  // Declared before the port, so the string is still alive for as long as the port may call back
  // into it.
  std::string said;
  trace::RecordingPort port(inner_, Path(), "", &error,
                            [&](const std::string& line) { said += line; });
  // Recorded while writing still works. It is the one call that the message and the final count
  // below refer to.
  ASSERT_EQ(port.Open("ok"), 7u);
  port.FailWritesForTest();
  const std::uint8_t in[1] = {5};
  std::uint8_t out[1] = {};
  // From here the trace can no longer be written, yet results, answers and errors must still be
  // those of the wrapped port: 5 comes back as 6, and code 2 is still refused with its own error.
  EXPECT_TRUE(port.Control(7, 1, in, 1, out, 1));
  EXPECT_EQ(out[0], 6);
  EXPECT_FALSE(port.Control(7, 2, nullptr, 0, nullptr, 0));
  EXPECT_EQ(port.LastError(), platform::kPortErrorGenFailure);
  EXPECT_EQ(port.Open("ok"), 7u);
  EXPECT_FALSE(port.Recording());
  const std::string message = "recording into " + Path() + " stopped after 1 calls";
  // Must hold before the next check, which uses the position found here.
  ASSERT_NE(said.find(message), std::string::npos) << said;
  // Searches again from one character past the first hit; finding nothing means the message was
  // said once, though several calls followed the failure.
  EXPECT_EQ(said.find(message, said.find(message) + 1), std::string::npos) << said;
  // What was written before stays a whole trace.
  EXPECT_EQ(Calls().size(), 1u);
}

TEST_F(RecordingTest, NothingButARegularFileIsRecordedInto) {
  std::string error;
  trace::RecordingPort port(inner_, dir_.String(), "", &error);
  EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
  EXPECT_FALSE(port.Recording());
  // A recorder without a file still passes calls on, so the host works as it would without one.
  EXPECT_EQ(port.Open("ok"), 7u);
}

// A request the device holds, through the recorder: the caller's deadline and a cancel reach the
// wrapped port as if nothing were between, and the trace keeps how each ended.
TEST_F(RecordingTest, DeadlinesAndCancelsReachTheWrappedPort) {
  sim::ScopedSimulator simulator;
  simulator.PlugDefault(0);
  // Both lock requests below are held by the simulated device, so the first can end through its
  // deadline and the second through the cancel.
  simulator.With([](sim::SimModel& m) { m.StallNth(0, sim::SimKind::kLock, 0, 0); });
  std::string error;
  {
    trace::RecordingPort port(simulator.port(), Path(), "", &error);
    const DriverHandle h = port.Open("\\\\.\\FPUSB-0");
    ASSERT_NE(h, kInvalidDriverHandle);
    const auto start = std::chrono::steady_clock::now();
    {
      // The deadline applies while this object lives, so the request has to be made inside the
      // block.
      platform::RequestDeadline deadline(60);
      EXPECT_FALSE(port.Control(h, IoctlLockDevice, nullptr, 0, nullptr, 0));
      EXPECT_EQ(port.LastError(), platform::kPortErrorSemTimeout);
    }
    // A generous bound that tells a request that ended from one that hung; it does not measure the
    // deadline itself.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // Zero means the second thread has not published its id yet, so there is nobody to cancel.
    std::atomic<platform::ThreadId> caller{0};
    std::atomic<bool> done{false};
    std::uint32_t cancelled = 0;
    std::thread held([&] {
      caller = platform::CurrentThreadId();
      port.Control(h, IoctlLockDevice, nullptr, 0, nullptr, 0);
      // Read on the thread that made the request, right after it. The variable needs no atomic
      // because the test reads it after the join.
      cancelled = port.LastError();
      done = true;
    });
    // Cancelling waits until the device really holds the request, since a cancel sent earlier
    // could find nothing to end. It is repeated until the thread reports back. The five seconds
    // count from `start`, so they include the first lock.
    while (!done && std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) {
      if (caller != 0 && simulator.port().StalledRequests() != 0) {
        port.CancelRequestsOf(caller);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Lets the request go before the join; if the cancel had not worked, the join would otherwise
    // wait for a request that nothing ends.
    simulator.With([](sim::SimModel& m) { m.ReleaseStalls(); });
    held.join();
    EXPECT_EQ(cancelled, platform::kPortErrorOperationAborted);
    port.Close(h);
  }
  const std::vector<Record> calls = Calls();
  // Open, the timed-out lock, the cancelled lock and the close. The cancel itself is not a call in
  // the trace.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[1].error, platform::kPortErrorSemTimeout);
  EXPECT_EQ(calls[2].error, platform::kPortErrorOperationAborted);
  // The helper thread is the second one to call the port, hence 2.
  EXPECT_EQ(calls[2].thread, 2u);
}

// --- Replay ---------------------------------------------------------------------------------

// Open, a register write, a 4-byte read and a close, as recorded.
std::vector<Record> SmallSession() {
  // Calls are numbered from 1 in divergence reports: open 1, register write 2, read 3, close 4.
  // The mismatch cases below depend on these positions.
  std::vector<Record> records = {
      OpenRecord("\\\\.\\FPUSB-0", 40),
      ControlRecord(40, IoctlVendorRequest, VendorBlock(kDirOut, ReqRegisterWrite, 17, 50), 1,
                    {0x3C}, {}),
      ControlRecord(40, IoctlReadPipe, {0, 0, 0, 0}, 4, {}, {9, 8, 7, 6}),
  };
  Record close;
  close.kind = Kind::kClose;
  close.accepted = true;
  close.handle = 40;
  records.push_back(close);
  return records;
}

TEST(ReplayPort, AMatchingSessionGetsTheRecordedAnswers) {
  // The last argument switches pacing; with false the answers come without the recorded delays.
  trace::ReplayPort port(SmallSession(), "small", false);
  // The handle is whatever the replay gives out. A host must use that one and not count on the
  // recorded 40.
  const DriverHandle h = port.Open("\\\\.\\FPUSB-0");
  ASSERT_NE(h, kInvalidDriverHandle);
  const std::vector<std::uint8_t> block = VendorBlock(kDirOut, ReqRegisterWrite, 17, 50);
  std::uint8_t value = 0x3C;
  EXPECT_TRUE(port.Control(h, IoctlVendorRequest, block.data(), 10, &value, 1));
  const std::uint32_t pipe = 0;
  std::uint8_t answer[4] = {};
  EXPECT_TRUE(port.Control(h, IoctlReadPipe, &pipe, 4, answer, 4));
  EXPECT_EQ(std::vector<std::uint8_t>(answer, answer + 4), (std::vector<std::uint8_t>{9, 8, 7, 6}));
  port.Close(h);
  EXPECT_FALSE(port.Diverged().happened);
  // All four recorded calls were used up, so the session was followed to its end and not just
  // without a mismatch.
  EXPECT_EQ(port.Served(), 4u);
  EXPECT_EQ(port.Calls(), 4u);
}

TEST(ReplayPort, TheFirstMismatchIsNamedOnceAndThenTheDeviceIsGone) {
  const std::vector<std::uint8_t> block = VendorBlock(kDirOut, ReqRegisterWrite, 17, 50);
  const std::uint32_t pipe = 0;
  struct Case {
    const char* name;
    // Makes the calls after the open; the last of them is the one that does not match.
    std::function<void(trace::ReplayPort&, DriverHandle)> calls;
    // Number of the call that does not match, with the open counted as 1.
    std::uint64_t call;
    const char* recorded;
    const char* asked;
  };
  // Cases that go wrong at call 3 or later first make the recorded calls before it, since any
  // earlier difference would be the one reported.
  const Case cases[] = {
      {"another register value",
       [&](trace::ReplayPort& p, DriverHandle h) {
         // The block is the recorded one and only the data byte differs, 28 instead of 3c, so
         // matching has to include the data sent.
         std::uint8_t value = 0x28;
         p.Control(h, IoctlVendorRequest, block.data(), 10, &value, 1);
       },
       2, "register write) value 17 index 50 data 3c on handle 40",
       "register write) value 17 index 50 data 28 on handle 40"},
      {"another register",
       [&](trace::ReplayPort& p, DriverHandle h) {
         const std::vector<std::uint8_t> other = VendorBlock(kDirOut, ReqRegisterWrite, 17, 38);
         std::uint8_t value = 0x3C;
         p.Control(h, IoctlVendorRequest, other.data(), 10, &value, 1);
       },
       2, "index 50 data 3c", "index 38 data 3c"},
      {"another read length",
       [&](trace::ReplayPort& p, DriverHandle h) {
         std::uint8_t value = 0x3C;
         p.Control(h, IoctlVendorRequest, block.data(), 10, &value, 1);
         // Pipe and request equal the recorded ones; only the buffer size, 8 against 4, makes this
         // a different call.
         std::uint8_t answer[8] = {};
         p.Control(h, IoctlReadPipe, &pipe, 4, answer, 8);
       },
       3, "read pipe 0, 4 bytes on handle 40", "read pipe 0, 8 bytes on handle 40"},
      {"a lock the session never took",
       [&](trace::ReplayPort& p, DriverHandle h) {
         p.Control(h, IoctlLockDevice, nullptr, 0, nullptr, 0);
       },
       2, "vendor out 34", "lock on handle 40"},
      {"a call after the last",
       [&](trace::ReplayPort& p, DriverHandle h) {
         std::uint8_t value = 0x3C;
         p.Control(h, IoctlVendorRequest, block.data(), 10, &value, 1);
         std::uint8_t answer[4] = {};
         p.Control(h, IoctlReadPipe, &pipe, 4, answer, 4);
         p.Close(h);
         // The four recorded calls are used up by now, so even an open that equals the first
         // record has nothing left to match.
         p.Open("\\\\.\\FPUSB-0");
       },
       5, "the end of the trace", "open \\\\.\\FPUSB-0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string said;
    trace::ReplayPort port(SmallSession(), "small.trace", false, {},
                           [&](const std::string& line) { said += line; });
    const DriverHandle h = port.Open("\\\\.\\FPUSB-0");
    c.calls(port, h);
    // After the mismatch: the device is gone, and nothing more is reported.
    std::uint8_t value = 0x3C;
    // This is the very write recorded as call 2. It is refused all the same: after a mismatch the
    // replay does not find its way back into the trace.
    EXPECT_FALSE(port.Control(h, IoctlVendorRequest, block.data(), 10, &value, 1));
    EXPECT_EQ(port.LastError(), platform::kPortErrorDeviceNotConnected);
    EXPECT_EQ(port.Open("\\\\.\\FPUSB-0"), kInvalidDriverHandle);
    // Opening and requesting fail with different errors, as a host would see with a device that
    // was unplugged.
    EXPECT_EQ(port.LastError(), platform::kPortErrorFileNotFound);
    const trace::Divergence d = port.Diverged();
    ASSERT_TRUE(d.happened);
    EXPECT_EQ(d.call, c.call);
    EXPECT_NE(d.recorded.find(c.recorded), std::string::npos) << d.recorded;
    EXPECT_NE(d.asked.find(c.asked), std::string::npos) << d.asked;
    const std::string line = "fpsensor: replay of small.trace diverged at call " +
                             std::to_string(c.call) + ": recorded " + d.recorded + "; asked " +
                             d.asked + "\n";
    // Compares everything said, not a fragment. A second report, from the refused calls above for
    // instance, would make the text longer and fail here.
    EXPECT_EQ(said, line);
  }
}

TEST(ReplayPort, AnOpenOfAnotherDeviceFileDiverges) {
  // The empty callback keeps the expected report out of the test output.
  trace::ReplayPort port(SmallSession(), "small", false, {}, [](const std::string&) {});
  EXPECT_EQ(port.Open("\\\\.\\FPUSB-1"), kInvalidDriverHandle);
  EXPECT_EQ(port.Diverged().call, 1u);
  EXPECT_EQ(port.Diverged().recorded, "open \\\\.\\FPUSB-0");
}

TEST(ReplayPort, TheReportAlsoGoesToTheReportFile) {
  TempDirectory dir("fpsensor-trace-");
  const std::string report = dir.String() + "/report.txt";
  std::string said;
  trace::ReplayPort port(SmallSession(), "small", false, report,
                         [&](const std::string& line) { said += line; });
  port.Open("\\\\.\\FPUSB-3");
  // Read while the port is still alive, so the report has to be in the file by the time the
  // failing call returns.
  const std::vector<std::uint8_t> kept = ReadBytes(report);
  EXPECT_EQ(std::string(kept.begin(), kept.end()), said);
  EXPECT_NE(said.find("diverged at call 1"), std::string::npos);
}

// A frame recorded with its tag: the tag request, the frame begin, two reads.
std::vector<Record> TaggedFrame(const std::uint8_t (&tag)[kFrameTagSize], bool carried) {
  std::vector<std::uint8_t> frame(kRawFrameSize);
  for (std::size_t i = 0; i < frame.size(); ++i) {
    // Fills the frame with a pattern that varies from byte to byte, so the tag bits have ordinary
    // image data around them.
    frame[i] = static_cast<std::uint8_t>(i * 13 + 1);
  }
  if (carried) {
    // Without this step the recording holds a tag request followed by a frame that does not answer
    // it.
    WriteTagIntoFrame(frame.data(), tag);
  }
  // The frame is longer than one pipe read may be, so it is split as a host reads it. The two
  // parts become records 3 and 4, which the tests join again.
  const std::vector<std::uint8_t> first(frame.begin(), frame.begin() + kMaxPipeRead);
  const std::vector<std::uint8_t> second(frame.begin() + kMaxPipeRead, frame.end());
  return {
      OpenRecord("\\\\.\\FPUSB-0", 5),
      ControlRecord(5, IoctlVendorRequest, VendorBlock(kDirOut, ReqFrameTag, 0, 0), 8,
                    std::vector<std::uint8_t>(tag, tag + kFrameTagSize), {}),
      ControlRecord(5, IoctlVendorRequest, VendorBlock(kDirOut, ReqFrameBegin, 1896, 0), 0, {}, {}),
      ControlRecord(5, IoctlReadPipe, {0, 0, 0, 0}, kMaxPipeRead, {}, first),
      ControlRecord(5, IoctlReadPipe, {0, 0, 0, 0}, kRawFrameSize - kMaxPipeRead, {}, second),
  };
}

// Asks for the frame with the host's own tag; returns the whole frame as answered.
std::vector<std::uint8_t> AskFrame(trace::ReplayPort& port, std::uint8_t (&tag)[kFrameTagSize]) {
  const DriverHandle h = port.Open("\\\\.\\FPUSB-0");
  const std::vector<std::uint8_t> tagBlock = VendorBlock(kDirOut, ReqFrameTag, 0, 0);
  // Must equal the block in TaggedFrame, value 1896 included, or the replay would diverge at this
  // call.
  const std::vector<std::uint8_t> begin = VendorBlock(kDirOut, ReqFrameBegin, 1896, 0);
  // The host's tag differs from the recorded one, and the call must be accepted anyway. Tag data
  // is the exception to the rule that data sent has to match.
  EXPECT_TRUE(port.Control(h, IoctlVendorRequest, tagBlock.data(), 10, tag, 8));
  EXPECT_TRUE(port.Control(h, IoctlVendorRequest, begin.data(), 10, nullptr, 0));
  std::vector<std::uint8_t> frame(kRawFrameSize);
  const std::uint32_t pipe = 0;
  // Two reads of the same sizes as recorded, placed one behind the other; another split would
  // count as a mismatch.
  EXPECT_TRUE(port.Control(h, IoctlReadPipe, &pipe, 4, frame.data(), kMaxPipeRead));
  EXPECT_TRUE(port.Control(h, IoctlReadPipe, &pipe, 4, frame.data() + kMaxPipeRead,
                           kRawFrameSize - kMaxPipeRead));
  EXPECT_FALSE(port.Diverged().happened) << port.Diverged().recorded;
  return frame;
}

TEST(ReplayPort, AFrameCarriesTheHostsTagWhereTheRecordingCarriedItsOwn) {
  const std::uint8_t recorded[kFrameTagSize] = {1, 2, 3, 4, 5, 6, 7, 8};
  std::uint8_t host[kFrameTagSize] = {0xF0, 0x0F, 0xAA, 0x55, 0x11, 0x22, 0x33, 0x44};
  const std::vector<Record> records = TaggedFrame(recorded, true);
  // The replay has to notice that the recorded frame carried the recorded tag and put the host's
  // tag in its place, although the tag bits may be spread over what the reads return.
  trace::ReplayPort port(records, "tagged", false);
  const std::vector<std::uint8_t> frame = AskFrame(port, host);
  std::uint8_t seen[kFrameTagSize];
  ReadTagFromFrame(frame.data(), seen);
  EXPECT_EQ(std::memcmp(seen, host, kFrameTagSize), 0);
  // Apart from the tag bits, the frame is the recorded one.
  std::vector<std::uint8_t> expected(records[3].received);
  // Rebuilds the recorded frame from its two reads and then replaces the recorded tag with the
  // host's, giving the one result that is right byte for byte.
  expected.insert(expected.end(), records[4].received.begin(), records[4].received.end());
  WriteTagIntoFrame(expected.data(), host);
  EXPECT_EQ(frame, expected);
}

TEST(ReplayPort, AFrameThatLackedItsTagStillLacksIt) {
  const std::uint8_t recorded[kFrameTagSize] = {1, 2, 3, 4, 5, 6, 7, 8};
  std::uint8_t host[kFrameTagSize] = {9, 9, 9, 9, 9, 9, 9, 9};
  // A replay that stamped the host's tag into each frame would hide that this one came without a
  // tag. The host must see the same failure as when it was recorded.
  const std::vector<Record> records = TaggedFrame(recorded, false);
  trace::ReplayPort port(records, "stale", false);
  const std::vector<std::uint8_t> frame = AskFrame(port, host);
  std::vector<std::uint8_t> expected(records[3].received);
  expected.insert(expected.end(), records[4].received.begin(), records[4].received.end());
  // The recorded bytes come back unchanged, with neither tag in them.
  EXPECT_EQ(frame, expected);
}

// One lock that took `ms` when it was recorded.
std::vector<Record> SlowLock(std::uint32_t ms) {
  std::vector<Record> records = {OpenRecord("\\\\.\\FPUSB-0", 1),
                                 ControlRecord(1, IoctlLockDevice, {}, 0, {}, {})};
  // Durations are kept in microseconds, so 60 becomes 60000. The longest value used here, 20000,
  // gives 20 million, well inside 32 bits.
  records[1].durationUs = ms * 1000;
  return records;
}

TEST(ReplayPort, PacedAnswersTakeTheRecordedTime) {
  trace::ReplayPort port(SlowLock(60), "slow", true);
  const DriverHandle h = port.Open("\\\\.\\FPUSB-0");
  // Taken after the open, so that the lock alone is timed.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(port.Control(h, IoctlLockDevice, nullptr, 0, nullptr, 0));
  // Allows five milliseconds below the recorded 60 for timer rounding. There is no upper bound,
  // because a busy machine may take longer.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(55));
}

TEST(ReplayPort, APacedAnswerEndsAtTheCallersDeadline) {
  // The recorded wait is 20 seconds, so finishing within five shows that it was cut short and not
  // sat out.
  trace::ReplayPort port(SlowLock(20000), "slow", true);
  const DriverHandle h = port.Open("\\\\.\\FPUSB-0");
  const auto start = std::chrono::steady_clock::now();
  {
    platform::RequestDeadline deadline(80);
    EXPECT_FALSE(port.Control(h, IoctlLockDevice, nullptr, 0, nullptr, 0));
  }
  // The error is read after the deadline object is gone and must still be there.
  EXPECT_EQ(port.LastError(), platform::kPortErrorSemTimeout);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(ReplayPort, APacedAnswerEndsWhenItsRequestsAreCancelled) {
  trace::ReplayPort port(SlowLock(20000), "slow", true);
  const DriverHandle h = port.Open("\\\\.\\FPUSB-0");
  std::atomic<platform::ThreadId> caller{0};
  std::atomic<bool> done{false};
  // Starts as true, so the check below fails if the thread never stores a result. Both plain
  // variables are read after the join, which makes that free of races.
  bool accepted = true;
  std::uint32_t error = 0;
  std::thread waiting([&] {
    caller = platform::CurrentThreadId();
    accepted = port.Control(h, IoctlLockDevice, nullptr, 0, nullptr, 0);
    error = port.LastError();
    done = true;
  });
  const auto start = std::chrono::steady_clock::now();
  // Cancels again every 10 ms, because the id is published just before the request starts and a
  // cancel in that gap could be lost.
  while (!done && std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) {
    if (caller != 0) {
      port.CancelRequestsOf(caller);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Ends even if no cancel worked, since the paced wait is over after the recorded 20 seconds; the
  // time check below then fails instead of the test hanging.
  waiting.join();
  EXPECT_FALSE(accepted);
  EXPECT_EQ(error, platform::kPortErrorOperationAborted);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// --- Whole sessions against the in-process simulator -----------------------------------------

struct Recorded {
  // What the host saw, and beside it the calls that produced it. The records still include the
  // notes, so code that counts calls has to skip them.
  ScenarioResult result;
  std::vector<Record> records;
};

// Runs the scenario on a fresh simulator with a finger present, records the calls and loads the
// trace back from disk, so what gets replayed has been through the file format.
Recorded RecordSession(const std::string& path, std::optional<std::uint32_t> brightness = {}) {
  Recorded out;
  sim::ScopedSimulator simulator;
  simulator.PlugFinger(0, true);
  ScopedSettingsDirectory settings;
  std::string error;
  {
    trace::RecordingPort recorder(simulator.port(), path, "in-process test", &error);
    EXPECT_TRUE(error.empty()) << error;
    // Installed before the sensor is created, so that the calls the sensor makes go through the
    // recorder.
    platform::InstallDriverPort(&recorder);
    ISensor* sensor = nullptr;
    EXPECT_EQ(CreateISensor(0, &sensor), kResultOk);
    out.result = RunScenario(*sensor, brightness);
    // Destroyed while the recorder is still installed, so the last calls of the session are
    // recorded as well.
    DestroyISensor(sensor);
    // Has to happen before the block ends: the recorder dies there, and the installed pointer
    // would be left pointing at it.
    platform::InstallDriverPort(&simulator.port());
  }
  // Loaded after the recorder is gone, so the trace is complete.
  trace::ParseResult parsed = trace::LoadTraceFile(path);
  EXPECT_TRUE(parsed.ok) << parsed.error;
  out.records = std::move(parsed.records);
  return out;
}

// Runs the same scenario with no simulator behind it; the answers come from the trace alone. The
// port belongs to the caller, who asks it afterwards whether and where it diverged.
ScenarioResult ReplaySession(trace::ReplayPort& port,
                             std::optional<std::uint32_t> brightness = {}) {
  ScopedSettingsDirectory settings;
  platform::InstallDriverPort(&port);
  ISensor* sensor = nullptr;
  EXPECT_EQ(CreateISensor(0, &sensor), kResultOk);
  ScenarioResult result = RunScenario(*sensor, brightness);
  DestroyISensor(sensor);
  // Takes the caller's port out again, since it may be destroyed as soon as the test returns.
  platform::InstallDriverPort(nullptr);
  return result;
}

class TraceSessionTest : public ::testing::Test {
 protected:
  TempDirectory dir_{"fpsensor-trace-"};
};

TEST_F(TraceSessionTest, ASessionReplaysWithTheSameResultsAndTheSameImage) {
  const Recorded recorded = RecordSession(dir_.String() + "/session.trace");
  // The session did what it should have against the simulator.
  EXPECT_EQ(recorded.result.steps.front(), "open 0");
  // Steps without a brightness: 0 open, 1 calibrate, 2 parameters, 3 timed capture, 4 write
  // string, 5 read string, 6 monitor, 7 close.
  EXPECT_EQ(recorded.result.steps[3], "timed capture 0");
  EXPECT_EQ(recorded.result.steps[5], "read string 0 trace");
  EXPECT_EQ(recorded.result.steps[6], "monitor 0 on");
  trace::ReplayPort port(recorded.records, "session", false);
  const ScenarioResult replayed = ReplaySession(port);
  EXPECT_FALSE(port.Diverged().happened)
      << port.Diverged().recorded << " / " << port.Diverged().asked;
  EXPECT_EQ(Joined(replayed), Joined(recorded.result));
  // Compared inside EXPECT_TRUE so that a failure does not print the 78000 bytes (260 by 300) of
  // both images.
  EXPECT_TRUE(replayed.image == recorded.result.image);
  // Together with the missing divergence this shows that the replayed session reached the end of
  // the trace rather than stopping early.
  EXPECT_EQ(port.Served(), port.Calls());
}

TEST_F(TraceSessionTest, AHostThatChangesOneParameterIsStoppedAtExactlyThatCall) {
  const Recorded plain = RecordSession(dir_.String() + "/plain.trace");
  // The same host with one parameter changed, recorded too, says which call is the first to
  // differ.
  const Recorded changed = RecordSession(dir_.String() + "/changed.trace", 40);
  // Counts calls from 1 and leaves notes out, as the replay does, so it can be compared with the
  // reported call directly. A result beyond the number of calls in the plain session would mean it
  // never differed inside it, and the replay would test something else.
  const std::size_t first = FirstDifferentCall(plain.records, changed.records);
  // The sessions part before the recorded one ends.
  ASSERT_LE(first, static_cast<std::size_t>(
                       std::count_if(plain.records.begin(), plain.records.end(),
                                     [](const Record& r) { return r.kind != Kind::kNote; })));
  std::string said;
  trace::ReplayPort port(plain.records, "plain", false, {},
                         [&](const std::string& line) { said += line; });
  // The same brightness as in the changed recording; with another value the call found above would
  // say nothing about this run.
  const ScenarioResult replayed = ReplaySession(port, 40);
  const trace::Divergence d = port.Diverged();
  ASSERT_TRUE(d.happened);
  // The expected position comes from comparing two recordings, not from a fixed number, so the
  // test survives changes in how many calls the calibration makes.
  EXPECT_EQ(d.call, first);
  // The new brightness goes to the exposure registers where the recorded host went on.
  EXPECT_NE(d.asked.find("register write) value 17 index 38"), std::string::npos) << d.asked;
  EXPECT_NE(d.recorded, d.asked);
  EXPECT_NE(said.find("diverged at call " + std::to_string(first) + ":"), std::string::npos)
      << said;
  // Up to the change the host saw what it saw when recorded; from there on, a gone device.
  EXPECT_EQ(replayed.steps[0], plain.result.steps[0]);
  EXPECT_EQ(replayed.steps[1], plain.result.steps[1]);
  // Setting a brightness adds a step after the calibration, so the timed capture is step 4 here
  // and not 3. It must not report success, because the device is gone by then.
  EXPECT_NE(replayed.steps[4], "timed capture 0");
}

}  // namespace
}  // namespace fpsensor::testing
