// Device information, enumeration, stored strings, the device identity, the
// pass-throughs, the prepare request and the setup-register check.
#include <gtest/gtest.h>

#include <chrono>
#include <clocale>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sensor_fixture.h"
#include "usb/device_ids.h"

namespace fpsensor::testing {
namespace {

using sim::SimKind;
using sim::SimModel;
using Bytes = std::vector<std::uint8_t>;
using Strings = std::vector<std::string>;

// Runs the sensor's information, string, pass-through and check operations against a simulated
// device and compares what comes back, byte by byte, with what should have been written. A test
// arranges the simulator, makes one or more calls through the sensor, then looks at the return
// value, the recorded last result, the output bytes and the log of device requests. Opening a
// device sends requests of its own, among them a string read, a lock and register writes, so
// refusals and expected traces are set up after the open and after the log is cleared. Output
// memory is filled with a marker byte first, so an unwanted write shows.
constexpr std::uint8_t kUntouched = 0xEE;

// Takes the object's raw memory, padding included, so comparing two results also catches a write
// into a gap between fields.
Bytes AsBytes(const void* p, std::size_t n) {
  const auto* b = static_cast<const std::uint8_t*>(p);
  // Pointers do not convert to a byte, so the braces pick the vector's range constructor and copy
  // n bytes, not a two-element list.
  return {b, b + n};
}

// A record with every byte set to `byte`, to see which bytes an operation writes.
template <typename Record>
Record Filled(std::uint8_t byte) {
  Record record = {};
  // Works on the raw bytes, so Record must be trivially copyable. Padding gets the marker too,
  // which lets a whole record be compared with a plain run of the same byte.
  std::memset(&record, byte, sizeof record);
  return record;
}

// The bytes of a text followed by zero bytes up to n.
Bytes Padded(const std::string& text, std::size_t n) {
  Bytes out(text.begin(), text.end());
  // Also cuts: a text longer than n loses its end, so callers pass an n no smaller than the text
  // they expect.
  out.resize(n, 0);
  return out;
}

// A stored-string block: two leading bytes, then the characters, zero-padded to `chars`.
Bytes Block(std::uint8_t lead0, std::uint8_t lead1, const std::u16string& text, std::size_t chars) {
  Bytes out = {lead0, lead1};
  // The result has 2 + 2 * chars bytes: 25 characters give 52 and 20 give 42, the sizes seen in
  // the request traces. A text longer than `chars` is cut.
  for (std::size_t k = 0; k < chars; ++k) {
    const char16_t c = k < text.size() ? text[k] : u'\0';
    // Low byte first, whatever the host's byte order: U+20AC goes out as AC 20.
    out.push_back(static_cast<std::uint8_t>(c));
    out.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  return out;
}

// A sensor object over a simulator with a default device at index 0 (not yet opened).
class DeviceInfoTest : public SensorTest {
 protected:
  // The device stays closed on purpose. Several tests check what an operation does before any
  // open, and the others call OpenAndClearLog themselves.
  void SetUp() override {
    PlugDefault(0);
    sensor_ = MakeSensor();
  }
  // Calls made through this go by the public interface; state such as IsOpened or InformationCopy
  // is read from sensor_ directly.
  ISensor& Host() { return *sensor_; }
  void OpenAndClearLog(std::uint32_t index = 0) {
    // A failed ASSERT leaves this helper but not the calling test, which then runs on with a
    // closed device.
    ASSERT_EQ(Host().Open(index, 0), 0);
    ClearLog();
  }
  // Leaves a known non-zero last result.
  void MarkLastResult() {
    // A contrast of 101 is refused as a bad argument even with no device open or after Close, and
    // it sends no request, so marking does not disturb an empty log. A later check can then tell a
    // recorded 0 from a result that was not recorded at all.
    ASSERT_EQ(Host().SetContrast(101), kResultBadArgument);
    ASSERT_EQ(Host().GetLastResult(), kResultBadArgument);
  }

  SensorPtr sensor_;
};

// ---------------------------------------------------------------------------------------------
// GetDeviceInfo and GetInfo

TEST_F(DeviceInfoTest, DeviceInfoFillsTheRecordButNotReservedEight) {
  OpenAndClearLog();
  // The contrast comes back from the sensor's own settings: neither this call nor the query leaves
  // a request in the log.
  ASSERT_EQ(Host().SetContrast(45), 0);
  MarkLastResult();
  SensorInfo info = Filled<SensorInfo>(0xAB);
  EXPECT_EQ(Host().GetDeviceInfo(&info), 0);
  EXPECT_EQ(Host().GetLastResult(), 0);
  EXPECT_EQ(info.deviceCode, 957u);
  EXPECT_EQ(info.reserved1, 0u);
  EXPECT_EQ(info.width, 260);
  EXPECT_EQ(info.height, 300);
  EXPECT_EQ(info.contrast, 45);
  EXPECT_EQ(info.brightness, 30);
  EXPECT_EQ(info.reserved6, 0u);
  EXPECT_EQ(info.reserved7, 0u);
  // The one field that is skipped: the four filler bytes 0xAB are still there, while the other
  // reserved fields were set to zero.
  EXPECT_EQ(info.reserved8, 0xABABABABu);
  EXPECT_EQ(info.gain, 1);
  EXPECT_TRUE(Log().empty());  // the device is not asked
}

TEST_F(DeviceInfoTest, DeviceInfoWithANullRecordWritesNothing) {
  OpenAndClearLog();
  MarkLastResult();
  EXPECT_EQ(Host().GetDeviceInfo(nullptr), 0);
  // A null record is no error, and the success still replaces the marked last result.
  EXPECT_EQ(Host().GetLastResult(), 0);
  EXPECT_TRUE(Log().empty());
}

TEST_F(DeviceInfoTest, DeviceInfoWithoutAnOpenDeviceSearchesAndOpens) {
  // Devices now sit at 0 and 2. The search ends with index 2 open, so here the higher index wins
  // over the default one.
  PlugDefault(2);
  SensorInfo info = {};
  EXPECT_EQ(Host().GetDeviceInfo(&info), 0);
  EXPECT_TRUE(sensor_->IsOpened());
  EXPECT_EQ(sensor_->DeviceIndex(), 2);
  EXPECT_EQ(info.width, 260);
  // Nothing is plugged at index 5, and the search still tried it five times before giving it up,
  // unlike the single try of a scan by EnumerateDevices.
  EXPECT_EQ(Count(5, SimKind::kOpen), 5u);  // the search ran
  EXPECT_EQ(OpenHandles(), 1u);
}

TEST_F(DeviceInfoTest, DeviceInfoWithNoDeviceReturnsOpensFailure) {
  Model([](SimModel& m) { m.Unplug(0); });
  SensorInfo info = Filled<SensorInfo>(0xAB);
  EXPECT_EQ(Host().GetDeviceInfo(&info), kResultDeviceNotFound);
  EXPECT_EQ(Host().GetLastResult(), kResultDeviceNotFound);
  // On failure the record must be left whole: all its bytes still hold the filler.
  EXPECT_EQ(AsBytes(&info, sizeof info), Bytes(sizeof info, 0xAB));
}

TEST_F(DeviceInfoTest, DeviceInfoPassesASetUpFailureOn) {
  // The file is written before a second sensor is made, since the one from SetUp was built without
  // it. A brightness of 120 makes the set-up after the open fail with a bad argument.
  settings_.WriteFile("[I2C]\nBrightness=120\n");
  SensorPtr sensor = MakeSensor();
  SensorInfo info = Filled<SensorInfo>(0xAB);
  EXPECT_EQ(sensor->GetDeviceInfo(&info), kResultBadArgument);
  EXPECT_EQ(AsBytes(&info, sizeof info), Bytes(sizeof info, 0xAB));
  // The device stays open, so the next call reports without opening.
  EXPECT_EQ(sensor->GetDeviceInfo(&info), 0);
  // The refused value is still the one reported, because the query returns the stored setting and
  // does not run the set-up again on an open device.
  EXPECT_EQ(info.brightness, 120);
}

TEST_F(DeviceInfoTest, InfoTypeOneIsDeviceInfo) {
  OpenAndClearLog();
  SensorInfo info = Filled<SensorInfo>(0xAB);
  EXPECT_EQ(Host().GetInfo(1, &info), 0);
  EXPECT_EQ(info.deviceCode, 957u);
  EXPECT_EQ(info.gain, 1);
  EXPECT_EQ(info.reserved8, 0xABABABABu);
  EXPECT_TRUE(Log().empty());
}

TEST_F(DeviceInfoTest, InfoTypeOneWithNoDeviceGivesZeroAndLeavesTheRecord) {
  Model([](SimModel& m) { m.Unplug(0); });
  SensorInfo info = Filled<SensorInfo>(0xAB);
  // Unlike GetDeviceInfo, which returns the failed open, type 1 returns 0 here. The caller can
  // notice the failure through GetLastResult or the unchanged record.
  EXPECT_EQ(Host().GetInfo(1, &info), 0);
  EXPECT_EQ(AsBytes(&info, sizeof info), Bytes(sizeof info, 0xAB));
  EXPECT_EQ(Host().GetLastResult(), kResultDeviceNotFound);
}

TEST_F(DeviceInfoTest, InfoTypeTwoWithNoDevice) {
  Model([](SimModel& m) { m.Unplug(0); });
  SensorInfoEx ex = Filled<SensorInfoEx>(0xCD);
  EXPECT_EQ(Host().GetInfo(2, &ex), 0);
  SensorInfoEx expected = {};
  // Without a device the whole record is cleared apart from this constant, so none of the 0xCD
  // filler may survive. The sensor's own copy must match byte for byte.
  expected.fixed500 = 500;
  EXPECT_EQ(AsBytes(&ex, sizeof ex), AsBytes(&expected, sizeof expected));
  const SensorInfoEx& copy = sensor_->InformationCopy();
  EXPECT_EQ(AsBytes(&copy, sizeof copy), AsBytes(&expected, sizeof expected));
}

TEST_F(DeviceInfoTest, InfoTypeTwoWritesTheSameBytesIntoTheRecordAndTheCopy) {
  PlugDefault(3);
  // Given a value of its own so that releaseNumber below can be traced to the device descriptor.
  Model([](SimModel& m) { m.Config(3).bcdDevice = 0x0A07; });
  SetStoredString(3, 2, u"ABCDEFGHIJKLMNOPQRST", 0x11, 0x22);
  OpenAndClearLog(3);
  ASSERT_EQ(Host().SetBrightness(45), 0);
  ASSERT_EQ(Host().SetGain(2), 0);
  ASSERT_EQ(Host().SetContrast(80), 0);
  // Drops the requests of the open and of the setters, leaving in the trace just the string read
  // and the descriptor read of GetInfo.
  ClearLog();

  SensorInfoEx ex = Filled<SensorInfoEx>(0xCD);
  EXPECT_EQ(Host().GetInfo(2, &ex), 0);
  EXPECT_EQ(Trace(), (Strings{"req 37 v2 n42", "descriptor"}));
  EXPECT_EQ(ex.deviceIndex, 3u);
  // The device holds 20 characters and the record takes the first 15. The leading bytes 0x11 and
  // 0x22 of the block must not show up in the text.
  EXPECT_EQ(AsBytes(ex.storedText, 15), Padded("ABCDEFGHIJKLMNO", 15));
  EXPECT_EQ(AsBytes(ex.zero, 9), Bytes(9, 0));
  EXPECT_EQ(ex.width, 260);
  EXPECT_EQ(ex.height, 300);
  EXPECT_EQ(ex.contrast, 80);
  EXPECT_EQ(ex.brightness, 45);
  EXPECT_EQ(ex.gain, 2);
  EXPECT_EQ(ex.fixed500, 500u);
  EXPECT_EQ(ex.releaseNumber, 0x0A07u);
  const SensorInfoEx& copy = sensor_->InformationCopy();
  // The caller's record began as 0xCD and the sensor's copy did not, so equal bytes mean both were
  // written in full, padding included.
  EXPECT_EQ(AsBytes(&copy, sizeof copy), AsBytes(&ex, sizeof ex));
}

TEST_F(DeviceInfoTest, InfoTypeTwoWithFailedReads) {
  OpenAndClearLog();
  SetStoredString(0, 2, u"NAME");
  // Both refusals are placed after the open, which makes a string read and descriptor reads too
  // and would otherwise use them up.
  Refuse(SimKind::kVendor, ReqStringRead, 1);
  Refuse(SimKind::kDescriptor, 0, 1);
  SensorInfoEx ex = Filled<SensorInfoEx>(0xCD);
  // A failed read does not fail the call: the fields it would have filled become zero and the rest
  // are still correct.
  EXPECT_EQ(Host().GetInfo(2, &ex), 0);
  EXPECT_EQ(AsBytes(ex.storedText, 15), Bytes(15, 0));
  EXPECT_EQ(ex.releaseNumber, 0u);
  EXPECT_EQ(ex.width, 260);
  EXPECT_EQ(ex.fixed500, 500u);
}

TEST_F(DeviceInfoTest, InfoOfAnotherTypeGivesEightySevenAndLeavesTheRecord) {
  OpenAndClearLog();
  // Covers both neighbours of the valid types 1 and 2, a negative value, and 87, which is also the
  // number returned for an unsupported type.
  for (std::int32_t type : {0, 3, -1, 87}) {
    MarkLastResult();
    SensorInfoEx ex = Filled<SensorInfoEx>(0xCD);
    EXPECT_EQ(Host().GetInfo(type, &ex), kResultUnsupportedInfo) << type;
    EXPECT_EQ(AsBytes(&ex, sizeof ex), Bytes(sizeof ex, 0xCD));
    EXPECT_EQ(Host().GetLastResult(), kResultBadArgument);  // GetInfo records nothing itself
  }
  EXPECT_TRUE(Log().empty());
}

TEST_F(DeviceInfoTest, InfoTypeTwoWithoutARecordGivesThree) {
  OpenAndClearLog();
  // Must be a copy by value. InformationCopy returns a reference, and comparing that with itself
  // later would pass whatever the call changed.
  const SensorInfoEx before = sensor_->InformationCopy();
  EXPECT_EQ(Host().GetInfo(2, nullptr), kResultBadArgument);
  EXPECT_TRUE(Log().empty());
  const SensorInfoEx& after = sensor_->InformationCopy();
  EXPECT_EQ(AsBytes(&after, sizeof after), AsBytes(&before, sizeof before));
}

// ---------------------------------------------------------------------------------------------
// EnumerateDevices

TEST_F(DeviceInfoTest, EnumerateListsDevicesWithTheirNames) {
  PlugDefault(2);
  SetStoredString(0, 2, u"ZERO");
  SetStoredString(2, 2, u"ABCDEFGHIJKLMNOPQRST");
  // Starts at -1 so that a count left unwritten cannot pass for a real one.
  std::int32_t count = -1;
  DeviceEntry* list = nullptr;
  EXPECT_EQ(Host().EnumerateDevices(&count, &list), 0);
  ASSERT_EQ(count, 2);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list[0].deviceIndex, 0u);
  EXPECT_EQ(AsBytes(list[0].storedText, 16), Padded("ZERO", 16));
  EXPECT_EQ(list[1].deviceIndex, 2u);
  // The name of 20 characters is cut to 15, and the `zero` byte after it ends the text.
  EXPECT_EQ(AsBytes(list[1].storedText, 15), Padded("ABCDEFGHIJKLMNO", 15));
  EXPECT_EQ(list[1].zero, 0);
  // Reads entries 2 to 9, so the list has to have room for at least ten entries whatever the
  // count. The unused ones are zero after a first scan.
  EXPECT_EQ(AsBytes(&list[2], 8 * sizeof(DeviceEntry)), Bytes(8 * sizeof(DeviceEntry), 0));
  // One try per index, no product check, nothing left open.
  for (int i = 0; i < kMaxDevices; ++i) {
    EXPECT_EQ(Count(i, SimKind::kOpen), 1u) << i;
  }
  EXPECT_EQ(OpenHandles(), 0u);
  EXPECT_FALSE(sensor_->IsOpened());
}

TEST_F(DeviceInfoTest, EnumerateSkipsForeignVendorsButNotUnknownProducts) {
  PlugDefault(1);
  PlugDefault(3);
  PlugDefault(4);
  Model([](SimModel& m) {
    m.Config(1).vendor = 0x0001;
    m.Config(3).product = 0xBEEF;
    // This entry keeps its vendor and product but is left out because of its USB version. Of the
    // four plugged devices, indexes 0 and 3 remain, the latter in spite of its unknown product.
    m.Config(4).bcdUsb = 0x0200;
  });
  std::int32_t count = 0;
  DeviceEntry* list = nullptr;
  ASSERT_EQ(Host().EnumerateDevices(&count, &list), 0);
  ASSERT_EQ(count, 2);
  EXPECT_EQ(list[0].deviceIndex, 0u);
  EXPECT_EQ(list[1].deviceIndex, 3u);
}

TEST_F(DeviceInfoTest, ALaterScanKeepsTheListAndItsOldTail) {
  PlugDefault(1);
  PlugDefault(2);
  SetStoredString(2, 2, u"TWO");
  std::int32_t count = 0;
  DeviceEntry* first = nullptr;
  ASSERT_EQ(Host().EnumerateDevices(&count, &first), 0);
  ASSERT_EQ(count, 3);
  Model([](SimModel& m) { m.Unplug(0); });
  DeviceEntry* second = nullptr;
  // The scan writes from the front of the same list and clears nothing behind the new count.
  // Entries 0, 1, 2 become 1, 2 and an old 2, so a caller must not read past `count`, and `first`
  // now shows the new contents as well.
  ASSERT_EQ(Host().EnumerateDevices(&count, &second), 0);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(second, first);
  EXPECT_EQ(second[0].deviceIndex, 1u);
  EXPECT_EQ(second[1].deviceIndex, 2u);
  EXPECT_EQ(second[2].deviceIndex, 2u);  // left from the first scan
  EXPECT_EQ(AsBytes(second[2].storedText, 3), Padded("TWO", 3));
}

TEST_F(DeviceInfoTest, EnumerateWhileOpenReopensTheDevice) {
  PlugDefault(2);
  OpenAndClearLog(2);
  std::int32_t count = 0;
  DeviceEntry* list = nullptr;
  ASSERT_EQ(Host().EnumerateDevices(&count, &list), 0);
  EXPECT_EQ(count, 2);
  EXPECT_TRUE(sensor_->IsOpened());
  EXPECT_EQ(OpenHandles(), 1u);
  EXPECT_EQ(sensor_->DeviceIndex(), 2);
  // After the scan, Reopen opened index 2 again and ran the set-up.
  const Strings trace = Trace();
  // The full sequence of a reopen: open, three descriptor reads, then the set-up between lock and
  // unlock. Just the end of the trace is compared, since the requests of the scan come before it.
  const Strings tail = {"open 2",    "descriptor",    "descriptor", "descriptor", "lock",
                        "reg 1=12",  "reg 2=2",       "req 17 v0",  "reg 38=0",   "reg 39=136",
                        "reg 50=60", "req 37 v2 n42", "descriptor", "req 5 v1",   "unlock"};
  // Guards the subtraction below: stepping back further than the trace is long would be undefined
  // behaviour.
  ASSERT_GE(trace.size(), tail.size());
  EXPECT_EQ(Strings(trace.end() - static_cast<std::ptrdiff_t>(tail.size()), trace.end()), tail);
  // One open comes from the scan and one from the reopen; the first open was cleared from the log.
  EXPECT_EQ(Count(2, SimKind::kOpen), 2u);
  // This counter lives in the device state and is not reset by ClearLog, so it holds the first
  // open and the reopen.
  EXPECT_EQ(State(2).prepareCount, 2u);
}

TEST_F(DeviceInfoTest, EnumerateWhileOpenRestartsARunningMonitor) {
  OpenAndClearLog();
  ASSERT_EQ(Host().MonitorFinger(1, nullptr, 0), 0);  // no window: its messages are dropped
  std::int32_t count = 0;
  DeviceEntry* list = nullptr;
  ASSERT_EQ(Host().EnumerateDevices(&count, &list), 0);
  EXPECT_TRUE(sensor_->MonitorRunning());
  EXPECT_TRUE(sensor_->IsOpened());
  // The restarted monitor polls the reopened device.
  const auto polls = [&] { return Count(0, SimKind::kVendor, ReqFingerState); };
  // Taken after the scan has returned, so the polls counted from here on belong to the restarted
  // monitor.
  const std::size_t before = polls();
  // The monitor polls on its own, so the test waits for two more polls instead of a fixed time.
  // The ten seconds are just an upper limit for a slow machine; normally the loop ends early.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (polls() < before + 2 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GE(polls(), before + 2);
  // Passing 0 stops the monitor, so it no longer polls while the test is torn down.
  EXPECT_EQ(Host().MonitorFinger(0, nullptr, 0), 0);
}

TEST_F(DeviceInfoTest, EnumerateAfterCloseMakesAChannel) {
  ASSERT_EQ(Host().Close(), 0);
  // Close drops the channel itself, a further step than merely having no device open. The scan
  // makes a new channel and keeps it, yet leaves no device open.
  ASSERT_FALSE(sensor_->HasChannel());
  std::int32_t count = 0;
  DeviceEntry* list = nullptr;
  ASSERT_EQ(Host().EnumerateDevices(&count, &list), 0);
  EXPECT_EQ(count, 1);
  EXPECT_TRUE(sensor_->HasChannel());
  EXPECT_FALSE(sensor_->IsOpened());
  EXPECT_EQ(OpenHandles(), 0u);
}

TEST_F(DeviceInfoTest, EnumerateWithNullOutputsStillScans) {
  // The two outputs are independent: either may be null without stopping the scan or the writing
  // of the other.
  EXPECT_EQ(Host().EnumerateDevices(nullptr, nullptr), 0);
  EXPECT_EQ(Count(0, SimKind::kOpen), 1u);
  std::int32_t count = -1;
  EXPECT_EQ(Host().EnumerateDevices(&count, nullptr), 0);
  EXPECT_EQ(count, 1);
  DeviceEntry* list = nullptr;
  EXPECT_EQ(Host().EnumerateDevices(nullptr, &list), 0);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list[0].deviceIndex, 0u);
}

// ---------------------------------------------------------------------------------------------
// ReadString

struct ReadCase {
  std::string name;
  int type;
  std::u16string stored;
  // Bytes to write to the output. It may be shorter than the text or much longer than the block on
  // the device.
  std::uint32_t length;
  std::string text;  // expected: the text, then zeros up to length
};

class ReadStringTest : public DeviceInfoTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ReadStringTest, CopiesExactlyLengthBytes) {
  const ReadCase& c = GetParam();
  OpenAndClearLog();
  // The second leading byte, 0x41, is the letter A, so a read that took the leading bytes for text
  // would give a visibly wrong result.
  SetStoredString(0, c.type, c.stored, 0x7F, 0x41);
  MarkLastResult();
  // Eight guard bytes follow the requested length to catch a write past it. They also keep data()
  // from being null in the case of length 0, as a null output is refused.
  std::vector<char> out(c.length + 8, static_cast<char>(kUntouched));
  EXPECT_EQ(Host().ReadString(c.type, c.length, out.data()), 0);
  EXPECT_EQ(Host().GetLastResult(), 0);
  const Bytes got = AsBytes(out.data(), out.size());
  Bytes expected = Padded(c.text, c.length);
  expected.resize(out.size(), kUntouched);
  EXPECT_EQ(got, expected);
  // The device is asked once for the whole block, 52 or 42 bytes, however few bytes the caller
  // wants.
  EXPECT_EQ(Trace(), Strings{"req 37 v" + std::to_string(c.type) + " n" +
                             std::to_string(StringBlockSize(c.type))});
}

