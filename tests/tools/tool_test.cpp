// Runs the fpsensor program itself against the library's simulated sensor and checks what it
// prints, the exit status and the files it writes. Every run gets a settings directory of its
// own. The program uses the simulated sensor only when asked for; without it and without a
// sensor it fails as the library does.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wall"
#pragma GCC diagnostic ignored "-Wextra"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wunused-function"
#endif
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_ONLY_PNG
#include <stb_image.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

#include "platform/posix/usb_devices.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int kExitUsage = 64;
constexpr std::size_t kPixels = std::size_t{260} * 300;
constexpr std::size_t kRawFrame = 121344;

struct Result {
  int status = -1;
  std::string out;
  std::string err;
};

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class ToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/fpsensor-tool-test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    settings_ = dir_ / "settings";
    images_ = dir_ / "images";
    fs::create_directories(images_);
    fs::create_directories(dir_ / "home");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs the program with stdout and stderr in files (so neither is a terminal), or with stderr
  // on a pseudo-terminal. `simulated` adds --simulate and --settings-dir pointing at the test's
  // own directory. Variables in extraEnvironment come before, and so win over, the test's own.
  Result Run(std::vector<std::string> args, bool simulated = true, bool stderrTerminal = false,
             const std::vector<std::string>& extraEnvironment = {}) {
    if (simulated) {
      args.insert(args.end(), {"--simulate", "--settings-dir", settings_.string()});
    }
    std::vector<char*> argv;
    std::string program = FPSENSOR_TOOL_PROGRAM;
    argv.push_back(program.data());
    for (std::string& a : args) {
      argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    // The first of a name wins: the test's own values, then a home of the run's own (so that no
    // run ever touches the real one), then the rest of ours, less what would choose the settings.
    std::vector<std::string> environment(extraEnvironment);
    environment.push_back("HOME=" + (dir_ / "home").string());
    environment.push_back("FPSENSOR_SYSTEM_SETTINGS_DIR=" + (dir_ / "machine").string());
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry(*e);
      if (entry.rfind("FPSENSOR_SETTINGS_DIR=", 0) != 0 && entry.rfind("XDG_STATE_HOME=", 0) != 0) {
        environment.push_back(entry);
      }
    }
    std::vector<char*> envp;
    envp.reserve(environment.size() + 1);
    for (std::string& e : environment) {
      envp.push_back(e.data());
    }
    envp.push_back(nullptr);

    const std::string out = (dir_ / "stdout").string();
    const std::string err = (dir_ / "stderr").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int master = -1;
    std::string terminalText;
    std::thread reader;
    if (stderrTerminal) {
      master = posix_openpt(O_RDWR | O_NOCTTY);
      EXPECT_GE(master, 0);
      grantpt(master);
      unlockpt(master);
      posix_spawn_file_actions_addopen(&actions, 2, ptsname(master), O_RDWR, 0);
      reader = std::thread([&] {
        char buffer[512];
        ssize_t n = 0;
        while ((n = read(master, buffer, sizeof buffer)) > 0) {
          terminalText.append(buffer, static_cast<std::size_t>(n));
        }
      });
    } else {
      posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0600);
    }
    pid_t pid = 0;
    Result result;
    const int spawned =
        posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(spawned, 0);
    int status = 0;
    if (spawned == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
      result.status = WEXITSTATUS(status);
    }
    if (stderrTerminal) {
      reader.join();  // the read ends once the child, the last holder of the terminal, is gone
      close(master);
      result.err = terminalText;
    } else {
      result.err = ReadAll(err);
    }
    result.out = ReadAll(out);
    return result;
  }

  // The files an image directory holds after a run: no temporary may be left behind.
  std::vector<std::string> ImageFiles() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(images_)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  // Puts the simulated sensor's parameters where its image has good contrast, as a calibration
  // would, without depending on the calibration.
  void UseGoodExposure() {
    const Result set = Run({"set", "--brightness", "50", "--gain", "2"});
    ASSERT_EQ(set.status, 0) << set.err;
  }

  fs::path dir_;
  fs::path settings_;
  fs::path images_;
};

int QualityPrinted(const std::string& out) {
  std::smatch m;
  if (!std::regex_search(out, m, std::regex("(^|\n)quality: (\\d+)\n"))) {
    return -1;
  }
  return std::stoi(m[2]);
}

