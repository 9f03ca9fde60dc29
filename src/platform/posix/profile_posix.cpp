// Our own reader and writer of the profile text format, giving the results the Windows profile
// calls give for everything a settings file holds. The writer changes only the lines of its keys
// (or adds them) and replaces the file through a temporary file in the same directory and a
// rename, which is atomic: readers and a crash see the old file or the new one, never a mix.
//
// Others may be able to write the directory, so nothing found there is trusted:
// - The file's directory is opened first, without following a link at its own name, and every
//   name below is looked up in that open directory: a directory swapped for another (or for a
//   link) while a write goes on does not take the write with it.
// - The file is opened without following a link and without waiting on a pipe, and read only
//   when it is a regular file of at most kMaxProfileFileSize bytes. Anything else at the name is
//   neither read nor replaced: the outcome says so, and whoever put it there keeps it. A file too
//   large to read is replaced by the next write.
// - Each write makes a temporary of a name of its own as mkostemp would (O_CREAT|O_EXCL, so no
//   link or pipe at a name is ever opened; mode 0600 while it is filled), gives it the file's mode
//   (the old file's, else what the umask gives a new one; 0644 in the machine-wide directory)
//   and renames it onto the file. O_TMPFILE
//   would leave nothing at all after a crash, but not every filesystem has it and linkat cannot
//   replace a file, so it would need a second way and still a named step; this one works
//   everywhere, and the next writer removes what a crash left.
// - Writers in different processes take an advisory lock on "FILE.lock" from before they read
//   the file until after the rename, so their read-modify-writes keep each other's keys. The lock
//   file is a regular file of this user with mode 0600, so no other user can open it to hold the
//   lock against us, and it is never removed (removing a lock file lets two writers lock two
//   files). The lock is waited for kProfileLockWaitMs at most: a writer that does not get it
//   (a writer stopped in a debugger, a lock file that is not ours) writes all the same and says
//   so. Losing a concurrent writer's key is better than losing all of ours, and the rename keeps
//   the file whole either way.
// - Only a writer holding the lock removes temporaries of writers that were killed: no other
//   locked writer has one then, so each "FILE.tmp-XXXXXX" is a leftover. It removes only regular
//   files this user owns, looked at and removed without following links; another user's stay
//   and are harmless, as no writer ever reuses a name. A writer killed at any moment therefore
//   leaves at most one temporary, gone after the next write.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/posix/descriptor.h"
#include "platform/profile.h"

namespace fpsensor::platform {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsSpace(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && IsSpace(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

char Lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) {
      return false;
    }
  }
  return true;
}

// One line of the file: where it starts, its text without the line break, where the next begins.
struct Line {
  std::size_t begin;
  std::string_view text;
  std::size_t next;
};

std::vector<Line> SplitLines(std::string_view file) {
  std::vector<Line> lines;
  std::size_t pos =
      file.substr(0, kByteOrderMark.size()) == kByteOrderMark ? kByteOrderMark.size() : 0;
  while (pos < file.size()) {
    const std::size_t newline = file.find('\n', pos);
    const std::size_t end = newline == std::string_view::npos ? file.size() : newline;
    std::string_view text = file.substr(pos, end - pos);
    if (!text.empty() && text.back() == '\r') {
      text.remove_suffix(1);
    }
    const std::size_t next = newline == std::string_view::npos ? file.size() : newline + 1;
    lines.push_back({pos, text, next});
    pos = next;
  }
  return lines;
}

// The name of a "[name]" line; nothing for other lines.
std::optional<std::string_view> SectionName(std::string_view text) {
  text = Trim(text);
  if (text.empty() || text.front() != '[') {
    return std::nullopt;
  }
  const std::size_t close = text.find(']');
  if (close == std::string_view::npos) {
    return std::nullopt;
  }
  return Trim(text.substr(1, close - 1));
}