// These two fill a block exactly: 25 characters for types 0 and 1, 20 for type 2.
const std::u16string k25 = u"ABCDEFGHIJKLMNOPQRSTUVWXY";
const std::u16string k20 = u"abcdefghijklmnopqrst";

// Length wins over the text: 3 bytes of ABCDEF give ABC with no terminator, while HI in 300 bytes
// is followed by 298 zeros. The string with an inner zero is built with an explicit length of 5,
// since a plain literal would end at that zero and the characters after it would not be stored.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadStringTest,
    ::testing::Values(ReadCase{"AbcInTwentySix", 0, u"ABC", 26, "ABC"},
                      ReadCase{"NoTerminatorWhenTheTextFills", 2, u"ABCDEF", 3, "ABC"},
                      ReadCase{"FullTypeOne", 1, k25, 52, "ABCDEFGHIJKLMNOPQRSTUVWXY"},
                      ReadCase{"FullTypeTwo", 2, k20, 42, "abcdefghijklmnopqrst"},
                      ReadCase{"FifteenOfTypeTwo", 2, k20, 15, "abcdefghijklmno"},
                      ReadCase{"LongerThanTheTextBuffer", 0, k25, 60, "ABCDEFGHIJKLMNOPQRSTUVWXY"},
                      ReadCase{"FarLongerThanTheTextBuffer", 1, u"HI", 300, "HI"},
                      ReadCase{"ZeroLength", 0, u"ABC", 0, ""},
                      ReadCase{"EmptyString", 1, u"", 10, ""},
                      ReadCase{"StopsAtAZeroCharacter", 0, std::u16string(u"AB\0CD", 5), 10, "AB"},
                      // Not representable in the C locale: ends the text.
                      ReadCase{"UnrepresentableEndsTheText", 0, u"AB\u4E2DCD", 10, "AB"}),
    [](const auto& info) { return info.param.name; });

