// The settings reader and writer on arbitrary file contents: the first bytes pick a key and the
// value to write, the rest is the file as found. Beyond the sanitizers' checks: the written key
// reads back as written, every other key of the section reads as before, and no temporary is left.
#include <dirent.h>
#include <strings.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/profile.h"

namespace {

const char* const kKeys[] = {"Brightness", "Contrast", "Gain", "gain", "Other"};
constexpr std::size_t kKeyCount = sizeof kKeys / sizeof kKeys[0];

std::string& Directory() {
  static std::string directory;
  return directory;
}

std::size_t Entries(const std::string& directory) {
  std::size_t n = 0;
  if (DIR* d = opendir(directory.c_str()); d != nullptr) {
    while (const dirent* e = readdir(d)) {
      n += std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0;
    }
    closedir(d);
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char pattern[] = "/tmp/fpsensor-fuzz-profile-XXXXXX";
  const char* made = mkdtemp(pattern);
  if (made == nullptr) {
    std::abort();
  }
  Directory() = made;
  // libFuzzer ends with exit(): the directory goes with the process.
  std::atexit([] {
    const std::string& d = Directory();
    unlink((d + "/settings.ini").c_str());
    unlink((d + "/settings.ini.lock").c_str());
    rmdir(d.c_str());
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using fpsensor::platform::ReadProfileInteger;
  using fpsensor::platform::WriteProfileText;
  if (size < 5) {
    return 0;
  }
  const char* const key = kKeys[data[0] % kKeyCount];
  std::int32_t value = 0;
  std::memcpy(&value, data + 1, sizeof value);
  const std::string path = Directory() + "/settings.ini";
  if (FILE* f = std::fopen(path.c_str(), "wb"); f != nullptr) {
    std::fwrite(data + 5, 1, size - 5, f);
    std::fclose(f);
  }

  std::int32_t before[kKeyCount];
  for (std::size_t i = 0; i < kKeyCount; ++i) {
    before[i] = ReadProfileInteger("I2C", kKeys[i], -12345, path.c_str());
  }
  const std::string text = std::to_string(value);
  if (!WriteProfileText("I2C", key, text.c_str(), path.c_str())) {
    std::abort();  // a plain file in a writable directory
  }
  if (ReadProfileInteger("I2C", key, -12345, path.c_str()) != value) {
    std::abort();
  }
  for (std::size_t i = 0; i < kKeyCount; ++i) {
    const bool same = std::strcmp(kKeys[i], key) == 0 || strcasecmp(kKeys[i], key) == 0;
    if (!same && ReadProfileInteger("I2C", kKeys[i], -12345, path.c_str()) != before[i]) {
      std::abort();
    }
  }
  if (Entries(Directory()) != 2) {
    std::abort();  // a temporary left beside the file and the writers' lock file
  }
  return 0;
}
