// The simulator's control records taken in-process, as a Linux host's socket hands them over:
// what each does to the model, and what a record that names nothing, is short or is unknown
// gets back (the driver's Win32 values).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/clock.h"
#include "sim/control_records.h"
#include "sim/control_service.h"
#include "usb/device_ids.h"

namespace fpsensor::sim {
namespace {

namespace c = control;

// Feeds control records straight into HandleControl as raw bytes, with no socket in between. Each
// call is judged by its return value (0 for success, otherwise the error), by the byte count left
// in returned_, and by what a later query or a direct look at the model shows.
class ControlServiceTest : public ::testing::Test {
 protected:
  // The record's own bytes become the input, so T must be a plain fixed-layout type; the log
  // request passes a bare 32-bit integer. The count is zeroed first so that one left by an earlier
  // call cannot satisfy a check.
  template <typename T>
  std::uint32_t Send(std::uint32_t code, const T& record, std::uint8_t* out = nullptr,
                     std::uint32_t outSize = 0) {
    returned_ = 0;
    return service_.HandleControl(code, reinterpret_cast<const std::uint8_t*>(&record),
                                  sizeof record, out, outSize, &returned_);
  }
  std::uint32_t SendEmpty(std::uint32_t code) {
    return service_.HandleControl(code, nullptr, 0, nullptr, 0, &returned_);
  }
  // A record the service accepts as it stands, so a test can change one field and know that field
  // caused the result. The flag keeps later driver calls from sleeping.
  c::AttachRecord Attach(std::uint32_t index, std::uint8_t source = c::kSourcePattern) {
    c::AttachRecord r{};
    r.index = index;
    r.vendor = kAcceptedVendors[0];
    r.product = kProductPrimary;
    r.bcdUsb = kRequiredBcdUsb;
    r.bcdDevice = 0x0100;
    r.source = source;
    r.flags = c::kAttachUnpaced;
    return r;
  }
  // Uses EXPECT because a function that returns a value cannot use ASSERT; if the query fails, the
  // caller goes on with whatever q holds, zeros at the start.
  c::QueryRecord Query(std::uint32_t index) {
    c::QueryRecord q{};
    const c::IndexRecord which{index};
    EXPECT_EQ(Send(c::IoctlSimQuery, which, reinterpret_cast<std::uint8_t*>(&q), sizeof q), 0u);
    EXPECT_EQ(returned_, sizeof q);
    return q;
  }