TEST_F(DeviceInfoTest, ReadStringOfAnotherTypeLeavesTheOutput) {
  OpenAndClearLog();
  for (std::int32_t type : {5, 3, -1}) {
    MarkLastResult();
    char out[16];
    std::memset(out, kUntouched, sizeof out);
    // An unknown type is turned down before the output is touched, whereas a read the device
    // refuses still clears the requested bytes.
    EXPECT_EQ(Host().ReadString(type, 10, out), kResultFailed) << type;
    EXPECT_EQ(Host().GetLastResult(), kResultFailed);
    EXPECT_EQ(AsBytes(out, sizeof out), Bytes(sizeof out, kUntouched));
  }
  EXPECT_TRUE(Log().empty());
}

TEST_F(DeviceInfoTest, RefusedReadGivesTwoAndZeros) {
  OpenAndClearLog();
  SetStoredString(0, 1, u"SECRET");
  Refuse(SimKind::kVendor, ReqStringRead, 1);
  char out[20];
  std::memset(out, kUntouched, sizeof out);
  EXPECT_EQ(Host().ReadString(1, 12, out), kResultFailed);
  EXPECT_EQ(Host().GetLastResult(), kResultFailed);
  // The 12 requested bytes are zeroed even though the call fails, and the 8 behind them stay as
  // they were.
  Bytes expected(12, 0);
  expected.resize(20, kUntouched);
  EXPECT_EQ(AsBytes(out, sizeof out), expected);
}