// --- Arguments ----------------------------------------------------------------------------------

TEST_F(ToolTest, BadArgumentsGiveAMessageAndStatus64) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {{}, "no command given"},
      {{"frobnicate"}, "unknown command \"frobnicate\""},
      {{"list", "--bogus"}, "unknown option --bogus"},
      {{"get", "--json"}, "--json is not an option of get"},
      {{"info", "--json=1"}, "--json takes no value"},
      {{"info", "extra"}, "info takes no argument \"extra\""},
      {{"capture", "--timeout"}, "--timeout needs a value"},
      {{"capture", "--timeout", "soon"}, "--timeout needs a whole number"},
      {{"capture", "--timeout", "99999999999"}, "--timeout needs a whole number"},
      {{"capture", "--quality", "101"}, "--quality needs a whole number from 0 to 100"},
      {{"capture", "--out", "print.jpg"}, "--out needs a file ending in .png or .pgm"},
      {{"monitor", "--seconds", "-1"}, "--seconds needs a whole number"},
      {{"set"}, "set needs --brightness, --contrast or --gain"},
      {{"set", "--gain", "3"}, "--gain needs a whole number from 1 to 2"},
      {{"set", "--brightness", "101"}, "--brightness needs a whole number from 0 to 100"},
      {{"set", "--contrast", "x"}, "--contrast needs a whole number from 0 to 100"},
      {{"strings", "get", "5"}, "string TYPE is 0, 1 or 2"},
      {{"strings", "put", "1"}, "strings takes \"get TYPE\" or \"set TYPE TEXT\""},
      {{"strings", "set", "1"}, "strings takes \"get TYPE\" or \"set TYPE TEXT\""},
      {{"strings", "set", "2", "ABCDEFGHIJKLMNOPQRSTU"}, "type 2 holds 20 characters at most"},
      {{"info", "--device", "10"}, "--device needs a whole number from 0 to 9"},
      {{"info", "--sim-finger", "maybe"}, "--sim-finger takes on or off"},
      {{"get", "--system", "--settings-dir", "x"}, "--system and --settings-dir name two places"},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const std::string& a : c.args) {
      joined += a + " ";
    }
    SCOPED_TRACE(joined);
    const Result r = Run(c.args, false);
    EXPECT_EQ(r.status, kExitUsage);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(ToolTest, HelpForTheProgramAndEveryCommand) {
  const Result program = Run({"--help"}, false);
  EXPECT_EQ(program.status, 0);
  EXPECT_EQ(program.out.rfind("Usage: fpsensor [OPTIONS] COMMAND", 0), 0u) << program.out;
  for (const char* command :
       {"list", "info", "capture", "monitor", "calibrate", "set", "get", "strings"}) {
    SCOPED_TRACE(command);
    EXPECT_NE(program.out.find(std::string("\n  ") + command + " "), std::string::npos);
    const Result r = Run({command, "--help"}, false);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind(std::string("Usage: fpsensor ") + command, 0), 0u) << r.out;
    EXPECT_NE(r.out.find("--device N"), std::string::npos);
    EXPECT_EQ(r.err, "");  // help neither touches nor announces the sensor
  }
  // A command of two forms has a usage line for each.
  const Result strings = Run({"strings", "--help"}, false);
  EXPECT_EQ(strings.out.rfind("Usage: fpsensor strings get TYPE\n"
                              "       fpsensor strings set TYPE TEXT\n\n",
                              0),
            0u)
      << strings.out;
}

// --- Without a sensor ---------------------------------------------------------------------------

// No sensor attached and the simulated one not asked for: the program fails as the library does,
// says how to ask for the simulated sensor and writes nothing; it never makes up a print.
TEST_F(ToolTest, WithoutASensorNothingIsSimulatedUnlessAskedFor) {
  if (!fpsensor::platform::SurveyUsbDevices().empty()) {
    GTEST_SKIP() << "a sensor is attached to this machine";
  }
  const std::string hint =
      "to use the simulated sensor instead, add --simulate (or set FPSENSOR_SIMULATOR=1)\n";
  const std::string file = (images_ / "print.png").string();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {{"capture", "--out", file},
       55,
       "",
       "fpsensor: capture: opening the device: device not found (55)\nfpsensor: no sensor found; " +
           hint},
      {{"info"},
       55,
       "",
       "fpsensor: info: opening the device: device not found (55)\nfpsensor: no sensor found; " +
           hint},
      {{"list"}, 0, "", "fpsensor: no device attached; " + hint},
      {{"list", "--json"}, 0, "[]\n", "fpsensor: no device attached; " + hint},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--settings-dir", settings_.string()});
    const Result r = Run(args, false, false, {"FPSENSOR_SIMULATOR="});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_TRUE(ImageFiles().empty());

  // The variable that any host sets asks for it as well, and the program says that it is in use.
  const Result asked =
      Run({"list", "--settings-dir", settings_.string()}, false, false, {"FPSENSOR_SIMULATOR=1"});
  EXPECT_EQ(asked.status, 0);
  EXPECT_EQ(asked.out, "0  SIMULATED\n");
  EXPECT_EQ(asked.err, "fpsensor: FPSENSOR_SIMULATOR is set: using the simulated sensor\n");
}