  ScopedSimulator sim_;
  // Bound to sim_, so it must stay declared after it: members are built in order and destroyed in
  // reverse.
  ControlService service_{sim_};
  std::uint32_t returned_ = 0;
};

TEST_F(ControlServiceTest, AttachFingerDetachAndQuery) {
  c::AttachRecord r = Attach(3, c::kSourceFinger);
  r.vendor = 0x1234;
  r.fingerOn = 1;
  ASSERT_EQ(Send(c::IoctlSimAttach, r), 0u);
  c::QueryRecord q = Query(3);
  EXPECT_EQ(q.present, 1);
  EXPECT_EQ(q.vendor, 0x1234);
  EXPECT_EQ(q.source, c::kSourceFinger);
  EXPECT_EQ(q.fingerByte, 1);

  c::FingerRecord off{};
  off.index = 3;
  EXPECT_EQ(Send(c::IoctlSimFinger, off), 0u);
  EXPECT_EQ(Query(3).fingerByte, 0);
  // With poll left at 0, as in the record above, the change shows in the next query. With 2 it is
  // accepted but held back, and nothing polls the sensor before the query, so the byte still reads
  // 0.
  c::FingerRecord later{};
  later.index = 3;
  later.on = 1;
  later.poll = 2;
  EXPECT_EQ(Send(c::IoctlSimFinger, later), 0u);
  EXPECT_EQ(Query(3).fingerByte, 0);  // not yet: at the second poll from now

  EXPECT_EQ(Send(c::IoctlSimDetach, c::IndexRecord{3}), 0u);
  EXPECT_EQ(Query(3).present, 0);
}

// Indexes 5 and 8 are in range but empty, which gives a different error from index 10 in the next
// test. Detaching is not repeatable: the second detach of 0 fails like one that never had a
// sensor.
TEST_F(ControlServiceTest, RecordsForASensorThatIsNotAttachedFail) {
  ASSERT_EQ(Send(c::IoctlSimAttach, Attach(0)), 0u);
  c::FingerRecord finger{};
  finger.index = 5;
  finger.on = 1;
  EXPECT_EQ(Send(c::IoctlSimFinger, finger), kErrorDeviceNotConnected);
  EXPECT_EQ(Send(c::IoctlSimDetach, c::IndexRecord{8}), kErrorDeviceNotConnected);
  EXPECT_EQ(Send(c::IoctlSimDetach, c::IndexRecord{0}), 0u);
  EXPECT_EQ(Send(c::IoctlSimDetach, c::IndexRecord{0}), kErrorDeviceNotConnected);
  // Nothing else was touched.
  EXPECT_EQ(Query(5).present, 0);
  EXPECT_EQ(Query(5).fingerByte, 0);
}

TEST_F(ControlServiceTest, BadRecordsAreRefusedAndChangeNothing) {
  struct Case {
    const char* name;
    std::uint32_t code;
    std::vector<std::uint8_t> input;
    std::uint32_t error;
  };
  c::AttachRecord badIndex = Attach(10);
  c::AttachRecord badSource = Attach(0, 7);
  c::FaultRecord badFault{};
  badFault.fault = 99;
  c::FaultRecord badKind{};
  badKind.fault = c::kFaultRefuse;
  badKind.kind = 6;
  c::FaultRecord openStall{};
  openStall.fault = c::kFaultStall;
  openStall.kind = c::kKindOpen;
  // For corruption, nth is an offset into the frame, so the last valid one is kRawFrameSize - 1
  // and this is the first beyond it.
  c::FaultRecord farCorrupt{};
  farCorrupt.fault = c::kFaultCorrupt;
  farCorrupt.nth = kRawFrameSize;
  auto bytes = [](const auto& r) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(&r);
    return std::vector<std::uint8_t>(p, p + sizeof r);
  };
  const c::AttachRecord good = Attach(0);
  // One byte less than a record that is otherwise valid, so only the length can be the reason for
  // refusal.
  std::vector<std::uint8_t> shortAttach = bytes(good);
  shortAttach.pop_back();
  const Case cases[] = {
      {"index 10", c::IoctlSimAttach, bytes(badIndex), kErrorInvalidParameter},
      {"unknown source", c::IoctlSimAttach, bytes(badSource), kErrorInvalidParameter},
      {"short attach", c::IoctlSimAttach, shortAttach, kErrorInvalidParameter},
      {"no record", c::IoctlSimDetach, {}, kErrorInvalidParameter},
      {"unknown fault", c::IoctlSimFault, bytes(badFault), kErrorInvalidParameter},
      {"unknown kind", c::IoctlSimFault, bytes(badKind), kErrorInvalidParameter},
      {"stalled open", c::IoctlSimFault, bytes(openStall), kErrorInvalidParameter},
      {"corruption past the frame", c::IoctlSimFault, bytes(farCorrupt), kErrorInvalidParameter},
      {"unknown code", 0x222000, bytes(good), 1},
  };
  // An empty input goes in as a null pointer with size 0, since data() of an empty vector need not
  // be null.
  for (const Case& k : cases) {
    EXPECT_EQ(
        service_.HandleControl(k.code, k.input.empty() ? nullptr : k.input.data(),
                               static_cast<std::uint32_t>(k.input.size()), nullptr, 0, &returned_),
        k.error)
        << k.name;
  }
  EXPECT_EQ(Query(0).present, 0);
  EXPECT_FALSE(sim_.With([](SimModel& m) { return m.FaultsOverflowed(); }));
  // A query needs room for its answer.
  c::QueryRecord q{};
  EXPECT_EQ(
      Send(c::IoctlSimQuery, c::IndexRecord{0}, reinterpret_cast<std::uint8_t*>(&q), sizeof q - 1),
      kErrorInvalidParameter);
}

TEST_F(ControlServiceTest, RecordedFramesFaultsLogAndReset) {
  std::vector<std::uint8_t> frame(kRawFrameSize, 0x5A);
  const c::IndexRecord which{2};
  // Frames are stored per index before any sensor is attached there, and the attach below keeps
  // them. The frame travels in through the output buffer, with the index as the input record.
  for (std::size_t i = 0; i < ScopedSimulator::kMaxRecorded; ++i) {
    ASSERT_EQ(Send(c::IoctlSimAddFrame, which, frame.data(), kRawFrameSize), 0u) << i;
  }
  EXPECT_EQ(Send(c::IoctlSimAddFrame, which, frame.data(), kRawFrameSize), c::kErrorNoResources);
  // The store is already full here, yet the answer is about the size: a wrong length is reported
  // ahead of missing room.
  EXPECT_EQ(Send(c::IoctlSimAddFrame, which, frame.data(), kRawFrameSize - 1),
            kErrorInvalidParameter);
  ASSERT_EQ(Send(c::IoctlSimAttach, Attach(2, c::kSourceRecorded)), 0u);
  c::QueryRecord q = Query(2);
  EXPECT_EQ(q.source, c::kSourceRecorded);
  EXPECT_EQ(q.recordedFrames, ScopedSimulator::kMaxRecorded);

  // An nth of 0 refuses the very next descriptor request; the open before it is of another kind
  // and succeeds.
  c::FaultRecord refuse{};
  refuse.index = 2;
  refuse.fault = c::kFaultRefuse;
  refuse.kind = c::kKindDescriptor;
  refuse.nth = 0;
  ASSERT_EQ(Send(c::IoctlSimFault, refuse), 0u);
  const platform::DriverHandle h = sim_.port().Open("\\\\.\\FPUSB-2");
  ASSERT_NE(h, platform::kInvalidDriverHandle);
  std::uint8_t descriptor[kDeviceDescriptorSize] = {};
  EXPECT_FALSE(
      sim_.port().Control(h, IoctlGetDeviceDescriptor, nullptr, 0, descriptor, sizeof descriptor));
  // Closing adds no log entry, which is why the total read below is 2.
  sim_.port().Close(h);

  // The log: the open and the refused descriptor, read from entry 1 on.
  std::vector<std::uint8_t> log(sizeof(c::LogHeader) + 4 * sizeof(c::LogRecord));
  // The total counts the whole log, while the returned count starts at this entry: 2 - 1 = 1,
  // although the buffer has room for 4.
  const std::uint32_t first = 1;
  ASSERT_EQ(Send(c::IoctlSimReadLog, first, log.data(), static_cast<std::uint32_t>(log.size())),
            0u);
  c::LogHeader header{};
  std::memcpy(&header, log.data(), sizeof header);
  EXPECT_EQ(header.total, 2u);
  ASSERT_EQ(header.returned, 1u);
  EXPECT_EQ(returned_, sizeof header + sizeof(c::LogRecord));
  c::LogRecord entry{};
  std::memcpy(&entry, log.data() + sizeof header, sizeof entry);
  EXPECT_EQ(entry.kind, c::kKindDescriptor);
  EXPECT_EQ(entry.accepted, 0);
  EXPECT_EQ(entry.device, 2);

  // Reset also drops what outlives an attach: the recorded frames, the source choice and the log.
  EXPECT_EQ(SendEmpty(c::IoctlSimReset), 0u);
  q = Query(2);
  EXPECT_EQ(q.present, 0);
  EXPECT_EQ(q.source, c::kSourcePattern);
  EXPECT_EQ(q.recordedFrames, 0u);
  EXPECT_EQ(sim_.With([](SimModel& m) { return m.LogSize(); }), 0u);
}

TEST_F(ControlServiceTest, AttachSetsThePacing) {
  c::AttachRecord paced = Attach(0);
  paced.flags = 0;
  ASSERT_EQ(Send(c::IoctlSimAttach, paced), 0u);
  platform::ManualClock clock;
  platform::InstallClock(&clock);
  const platform::DriverHandle h = sim_.port().Open("\\\\.\\FPUSB-0");
  std::uint8_t descriptor[kDeviceDescriptorSize] = {};
  EXPECT_TRUE(
      sim_.port().Control(h, IoctlGetDeviceDescriptor, nullptr, 0, descriptor, sizeof descriptor));
  EXPECT_EQ(clock.Sleeps(), (std::vector<std::uint32_t>{SimDriverPort::kControlMs}));
  // Pacing belongs to the whole simulator, not to one sensor: h is still open on sensor 0, which
  // was attached paced, yet attaching sensor 1 unpaced stops its sleeps too, so the list stays at
  // one entry.
  ASSERT_EQ(Send(c::IoctlSimAttach, Attach(1)), 0u);  // unpaced
  EXPECT_TRUE(
      sim_.port().Control(h, IoctlGetDeviceDescriptor, nullptr, 0, descriptor, sizeof descriptor));
  EXPECT_EQ(clock.Sleeps().size(), 1u);
  sim_.port().Close(h);
  // The installed clock is a local of this test, so it has to be taken out before it goes out of
  // scope.
  platform::InstallClock(nullptr);
}

}  // namespace
}  // namespace fpsensor::sim
