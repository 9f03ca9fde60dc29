// Our own reader and writer of the profile text format, giving the results the Windows profile
// calls give for everything a settings file holds. The writer changes only the line of the key
// (or adds one) and replaces the file through a temporary file in the same directory and a
// rename, which is atomic: readers and a crash see the old file or the new one, never a mix.
//
// Every writer, in any process, uses one fixed temporary name ("FILE.tmp") and holds an advisory
// lock on it from before it reads the file until after the rename. A writer killed mid-write
// therefore leaves at most that one file, which the next writer takes over (the kernel dropped
// the dead writer's lock) and renames away. Names of their own per writer would pile up after
// crashes, and removing them afterwards would mean guessing from process ids, which are reused
// and mean nothing across machines or namespaces that share the directory. The lock also keeps
// two processes' read-modify-writes from losing each other's keys.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/environment.h"
#include "platform/profile.h"

#ifndef FPSENSOR_SETTINGS_DIR
#error "FPSENSOR_SETTINGS_DIR must name the settings directory"
#endif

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

enum class ReadResult { kOk, kMissing, kFailed };

ReadResult ReadWholeFile(const char* path, std::string& contents, mode_t& mode) {
  contents.clear();
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return errno == ENOENT ? ReadResult::kMissing : ReadResult::kFailed;
  }
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    return ReadResult::kFailed;
  }
  mode = info.st_mode & 07777;
  char buffer[4096];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got > 0) {
      contents.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0) {
      break;
    } else if (errno != EINTR) {
      close(fd);
      return ReadResult::kFailed;
    }
  }
  close(fd);
  return ReadResult::kOk;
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

std::string DirectoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The settings file's temporary, open and locked by this process. Unless it became the settings
// file, it is removed (still under the lock, so no other writer has the name meanwhile) before
// the lock is dropped: a failed or an unneeded write leaves nothing behind.
class LockedTemporary {
 public:
  explicit LockedTemporary(std::string name) : name_(std::move(name)) {}
  ~LockedTemporary() {
    if (fd_ >= 0) {
      if (!renamed_) {
        unlink(name_.c_str());
      }
      close(fd_);
    }
  }
  LockedTemporary(const LockedTemporary&) = delete;
  LockedTemporary& operator=(const LockedTemporary&) = delete;

