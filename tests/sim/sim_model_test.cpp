/*
 * Checks the simulated USB sensor behind its driver interface with GoogleTest: device paths,
 * handles, control codes, vendor requests, frames, scripted faults and the traffic log. Most tests
 * go through SimTest, whose helpers build a request, send it to one SimModel and return kOk or the
 * error, checking on the way that an error is set exactly when a call fails. The sensor side is
 * reached through State, Config and LastFrame, so a test can set what the device answers or see
 * what a request did. Reads need a begun frame, and a replug turns earlier handles stale, so call
 * order matters throughout. The last tests put SimDriverPort in front of the model and use a
 * second thread to show per-thread errors and stalled requests.
 */
#include "sim/sim_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/driver_port.h"
#include "sim/sim_driver_port.h"
#include "usb/device_ids.h"

namespace fpsensor::sim {
namespace {

// What a driver call gave: kOk, or the error it set.
constexpr std::uint32_t kOk = 0;
// Put into the error variable before a call, so that a helper can tell an error that was written
// from one left alone. It works as long as no real error code has this value.
constexpr std::uint32_t kUntouched = 0xDEADBEEF;

const DeviceConfig kDevice{0x1A2B, 0x0310, 0x0110, 0x0100};

std::string Path(const std::string& suffix) {
  return kDevicePathPrefix + suffix;
}
// Gives the plain decimal form, with no sign, padding or leading zero, which is the form the model
// accepts. The string overload exists to build malformed suffixes such as "09".
std::string Path(int index) {
  return Path(std::to_string(index));
}

// Splits value and index low byte first, so a value of 0x1234 is stored as 0x34, 0x12. Fields not
// named here keep what the empty initialiser gives them; tests that need a bad recipient or
// reserved field change the block afterwards.
VendorRequest Block(std::uint8_t direction, std::uint8_t request, std::uint16_t value = 0,
                    std::uint16_t index = 0) {
  VendorRequest b{};
  b.direction = direction;
  b.requestType = kRequestTypeVendor;
  b.request = request;
  b.value[0] = static_cast<std::uint8_t>(value);
  b.value[1] = static_cast<std::uint8_t>(value >> 8);
  b.index[0] = static_cast<std::uint8_t>(index);
  b.index[1] = static_cast<std::uint8_t>(index >> 8);
  return b;
}

// Reads two bytes low byte first: 0x2B, 0x1A gives 0x1A2B. The shift binds tighter than the or,
// and both bytes are widened to int first, so no bits are lost.
std::uint16_t Le16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

// The range is half open: the first offset of the area counts, the one kTagBits after it does not.
bool InTagArea(std::size_t offset) {
  return offset >= kTagAreaOffset && offset < kTagAreaOffset + kTagBits;
}

// Drives the model as the driver contract is used: device files, control codes, handles.
class SimTest : public ::testing::Test {
 protected:
  // Each test starts with device 0 plugged and h_ open on it. That already takes one place in the
  // handle table and makes one log entry, which tests that count handles or entries must allow
  // for.
  SimTest() {
    model_.Plug(0, kDevice);
    h_ = OpenOk(0);
  }

  // Returns kOk or the error and hands the handle out separately. It also holds the model to its
  // contract on each use: a successful open leaves the error variable alone, a refused one writes
  // it.
  std::uint32_t Open(const std::string& path, SimHandle* handle = nullptr) {
    std::uint32_t error = kUntouched;
    const SimHandle h = model_.Open(path.c_str(), &error);
    if (handle != nullptr) {
      *handle = h;
    }
    if (h != kInvalidSimHandle) {
      EXPECT_EQ(error, kUntouched) << "opened but set an error";
      return kOk;
    }
    EXPECT_NE(error, kUntouched) << "refused without an error";
    return error;
  }
  // A failed open is recorded but does not stop the test, so the caller may get kInvalidSimHandle
  // back and see later checks fail too.
  SimHandle OpenOk(int index) {
    SimHandle h = kInvalidSimHandle;
    EXPECT_EQ(Open(Path(index), &h), kOk);
    return h;
  }

  // All control requests of the SimTest helpers pass through here, so the rule that an error is
  // set exactly on failure is checked for each of them.
  std::uint32_t Call(SimHandle h, std::uint32_t code, const void* in, std::uint32_t inSize,
                     void* out, std::uint32_t outSize) {
    std::uint32_t error = kUntouched;
    if (model_.Control(h, code, in, inSize, out, outSize, &error)) {
      EXPECT_EQ(error, kUntouched) << "accepted but set an error";
      return kOk;
    }
    EXPECT_NE(error, kUntouched) << "refused without an error";
    return error;
  }
  // The request block is the input buffer, and the data goes in the output buffer for both
  // directions. That is why data is not const even when it is being sent to the device.
  std::uint32_t Vendor(SimHandle h, std::uint8_t direction, std::uint8_t request,
                       std::uint16_t value, std::uint16_t index, void* data, std::uint32_t length) {
    const VendorRequest block = Block(direction, request, value, index);
    return Call(h, IoctlVendorRequest, &block, sizeof block, data, length);
  }
  // For requests that carry no data: the length is 0, the data pointer is null and the index is 0.
  std::uint32_t Simple(std::uint8_t request, std::uint16_t value = 0) {
    return Vendor(h_, kDirOut, request, value, 0, nullptr, 0);
  }
  // The input of a pipe read is a four-byte pipe number, and 0 is the one the model serves.
  std::uint32_t Read(SimHandle h, void* out, std::uint32_t size) {
    const std::uint32_t pipe = 0;
    return Call(h, IoctlReadPipe, &pipe, sizeof pipe, out, size);
  }
  std::uint32_t Descriptor(SimHandle h, std::uint8_t* out) {
    return Call(h, IoctlGetDeviceDescriptor, nullptr, 0, out, kDeviceDescriptorSize);
  }
  std::uint32_t Lock(SimHandle h) { return Call(h, IoctlLockDevice, nullptr, 0, nullptr, 0); }
  std::uint32_t Unlock(SimHandle h) { return Call(h, IoctlUnlockDevice, nullptr, 0, nullptr, 0); }
  // Taking the array by reference fixes the tag length at compile time. The copy is needed because
  // Vendor wants a writable pointer.
  std::uint32_t SendTag(const std::uint8_t (&tag)[kFrameTagSize]) {
    std::uint8_t copy[kFrameTagSize];
    std::memcpy(copy, tag, sizeof copy);
    return Vendor(h_, kDirOut, ReqFrameTag, 0, 0, copy, sizeof copy);
  }
  std::uint32_t Begin() { return Simple(ReqFrameBegin, kFrameBeginValue); }

  // One whole frame read in chunks of `chunk` bytes (the last one shorter), between frame begin
  // and frame end.
  std::vector<std::uint8_t> ReadFrame(std::size_t chunk) {
    // Precondition: chunk is between 1 and kMaxPipeRead. With 0 the loop would never advance, and
    // a larger chunk would be refused by the model.
    std::vector<std::uint8_t> frame(kRawFrameSize);
    EXPECT_EQ(Begin(), kOk);
    for (std::size_t at = 0; at < kRawFrameSize; at += chunk) {
      const std::size_t n = std::min(chunk, kRawFrameSize - at);
      EXPECT_EQ(Read(h_, frame.data() + at, static_cast<std::uint32_t>(n)), kOk) << at;
    }
    EXPECT_EQ(Simple(ReqFrameEnd), kOk);
    return frame;
  }
  // Returns a copy of the model's last frame, so it can be compared as a whole vector and does not
  // change when a later frame is rendered.
  std::vector<std::uint8_t> Served(int index = 0) const {
    return {model_.LastFrame(index), model_.LastFrame(index) + kRawFrameSize};
  }