struct KeyLine {
  std::string_view name;
  std::string_view value;
  std::size_t valueOffset;  // where the value's text starts, counted from the line's start
};

std::optional<KeyLine> ParseKeyLine(std::string_view text) {
  const std::size_t equals = text.find('=');
  if (equals == std::string_view::npos) {
    return std::nullopt;
  }
  std::size_t valueOffset = equals + 1;
  while (valueOffset < text.size() && IsSpace(text[valueOffset])) {
    ++valueOffset;
  }
  return KeyLine{Trim(text.substr(0, equals)), Trim(text.substr(equals + 1)), valueOffset};
}

// Where a section's lines are: its header and the lines up to the next header.
struct SectionSpan {
  std::size_t header;
  std::size_t end;
};

std::optional<SectionSpan> FindSection(const std::vector<Line>& lines, std::string_view name) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto found = SectionName(lines[i].text);
    if (!found || !SameName(*found, name)) {
      continue;
    }
    std::size_t end = i + 1;
    while (end < lines.size() && !SectionName(lines[end].text)) {
      ++end;
    }
    return SectionSpan{i, end};  // Only the first section of a name counts.
  }
  return std::nullopt;
}

std::optional<std::size_t> FindKey(const std::vector<Line>& lines, const SectionSpan& section,
                                   std::string_view key) {
  for (std::size_t i = section.header + 1; i < section.end; ++i) {
    const auto line = ParseKeyLine(lines[i].text);
    if (line && SameName(line->name, key)) {
      return i;
    }
  }
  return std::nullopt;
}

int DigitValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'z') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'Z') {
    return c - 'A' + 10;
  }
  return 99;
}

// The number as the Windows profile call reads it: whitespace, a sign, an optional base prefix,
// then digits up to the first character that is not one, in 32-bit arithmetic that wraps.
std::int32_t ParseProfileNumber(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size() && IsSpace(text[pos])) {
    ++pos;
  }
  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    negative = text[pos] == '-';
    ++pos;
  }
  std::uint32_t base = 10;
  if (pos + 1 < text.size() && text[pos] == '0') {
    const char prefix = text[pos + 1];
    if (prefix == 'x' || prefix == 'X') {
      base = 16;
    } else if (prefix == 'o' || prefix == 'O') {
      base = 8;
    } else if (prefix == 'b' || prefix == 'B') {
      base = 2;
    }
    if (base != 10) {
      pos += 2;
    }
  }
  std::uint32_t value = 0;
  for (; pos < text.size(); ++pos) {
    const int digit = DigitValue(text[pos]);
    if (digit >= static_cast<int>(base)) {
      break;
    }
    value = value * base + static_cast<std::uint32_t>(digit);
  }
  if (negative) {
    value = 0u - value;
  }
  return static_cast<std::int32_t>(value);
}