  // Opens (or creates) the temporary and waits for its lock. The name may have been renamed
  // onto the settings file, or removed, by the writer that held the lock before: the lock then
  // belongs to a file that is not the temporary any more, so start again with the name.
  bool Acquire() {
    for (int attempt = 0; attempt < 100; ++attempt) {
      // The umask shapes a new file's mode as it does any other file's. No O_TRUNC: another
      // writer may still be filling this file.
      fd_ = open(name_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
      if (fd_ < 0) {
        return false;
      }
      int locked = -1;
      do {
        locked = flock(fd_, LOCK_EX);
      } while (locked != 0 && errno == EINTR);
      struct stat held {};
      struct stat named {};
      if (locked == 0 && fstat(fd_, &held) == 0 && stat(name_.c_str(), &named) == 0 &&
          held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
        return true;
      }
      close(fd_);
      fd_ = -1;
      if (locked != 0) {
        return false;
      }
    }
    return false;
  }

  // The new file in place of the old one, or nothing changed at all.
  bool Replace(const std::string& path, std::string_view contents, std::optional<mode_t> keepMode) {
    bool ok = ftruncate(fd_, 0) == 0 && (!keepMode || fchmod(fd_, *keepMode) == 0) &&
              WriteAll(fd_, contents) && fsync(fd_) == 0;
    renamed_ = ok && rename(name_.c_str(), path.c_str()) == 0;
    if (!renamed_) {
      return false;
    }
    // Makes the rename itself survive a crash; the file is complete either way.
    const int directory = open(DirectoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory >= 0) {
      fsync(directory);
      close(directory);
    }
    return true;
  }

 private:
  std::string name_;
  int fd_ = -1;
  bool renamed_ = false;
};

std::mutex g_write_mutex;  // One read-modify-write at a time within the process.

std::int32_t ReadInteger(const char* section, const char* key, std::int32_t defaultValue,
                         const char* path) {
  std::string file;
  mode_t mode = 0;
  if (ReadWholeFile(path, file, mode) != ReadResult::kOk) {
    return defaultValue;
  }
  const std::vector<Line> lines = SplitLines(file);
  const auto span = FindSection(lines, section);
  if (!span) {
    return defaultValue;
  }
  const auto index = FindKey(lines, *span, key);
  if (!index) {
    return defaultValue;
  }
  const std::string_view value = Unquote(ParseKeyLine(lines[*index].text)->value);
  if (value.empty()) {
    return defaultValue;
  }
  return ParseProfileNumber(value);
}

bool WriteText(const char* section, const char* key, const char* value, const char* path) {
  std::lock_guard lock(g_write_mutex);
  LockedTemporary temporary(std::string(path) + ".tmp");
  if (!temporary.Acquire()) {
    return false;
  }
  std::string file;
  mode_t mode = 0;
  const ReadResult read = ReadWholeFile(path, file, mode);
  if (read == ReadResult::kFailed) {
    return false;
  }
  const std::vector<Line> lines = SplitLines(file);
  // New lines end the way the file's lines already do.
  const std::size_t firstBreak = file.find('\n');
  const std::string_view newline =
      firstBreak != std::string::npos && firstBreak > 0 && file[firstBreak - 1] == '\r' ? "\r\n"
                                                                                        : "\n";
  const std::string entry = std::string(key) + "=" + value;

  std::string updated;
  const auto span = FindSection(lines, section);
  const auto index = span ? FindKey(lines, *span, key) : std::nullopt;
  if (index) {
    // Same line, same name and spacing; only the value changes.
    const Line& line = lines[*index];
    const std::size_t valueStart = line.begin + ParseKeyLine(line.text)->valueOffset;
    const std::size_t lineEnd = line.begin + line.text.size();
    updated = file.substr(0, std::min(valueStart, lineEnd)) + value + file.substr(lineEnd);
  } else if (span) {
    // After the section's last line that is not blank, so a blank separator stays in place.
    std::size_t last = span->header;
    for (std::size_t i = span->header + 1; i < span->end; ++i) {
      if (!Trim(lines[i].text).empty()) {
        last = i;
      }
    }
    const Line& after = lines[last];
    const bool broken = after.next > 0 && file[after.next - 1] == '\n';
    updated = file.substr(0, after.next) + (broken ? "" : std::string(newline)) + entry +
              std::string(newline) + file.substr(after.next);
  } else {
    updated = file;
    if (!updated.empty() && updated.back() != '\n') {
      updated += newline;
    }
    updated +=
        "[" + std::string(section) + "]" + std::string(newline) + entry + std::string(newline);
  }
  if (read == ReadResult::kOk && updated == file) {
    return true;
  }
  return temporary.Replace(path, updated,
                           read == ReadResult::kOk ? std::optional<mode_t>(mode) : std::nullopt);
}

}  // namespace

std::string SystemSettingsDirectory() {
  // A host (the fpsensor program among them) or its user may name the directory; a relative
  // name would follow the working directory, so only an absolute one counts.
  const std::optional<std::string> chosen = EnvironmentValue(kSettingsDirectoryVariable);
  if (chosen && !chosen->empty() && chosen->front() == '/') {
    return *chosen;
  }
  return FPSENSOR_SETTINGS_DIR;
}

std::int32_t ReadProfileInteger(const char* section, const char* key, std::int32_t defaultValue,
                                const char* path) noexcept {
  if (section == nullptr || key == nullptr || path == nullptr) {
    return defaultValue;
  }
  try {
    return ReadInteger(section, key, defaultValue, path);
  } catch (...) {
    return defaultValue;  // no memory to read the file with
  }
}

bool WriteProfileText(const char* section, const char* key, const char* value,
                      const char* path) noexcept {
  if (section == nullptr || key == nullptr || value == nullptr || path == nullptr) {
    return false;
  }
  try {
    return WriteText(section, key, value, path);
  } catch (...) {
    return false;  // no memory: the old file stays as it was
  }
}

}  // namespace fpsensor::platform