// --- Device information, parameters and strings ------------------------------------------------

TEST_F(ToolTest, ListAndInfoShowTheSimulatedSensor) {
  const Result list = Run({"list"});
  EXPECT_EQ(list.status, 0);
  EXPECT_EQ(list.out, "0  SIMULATED\n");
  EXPECT_EQ(list.err, "");
  const Result listJson = Run({"list", "--json"});
  EXPECT_EQ(listJson.status, 0);
  EXPECT_EQ(listJson.out, "[{\"deviceIndex\":0,\"storedText\":\"SIMULATED\"}]\n");

  const Result info = Run({"info"});
  EXPECT_EQ(info.status, 0);
  EXPECT_EQ(info.err, "");
  for (const char* line :
       {"device index:    0\n", "stored text:     SIMULATED\n", "image size:      260 x 300\n",
        "brightness:      30\n", "contrast:        20\n", "gain:            1\n",
        "release number:  1.00\n", "device code:     957\n"}) {
    EXPECT_NE(info.out.find(line), std::string::npos) << line << info.out;
  }

  const Result json = Run({"info", "--json"});
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(json.out,
            "{\"sensorInfo\":{\"deviceCode\":957,\"width\":260,\"height\":300,\"contrast\":20,"
            "\"brightness\":30,\"gain\":1},\"sensorInfoEx\":{\"deviceIndex\":0,"
            "\"storedText\":\"SIMULATED\",\"width\":260,\"height\":300,\"contrast\":20,"
            "\"brightness\":30,\"gain\":1,\"fixed500\":500,\"releaseNumber\":256}}\n");
}

