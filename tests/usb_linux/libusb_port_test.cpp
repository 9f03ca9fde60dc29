// The Linux system port through libusb, against emulated sensors on a umockdev testbed that the
// simulator model answers. Runs under umockdev-wrapper.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "imaging/image_statistics.h"
#include "platform/driver_errors.h"
#include "platform/driver_port.h"
#include "platform/posix/usb_devices.h"
#include "sim/sim_driver_port.h"
#include "tests/sensor/sensor_fixture.h"
#include "tests/usb_linux/bus_fixture.h"
#include "tests/usb_linux/umockdev_sensor.h"
#include "usb/device_ids.h"
#include "usb/usb_channel.h"

// Tests the Linux driver port at three levels: raw handles and control codes, the channel that
// turns calls into requests, and the sensor with the command-line tool on top. Results are
// compared with the traffic log and device state of the simulator model, reached through the
// shared Bus(), which also injects holds, short reads and unplugs. Tests that need another process
// start a program under umockdev-wrapper with this testbed's directory in its environment. This
// binary can be that program: main turns two arguments into helper roles before it sets up
// GoogleTest.
extern char** environ;

namespace fpsensor::testing {
namespace {

using platform::DriverHandle;
using platform::kInvalidDriverHandle;

// This process's environment for a child on the same testbed: UMOCKDEV_DIR names ours.
// The strings as the null-terminated pointer array that exec and spawn take; they must outlive it.
std::vector<char*> NullTerminated(std::vector<std::string>& strings) {
  // The array holds pointers into the strings' own buffers, so changing or moving the vector
  // afterwards would leave them dangling. Callers keep the strings in a named local until the
  // spawn has returned.
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  for (std::string& s : strings) {
    pointers.push_back(s.data());
  }
  pointers.push_back(nullptr);
  return pointers;
}

// Copies the inherited environment without its UMOCKDEV_DIR entry and then appends our own, so the
// child sees exactly one value. With two entries of the same name, which one a program picks up
// would depend on how it searches.
std::vector<std::string> EnvironmentOnBus() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    // 13 is the length of the prefix with its equals sign, so a variable whose name merely begins
    // with UMOCKDEV_DIR is kept.
    if (std::strncmp(*e, "UMOCKDEV_DIR=", 13) != 0) {
      env.emplace_back(*e);
    }
  }
  env.push_back("UMOCKDEV_DIR=" + Bus().RootDir());
  return env;
}

// --- Device files and identification ----------------------------------------------------------