std::string_view Unquote(std::string_view value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

constexpr char kLockSuffix[] = ".lock";
constexpr char kTemporaryInfix[] = ".tmp-";
constexpr std::size_t kTemporaryUnique = 6;  // as the XXXXXX of mkostemp
// Names already taken are tried again with other characters, this many times at most.
constexpr int kTemporaryAttempts = 100;
// A new machine-wide file is read by every user, whatever the administrator's umask.
constexpr mode_t kMachineWideFileMode = 0644;
// A settings directory holds a handful of names; a scan for leftovers stops after this many.
constexpr std::size_t kMaxNamesScanned = 4096;
constexpr std::chrono::milliseconds kLockRetry{10};

ProfileOutcome Failure(int error) {
  return {ProfileStatus::kFailed, static_cast<std::uint32_t>(error)};
}

ProfileOutcome Status(ProfileStatus status) {
  return {status, 0};
}

struct FileContents {
  ProfileOutcome outcome;
  std::string text;
  std::optional<mode_t> mode;  // the permission bits of a regular file at the name
};

// The file name in the directory at when it is a regular file of at most kMaxProfileFileSize
// bytes. A link is not followed and a pipe is not waited on (O_NONBLOCK: the open returns at once,
// and fstat turns it away). A larger file is not read at all, and one that grows past the cap
// while it is read counts as too large, so the read is bounded whatever the file does.
void ReadWholeFile(int at, const std::string& name, FileContents& file) {
  file.text.clear();
  file.mode.reset();
  const Descriptor fd(
      openat(at, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  if (!fd.Valid()) {
    const int error = errno;
    if (error == ENOENT) {
      file.outcome = Status(ProfileStatus::kMissing);
    } else if (error == ELOOP || error == ENXIO) {
      file.outcome = Status(ProfileStatus::kNotRegular);  // a link; a socket
    } else {
      file.outcome = Failure(error);
    }
    return;
  }
  struct stat info {};
  if (fstat(fd.Get(), &info) != 0) {
    file.outcome = Failure(errno);
    return;
  }
  if (!S_ISREG(info.st_mode)) {
    file.outcome = Status(ProfileStatus::kNotRegular);
    return;
  }
  file.mode = info.st_mode & 0777;
  if (info.st_size < 0 || static_cast<std::uintmax_t>(info.st_size) > kMaxProfileFileSize) {
    file.outcome = Status(ProfileStatus::kTooLarge);
    return;
  }
  file.text.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[4096];
  for (;;) {
    const ssize_t got = read(fd.Get(), buffer, sizeof buffer);
    if (got > 0) {
      if (file.text.size() + static_cast<std::size_t>(got) > kMaxProfileFileSize) {
        file.text.clear();
        file.outcome = Status(ProfileStatus::kTooLarge);
        return;
      }
      file.text.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0) {
      break;
    } else if (errno != EINTR) {
      file.outcome = Failure(errno);
      file.text.clear();
      return;
    }
  }
  file.outcome = Status(ProfileStatus::kOk);
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t put = write(fd, data.data(), data.size());
    if (put < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(put));
  }
  return true;
}

// Whether an open with O_NOFOLLOW failed because of a link at the path: Linux says ELOOP, or
// ENOTDIR when a directory was asked for.
bool IsLinkFailure(int error, const std::string& path) {
  if (error == ELOOP) {
    return true;
  }
  struct stat info {};
  return error == ENOTDIR && lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

// Where a path's file lives: its directory, open, and its name inside it. Everything after the
// open happens relative to the directory, so the directory cannot be swapped for another under
// a write, and a link at the directory's own name is not followed.
struct Place {
  ProfileOutcome outcome;  // kOk when the directory is open
  Descriptor directory;
  std::string directoryName;
  std::string name;
};

void OpenPlace(const char* path, Place& place) {
  const std::string_view whole(path);
  const std::size_t slash = whole.rfind('/');
  if (slash == std::string_view::npos) {
    place.directoryName = ".";
    place.name = whole;
  } else {
    place.directoryName = slash == 0 ? "/" : std::string(whole.substr(0, slash));
    place.name = whole.substr(slash + 1);
  }
  if (place.name.empty()) {
    place.outcome = Status(ProfileStatus::kNotRegular);  // the path names a directory
    return;
  }
  place.directory.Reset(
      open(place.directoryName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (place.directory.Valid()) {
    place.outcome = Status(ProfileStatus::kOk);
  } else if (IsLinkFailure(errno, place.directoryName)) {
    place.outcome = Status(ProfileStatus::kNotRegular);
  } else if (errno == ENOENT) {
    place.outcome = Status(ProfileStatus::kMissing);
  } else {
    place.outcome = Failure(errno);
  }
}

// What creating a file with mode 0666 gives under this process's umask. Only /proc tells the
// umask without changing it (umask() sets it as it reads, racing every other thread); without
// /proc the usual 022 is assumed.
mode_t NewFileMode() {
  mode_t mask = 022;
  const std::unique_ptr<FILE, int (*)(FILE*)> status(std::fopen("/proc/self/status", "re"),
                                                     &std::fclose);
  if (status) {
    char line[256];
    constexpr std::string_view kField = "Umask:";
    while (std::fgets(line, sizeof line, status.get()) != nullptr) {
      std::string_view text(line);
      if (text.substr(0, kField.size()) != kField) {
        continue;
      }
      text = Trim(text.substr(kField.size()));
      unsigned value = 0;
      if (std::from_chars(text.data(), text.data() + text.size(), value, 8).ec == std::errc()) {
        mask = static_cast<mode_t>(value & 0777);
      }
      break;
    }
  }
  return 0666 & ~mask;
}

// The writers' lock, held while this object lives (see the top of the file).
class WritersLock {
 public:
  WritersLock(int at, const std::string& name, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      Descriptor fd(openat(at, name.c_str(),
                           O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                           0600));
      struct stat held {};
      if (!fd.Valid() || fstat(fd.Get(), &held) != 0 || !S_ISREG(held.st_mode) ||
          held.st_uid != geteuid()) {
        return;  // a link, a pipe, another user's file: nothing we can lock safely
      }
      if ((held.st_mode & 077) != 0) {
        fchmod(fd.Get(), 0600);  // made by hand: from now on no one else opens it
      }
      if (!LockBefore(fd.Get(), deadline)) {
        return;
      }
      // Someone who may write the directory can have replaced the name meanwhile: the lock is
      // then on a file no other writer opens, so take the name again while time is left.
      struct stat named {};
      if (fstatat(at, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
          named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
        fd_ = std::move(fd);
        return;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        return;
      }
    }
  }

  bool Held() const { return fd_.Valid(); }

 private:
  // Polls rather than blocks: flock has no time limit of its own, and a signal to end its wait
  // would reach the host's handlers.
  static bool LockBefore(int fd, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
        return true;
      }
      if (errno != EWOULDBLOCK && errno != EINTR) {
        return false;  // no locks on this filesystem
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        return false;
      }
      std::this_thread::sleep_for(kLockRetry);
    }
  }

  Descriptor fd_;  // closing it releases the lock
};

// Removes the temporaries of writers killed before their rename (called with the lock held).
void RemoveLeftoverTemporaries(int at, const std::string& name) {
  const std::string prefix = name + kTemporaryInfix;
  // The scan gets a descriptor of its own, which closedir closes.
  Descriptor listed(openat(at, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listed.Valid()) {
    return;
  }
  const std::unique_ptr<DIR, int (*)(DIR*)> directory(fdopendir(listed.Get()), &closedir);
  if (!directory) {
    return;
  }
  listed.Release();
  for (std::size_t seen = 0; seen < kMaxNamesScanned; ++seen) {
    const dirent* entry = readdir(directory.get());
    if (entry == nullptr) {
      break;
    }
    const std::string_view name(entry->d_name);
    if (name.size() != prefix.size() + kTemporaryUnique ||
        name.substr(0, prefix.size()) != prefix) {
      continue;
    }
    struct stat info {};
    if (fstatat(at, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode) &&
        info.st_uid == geteuid()) {
      unlinkat(at, entry->d_name, 0);
    }
  }
}

// Six characters for a temporary's name, as mkostemp would choose them, which has no form that
// works inside an open directory.
std::string UniqueSuffix() {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[kTemporaryUnique] = {};
  if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
    // Only uniqueness matters (the name is made exclusively), so a weaker source will do.
    static std::atomic<std::uint64_t> counter{0};
    std::uint64_t mix =
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        (static_cast<std::uint64_t>(getpid()) << 32) ^ (counter++ * 0x9E3779B9u);
    for (unsigned char& b : bytes) {
      b = static_cast<unsigned char>(mix);
      mix = (mix >> 8) | (mix << 56);
    }
  }
  std::string suffix;
  for (const unsigned char b : bytes) {
    suffix += kAlphabet[b % (sizeof kAlphabet - 1)];
  }
  return suffix;
}

// This write's temporary, of a name no one else has, removed unless it became the file.
class Temporary {
 public:
  Temporary(int at, const std::string& name) : at_(at) {
    for (int attempt = 0; attempt < kTemporaryAttempts && !fd_.Valid(); ++attempt) {
      name_ = name + kTemporaryInfix + UniqueSuffix();
      fd_.Reset(
          openat(at_, name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      error_ = fd_.Valid() ? 0 : errno;
      if (error_ != EEXIST) {
        break;
      }
    }
  }
  ~Temporary() {
    if (fd_.Valid() && !renamed_) {
      unlinkat(at_, name_.c_str(), 0);
    }
  }
  Temporary(const Temporary&) = delete;
  Temporary& operator=(const Temporary&) = delete;

  // The new file in place of the old one, or nothing changed at all.
  ProfileOutcome Replace(const std::string& name, std::string_view contents, mode_t mode) {
    if (!fd_.Valid()) {
      return Failure(error_);
    }
    if (!WriteAll(fd_.Get(), contents) || fsync(fd_.Get()) != 0 || fchmod(fd_.Get(), mode) != 0 ||
        renameat(at_, name_.c_str(), at_, name.c_str()) != 0) {
      return Failure(errno);
    }
    renamed_ = true;
    fsync(at_);  // makes the rename itself survive a crash; the file is complete either way
    return Status(ProfileStatus::kOk);
  }

 private:
  int at_;
  std::string name_;
  Descriptor fd_;
  int error_ = 0;
  bool renamed_ = false;
};

std::mutex g_write_mutex;  // One read-modify-write at a time within the process.

// The file's text with key in section set to value: the key's line changed in place, or a line
// added to the section, or the section added at the end.
std::string WithKey(const std::string& file, const char* section, const char* key,
                    const char* value) {
  const std::vector<Line> lines = SplitLines(file);
  // New lines end the way the file's lines already do.
  const std::size_t firstBreak = file.find('\n');
  const std::string_view newline =
      firstBreak != std::string::npos && firstBreak > 0 && file[firstBreak - 1] == '\r' ? "\r\n"
                                                                                        : "\n";
  const std::string entry = std::string(key) + "=" + value;

  const auto span = FindSection(lines, section);
  const auto index = span ? FindKey(lines, *span, key) : std::nullopt;
  if (index) {
    // Same line, same name and spacing; only the value changes.
    const Line& line = lines[*index];
    const std::size_t valueStart = line.begin + ParseKeyLine(line.text)->valueOffset;
    const std::size_t lineEnd = line.begin + line.text.size();
    return file.substr(0, std::min(valueStart, lineEnd)) + value + file.substr(lineEnd);
  }
  if (span) {
    // After the section's last line that is not blank, so a blank separator stays in place.
    std::size_t last = span->header;
    for (std::size_t i = span->header + 1; i < span->end; ++i) {
      if (!Trim(lines[i].text).empty()) {
        last = i;
      }
    }
    const Line& after = lines[last];
    const bool broken = after.next > 0 && file[after.next - 1] == '\n';
    return file.substr(0, after.next) + (broken ? "" : std::string(newline)) + entry +
           std::string(newline) + file.substr(after.next);
  }
  std::string updated = file;
  if (!updated.empty() && updated.back() != '\n') {
    updated += newline;
  }
  updated += "[" + std::string(section) + "]" + std::string(newline) + entry + std::string(newline);
  return updated;
}

ProfileOutcome ReadIntegers(const char* section, std::span<ProfileInteger> keys, const char* path) {
  Place place;
  OpenPlace(path, place);
  if (place.outcome.status != ProfileStatus::kOk) {
    return place.outcome;
  }
  FileContents file;
  ReadWholeFile(place.directory.Get(), place.name, file);
  if (file.outcome.status != ProfileStatus::kOk) {
    return file.outcome;
  }
  const std::vector<Line> lines = SplitLines(file.text);
  const auto span = FindSection(lines, section);
  if (!span) {
    return file.outcome;
  }
  for (ProfileInteger& k : keys) {
    const auto index = k.key != nullptr ? FindKey(lines, *span, k.key) : std::nullopt;
    if (!index) {
      continue;
    }
    const std::string_view value = Unquote(ParseKeyLine(lines[*index].text)->value);
    if (!value.empty()) {
      k.value = ParseProfileNumber(value);
    }
  }
  return file.outcome;
}

// Whether the directory is the machine-wide one, whose file every user reads.
bool IsMachineWide(const std::string& directory) {
  std::string machine = MachineSettingsDirectory();
  std::string mine = directory;
  for (std::string* d : {&machine, &mine}) {
    while (d->size() > 1 && d->back() == '/') {
      d->pop_back();
    }
  }
  return !machine.empty() && machine == mine;
}

ProfileOutcome WriteTexts(const char* section, std::span<const ProfileText> entries,
                          const char* path) {
  const std::lock_guard lock(g_write_mutex);
  Place place;
  OpenPlace(path, place);
  if (place.outcome.status == ProfileStatus::kMissing) {
    return Failure(ENOENT);  // no directory to write in
  }
  if (place.outcome.status != ProfileStatus::kOk) {
    return place.outcome;
  }
  const int at = place.directory.Get();
  const WritersLock writers(at, place.name + kLockSuffix,
                            std::chrono::milliseconds(kProfileLockWaitMs));
  if (writers.Held()) {
    RemoveLeftoverTemporaries(at, place.name);
  }
  FileContents current;
  ReadWholeFile(at, place.name, current);
  const ProfileStatus found = current.outcome.status;
  if (found != ProfileStatus::kOk && found != ProfileStatus::kMissing &&
      found != ProfileStatus::kTooLarge) {
    return current.outcome;  // not ours to replace, or not readable to keep its other keys
  }
  std::string updated = current.text;
  for (const ProfileText& e : entries) {
    updated = WithKey(updated, section, e.key, e.value);
  }
  const ProfileOutcome done =
      Status(writers.Held() ? ProfileStatus::kOk : ProfileStatus::kUnlocked);
  if (found == ProfileStatus::kOk && updated == current.text) {
    return done;
  }
  const mode_t mode = current.mode.value_or(
      IsMachineWide(place.directoryName) ? kMachineWideFileMode : NewFileMode());
  Temporary temporary(at, place.name);
  const ProfileOutcome replaced = temporary.Replace(place.name, updated, mode);
  return replaced.status == ProfileStatus::kOk ? done : replaced;
}

}  // namespace

ProfileOutcome ReadProfileIntegers(const char* section, std::span<ProfileInteger> keys,
                                   const char* path) noexcept {
  for (ProfileInteger& k : keys) {
    k.value = k.defaultValue;
  }
  if (section == nullptr || path == nullptr) {
    return Failure(EINVAL);
  }
  try {
    return ReadIntegers(section, keys, path);
  } catch (...) {
    for (ProfileInteger& k : keys) {
      k.value = k.defaultValue;  // no memory to read the file with
    }
    return Failure(ENOMEM);
  }
}

ProfileOutcome WriteProfileTexts(const char* section, std::span<const ProfileText> entries,
                                 const char* path) noexcept {
  const bool complete = std::all_of(entries.begin(), entries.end(), [](const ProfileText& e) {
    return e.key != nullptr && e.value != nullptr;
  });
  if (section == nullptr || path == nullptr || !complete) {
    return Failure(EINVAL);
  }
  try {
    return WriteTexts(section, entries, path);
  } catch (...) {
    return Failure(ENOMEM);  // the old file stays as it was
  }
}

}  // namespace fpsensor::platform
