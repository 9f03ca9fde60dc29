// The POSIX settings reader and writer in a directory that others may write: links, pipes, a lock
// someone holds, another user's leftovers. Whatever is put there, a read or a write
// ends soon, follows no link, changes nothing outside its own file and says what happened.
//
// Operations that the old faults made hang run in a child process with a bounded wait, so a hang
// fails the test instead of stopping the run.
#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "platform/profile.h"
#include "tests/platform/profile_files.h"

namespace fpsensor::platform {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Well beyond the writer's own lock wait, and far beyond anything else it does.
constexpr milliseconds kBound{kProfileLockWaitMs + 4000};

using testing::ReadText;
using testing::TempDirectory;
using testing::WriteText;

mode_t ModeOf(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0 ? info.st_mode : 0;
}

// What a child reports back: the outcome of its operation and one value.
struct ChildReport {
  ProfileOutcome outcome;
  std::int32_t value = 0;
};

struct BoundedRun {
  bool finished = false;  // false: still running at the bound, and killed
  ChildReport report;
  milliseconds took{0};
};

// Runs operation in a child and waits at most `bound` for its report.
BoundedRun RunBounded(const std::function<ChildReport()>& operation, milliseconds bound = kBound) {
  BoundedRun run;
  int channel[2] = {-1, -1};
  if (pipe(channel) != 0) {
    ADD_FAILURE() << "pipe";
    return run;
  }
  const auto start = steady_clock::now();
  const pid_t child = fork();
  if (child == 0) {
    close(channel[0]);
    const ChildReport report = operation();
    const ssize_t put = write(channel[1], &report, sizeof report);
    _exit(put == static_cast<ssize_t>(sizeof report) ? 0 : 1);
  }
  close(channel[1]);
  if (child < 0) {
    close(channel[0]);
    ADD_FAILURE() << "fork";
    return run;
  }
  pollfd ready{channel[0], POLLIN, 0};
  if (poll(&ready, 1, static_cast<int>(bound.count())) == 1 &&
      read(channel[0], &run.report, sizeof run.report) == static_cast<ssize_t>(sizeof run.report)) {
    run.finished = true;
  }
  run.took = std::chrono::duration_cast<milliseconds>(steady_clock::now() - start);
  close(channel[0]);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  return run;
}

ChildReport ReadGain(const std::string& path) {
  ProfileInteger keys[] = {{"Gain", 1, 0}};
  const ProfileOutcome outcome = ReadProfileIntegers("I2C", keys, path.c_str());
  return {outcome, keys[0].value};
}

ChildReport WriteGain(const std::string& path, const char* gain) {
  const ProfileText entries[] = {{"Gain", gain}};
  return {WriteProfileTexts("I2C", entries, path.c_str()), 0};
}

// A file outside the settings directory that an attacker would like the writer to damage.
class Bystander {
 public:
  explicit Bystander(const TempDirectory& dir, const std::string& name)
      : path_(dir.File(name)), text_("[I2C]\nGain=5\nsomeone else's file\n") {
    WriteText(path_, text_);
    chmod(path_.c_str(), 0640);
  }
  const std::string& Path() const { return path_; }
  void ExpectUntouched() const {
    EXPECT_EQ(ReadText(path_), text_) << path_;
    EXPECT_EQ(ModeOf(path_) & 07777, 0640u) << path_;
  }

 private:
  std::string path_;
  std::string text_;
};

class ProfileHostile : public ::testing::Test {
 protected:
  ProfileHostile() : settings_(dir_.File("settings")), outside_(dir_, "outside") {
    fs::create_directory(settings_);
    file_ = settings_ + "/settings.ini";
  }