TEST_F(LibusbPortTest, DeviceFilesCountOurDevicesByBusAndAddress) {
  struct Case {
    std::string path;
    int model;  // -1: the file is missing
    std::uint16_t vendor;
    std::uint16_t product;
  };
  // File numbers follow the bus address, not the model's index: file 1 is model 3 and file 2 is
  // model 2. The later rows cover numbers with no device and malformed names: no digits, an empty
  // hex number, a missing prefix, and 65536, one more than 16 bits can hold. They all give the
  // same file-not-found error.
  const Case cases[] = {
      {PathOf(0), 0, kAcceptedVendors[0], kProductPrimary},
      {PathOf(1), 3, kAcceptedVendors[0], kProductSecondary},
      {PathOf(2), 2, kAcceptedVendors[1], kProductSecondary},
      {PathOf(3), -1, 0, 0},
      {PathOf(957), -1, 0, 0},
      {"\\\\.\\FPUSB-", -1, 0, 0},
      {"\\\\.\\FPUSB-0x", -1, 0, 0},
      {"FPUSB-0", -1, 0, 0},
      {"\\\\.\\FPUSB-65536", -1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The log is emptied for each case, so the count of one descriptor entry below covers exactly
    // this open and this control call.
    Bus().With([](sim::SimModel& model) { model.ClearLog(); });
    const DriverHandle handle = Port().Open(c.path.c_str());
    if (c.model < 0) {
      EXPECT_EQ(handle, kInvalidDriverHandle);
      EXPECT_EQ(Port().LastError(), platform::kPortErrorFileNotFound);
      continue;
    }
    ASSERT_NE(handle, kInvalidDriverHandle);
    std::uint8_t descriptor[kDeviceDescriptorSize] = {};
    ASSERT_TRUE(Port().Control(handle, IoctlGetDeviceDescriptor, nullptr, 0, descriptor,
                               sizeof descriptor));
    Port().Close(handle);
    // A USB device descriptor starts with its own length, 18, and its type, 1. The ids are stored
    // low byte first, so the bytes 0x2B, 0x1A read as vendor 0x1A2B.
    EXPECT_EQ(descriptor[0], 18);
    EXPECT_EQ(descriptor[1], 1);
    EXPECT_EQ(descriptor[kDescVendor] | (descriptor[kDescVendor + 1] << 8), c.vendor);
    EXPECT_EQ(descriptor[kDescProduct] | (descriptor[kDescProduct + 1] << 8), c.product);
    // The log shows which model answered. Files 1 and 2 have the same product id, so the product
    // alone would not tell them apart.
    const auto descriptors = LogOf(sim::SimKind::kDescriptor);
    ASSERT_EQ(descriptors.size(), 1u);
    EXPECT_EQ(descriptors[0].device, c.model);
    EXPECT_TRUE(descriptors[0].accepted);
  }
}

// The ids change in the model behind a bus that is already enumerated. A channel that trusted the
// enumerated values would still return Ok for the foreign vendor, so these cases pass only if
// OpenDevice asks the device itself.
TEST_F(LibusbPortTest, ChannelIdentifiesFromTheLiveDescriptor) {
  struct Case {
    const char* what;
    std::uint16_t vendor;  // written into the model after the bus was enumerated
    std::uint16_t bcdUsb;
    std::uint16_t bcdDevice;
    ChannelStatus expected;
  };
  const Case cases[] = {
      {"accepted vendor", kAcceptedVendors[0], kRequiredBcdUsb, 0x0100, ChannelStatus::Ok},
      {"foreign vendor", kForeignVendor, kRequiredBcdUsb, 0x0100, ChannelStatus::ForeignVendor},
      {"USB 2.0 descriptor", kAcceptedVendors[0], 0x0200, 0x0100, ChannelStatus::IoFailed},
      {"device release 0", kAcceptedVendors[0], kRequiredBcdUsb, 0, ChannelStatus::IoFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a reset bus, so the changed configuration of one case does not carry
    // over into the next.
    Bus().Reset();
    Bus().With([&](sim::SimModel& model) {
      model.Config(0).vendor = c.vendor;
      model.Config(0).bcdUsb = c.bcdUsb;
      model.Config(0).bcdDevice = c.bcdDevice;
    });
    UsbChannel channel;
    EXPECT_EQ(channel.OpenDevice(0), c.expected);
    // A foreign vendor is a refusal with a readable identity: the channel still reports the vendor
    // and product it found. After IoFailed no ids are checked.
    if (c.expected != ChannelStatus::IoFailed) {
      EXPECT_EQ(channel.VendorId(), c.vendor);
      EXPECT_EQ(channel.GetProductId(), kProductPrimary);
    }
  }
}

// Every case uses an open handle and has one mismatch between code, buffers and sizes. The port
// must refuse it from the arguments alone, which the empty vendor log confirms at the end.
TEST_F(LibusbPortTest, RefusesWhatDoesNotFitTheCodes) {
  const DriverHandle handle = Port().Open(PathOf(0).c_str());
  ASSERT_NE(handle, kInvalidDriverHandle);
  // One byte less than the 18 of a device descriptor.
  std::uint8_t small[17] = {};
  // A well-formed prepare request with value 1 in bytes 6 and 7, low byte first. Because the
  // contents are valid, the cases built on it can fail only for their sizes, their missing buffer
  // or their code.
  std::uint8_t block[10] = {kDirOut, kRequestTypeVendor, 0, 0, ReqPrepare, 0, 1, 0, 0, 0};
  const std::uint32_t pipe1 = 1;
  std::uint8_t chunk[64] = {};
  struct Case {
    const char* what;
    const void* input;
    void* output;
    std::uint32_t code;
    std::uint32_t inputSize;
    std::uint32_t outputSize;
    std::uint32_t error;
  };
  // The sizes sit right at the limits: 9 bytes where the request block has 10, and 4 bytes of
  // output announced with a null pointer. A known code with bad arguments gives invalid parameter,
  // while an unknown code gives invalid function, so callers can tell the two apart.
  const Case cases[] = {
      {"short descriptor buffer", nullptr, small, IoctlGetDeviceDescriptor, 0, sizeof small,
       platform::kPortErrorInvalidParameter},
      {"vendor block of 9 bytes", block, nullptr, IoctlVendorRequest, 9, 0,
       platform::kPortErrorInvalidParameter},
      {"vendor data without buffer", block, nullptr, IoctlVendorRequest, 10, 4,
       platform::kPortErrorInvalidParameter},
      {"pipe 1", &pipe1, chunk, IoctlReadPipe, 4, sizeof chunk,
       platform::kPortErrorInvalidParameter},
      {"lock with data", block, nullptr, IoctlLockDevice, 10, 0,
       platform::kPortErrorInvalidParameter},
      {"unknown code", nullptr, nullptr, 0x222000, 0, 0, platform::kPortErrorInvalidFunction},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(Port().Control(handle, c.code, c.input, c.inputSize, c.output, c.outputSize));
    EXPECT_EQ(Port().LastError(), c.error);
  }
  EXPECT_TRUE(LogOf(sim::SimKind::kVendor).empty());  // nothing reached the device
  Port().Close(handle);
  // A closed handle value must be refused as an invalid handle, even for a lock call whose
  // arguments are otherwise correct.
  EXPECT_FALSE(Port().Control(handle, IoctlLockDevice, nullptr, 0, nullptr, 0));
  EXPECT_EQ(Port().LastError(), platform::kPortErrorInvalidHandle);
}

// --- Vendor requests ----------------------------------------------------------------------------

struct SetupFields {
  std::uint8_t direction;
  std::uint8_t request;
  std::uint16_t value;
  std::uint16_t index;
  // The length of the whole data stage, which may exceed the bytes listed in data: the string
  // cases expect length 42 but compare 8 bytes.
  std::uint32_t length;
  std::vector<std::uint8_t> data;  // leading bytes as logged
};

// Each case makes one channel call and lists the requests that must reach the device, in order.
// The lambdas capture the locals by reference, and the last case fills the tag that is compared
// with the device's copy after the loop.
TEST_F(LibusbPortTest, EveryVendorRequestArrivesWithItsSetupFields) {
  UsbChannel channel;
  ASSERT_EQ(channel.OpenDevice(0), ChannelStatus::Ok);
  Bus().With([](sim::SimModel& model) {
    // Two 16-bit words, low byte first: 5 + 1 * 256 = 261 and 7 + 0 * 256 = 7, the values the word
    // pair A case expects back.
    const std::uint8_t pairA[4] = {5, 1, 7, 0};
    std::memcpy(model.State(0).wordPairA, pairA, sizeof pairA);
    model.State(0).fingerByte = 1;
    model.State(0).strings[2][2] = 'Z';
  });
  std::uint32_t first = 0;
  std::uint32_t second = 0;
  std::uint8_t text[42] = {};
  std::uint8_t written[42] = {0, 0, 'A', 0, 'B', 0};
  std::uint32_t tag[2] = {};
  struct Case {
    const char* what;
    std::function<bool()> call;  // true when the operation's own result is right
    std::vector<SetupFields> sent;
  };
  // The expected fields are worked out by hand from the arguments. Exposure 300 is 1 * 256 + 44,
  // so register 38 gets 1 and then register 39 gets 44. The capture switch argument 0x101 arrives
  // as value 1. The word pair 0x1234, 0xABCD goes out low byte first as 34 12 CD AB, and the two
  // flags of 1 are packed into one byte, 3.
  const std::vector<Case> cases = {
      {"frame begin",
       [&] { return channel.FrameBegin() == ChannelStatus::Ok; },
       {{kDirOut, ReqFrameBegin, kFrameBeginValue, 0, 0, {}}}},
      {"frame end",
       [&] { return channel.FrameEnd() == ChannelStatus::Ok; },
       {{kDirOut, ReqFrameEnd, 0, 0, 0, {}}}},
      {"prepare",
       [&] { return channel.Prepare() == ChannelStatus::Ok; },
       {{kDirOut, ReqPrepare, 1, 0, 0, {}}}},
      {"capture on",
       [&] { return channel.SetCaptureSwitch(0x101) == ChannelStatus::Ok; },
       {{kDirOut, ReqCaptureSwitch, 1, 0, 0, {}}}},
      {"finger state",
       [&] { return channel.ReadFingerState(); },
       {{kDirIn, ReqFingerState, 1, 0, 4, {1, 0, 0, 0}}}},
      {"exposure 300",
       [&] { return channel.WriteExposure(300) == ChannelStatus::Ok; },
       {{kDirOut, ReqRegisterWrite, 17, 38, 1, {1}}, {kDirOut, ReqRegisterWrite, 17, 39, 1, {44}}}},
      {"gain 60",
       [&] { return channel.WriteGain(60) == ChannelStatus::Ok; },
       {{kDirOut, ReqRegisterWrite, 17, 50, 1, {60}}}},
      {"setup registers",
       [&] { return channel.WriteSetupRegisters() == ChannelStatus::Ok; },
       {{kDirOut, ReqRegisterWrite, 17, 1, 1, {12}}, {kDirOut, ReqRegisterWrite, 17, 2, 1, {2}}}},
      {"string read",
       [&] {
         return channel.ReadStoredString(2, sizeof text, text) == ChannelStatus::Ok &&
                text[2] == 'Z';
       },
       {{kDirIn, ReqStringRead, 2, 0, 42, {0, 0, 'Z', 0, 0, 0, 0, 0}}}},
      {"string write",
       [&] { return channel.WriteStoredString(1, sizeof written, written) == ChannelStatus::Ok; },
       {{kDirOut, ReqStringWrite, 1, 0, 42, {0, 0, 'A', 0, 'B', 0, 0, 0}}}},
      {"word pair A",
       [&] {
         return channel.ReadWordPairA(first, second) == ChannelStatus::Ok && first == 261 &&
                second == 7;
       },
       {{kDirIn, ReqReadWordPairA, 0, 0, 4, {5, 1, 7, 0}}}},
      {"word pair write",
       [&] { return channel.WriteWordPair(0x1234, 0xABCD) == ChannelStatus::Ok; },
       {{kDirOut, ReqWriteWordPair, 0, 0, 4, {0x34, 0x12, 0xCD, 0xAB}}}},
      {"word pair B",
       [&] { return channel.ReadWordPairB(first, second) == ChannelStatus::Ok; },
       {{kDirIn, ReqReadWordPairB, 0, 0, 4, {0, 0, 0, 0}}}},
      {"flags",
       [&] { return channel.WriteFlags(1, 1) == ChannelStatus::Ok; },
       {{kDirOut, ReqWriteFlags, 0, 0, 1, {3}}}},
      {"frame tag",
       [&] {
         return channel.SendFrameTag() == ChannelStatus::Ok &&
                channel.GetFrameTag(tag) == ChannelStatus::Ok;
       },
       {{kDirOut, ReqFrameTag, 0, 0, 8, {}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bus().With([](sim::SimModel& model) { model.ClearLog(); });
    EXPECT_TRUE(c.call());
    const auto vendor = LogOf(sim::SimKind::kVendor);
    // This must stop the test on a mismatch, because the loop below indexes c.sent with positions
    // from the device's log.
    ASSERT_EQ(vendor.size(), c.sent.size());
    for (std::size_t i = 0; i < vendor.size(); ++i) {
      const sim::TrafficEntry& e = vendor[i];
      const SetupFields& want = c.sent[i];
      EXPECT_TRUE(e.accepted);
      EXPECT_EQ(e.device, 0);
      EXPECT_EQ(e.direction, want.direction);
      EXPECT_EQ(e.request, want.request);
      EXPECT_EQ(e.value, want.value);
      EXPECT_EQ(e.index, want.index);
      EXPECT_EQ(e.length, want.length);
      // Only the listed bytes are compared. The frame tag's list is empty because its value is not
      // known when the table is built.
      for (std::size_t b = 0; b < want.data.size(); ++b) {
        EXPECT_EQ(e.data[b], want.data[b]) << "data byte " << b;
      }
    }
  }
  // The tag the device received is the one the channel keeps.
  Bus().With([&](sim::SimModel& model) {
    std::uint32_t received[2] = {};
    std::memcpy(received, model.State(0).tag, sizeof received);
    EXPECT_EQ(received[0], tag[0]);
    EXPECT_EQ(received[1], tag[1]);
    EXPECT_EQ(model.State(0).registers[kRegGain], 60);
    EXPECT_EQ(model.State(0).flags, 3);
    // Byte 1 is the high byte of the first word, 0x1234, so this also checks the byte order in the
    // device's own state.
    EXPECT_EQ(model.State(0).wordPairWritten[1], 0x12);
  });
}

// The model refuses the first register write, and WriteSetupRegisters must stop there instead of
// sending the second. A stall on the control endpoint ends with the next setup packet, so the
// following request works without any recovery step.
TEST_F(LibusbPortTest, RefusedRequestIsAStallThatFailsTheRequestOnly) {
  UsbChannel channel;
  ASSERT_EQ(channel.OpenDevice(0), ChannelStatus::Ok);
  Bus().With([](sim::SimModel& model) {
    model.RefuseNth(0, sim::SimKind::kVendor, kRegSetup1 == 1 ? ReqRegisterWrite : 0, 1);
  });
  EXPECT_EQ(channel.WriteSetupRegisters(), ChannelStatus::RequestFailed);
  EXPECT_EQ(platform::SystemDriverPort().LastError(), platform::kPortErrorGenFailure);
  const auto vendor = LogOf(sim::SimKind::kVendor);
  ASSERT_EQ(vendor.size(), 1u);  // register 2 is never written
  EXPECT_FALSE(vendor[0].accepted);
  EXPECT_EQ(channel.Prepare(), ChannelStatus::Ok);  // the device answers the next one
}

// --- Frames -------------------------------------------------------------------------------------

TEST_F(LibusbPortTest, FullFrameInTwoBulkReadsWithItsTag) {
  // The frame is larger than one pipe read may be, so the channel splits it: 65472 + 55872 =
  // 121344 bytes, both parts whole multiples of 64.
  UsbChannel channel;
  ASSERT_EQ(channel.OpenDevice(0), ChannelStatus::Ok);
  ASSERT_EQ(channel.LockDevice(), ChannelStatus::Ok);
  std::vector<std::uint8_t> frame(kRawFrameSize, 0);
  ASSERT_EQ(channel.ReadFrame(frame.data(), frame.size()), ChannelStatus::Ok);
  const std::vector<std::uint8_t> served = Bus().With([](sim::SimModel& model) {
    return std::vector<std::uint8_t>(model.LastFrame(0), model.LastFrame(0) + kRawFrameSize);
  });
  EXPECT_TRUE(frame == served);
  // A frame made entirely of 0xFF is what the channel leaves behind when it blanks one. Without
  // this check, a blank frame on both sides would pass the comparison above.
  EXPECT_NE(std::count(frame.begin(), frame.end(), 0xFF), static_cast<long>(kRawFrameSize));

  std::vector<std::string> order;
  // The log also holds other kinds of entry, such as the lock claim, so it is reduced to requests
  // and pipe reads before the order is compared. Two requests must come before the data and one
  // after it.
  for (const sim::TrafficEntry& e : Log()) {
    if (e.kind == sim::SimKind::kReadPipe) {
      order.push_back("pipe " + std::to_string(e.length));
    } else if (e.kind == sim::SimKind::kVendor) {
      order.push_back("req " + std::to_string(e.request));
    }
  }
  const std::vector<std::string> expected = {"req 52", "req 3", "pipe 65472", "pipe 55872",
                                             "req 4"};
  EXPECT_EQ(order, expected);

  // One wrong tag bit: the frame is blanked and the transfer still counts as done.
  Bus().With([](sim::SimModel& model) { model.CorruptFrame(0, TagSampleOffset(3, 5), 1); });
  ASSERT_EQ(channel.ReadFrame(frame.data(), frame.size()), ChannelStatus::Ok);
  // The status stays Ok for a blanked frame, so a caller can recognise it only by its contents.
  EXPECT_EQ(std::count(frame.begin(), frame.end(), 0xFF), static_cast<long>(kRawFrameSize));
  EXPECT_EQ(channel.UnlockDevice(), ChannelStatus::Ok);
}

// The frame-begin request's 10-byte block, as the channel sends it.
constexpr std::uint8_t kFrameBeginBlock[10] = {kDirOut,
                                               kRequestTypeVendor,
                                               0,
                                               0,
                                               ReqFrameBegin,
                                               0,
                                               kFrameBeginValue & 0xFF,
                                               kFrameBeginValue >> 8,
                                               0,
                                               0};

// Covers both sides of bus time: at normal pace a frame must arrive complete but not too early,
// and at a tenth of the pace a read must end at its deadline without leaving a URB behind.
TEST_F(LibusbPortTest, APacedFrameTakesTheBusTimeAndADiscardEndsAReadOnTheBus) {
  UsbChannel channel;
  ASSERT_EQ(channel.OpenDevice(0), ChannelStatus::Ok);
  Bus().SetPacing(true);
  std::vector<std::uint8_t> frame(kRawFrameSize, 0);
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(channel.ReadFrame(frame.data(), frame.size()), ChannelStatus::Ok);
  // By the 540 ms given below for the slowed first chunk, that chunk takes about 54 ms at normal
  // pace and the second, 55872 bytes, about 46 ms. The whole frame therefore needs about 100 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  const std::vector<std::uint8_t> served = Bus().With([](sim::SimModel& model) {
    return std::vector<std::uint8_t>(model.LastFrame(0), model.LastFrame(0) + kRawFrameSize);
  });
  EXPECT_TRUE(frame == served);

  // Ten times slower, the first chunk is on the bus for 540 ms; the request's deadline comes
  // first, the port discards the URB, and it ends then.
  Bus().SetPacing(true, 10);
  const DriverHandle handle = Port().Open(PathOf(0).c_str());
  ASSERT_NE(handle, kInvalidDriverHandle);
  // The port is used directly here, so the test itself must send the request that the channel puts
  // ahead of its bulk reads.
  ASSERT_TRUE(Port().Control(handle, IoctlVendorRequest, kFrameBeginBlock, sizeof kFrameBeginBlock,
                             nullptr, 0));
  const std::uint32_t pipe = 0;
  std::vector<std::uint8_t> chunk(kMaxPipeRead);
  start = std::chrono::steady_clock::now();
  {
    // The deadline object sits in a block of its own together with the one read it is meant to
    // limit.
    const platform::RequestDeadline deadline(100);
    EXPECT_FALSE(Port().Control(handle, IoctlReadPipe, &pipe, sizeof pipe, chunk.data(),
                                static_cast<std::uint32_t>(chunk.size())));
    EXPECT_EQ(Port().LastError(), platform::kPortErrorSemTimeout);
  }
  // 400 ms lies between the deadline of 100 ms and the 540 ms the chunk would need. A read that
  // waited for the transfer to finish would exceed it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
  EXPECT_EQ(Bus().HeldUrbs(), 0u);
  Port().Close(handle);
}

// Runs the same stall at two levels. The channel reports IoFailed and fills the whole frame with
// 0xFF, although the buffer started as zeros, while the port keeps the time-out apart from other
// failures through its error code.
TEST_F(LibusbPortTest, StalledBulkReadTimesOutWithADefinedResult) {
  UsbChannel channel;
  ASSERT_EQ(channel.OpenDevice(0), ChannelStatus::Ok);
  Bus().HoldBulkReads(true);
  std::vector<std::uint8_t> frame(kRawFrameSize, 0);
  EXPECT_EQ(channel.ReadFrame(frame.data(), frame.size()), ChannelStatus::IoFailed);
  EXPECT_EQ(std::count(frame.begin(), frame.end(), 0xFF), static_cast<long>(kRawFrameSize));
  EXPECT_EQ(Bus().HeldUrbs(), 0u);  // libusb took back the URB it gave up on
  const auto vendor = LogOf(sim::SimKind::kVendor);
  ASSERT_FALSE(vendor.empty());
  EXPECT_EQ(vendor.back().request, ReqFrameEnd);  // still sent after the stalled read
  EXPECT_TRUE(vendor.back().accepted);

  // At the port: a time-out is its own error; a chunk cut short fails as a refused read.
  const DriverHandle handle = Port().Open(PathOf(0).c_str());
  ASSERT_NE(handle, kInvalidDriverHandle);
  const std::uint32_t pipe = 0;
  std::vector<std::uint8_t> chunk(kMaxPipeRead);
  auto readChunk = [&] {
    return Port().Control(handle, IoctlReadPipe, &pipe, sizeof pipe, chunk.data(),
                          static_cast<std::uint32_t>(chunk.size()));
  };
  EXPECT_FALSE(readChunk());
  EXPECT_EQ(Port().LastError(), platform::kPortErrorSemTimeout);
  Bus().HoldBulkReads(false);
  // 6400 bytes, 100 packets of 64, in place of the 65472 requested. The port must report a
  // failure, not pass off a partly filled buffer as a complete chunk.
  Bus().ShortenBulkReads(64 * 100);
  ASSERT_TRUE(Port().Control(handle, IoctlVendorRequest, kFrameBeginBlock, sizeof kFrameBeginBlock,
                             nullptr, 0));
  EXPECT_FALSE(readChunk());
  EXPECT_EQ(Port().LastError(), platform::kPortErrorGenFailure);
  Bus().ShortenBulkReads(0);
  Port().Close(handle);
  // The device answers once it stops NAKing.
  Bus().HoldBulkReads(false);
  EXPECT_EQ(channel.ReadFrame(frame.data(), frame.size()), ChannelStatus::Ok);
}

TEST_F(LibusbPortTest, UnplugDuringAFrameRefusesTheRestWithoutACrash) {
  UsbChannel channel;
  ASSERT_EQ(channel.OpenDevice(0), ChannelStatus::Ok);
  // The device vanishes at the second bulk read, so the frame ends up in two parts: the first
  // 65472 bytes as served and the rest filled with 0xFF.
  Bus().UnplugAtBulkRead(0, 2);
  std::vector<std::uint8_t> frame(kRawFrameSize, 0);
  EXPECT_EQ(channel.ReadFrame(frame.data(), frame.size()), ChannelStatus::IoFailed);
  const std::vector<std::uint8_t> served = Bus().With([](sim::SimModel& model) {
    return std::vector<std::uint8_t>(model.LastFrame(0), model.LastFrame(0) + kMaxPipeRead);
  });
  EXPECT_TRUE(std::equal(served.begin(), served.end(), frame.begin()));  // the first chunk
  EXPECT_TRUE(std::all_of(frame.begin() + kMaxPipeRead, frame.end(),
                          [](std::uint8_t b) { return b == 0xFF; }));
  // After the unplug the open channel stays usable as an object: requests fail with a definite
  // error, the lock gives IoFailed and not Busy, and closing still succeeds.
  EXPECT_EQ(channel.Prepare(), ChannelStatus::RequestFailed);
  EXPECT_EQ(platform::SystemDriverPort().LastError(), platform::kPortErrorDeviceNotConnected);
  EXPECT_EQ(channel.LockDevice(), ChannelStatus::IoFailed);
  EXPECT_EQ(channel.CloseDevice(), ChannelStatus::Ok);
}

TEST_F(LibusbPortTest, UnplugWhileATransferIsInFlightEndsItAsNotConnected) {
  platform::SetUsbTimeLimits({200, 5000});  // the unplug, not the time limit, ends the read
  const DriverHandle handle = Port().Open(PathOf(0).c_str());
  ASSERT_NE(handle, kInvalidDriverHandle);
  Bus().HoldBulkReads(true);
  // The read below blocks this thread, so the unplug has to come from another. It waits until a
  // URB is really held, because unplugging earlier would test a read on a missing device instead.
  // After 4000 polls it unplugs anyway, so the join cannot wait for ever.
  std::thread puller([] {
    for (int i = 0; i < 4000 && Bus().HeldUrbs() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    Bus().Unplug(0);
  });
  const std::uint32_t pipe = 0;
  std::vector<std::uint8_t> chunk(kMaxPipeRead);
  // The checks up to the join are EXPECT, not ASSERT: returning early would destroy a thread that
  // is still joinable, and that terminates the program.
  EXPECT_FALSE(Port().Control(handle, IoctlReadPipe, &pipe, sizeof pipe, chunk.data(),
                              static_cast<std::uint32_t>(chunk.size())));
  EXPECT_EQ(Port().LastError(), platform::kPortErrorDeviceNotConnected);
  puller.join();
  Port().Close(handle);
}

// --- The exclusive lock -------------------------------------------------------------------------

TEST_F(LibusbPortTest, ClaimOfASecondHandleIsRefusedAsBusy) {
  const DriverHandle first = Port().Open(PathOf(0).c_str());
  const DriverHandle second = Port().Open(PathOf(0).c_str());
  ASSERT_NE(first, kInvalidDriverHandle);
  ASSERT_NE(second, kInvalidDriverHandle);
  auto lock = [&](DriverHandle h) {
    return Port().Control(h, IoctlLockDevice, nullptr, 0, nullptr, 0);
  };
  auto unlock = [&](DriverHandle h) {
    return Port().Control(h, IoctlUnlockDevice, nullptr, 0, nullptr, 0);
  };
  EXPECT_TRUE(lock(first));
  EXPECT_TRUE(lock(first));  // the holder may lock again
  EXPECT_FALSE(lock(second));
  EXPECT_EQ(Port().LastError(), platform::kPortErrorBusy);
  EXPECT_TRUE(unlock(second));  // holds nothing: changes nothing
  // Shows that the unlock through the second handle did not release the first handle's claim.
  EXPECT_FALSE(lock(second));
  EXPECT_TRUE(unlock(first));
  EXPECT_TRUE(lock(second));
  // Closing the holder frees the lock for the other handle.
  Port().Close(second);
  EXPECT_TRUE(lock(first));
  EXPECT_TRUE(unlock(first));
  Port().Close(first);

  // Repeats the conflict one level up. Both handles are closed by now, so the first channel finds
  // the lock free, and the port's busy error must surface as ChannelStatus::Busy.
  UsbChannel a;
  UsbChannel b;
  ASSERT_EQ(a.OpenDevice(0), ChannelStatus::Ok);
  ASSERT_EQ(b.OpenDevice(0), ChannelStatus::Ok);
  EXPECT_EQ(a.LockDevice(), ChannelStatus::Ok);
  EXPECT_EQ(b.LockDevice(), ChannelStatus::Busy);
  // The refused claim is logged as well, as the newest lock entry and marked as not accepted.
  const auto locks = LogOf(sim::SimKind::kLock);
  ASSERT_FALSE(locks.empty());
  EXPECT_FALSE(locks.back().accepted);
}

// A second process on the same emulated bus, holding the lock of device file 0 until its
// standard input closes.
class LockHolder {
 public:
  // Starts this same binary with --hold-lock and connects it through two pipes: the child reads
  // in[0] as standard input and writes out[1] as standard output, and the parent keeps the
  // opposite ends. If a step before the spawn fails, spawned_ stays false, which callers check
  // through Spawned().
  LockHolder() {
    int in[2];
    int out[2];
    if (pipe(in) != 0 || pipe(out) != 0) {
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // The child must not keep the write end of its own input. A pipe reports end of file only when
    // every write end is closed, so the child would otherwise wait for ever after the parent
    // closes its end.
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    char self[4096] = {};
    // The path is resolved here because in the child /proc/self/exe would name whichever program
    // is running there, at first the wrapper. readlink adds no terminator, so the zeroed array and
    // the byte held back provide it.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
      return;
    }
    std::vector<std::string> env = EnvironmentOnBus();
    std::vector<char*> envp = NullTerminated(env);
    std::string wrapper = "umockdev-wrapper";
    std::string mode = "--hold-lock";
    char* argv[] = {wrapper.data(), self, mode.data(), nullptr};
    spawned_ = posix_spawnp(&pid_, "umockdev-wrapper", &actions, nullptr, argv, envp.data()) == 0;
    posix_spawn_file_actions_destroy(&actions);
    // The parent gives up its copies of the child's ends. While it still held out[1], Line() would
    // never see end of file if the child died without printing anything.
    close(in[0]);
    close(out[1]);
    toChild_ = in[1];
    fromChild_ = out[0];
  }
  ~LockHolder() { Release(); }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  // The child's first line: "locked" once it holds the lock.
  std::string Line() {
    // Reads byte by byte so that nothing after the newline is consumed. End of file or a read
    // error also ends the line, so a child that dies early gives a short or empty string rather
    // than "locked".
    std::string line;
    char c = 0;
    while (fromChild_ >= 0 && read(fromChild_, &c, 1) == 1 && c != '\n') {
      line += c;
    }
    return line;
  }
  // Closes the child's input and waits for it; its exit status.
  int Release() {
    // Closing the pipe is what tells the child to finish, so it must come before waitpid; the
    // other way round both processes would wait for each other. The members are reset as they are
    // used, so the destructor's call after an explicit one finds nothing left to do and returns
    // -1.
    if (toChild_ >= 0) {
      close(toChild_);
      toChild_ = -1;
    }
    if (fromChild_ >= 0) {
      close(fromChild_);
      fromChild_ = -1;
    }
    int status = -1;
    if (spawned_ && pid_ > 0) {
      waitpid(pid_, &status, 0);
      pid_ = 0;
    }
    // This is the raw status from waitpid, which the caller decodes with WIFEXITED and
    // WEXITSTATUS.
    return status;
  }
  bool Spawned() const { return spawned_; }

 private:
  bool spawned_ = false;
  pid_t pid_ = 0;
  int toChild_ = -1;
  int fromChild_ = -1;
};

// The server notices a closed connection a moment later: wait for the claim to be given back.
bool LockWithin(UsbChannel& channel, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const ChannelStatus status = channel.LockDevice();
    // Only Busy is worth another try; any other status ends the wait at once. The lock is tried at
    // least once even with a limit of zero, and on true the caller holds it and has to unlock.
    if (status != ChannelStatus::Busy || std::chrono::steady_clock::now() >= until) {
      return status == ChannelStatus::Ok;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

TEST_F(LibusbPortTest, LockHeldByAnotherProcessIsBusyUpToTheSensor) {
  ScopedSettingsDirectory settings;
  SensorPtr sensor = MakeSensor();
  ASSERT_EQ(sensor->Open(0, 0), kResultOk);
  UsbChannel channel;
  ASSERT_EQ(channel.OpenDevice(0), ChannelStatus::Ok);

  // The sensor and the channel already have device 0 open at this point. The child can still
  // report "locked", which shows that opening alone does not claim the device.
  LockHolder holder;
  ASSERT_TRUE(holder.Spawned());
  // Waits until the child has the lock. Without this the claim below could win the race and turn
  // the child away.
  ASSERT_EQ(holder.Line(), "locked");
  EXPECT_EQ(channel.LockDevice(), ChannelStatus::Busy);
  std::vector<std::uint8_t> image(kImageSize);
  EXPECT_EQ(sensor->GetImage(image.data()), kResultBusy);
  EXPECT_EQ(sensor->GetImageEx(image.data(), 1000, nullptr), kResultBusy);

  const int status = holder.Release();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(LockWithin(channel, std::chrono::milliseconds(2000)));
  // The channel must give the lock back first, or the sensor's own capture below would be refused
  // as busy.
  EXPECT_EQ(channel.UnlockDevice(), ChannelStatus::Ok);
  ASSERT_EQ(sensor->SetOption(0, 0), kResultOk);  // no finger wait: the pattern has no finger
  EXPECT_EQ(sensor->GetImage(image.data()), kResultOk);
}

// --- The sensor end to end
// ------------------------------------------------------------------------

TEST_F(LibusbPortTest, CaptureAndAutoExposureOfTheSimulatedFinger) {
  platform::SetUsbTimeLimits(platform::kDefaultUsbTimeLimits);  // nothing stalls here
  sim::FingerSource& finger = sim::SharedFingerSource();
  Bus().With([&](sim::SimModel& model) {
    model.SetFrameSource(0, &finger);
    model.SetFinger(0, true);
  });
  ScopedSettingsDirectory settings;
  SensorPtr sensor = MakeSensor();
  // The search tries every device file and keeps the last that identifies: file 2, at 1-10.
  ASSERT_EQ(sensor->Open(AnyDevice, 0), kResultOk);
  const auto setup = LogOf(sim::SimKind::kVendor);
  ASSERT_FALSE(setup.empty());
  // The search may open every device, but vendor requests may reach only the one it keeps.
  for (const sim::TrafficEntry& e : setup) {
    EXPECT_EQ(e.device, 2);
  }
  // Moves the sensor to file 0, the model that was given the finger source above.
  ASSERT_EQ(sensor->Open(0, 0), kResultOk);
  Bus().With([](sim::SimModel& model) { model.ClearLog(); });

  ASSERT_EQ(sensor->AutoExposure(), kResultOk);
  // Counts frame-begin requests as a measure of the frames taken: the exposure search must try at
  // least five and not settle on its first value.
  EXPECT_GE(Bus().With([](sim::SimModel& model) {
    return model.Count(0, sim::SimKind::kVendor, ReqFrameBegin);
  }),
            5u);
  std::vector<std::uint8_t> image(kImageSize, 0);
  Bus().With([](sim::SimModel& model) { model.ClearLog(); });
  ASSERT_EQ(sensor->GetImageEx(image.data(), 1000, nullptr), kResultOk);
  EXPECT_GE(imaging::ComputeQuality(kImageWidth, kImageHeight, image.data()), 50);
  const auto pipes = LogOf(sim::SimKind::kReadPipe);
  ASSERT_FALSE(pipes.empty());
  for (const sim::TrafficEntry& e : pipes) {
    EXPECT_TRUE(e.accepted);
  }
  EXPECT_EQ(sensor->Close(), kResultOk);
}

// --- Other programs on the emulated bus ------------------------------------------------------

struct ProgramRun {
  int status = -1;  // exit status, -1 when it did not exit normally
  std::string out;
  std::string err;
};

std::string ReadAll(const std::string& path) {
  // A file that does not exist gives an empty string, so a program that never started simply shows
  // no output.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs a program under umockdev-wrapper on this process's testbed; when asked, without the
// capabilities that let root pass every permission check (it keeps root's identity, so it still
// reaches a build tree that only root may enter).
ProgramRun RunOnBus(const std::vector<std::string>& args, bool withoutCapabilities) {
  TempDirectory files("fpsensor-run-");
  const std::string outPath = files.String() + "/out";
  const std::string errPath = files.String() + "/err";
  std::vector<std::string> argv;
  if (withoutCapabilities) {
    // Both sets are emptied because a program run by root regains capabilities at exec from the
    // bounding and inheritable sets. setpriv comes first in the command, so the wrapper and the
    // program it starts both run without them.
    argv = {"setpriv", "--bounding-set=-all", "--inh-caps=-all"};
  }
  argv.emplace_back("umockdev-wrapper");
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> argp = NullTerminated(argv);
  std::vector<std::string> env = EnvironmentOnBus();
  std::vector<char*> envp = NullTerminated(env);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Output goes to files, not pipes: the parent reads nothing until the program has ended, and a
  // full pipe would block the program while the parent waits for it.
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  ProgramRun run;
  pid_t pid = 0;
  // If the spawn fails, run.status keeps its initial -1, the same value as for a program killed by
  // a signal.
  if (posix_spawnp(&pid, argp[0], &actions, nullptr, argp.data(), envp.data()) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  run.out = ReadAll(outPath);
  run.err = ReadAll(errPath);
  return run;
}

std::string SelfProgram() {
  char self[4096] = {};
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  // The length comes from readlink's result; a failure gives an empty string.
  return n > 0 ? std::string(self, static_cast<std::size_t>(n)) : std::string();
}

TEST_F(LibusbPortTest, ToolSaysWhichSensorsItUses) {
  TempDirectory settings;
  const ProgramRun run =
      RunOnBus({FPSENSOR_TOOL_PROGRAM, "list", "--settings-dir", settings.String()}, false);
  EXPECT_EQ(run.status, 0) << run.err;
  // The tool's device numbers follow the bus address, 2, 7 and then 10, which matches the file
  // numbers the port uses. These lines go to standard error, and the listing itself to standard
  // output.
  for (const char* line :
       {"fpsensor: device 0 is the sensor at /dev/bus/usb/001/002 (1a2b:0310)\n",
        "fpsensor: device 1 is the sensor at /dev/bus/usb/001/007 (1a2b:0311)\n",
        "fpsensor: device 2 is the sensor at /dev/bus/usb/001/010 (1a2c:0311)\n"}) {
    EXPECT_NE(run.err.find(line), std::string::npos) << line << run.err;
  }
  EXPECT_EQ(run.err.find("simulated"), std::string::npos) << run.err;
  EXPECT_EQ(run.out.find("SIMULATED"), std::string::npos) << run.out;
  EXPECT_FALSE(run.out.empty());
}

// Device nodes this user may not open: the port says access denied, the tool names the node and
// the rule that grants access instead of reporting no device.
class DeniedNodes {
 public:
  // Sets the mode of each sensor node to 0 and remembers the old one. A node that cannot be
  // examined is skipped, so the test compares Count() with 3 before it relies on the effect.
  DeniedNodes() {
    for (const char* node :
         {"/dev/bus/usb/001/002", "/dev/bus/usb/001/007", "/dev/bus/usb/001/010"}) {
      const std::string path = Bus().RootDir() + node;
      struct stat st {};
      if (stat(path.c_str(), &st) == 0) {
        // The mask keeps the permission bits and drops the file type that st_mode also carries,
        // leaving a value chmod can restore.
        saved_.emplace_back(path, st.st_mode & 07777);
        chmod(path.c_str(), 0);
      }
    }
  }
  // Restores the modes even when an assertion ends the test early, because the testbed is shared
  // with the tests that follow.
  ~DeniedNodes() {
    for (const auto& [path, mode] : saved_) {
      chmod(path.c_str(), mode);
    }
  }
  DeniedNodes(const DeniedNodes&) = delete;
  DeniedNodes& operator=(const DeniedNodes&) = delete;
  std::size_t Count() const { return saved_.size(); }

 private:
  std::vector<std::pair<std::string, mode_t>> saved_;
};

TEST_F(LibusbPortTest, DeviceWithoutPermissionIsAccessDeniedNotMissing) {
  DeniedNodes denied;
  ASSERT_EQ(denied.Count(), 3u);
  // Mode 0 does not stop root, whose capabilities override file permissions. As root the programs
  // therefore run without capabilities; for any other user the mode is enough.
  const bool asRoot = geteuid() == 0;

  const ProgramRun port = RunOnBus({SelfProgram(), "--open-device"}, asRoot);
  EXPECT_EQ(port.status, 0) << port.err;
  // The port must report error 5, access denied, and not file not found, which would look like an
  // absent sensor.
  EXPECT_EQ(port.out, "error 5\n");

  const ProgramRun tool = RunOnBus({FPSENSOR_TOOL_PROGRAM, "list"}, asRoot);
  EXPECT_EQ(tool.status, 77) << tool.err;
  const std::string expected = std::string(
                                   "fpsensor: no permission to open the sensor at "
                                   "/dev/bus/usb/001/002 (1a2b:0310): install the udev "
                                   "rule ") +
                               platform::UsbRuleFile() +
                               " (see the README) and plug the sensor in again\n";
  EXPECT_NE(tool.err.find(expected), std::string::npos) << tool.err;
  EXPECT_EQ(tool.err.find("not found"), std::string::npos) << tool.err;
}

// The child's side of the two-process test.
int HoldLockUntilInputCloses() {
  platform::DriverPort& port = platform::SystemDriverPort();
  const DriverHandle handle = port.Open(PathOf(0).c_str());
  if (handle == kInvalidDriverHandle ||
      !port.Control(handle, IoctlLockDevice, nullptr, 0, nullptr, 0)) {
    std::printf("failed %u\n", port.LastError());
    return 1;
  }
  std::printf("locked\n");
  // Standard output is a pipe here and so is buffered. Without the flush the parent would wait for
  // this line while this process waits for its input to close, and neither would go on.
  std::fflush(stdout);
  char c = 0;
  // Any bytes received are discarded; only end of file, or a read error, ends the wait.
  while (read(0, &c, 1) == 1) {
  }
  const bool unlocked = port.Control(handle, IoctlUnlockDevice, nullptr, 0, nullptr, 0);
  port.Close(handle);
  return unlocked ? 0 : 2;
}

// The child's side of the permission test: device file 0 opened, or the port's error.
int OpenDeviceFileZero() {
  platform::DriverPort& port = platform::SystemDriverPort();
  const DriverHandle handle = port.Open(PathOf(0).c_str());
  if (handle == kInvalidDriverHandle) {
    std::printf("error %u\n", port.LastError());
    return 0;
  }
  std::printf("opened\n");
  port.Close(handle);
  return 0;
}

}  // namespace
}  // namespace fpsensor::testing

// The helper roles are handled before GoogleTest starts, so a child runs no tests. It joins the
// testbed its parent named in UMOCKDEV_DIR, and main does not call Bus() for it.
int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--hold-lock") == 0) {
    return fpsensor::testing::HoldLockUntilInputCloses();
  }
  if (argc == 2 && std::strcmp(argv[1], "--open-device") == 0) {
    return fpsensor::testing::OpenDeviceFileZero();
  }
  ::testing::InitGoogleTest(&argc, argv);
  fpsensor::testing::Bus();  // the testbed exists before libusb starts
  return RUN_ALL_TESTS();
}
