// Where a process keeps its settings on Linux: one home for the library and every host of it,
// chosen from the environment the way the XDG base directories are, and a machine-wide file an
// administrator writes whose values serve every user until the user saves their own.
//
// The directory is made on the first save, not before: reading needs none, and a host that only
// reads leaves nothing behind. Directories that exist are taken as they are (a home may be
// reached through a link, as /home is on some systems); each missing one is made inside its
// parent, already open, and then opened without following a link, so a link put in its place
// between the two steps is never followed. The settings directory itself is never a link.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/environment.h"
#include "platform/posix/descriptor.h"
#include "platform/profile.h"

#ifndef FPSENSOR_SYSTEM_SETTINGS_DIR
#error "FPSENSOR_SYSTEM_SETTINGS_DIR must name the machine-wide settings directory"
#endif

namespace fpsensor::platform {
namespace {

constexpr char kDirectoryVariable[] = "FPSENSOR_SETTINGS_DIR";
constexpr char kMachineVariable[] = "FPSENSOR_SYSTEM_SETTINGS_DIR";
constexpr char kStateVariable[] = "XDG_STATE_HOME";
constexpr char kHomeVariable[] = "HOME";
constexpr char kStateBelowHome[] = ".local/state";
constexpr char kOwnName[] = "fpsensor";

// The user's own directories are theirs alone, as the XDG specification asks; the machine-wide
// one is read by every user and written only by its owner.
constexpr mode_t kPrivateDirectoryMode = 0700;
constexpr mode_t kSharedDirectoryMode = 0755;

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

std::string WithoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') {
    path.pop_back();
  }
  return path;
}

// The value of a variable when it is set and not empty.
std::optional<std::string> Given(const char* name) {
  std::optional<std::string> value = EnvironmentValue(name);
  if (!value || value->empty()) {
    return std::nullopt;
  }
  return WithoutTrailingSlashes(*value);
}

// A directory counts only as an absolute path (XDG says the same of its variables); a relative
// one is ignored.
std::optional<std::string> GivenAbsolute(const char* name) {
  std::optional<std::string> value = Given(name);
  if (!value || value->front() != '/') {
    return std::nullopt;
  }
  return value;
}

std::string Below(const std::string& base, std::string_view name) {
  std::string path = base;
  if (path.back() != '/') {
    path += '/';
  }
  path += name;
  return path;
}

bool IsDirectory(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

ProfileOutcome Failure(int error) {
  return {ProfileStatus::kFailed, static_cast<std::uint32_t>(error)};
}

// The same directory, however many trailing slashes either has.
bool SameDirectory(const std::string& a, const std::string& b) {
  return !a.empty() && !b.empty() && WithoutTrailingSlashes(a) == WithoutTrailingSlashes(b);
}

// Whether name in the directory at is a link: an open with O_NOFOLLOW fails on one with ELOOP,
// or with ENOTDIR when a directory was asked for, which a plain file in the way gives as well.
bool IsLink(int at, const std::string& name) {
  struct stat info {};
  return fstatat(at, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode);
}

// Opens each directory of path in turn, making the missing ones below the first mustExist
// characters with mode.
ProfileOutcome MakeDirectories(const std::string& path, std::size_t mustExist, mode_t mode) {
  {
    const Descriptor whole(open(path.c_str(), kDirectoryFlags | O_NOFOLLOW));
    if (whole.Valid()) {
      return {ProfileStatus::kOk, 0};
    }
    const int error = errno;
    if (IsLink(AT_FDCWD, path)) {
      return {ProfileStatus::kNotRegular, 0};
    }
    if (error != ENOENT) {
      return Failure(error);
    }
  }
  Descriptor at(open(path.front() == '/' ? "/" : ".", kDirectoryFlags));
  if (!at.Valid()) {
    return Failure(errno);
  }
  std::size_t pos = 0;
  for (;;) {
    pos = path.find_first_not_of('/', pos);
    if (pos == std::string::npos) {
      return {ProfileStatus::kOk, 0};
    }
    const std::size_t end = std::min(path.find('/', pos), path.size());
    const std::string name = path.substr(pos, end - pos);
    const bool last = path.find_first_not_of('/', end) == std::string::npos;
    Descriptor next(openat(at.Get(), name.c_str(), kDirectoryFlags | (last ? O_NOFOLLOW : 0)));
    if (!next.Valid() && errno == ENOENT) {
      if (end <= mustExist) {
        return {ProfileStatus::kNoHome, 0};  // the home directory went away
      }
      const bool made = mkdirat(at.Get(), name.c_str(), mode) == 0;
      if (!made && errno != EEXIST) {
        return Failure(errno);
      }
      next.Reset(openat(at.Get(), name.c_str(), kDirectoryFlags | O_NOFOLLOW));
      if (made && next.Valid()) {
        fchmod(next.Get(), mode);  // the mode asked for, whatever the umask
      }
    }
    if (!next.Valid()) {
      const int error = errno;
      return IsLink(at.Get(), name) ? ProfileOutcome{ProfileStatus::kNotRegular, 0}
                                    : Failure(error);
    }
    at = std::move(next);
    pos = end;
  }
}

}  // namespace

SettingsHome DefaultSettingsHome() {
  // Only absolute names count: a relative one would follow the host's working directory, and
  // the save would go elsewhere than the read.
  if (std::optional<std::string> chosen = GivenAbsolute(kDirectoryVariable)) {
    return {*chosen, 0};
  }
  if (std::optional<std::string> state = GivenAbsolute(kStateVariable)) {
    return {Below(*state, kOwnName), 0};
  }
  // The home directory itself is never made: a service account's home often names a directory
  // that must not exist (Debian's /nonexistent).
  if (std::optional<std::string> home = GivenAbsolute(kHomeVariable); home && IsDirectory(*home)) {
    return {Below(Below(*home, kStateBelowHome), kOwnName), home->size()};
  }
  return {};
}

std::string DefaultMachineSettingsDirectory() {
  return GivenAbsolute(kMachineVariable)
      .value_or(WithoutTrailingSlashes(FPSENSOR_SYSTEM_SETTINGS_DIR));
}

ProfileOutcome MakeSettingsDirectory(const SettingsHome& home) noexcept {
  if (home.directory.empty()) {
    return {ProfileStatus::kNoHome, 0};
  }
  try {
    const mode_t mode = SameDirectory(home.directory, MachineSettingsDirectory())
                            ? kSharedDirectoryMode
                            : kPrivateDirectoryMode;
    return MakeDirectories(home.directory, home.mustExist, mode);
  } catch (...) {
    return Failure(ENOMEM);
  }
}

}  // namespace fpsensor::platform