  TempDirectory dir_;
  std::string settings_;
  std::string file_;
  Bystander outside_;
};

TEST_F(ProfileHostile, ALinkAtTheFileIsNeitherReadNorWrittenThrough) {
  ASSERT_EQ(symlink(outside_.Path().c_str(), file_.c_str()), 0);

  const ChildReport read = ReadGain(file_);
  EXPECT_EQ(read.value, 1) << "the link was followed";
  EXPECT_EQ(read.outcome.status, ProfileStatus::kNotRegular);

  // Refused and reported: the link is someone's, and whatever it means stays theirs.
  const ChildReport written = WriteGain(file_, "2");
  EXPECT_EQ(written.outcome.status, ProfileStatus::kNotRegular);
  EXPECT_TRUE(S_ISLNK(ModeOf(file_)));
  outside_.ExpectUntouched();
}

TEST_F(ProfileHostile, LinksAtTheTemporaryAndLockNamesAreNotFollowed) {
  // The fixed temporary name earlier writers used, and the lock file's name.
  const Bystander lockTarget(dir_, "outside-lock");
  ASSERT_EQ(symlink(outside_.Path().c_str(), (file_ + ".tmp").c_str()), 0);
  ASSERT_EQ(symlink(lockTarget.Path().c_str(), (file_ + ".lock").c_str()), 0);

  const BoundedRun run = RunBounded([&] { return WriteGain(file_, "2"); });
  ASSERT_TRUE(run.finished);
  // Without a lock file of its own the writer writes unlocked, and says so.
  EXPECT_EQ(run.report.outcome.status, ProfileStatus::kUnlocked);
  EXPECT_EQ(ReadText(file_), "[I2C]\nGain=2\n");
  EXPECT_TRUE(S_ISREG(ModeOf(file_)));
  outside_.ExpectUntouched();
  lockTarget.ExpectUntouched();
}

TEST_F(ProfileHostile, APipeAtTheFileIsNotWaitedOn) {
  ASSERT_EQ(mkfifo(file_.c_str(), 0666), 0);

  const BoundedRun read = RunBounded([&] { return ReadGain(file_); });
  ASSERT_TRUE(read.finished) << "the reader waits on the pipe";
  EXPECT_EQ(read.report.value, 1);
  EXPECT_EQ(read.report.outcome.status, ProfileStatus::kNotRegular);

  const BoundedRun write = RunBounded([&] { return WriteGain(file_, "2"); });
  ASSERT_TRUE(write.finished) << "the writer waits on the pipe";
  EXPECT_EQ(write.report.outcome.status, ProfileStatus::kNotRegular);
  EXPECT_TRUE(S_ISFIFO(ModeOf(file_)));
}

TEST_F(ProfileHostile, PipesAtTheTemporaryAndLockNamesAreNotWaitedOn) {
  ASSERT_EQ(mkfifo((file_ + ".tmp").c_str(), 0666), 0);
  ASSERT_EQ(mkfifo((file_ + ".lock").c_str(), 0666), 0);

  const BoundedRun run = RunBounded([&] { return WriteGain(file_, "2"); });
  ASSERT_TRUE(run.finished) << "the writer waits on a pipe";
  EXPECT_EQ(run.report.outcome.status, ProfileStatus::kUnlocked);
  EXPECT_EQ(ReadText(file_), "[I2C]\nGain=2\n");
}

// Another process takes the lock and keeps it: a writer stopped in a debugger, or anyone who
// may open the lock. It holds both the lock file and the temporary earlier writers locked.
class LockHolder {
 public:
  LockHolder(const std::string& file, int operation) {
    int ready[2] = {-1, -1};
    if (pipe(ready) != 0) {
      return;
    }
    child_ = fork();
    if (child_ == 0) {
      close(ready[0]);
      for (const char* suffix : {".lock", ".tmp"}) {
        const int fd = open((file + suffix).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0 || flock(fd, operation) != 0) {
          _exit(1);
        }
      }
      const char ok = 1;
      if (write(ready[1], &ok, 1) != 1) {
        _exit(1);
      }
      pause();
      _exit(0);
    }
    close(ready[1]);
    char ok = 0;
    holding_ = child_ > 0 && read(ready[0], &ok, 1) == 1;
    close(ready[0]);
  }
  ~LockHolder() {
    if (child_ > 0) {
      kill(child_, SIGKILL);
      waitpid(child_, nullptr, 0);
    }
  }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
  bool Holding() const { return holding_; }