TEST_F(DeviceInfoTest, ShortAnswerGivesTheCharactersThatCame) {
  OpenAndClearLog();
  SetStoredString(0, 0, u"ABCDEFG");
  Model([](SimModel& m) { m.AnswerShort(0, ReqStringRead, 8); });  // 2 leading bytes + 3
  char out[10];
  // A short answer counts as success, and the characters that did not arrive act as the end of the
  // text.
  EXPECT_EQ(Host().ReadString(0, 10, out), 0);
  EXPECT_EQ(AsBytes(out, sizeof out), Padded("ABC", 10));
}

TEST_F(DeviceInfoTest, ReadStringWithoutADevice) {
  // The simulated device does hold a text, so the empty results below show that it was not
  // reached.
  SetStoredString(0, 0, u"ABC");
  char out[8];
  std::memset(out, kUntouched, sizeof out);
  // Closed channel: the request counts as accepted and gives an empty text.
  EXPECT_EQ(Host().ReadString(0, 8, out), 0);
  EXPECT_EQ(AsBytes(out, sizeof out), Bytes(8, 0));
  EXPECT_TRUE(Log().empty());
  // No channel: 2, and still an empty text.
  ASSERT_EQ(Host().Close(), 0);
  std::memset(out, kUntouched, sizeof out);
  EXPECT_EQ(Host().ReadString(0, 8, out), kResultFailed);
  EXPECT_EQ(Host().GetLastResult(), kResultFailed);
  EXPECT_EQ(AsBytes(out, sizeof out), Bytes(8, 0));
}

