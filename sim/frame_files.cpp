/*
 * Loads raw frames from disk into one growing byte buffer and replays them in a ring.
 * LoadDirectory empties the buffer, collects and sorts the paths, then hands each to AddFile,
 * which keeps a file only when it is exactly one frame long. Loading leaves the buffer a whole
 * number of frames long, and Count and Render depend on that. Writing a frame is a separate
 * function that shares no state with the class.
 */
#include "sim/frame_files.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace fpsensor::sim {
namespace fs = std::filesystem;

FrameFileStatus RecordedFrames::LoadDirectory(const std::string& directory) {
  Clear();
  std::error_code error;
  fs::directory_iterator it(fs::path(directory), error);
  if (error) {
    return FrameFileStatus::kUnreadable;
  }
  std::vector<fs::path> files;
  bool unreadable = false;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) {
      unreadable = true;
      break;
    }
    std::error_code typeError;
    if (it->is_regular_file(typeError)) {
      files.push_back(it->path());
    }
  }
  if (files.empty() && !unreadable) {
    return FrameFileStatus::kNoFrames;
  }
  // Directory iteration has no specified order, so the sort is what makes replay repeatable. Names
  // compare by character, not by number: "f10" comes before "f2".
  std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().string() < b.filename().string();
  });
  bool wrongSize = false;
  for (const fs::path& file : files) {
    switch (AddFile(file.string())) {
      case FrameFileStatus::kOk:
      case FrameFileStatus::kNoFrames:
        break;
      case FrameFileStatus::kWrongSize:
        wrongSize = true;
        break;
      case FrameFileStatus::kUnreadable:
        unreadable = true;
        break;
    }
  }
  if (unreadable) {
    return FrameFileStatus::kUnreadable;
  }
  return wrongSize ? FrameFileStatus::kWrongSize : FrameFileStatus::kOk;
}

FrameFileStatus RecordedFrames::AddFile(const std::string& path) {
  std::ifstream in(fs::path(path), std::ios::binary);
  if (!in) {
    return FrameFileStatus::kUnreadable;
  }
  const std::size_t at = frames_.size();
  frames_.resize(at + kRawFrameSize);
  in.read(reinterpret_cast<char*>(frames_.data() + at), kRawFrameSize);
  const bool whole = in.gcount() == static_cast<std::streamsize>(kRawFrameSize);
  // A short file sets eofbit and failbit but not badbit, so this tells a read error from a wrong
  // length.
  const bool bad = in.bad();
  // Exactly one frame: nothing may follow it.
  const bool longer = whole && in.peek() != std::ifstream::traits_type::eof();
  if (!whole || longer || bad) {
    frames_.resize(at);
    if (bad) {
      return FrameFileStatus::kUnreadable;
    }
    skipped_.push_back(path);
    return FrameFileStatus::kWrongSize;
  }
  return FrameFileStatus::kOk;
}

void RecordedFrames::AddFrame(const std::uint8_t* frame) {
  frames_.insert(frames_.end(), frame, frame + kRawFrameSize);
}

void RecordedFrames::Clear() {
  frames_.clear();
  skipped_.clear();
  next_ = 0;
}

void RecordedFrames::Render(std::uint8_t* frame, std::size_t size, const SensorState& /*state*/) {
  const std::size_t n = size < kRawFrameSize ? size : kRawFrameSize;
  const std::size_t count = Count();
  if (count == 0) {
    std::memset(frame, 0xFF, n);
    return;
  }
  if (next_ >= count) {
    next_ = 0;
  }
  std::memcpy(frame, frames_.data() + next_ * kRawFrameSize, n);
  // With three frames next_ runs 0, 1, 2, 0. It moves on by a whole frame even when size cut the
  // copy short.
  next_ = (next_ + 1) % count;
}

bool WriteFrameFile(const std::string& path, const std::uint8_t* frame) {
  std::ofstream out(fs::path(path), std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(frame), kRawFrameSize);
  out.close();
  // A failed open or write leaves failbit set and close adds a failed flush, so one test after it
  // covers all three.
  return static_cast<bool>(out);
}

}  // namespace fpsensor::sim
