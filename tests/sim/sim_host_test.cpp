/*
 * Tests frames replayed from raw files, and the bus time that requests take while pacing is on.
 * The file tests write frames of known content into a temporary directory, load them and compare
 * what is served, ignoring the bits that carry the tag. The pacing tests install a clock that
 * records sleeps instead of waiting, so exact durations can be compared; where only later requests
 * matter, pacing is turned on after opening the device or the record is cleared. The last test
 * runs on the system's clock, with a second thread whose wait is cancelled.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/driver_errors.h"
#include "platform/driver_port.h"
#include "sim/frame_files.h"
#include "sim/sim_driver_port.h"
#include "usb/usb_channel.h"

namespace fpsensor::sim {
namespace {
namespace fs = std::filesystem;

// The tag takes one bit from each of kTagBits consecutive samples, so a range check on the
// sample's offset is enough.
bool InTagArea(std::size_t offset) {
  return offset >= kTagAreaOffset && offset < kTagAreaOffset + kTagBits;
}

// Frame content that tells frames apart and shows a misplaced sample.
std::vector<std::uint8_t> Pattern(std::uint8_t which) {
  std::vector<std::uint8_t> frame(kRawFrameSize);
  for (std::size_t i = 0; i < frame.size(); ++i) {
    // Neighbours differ by 7, modulo 256, so a shift by fewer than 256 samples changes every
    // value. Pattern 1 starts 31, 38, 45 and pattern 2 starts 62, so the frames differ at every
    // offset too.
    frame[i] = static_cast<std::uint8_t>(i * 7 + std::size_t{which} * 31);
  }
  return frame;
}

// Equal to the pattern except in the tag's bits.
bool Carries(const std::vector<std::uint8_t>& frame, const std::vector<std::uint8_t>& pattern) {
  for (std::size_t i = 0; i < kRawFrameSize; ++i) {
    // The tag sits in the lowest bit of its samples; the upper seven bits must still match there,
    // and all eight elsewhere.
    const std::uint8_t mask = InTagArea(i) ? 0xFE : 0xFF;
    if ((frame[i] & mask) != (pattern[i] & mask)) {
      return false;
    }
  }
  return true;
}

// For files of a wrong size, where the content does not matter. A size of 0 leaves an empty file.
void WriteBytes(const fs::path& path, std::size_t size) {
  std::ofstream out(path, std::ios::binary);
  const std::vector<char> bytes(size, 'x');
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A directory of its own for each test, removed afterwards.
class FrameFilesTest : public ::testing::Test {
 protected:
  FrameFilesTest() {
    // A random name keeps test processes that run at the same time out of each other's
    // directories.
    std::random_device random;
    dir_ = fs::temp_directory_path() /
           ("fpsensor-frames-" + std::to_string(random()) + "-" + std::to_string(random()));
    fs::create_directories(dir_);
  }
  ~FrameFilesTest() override {
    // The overload with an error code does not throw; an exception leaving a destructor would end
    // the whole test program.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  void Write(const std::string& name, std::uint8_t which) {
    // A failed assertion here returns from this helper only; the calling test is marked as failed
    // but goes on.
    ASSERT_TRUE(WriteFrameFile(Path(name), Pattern(which).data()));
  }

  fs::path dir_;
};

TEST_F(FrameFilesTest, RecordedFramesAreServedInNameOrderRoundAndRound) {
  // Written out of order; the names decide.
  Write("frame-b.raw", 2);
  Write("frame-c.raw", 3);
  Write("frame-a.raw", 1);
  // One byte too few and one too many: only the exact size counts as a frame. The names sort
  // between the good ones, so a file served by mistake would break the order below.
  WriteBytes(Path("frame-a2-short.raw"), kRawFrameSize - 1);
  WriteBytes(Path("frame-b2-long.raw"), kRawFrameSize + 1);
  fs::create_directories(dir_ / "frame-b3-directory");

  ScopedSimulator sim;
  // The status reports the skipped files, yet the three good frames are loaded and served.
  EXPECT_EQ(sim.PlugRecorded(0, dir_.string()), FrameFileStatus::kWrongSize);
  UsbChannel channel;
  ASSERT_EQ(channel.OpenDevice(0), ChannelStatus::Ok);
  std::vector<std::uint8_t> frame(kRawFrameSize);
  // Seven reads of three frames go past the end twice.
  const std::uint8_t order[] = {1, 2, 3, 1, 2, 3, 1};
  for (std::size_t i = 0; i < std::size(order); ++i) {
    // The channel's source check passes only if the model wrote the frame's tag in.
    ASSERT_EQ(channel.ReadFrame(frame.data(), frame.size()), ChannelStatus::Ok);
    EXPECT_TRUE(Carries(frame, Pattern(order[i]))) << "frame " << i;
  }
}

TEST_F(FrameFilesTest, LoaderSkipsWhatIsNotOneFrame) {
  Write("1.raw", 1);
  WriteBytes(Path("2.raw"), 0);
  WriteBytes(Path("3.raw"), 100);
  Write("4.raw", 4);
  WriteBytes(Path("5.raw"), 2 * kRawFrameSize);
  RecordedFrames frames;
  // Files that are passed over do not stop the load: 4.raw comes after two of them and is still
  // taken.
  EXPECT_EQ(frames.LoadDirectory(dir_.string()), FrameFileStatus::kWrongSize);
  EXPECT_EQ(frames.Count(), 2u);
  EXPECT_EQ(frames.Skipped(),
            (std::vector<std::string>{Path("2.raw"), Path("3.raw"), Path("5.raw")}));

  std::vector<std::uint8_t> frame(kRawFrameSize);
  const SensorState state;
  // Each Render moves on to the next frame, and the third call wraps round to the first.
  for (const std::uint8_t which : {1, 4, 1}) {
    frames.Render(frame.data(), frame.size(), state);
    EXPECT_EQ(frame, Pattern(which)) << int{which};
  }
  // Without the rewind the next frame would be 4.
  frames.Rewind();
  frames.Render(frame.data(), frame.size(), state);
  EXPECT_EQ(frame, Pattern(1));

  // Adding appends; a load replaces.
  EXPECT_EQ(frames.AddFile(Path("4.raw")), FrameFileStatus::kOk);
  EXPECT_EQ(frames.AddFile(Path("3.raw")), FrameFileStatus::kWrongSize);
  EXPECT_EQ(frames.AddFile(Path("missing.raw")), FrameFileStatus::kUnreadable);
  EXPECT_EQ(frames.Count(), 3u);
  fs::remove(Path("2.raw"));
  fs::remove(Path("3.raw"));
  fs::remove(Path("5.raw"));
  // Replacing gives 2 frames where appending would give 5, and the list of skipped files starts
  // afresh as well.
  EXPECT_EQ(frames.LoadDirectory(dir_.string()), FrameFileStatus::kOk);
  EXPECT_EQ(frames.Count(), 2u);
  EXPECT_TRUE(frames.Skipped().empty());
}

TEST_F(FrameFilesTest, LoaderResults) {
  fs::create_directories(dir_ / "empty");
  fs::create_directories(dir_ / "short");
  WriteBytes(dir_ / "short" / "a.raw", 10);
  struct Case {
    std::string directory;
    FrameFileStatus status;
  };
  // A directory with nothing in it, one with only unusable files and one that does not exist are
  // told apart by status, though all three leave no frames.
  const Case cases[] = {
      {Path("empty"), FrameFileStatus::kNoFrames},
      {Path("short"), FrameFileStatus::kWrongSize},
      {Path("absent"), FrameFileStatus::kUnreadable},
  };
  for (const Case& c : cases) {
    RecordedFrames frames;
    EXPECT_EQ(frames.LoadDirectory(c.directory), c.status) << c.directory;
    EXPECT_EQ(frames.Count(), 0u) << c.directory;
    // Nothing to serve: a flat frame.
    std::vector<std::uint8_t> frame(kRawFrameSize, 0x12);
    frames.Render(frame.data(), frame.size(), SensorState{});
    EXPECT_TRUE(std::all_of(frame.begin(), frame.end(), [](std::uint8_t b) { return b == 0xFF; }))
        << c.directory;
  }
}

TEST_F(FrameFilesTest, ASavedFingerFrameReplaysAsServed) {
  ScopedSimulator sim;
  sim.PlugFinger(0);
  UsbChannel channel;
  ASSERT_EQ(channel.OpenDevice(0), ChannelStatus::Ok);
  // These are the register values that the finger frame tests use for gain 2 at brightness 50 (300
  // - 3 * 50 = 150), where the ridges show clearly, so the saved frame has real content to
  // compare.
  ASSERT_EQ(channel.WriteGain(30), ChannelStatus::Ok);
  ASSERT_EQ(channel.WriteExposure(150), ChannelStatus::Ok);
  std::vector<std::uint8_t> frame(kRawFrameSize);
  ASSERT_EQ(channel.ReadFrame(frame.data(), frame.size()), ChannelStatus::Ok);
  ASSERT_TRUE(WriteFrameFile(Path("finger.raw"), frame.data()));
  EXPECT_EQ(fs::file_size(dir_ / "finger.raw"), kRawFrameSize);

  EXPECT_EQ(sim.PlugRecorded(1, dir_.string()), FrameFileStatus::kOk);
  UsbChannel replay;
  ASSERT_EQ(replay.OpenDevice(1), ChannelStatus::Ok);
  std::vector<std::uint8_t> again(kRawFrameSize);
  ASSERT_EQ(replay.ReadFrame(again.data(), again.size()), ChannelStatus::Ok);
  // The saved file still holds the first device's tag, and the replaying device writes its own
  // over it. The two frames may therefore differ in the tag's bits and nowhere else.
  EXPECT_TRUE(Carries(again, frame));
}

// A clock that records the sleeps and, while asleep, checks that the simulator can be reached:
// a port that slept holding its lock would leave every other caller waiting.
class ProbingClock final : public platform::Clock {
 public:
  explicit ProbingClock(SimDriverPort& port) : port_(port) {}
  std::uint32_t TickCount() override { return now_; }
  // Returns at once, but moves the time on by the full sleep, so that deadlines measured on this
  // clock run down as they would in a real wait.
  void Sleep(std::uint32_t ms) override {
    sleeps.push_back(ms);
    now_ += ms;
    port_.With([](SimModel& m) { return m.LogSize(); });
    // Counted only after the call into the port has come back.
    ++reachedWhileAsleep;
  }

  std::vector<std::uint32_t> sleeps;
  int reachedWhileAsleep = 0;

 private:
  SimDriverPort& port_;
  std::uint32_t now_ = 0;
};

class PacingTest : public ::testing::Test {
 protected:
  // The clock keeps a reference to the simulator's port, so sim_ has to stay declared before
  // clock_.
  PacingTest() : clock_(sim_.port()) {
    platform::InstallClock(&clock_);
    sim_.PlugDefault(0);
  }
  // The body runs before the members are destroyed, so the clock is taken out while it still
  // exists.
  ~PacingTest() override { platform::InstallClock(nullptr); }

  // One frame read directly through the port in reads of `chunk` bytes.
  void ReadFrameInChunks(platform::DriverHandle h, std::size_t chunk) {
    SimDriverPort& port = sim_.port();
    VendorRequest begin{};
    begin.requestType = kRequestTypeVendor;
    begin.request = ReqFrameBegin;
    // The request carries its 16-bit value low byte first.
    begin.value[0] = kFrameBeginValue & 0xFF;
    begin.value[1] = kFrameBeginValue >> 8;
    ASSERT_TRUE(port.Control(h, IoctlVendorRequest, &begin, sizeof begin, nullptr, 0));
    std::vector<std::uint8_t> buffer(chunk);
    const std::uint8_t pipe[kPipeInputSize] = {};
    for (std::size_t at = 0; at < kRawFrameSize; at += chunk) {
      // The last read is shorter when the chunk does not divide the frame evenly.
      const auto n = static_cast<std::uint32_t>(std::min(chunk, kRawFrameSize - at));
      ASSERT_TRUE(port.Control(h, IoctlReadPipe, pipe, sizeof pipe, buffer.data(), n));
    }
    VendorRequest end{};
    end.requestType = kRequestTypeVendor;
    end.request = ReqFrameEnd;
    ASSERT_TRUE(port.Control(h, IoctlVendorRequest, &end, sizeof end, nullptr, 0));
  }
  std::uint32_t Slept() const {
    return std::accumulate(clock_.sleeps.begin(), clock_.sleeps.end(), std::uint32_t{0});
  }

  ScopedSimulator sim_;
  ProbingClock clock_;
};

TEST_F(PacingTest, FramesTakeTheBusTimeSpreadOverTheirReads) {
  UsbChannel channel;
  ASSERT_EQ(channel.OpenDevice(0), ChannelStatus::Ok);
  // Turned on only after opening, so the transfers of the opening do not appear among the sleeps.
  sim_.SetPacing(true);
  std::vector<std::uint8_t> frame(kRawFrameSize);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(channel.ReadFrame(frame.data(), frame.size()), ChannelStatus::Ok);
  }
  // Tag and frame-begin, 65,472 and 55,872 bytes (what the first read leaves over goes to the
  // second), frame-end.
  const std::vector<std::uint32_t> one = {1, 1, 53, 47, 1};
  // The same five sleeps are expected for each frame, so no fraction of a millisecond may carry
  // over from one frame into the next.
  std::vector<std::uint32_t> three;
  for (int i = 0; i < 3; ++i) {
    three.insert(three.end(), one.begin(), one.end());
  }
  EXPECT_EQ(clock_.sleeps, three);
  // Three frames of five sleeps each.
  EXPECT_EQ(clock_.reachedWhileAsleep, 15);
}

TEST_F(PacingTest, AnyChunkingAddsUpToTheFrameTime) {
  sim_.SetPacing(true);
  const platform::DriverHandle h = sim_.port().Open("\\\\.\\FPUSB-0");
  ASSERT_NE(h, platform::kInvalidDriverHandle);
  // The small chunks show that fractions are kept between reads: 333 bytes are worth about 0.27
  // ms, so rounding each read down by itself would give 0 for the whole frame instead of 100.
  for (const std::size_t chunk :
       {std::size_t{4096}, std::size_t{1000}, std::size_t{333}, kMaxPipeRead}) {
    clock_.sleeps.clear();
    ReadFrameInChunks(h, chunk);
    // The reads, and frame-begin and frame-end.
    EXPECT_EQ(Slept(), SimDriverPort::kFrameMs + 2 * SimDriverPort::kControlMs) << chunk;
    // Spread out: no read sleeps much longer than its share.
    const std::uint32_t share =
        static_cast<std::uint32_t>(chunk * SimDriverPort::kFrameMs / kRawFrameSize);
    // One more than the rounded-down share allows for the fractions collected so far. For 4096
    // bytes the share is 3, so a read may sleep 4 ms; for 333 bytes it is 0, so at most 1.
    EXPECT_LE(*std::max_element(clock_.sleeps.begin(), clock_.sleeps.end()), share + 1) << chunk;
  }
  sim_.port().Close(h);
}

TEST_F(PacingTest, ControlTransfersTakeAMillisecondAndTheLockNone) {
  // Turned on before opening this time, because the transfers of the opening are part of what is
  // checked.
  sim_.SetPacing(true);
  UsbChannel channel;
  ASSERT_EQ(channel.OpenDevice(0), ChannelStatus::Ok);
  const std::size_t opened = clock_.sleeps.size();
  EXPECT_GE(opened, 1u);  // the descriptor at least
  EXPECT_TRUE(std::all_of(clock_.sleeps.begin(), clock_.sleeps.end(),
                          [](std::uint32_t ms) { return ms == SimDriverPort::kControlMs; }));
  clock_.sleeps.clear();
  EXPECT_EQ(channel.LockDevice(), ChannelStatus::Ok);
  EXPECT_EQ(channel.UnlockDevice(), ChannelStatus::Ok);
  EXPECT_TRUE(clock_.sleeps.empty());
  channel.ReadFingerState();
  EXPECT_EQ(clock_.sleeps, (std::vector<std::uint32_t>{SimDriverPort::kControlMs}));
}

TEST_F(PacingTest, OffOrRefusedRequestsDoNotSleep) {
  UsbChannel channel;
  ASSERT_EQ(channel.OpenDevice(0), ChannelStatus::Ok);
  std::vector<std::uint8_t> frame(kRawFrameSize);
  ASSERT_EQ(channel.ReadFrame(frame.data(), frame.size()), ChannelStatus::Ok);
  EXPECT_TRUE(clock_.sleeps.empty());

  sim_.SetPacing(true);
  // Refuses the second pipe read counted from here; the two reads of the frame above do not count
  // towards it.
  sim_.With([](SimModel& m) { m.RefuseNth(0, SimKind::kReadPipe, 0, 2); });
  // Tag, frame-begin, the first read; the second is refused; frame-end.
  EXPECT_EQ(channel.ReadFrame(frame.data(), frame.size()), ChannelStatus::IoFailed);
  EXPECT_EQ(clock_.sleeps, (std::vector<std::uint32_t>{1, 1, 53, 1}));

  sim_.SetPacing(false);
  sim_.With([](SimModel& m) { m.ClearFaults(); });
  ASSERT_EQ(channel.ReadFrame(frame.data(), frame.size()), ChannelStatus::Ok);
  // Still the four sleeps of the refused frame: with pacing off again, a complete frame adds none.
  EXPECT_EQ(clock_.sleeps.size(), 4u);
}

TEST_F(PacingTest, ARequestOnTheBusPastItsDeadlineFailsAsLate) {
  sim_.SetPacing(true);
  UsbChannel channel;
  ASSERT_EQ(channel.OpenDevice(0), ChannelStatus::Ok);
  std::vector<std::uint8_t> frame(kRawFrameSize);
  {
    // The frame needs 103 ms; after tag and frame-begin the first read gets the least any
    // request gets, 50 ms, and fails as late; frame-end goes out as a late request.
    const platform::RequestDeadline deadline(10);
    clock_.sleeps.clear();
    EXPECT_EQ(channel.ReadFrame(frame.data(), frame.size()), ChannelStatus::IoFailed);
    EXPECT_EQ(sim_.port().LastError(), platform::kPortErrorSemTimeout);
    EXPECT_EQ(clock_.sleeps, (std::vector<std::uint32_t>{1, 1, 50, 1}));
  }
  clock_.sleeps.clear();
  // Well above the 103 ms of a whole frame, so the deadline changes nothing: 100 ms for the reads
  // and 1 each for tag, frame-begin and frame-end.
  const platform::RequestDeadline roomy(1000);
  EXPECT_EQ(channel.ReadFrame(frame.data(), frame.size()), ChannelStatus::Ok);
  EXPECT_EQ(Slept(), SimDriverPort::kFrameMs + 3 * SimDriverPort::kControlMs);
}

// On the system's clock the bus time is a real wait, and a cancel ends it.
TEST(PacingOnTheSystemClock, ACancelEndsTheWaitForTheBus) {
  ScopedSimulator sim;
  sim.PlugDefault(0);
  sim.SetPacing(true);
  UsbChannel channel;
  ASSERT_EQ(channel.OpenDevice(0), ChannelStatus::Ok);
  std::vector<std::uint8_t> frame(kRawFrameSize);
  // Ticks are unsigned, so the difference below stays right even if the counter wraps in between.
  const std::uint32_t start = platform::SystemClock().TickCount();
  ASSERT_EQ(channel.ReadFrame(frame.data(), frame.size()), ChannelStatus::Ok);
  EXPECT_GE(platform::SystemClock().TickCount() - start, SimDriverPort::kFrameMs);

  // The reads of the frame above are in the log too. Left there, they would satisfy the wait below
  // before the thread had started, and would spoil the final count.
  sim.With([](SimModel& m) { m.ClearLog(); });
  bool done = false;
  ChannelStatus status = ChannelStatus::Ok;
  platform::ThreadId reader = 0;
  std::thread thread([&] {
    // Stored before the thread's first request. Once the main thread has seen the pipe read
    // through the port, the id is there to use.
    reader = platform::CurrentThreadId();
    status = channel.ReadFrame(frame.data(), frame.size());
    done = true;
  });
  SimDriverPort& port = sim.port();
  // The frame-begin's millisecond passes; the first read waits 53 ms on the bus.
  while (port.With([](SimModel& m) { return m.Count(0, SimKind::kReadPipe); }) == 0 ||
         port.HeldRequests() == 0) {
    // Both conditions are needed: a held request alone could be the tag or frame-begin, and a
    // logged read alone might not have begun its wait yet.
    std::this_thread::yield();
  }
  EXPECT_EQ(port.StalledRequests(), 0u);  // on the bus, not stalled
  // The cancel names a thread, not a request or a handle, so it has to be given the reader's id
  // and not the caller's.
  port.CancelRequestsOf(reader);
  // The flag and the status are plain variables written by the thread, so they are read only after
  // the join.
  thread.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(status, ChannelStatus::IoFailed);
  // Only the one read went to the device before the cancel ended it.
  EXPECT_EQ(port.With([](SimModel& m) { return m.Count(0, SimKind::kReadPipe); }), 1u);
}

}  // namespace
}  // namespace fpsensor::sim