  SimModel model_;
  // Open on device 0. A test that replugs device 0 must assign a new handle here before using
  // Simple, SendTag or ReadFrame again, since the old one goes stale.
  SimHandle h_ = kInvalidSimHandle;
};

// ---------------------------------------------------------------------------------------------
// Device files and handles

TEST_F(SimTest, OpenAcceptsOnlyThePrintedPathOfAPluggedDevice) {
  // With device 9 present as well as 0, suffixes such as "09", "+9" and "9 " would reach a real
  // device if the number were parsed loosely, so their refusal proves the strict match.
  model_.Plug(9, kDevice);
  struct Case {
    std::string path;
    std::uint32_t expected;
  };
  // The refused suffixes fall into three groups: well-formed numbers of devices that are not
  // plugged, spellings that a lenient parser would take, and numbers that wrap. For example, 65536
  // cut to 16 bits would be 0, which is plugged.
  const Case cases[] = {
      {Path(0), kOk},
      {Path(9), kOk},
      {Path(3), kErrorFileNotFound},  // not plugged
      {Path(10), kErrorFileNotFound},
      {Path(65535), kErrorFileNotFound},
      {Path(""), kErrorFileNotFound},
      {Path("00"), kErrorFileNotFound},
      {Path("09"), kErrorFileNotFound},
      {Path("+9"), kErrorFileNotFound},
      {Path("-0"), kErrorFileNotFound},
      {Path("0x"), kErrorFileNotFound},
      {Path("9 "), kErrorFileNotFound},
      {Path("65536"), kErrorFileNotFound},
      {Path("4294967296"), kErrorFileNotFound},  // wraps to 0 in 32 bits
      {"FPUSB-0", kErrorFileNotFound},
      {"\\\\.\\FPUSB0", kErrorFileNotFound},
      {"\\\\.\\FPUSB-0\\", kErrorFileNotFound},
  };
  for (const auto& c : cases) {
    SimHandle h = 0;
    EXPECT_EQ(Open(c.path, &h), c.expected) << c.path;
    EXPECT_EQ(h == kInvalidSimHandle, c.expected != kOk) << c.path;
  }
  // The helper takes a std::string and cannot pass a null path, so the model is called directly
  // here.
  std::uint32_t error = kUntouched;
  EXPECT_EQ(model_.Open(nullptr, &error), kInvalidSimHandle);
  EXPECT_EQ(error, kErrorFileNotFound);
}

// The set drops duplicates, so its size equals the table size only if all handles differ. The loop
// starts at 1 because h_ already holds one place.
TEST_F(SimTest, HandlesAreDistinctUntilTheTableIsFull) {
  std::set<SimHandle> handles{h_};
  for (std::size_t i = 1; i < SimModel::kMaxHandles; ++i) {
    handles.insert(OpenOk(0));
  }
  EXPECT_EQ(handles.size(), SimModel::kMaxHandles);
  EXPECT_EQ(handles.count(kInvalidSimHandle), 0u);
  EXPECT_EQ(model_.OpenHandles(), SimModel::kMaxHandles);

  SimHandle extra = 0;
  // The exact error for a full table is left open; only the refusal and the invalid handle are
  // fixed.
  EXPECT_NE(Open(Path(0), &extra), kOk);
  EXPECT_EQ(extra, kInvalidSimHandle);

  // A closed handle is dead even when its place in the table is taken again.
  model_.Close(h_);
  EXPECT_EQ(model_.OpenHandles(), SimModel::kMaxHandles - 1);
  // The table was full but for the place h_ gave up, so the new handle must use that place and yet
  // have another value. Otherwise the old handle would silently work on the new opening.
  const SimHandle reopened = OpenOk(0);
  EXPECT_NE(reopened, h_);
  std::uint8_t desc[kDeviceDescriptorSize];
  EXPECT_EQ(Descriptor(h_, desc), kErrorInvalidHandle);
  EXPECT_EQ(Descriptor(reopened, desc), kOk);
}

TEST_F(SimTest, UnknownHandlesAndCodesAreRefused) {
  std::uint8_t desc[kDeviceDescriptorSize];
  // Tries the invalid value, zero and a near miss of a live handle, so a handle must match
  // exactly.
  for (SimHandle h : {kInvalidSimHandle, SimHandle{0}, h_ + 1}) {
    EXPECT_EQ(Descriptor(h, desc), kErrorInvalidHandle) << h;
  }
  EXPECT_NE(Call(h_, 0x222000, nullptr, 0, nullptr, 0), kOk);
  // In the Windows control-code layout the low two bits hold the transfer method, so adding 4
  // moves to the next function number rather than to a variant of the same one.
  EXPECT_NE(Call(h_, IoctlReadPipe + 4, nullptr, 0, nullptr, 0), kOk);
}

// ---------------------------------------------------------------------------------------------
// The device descriptor

TEST_F(SimTest, DescriptorCarriesTheConfiguredFields) {
  // Besides the usual device, the rows use all-ones and all-zero fields and values such as 0xBEEF
  // whose two bytes differ, so a swapped byte order would show.
  const DeviceConfig configs[] = {
      kDevice,
      {0xFFFF, 0x0001, 0x0200, 0x8001},
      {0x0000, 0xBEEF, 0x0000, 0x0000},
  };
  for (const auto& config : configs) {
    model_.Plug(1, config);
    // Each round plugs device 1 again, which makes the handle of the round before stale, so a new
    // one is opened.
    const SimHandle h = OpenOk(1);
    std::uint8_t d[kDeviceDescriptorSize];
    ASSERT_EQ(Descriptor(h, d), kOk);
    // A standard USB device descriptor starts with its own length, 18, and the descriptor type 1.
    EXPECT_EQ(d[0], 18);
    EXPECT_EQ(d[1], 1);
    EXPECT_EQ(Le16(d + kDescBcdUsb), config.bcdUsb);
    EXPECT_EQ(Le16(d + kDescVendor), config.vendor);
    EXPECT_EQ(Le16(d + kDescProduct), config.product);
    EXPECT_EQ(Le16(d + kDescBcdDevice), config.bcdDevice);
  }

  // Changed while attached: the next read shows it.
  model_.Config(0).product = 0x4242;
  model_.Config(0).bcdUsb = 0x0200;
  std::uint8_t d[kDeviceDescriptorSize];
  // The handle is the one from before the change: editing the configuration in place does not make
  // handles stale, while plugging again does.
  ASSERT_EQ(Descriptor(h_, d), kOk);
  EXPECT_EQ(Le16(d + kDescProduct), 0x4242);
  EXPECT_EQ(Le16(d + kDescBcdUsb), 0x0200);
}

// The rule under test: the output must hold at least 18 bytes, and the input must be either absent
// or the output buffer itself with a size no larger than the output's.
TEST_F(SimTest, DescriptorBufferRules) {
  enum class In { kNone, kNullSized, kOutput, kOther };
  struct Case {
    const char* name;
    In input;
    std::uint32_t inSize;
    std::uint32_t outSize;
    bool nullOutput;
    std::uint32_t expected;
  };
  // Each refused row breaks one part of the rule. InputPastOutput, for instance, passes the right
  // buffer but claims 19 input bytes against 18 output bytes.
  const Case cases[] = {
      {"NoInput", In::kNone, 0, 18, false, kOk},
      {"OutputAsInput", In::kOutput, 18, 18, false, kOk},
      {"LargerOutput", In::kOutput, 18, 64, false, kOk},
      {"OutputTooSmall", In::kNone, 0, 17, false, kErrorInvalidParameter},
      {"NoOutput", In::kNone, 0, 18, true, kErrorInvalidParameter},
      {"OtherInput", In::kOther, 18, 18, false, kErrorInvalidParameter},
      {"NullSizedInput", In::kNullSized, 18, 18, false, kErrorInvalidParameter},
      {"InputPastOutput", In::kOutput, 19, 18, false, kErrorInvalidParameter},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint8_t out[64];
    // The filler differs from the descriptor's first byte, 18, so a refused call that still wrote
    // would be seen at out[0].
    std::memset(out, 0xCC, sizeof out);
    std::uint8_t other[18] = {};
    // Both kNone and kNullSized end up as a null pointer here. They differ in inSize: 0 is a
    // request without input, 18 claims bytes that are not there.
    const void* in = c.input == In::kOutput  ? static_cast<const void*>(out)
                     : c.input == In::kOther ? static_cast<const void*>(other)
                                             : nullptr;
    EXPECT_EQ(
        Call(h_, IoctlGetDeviceDescriptor, in, c.inSize, c.nullOutput ? nullptr : out, c.outSize),
        c.expected);
    // Exactly 18 bytes are written, and only when accepted.
    EXPECT_EQ(out[0], c.expected == kOk ? 18 : 0xCC);
    // LargerOutput offers 64 bytes, so this check catches a model that fills the whole buffer
    // instead of stopping after byte 17.
    EXPECT_TRUE(std::all_of(out + 18, out + sizeof out, [](std::uint8_t b) { return b == 0xCC; }));
  }
}

// ---------------------------------------------------------------------------------------------
// Pipe reads

TEST_F(SimTest, PipeReadBufferRules) {
  struct Case {
    const char* name;
    bool nullInput;
    std::uint32_t inSize;
    std::uint32_t pipe;
    std::uint32_t outSize;
    std::uint32_t expected;
  };
  // PipeInHighByte sends 0x01000000, whose lowest byte is 0; a model that looked at that byte
  // alone would take it for pipe 0. The size rows show that the input must be exactly four bytes
  // and the chunk between 1 and kMaxPipeRead.
  const Case cases[] = {
      {"OneByte", false, 4, 0, 1, kOk},
      {"LargestChunk", false, 4, 0, kMaxPipeRead, kOk},
      {"InputTooShort", false, 3, 0, 16, kErrorInvalidParameter},
      {"InputTooLong", false, 5, 0, 16, kErrorInvalidParameter},
      {"NoInput", true, 4, 0, 16, kErrorInvalidParameter},
      {"OtherPipe", false, 4, 1, 16, kErrorInvalidParameter},
      {"PipeInHighByte", false, 4, 0x01000000, 16, kErrorInvalidParameter},
      {"NothingAsked", false, 4, 0, 0, kErrorInvalidParameter},
      {"ChunkTooLarge", false, 4, 0, kMaxPipeRead + 1, kErrorInvalidParameter},
  };
  // One byte more than the largest chunk, so that ChunkTooLarge still describes memory that
  // exists.
  std::vector<std::uint8_t> out(kMaxPipeRead + 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new begin puts the read position back to the first byte, so no row depends on what the one
    // before it consumed.
    ASSERT_EQ(Begin(), kOk);
    // Two words, so that the five bytes claimed by InputTooLong lie inside the array.
    const std::uint32_t input[2] = {c.pipe, 0};
    EXPECT_EQ(
        Call(h_, IoctlReadPipe, c.nullInput ? nullptr : input, c.inSize, out.data(), c.outSize),
        c.expected);
    // A refused read serves nothing: the frame still starts at its first byte.
    const std::size_t served = c.expected == kOk ? c.outSize : 0;
    std::uint8_t next = 0;
    ASSERT_EQ(Read(h_, &next, 1), kOk);
    // The next byte shows how far the position moved. After OneByte it must be byte 1 of the
    // frame; after a refused read it must still be byte 0.
    EXPECT_EQ(next, model_.LastFrame(0)[served]);
  }
}

TEST_F(SimTest, PipeReadsOnlyInsideABegunFrame) {
  std::vector<std::uint8_t> out(kMaxPipeRead);
  EXPECT_EQ(Read(h_, out.data(), 16), kErrorGenFailure);  // no frame begun yet

  ASSERT_EQ(Begin(), kOk);
  ASSERT_EQ(Read(h_, out.data(), kMaxPipeRead), kOk);
  // The sizes below are only legal if rest is more than 10 and at most kMaxPipeRead + 10, so this
  // test has to be adapted if the frame or chunk size changes much.
  const std::uint32_t rest = kRawFrameSize - kMaxPipeRead;
  EXPECT_EQ(Read(h_, out.data(), rest - 10), kOk);
  // With 10 bytes left, a read of 11 is refused as a whole, not shortened. It also consumes
  // nothing, which is why the read of 10 after it succeeds.
  EXPECT_EQ(Read(h_, out.data(), 11), kErrorGenFailure);  // one past the end
  EXPECT_EQ(Read(h_, out.data(), 10), kOk);
  EXPECT_EQ(Read(h_, out.data(), 1), kErrorGenFailure);

  // The frame before was read to its end but never closed with a frame end, so this also shows
  // that a begin is accepted while another frame is open.
  ASSERT_EQ(Begin(), kOk);
  EXPECT_EQ(Read(h_, out.data(), 16), kOk);
  ASSERT_EQ(Simple(ReqFrameEnd), kOk);
  EXPECT_EQ(Read(h_, out.data(), 16), kErrorGenFailure);
}

TEST_F(SimTest, ChunkedReadsReassembleTheServedFrame) {
  // The tag mixes empty, full and uneven bytes, so a reversed bit or byte order would not go
  // unnoticed when it is read back.
  const std::uint8_t tag[kFrameTagSize] = {0x01, 0x80, 0xFF, 0x00, 0xA5, 0x5A, 0x12, 0xEF};
  ASSERT_EQ(SendTag(tag), kOk);
  std::vector<std::uint8_t> previous;
  // Covers the largest chunk, half a frame and some uneven sizes. The literals are written as
  // std::size_t because a braced list in a range-for needs one element type.
  for (std::size_t chunk :
       {kMaxPipeRead, std::size_t{1000}, std::size_t{4093}, kRawFrameSize / 2, std::size_t{401}}) {
    SCOPED_TRACE(chunk);
    const auto frame = ReadFrame(chunk);
    EXPECT_EQ(frame, Served());
    std::uint8_t carried[kFrameTagSize];
    ReadTagFromFrame(frame.data(), carried);
    EXPECT_EQ(0, std::memcmp(carried, tag, sizeof tag));
    // previous is empty in the first round, so the comparison starts to mean something with the
    // second frame.
    EXPECT_NE(frame, previous);  // each begin renders a new frame
    previous = frame;
  }
  // One begin for each of the five chunk sizes; the number of reads within a frame does not
  // matter.
  EXPECT_EQ(model_.State(0).framesBegun, 5u);
}

// ---------------------------------------------------------------------------------------------
// Frame content

class RecordingSource final : public FrameSource {
 public:
  // Writes a pattern that can be worked out again later and records what the model passed in. With
  // fill 0x7E the samples run 0x7E, 0x7F, 0x80 and repeat; sums past 0xFF wrap to a byte.
  void Render(std::uint8_t* frame, std::size_t size, const SensorState& state) override {
    ++calls;
    seenSize = size;
    seenGain = state.registers[kRegGain];
    for (std::size_t i = 0; i < size; ++i) {
      frame[i] = static_cast<std::uint8_t>(fill + i % 3);
    }
  }
  // Uses the same formula as Render with the present fill, so it describes a frame only as long as
  // fill has not changed since that frame was begun.
  std::uint8_t Expected(std::size_t i) const { return static_cast<std::uint8_t>(fill + i % 3); }