 private:
  pid_t child_ = -1;
  bool holding_ = false;
};

class ProfileLockHeld : public ProfileHostile, public ::testing::WithParamInterface<int> {};

TEST_P(ProfileLockHeld, TheWriteEndsWithinItsLimitAndWritesUnlocked) {
  WriteText(file_, "[I2C]\nBrightness=40\nGain=1\n");
  const LockHolder holder(file_, GetParam());
  ASSERT_TRUE(holder.Holding());

  const BoundedRun run = RunBounded([&] { return WriteGain(file_, "2"); });
  ASSERT_TRUE(run.finished) << "the writer waits for the lock without end";
  EXPECT_GE(run.took, milliseconds(kProfileLockWaitMs));  // it did wait for the lock first
  EXPECT_EQ(run.report.outcome.status, ProfileStatus::kUnlocked);
  EXPECT_EQ(ReadText(file_), "[I2C]\nBrightness=40\nGain=2\n");
}

INSTANTIATE_TEST_SUITE_P(SharedAndExclusive, ProfileLockHeld, ::testing::Values(LOCK_SH, LOCK_EX),
                         [](const auto& info) {
                           return std::string(info.param == LOCK_SH ? "Shared" : "Exclusive");
                         });

TEST_F(ProfileHostile, RemovesOnlyItsOwnLeftoverTemporariesAndFollowsNoLink) {
  WriteText(file_ + ".tmp-Left01", "[I2C]\nGain=9\n");  // a killed writer's
  ASSERT_EQ(symlink(outside_.Path().c_str(), (file_ + ".tmp-Link01").c_str()), 0);
  fs::create_directory(file_ + ".tmp-Dir001");
  WriteText(file_ + ".tmp-TooLong1", "");  // not a name the writer makes

  ASSERT_TRUE(Written(WriteGain(file_, "2").outcome));

  EXPECT_EQ(dir_.Names("settings"),
            (std::set<std::string>{"settings.ini", "settings.ini.lock", "settings.ini.tmp-Link01",
                                   "settings.ini.tmp-Dir001", "settings.ini.tmp-TooLong1"}));
  outside_.ExpectUntouched();
}

TEST_F(ProfileHostile, TheLockFileIsPrivate) {
  ASSERT_TRUE(Written(WriteGain(file_, "2").outcome));
  EXPECT_EQ(ModeOf(file_ + ".lock") & 07777, 0600u);
  // One made by hand with more is narrowed before it is used.
  chmod((file_ + ".lock").c_str(), 0644);
  ASSERT_TRUE(Written(WriteGain(file_, "3").outcome));
  EXPECT_EQ(ModeOf(file_ + ".lock") & 07777, 0600u);
}

TEST_F(ProfileHostile, ANewFileGetsTheModeTheUmaskGives) {
  const mode_t saved = umask(027);
  const ChildReport written = WriteGain(file_, "2");
  umask(saved);
  ASSERT_TRUE(Written(written.outcome));
  EXPECT_EQ(ModeOf(file_) & 07777, 0640u);
}

// What each failure reports.
TEST_F(ProfileHostile, FailuresSayWhy) {
  const std::string nowhere = dir_.File("nowhere/settings.ini");
  EXPECT_EQ(ReadGain(nowhere).outcome.status, ProfileStatus::kMissing);
  const ChildReport lost = WriteGain(nowhere, "2");
  EXPECT_EQ(lost.outcome.status, ProfileStatus::kFailed);
  EXPECT_EQ(lost.outcome.systemError, static_cast<std::uint32_t>(ENOENT));

  fs::create_directory(file_);
  EXPECT_EQ(ReadGain(file_).outcome.status, ProfileStatus::kNotRegular);
  EXPECT_EQ(WriteGain(file_, "2").outcome.status, ProfileStatus::kNotRegular);
  fs::remove(file_);

  EXPECT_EQ(WriteGain(file_, "2").outcome.status, ProfileStatus::kOk);
  EXPECT_EQ(ReadGain(file_).outcome.status, ProfileStatus::kOk);
  const ProfileText none[] = {{"Gain", nullptr}};
  EXPECT_EQ(WriteProfileTexts("I2C", none, file_.c_str()).status, ProfileStatus::kFailed);
}

// Drops every capability of this process while it stays root, so permission checks apply to it
// as to any other user (and it still reaches a build tree only root may enter).
bool DropCapabilities() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  return syscall(SYS_capset, &header, data) == 0;
}

TEST_F(ProfileHostile, AnotherUsersLeftoverInAStickyDirectoryDoesNotStopTheWrite) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root, to make files of other users";
  }
  // A shared directory of a third user, as /tmp is root's: nobody may remove another's file.
  constexpr uid_t kOwner = 40001;
  constexpr uid_t kOther = 40002;
  if (chown(settings_.c_str(), kOwner, kOwner) != 0) {
    GTEST_SKIP() << "cannot give files to other users here: " << std::strerror(errno);
  }
  ASSERT_EQ(chmod(settings_.c_str(), 01777), 0);
  // What another user's crashed writer left, by the old fixed name and by a new one.
  const std::string oldName = file_ + ".tmp";
  const std::string newName = file_ + ".tmp-Other1";
  for (const std::string& name : {oldName, newName}) {
    WriteText(name, "[I2C]\nGain=7\n");
    ASSERT_EQ(chown(name.c_str(), kOther, kOther), 0);
  }
  chmod(oldName.c_str(), 0644);
  chmod(newName.c_str(), 0600);
  const std::string mine = file_ + ".tmp-Mine01";  // this user's own leftover
  WriteText(mine, "");

  const BoundedRun run = RunBounded([&] {
    if (!DropCapabilities()) {
      return ChildReport{{ProfileStatus::kNone, 0}, -1};
    }
    return WriteGain(file_, "2");
  });
  ASSERT_TRUE(run.finished);
  ASSERT_NE(run.report.value, -1) << "could not drop the capabilities";
  EXPECT_EQ(run.report.outcome.status, ProfileStatus::kOk)
      << "system error " << run.report.outcome.systemError;
  EXPECT_EQ(ReadText(file_), "[I2C]\nGain=2\n");
  for (const std::string& name : {oldName, newName}) {
    EXPECT_EQ(ReadText(name), "[I2C]\nGain=7\n") << name;
  }
  EXPECT_FALSE(fs::exists(mine));
}

}  // namespace
}  // namespace fpsensor::platform
