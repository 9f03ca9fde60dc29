/*
 * Checks whole-frame reads against the simulated device: what lands in the caller's buffer, which
 * requests go out in which order, and which status comes back, both when the transfer succeeds and
 * when a step is refused. A test opens the channel with a cleared log, calls Read(), and compares
 * the buffer with the frame the simulator reports as served. Bytes that carry no data are expected
 * to be 0xFF, so Holds() and AllFF() together show where the data ends.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "channel_fixture.h"

namespace fpsensor::testing {
namespace {

using sim::SimKind;
using sim::SimModel;

constexpr std::size_t kSize = kRawFrameSize;
constexpr std::size_t kGuard = 64;  // bytes past `size` that no fill may touch
constexpr std::uint8_t kGuardByte = 0x5A;

class FrameReadTest : public ChannelTest {
 protected:
  // The 0x11 fill differs from both the blank value and the guard byte, so a buffer that Read()
  // left alone cannot pass for a blanked one.
  FrameReadTest() : buffer_(kSize + kGuard, 0x11) {
    std::fill(buffer_.begin() + kSize, buffer_.end(), kGuardByte);
  }

  ChannelStatus Read() { return channel_.ReadFrame(buffer_.data(), kSize); }

  std::vector<std::uint8_t> Served() {
    return Model([](SimModel& m) {
      const std::uint8_t* f = m.LastFrame(0);
      return std::vector<std::uint8_t>(f, f + kSize);
    });
  }
  bool AllFF(std::size_t from = 0, std::size_t to = kSize) const {
    return std::all_of(buffer_.begin() + from, buffer_.begin() + to,
                       [](std::uint8_t b) { return b == 0xFF; });
  }
  // The range is half-open and uses the same offsets in the buffer and the frame. An empty range,
  // such as 0 to 0 when the first chunk is refused, holds.
  bool Holds(const std::vector<std::uint8_t>& frame, std::size_t from, std::size_t to) const {
    return std::equal(buffer_.begin() + from, buffer_.begin() + to, frame.begin() + from);
  }
  bool GuardIntact() const {
    return std::all_of(buffer_.begin() + kSize, buffer_.end(),
                       [](std::uint8_t b) { return b == kGuardByte; });
  }
  // The requests of one transfer, in order: vendor request numbers, and 0 for a pipe read.
  std::vector<int> Sequence() {
    std::vector<int> out;
    for (const auto& e : Log()) {
      if (e.kind == SimKind::kVendor) {
        out.push_back(e.request);
      } else if (e.kind == SimKind::kReadPipe) {
        out.push_back(0);
      }
    }
    return out;
  }

  std::vector<std::uint8_t> buffer_;
};

TEST_F(FrameReadTest, TransfersInTwoChunksAndChecksTag) {
  OpenAndClearLog();
  ASSERT_EQ(Read(), ChannelStatus::Ok);
  const auto served = Served();
  EXPECT_TRUE(Holds(served, 0, kSize));
  // Rules out a served frame that is itself blank, for which the comparison above would prove
  // nothing.
  EXPECT_FALSE(AllFF());
  EXPECT_TRUE(GuardIntact());
  EXPECT_EQ(Sequence(), (std::vector<int>{ReqFrameTag, ReqFrameBegin, 0, 0, ReqFrameEnd}));

  std::vector<std::uint32_t> chunks;
  for (const auto& e : Log()) {
    if (e.kind == SimKind::kReadPipe) {
      chunks.push_back(e.length);
    }
  }
  // One frame takes two pipe reads, 65472 + 55872 = 121344 bytes, the longer one first.
  EXPECT_EQ(chunks, (std::vector<std::uint32_t>{65472, 55872}));
}

TEST_F(FrameReadTest, SuccessiveFramesCarryFreshTags) {
  OpenAndClearLog();
  ASSERT_EQ(Read(), ChannelStatus::Ok);
  const sim::SensorState first = State();
  ASSERT_EQ(Read(), ChannelStatus::Ok);
  const sim::SensorState second = State();
  EXPECT_FALSE(std::equal(first.tag, first.tag + kFrameTagSize, second.tag));
  EXPECT_TRUE(Holds(Served(), 0, kSize));
}

TEST_F(FrameReadTest, UpperBitsOfTagAreaDoNotMatter) {
  OpenAndClearLog();
  Model([](SimModel& m) {
    for (std::size_t byte = 0; byte < kFrameTagSize; ++byte) {
      // The mask 0xFE leaves bit 0 of the sample alone. One sample per tag byte is changed, at a
      // different bit each time: byte 3 uses bit 3.
      m.CorruptFrame(0, TagSampleOffset(byte, byte % 8), 0xFE);
    }
  });
  ASSERT_EQ(Read(), ChannelStatus::Ok);
  EXPECT_TRUE(Holds(Served(), 0, kSize));
  EXPECT_FALSE(AllFF());
}

TEST_F(FrameReadTest, OneWrongTagBitBlanksFrame) {
  const std::pair<std::size_t, std::size_t> bits[] = {{0, 0}, {3, 5}, {7, 7}};
  OpenAndClearLog();
  for (const auto& [byte, bit] : bits) {
    SCOPED_TRACE(::testing::Message() << "byte " << byte << " bit " << bit);
    Model([&](SimModel& m) {
      // Drops what the previous round arranged, so that this round tests a single wrong bit.
      m.ClearFaults();
      m.CorruptFrame(0, TagSampleOffset(byte, bit), 1);
    });
    // A mismatch is not reported in the status: the read gives Ok, and the caller can tell only by
    // the blank frame.
    EXPECT_EQ(Read(), ChannelStatus::Ok);
    EXPECT_TRUE(AllFF());
    EXPECT_TRUE(GuardIntact());
  }
}

TEST_F(FrameReadTest, FrameBeginRefused) {
  OpenAndClearLog();
  Refuse(SimKind::kVendor, ReqFrameBegin, 1);
  EXPECT_EQ(Read(), ChannelStatus::RequestFailed);
  EXPECT_TRUE(AllFF());
  // No pipe read and no frame end follow a refused begin, whereas a refused chunk still gets its
  // frame end.
  EXPECT_EQ(Sequence(), (std::vector<int>{ReqFrameTag, ReqFrameBegin}));
}

TEST_F(FrameReadTest, ChunkRefused) {
  struct Case {
    std::uint32_t refused;
    // Bytes delivered before the refusal; they stay in the buffer and the rest is blanked.
    std::size_t dataBytes;
    std::vector<int> sequence;
  };
  const Case cases[] = {
      {1, 0, {ReqFrameTag, ReqFrameBegin, 0, ReqFrameEnd}},
      {2, kMaxPipeRead, {ReqFrameTag, ReqFrameBegin, 0, 0, ReqFrameEnd}},
  };
  OpenAndClearLog();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refused);
    ClearLog();
    Refuse(SimKind::kReadPipe, 0, c.refused);
    EXPECT_EQ(Read(), ChannelStatus::IoFailed);
    EXPECT_TRUE(Holds(Served(), 0, c.dataBytes));
    EXPECT_TRUE(AllFF(c.dataBytes, kSize));
    EXPECT_TRUE(GuardIntact());
    EXPECT_EQ(Sequence(), c.sequence);
  }
}

TEST_F(FrameReadTest, FrameEndRefusedKeepsTransferUnchecked) {
  OpenAndClearLog();
  Refuse(SimKind::kVendor, ReqFrameEnd, 1);
  // A wrong tag bit goes unnoticed: the comparison is skipped.
  Model([](SimModel& m) { m.CorruptFrame(0, TagSampleOffset(0, 0), 1); });
  // The failure status comes with the full data left in place, not with a blank frame.
  EXPECT_EQ(Read(), ChannelStatus::RequestFailed);
  EXPECT_TRUE(Holds(Served(), 0, kSize));
  EXPECT_FALSE(AllFF());
}

TEST_F(FrameReadTest, RefusedTagComparesWithPreviousOne) {
  OpenAndClearLog();
  ASSERT_EQ(Read(), ChannelStatus::Ok);
  std::uint32_t before[2] = {};
  channel_.GetFrameTag(before);
  // The device also still holds the earlier tag, so the frame it sends matches the tag the channel
  // kept and the read succeeds.
  Refuse(SimKind::kVendor, ReqFrameTag, 1);
  EXPECT_EQ(Read(), ChannelStatus::Ok);
  EXPECT_TRUE(Holds(Served(), 0, kSize));
  EXPECT_FALSE(AllFF());
  std::uint32_t after[2] = {};
  channel_.GetFrameTag(after);
  EXPECT_EQ(before[0], after[0]);
  EXPECT_EQ(before[1], after[1]);
}

TEST_F(FrameReadTest, ClosedChannelAndBadBuffers) {
  // Even with no device the buffer is blanked, so old contents cannot be taken for a frame.
  EXPECT_EQ(Read(), ChannelStatus::IoFailed);
  EXPECT_TRUE(AllFF());
  EXPECT_TRUE(GuardIntact());
  EXPECT_TRUE(Log().empty());

  OpenAndClearLog();
  EXPECT_EQ(channel_.ReadFrame(nullptr, kSize), ChannelStatus::NotReady);
  // Too short to hold the tag area: refused before anything is touched.
  std::fill(buffer_.begin(), buffer_.end(), 0x22);
  EXPECT_EQ(channel_.ReadFrame(buffer_.data(), kTagAreaOffset), ChannelStatus::NotReady);
  EXPECT_EQ(buffer_[0], 0x22);
  EXPECT_TRUE(Log().empty());
}

}  // namespace
}  // namespace fpsensor::testing