TEST_F(DeviceInfoTest, ReadStringWithoutAnOutputGivesThree) {
  OpenAndClearLog();
  EXPECT_EQ(Host().ReadString(0, 10, nullptr), kResultBadArgument);
  EXPECT_EQ(Host().GetLastResult(), kResultBadArgument);
  EXPECT_TRUE(Log().empty());
}

// ---------------------------------------------------------------------------------------------
// WriteString

struct WriteCase {
  std::string name;
  int type;
  std::string text;
  std::u16string expected;  // the characters of the block afterwards
};

class WriteStringTest : public DeviceInfoTest, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(WriteStringTest, ReplacesTheCharactersAndKeepsTheLeadingBytes) {
  const WriteCase& c = GetParam();
  OpenAndClearLog();
  // Fills the block with Z so that leftovers show: after writing ABC, the remaining characters
  // must be zero and not Z. The leading bytes differ from each other, so a swap would show as
  // well.
  SetStoredString(0, c.type, u"ZZZZZZZZZZZZZZZZZZZZZZZZZ", 0x5A, 0xA5);
  MarkLastResult();
  // The middle argument has no influence here: 77 is the length of none of the texts, and they are
  // stored up to the capacity of the block.
  EXPECT_EQ(Host().WriteString(c.type, 77, c.text.c_str()), 0);
  EXPECT_EQ(Host().GetLastResult(), 0);
  const std::string value = std::to_string(c.type);
  const std::string length = std::to_string(StringBlockSize(c.type));
  // The write sends the whole block, leading bytes included, so the current block has to be read
  // first to keep 0x5A and 0xA5.
  EXPECT_EQ(Trace(),
            (Strings{"req 37 v" + value + " n" + length, "req 38 v" + value + " n" + length}));
  EXPECT_EQ(StoredBlock(0, c.type), Block(0x5A, 0xA5, c.expected, StringChars(c.type)));
}

// Capacity is (block size - 2) / 2: 25 characters for a 52-byte block and 20 for a 42-byte one.
// Longer texts are cut silently and the call still returns 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, WriteStringTest,
    ::testing::Values(WriteCase{"AbcToTypeTwo", 2, "ABC", u"ABC"},
                      WriteCase{"ThirtyCharactersKeepTwentyFive", 0,
                                "abcdefghijklmnopqrstuvwxyz0123", u"abcdefghijklmnopqrstuvwxy"},
                      WriteCase{"TwentyFiveFitTypeOne", 1, "ABCDEFGHIJKLMNOPQRSTUVWXY",
                                u"ABCDEFGHIJKLMNOPQRSTUVWXY"},
                      WriteCase{"TypeTwoKeepsTwenty", 2, "ABCDEFGHIJKLMNOPQRSTUVWXY",
                                u"ABCDEFGHIJKLMNOPQRST"},
                      WriteCase{"EmptyClearsTheCharacters", 1, "", u""}),
    [](const auto& info) { return info.param.name; });

TEST_F(DeviceInfoTest, WrittenStringReadsBack) {
  OpenAndClearLog();
  ASSERT_EQ(Host().WriteString(1, 0, "Hello, sensor"), 0);
  char out[20];
  ASSERT_EQ(Host().ReadString(1, sizeof out, out), 0);
  EXPECT_EQ(AsBytes(out, sizeof out), Padded("Hello, sensor", 20));
}

TEST_F(DeviceInfoTest, WriteStringOfAnotherTypeSendsNothing) {
  OpenAndClearLog();
  MarkLastResult();
  EXPECT_EQ(Host().WriteString(5, 0, "ABC"), kResultFailed);
  EXPECT_EQ(Host().GetLastResult(), kResultFailed);
  EXPECT_TRUE(Log().empty());
}

