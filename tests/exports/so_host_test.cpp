// A host of libfpsensor.so: it loads the library with dlopen, finds the two entry points and
// unloads it with objects left behind, whose finger monitors must not outlive the library.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <thread>

#include "fpsensor.h"

namespace {

namespace fs = std::filesystem;

std::size_t ThreadsOfThisProcess() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) {
    ++count;
  }
  return count;
}

// A joined thread may still be listed for a moment while the system reaps it.
bool ThreadsComeDownTo(std::size_t expected) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ThreadsOfThisProcess() != expected) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::yield();
  }
  return true;
}

class SharedLibraryHost : public ::testing::Test {
 protected:
  // Destruction saves the settings where the environment says, as for any host: a directory of
  // this test's own, never the user's home or the machine-wide file.
  void SetUp() override {
    char pattern[] = "/tmp/fpsensor-so-host.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    setenv("FPSENSOR_SETTINGS_DIR", (dir_ / "settings").c_str(), 1);
    setenv("FPSENSOR_SYSTEM_SETTINGS_DIR", (dir_ / "machine").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("FPSENSOR_SETTINGS_DIR");
    unsetenv("FPSENSOR_SYSTEM_SETTINGS_DIR");
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // Loads the library and leaves three objects in it, the first and the last with a running
  // finger monitor, the middle one destroyed again.
  static void* LoadWithLeftovers() {
    void* library = dlopen(FPSENSOR_TEST_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(library, nullptr) << dlerror();
    if (library == nullptr) {
      return nullptr;
    }
    auto create = reinterpret_cast<decltype(&CreateISensor)>(dlsym(library, "CreateISensor"));
    auto destroy = reinterpret_cast<decltype(&DestroyISensor)>(dlsym(library, "DestroyISensor"));
    EXPECT_NE(create, nullptr);
    EXPECT_NE(destroy, nullptr);
    if (create == nullptr || destroy == nullptr) {
      return library;
    }
    ISensor* sensors[3] = {};
    for (ISensor*& sensor : sensors) {
      EXPECT_EQ(create(0, &sensor), kResultOk);
      if (sensor == nullptr) {
        return library;
      }
    }
    EXPECT_EQ(sensors[0]->MonitorFinger(1, nullptr, 0), kResultOk);
    EXPECT_EQ(sensors[2]->MonitorFinger(1, nullptr, 0), kResultOk);
    EXPECT_EQ(destroy(sensors[1]), kResultOk);
    return library;
  }

  fs::path dir_;
};

TEST_F(SharedLibraryHost, UnloadDestroysLeftoversAndEndsTheirMonitors) {
  const std::size_t threads = ThreadsOfThisProcess();
  void* library = LoadWithLeftovers();
  ASSERT_NE(library, nullptr);
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(ThreadsOfThisProcess(), threads + 2);

  ASSERT_EQ(dlclose(library), 0) << dlerror();

  EXPECT_EQ(dlopen(FPSENSOR_TEST_LIBRARY, RTLD_NOW | RTLD_NOLOAD), nullptr)
      << "the library stayed loaded";
  EXPECT_TRUE(ThreadsComeDownTo(threads)) << "a monitor thread outlived the library";
  // The leftovers' destruction saved their settings where the variable said.
  EXPECT_TRUE(fs::is_regular_file(dir_ / "settings" / "tarnelm.ini"));
}

// At exit the library is unloaded with its leftovers still in it, and the monitor threads
// still running: they are stopped and joined, and the process ends normally. (What the
// destruction saves is not seen here; the in-process unload tests look at that.)
TEST_F(SharedLibraryHost, ExitWithLeftoversNeitherHangsNorCrashes) {
  EXPECT_EXIT(
      {
        if (LoadWithLeftovers() == nullptr || ::testing::Test::HasFailure()) {
          std::_Exit(3);
        }
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