TEST_F(ToolTest, AnAbsentDeviceIsReportedWithItsCode) {
  for (const char* command : {"info", "get", "capture"}) {
    SCOPED_TRACE(command);
    const Result r = Run({command, "--device", "3"});
    EXPECT_EQ(r.status, 55);
    EXPECT_NE(r.err.find(": device not found (55)\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("add --simulate"), std::string::npos) << r.err;  // it is simulated
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(ToolTest, SetParametersAreKeptForTheNextRun) {
  const Result fresh = Run({"get"});
  EXPECT_EQ(fresh.status, 0);
  EXPECT_EQ(fresh.out, "brightness: 30\ncontrast: 20\ngain: 1\n");

  const Result set = Run({"set", "--brightness", "70", "--contrast", "45", "--gain", "2"});
  EXPECT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(set.out, "brightness: 70\ncontrast: 45\ngain: 2\n");
  EXPECT_FALSE(fs::is_empty(settings_));  // the library wrote its settings file there

  const Result partial = Run({"set", "--contrast", "5"});
  EXPECT_EQ(partial.out, "brightness: 70\ncontrast: 5\ngain: 2\n");
  const Result again = Run({"get"});
  EXPECT_EQ(again.out, "brightness: 70\ncontrast: 5\ngain: 2\n");
}

// Without --settings-dir the settings go where FPSENSOR_SETTINGS_DIR says, else to the user's
// state directory; the library itself writes them there.
TEST_F(ToolTest, SettingsGoToTheVariablesDirectoryElseThePerUserStateDirectory) {
  const fs::path state = dir_ / "state";
  const fs::path chosen = dir_ / "chosen";
  struct Case {
    std::vector<std::string> environment;
    fs::path file;
  };
  const Case cases[] = {
      {{"XDG_STATE_HOME=" + state.string(), "FPSENSOR_SETTINGS_DIR="},
       state / "fpsensor" / "tarnelm.ini"},
      {{"XDG_STATE_HOME=" + state.string(), "FPSENSOR_SETTINGS_DIR=" + chosen.string()},
       chosen / "tarnelm.ini"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.string());
    fs::remove_all(state);
    const Result set =
        Run({"set", "--brightness", "60", "--simulate"}, false, false, c.environment);
    EXPECT_EQ(set.status, 0) << set.err;
    EXPECT_TRUE(fs::is_regular_file(c.file));
    const Result get = Run({"get", "--simulate"}, false, false, c.environment);
    EXPECT_EQ(get.out, "brightness: 60\ncontrast: 20\ngain: 1\n");
  }
  EXPECT_FALSE(fs::exists(state / "fpsensor" / "tarnelm.ini"));  // the variable's case left none
}

// Settings that cannot be kept are never lost silently: one line says so, and a command that
// changed them and did its work leaves with 74 (one that failed keeps its own code).
TEST_F(ToolTest, SettingsNotSavedAreReportedWith74) {
  fs::create_directories(settings_ / "tarnelm.ini");  // a folder where the file should be
  const std::string file = settings_.string() + "/tarnelm.ini";
  const Result set = Run({"set", "--contrast", "40", "--simulate"});
  EXPECT_EQ(set.status, 74);
  EXPECT_EQ(set.out, "brightness: 30\ncontrast: 40\ngain: 1\n");
  EXPECT_EQ(set.err, "fpsensor: warning: settings not saved to " + file + ": not a regular file\n");

  const Result calibrate = Run({"calibrate", "--simulate"});
  EXPECT_EQ(calibrate.status, 74) << calibrate.err;
}

// A file that cannot be read leaves the library on its defaults: a command shows them (they
// are what a capture now uses), says in one line why they are not the file's, and succeeds;
// one that failed keeps its own code.
TEST_F(ToolTest, AnUnreadableSettingsFileGivesTheDefaultsAndAWarning) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"folder", [](const fs::path& f) { fs::create_directories(f); }, "not a regular file"},
      {"unreadable",
       [](const fs::path& f) {
         std::ofstream(f) << "[I2C]\nContrast=70\n";
         fs::permissions(f, fs::perms::none);
       },
       "Permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) == "unreadable" && geteuid() == 0) {
      continue;  // root reads any file
    }
    fs::remove_all(settings_);
    fs::create_directories(settings_);
    const fs::path file = settings_ / "tarnelm.ini";
    c.make(file);
    const std::string warning = "fpsensor: warning: settings not read from " + file.string() +
                                ": " + c.why + "; using the defaults";
    const Result get = Run({"get", "--simulate"});
    EXPECT_EQ(get.status, 0) << get.err;
    EXPECT_EQ(get.out, "brightness: 30\ncontrast: 20\ngain: 1\n");
    EXPECT_EQ(get.err.rfind(warning, 0), 0u) << get.err;
    EXPECT_EQ(std::count(get.err.begin(), get.err.end(), '\n'), 1) << get.err;

    const Result absent = Run({"get", "--device", "3", "--simulate"});
    EXPECT_EQ(absent.status, 55);
    EXPECT_NE(absent.err.find(warning), std::string::npos) << absent.err;
    fs::permissions(file, fs::perms::owner_all);
  }
}

// Where the home cannot hold the settings, a command that changes none succeeds and only one
// that changes some fails, saying where they could go instead.
TEST_F(ToolTest, AnUnwritableHomeFailsOnlyTheCommandsThatChangeSettings) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    const char* readWarning;  // the first line `get` prints on stderr, "" for none
    const char* why;
  };
  const std::vector<Case> cases = {
      {"file in the way",
       [](const fs::path& home) { std::ofstream(home / ".local") << "not a directory"; },
       "fpsensor: warning: settings not read from ", "Not a directory"},
      {"read-only home",
       [](const fs::path& home) {
         fs::permissions(home, fs::perms::owner_read | fs::perms::owner_exec);
       },
       "", "Permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) == "read-only home" && geteuid() == 0) {
      continue;  // root writes any directory
    }
    const fs::path home = dir_ / c.name;
    fs::create_directories(home);
    c.make(home);
    const std::vector<std::string> env = {"HOME=" + home.string()};
    const Result get = Run({"get", "--simulate"}, false, false, env);
    EXPECT_EQ(get.status, 0) << get.err;
    EXPECT_EQ(get.out, "brightness: 30\ncontrast: 20\ngain: 1\n");
    EXPECT_EQ(get.err.rfind(c.readWarning, 0), 0u) << get.err;
    EXPECT_EQ(get.err.empty(), std::string(c.readWarning).empty()) << get.err;

    const Result set = Run({"set", "--contrast", "40", "--simulate"}, false, false, env);
    EXPECT_EQ(set.status, 74);
    EXPECT_EQ(set.err, "fpsensor: warning: settings not saved to " + home.string() +
                           "/.local/state/fpsensor/tarnelm.ini: " + c.why +
                           "; set FPSENSOR_SETTINGS_DIR or use --settings-dir\n");
    fs::permissions(home, fs::perms::owner_all);
  }
}