  std::uint8_t fill = 0;
  int calls = 0;
  std::size_t seenSize = 0;
  std::uint8_t seenGain = 0;
};

TEST_F(SimTest, TagGoesIntoLeastSignificantBitsOnly) {
  // The model is given a pointer to this local, which is destroyed before model_. No frame may be
  // begun with it after the test body ends.
  RecordingSource source;
  model_.SetFrameSource(0, &source);
  const std::uint8_t tags[][kFrameTagSize] = {
      {0x01, 0x80, 0xFF, 0x00, 0xA5, 0x5A, 0x12, 0xEF},
      {},
      {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
  };
  // The pattern puts both even and odd samples under the tag, so its bits have to be cleared as
  // well as set. 0x7E also yields 0x7F, where adding 1 instead of setting the bit would spill into
  // the higher bits.
  for (std::uint8_t fill : {0x00, 0xFC, 0x7E}) {
    for (const auto& tag : tags) {
      // Must be set before ReadFrame, because the frame is rendered when it is begun.
      source.fill = fill;
      ASSERT_EQ(SendTag(tag), kOk);
      const auto frame = ReadFrame(kMaxPipeRead);
      std::uint8_t carried[kFrameTagSize];
      ReadTagFromFrame(frame.data(), carried);
      EXPECT_EQ(0, std::memcmp(carried, tag, sizeof tag)) << int{fill};
      std::size_t changed = 0;
      for (std::size_t i = 0; i < kRawFrameSize; ++i) {
        // The difference between the served and rendered sample must be exactly 1 and inside the
        // tag area: 0x7E may become 0x7F there, but nothing else may change.
        const std::uint8_t diff = frame[i] ^ source.Expected(i);
        if (diff != 0) {
          ++changed;
          EXPECT_TRUE(InTagArea(i) && diff == 1) << i;
        }
      }
      // An upper bound and not an exact count, since a sample whose lowest bit already equals its
      // tag bit does not change.
      EXPECT_LE(changed, kTagBits);
    }
  }
}

TEST_F(SimTest, FrameSourceRendersFromTheSensorState) {
  RecordingSource source;
  source.fill = 0x40;
  std::uint8_t gain = 60;
  // The gain is written by a real vendor request and not through State, so the test follows it
  // from the request into the registers and on to the renderer.
  ASSERT_EQ(Vendor(h_, kDirOut, ReqRegisterWrite, kRegisterWriteValue, kRegGain, &gain, 1), kOk);
  model_.SetFrameSource(0, &source);
  const auto frame = ReadFrame(kMaxPipeRead);
  // The frame is rendered once and then served from that copy, however many reads it takes.
  EXPECT_EQ(source.calls, 1);
  EXPECT_EQ(source.seenSize, kRawFrameSize);
  EXPECT_EQ(source.seenGain, 60);
  EXPECT_EQ(frame[0], source.Expected(0));
  EXPECT_EQ(frame[kRawFrameSize - 1], source.Expected(kRawFrameSize - 1));

  // Without a source the built-in pattern comes back.
  model_.SetFrameSource(0, nullptr);
  // A null source removes the earlier one, and the call count staying at 1 proves that it is no
  // longer asked.
  const auto pattern = ReadFrame(kMaxPipeRead);
  EXPECT_EQ(source.calls, 1);
  std::size_t same = 0;
  for (std::size_t i = 0; i < kRawFrameSize; ++i) {
    same += pattern[i] == source.Expected(i) ? 1 : 0;
  }
  // Single samples may agree with the source by chance, so only a clear majority of differences is
  // asked for.
  EXPECT_LT(same, kRawFrameSize / 2);
}

TEST_F(SimTest, TestPatternDiffersFromFrameToFrame) {
  const auto first = ReadFrame(kMaxPipeRead);
  const auto second = ReadFrame(kMaxPipeRead);
  std::size_t differing = 0;
  for (std::size_t i = 0; i < kRawFrameSize; ++i) {
    differing += first[i] != second[i] ? 1 : 0;
  }
  // Most samples change, not just a few.
  EXPECT_GT(differing, kRawFrameSize / 2);
  // Each device renders its own frames.
  model_.Plug(1, kDevice);
  // Plugging device 1 starts its own counter at 0 while device 0 keeps its 2.
  EXPECT_EQ(model_.State(1).framesBegun, 0u);
  EXPECT_EQ(model_.State(0).framesBegun, 2u);
}

// The order can be observed because one corrupted sample carries a tag bit. If the corruption came
// first, writing the tag would overwrite the flipped bit and the tag would read back whole.
TEST_F(SimTest, CorruptionIsAppliedAfterTheTag) {
  RecordingSource source;
  source.fill = 0x10;
  model_.SetFrameSource(0, &source);
  const std::uint8_t tag[kFrameTagSize] = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_EQ(SendTag(tag), kOk);
  // The sample that carries bit 5 of tag byte 3. Flipping its lowest bit turns that byte from 4
  // into 4 ^ 32 = 36.
  const std::size_t tagBit = TagSampleOffset(3, 5);
  model_.CorruptFrame(0, tagBit, 0x01);
  model_.CorruptFrame(0, 1234, 0xF0);
  model_.CorruptFrame(1, 1235, 0xFF);  // another device's frames

  for (int frameNo = 0; frameNo < 2; ++frameNo) {  // every frame, not just the next
    const auto frame = ReadFrame(kMaxPipeRead);
    // LastFrame returns the frame as it was sent, with tag and corruption in it, not as the source
    // rendered it.
    EXPECT_EQ(frame, Served());
    std::uint8_t carried[kFrameTagSize];
    ReadTagFromFrame(frame.data(), carried);
    EXPECT_EQ(carried[3], tag[3] ^ (1 << 5));
    EXPECT_EQ(0, std::memcmp(carried, tag, 3));
    // The mask is applied by exclusive or: the source gives 0x10 + 1234 % 3 = 0x11 here, and 0x11
    // ^ 0xF0 is 0xE1.
    EXPECT_EQ(frame[1234], source.Expected(1234) ^ 0xF0);
    EXPECT_EQ(frame[1235], source.Expected(1235));
  }

  model_.ClearFaults();
  // Corruption counts as a fault and is gone after ClearFaults, while the tag and the frame source
  // are kept.
  const auto clean = ReadFrame(kMaxPipeRead);
  std::uint8_t carried[kFrameTagSize];
  ReadTagFromFrame(clean.data(), carried);
  EXPECT_EQ(0, std::memcmp(carried, tag, sizeof tag));
  EXPECT_EQ(clean[1234], source.Expected(1234));
}

// ---------------------------------------------------------------------------------------------
// Vendor requests: what the device refuses

TEST_F(SimTest, VendorBlockRules) {
  struct Case {
    const char* name;
    // Changes one thing in an otherwise well-formed finger-state request, so each row has a single
    // reason to be refused.
    std::function<void(VendorRequest&)> change;
    std::uint32_t blockSize;
    bool nullData;
    std::uint32_t expected;
  };
  // The two errors separate two stages. A block of the wrong size, type or recipient, or without
  // its data buffer, is an invalid parameter; a proper block that the device has no answer for is
  // a general failure.
  const Case cases[] = {
      {"WellFormed", [](VendorRequest&) {}, 10, false, kOk},
      {"BlockTooShort", [](VendorRequest&) {}, 9, false, kErrorInvalidParameter},
      {"BlockTooLong", [](VendorRequest&) {}, 11, false, kErrorInvalidParameter},
      {"StandardType", [](VendorRequest& b) { b.requestType = 0; }, 10, false,
       kErrorInvalidParameter},
      {"ClassType", [](VendorRequest& b) { b.requestType = 1; }, 10, false, kErrorInvalidParameter},
      {"InterfaceRecipient", [](VendorRequest& b) { b.recipient = 1; }, 10, false,
       kErrorInvalidParameter},
      {"Reserved3", [](VendorRequest& b) { b.reserved3 = 1; }, 10, false, kErrorInvalidParameter},
      {"Reserved5", [](VendorRequest& b) { b.reserved5 = 1; }, 10, false, kErrorInvalidParameter},
      {"NoDataBuffer", [](VendorRequest&) {}, 10, true, kErrorInvalidParameter},
      {"WrongDirection", [](VendorRequest& b) { b.direction = kDirOut; }, 10, false,
       kErrorGenFailure},
      {"UnknownRequest", [](VendorRequest& b) { b.request = 99; }, 10, false, kErrorGenFailure},
      {"RequestZero", [](VendorRequest& b) { b.request = 0; }, 10, false, kErrorGenFailure},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Larger than the block, so that the row claiming 11 bytes still points at memory that exists.
    std::uint8_t raw[16] = {};
    VendorRequest block = Block(kDirIn, ReqFingerState, kFingerStateValue);
    c.change(block);
    std::memcpy(raw, &block, sizeof block);
    std::uint8_t data[4] = {};
    EXPECT_EQ(Call(h_, IoctlVendorRequest, raw, c.blockSize, c.nullData ? nullptr : data, 4),
              c.expected);
  }
  // The size is right here, so the missing block itself must be the reason for the refusal.
  EXPECT_EQ(Call(h_, IoctlVendorRequest, nullptr, sizeof(VendorRequest), nullptr, 0),
            kErrorInvalidParameter);
}

struct FormCase {
  const char* name;
  std::uint8_t direction;
  std::uint8_t request;
  std::uint16_t value;
  std::uint16_t index;
  std::uint32_t length;
};

// Each request in the form the device takes; the test changes one field at a time.
const FormCase kForms[] = {
    {"FrameBegin", kDirOut, ReqFrameBegin, kFrameBeginValue, 0, 0},
    {"FrameEnd", kDirOut, ReqFrameEnd, 0, 0, 0},
    {"Prepare", kDirOut, ReqPrepare, 1, 0, 0},
    {"CaptureOn", kDirOut, ReqCaptureSwitch, 1, 0, 0},
    {"CaptureOff", kDirOut, ReqCaptureSwitch, 0, 0, 0},
    {"FingerState", kDirIn, ReqFingerState, kFingerStateValue, 0, 4},
    {"RegisterWrite", kDirOut, ReqRegisterWrite, kRegisterWriteValue, 255, 1},
    {"StringRead", kDirIn, ReqStringRead, 2, 0, 42},
    {"StringWrite", kDirOut, ReqStringWrite, 0, 0, 52},
    {"WordPairA", kDirIn, ReqReadWordPairA, 0, 0, 4},
    {"WriteWordPair", kDirOut, ReqWriteWordPair, 0, 0, 4},
    {"WordPairB", kDirIn, ReqReadWordPairB, 0, 0, 4},
    {"Flags", kDirOut, ReqWriteFlags, 0, 0, 1},
    {"FrameTag", kDirOut, ReqFrameTag, 0, 0, 8},
};

class VendorFormTest : public SimTest, public ::testing::WithParamInterface<FormCase> {
 protected:
  // The buffer has a spare byte so that it is never empty, and a request of length 0 passes a null
  // pointer, the way Simple does. The data sent is all zeros.
  std::uint32_t Send(const FormCase& c) {
    std::vector<std::uint8_t> data(c.length + 1);
    return Vendor(h_, c.direction, c.request, c.value, c.index,
                  c.length == 0 ? nullptr : data.data(), c.length);
  }
};

TEST_P(VendorFormTest, AcceptsItsFormOnly) {
  const FormCase& c = GetParam();
  EXPECT_EQ(Send(c), kOk);

  // Each check starts again from a copy of the accepted form, so that one field alone differs.
  FormCase other = c;
  other.direction = c.direction == kDirIn ? kDirOut : kDirIn;
  EXPECT_EQ(Send(other), kErrorGenFailure) << "direction";

  // The two string requests take different lengths and copy what fits, so a longer or shorter
  // buffer is not an error for them.
  const bool variableLength = c.request == ReqStringRead || c.request == ReqStringWrite;
  if (!variableLength) {
    other = c;
    other.length = c.length + 1;
    EXPECT_EQ(Send(other), kErrorGenFailure) << "longer";
    if (c.length > 0) {
      other.length = c.length - 1;
      EXPECT_EQ(Send(other), kErrorGenFailure) << "shorter";
    }
  }

  // A value or index outside the request's own.
  other = c;
  // For RegisterWrite this makes 256, one past the last register. The other forms have index 0 and
  // must refuse 1.
  other.index = static_cast<std::uint16_t>(c.index + 1);
  EXPECT_EQ(Send(other), kErrorGenFailure) << "index";
  other = c;
  // The capture switch takes 0 and 1 and the string requests take types 0 to 2, so the neighbour
  // of their value may be valid. 3 lies outside both ranges; the remaining requests take a single
  // value, so one more is enough.
  const bool valueRange = c.request == ReqCaptureSwitch || variableLength;
  other.value = valueRange ? 3 : static_cast<std::uint16_t>(c.value + 1);
  EXPECT_EQ(Send(other), kErrorGenFailure) << "value";
  // A value of 0 is left out because subtracting 1 would wrap to 0xFFFF. For Prepare, with its
  // value 1, both 2 and 0 are refused.
  if (c.value > 0 && !valueRange) {
    other.value = static_cast<std::uint16_t>(c.value - 1);
    EXPECT_EQ(Send(other), kErrorGenFailure) << "lower value";
  }
}

// The case name becomes part of the test name, so names must be unique and use only characters
// GoogleTest allows there.
INSTANTIATE_TEST_SUITE_P(Requests, VendorFormTest, ::testing::ValuesIn(kForms),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Vendor requests: what they do to the sensor

TEST_F(SimTest, RegisterWritesLandInTheirRegister) {
  // Includes registers 0 and 255, the two ends of the range, next to the named ones.
  const std::pair<std::uint16_t, std::uint8_t> writes[] = {{kRegSetup1, 12},
                                                           {kRegSetup2, 2},
                                                           {kRegExposureHigh, 1},
                                                           {kRegExposureLow, 44},
                                                           {kRegGain, 60},
                                                           {0, 0xFF},
                                                           {255, 0x80}};
  // The pair is copied and not bound by reference, because Vendor needs the address of a writable
  // value.
  for (auto [reg, value] : writes) {
    ASSERT_EQ(Vendor(h_, kDirOut, ReqRegisterWrite, kRegisterWriteValue, reg, &value, 1), kOk);
  }
  std::uint8_t expected[256] = {};
  for (auto [reg, value] : writes) {
    expected[reg] = value;
  }
  // Compares all 256 registers, so it also proves that registers nobody wrote are still zero.
  EXPECT_EQ(0, std::memcmp(model_.State(0).registers, expected, sizeof expected));
}

TEST_F(SimTest, SwitchPrepareFlagsAndTagChangeTheState) {
  // A reference to the live state, so each check below sees the effect of the request just before
  // it. It must not be used to judge a device that was plugged again.
  const SensorState& s = model_.State(0);
  ASSERT_EQ(Simple(ReqCaptureSwitch, 1), kOk);
  EXPECT_TRUE(s.captureOn);
  ASSERT_EQ(Simple(ReqCaptureSwitch, 0), kOk);
  EXPECT_FALSE(s.captureOn);

  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(Simple(ReqPrepare, 1), kOk);
  }
  EXPECT_EQ(s.prepareCount, 3u);

  std::uint8_t flags = 3;
  ASSERT_EQ(Vendor(h_, kDirOut, ReqWriteFlags, 0, 0, &flags, 1), kOk);
  EXPECT_EQ(s.flags, 3);

  const std::uint8_t tag[kFrameTagSize] = {9, 8, 7, 6, 5, 4, 3, 2};
  ASSERT_EQ(SendTag(tag), kOk);
  EXPECT_EQ(0, std::memcmp(s.tag, tag, sizeof tag));
}

TEST_F(SimTest, FingerStateAnswersItsByteThenZeros) {
  for (std::uint8_t finger : {0, 1, 2, 0xFF}) {
    // Plays the sensor's side: State can be written, so a test sets what the device will report.
    model_.State(0).fingerByte = finger;
    // Filled with a value that is not zero, so the zeros checked below must have been written by
    // the model.
    std::uint8_t answer[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    ASSERT_EQ(Vendor(h_, kDirIn, ReqFingerState, kFingerStateValue, 0, answer, 4), kOk);
    EXPECT_EQ(answer[0], finger);
    EXPECT_EQ(answer[1] | answer[2] | answer[3], 0);
  }
}

TEST_F(SimTest, WordPairs) {
  // The pairs are handed over as raw bytes in their stored order; 0x34, 0x12 comes back as 0x34,
  // 0x12 with no swapping.
  SensorState& s = model_.State(0);
  const std::uint8_t a[4] = {5, 1, 7, 0};
  const std::uint8_t b[4] = {0xFF, 0xFF, 0x34, 0x12};
  std::memcpy(s.wordPairA, a, 4);
  std::memcpy(s.wordPairB, b, 4);
  std::uint8_t got[4] = {};
  ASSERT_EQ(Vendor(h_, kDirIn, ReqReadWordPairA, 0, 0, got, 4), kOk);
  EXPECT_EQ(0, std::memcmp(got, a, 4));
  ASSERT_EQ(Vendor(h_, kDirIn, ReqReadWordPairB, 0, 0, got, 4), kOk);
  EXPECT_EQ(0, std::memcmp(got, b, 4));

  // A written pair is kept and read back through the first pair; the second is untouched.
  std::uint8_t written[4] = {0x78, 0x56, 0xCD, 0xAB};
  ASSERT_EQ(Vendor(h_, kDirOut, ReqWriteWordPair, 0, 0, written, 4), kOk);
  EXPECT_EQ(0, std::memcmp(s.wordPairWritten, written, 4));
  ASSERT_EQ(Vendor(h_, kDirIn, ReqReadWordPairA, 0, 0, got, 4), kOk);
  EXPECT_EQ(0, std::memcmp(got, written, 4));
  ASSERT_EQ(Vendor(h_, kDirIn, ReqReadWordPairB, 0, 0, got, 4), kOk);
  EXPECT_EQ(0, std::memcmp(got, b, 4));
}

TEST_F(SimTest, StringBlocksCopyAtMostTheirSize) {
  struct Case {
    std::uint16_t type;
    std::uint32_t length;
  };
  // The lengths lie on different sides of the block sizes and include an empty write, so that both
  // the requested length and the block size get to be the limit.
  const Case cases[] = {{0, 52}, {0, 4}, {0, 60}, {1, 52}, {1, 0}, {2, 42}, {2, 52}, {2, 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.type << "/" << c.length);
    const std::size_t block = StringBlockSize(c.type);
    // The smaller of the two limits. Bytes past it must be left alone on a write and on a read,
    // and the request is still accepted.
    const std::size_t stored = std::min<std::size_t>(c.length, block);
    model_.Plug(0, kDevice);
    // The replug above gives each row a fresh device but makes the old handle stale, so h_ has to
    // be replaced before the requests.
    h_ = OpenOk(0);
    SensorState& s = model_.State(0);
    // Marks bytes that were not written. The input bytes count up from 1 to at most 61, so they
    // can equal neither this marker nor the 0xEE used for the read.
    std::memset(s.strings, 0xAA, sizeof s.strings);

    // The extra byte gives the row of length 0 a non-null pointer, and in out it shows a write
    // past the requested length.
    std::vector<std::uint8_t> in(c.length + 1);
    for (std::size_t i = 0; i < in.size(); ++i) {
      in[i] = static_cast<std::uint8_t>(i + 1);
    }
    ASSERT_EQ(Vendor(h_, kDirOut, ReqStringWrite, c.type, 0, in.data(), c.length), kOk);
    for (std::size_t i = 0; i < sizeof s.strings[0]; ++i) {
      EXPECT_EQ(s.strings[c.type][i], i < stored ? in[i] : 0xAA) << i;
    }
    for (int t = 0; t < 3; ++t) {  // the other types keep theirs
      if (t != c.type) {
        EXPECT_EQ(s.strings[t][0], 0xAA);
      }
    }

    std::vector<std::uint8_t> out(c.length + 1, 0xEE);
    ASSERT_EQ(Vendor(h_, kDirIn, ReqStringRead, c.type, 0, out.data(), c.length), kOk);
    for (std::size_t i = 0; i < out.size(); ++i) {
      // A request longer than the block is not padded: the rest of the caller's buffer keeps its
      // 0xEE.
      EXPECT_EQ(out[i], i < stored ? in[i] : 0xEE) << i;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The exclusive-access lock

enum class Op { kLock, kUnlock, kClose, kOpen };
// One action in a lock script. Closing and opening give no result of their own, so steps with
// those actions must expect kOk.
struct LockStep {
  int who;  // which of the test's handles
  Op op;
  std::uint32_t expected;
};

TEST_F(SimTest, LockBelongsToOneHandle) {
  struct Script {
    const char* name;
    bool heldElsewhere;
    std::vector<LockStep> steps;
  };
  // Each script runs on two handles to the same device. Together they fix that the holder may lock
  // again, that closing the holder frees the lock, that closing another handle does not, and that
  // unlocking a free lock is accepted.
  const Script scripts[] = {
      {"SecondHandleBusy",
       false,
       {{0, Op::kLock, kOk},
        {0, Op::kLock, kOk},  // the holder may lock again
        {1, Op::kLock, kErrorBusy},
        {1, Op::kUnlock, kErrorBusy},  // only the holder releases it
        {0, Op::kUnlock, kOk},
        {1, Op::kLock, kOk},
        {0, Op::kLock, kErrorBusy},
        {0, Op::kUnlock, kErrorBusy}}},
      {"FreeLockUnlocks", false, {{0, Op::kUnlock, kOk}, {1, Op::kUnlock, kOk}}},
      {"CloseReleases",
       false,
       {{0, Op::kLock, kOk},
        {1, Op::kLock, kErrorBusy},
        {0, Op::kClose, kOk},
        {1, Op::kLock, kOk},
        {0, Op::kOpen, kOk},
        {0, Op::kLock, kErrorBusy}}},
      {"ClosingOtherHandleKeepsIt",
       false,
       {{0, Op::kLock, kOk},
        {1, Op::kClose, kOk},
        {1, Op::kOpen, kOk},
        {1, Op::kLock, kErrorBusy}}},
      {"HeldElsewhere",
       true,
       {{0, Op::kLock, kErrorBusy}, {1, Op::kLock, kErrorBusy}, {0, Op::kUnlock, kErrorBusy}}},
  };
  for (const auto& script : scripts) {
    SCOPED_TRACE(script.name);
    model_.Plug(0, kDevice);
    model_.ClearFaults();
    // Must come after ClearFaults, which would end the hold again.
    model_.HoldLockElsewhere(0, script.heldElsewhere);
    // Opened after the replug, since handles from before it would be stale and fail for another
    // reason.
    SimHandle h[2] = {OpenOk(0), OpenOk(0)};
    for (std::size_t i = 0; i < script.steps.size(); ++i) {
      const LockStep& step = script.steps[i];
      // A reference, so that an open step replaces the closed handle in its slot and later steps
      // use the new one.
      SimHandle& handle = h[step.who];
      std::uint32_t got = kOk;
      switch (step.op) {
        case Op::kLock:
          got = Lock(handle);
          break;
        case Op::kUnlock:
          got = Unlock(handle);
          break;
        case Op::kClose:
          model_.Close(handle);
          break;
        case Op::kOpen:
          handle = OpenOk(0);
          break;
      }
      EXPECT_EQ(got, step.expected) << "step " << i;
    }
    // Scripts that close a handle open it again, so both slots are live here. Closing them matters
    // because a stale handle would keep its place in the table across the next replug.
    model_.Close(h[0]);
    model_.Close(h[1]);
  }
}

TEST_F(SimTest, LockIsPerDeviceAndReplugFreesIt) {
  model_.Plug(1, kDevice);
  const SimHandle other = OpenOk(1);
  ASSERT_EQ(Lock(h_), kOk);
  EXPECT_EQ(Lock(other), kOk);
  // A second handle to the same device, to show that h_ really holds the lock while device 1 is
  // locked separately.
  EXPECT_EQ(Lock(OpenOk(0)), kErrorBusy);

  // A replugged device comes up unlocked.
  model_.Plug(0, kDevice);
  // h_ held the lock and was never closed, so it is the replug alone that released it.
  EXPECT_EQ(Lock(OpenOk(0)), kOk);
}

TEST_F(SimTest, LockTakesNoBuffers) {
  std::uint8_t buffer[4] = {};
  for (std::uint32_t code : {std::uint32_t{IoctlLockDevice}, std::uint32_t{IoctlUnlockDevice}}) {
    // A lock request with an input or an output buffer is malformed, and so is an unlock; both
    // sides are tried on their own.
    EXPECT_EQ(Call(h_, code, buffer, 4, nullptr, 0), kErrorInvalidParameter);
    EXPECT_EQ(Call(h_, code, nullptr, 0, buffer, 4), kErrorInvalidParameter);
  }
  EXPECT_EQ(Lock(h_), kOk);
}

// ---------------------------------------------------------------------------------------------
// Scripted faults

struct KindCase {
  const char* name;
  SimKind kind;
  // Tells vendor requests apart. It is 0 for the other kinds, where it has no meaning.
  std::uint8_t request;
};

// Two vendor requests are listed because one carries no data and the other brings back an answer.
const KindCase kKinds[] = {
    {"Open", SimKind::kOpen, 0},
    {"Descriptor", SimKind::kDescriptor, 0},
    {"ReadPipe", SimKind::kReadPipe, 0},
    {"Prepare", SimKind::kVendor, ReqPrepare},
    {"FingerState", SimKind::kVendor, ReqFingerState},
    {"Lock", SimKind::kLock, 0},
    {"Unlock", SimKind::kUnlock, 0},
};

// Runs the fault tests once for each kind of request, on device 0 through h_ or on device 1
// through other_. Both devices are needed to show that a fault stays with its own device.
class RefuseTest : public SimTest, public ::testing::WithParamInterface<KindCase> {
 protected:
  // One well-formed request of the case's kind on `index`, as it would otherwise be accepted.
  std::uint32_t Once(int index = 0) {
    const KindCase& c = GetParam();
    const SimHandle h = index == 0 ? h_ : other_;
    std::uint8_t buffer[kDeviceDescriptorSize] = {};
    switch (c.kind) {
      case SimKind::kOpen: {
        SimHandle opened = kInvalidSimHandle;
        const std::uint32_t result = Open(Path(index), &opened);
        // Closes the device again so that repeated opens do not fill the handle table. After a
        // refused open this passes the invalid handle.
        model_.Close(opened);
        return result;
      }
      case SimKind::kDescriptor:
        return Descriptor(h, buffer);
      case SimKind::kReadPipe: {
        // A pipe read is accepted only inside a frame, so one is begun each time. The begin is a
        // vendor request and is therefore not counted by a fault on pipe reads.
        const VendorRequest begin = Block(kDirOut, ReqFrameBegin, kFrameBeginValue);
        EXPECT_EQ(Call(h, IoctlVendorRequest, &begin, sizeof begin, nullptr, 0), kOk);
        return Read(h, buffer, sizeof buffer);
      }
      case SimKind::kVendor:
        return c.request == ReqPrepare ? Vendor(h, kDirOut, ReqPrepare, 1, 0, nullptr, 0)
                                       : Vendor(h, kDirIn, ReqFingerState, 1, 0, buffer, 4);
      case SimKind::kLock:
        // Can be repeated without an unlock in between, since the holder may lock again; unlocking
        // a free lock is accepted in the same way.
        return Lock(h);
      case SimKind::kUnlock:
        return Unlock(h);
    }
    return kOk;
  }
  // Collects the results of consecutive requests on device 0, so a whole sequence can be compared
  // with one list and a fault firing too early or too late shows its place.
  std::vector<std::uint32_t> Run(int times) {
    std::vector<std::uint32_t> out;
    out.reserve(times);
    for (int i = 0; i < times; ++i) {
      out.push_back(Once());
    }
    return out;
  }
  // GoogleTest calls this after the constructor of SimTest, so device 0 and h_ already exist.
  void SetUp() override {
    model_.Plug(1, kDevice);
    other_ = OpenOk(1);
  }

  SimHandle other_ = kInvalidSimHandle;
};

TEST_P(RefuseTest, RefusesTheNthCountedFromTheCall) {
  const KindCase& c = GetParam();
  constexpr std::uint32_t F = kErrorGenFailure;
  ASSERT_EQ(Once(), kOk);  // requests before the call do not count

  model_.RefuseNth(0, c.kind, c.request, 1);
  EXPECT_EQ(Run(3), (std::vector<std::uint32_t>{F, kOk, kOk}));

  // Counting starts at 1: two requests pass, the third is refused, and then the fault is used up.
  model_.RefuseNth(0, c.kind, c.request, 3);
  EXPECT_EQ(Run(4), (std::vector<std::uint32_t>{kOk, kOk, F, kOk}));

  // Both faults count from their own call and see the same requests. The request refused by the
  // first still counts for the second, which is why it fires on the next one and not one later.
  model_.RefuseNth(0, c.kind, c.request, 1);
  model_.RefuseNth(0, c.kind, c.request, 2);
  EXPECT_EQ(Run(3), (std::vector<std::uint32_t>{F, F, kOk}));

  // A count of 0 means that each request is refused until the faults are cleared.
  model_.RefuseNth(0, c.kind, c.request, 0);
  EXPECT_EQ(Run(4), (std::vector<std::uint32_t>{F, F, F, F}));
  model_.ClearFaults();
  EXPECT_EQ(Run(2), (std::vector<std::uint32_t>{kOk, kOk}));

  // Pending faults go with ClearFaults too.
  model_.RefuseNth(0, c.kind, c.request, 2);
  model_.ClearFaults();
  EXPECT_EQ(Run(3), (std::vector<std::uint32_t>{kOk, kOk, kOk}));
}

TEST_P(RefuseTest, TouchesOnlyItsDeviceAndRequest) {
  const KindCase& c = GetParam();
  model_.RefuseNth(1, c.kind, c.request, 0);
  EXPECT_EQ(Run(2), (std::vector<std::uint32_t>{kOk, kOk}));
  EXPECT_EQ(Once(1), kErrorGenFailure);
  model_.ClearFaults();

  if (c.kind == SimKind::kVendor) {
    // The same kind but the other vendor request, so a fault that looked at the kind alone would
    // wrongly hit the requests below.
    const std::uint8_t other = c.request == ReqPrepare ? ReqFingerState : ReqPrepare;
    model_.RefuseNth(0, SimKind::kVendor, other, 0);
    EXPECT_EQ(Run(2), (std::vector<std::uint32_t>{kOk, kOk}));
  }
}

// A stall is counted like a refusal but leaves no trace: the host re-issues the request later.
TEST_P(RefuseTest, StallsTheNthWithoutTouchingTheModel) {
  const KindCase& c = GetParam();
  if (c.kind == SimKind::kOpen) {
    GTEST_SKIP() << "opening a device file never stalls";
  }
  constexpr std::uint32_t S = kSimStallError;
  model_.StallNth(0, c.kind, c.request, 2);
  // A count of 0 has the same meaning as for refusals: device 1 stalls each time until it is
  // released.
  model_.StallNth(1, c.kind, c.request, 0);
  const std::size_t logged = model_.LogSize();
  const std::uint32_t generation = model_.StallGeneration();
  EXPECT_EQ(Run(3), (std::vector<std::uint32_t>{kOk, S, kOk}));
  // The stalled one alone is missing from the log (a pipe read also logs its frame begin).
  const std::size_t perRequest = c.kind == SimKind::kReadPipe ? 2 : 1;
  // For a pipe read that is 3 * 2 - 1 = 5 entries, for the other kinds 3 * 1 - 1 = 2.
  EXPECT_EQ(model_.LogSize() - logged, 3 * perRequest - 1);
  EXPECT_EQ(Once(1), S);
  EXPECT_EQ(Once(1), S);
  // The generation stays the same while requests stall and changes on ReleaseStalls or
  // ClearFaults, so comparing it tells whether stalls have been let go since.
  EXPECT_EQ(model_.StallGeneration(), generation);

  model_.ReleaseStalls();
  EXPECT_NE(model_.StallGeneration(), generation);
  EXPECT_EQ(Once(1), kOk);  // release drops the stall faults as well

  model_.StallNth(0, c.kind, c.request, 0);
  const std::uint32_t before = model_.StallGeneration();
  model_.ClearFaults();
  EXPECT_NE(model_.StallGeneration(), before);
  EXPECT_EQ(Once(), kOk);
}

INSTANTIATE_TEST_SUITE_P(Kinds, RefuseTest, ::testing::ValuesIn(kKinds),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SimTest, RefusedRequestsChangeNothing) {
  std::uint8_t value = 77;
  // Each part below refuses a single request and then looks at the state that the request would
  // have changed.
  model_.RefuseNth(0, SimKind::kVendor, ReqRegisterWrite, 1);
  EXPECT_EQ(Vendor(h_, kDirOut, ReqRegisterWrite, kRegisterWriteValue, kRegGain, &value, 1),
            kErrorGenFailure);
  EXPECT_EQ(model_.State(0).registers[kRegGain], 0);

  model_.RefuseNth(0, SimKind::kVendor, ReqFrameBegin, 1);
  EXPECT_EQ(Begin(), kErrorGenFailure);
  EXPECT_EQ(model_.State(0).framesBegun, 0u);
  std::uint8_t byte = 0;
  // No frame was opened by the refused begin, so the pipe has nothing to serve.
  EXPECT_EQ(Read(h_, &byte, 1), kErrorGenFailure);

  model_.State(0).fingerByte = 1;
  model_.RefuseNth(0, SimKind::kVendor, ReqFingerState, 1);
  std::uint8_t answer[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  EXPECT_EQ(Vendor(h_, kDirIn, ReqFingerState, 1, 0, answer, 4), kErrorGenFailure);
  // A refused read request leaves the caller's buffer alone.
  EXPECT_EQ(answer[0], 0xEE);

  model_.RefuseNth(0, SimKind::kLock, 0, 1);
  EXPECT_EQ(Lock(h_), kErrorGenFailure);
  // The second handle would get kErrorBusy here if h_ had become the holder in spite of the error.
  EXPECT_EQ(Lock(OpenOk(0)), kOk);  // the refused lock was not taken
}

TEST_F(SimTest, AnswerShortFillsOnlyTheFirstBytes) {
  model_.State(0).fingerByte = 1;
  SensorState& s = model_.State(0);
  std::memset(s.strings[0], 0x33, sizeof s.strings[0]);
  struct Case {
    std::uint8_t request;
    std::uint16_t value;
    std::uint32_t length;
    std::uint32_t bytes;
  };
  // The limit cuts the answer, yet the request is still accepted, even with a limit of 0. A limit
  // above the requested length changes nothing: with length 5 and limit 9, all five bytes arrive.
  const Case cases[] = {
      {ReqFingerState, 1, 4, 1},     {ReqFingerState, 1, 4, 0}, {ReqReadWordPairA, 0, 4, 2},
      {ReqReadWordPairB, 0, 4, 3},   {ReqStringRead, 0, 52, 7}, {ReqStringRead, 0, 5, 9},
      {ReqReadWordPairA, 0, 4, 100},
  };
  // The stored bytes differ from the 0xEE in the buffers, so an answered byte cannot be mistaken
  // for one that was skipped.
  std::memset(s.wordPairA, 0x44, 4);
  std::memset(s.wordPairB, 0x55, 4);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << int{c.request} << "/" << c.bytes);
    model_.ClearFaults();
    std::vector<std::uint8_t> full(c.length, 0xEE);
    // The unlimited answer is taken first, after the faults are cleared, and serves as the model
    // for the short one.
    ASSERT_EQ(Vendor(h_, kDirIn, c.request, c.value, 0, full.data(), c.length), kOk);
    model_.AnswerShort(0, c.request, 1000);
    model_.AnswerShort(0, c.request, c.bytes);  // replaces the earlier limit
    std::vector<std::uint8_t> part(c.length, 0xEE);
    ASSERT_EQ(Vendor(h_, kDirIn, c.request, c.value, 0, part.data(), c.length), kOk);
    for (std::size_t i = 0; i < c.length; ++i) {
      EXPECT_EQ(part[i], i < c.bytes ? full[i] : 0xEE) << i;
    }
  }
  // Other requests answer in full.
  std::uint8_t pair[4] = {};
  // The last row left a limit on the first word pair alone, so the second must come back whole.
  ASSERT_EQ(Vendor(h_, kDirIn, ReqReadWordPairB, 0, 0, pair, 4), kOk);
  EXPECT_EQ(pair[3], 0x55);
}

TEST_F(SimTest, ClearFaultsEndsHeldLockAndShortAnswers) {
  model_.State(0).fingerByte = 1;
  model_.HoldLockElsewhere(0, true);
  model_.AnswerShort(0, ReqFingerState, 0);
  // One call ends both kinds of fault; the lock and the answer below would each fail if its fault
  // were still in force.
  model_.ClearFaults();
  EXPECT_EQ(Lock(h_), kOk);
  std::uint8_t answer[4] = {};
  ASSERT_EQ(Vendor(h_, kDirIn, ReqFingerState, 1, 0, answer, 4), kOk);
  EXPECT_EQ(answer[0], 1);
}

TEST_F(SimTest, FaultTablesReportOverflow) {
  for (std::size_t i = 0; i < SimModel::kMaxFaults; ++i) {
    // These faults are aimed at a device that is not plugged, so none of them can fire and free
    // its place.
    model_.RefuseNth(1, SimKind::kLock, 0, 1);
  }
  EXPECT_FALSE(model_.FaultsOverflowed());
  // One more than the table holds. The overflow is remembered until ClearFaults, so a test can
  // find out that a fault it asked for was not taken.
  model_.RefuseNth(0, SimKind::kLock, 0, 1);
  EXPECT_TRUE(model_.FaultsOverflowed());
  model_.ClearFaults();
  EXPECT_FALSE(model_.FaultsOverflowed());
}

// ---------------------------------------------------------------------------------------------
// Unplug and replug

TEST_F(SimTest, UnpluggedDeviceRefusesItsHandles) {
  // Set so that the check after the replug can tell a fresh sensor from the old one.
  model_.State(0).registers[kRegGain] = 60;
  model_.Unplug(0);
  EXPECT_FALSE(model_.Present(0));
  EXPECT_EQ(Open(Path(0)), kErrorFileNotFound);

  std::uint8_t buffer[kDeviceDescriptorSize] = {};
  const VendorRequest prepare = Block(kDirOut, ReqPrepare, 1);
  const std::uint32_t pipe = 0;
  struct Request {
    std::uint32_t code;
    const void* in;
    std::uint32_t inSize;
    std::uint32_t outSize;
  };
  // All of these have a proper form, so the missing device is the one thing left to refuse. The
  // pipe read has no begun frame and would give kErrorGenFailure on a present device, so the
  // connection is checked first.
  const Request requests[] = {
      {IoctlGetDeviceDescriptor, nullptr, 0, kDeviceDescriptorSize},
      {IoctlReadPipe, &pipe, 4, 1},
      {IoctlVendorRequest, &prepare, sizeof prepare, 0},
      {IoctlLockDevice, nullptr, 0, 0},
      {IoctlUnlockDevice, nullptr, 0, 0},
  };
  for (const auto& r : requests) {
    EXPECT_EQ(Call(h_, r.code, r.in, r.inSize, r.outSize == 0 ? nullptr : buffer, r.outSize),
              kErrorDeviceNotConnected)
        << std::hex << r.code;
  }

  // Plugged again: a fresh sensor behind new handles; the old one stays stale until closed.
  model_.Plug(0, kDevice);
  EXPECT_TRUE(model_.Present(0));
  EXPECT_EQ(model_.State(0).registers[kRegGain], 0);
  // The device number is the same again, but the handle belongs to the earlier plugging and does
  // not come back to life.
  EXPECT_EQ(Descriptor(h_, buffer), kErrorDeviceNotConnected);
  const SimHandle fresh = OpenOk(0);
  EXPECT_EQ(Descriptor(fresh, buffer), kOk);
  // The stale handle still takes up a place beside the fresh one; only Close gives it back.
  EXPECT_EQ(model_.OpenHandles(), 2u);
  model_.Close(h_);
  EXPECT_EQ(model_.OpenHandles(), 1u);
  EXPECT_EQ(Descriptor(fresh, buffer), kOk);
}

TEST_F(SimTest, ReplugWhilePresentAlsoStalesHandles) {
  std::uint8_t buffer[kDeviceDescriptorSize] = {};
  // No Unplug comes first: plugging a device that is present replaces it, with the same effect on
  // its handles.
  model_.Plug(0, kDevice);
  EXPECT_EQ(Descriptor(h_, buffer), kErrorDeviceNotConnected);
}

// ---------------------------------------------------------------------------------------------
// Traffic log

TEST_F(SimTest, LogRecordsEveryCall) {
  // Drops the entry that the constructor's open made, so the indexes below start at the first call
  // of this test.
  model_.ClearLog();
  std::uint8_t gain = 60;
  std::uint8_t finger[4] = {};
  std::uint8_t chunk[16] = {};
  model_.State(0).fingerByte = 1;

  SimHandle h = kInvalidSimHandle;
  ASSERT_EQ(Open(Path(0), &h), kOk);
  ASSERT_NE(Open(Path(7)), kOk);
  ASSERT_EQ(Vendor(h, kDirOut, ReqRegisterWrite, kRegisterWriteValue, kRegGain, &gain, 1), kOk);
  ASSERT_EQ(Vendor(h, kDirIn, ReqFingerState, 1, 0, finger, 4), kOk);
  ASSERT_EQ(Begin(), kOk);
  // The frame was begun through h_ but is read through h, which works because the open frame
  // belongs to the device and not to a handle.
  ASSERT_EQ(Read(h, chunk, sizeof chunk), kOk);
  ASSERT_EQ(Lock(h), kOk);
  ASSERT_EQ(Lock(h_), kErrorBusy);
  ASSERT_NE(Call(h, 0x222000, nullptr, 0, nullptr, 0), kOk);

  // Two opens, register write, finger state, frame begin, pipe read, two locks and the unknown
  // code make nine, in the order they were called.
  ASSERT_EQ(model_.LogSize(), 9u);
  EXPECT_FALSE(model_.LogOverflowed());
  const TrafficEntry& open = model_.LogEntry(0);
  EXPECT_EQ(open.kind, SimKind::kOpen);
  EXPECT_EQ(open.device, 0);
  EXPECT_EQ(open.handle, h);
  EXPECT_TRUE(open.accepted);
  const TrafficEntry& missing = model_.LogEntry(1);
  EXPECT_EQ(missing.kind, SimKind::kOpen);
  // The number comes from the path, so it is logged even though no such device is plugged.
  EXPECT_EQ(missing.device, 7);
  EXPECT_EQ(missing.handle, kInvalidSimHandle);
  EXPECT_FALSE(missing.accepted);

  const TrafficEntry& write = model_.LogEntry(2);
  EXPECT_EQ(write.kind, SimKind::kVendor);
  EXPECT_EQ(write.code, IoctlVendorRequest);
  EXPECT_EQ(write.handle, h);
  EXPECT_EQ(write.direction, kDirOut);
  EXPECT_EQ(write.request, ReqRegisterWrite);
  EXPECT_EQ(write.value, kRegisterWriteValue);
  EXPECT_EQ(write.index, kRegGain);
  EXPECT_EQ(write.length, 1u);
  // For a request to the device the entry keeps the bytes that were sent.
  EXPECT_EQ(write.data[0], 60);

  const TrafficEntry& read = model_.LogEntry(3);
  EXPECT_EQ(read.direction, kDirIn);
  EXPECT_EQ(read.request, ReqFingerState);
  EXPECT_EQ(read.length, 4u);
  EXPECT_EQ(read.data[0], 1);  // as answered

  const TrafficEntry& pipe = model_.LogEntry(5);
  EXPECT_EQ(pipe.kind, SimKind::kReadPipe);
  EXPECT_EQ(pipe.length, sizeof chunk);
  // The entry keeps a fixed number of leading bytes, so just those are compared with the start of
  // the frame.
  EXPECT_EQ(0, std::memcmp(pipe.data, model_.LastFrame(0), sizeof pipe.data));

  EXPECT_EQ(model_.LogEntry(6).kind, SimKind::kLock);
  EXPECT_TRUE(model_.LogEntry(6).accepted);
  EXPECT_EQ(model_.LogEntry(7).handle, h_);
  EXPECT_FALSE(model_.LogEntry(7).accepted);
  EXPECT_EQ(model_.LogEntry(8).code, 0x222000u);
  EXPECT_FALSE(model_.LogEntry(8).accepted);

  struct Counted {
    int device;
    SimKind kind;
    std::uint8_t request;
    std::size_t count;
  };
  // Refused calls count too: device 7 has one open and the lock has two, one of them busy. Request
  // 0 is matched literally and does not stand for all vendor requests.
  const Counted counts[] = {
      {0, SimKind::kOpen, 0, 1},
      {7, SimKind::kOpen, 0, 1},
      {0, SimKind::kVendor, ReqRegisterWrite, 1},
      {0, SimKind::kVendor, ReqFrameBegin, 1},
      {0, SimKind::kVendor, ReqFrameEnd, 0},
      {0, SimKind::kVendor, 0, 0},
      {0, SimKind::kReadPipe, 0, 1},
      {0, SimKind::kLock, 0, 2},
      {1, SimKind::kLock, 0, 0},
      {0, SimKind::kDescriptor, 0, 0},
  };
  for (const auto& c : counts) {
    EXPECT_EQ(model_.Count(c.device, c.kind, c.request), c.count)
        << c.device << " " << static_cast<int>(c.kind) << " " << int{c.request};
  }
}

TEST_F(SimTest, LogDataOfARefusedRequest) {
  model_.ClearLog();
  model_.RefuseNth(0, SimKind::kVendor, ReqWriteWordPair, 1);
  model_.RefuseNth(0, SimKind::kVendor, ReqReadWordPairA, 1);
  model_.State(0).wordPairA[0] = 9;
  std::uint8_t pair[4] = {1, 2, 3, 4};
  ASSERT_EQ(Vendor(h_, kDirOut, ReqWriteWordPair, 0, 0, pair, 4), kErrorGenFailure);
  ASSERT_EQ(Vendor(h_, kDirIn, ReqReadWordPairA, 0, 0, pair, 4), kErrorGenFailure);
  ASSERT_EQ(model_.LogSize(), 2u);
  EXPECT_EQ(model_.LogEntry(0).data[3], 4);  // what was sent
  // The device had 9 ready and the buffer held 1, so the zero shows that neither is logged for a
  // read that was refused.
  EXPECT_EQ(model_.LogEntry(1).data[0], 0);  // nothing was answered
}

TEST(SimLog, FullLogStopsAndSaysSo) {
  // The argument is the number of entries the log can hold.
  SimModel model(3);
  model.Plug(0, kDevice);
  std::uint32_t error = 0;
  for (int i = 0; i < 5; ++i) {
    // Devices 1 to 4 are not plugged, so those opens fail but are still logged. Close adds no
    // entry of its own, which is why the third entry belongs to device 2.
    model.Close(model.Open(Path(i).c_str(), &error));
  }
  EXPECT_EQ(model.LogSize(), 3u);
  EXPECT_TRUE(model.LogOverflowed());
  EXPECT_EQ(model.LogEntry(2).device, 2);  // the third call, not the last
  EXPECT_EQ(model.Count(0, SimKind::kOpen), 1u);
  model.ClearLog();
  EXPECT_EQ(model.LogSize(), 0u);
  EXPECT_FALSE(model.LogOverflowed());
  model.Close(model.Open(Path(0).c_str(), &error));
  EXPECT_EQ(model.LogSize(), 1u);
}

// ---------------------------------------------------------------------------------------------
// The in-process host

TEST(ScopedSimulator, InstallsItsPortForItsLifetime) {
  // The test needs the system port to be the current one at the start, so no other simulator may
  // be installed at that moment.
  ASSERT_EQ(&platform::CurrentDriverPort(), &platform::SystemDriverPort());
  {
    // The inner block sets the lifetime: the simulator's port is current until the closing brace,
    // and the check after it proves that the former port is back.
    ScopedSimulator sim;
    EXPECT_EQ(&platform::CurrentDriverPort(), &sim.port());
    sim.PlugDefault(4);
    platform::DriverPort& port = platform::CurrentDriverPort();
    const platform::DriverHandle h = port.Open(Path(4).c_str());
    ASSERT_NE(h, platform::kInvalidDriverHandle);
    std::uint8_t d[kDeviceDescriptorSize] = {};
    // Passes the same buffer as input and output, one of the two forms that a descriptor read
    // accepts.
    ASSERT_TRUE(port.Control(h, IoctlGetDeviceDescriptor, d, sizeof d, d, sizeof d));
    EXPECT_EQ(Le16(d + kDescVendor), kAcceptedVendors[0]);
    EXPECT_EQ(Le16(d + kDescProduct), kProductPrimary);
    EXPECT_EQ(Le16(d + kDescBcdUsb), kRequiredBcdUsb);
    EXPECT_NE(Le16(d + kDescBcdDevice), 0);
    EXPECT_EQ(sim.With([](SimModel& m) { return m.OpenHandles(); }), 1u);
    port.Close(h);
    EXPECT_EQ(sim.With([](SimModel& m) { return m.OpenHandles(); }), 0u);
  }
  EXPECT_EQ(&platform::CurrentDriverPort(), &platform::SystemDriverPort());
}

TEST(SimDriverPort, LastErrorIsPerThread) {
  SimModel model;
  model.Plug(0, kDevice);
  SimDriverPort port(model);
  const platform::DriverHandle h = port.Open(Path(0).c_str());
  ASSERT_NE(h, platform::kInvalidDriverHandle);

  // Leaves an error on this thread, which the failure on the other thread must not replace.
  ASSERT_EQ(port.Open(Path(5).c_str()), platform::kInvalidDriverHandle);
  EXPECT_EQ(port.LastError(), kErrorFileNotFound);

  std::uint32_t seen = 0;
  std::thread other([&] {
    EXPECT_FALSE(port.Control(h, IoctlReadPipe, nullptr, 0, nullptr, 0));
    // Read on the thread that made the call; after the join the main thread sees its own earlier
    // error unchanged.
    seen = port.LastError();
  });
  other.join();
  EXPECT_EQ(seen, kErrorInvalidParameter);
  EXPECT_EQ(port.LastError(), kErrorFileNotFound);

  ASSERT_TRUE(port.Control(h, IoctlLockDevice, nullptr, 0, nullptr, 0));
  const platform::DriverHandle second = port.Open(Path(0).c_str());
  EXPECT_FALSE(port.Control(second, IoctlLockDevice, nullptr, 0, nullptr, 0));
  // On the same thread the newer failure does replace the older one.
  EXPECT_EQ(port.LastError(), kErrorBusy);
}

// The in-process port holds a stalled caller outside the model until release or cancel.
class StallPortTest : public ::testing::Test {
 protected:
  StallPortTest() : port_(model_) {
    model_.Plug(0, kDevice);
    handle_ = port_.Open(Path(0).c_str());
  }
  // A finger-state request on a thread of its own; the result lands in done_/accepted_/error_.
  void StartPoll() {
    // Starts a request that is expected to stall, then waits until the port reports it. The test
    // can then act knowing that the request is really held.
    worker_ = std::thread([this] {
      // Stored before the request is made, so it is valid by the time the stall is visible to the
      // main thread.
      id_ = platform::CurrentThreadId();
      const VendorRequest block = Block(kDirIn, ReqFingerState, kFingerStateValue);
      std::uint8_t answer[kFingerStateLength] = {};
      accepted_ =
          port_.Control(handle_, IoctlVendorRequest, &block, sizeof block, answer, sizeof answer);
      // The last error is kept per thread, so it has to be fetched here and not after the join.
      error_ = accepted_ ? 0 : port_.LastError();
      done_ = true;
    });
    // The wait is limited so that a request that never stalls cannot hang the run; the tests check
    // the stall count themselves afterwards.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (port_.StalledRequests() == 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::yield();
    }
  }
  // Waits for the worker, after which accepted_ and error_ may be read. Call it once for each
  // StartPoll.
  bool Finish() {
    worker_.join();
    return done_;
  }
  // Counts the finger-state requests in the model's log. A stalled one is not logged, so this
  // stays at 0 while the request is held.
  std::size_t Polls() {
    return port_.With([](SimModel& m) { return m.Count(0, SimKind::kVendor, ReqFingerState); });
  }

  SimModel model_;
  // Declared after model_ because it is built from it and must be destroyed first.
  SimDriverPort port_;
  platform::DriverHandle handle_ = platform::kInvalidDriverHandle;
  std::thread worker_;
  // This and done_ are atomic because the main thread reads them while the worker may still run;
  // accepted_ and error_ are read after the join and need no such care.
  std::atomic<platform::ThreadId> id_{0};
  std::atomic<bool> done_{false};
  bool accepted_ = false;
  std::uint32_t error_ = 0;
};

TEST_F(StallPortTest, ReleaseIssuesTheRequestAgain) {
  // A count of 1 stalls the first attempt only, so the request goes through when it is issued
  // again.
  port_.With([](SimModel& m) { m.StallNth(0, SimKind::kVendor, ReqFingerState, 1); });
  StartPoll();
  ASSERT_EQ(port_.StalledRequests(), 1u);
  EXPECT_FALSE(done_);
  EXPECT_EQ(Polls(), 0u);
  port_.CancelRequestsOf(platform::CurrentThreadId());  // not the stalled thread: no effect
  EXPECT_EQ(port_.StalledRequests(), 1u);
  port_.With([](SimModel& m) { m.ReleaseStalls(); });
  ASSERT_TRUE(Finish());
  EXPECT_TRUE(accepted_);
  // The request reached the model exactly once, although the port issued it twice.
  EXPECT_EQ(Polls(), 1u);
  EXPECT_EQ(port_.StalledRequests(), 0u);
}

TEST_F(StallPortTest, CancelledRequestFailsAndNeverReachesTheModel) {
  // A count of 0 would stall each new attempt as well, so nothing but the cancel can end the wait.
  port_.With([](SimModel& m) { m.StallNth(0, SimKind::kVendor, ReqFingerState, 0); });
  StartPoll();
  ASSERT_EQ(port_.StalledRequests(), 1u);
  // Cancels by thread, using the id that the worker stored before it made the request.
  port_.CancelRequestsOf(id_.load());
  ASSERT_TRUE(Finish());
  EXPECT_FALSE(accepted_);
  EXPECT_EQ(error_, kErrorOperationAborted);
  EXPECT_EQ(Polls(), 0u);
}

TEST_F(StallPortTest, UnplugFailsTheStalledRequest) {
  port_.With([](SimModel& m) { m.StallNth(0, SimKind::kVendor, ReqFingerState, 0); });
  StartPoll();
  ASSERT_EQ(port_.StalledRequests(), 1u);
  // The stall fault is neither cleared nor released here; removing the device is enough to end the
  // wait, and with the error for a missing device, not the one for a cancel.
  port_.With([](SimModel& m) { m.Unplug(0); });
  ASSERT_TRUE(Finish());
  EXPECT_FALSE(accepted_);
  EXPECT_EQ(error_, kErrorDeviceNotConnected);
}

}  // namespace
}  // namespace fpsensor::sim