TEST_F(DeviceInfoTest, WriteStringWithARefusedReadWritesNothing) {
  OpenAndClearLog();
  SetStoredString(0, 0, u"OLD", 1, 2);
  Refuse(SimKind::kVendor, ReqStringRead, 1);
  EXPECT_EQ(Host().WriteString(0, 0, "NEW"), kResultFailed);
  EXPECT_EQ(Host().GetLastResult(), kResultFailed);
  // The mark at the end of an entry stands for a refused request. No write may follow, because
  // without the read the leading bytes to keep are unknown.
  EXPECT_EQ(Trace(), Strings{"req 37 v0 n52!"});
  EXPECT_EQ(StoredBlock(0, 0), Block(1, 2, u"OLD", 25));
}

TEST_F(DeviceInfoTest, WriteStringWithARefusedWriteGivesTwo) {
  OpenAndClearLog();
  // The read before it succeeds, so this covers a failure in the second step of the update.
  Refuse(SimKind::kVendor, ReqStringWrite, 1);
  EXPECT_EQ(Host().WriteString(0, 0, "NEW"), kResultFailed);
  EXPECT_EQ(Host().GetLastResult(), kResultFailed);
}

TEST_F(DeviceInfoTest, WriteStringWithoutADevice) {
  EXPECT_EQ(Host().WriteString(0, 0, "ABC"), 0);  // closed channel: accepted, no effect
  EXPECT_TRUE(Log().empty());
  EXPECT_EQ(StoredBlock(0, 0), Bytes(52, 0));
  ASSERT_EQ(Host().Close(), 0);
  EXPECT_EQ(Host().WriteString(0, 0, "ABC"), kResultFailed);
  EXPECT_EQ(Host().GetLastResult(), kResultFailed);
}

TEST_F(DeviceInfoTest, WriteStringWithoutATextGivesThree) {
  OpenAndClearLog();
  EXPECT_EQ(Host().WriteString(0, 0, nullptr), kResultBadArgument);
  EXPECT_EQ(Host().GetLastResult(), kResultBadArgument);
  EXPECT_TRUE(Log().empty());
}

// In a UTF-8 locale, where the platform's C library offers one: multibyte text, and the 52-byte
// text buffer that holds fewer than 25 characters of three bytes.
class Utf8StringTest : public DeviceInfoTest {
 protected:
  void SetUp() override {
    // Must come first: it plugs the device and makes the sensor that OpenAndClearLog uses below.
    DeviceInfoTest::SetUp();
    for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8", ".UTF8"}) {
      // setlocale returns null for a name the platform does not know, and the first accepted name
      // stays in force.
      if (std::setlocale(LC_ALL, name) != nullptr) {
        switched_ = true;
        break;
      }
    }
    if (!switched_) {
      // Skipping in SetUp returns from it at once and keeps the test body from running.
      GTEST_SKIP() << "no UTF-8 locale";
    }
    OpenAndClearLog();
  }
  // The locale belongs to the whole process. Left switched, it would change later tests that
  // expect characters outside the C locale to end the text.
  void TearDown() override { std::setlocale(LC_ALL, "C"); }

  bool switched_ = false;
};

TEST_F(Utf8StringTest, ReadsMultibyteText) {
  SetStoredString(0, 0, u"A\u00E9\u4E2D");
  char out[10];
  ASSERT_EQ(Host().ReadString(0, sizeof out, out), 0);
  // One, two and three bytes for the three characters, 6 in all, then 4 zeros.
  EXPECT_EQ(AsBytes(out, sizeof out), Padded("A\xC3\xA9\xE4\xB8\xAD", 10));
}

TEST_F(Utf8StringTest, TheTextBufferHoldsFiftyTwoBytes) {
  // 25 characters of three bytes would be 75: only 17 fit (51 bytes), the 18th would pass 52.
  SetStoredString(0, 0, std::u16string(25, u'\u4E2D'));
  // Holds 70 bytes to be written and 10 guard bytes after them.
  std::vector<char> out(80, static_cast<char>(kUntouched));
  ASSERT_EQ(Host().ReadString(0, 70, out.data()), 0);
  std::string text;
  for (int k = 0; k < 17; ++k) {
    text += "\xE4\xB8\xAD";
  }
  Bytes expected = Padded(text, 70);
  expected.resize(80, kUntouched);
  EXPECT_EQ(AsBytes(out.data(), out.size()), expected);

  // One byte more, and the buffer is full to its last byte, with no terminator.
  SetStoredString(0, 0, u"A" + std::u16string(24, u'\u4E2D'));
  ASSERT_EQ(Host().ReadString(0, 52, out.data()), 0);
  EXPECT_EQ(AsBytes(out.data(), 52), Padded("A" + text, 52));
}

TEST_F(Utf8StringTest, WritesMultibyteTextAsSixteenBitCharacters) {
  ASSERT_EQ(Host().WriteString(2, 0, "A\xC3\xA9\xE4\xB8\xAD"), 0);
  // Six bytes of input become three characters in the block, the last one stored as 2D 4E, and the
  // other 17 are zero.
  EXPECT_EQ(StoredBlock(0, 2), Block(0, 0, u"A\u00E9\u4E2D", 20));
}

TEST_F(Utf8StringTest, CharactersBeyondSixteenBitsEndTheText) {
  if (sizeof(wchar_t) == 2) {
    GTEST_SKIP() << "16-bit wchar_t: the C library itself decides";
  }
  // The literal is split because a hex escape takes in as many hex digits as follow, and C and D
  // are hex digits. This character needs more than 16 bits, so the text ends before it and CD is
  // not stored.
  ASSERT_EQ(Host().WriteString(2, 0,
                               "AB\xF0\x9D\x84\x9E"
                               "CD"),
            0);  // U+1D11E
  EXPECT_EQ(StoredBlock(0, 2), Block(0, 0, u"AB", 20));
}

TEST_F(Utf8StringTest, InvalidMultibyteTextEndsTheText) {
  // The byte 0xFF cannot occur in UTF-8, so conversion stops there. AB is kept, the rest is
  // dropped, and the call still succeeds. The literal is split for the same reason as above.
  ASSERT_EQ(Host().WriteString(2, 0,
                               "AB\xFF"
                               "CD"),
            0);
  EXPECT_EQ(StoredBlock(0, 2), Block(0, 0, u"AB", 20));
}

// In a single-byte locale of Windows code page 1252, where the platform has one: characters map
// to bytes through the code page (the euro sign is 0x80), not by their value.
class CodePageStringTest : public DeviceInfoTest {
 protected:
  void SetUp() override {
    DeviceInfoTest::SetUp();
    bool switched = false;
    // Locale names differ between platforms, so several spellings are tried and the first one
    // accepted is used.
    for (const char* name : {".1252", "English_United States.1252", "en_US.CP1252"}) {
      if (std::setlocale(LC_ALL, name) != nullptr) {
        switched = true;
        break;
      }
    }
    if (!switched) {
      GTEST_SKIP() << "no code page 1252 locale";
    }
    OpenAndClearLog();
  }
  // Puts the process-wide locale back for the tests that run afterwards.
  void TearDown() override { std::setlocale(LC_ALL, "C"); }
};