// --system writes the machine-wide file, which only its owner may; the warning says so rather
// than pointing elsewhere.
TEST_F(ToolTest, TheMachineWideFileIsForItsOwnerToWrite) {
  std::ofstream(dir_ / "machine") << "a file where the machine-wide directory should be";
  const Result set = Run({"set", "--system", "--contrast", "40", "--simulate"}, false);
  EXPECT_EQ(set.status, 74);
  EXPECT_EQ(set.err, "fpsensor: warning: settings not saved to " + (dir_ / "machine").string() +
                         "/tarnelm.ini: Not a directory; the machine-wide file is written by its "
                         "owner (as a rule: sudo)\n");
}

TEST_F(ToolTest, StoredStringsAreReadAndWritten) {
  const Result name = Run({"strings", "get", "2"});
  EXPECT_EQ(name.status, 0);
  EXPECT_EQ(name.out, "SIMULATED\n");
  const Result empty = Run({"strings", "get", "0"});
  EXPECT_EQ(empty.out, "\n");
  // The text printed after a write is read back from the device.
  const Result set = Run({"strings", "set", "1", "Bench unit, left hand"});
  EXPECT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(set.out, "Bench unit, left hand\n");
  const Result longest = Run({"strings", "set", "2", "ABCDEFGHIJKLMNOPQRST"});
  EXPECT_EQ(longest.out, "ABCDEFGHIJKLMNOPQRST\n");
}

// --- Captures -----------------------------------------------------------------------------------

void ExpectPng(const fs::path& path) {
  const std::string bytes = ReadAll(path);
  ASSERT_GE(bytes.size(), 33u);
  EXPECT_EQ(bytes.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(bytes.substr(8, 8), std::string("\0\0\0\x0dIHDR", 8));
  EXPECT_EQ(bytes.substr(16, 8), std::string("\0\0\x01\x04\0\0\x01\x2c", 8));  // 260 x 300
  EXPECT_EQ(bytes[24], 8);                                                     // bit depth
  EXPECT_EQ(bytes[25], 0);                                                     // gray

  int width = 0;
  int height = 0;
  int channels = 0;
  std::unique_ptr<stbi_uc, void (*)(void*)> decoded(
      stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()),
                            static_cast<int>(bytes.size()), &width, &height, &channels, 1),
      stbi_image_free);
  ASSERT_NE(decoded, nullptr) << stbi_failure_reason();
  EXPECT_EQ(width, 260);
  EXPECT_EQ(height, 300);
  EXPECT_EQ(channels, 1);
  const std::vector<std::uint8_t> pixels(decoded.get(), decoded.get() + kPixels);
  // A fingerprint, not a flat field.
  const auto [low, high] = std::minmax_element(pixels.begin(), pixels.end());
  EXPECT_GT(*high - *low, 50);
}

void ExpectPgm(const fs::path& path) {
  const std::string bytes = ReadAll(path);
  const std::string header = "P5\n260 300\n255\n";
  ASSERT_EQ(bytes.size(), header.size() + kPixels);
  EXPECT_EQ(bytes.substr(0, header.size()), header);
}

