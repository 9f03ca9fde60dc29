/*
 * Checks the channel's operations one by one against the simulator: the status returned, the exact
 * request sent, how oversized arguments are cut down, and what remains after a refusal. A typical
 * test opens the channel, clears the log, sets the model's state or arms a refusal, makes the
 * call, then reads the log or the device state. Two tables feed the parameterised tests, one of
 * ways to open a device and one of vendor requests; the second also drives the refusal test. A
 * closed channel is a case of its own: vendor requests succeed without reaching the driver, while
 * the lock reports NotReady.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <string>

#include "channel_fixture.h"
#include "usb/device_ids.h"

namespace fpsensor::testing {
namespace {

using sim::DeviceConfig;
using sim::SimKind;
using sim::SimModel;

// ---------------------------------------------------------------------------------------------
// Opening and identification

struct OpenCase {
  // Becomes part of the test's name, so it must be unique in the table and made of letters, digits
  // and underscores.
  std::string name;
  // Runs after SetUp() has plugged in the device and before the open, so it can change the
  // descriptor, arm a refusal or remove the device.
  std::function<void(SimModel&)> arrange;
  ChannelStatus expected;
  // A device that fails identification keeps its handle open, so the status alone does not tell
  // whether the channel is open. The handle is absent when the device file itself could not be
  // opened.
  bool leftOpen;
};

class OpenDeviceTest : public ChannelTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(OpenDeviceTest, Identifies) {
  Model([&](SimModel& m) { GetParam().arrange(m); });
  EXPECT_EQ(channel_.OpenDevice(0), GetParam().expected);
  EXPECT_EQ(channel_.IsOpen(), GetParam().leftOpen);
  // Asks the simulator as well as the channel: a handle the channel had lost track of would show
  // up here.
  EXPECT_EQ(Model([](SimModel& m) { return m.OpenHandles(); }), GetParam().leftOpen ? 1u : 0u);
}

// A wrong USB version or a zero release number gives IoFailed, the same status as a refused read,
// while an unaccepted vendor has a status of its own. The product number plays no part in the
// result.
INSTANTIATE_TEST_SUITE_P(
    Descriptors, OpenDeviceTest,
    ::testing::Values(
        OpenCase{"Accepted", [](SimModel&) {}, ChannelStatus::Ok, true},
        OpenCase{"SecondVendorAccepted",
                 [](SimModel& m) { m.Config(0).vendor = kAcceptedVendors[1]; }, ChannelStatus::Ok,
                 true},
        OpenCase{"AnyProductOpens", [](SimModel& m) { m.Config(0).product = 0xBEEF; },
                 ChannelStatus::Ok, true},
        OpenCase{"ForeignVendor", [](SimModel& m) { m.Config(0).vendor = 0x0001; },
                 ChannelStatus::ForeignVendor, true},
        OpenCase{"UsbTwoPointZero", [](SimModel& m) { m.Config(0).bcdUsb = 0x0200; },
                 ChannelStatus::IoFailed, true},
        OpenCase{"ReleaseNumberZero", [](SimModel& m) { m.Config(0).bcdDevice = 0; },
                 ChannelStatus::IoFailed, true},
        OpenCase{"DescriptorRefused",
                 [](SimModel& m) { m.RefuseNth(0, SimKind::kDescriptor, 0, 1); },
                 ChannelStatus::IoFailed, true},
        // The vendor comes from the second read; without it the channel keeps its old value,
        // which on a new channel is 0 and not accepted.
        OpenCase{"SecondDescriptorRefused",
                 [](SimModel& m) { m.RefuseNth(0, SimKind::kDescriptor, 0, 2); },
                 ChannelStatus::ForeignVendor, true},
        OpenCase{"NoDevice", [](SimModel& m) { m.Unplug(0); }, ChannelStatus::IoFailed, false},
        OpenCase{"FileRefused", [](SimModel& m) { m.RefuseNth(0, SimKind::kOpen, 0, 1); },
                 ChannelStatus::IoFailed, false}),
    [](const auto& info) { return info.param.name; });

// The counterpart of SecondDescriptorRefused: the same read is refused, but this channel has
// opened an accepted device before, so the result is Ok rather than ForeignVendor.
TEST_F(ChannelTest, VendorSurvivesFailedSecondRead) {
  ASSERT_EQ(channel_.OpenDevice(0), ChannelStatus::Ok);
  Model([](SimModel& m) {
    m.Config(0).vendor = 0x0001;
    // Counted from here, so 2 means the second descriptor read of the coming open, not of the one
    // already done.
    m.RefuseNth(0, SimKind::kDescriptor, 0, 2);
  });
  // The foreign vendor is never read: the accepted one from the earlier open stays.
  EXPECT_EQ(channel_.OpenDevice(0), ChannelStatus::Ok);
  EXPECT_EQ(channel_.VendorId(), kAcceptedVendors[0]);
}

TEST_F(ChannelTest, PathUsesLowSixteenBitsOfIndex) {
  sim_.PlugDefault(2);
  Model([](SimModel& m) { m.Unplug(0); });
  // 0x10002 cut to sixteen bits is 2. Index 0 was unplugged, so the open can succeed only by
  // reaching the device at 2.
  EXPECT_EQ(channel_.OpenDevice(0x10002), ChannelStatus::Ok);
  EXPECT_EQ(Log().front().device, 2);
}

TEST_F(ChannelTest, ReopenClosesOldHandleFirst) {
  ASSERT_EQ(channel_.OpenDevice(0), ChannelStatus::Ok);
  // Nothing is plugged in at 3, so this open fails. The earlier handle is gone by then: a failed
  // reopen leaves the channel closed rather than still on the old device.
  EXPECT_EQ(channel_.OpenDevice(3), ChannelStatus::IoFailed);
  EXPECT_FALSE(channel_.IsOpen());
  EXPECT_EQ(Model([](SimModel& m) { return m.OpenHandles(); }), 0u);
}

TEST_F(ChannelTest, CloseAndDestroyReleaseHandle) {
  ASSERT_EQ(channel_.OpenDevice(0), ChannelStatus::Ok);
  EXPECT_EQ(channel_.CloseDevice(), ChannelStatus::Ok);
  EXPECT_FALSE(channel_.IsOpen());
  EXPECT_EQ(Model([](SimModel& m) { return m.OpenHandles(); }), 0u);
  ClearLog();
  // Closing a channel that is already closed succeeds and makes no driver call.
  EXPECT_EQ(channel_.CloseDevice(), ChannelStatus::Ok);
  EXPECT_TRUE(Log().empty());

  {
    // Not closed explicitly: leaving the block destroys the channel, and the count after it shows
    // that the destructor gave the handle back.
    UsbChannel other;
    ASSERT_EQ(other.OpenDevice(0), ChannelStatus::Ok);
    EXPECT_EQ(Model([](SimModel& m) { return m.OpenHandles(); }), 1u);
  }
  EXPECT_EQ(Model([](SimModel& m) { return m.OpenHandles(); }), 0u);
}

TEST_F(ChannelTest, ProductIdFromFreshDescriptor) {
  ASSERT_EQ(channel_.OpenDevice(0), ChannelStatus::Ok);
  EXPECT_EQ(channel_.GetProductId(), kProductPrimary);
  // Changed while the channel is open, so the new number can come only from reading the descriptor
  // again, not from a value stored at the open.
  Model([](SimModel& m) { m.Config(0).product = 0x4242; });
  EXPECT_EQ(channel_.GetProductId(), 0x4242);
  Refuse(SimKind::kDescriptor, 0, 1);
  // There is no separate status for a failed read: the caller gets 0 in place of a product number.
  EXPECT_EQ(channel_.GetProductId(), 0);
}

TEST_F(ChannelTest, DescriptorCarriesReleaseNumber) {
  Model([](SimModel& m) { m.Config(0).bcdDevice = 0x0123; });
  ASSERT_EQ(channel_.OpenDevice(0), ChannelStatus::Ok);
  std::uint8_t descriptor[kDeviceDescriptorSize] = {};
  ASSERT_EQ(channel_.ReadDeviceDescriptor(descriptor), ChannelStatus::Ok);
  // The release number lies low byte first in the descriptor, so 0x0123 appears as 0x23 followed
  // by 0x01.
  EXPECT_EQ(descriptor[kDescBcdDevice], 0x23);
  EXPECT_EQ(descriptor[kDescBcdDevice + 1], 0x01);
  Refuse(SimKind::kDescriptor, 0, 1);
  EXPECT_EQ(channel_.ReadDeviceDescriptor(descriptor), ChannelStatus::IoFailed);
}

// ---------------------------------------------------------------------------------------------
// The exclusive-access lock

TEST_F(ChannelTest, LockOnClosedChannelMakesNoCall) {
  // Unlike the vendor requests, which give Ok on a closed channel, the lock tells its caller that
  // there is no device to hold.
  EXPECT_EQ(channel_.LockDevice(), ChannelStatus::NotReady);
  EXPECT_EQ(channel_.UnlockDevice(), ChannelStatus::NotReady);
  EXPECT_TRUE(Log().empty());
}

TEST_F(ChannelTest, LockResults) {
  OpenAndClearLog();
  EXPECT_EQ(channel_.LockDevice(), ChannelStatus::Ok);
  EXPECT_EQ(channel_.UnlockDevice(), ChannelStatus::Ok);

  // A lock held by someone else gives Busy, which a caller can tell from the IoFailed of a lock
  // call that the driver refuses.
  Model([](SimModel& m) { m.HoldLockElsewhere(0, true); });
  EXPECT_EQ(channel_.LockDevice(), ChannelStatus::Busy);
  Model([](SimModel& m) { m.HoldLockElsewhere(0, false); });

  Refuse(SimKind::kLock, 0, 1);
  EXPECT_EQ(channel_.LockDevice(), ChannelStatus::IoFailed);
  Refuse(SimKind::kUnlock, 0, 1);
  EXPECT_EQ(channel_.UnlockDevice(), ChannelStatus::IoFailed);
  // The refused attempt above took nothing and each refusal covered one call, so the lock is free
  // to take here.
  EXPECT_EQ(channel_.LockDevice(), ChannelStatus::Ok);
}

// Opening is shared: both channels can have the same device open at once. Exclusion comes from the
// lock alone, so the second channel gets it as soon as the first lets go.
TEST_F(ChannelTest, SecondChannelOnSameDeviceIsBusy) {
  UsbChannel other;
  ASSERT_EQ(channel_.OpenDevice(0), ChannelStatus::Ok);
  ASSERT_EQ(other.OpenDevice(0), ChannelStatus::Ok);
  ASSERT_EQ(channel_.LockDevice(), ChannelStatus::Ok);
  EXPECT_EQ(other.LockDevice(), ChannelStatus::Busy);
  ASSERT_EQ(channel_.UnlockDevice(), ChannelStatus::Ok);
  EXPECT_EQ(other.LockDevice(), ChannelStatus::Ok);
}

// ---------------------------------------------------------------------------------------------
// Vendor requests: the block each operation sends

struct RequestCase {
  std::string name;
  std::function<ChannelStatus(UsbChannel&)> call;
  // 1 for device-to-host, 0 for host-to-device.
  std::uint8_t direction;
  std::uint8_t request;
  std::uint16_t value;
  std::uint16_t index;
  std::vector<std::uint8_t> data;  // host-to-device data; for device-to-host, only its length
};

// Lets an operation that answers with a bool fit the table's status signature. The finger answer
// is dropped, and the request has been sent by the time this runs.
ChannelStatus Bool(bool) {
  return ChannelStatus::Ok;
}

// The expected numbers are written as literals, so a changed constant in the channel fails here.
// Some rows show how arguments are cut down: a capture switch of 2 sends 1, but 0x100, whose low
// byte is 0, sends 0; in the written word pair, 0x12345678 keeps its low sixteen bits, 0x5678, and
// goes out as 0x78, 0x56.
const RequestCase kRequests[] = {
    {"FrameBegin", [](UsbChannel& c) { return c.FrameBegin(); }, 0, 3, 1896, 0, {}},
    {"FrameEnd", [](UsbChannel& c) { return c.FrameEnd(); }, 0, 4, 0, 0, {}},
    {"Prepare", [](UsbChannel& c) { return c.Prepare(); }, 0, 5, 1, 0, {}},
    {"CaptureOn", [](UsbChannel& c) { return c.SetCaptureSwitch(2); }, 0, 17, 1, 0, {}},
    {"CaptureOffByLowByte",
     [](UsbChannel& c) { return c.SetCaptureSwitch(0x100); },
     0,
     17,
     0,
     0,
     {}},
    {"FingerState",
     [](UsbChannel& c) { return Bool(c.ReadFingerState()); },
     1,
     22,
     1,
     0,
     {0, 0, 0, 0}},
    {"Gain", [](UsbChannel& c) { return c.WriteGain(60); }, 0, 34, 17, 50, {60}},
    {"StringRead",
     [](UsbChannel& c) {
       // The contents are not looked at; the size, 42, must turn up as the request's length, which
       // the row gives as a vector of 42 bytes.
       std::uint8_t block[42];
       return c.ReadStoredString(2, sizeof block, block);
     },
     1, 37, 2, 0, std::vector<std::uint8_t>(42)},
    {"StringWrite",
     [](UsbChannel& c) {
       const std::uint8_t block[4] = {9, 8, 'A', 0};
       return c.WriteStoredString(1, sizeof block, block);
     },
     0,
     38,
     1,
     0,
     {9, 8, 'A', 0}},
    {"WordPairA",
     [](UsbChannel& c) {
       // The decoded words are dropped here. The four bytes expected below are two sixteen-bit
       // words, although the outputs are wider.
       std::uint32_t a = 0;
       std::uint32_t b = 0;
       return c.ReadWordPairA(a, b);
     },
     1,
     48,
     0,
     0,
     {0, 0, 0, 0}},
    {"WriteWordPair",
     [](UsbChannel& c) { return c.WriteWordPair(0x12345678, 0xABCD); },
     0,
     49,
     0,
     0,
     {0x78, 0x56, 0xCD, 0xAB}},
    {"WordPairB",
     [](UsbChannel& c) {
       std::uint32_t a = 0;
       std::uint32_t b = 0;
       return c.ReadWordPairB(a, b);
     },
     1,
     50,
     0,
     0,
     {0, 0, 0, 0}},
    {"Flags", [](UsbChannel& c) { return c.WriteFlags(1, 1); }, 0, 51, 0, 0, {3}},
};

class RequestBlockTest : public ChannelTest, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(RequestBlockTest, SendsExactBlock) {
  const RequestCase& c = GetParam();
  OpenAndClearLog();
  EXPECT_EQ(c.call(channel_), ChannelStatus::Ok);
  const auto log = VendorLog();
  // An ASSERT, because the lines below index log[0]; it also fails when an operation sends more
  // than its one request.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].accepted);
  EXPECT_EQ(log[0].direction, c.direction);
  EXPECT_EQ(log[0].request, c.request);
  EXPECT_EQ(log[0].value, c.value);
  EXPECT_EQ(log[0].index, c.index);
  EXPECT_EQ(log[0].length, c.data.size());
  if (c.direction == kDirOut) {
    // A log entry keeps a limited number of data bytes, so a longer block is compared up to that
    // limit; its full length was checked above.
    const std::size_t shown = std::min<std::size_t>(c.data.size(), sizeof log[0].data);
    EXPECT_EQ(std::vector<std::uint8_t>(log[0].data, log[0].data + shown),
              std::vector<std::uint8_t>(c.data.begin(), c.data.begin() + shown));
  }
}

TEST_P(RequestBlockTest, ClosedChannelAcceptsWithoutDriverCall) {
  // The log stays empty even for the rows that read, so their Ok means that nothing failed, not
  // that a device answered.
  EXPECT_EQ(GetParam().call(channel_), ChannelStatus::Ok);
  EXPECT_TRUE(Log().empty());
}

INSTANTIATE_TEST_SUITE_P(Requests, RequestBlockTest, ::testing::ValuesIn(kRequests),
                         [](const auto& info) { return info.param.name; });

// The finger state reports a finger, not a status; its refusal is covered with its answers.
TEST_F(ChannelTest, RefusedRequestGivesRequestFailed) {
  OpenAndClearLog();
  for (const RequestCase& c : kRequests) {
    if (c.request == ReqFingerState) {
      continue;
    }
    SCOPED_TRACE(c.name);
    // Refusals go by request number, and the two capture rows share 17. The first call uses the
    // refusal up, so none is left over for a later row.
    Refuse(SimKind::kVendor, c.request, 1);
    EXPECT_EQ(c.call(channel_), ChannelStatus::RequestFailed);
    EXPECT_EQ(c.call(channel_), ChannelStatus::Ok);  // only the first one was refused
  }
}

// ---------------------------------------------------------------------------------------------
// Register operations

struct ExposureCase {
  std::uint32_t value;
  std::uint8_t high;
  std::uint8_t low;
};

TEST_F(ChannelTest, ExposureBytes) {
  // The value is cut to sixteen bits first and then raised to at least 10: 65536 becomes 0 and so
  // 10, while 0x1FFFF becomes 0xFFFF. With the steps swapped, 65536 would pass the floor and be
  // written as 0. For a plain split, 300 is 0x012C, which gives 1 and 44.
  const ExposureCase cases[] = {{5, 0, 10},           {9, 0, 10},  {300, 1, 44},
                                {65536, 0, 10},       {10, 0, 10}, {0x1234, 0x12, 0x34},
                                {0x1FFFF, 0xFF, 0xFF}};
  OpenAndClearLog();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    ClearLog();
    ASSERT_EQ(channel_.WriteExposure(c.value), ChannelStatus::Ok);
    const auto log = VendorLog();
    ASSERT_EQ(log.size(), 2u);
    // The order is part of the check: the high byte goes out before the low one.
    EXPECT_EQ(log[0].index, kRegExposureHigh);
    EXPECT_EQ(log[0].data[0], c.high);
    EXPECT_EQ(log[1].index, kRegExposureLow);
    EXPECT_EQ(log[1].data[0], c.low);
    const auto state = State();
    EXPECT_EQ(state.registers[kRegExposureHigh], c.high);
    EXPECT_EQ(state.registers[kRegExposureLow], c.low);
  }
}

TEST_F(ChannelTest, GainFloor) {
  // As with the exposure, the cut comes before the floor: 0x13C keeps its low byte 0x3C, which is
  // 60, and 0x101 keeps 1, which is raised to 30. The floor itself is accepted unchanged, and 29
  // is the largest value it raises.
  const std::pair<std::uint32_t, std::uint8_t> cases[] = {
      {20, 30}, {60, 60}, {30, 30}, {29, 30}, {0x13C, 60}, {0x101, 30}, {255, 255}};
  OpenAndClearLog();
  for (const auto& [value, written] : cases) {
    SCOPED_TRACE(value);
    ASSERT_EQ(channel_.WriteGain(value), ChannelStatus::Ok);
    EXPECT_EQ(State().registers[kRegGain], written);
  }
}

TEST_F(ChannelTest, MultiStepWritesStopAtFirstRefusal) {
  OpenAndClearLog();
  ASSERT_EQ(channel_.WriteSetupRegisters(), ChannelStatus::Ok);
  EXPECT_EQ(State().registers[kRegSetup1], 12);
  EXPECT_EQ(State().registers[kRegSetup2], 2);

  struct Step {
    std::function<ChannelStatus(UsbChannel&)> call;
    std::uint32_t refused;  // which register write is refused
    std::size_t sent;       // register writes that reach the driver
  };
  const Step steps[] = {
      {[](UsbChannel& c) { return c.WriteSetupRegisters(); }, 1, 1},
      {[](UsbChannel& c) { return c.WriteSetupRegisters(); }, 2, 2},
      {[](UsbChannel& c) { return c.WriteExposure(300); }, 1, 1},
      {[](UsbChannel& c) { return c.WriteExposure(300); }, 2, 2},
  };
  for (const auto& s : steps) {
    ClearLog();
    // Starts each step with no refusal pending, so that the count armed next applies to this
    // step's writes alone.
    Model([](SimModel& m) { m.ClearFaults(); });
    Refuse(SimKind::kVendor, ReqRegisterWrite, s.refused);
    EXPECT_EQ(s.call(channel_), ChannelStatus::RequestFailed);
    // The refused write is in the log too, so a refusal of the second write gives 2 entries. No
    // further write follows to undo the first one, so a refused low byte leaves the new high byte
    // sent.
    EXPECT_EQ(VendorLog().size(), s.sent);
  }
}

// ---------------------------------------------------------------------------------------------
// Answers: finger state, word pairs, flags

TEST_F(ChannelTest, FingerStateOnlyForExactlyOne) {
  OpenAndClearLog();
  // The whole byte is compared with 1, not just its lowest bit: 0x81 and 0xFF have that bit set
  // and still mean no finger.
  const std::pair<std::uint8_t, bool> cases[] = {
      {1, true}, {0, false}, {2, false}, {0x81, false}, {0xFF, false}};
  for (const auto& [byte, finger] : cases) {
    SCOPED_TRACE(static_cast<int>(byte));
    Model([b = byte](SimModel& m) { m.State(0).fingerByte = b; });
    EXPECT_EQ(channel_.ReadFingerState(), finger);
  }
  Model([](SimModel& m) { m.State(0).fingerByte = 1; });
  Refuse(SimKind::kVendor, ReqFingerState, 1);
  // The device would answer 1 here, yet a refusal reads as no finger; the caller cannot tell the
  // two apart.
  EXPECT_FALSE(channel_.ReadFingerState());
}

TEST_F(ChannelTest, WordPairsDecodeLittleEndian) {
  OpenAndClearLog();
  Model([](SimModel& m) {
    // The low byte comes first in each word: 5 + 1 * 256 = 261, then 7. In the second array, 0x34,
    // 0x12 reads as 0x1234, which would come out as 0x3412 with the bytes swapped.
    const std::uint8_t a[] = {5, 1, 7, 0};
    const std::uint8_t b[] = {0xFF, 0xFF, 0x34, 0x12};
    std::memcpy(m.State(0).wordPairA, a, 4);
    std::memcpy(m.State(0).wordPairB, b, 4);
  });
  std::uint32_t first = 0;
  std::uint32_t second = 0;
  ASSERT_EQ(channel_.ReadWordPairA(first, second), ChannelStatus::Ok);
  EXPECT_EQ(first, 261u);
  EXPECT_EQ(second, 7u);
  ASSERT_EQ(channel_.ReadWordPairB(first, second), ChannelStatus::Ok);
  EXPECT_EQ(first, 65535u);
  EXPECT_EQ(second, 0x1234u);

  // Refused: the outputs keep what they held.
  first = 111;
  second = 222;
  Refuse(SimKind::kVendor, ReqReadWordPairA, 1);
  EXPECT_EQ(channel_.ReadWordPairA(first, second), ChannelStatus::RequestFailed);
  EXPECT_EQ(first, 111u);
  EXPECT_EQ(second, 222u);

  // A short answer leaves the rest of the zeroed area.
  Model([](SimModel& m) { m.AnswerShort(0, ReqReadWordPairA, 2); });
  // The device sends just the bytes 5 and 1, and the call still gives Ok.
  ASSERT_EQ(channel_.ReadWordPairA(first, second), ChannelStatus::Ok);
  EXPECT_EQ(first, 261u);
  // Neither the 222 held before nor the device's own 7: a word that did not arrive is reported as
  // 0.
  EXPECT_EQ(second, 0u);
}

TEST_F(ChannelTest, WrittenWordPairReadsBack) {
  OpenAndClearLog();
  // The first value loses everything above sixteen bits, so 0x10203 comes back as 0x0203. What
  // this call writes is read back through pair A.
  ASSERT_EQ(channel_.WriteWordPair(0x10203, 0xFFFF), ChannelStatus::Ok);
  std::uint32_t first = 0;
  std::uint32_t second = 0;
  ASSERT_EQ(channel_.ReadWordPairA(first, second), ChannelStatus::Ok);
  EXPECT_EQ(first, 0x0203u);
  EXPECT_EQ(second, 0xFFFFu);
}

TEST_F(ChannelTest, FlagBitsOnlyForExactlyOne) {
  struct Case {
    std::uint32_t first;
    std::uint32_t second;
    std::uint8_t byte;
  };
  // The first argument sets bit 0 and the second bit 1, each when it equals 1 exactly. The full
  // value is compared, unlike the capture switch, which looks at the low byte: 0x101 does not
  // count as 1, so {0x101, 1} gives 2.
  const Case cases[] = {{1, 2, 1}, {0, 1, 2}, {1, 1, 3}, {0, 0, 0}, {2, 3, 0}, {0x101, 1, 2}};
  OpenAndClearLog();
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.first << "," << c.second);
    ASSERT_EQ(channel_.WriteFlags(c.first, c.second), ChannelStatus::Ok);
    EXPECT_EQ(State().flags, c.byte);
  }
}

TEST_F(ChannelTest, StoredStringBlocksRoundTrip) {
  OpenAndClearLog();
  std::uint8_t block[StringBlockSize(0)] = {};
  for (std::size_t i = 0; i < sizeof block; ++i) {
    // Bytes that count up from 1 differ from the zeroed read-back buffer and from their
    // neighbours, so a missing or shifted part would fail the comparison.
    block[i] = static_cast<std::uint8_t>(i + 1);
  }
  ASSERT_EQ(channel_.WriteStoredString(0, sizeof block, block), ChannelStatus::Ok);
  std::uint8_t back[StringBlockSize(0)] = {};
  ASSERT_EQ(channel_.ReadStoredString(0, sizeof back, back), ChannelStatus::Ok);
  EXPECT_EQ(0, std::memcmp(block, back, sizeof block));
}

// ---------------------------------------------------------------------------------------------
// Frame tags

std::array<std::uint32_t, 2> Words(UsbChannel& c) {
  std::uint32_t words[2] = {};
  // EXPECT rather than ASSERT, since ASSERT returns without a value and cannot be used in a
  // function that has a result.
  EXPECT_EQ(c.GetFrameTag(words), ChannelStatus::Ok);
  return {words[0], words[1]};
}

TEST_F(ChannelTest, FrameTagReachesDeviceAndReadsAsWords) {
  // Reading the tag needs no open channel, and before the first send both words are 0.
  EXPECT_EQ(Words(channel_), (std::array<std::uint32_t, 2>{0, 0}));
  OpenAndClearLog();
  ASSERT_EQ(channel_.SendFrameTag(), ChannelStatus::Ok);
  const sim::SensorState state = State();
  const auto& tag = state.tag;
  // Byte 0 is the lowest. The top byte is widened before its shift because a byte of 0x80 or more,
  // shifted by 24 as a plain int, would not fit.
  const std::uint32_t low = tag[0] | (tag[1] << 8) | (tag[2] << 16) | (std::uint32_t{tag[3]} << 24);
  const std::uint32_t high =
      tag[4] | (tag[5] << 8) | (tag[6] << 16) | (std::uint32_t{tag[7]} << 24);
  EXPECT_EQ(Words(channel_), (std::array<std::uint32_t, 2>{low, high}));
  // Without this, a tag left at zero on both sides would pass the comparison above.
  EXPECT_NE(low | high, 0u);
}

TEST_F(ChannelTest, EveryTagIsFresh) {
  OpenAndClearLog();
  UsbChannel other;
  std::vector<std::array<std::uint32_t, 2>> seen;
  // Takes 100 tags in turn from two channels, so a repeat between the channels is caught as well
  // as one within a single channel.
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(channel_.SendFrameTag(), ChannelStatus::Ok);
    seen.push_back(Words(channel_));
    ASSERT_EQ(other.SendFrameTag(), ChannelStatus::Ok);  // closed: stored all the same
    seen.push_back(Words(other));
  }
  std::sort(seen.begin(), seen.end());
  // Sorting has put equal tags next to each other, so finding no equal neighbours means that no
  // two of them match.
  EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
}

TEST_F(ChannelTest, RefusedTagKeepsStoredOne) {
  OpenAndClearLog();
  ASSERT_EQ(channel_.SendFrameTag(), ChannelStatus::Ok);
  const auto before = Words(channel_);
  Refuse(SimKind::kVendor, ReqFrameTag, 1);
  // A refusal discards the new tag, while a closed channel, which sends nothing, stores it.
  EXPECT_EQ(channel_.SendFrameTag(), ChannelStatus::RequestFailed);
  EXPECT_EQ(Words(channel_), before);
}

// ---------------------------------------------------------------------------------------------
// Closed channel: answers come from the zeroed areas

TEST_F(ChannelTest, ClosedChannelAnswersFromZeroedAreas) {
  // The device is given non-zero answers, so the zeros below show that it was not asked.
  Model([](SimModel& m) {
    m.State(0).fingerByte = 1;
    m.State(0).wordPairA[0] = 9;
  });
  EXPECT_FALSE(channel_.ReadFingerState());
  // Started at a non-zero value to show that the outputs are overwritten. A refused request, in
  // contrast, leaves them as they were.
  std::uint32_t first = 5;
  std::uint32_t second = 5;
  EXPECT_EQ(channel_.ReadWordPairA(first, second), ChannelStatus::Ok);
  EXPECT_EQ(first, 0u);
  EXPECT_EQ(second, 0u);
  first = second = 5;
  EXPECT_EQ(channel_.ReadWordPairB(first, second), ChannelStatus::Ok);
  EXPECT_EQ(first, 0u);
  EXPECT_EQ(second, 0u);
  // The writes made of several steps also run through to Ok, since no step is refused on a closed
  // channel.
  EXPECT_EQ(channel_.WriteSetupRegisters(), ChannelStatus::Ok);
  EXPECT_EQ(channel_.WriteExposure(300), ChannelStatus::Ok);
  EXPECT_TRUE(Log().empty());
}

// With no driver port installed, the platform's own port is used: no driver exists on the test
// machines, so the device file is missing.
TEST(ChannelWithoutDriver, OpenReportsIoFailed) {
  // A plain TEST without the fixture, so no simulator is created to stand in for the driver.
  UsbChannel channel;
  EXPECT_EQ(channel.OpenDevice(0), ChannelStatus::IoFailed);
  EXPECT_FALSE(channel.IsOpen());
  EXPECT_EQ(channel.LockDevice(), ChannelStatus::NotReady);
}

}  // namespace
}  // namespace fpsensor::testing