TEST_F(CodePageStringTest, ReadsThroughTheCodePage) {
  // Taking the low byte of U+20AC would give 0xAC and not 0x80, so this tells a real conversion
  // from a plain cut. The final B must not appear, as the character before it ends the text.
  SetStoredString(0, 1, u"A\u20AC\u00E9\u4E2DB");
  char out[8];
  ASSERT_EQ(Host().ReadString(1, sizeof out, out), 0);
  EXPECT_EQ(AsBytes(out, sizeof out), Padded("A\x80\xE9", 8));  // U+4E2D is not in it
}

TEST_F(CodePageStringTest, WritesThroughTheCodePage) {
  ASSERT_EQ(Host().WriteString(1, 0, "A\x80\xE9"), 0);
  // The reverse mapping: byte 0x80 is stored as U+20AC, low byte first.
  EXPECT_EQ(StoredBlock(0, 1), Block(0, 0, u"A\u20AC\u00E9", 25));
}

// ---------------------------------------------------------------------------------------------
// GetDeviceId and the pass-throughs

TEST_F(DeviceInfoTest, DeviceIdOfANewChannelIsZero) {
  MarkLastResult();
  std::uint32_t words[2] = {0xDEADBEEF, 0xDEADBEEF};
  // Works before any open and sends no request. The nonzero start values prove that both words
  // were written.
  EXPECT_EQ(Host().GetDeviceId(1, words), 0);
  EXPECT_EQ(words[0], 0u);
  EXPECT_EQ(words[1], 0u);
  EXPECT_EQ(Host().GetLastResult(), kResultBadArgument);  // not recorded
  EXPECT_TRUE(Log().empty());
}

TEST_F(DeviceInfoTest, DeviceIdRefusals) {
  std::uint32_t words[2] = {7, 7};
  // Of the values tried for the first argument, 1 is accepted, and even that is refused once Close
  // has dropped the channel. A refusal leaves both words at 7.
  EXPECT_EQ(Host().GetDeviceId(2, words), kResultBadArgument);
  EXPECT_EQ(Host().GetDeviceId(0, words), kResultBadArgument);
  EXPECT_EQ(Host().GetDeviceId(1, nullptr), kResultBadArgument);
  ASSERT_EQ(Host().Close(), 0);
  EXPECT_EQ(Host().GetDeviceId(1, words), kResultBadArgument);
  EXPECT_EQ(words[0], 7u);
  EXPECT_EQ(words[1], 7u);
}

// Bit 0 of the byte is set when `first` is 1, and bit 1 when `second` is 1. Any other value counts
// as off, so 1 and 2 give 1, while 1 and 1 give 3.
struct FlagsCase {
  std::uint32_t first;
  std::uint32_t second;
  std::uint8_t byte;
};

class SetFlagsTest : public DeviceInfoTest, public ::testing::WithParamInterface<FlagsCase> {};

TEST_P(SetFlagsTest, SendsTheFlagByte) {
  const FlagsCase& c = GetParam();
  OpenAndClearLog();
  // None of the expected bytes equals 0xAA, so the state must change even in the cases that send
  // 0.
  Model([](SimModel& m) { m.State(0).flags = 0xAA; });
  MarkLastResult();
  EXPECT_EQ(Host().SetFlags(c.first, c.second), 0);
  EXPECT_EQ(State(0).flags, c.byte);
  const auto log = Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(Describe(log[0]), "req 51 v0 n1");
  EXPECT_EQ(log[0].data[0], c.byte);
  EXPECT_EQ(Host().GetLastResult(), kResultBadArgument);  // not recorded
}

// The last case checks that the comparison uses all 32 bits: 0x101 is not 1, although its low byte
// is, so just bit 1 is set.
INSTANTIATE_TEST_SUITE_P(FlagBytes, SetFlagsTest,
                         ::testing::Values(FlagsCase{1, 2, 1}, FlagsCase{1, 1, 3},
                                           FlagsCase{0, 1, 2}, FlagsCase{2, 2, 0},
                                           FlagsCase{0, 0, 0}, FlagsCase{0x101, 1, 2}));

TEST_F(DeviceInfoTest, WordPairsPassThrough) {
  OpenAndClearLog();
  Model([](SimModel& m) {
    // Each word is two bytes, low byte first: 5 + 1 * 256 = 261, then 7. The second pair gives
    // 65535 and 0 + 1 * 256 = 256, which tests the full range and the byte order.
    const std::uint8_t a[4] = {5, 1, 7, 0};
    const std::uint8_t b[4] = {0xFF, 0xFF, 0, 1};
    std::memcpy(m.State(0).wordPairA, a, 4);
    std::memcpy(m.State(0).wordPairB, b, 4);
  });
  MarkLastResult();
  std::uint32_t first = 0xDEADBEEF;
  std::uint32_t second = 0xDEADBEEF;
  EXPECT_EQ(Host().GetWordPairA(&first, &second), 0);
  EXPECT_EQ(first, 261u);
  EXPECT_EQ(second, 7u);
  EXPECT_EQ(Host().GetWordPairB(&first, &second), 0);
  EXPECT_EQ(first, 65535u);
  EXPECT_EQ(second, 256u);
  // Words go out as 16 bits, and higher bits are dropped without an error: 0x12345 becomes 0x2345,
  // sent as 45 23.
  EXPECT_EQ(Host().SetWordPair(0x12345, 0xABCD), 0);
  EXPECT_EQ(AsBytes(State(0).wordPairWritten, 4), (Bytes{0x45, 0x23, 0xCD, 0xAB}));
  EXPECT_EQ(Trace(), (Strings{"req 48 v0 n4", "req 50 v0 n4", "req 49 v0 n4"}));
  EXPECT_EQ(Host().GetLastResult(), kResultBadArgument);  // none of them records
}