TEST_F(ToolTest, TimedCaptureWritesAnImageOfAtLeastTheThreshold) {
  UseGoodExposure();
  struct Case {
    const char* file;
    const char* threshold;  // null: the default, 50
    void (*check)(const fs::path&);
  };
  const Case cases[] = {
      {"print.png", nullptr, ExpectPng},
      {"print.PGM", "60", ExpectPgm},
      {"again.png", "30", ExpectPng},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path file = images_ / c.file;
    std::vector<std::string> args = {"capture", "--out", file.string()};
    if (c.threshold != nullptr) {
      args.insert(args.end(), {"--quality", c.threshold});
    }
    const Result r = Run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("image: " + file.string() + " (260 x 300, "), std::string::npos);
    EXPECT_GE(QualityPrinted(r.out), c.threshold != nullptr ? std::atoi(c.threshold) : 50) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\ntime: \\d+ ms\n"))) << r.out;
    EXPECT_EQ(r.err.find('\r'), std::string::npos);  // no progress when not on a terminal
    c.check(file);
  }
  const std::vector<std::string> expected = {"again.png", "print.PGM", "print.png"};
  std::vector<std::string> files = ImageFiles();
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, expected);
}

TEST_F(ToolTest, CaptureWithoutAFingerFailsAndLeavesNoFile) {
  struct Case {
    std::vector<std::string> options;
    int code;
    const char* message;
  };
  const Case cases[] = {
      {{"--timeout", "200"}, 54, "capture: capturing: time-out (54)\n"},
      {{"--single"}, 57, "capture: capturing: no finger on the sensor (57)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    std::vector<std::string> args = {"capture", "--sim-finger", "off", "--out",
                                     (images_ / "none.png").string()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const Result r = Run(args);
    EXPECT_EQ(r.status, c.code);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(ImageFiles().empty());
  }
}

TEST_F(ToolTest, CaptureShowsProgressOnATerminal) {
  UseGoodExposure();
  const Result r = Run({"capture", "--out", (images_ / "p.pgm").string()}, true, true);
  ASSERT_EQ(r.status, 0) << r.err;
  // One line that updates: carriage returns, a frame report, one final newline.
  EXPECT_TRUE(std::regex_search(r.err, std::regex("\rframe \\d+: quality \\d+, need 50"))) << r.err;
  EXPECT_EQ(r.err.back(), '\n');
}

TEST_F(ToolTest, RecordedFramesAreReplayed) {
  const fs::path frames = dir_ / "frames";
  fs::create_directories(frames);
  const Result none = Run({"capture", "--single", "--sim-frames", frames.string()});
  EXPECT_EQ(none.status, kExitUsage);
  EXPECT_NE(none.err.find("no frame files of 121344 bytes in " + frames.string()),
            std::string::npos)
      << none.err;

  std::ofstream(frames / "0-short.raw", std::ios::binary) << std::string(1000, '\x10');
  std::ofstream(frames / "1-frame.raw", std::ios::binary) << std::string(kRawFrame, '\x60');
  const fs::path file = images_ / "replayed.pgm";
  const Result r =
      Run({"capture", "--single", "--sim-frames", frames.string(), "--out", file.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("left out " + (frames / "0-short.raw").string()), std::string::npos)
      << r.err;
  EXPECT_NE(r.out.find("quality: not measured (single capture)\n"), std::string::npos);
  ExpectPgm(file);
  // A flat recorded frame gives a nearly flat image, unlike the simulated finger's many grays.
  const std::string pixels = ReadAll(file).substr(15);
  const std::set<char> grays(pixels.begin(), pixels.end());
  EXPECT_LE(grays.size(), 4u);
}

// --- Monitor and calibration --------------------------------------------------------------------

TEST_F(ToolTest, MonitorPrintsFingerMessagesWithATimeStamp) {
  // The bound only matters when the message never comes.
  const Result on = Run({"monitor", "--count", "1", "--seconds", "60"});
  EXPECT_EQ(on.status, 0) << on.err;
  EXPECT_TRUE(std::regex_match(
      on.out,
      std::regex(
          "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}  finger on  \\(device 0\\)\n")))
      << on.out;

  // No finger: the state never changes, so no message at all.
  const Result off = Run({"monitor", "--seconds", "1", "--sim-finger", "off"});
  EXPECT_EQ(off.status, 0) << off.err;
  EXPECT_EQ(off.out, "");
}

TEST_F(ToolTest, CalibrationChoosesKeepsAndEnablesACapture) {
  const Result r = Run({"calibrate"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(r.out, m, std::regex("brightness: (\\d+)\ngain: ([12])\n")))
      << r.out;
  const int brightness = std::stoi(m[1]);
  EXPECT_EQ(brightness % 10, 0);
  EXPECT_GT(brightness, 0);  // the simulated finger has its most contrast inside the range
  EXPECT_LE(brightness, 100);

  const Result get = Run({"get"});
  EXPECT_EQ(get.out, "brightness: " + m[1].str() + "\ncontrast: 20\ngain: " + m[2].str() + "\n");
  // With the calibrated parameters the default capture succeeds.
  const Result capture = Run({"capture", "--out", (images_ / "c.png").string()});
  EXPECT_EQ(capture.status, 0) << capture.err;
  EXPECT_GE(QualityPrinted(capture.out), 50);
}

}  // namespace

namespace {

// --- Versions, JSON, the calibration hint, interrupts ---------------------------------------

// The program's version, then the library's as its file records it: the shared library this
// build made, which the program is linked with like any host.
TEST_F(ToolTest, VersionIsTheProgramsAndTheLibrarys) {
  const std::string library = fs::canonical(FPSENSOR_LIBRARY_FILE).string();
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--version"}, std::vector<std::string>{"info", "--version"}}) {
    const Result r = Run(args, false);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::string("fpsensor ") + FPSENSOR_PROJECT_VERSION + "\nlibrary " +
                         FPSENSOR_PROJECT_VERSION + " (" + library + ")\n");
  }
}

TEST_F(ToolTest, InfoJsonIsReadByARealJsonParser) {
  if (std::system("command -v python3 >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "python3 is not installed: no JSON parser to check with";
  }
  const Result r = Run({"info", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  const fs::path json = dir_ / "info.json";
  std::ofstream(json) << r.out;
  const std::string check =
      "python3 -c 'import json, sys\n"
      "d = json.load(open(sys.argv[1], encoding=\"utf-8\"))\n"
      "assert d[\"sensorInfoEx\"][\"storedText\"] == \"SIMULATED\", d\n"
      "assert d[\"sensorInfo\"][\"deviceCode\"] == 957, d\n"
      "assert d[\"sensorInfoEx\"][\"fixed500\"] == 500, d' " +
      json.string();
  EXPECT_EQ(std::system(check.c_str()), 0) << r.out;
}

TEST_F(ToolTest, ACaptureFarBelowTheThresholdSaysToCalibrate) {
  // A fresh simulated sensor is not calibrated: its frames stay far below 50.
  const Result r = Run({"capture", "--timeout", "1500", "--out", (images_ / "p.png").string()});
  EXPECT_EQ(r.status, 54) << r.err;
  EXPECT_NE(r.err.find("run \"fpsensor calibrate\""), std::string::npos) << r.err;
  EXPECT_TRUE(ImageFiles().empty());

  // Without a finger the frames never came: the exposure is not what to blame.
  const Result none = Run({"capture", "--timeout", "300", "--sim-finger", "off", "--out",
                           (images_ / "p.png").string()});
  EXPECT_EQ(none.status, 54) << none.err;
  EXPECT_EQ(none.err.find("calibrate"), std::string::npos) << none.err;
}

// Starts the program, lets it reach its waiting, then signals it: the command ends by itself
// with 130, destroys the sensor (so the settings file is written) and leaves no image.
TEST_F(ToolTest, InterruptedCommandsEndCleanlyWith130) {
  struct Case {
    std::vector<std::string> args;
    int signal;
  };
  const std::string out = (images_ / "p.png").string();
  const Case cases[] = {
      {{"capture", "--sim-finger", "off", "--timeout", "60000", "--out", out}, SIGINT},
      {{"capture", "--sim-finger", "off", "--timeout", "60000", "--out", out}, SIGTERM},
      {{"monitor", "--sim-finger", "off"}, SIGINT},
  };
  for (const Case& c : cases) {
    fs::remove_all(settings_);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--settings-dir", settings_.string()});
    std::vector<char*> argv;
    std::string program = FPSENSOR_TOOL_PROGRAM;
    argv.push_back(program.data());
    for (std::string& a : args) {
      argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    const std::string err = (dir_ / "stderr").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    kill(pid, c.signal);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << c.args[0] << ": ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 130) << c.args[0];
    EXPECT_NE(ReadAll(err).find("fpsensor: interrupted\n"), std::string::npos) << ReadAll(err);
    EXPECT_TRUE(fs::exists(settings_ / "tarnelm.ini")) << c.args[0] << ": settings not written";
    EXPECT_TRUE(ImageFiles().empty()) << c.args[0];
  }
}

}  // namespace
