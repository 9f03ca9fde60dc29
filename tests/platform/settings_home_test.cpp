// Where the library and every host keep their settings on Linux, chosen from the environment,
// and how that directory is made on the first save: modes, the home directory never made, links.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "platform/profile.h"
#include "tests/platform/profile_files.h"

namespace fpsensor::platform {
namespace {

namespace fs = std::filesystem;
using testing::ReadText;
using testing::ScopedEnvironment;
using testing::TempDirectory;
using testing::WriteText;

constexpr char kDirectoryVariable[] = "FPSENSOR_SETTINGS_DIR";
constexpr char kMachineVariable[] = "FPSENSOR_SYSTEM_SETTINGS_DIR";
constexpr char kStateVariable[] = "XDG_STATE_HOME";
constexpr char kHomeVariable[] = "HOME";

mode_t PermissionsOf(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// Sets the umask for its lifetime.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : saved_(umask(mask)) {}
  ~ScopedUmask() { umask(saved_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t saved_;
};

// Each test starts with none of the variables set, and a home directory of its own.
class SettingsHomeTest : public ::testing::Test {
 protected:
  SettingsHomeTest() : home_(dir_.File("home")) {
    fs::create_directory(home_);
    for (const char* name : {kDirectoryVariable, kMachineVariable, kStateVariable}) {
      environment_.Set(name, std::nullopt);
    }
    environment_.Set(kHomeVariable, home_);
  }

  std::string UserDirectory() const { return home_ + "/.local/state/fpsensor"; }

  TempDirectory dir_;
  std::string home_;
  ScopedEnvironment environment_;
};

struct HomeCase {
  const char* name;
  // Values of FPSENSOR_SETTINGS_DIR, XDG_STATE_HOME and HOME; "@" stands for the test's own
  // directory, none for unset.
  std::optional<std::string> directory;
  std::optional<std::string> state;
  std::optional<std::string> home;
  std::string expected;   // "" for none
  std::string mustExist;  // the part of it that must exist
};

const HomeCase kHomeCases[] = {
    {"VariableFirst", "/srv/x/settings", "@/state", "@/home", "/srv/x/settings", ""},
    {"VariableWithoutTrailingSlashes", "/srv/x//", std::nullopt, "@/home", "/srv/x", ""},
    {"EmptyVariableIsUnset", "", "@/state", "@/home", "@/state/fpsensor", ""},
    // A relative name would follow the working directory between the read and the save.
    {"RelativeVariableIsIgnored", "settings", "@/state", "@/home", "@/state/fpsensor", ""},
    {"StateDirectory", std::nullopt, "@/state/", "@/home", "@/state/fpsensor", ""},
    {"RelativeStateDirectoryIsIgnored", std::nullopt, "state", "@/home",
     "@/home/.local/state/fpsensor", "@/home"},
    {"EmptyStateDirectoryIsUnset", std::nullopt, "", "@/home", "@/home/.local/state/fpsensor",
     "@/home"},
    {"Home", std::nullopt, std::nullopt, "@/home/", "@/home/.local/state/fpsensor", "@/home"},
    {"RootAsHome", std::nullopt, std::nullopt, "/", "/.local/state/fpsensor", "/"},
    {"HomeThatIsNoDirectory", std::nullopt, std::nullopt, "@/nonexistent", "", ""},
    {"RelativeHome", std::nullopt, std::nullopt, "home", "", ""},
    {"NoHome", std::nullopt, std::nullopt, std::nullopt, "", ""},
    {"NoHomeButAVariable", "/srv/x", std::nullopt, std::nullopt, "/srv/x", ""},
};

class SettingsHomeChoice : public SettingsHomeTest, public ::testing::WithParamInterface<HomeCase> {
 protected:
  std::string Expand(const std::string& text) const {
    std::string out;
    for (const char c : text) {
      out += c == '@' ? dir_.Path() : std::string(1, c);
    }
    return out;
  }
  std::optional<std::string> Expand(const std::optional<std::string>& text) const {
    return text ? std::optional<std::string>(Expand(*text)) : std::nullopt;
  }
};

TEST_P(SettingsHomeChoice, FollowsTheEnvironment) {
  const HomeCase& c = GetParam();
  environment_.Set(kDirectoryVariable, Expand(c.directory));
  environment_.Set(kStateVariable, Expand(c.state));
  environment_.Set(kHomeVariable, Expand(c.home));
  const SettingsHome home = DefaultSettingsHome();
  EXPECT_EQ(home.directory, Expand(c.expected));
  EXPECT_EQ(home.mustExist, Expand(c.mustExist).size());
  EXPECT_EQ(SettingsDirectory(), home.directory);  // no override: the environment's choice
}

INSTANTIATE_TEST_SUITE_P(Cases, SettingsHomeChoice, ::testing::ValuesIn(kHomeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SettingsHomeTest, TheMachineWideDirectoryIsTheVariablesElseTheBuilds) {
  EXPECT_EQ(MachineSettingsDirectory(), FPSENSOR_TEST_SYSTEM_SETTINGS_DIR);
  environment_.Set(kMachineVariable, dir_.File("etc") + "/");
  EXPECT_EQ(MachineSettingsDirectory(), dir_.File("etc"));
  environment_.Set(kMachineVariable, "etc");
  EXPECT_EQ(MachineSettingsDirectory(), FPSENSOR_TEST_SYSTEM_SETTINGS_DIR);
}

// XDG: a missing directory is made with mode 0700; one that exists keeps its mode.
TEST_F(SettingsHomeTest, TheFirstSaveMakesWhatIsMissingPrivateAndKeepsWhatExists) {
  for (const mode_t mask : {022, 0, 077}) {
    SCOPED_TRACE(mask);
    const ScopedUmask umask(mask);
    fs::remove_all(home_ + "/.local");
    ASSERT_EQ(mkdir((home_ + "/.local").c_str(), 0755), 0);
    ASSERT_EQ(chmod((home_ + "/.local").c_str(), 0751), 0);
    const SettingsHome home = DefaultSettingsHome();
    ASSERT_EQ(home.directory, UserDirectory());
    EXPECT_EQ(MakeSettingsDirectory(home).status, ProfileStatus::kOk);
    EXPECT_EQ(PermissionsOf(home_ + "/.local"), 0751u);
    EXPECT_EQ(PermissionsOf(home_ + "/.local/state"), 0700u);
    EXPECT_EQ(PermissionsOf(UserDirectory()), 0700u);
    EXPECT_EQ(PermissionsOf(home_) & 0700, 0700u);  // the home itself untouched
    // A second time there is nothing to make.
    EXPECT_EQ(MakeSettingsDirectory(home).status, ProfileStatus::kOk);
    const ProfileText entries[] = {{"Gain", "2"}};
    EXPECT_EQ(WriteProfileTexts("I2C", entries, (UserDirectory() + "/s.ini").c_str()).status,
              ProfileStatus::kOk);
  }
}

// A service account's home may name a directory that must never exist (Debian's /nonexistent):
// the home is never made, even by a process that could.
TEST_F(SettingsHomeTest, TheHomeDirectoryItselfIsNeverMade) {
  const std::string gone = dir_.File("gone");
  environment_.Set(kHomeVariable, gone);
  EXPECT_EQ(DefaultSettingsHome().directory, "");
  EXPECT_EQ(MakeSettingsDirectory(DefaultSettingsHome()).status, ProfileStatus::kNoHome);
  // A home that went away after it was found.
  const SettingsHome found = {gone + "/.local/state/fpsensor", gone.size()};
  EXPECT_EQ(MakeSettingsDirectory(found).status, ProfileStatus::kNoHome);
  EXPECT_FALSE(fs::exists(gone));
  // With the variable the same account has a place.
  environment_.Set(kDirectoryVariable, dir_.File("service") + "/fpsensor");
  EXPECT_EQ(MakeSettingsDirectory(DefaultSettingsHome()).status, ProfileStatus::kOk);
  EXPECT_EQ(PermissionsOf(dir_.File("service")), 0700u);
  EXPECT_EQ(PermissionsOf(dir_.File("service") + "/fpsensor"), 0700u);
}

// The settings directory's own name is never followed through a link: neither made through,
// read through nor written through. Links above it are the system's or the user's own
// arrangement and are used as they are.
TEST_F(SettingsHomeTest, ALinkAtTheSettingsDirectoryIsNotFollowed) {
  const std::string elsewhere = dir_.File("elsewhere");
  fs::create_directory(elsewhere);
  WriteText(elsewhere + "/tarnelm.ini", "[I2C]\nGain=7\n");
  fs::create_directories(home_ + "/.local/state");
  ASSERT_EQ(symlink(elsewhere.c_str(), UserDirectory().c_str()), 0);
  EXPECT_EQ(MakeSettingsDirectory(DefaultSettingsHome()).status, ProfileStatus::kNotRegular);
  const std::string file = UserDirectory() + "/tarnelm.ini";
  ProfileInteger keys[] = {{"Gain", 1, 0}};
  EXPECT_EQ(ReadProfileIntegers("I2C", keys, file.c_str()).status, ProfileStatus::kNotRegular);
  EXPECT_EQ(keys[0].value, 1);
  const ProfileText entries[] = {{"Gain", "2"}};
  EXPECT_EQ(WriteProfileTexts("I2C", entries, file.c_str()).status, ProfileStatus::kNotRegular);
  EXPECT_EQ(ReadText(elsewhere + "/tarnelm.ini"), "[I2C]\nGain=7\n");
  EXPECT_EQ(dir_.Names("elsewhere"),
            std::set<std::string>{"tarnelm.ini"});  // no lock, no temporary
}

TEST_F(SettingsHomeTest, ALinkAboveTheSettingsDirectoryIsUsedAsItIs) {
  const std::string dotfiles = dir_.File("dotfiles");
  fs::create_directory(dotfiles);
  ASSERT_EQ(symlink(dotfiles.c_str(), (home_ + "/.local").c_str()), 0);
  EXPECT_EQ(MakeSettingsDirectory(DefaultSettingsHome()).status, ProfileStatus::kOk);
  EXPECT_TRUE(fs::is_directory(dotfiles + "/state/fpsensor"));
}

// What stands in the way of the directory is reported with the system's reason (a regular file
// where a directory should be stops root as well as anyone).
TEST_F(SettingsHomeTest, AFileInTheWayIsAFailureWithItsReason) {
  WriteText(home_ + "/.local", "not a directory");
  const ProfileOutcome outcome = MakeSettingsDirectory(DefaultSettingsHome());
  EXPECT_EQ(outcome.status, ProfileStatus::kFailed);
  EXPECT_EQ(outcome.systemError, static_cast<std::uint32_t>(ENOTDIR));
  EXPECT_EQ(ReadText(home_ + "/.local"), "not a directory");
}

TEST_F(SettingsHomeTest, AnUnwritableHomeIsAFailureWithItsReason) {
  if (geteuid() == 0) {
    GTEST_SKIP() << "root writes any directory";
  }
  ASSERT_EQ(chmod(home_.c_str(), 0555), 0);
  const ProfileOutcome outcome = MakeSettingsDirectory(DefaultSettingsHome());
  chmod(home_.c_str(), 0755);
  EXPECT_EQ(outcome.status, ProfileStatus::kFailed);
  EXPECT_EQ(outcome.systemError, static_cast<std::uint32_t>(EACCES));
}

// The machine-wide directory and a new file in it are for every user to read, whatever the
// administrator's umask; a user's new file keeps the umask's mode.
TEST_F(SettingsHomeTest, TheMachineWideDirectoryAndItsNewFileAreReadableByEveryone) {
  const ScopedUmask umask(077);
  const std::string machine = dir_.File("etc") + "/fpsensor";
  environment_.Set(kMachineVariable, machine);
  environment_.Set(kDirectoryVariable, machine);  // as `fpsensor calibrate --system` sets it
  EXPECT_EQ(MakeSettingsDirectory(DefaultSettingsHome()).status, ProfileStatus::kOk);
  EXPECT_EQ(PermissionsOf(dir_.File("etc")), 0755u);
  EXPECT_EQ(PermissionsOf(machine), 0755u);
  const ProfileText entries[] = {{"Gain", "2"}};
  ASSERT_EQ(WriteProfileTexts("I2C", entries, (machine + "/tarnelm.ini").c_str()).status,
            ProfileStatus::kOk);
  EXPECT_EQ(PermissionsOf(machine + "/tarnelm.ini"), 0644u);

  environment_.Set(kDirectoryVariable, std::nullopt);
  ASSERT_EQ(MakeSettingsDirectory(DefaultSettingsHome()).status, ProfileStatus::kOk);
  ASSERT_EQ(WriteProfileTexts("I2C", entries, (UserDirectory() + "/tarnelm.ini").c_str()).status,
            ProfileStatus::kOk);
  EXPECT_EQ(PermissionsOf(UserDirectory() + "/tarnelm.ini"), 0600u);
}

}  // namespace
}  // namespace fpsensor::platform