TEST_F(DeviceInfoTest, RefusedWordPairsGiveTwoAndLeaveTheOutputs) {
  OpenAndClearLog();
  // The refusals name different requests, so they do not use each other up, and the order of the
  // calls below does not matter.
  Refuse(SimKind::kVendor, ReqReadWordPairA, 1);
  Refuse(SimKind::kVendor, ReqReadWordPairB, 1);
  Refuse(SimKind::kVendor, ReqWriteWordPair, 1);
  Refuse(SimKind::kVendor, ReqWriteFlags, 1);
  std::uint32_t first = 11;
  std::uint32_t second = 22;
  EXPECT_EQ(Host().GetWordPairA(&first, &second), kResultFailed);
  EXPECT_EQ(Host().GetWordPairB(&first, &second), kResultFailed);
  EXPECT_EQ(first, 11u);
  EXPECT_EQ(second, 22u);
  EXPECT_EQ(Host().SetWordPair(1, 2), kResultFailed);
  EXPECT_EQ(Host().SetFlags(1, 1), kResultFailed);
}

TEST_F(DeviceInfoTest, WordPairsWithoutOutputsGiveThree) {
  OpenAndClearLog();
  std::uint32_t value = 9;
  EXPECT_EQ(Host().GetWordPairA(nullptr, &value), kResultBadArgument);
  // One null output refuses the whole call before a request is sent, so the valid output keeps its
  // 9.
  EXPECT_EQ(Host().GetWordPairA(&value, nullptr), kResultBadArgument);
  EXPECT_EQ(Host().GetWordPairB(nullptr, nullptr), kResultBadArgument);
  EXPECT_EQ(value, 9u);
  EXPECT_TRUE(Log().empty());
}

TEST_F(DeviceInfoTest, PassThroughsWithoutADevice) {
  // Closed channel: accepted without effect, reads give zeros.
  std::uint32_t first = 11;
  std::uint32_t second = 22;
  EXPECT_EQ(Host().GetWordPairA(&first, &second), 0);
  EXPECT_EQ(first, 0u);
  EXPECT_EQ(second, 0u);
  EXPECT_EQ(Host().SetWordPair(1, 2), 0);
  EXPECT_EQ(Host().SetFlags(1, 1), 0);
  EXPECT_TRUE(Log().empty());
  // No channel: 2, outputs untouched.
  ASSERT_EQ(Host().Close(), 0);
  first = 11;
  EXPECT_EQ(Host().GetWordPairA(&first, &second), kResultFailed);
  EXPECT_EQ(Host().GetWordPairB(&first, &second), kResultFailed);
  EXPECT_EQ(first, 11u);
  EXPECT_EQ(Host().SetWordPair(1, 2), kResultFailed);
  EXPECT_EQ(Host().SetFlags(1, 1), kResultFailed);
}

// ---------------------------------------------------------------------------------------------
// PrepareSensor and CheckDevice

TEST_F(DeviceInfoTest, PrepareSendsRequestFiveAndRecords) {
  OpenAndClearLog();
  // Opening has already prepared the sensor, so the count is compared with its value from before
  // the call and not with zero.
  const std::uint32_t before = State(0).prepareCount;
  MarkLastResult();
  EXPECT_EQ(Host().PrepareSensor(), 0);
  EXPECT_EQ(Host().GetLastResult(), 0);
  EXPECT_EQ(Trace(), Strings{"req 5 v1"});
  EXPECT_EQ(State(0).prepareCount, before + 1);

  Refuse(SimKind::kVendor, ReqPrepare, 1);
  EXPECT_EQ(Host().PrepareSensor(), kResultFailed);
  EXPECT_EQ(Host().GetLastResult(), kResultFailed);

  ASSERT_EQ(Host().Close(), 0);
  // The refusal above left the same failure code behind. Marking again makes sure the code read
  // below was recorded by this call.
  MarkLastResult();
  EXPECT_EQ(Host().PrepareSensor(), kResultFailed);
  EXPECT_EQ(Host().GetLastResult(), kResultFailed);
}

// `arrange` sets up the simulator just before the call, and `trace` is the full list of requests
// expected from it, with a refused one marked at its end.
struct CheckCase {
  std::string name;
  std::function<void(SimModel&)> arrange;
  std::int32_t result;
  Strings trace;
};

class CheckDeviceTest : public DeviceInfoTest, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(CheckDeviceTest, RewritesTheSetupRegistersUnderTheLock) {
  const CheckCase& c = GetParam();
  OpenAndClearLog();
  // Has to follow the open, which itself takes the lock and writes registers 1 and 2. Arranged
  // earlier, a refusal would hit the open and not the check.
  Model([&](SimModel& m) { c.arrange(m); });
  EXPECT_EQ(sensor_->CheckDevice(), c.result);
  EXPECT_EQ(sensor_->GetLastResult(), c.result);
  EXPECT_EQ(Trace(), c.trace);
  // Holds for all outcomes: the sensor must not believe it still has the lock, whether the check
  // succeeded, failed midway or did not get the lock.
  EXPECT_FALSE(sensor_->LockedFlag());
}

// Two rules show in the traces. A lock that was not obtained is not released, and a refused
// register write still leads to the unlock, so the device does not stay locked. A refusal of the
// first register also means the second is not written.
INSTANTIATE_TEST_SUITE_P(
    Cases, CheckDeviceTest,
    ::testing::Values(
        CheckCase{"Accepted", [](SimModel&) {}, 0, {"lock", "reg 1=12", "reg 2=2", "unlock"}},
        CheckCase{"LockHeldElsewhere",
                  [](SimModel& m) { m.HoldLockElsewhere(0, true); },
                  kResultBusy,
                  {"lock!"}},
        CheckCase{"LockRefused",
                  [](SimModel& m) { m.RefuseNth(0, SimKind::kLock, 0, 1); },
                  kResultFailed,
                  {"lock!"}},
        CheckCase{"FirstRegisterRefused",
                  [](SimModel& m) { m.RefuseNth(0, SimKind::kVendor, ReqRegisterWrite, 1); },
                  kResultCannotCreate,
                  {"lock", "reg 1=12!", "unlock"}},
        CheckCase{"SecondRegisterRefused",
                  [](SimModel& m) { m.RefuseNth(0, SimKind::kVendor, ReqRegisterWrite, 2); },
                  kResultCannotCreate,
                  {"lock", "reg 1=12", "reg 2=2!", "unlock"}}),
    [](const auto& info) { return info.param.name; });

TEST_F(DeviceInfoTest, CheckDeviceWithoutADeviceGivesTwo) {
  // Unlike the pass-throughs, which count as accepted on a closed channel, the check needs the
  // lock and therefore fails.
  EXPECT_EQ(sensor_->CheckDevice(), kResultFailed);  // closed channel: the lock is refused
  EXPECT_TRUE(Log().empty());
  ASSERT_EQ(Host().Close(), 0);
  EXPECT_EQ(sensor_->CheckDevice(), kResultFailed);
  EXPECT_EQ(sensor_->GetLastResult(), kResultFailed);
}

}  // namespace
}  // namespace fpsensor::testing
