// Raw frames kept in files: a frame source that serves recorded frames, and the writer that
// records one. A frame file holds exactly one raw frame (kRawFrameSize bytes) and nothing else.
// Host-side code: loading reads files, serving does not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/sim_model.h"

namespace fpsensor::sim {

enum class FrameFileStatus : std::uint8_t {
  kOk = 0,
  kWrongSize = 1,   // a file is not exactly one raw frame long; it was left out
  kUnreadable = 2,  // a file or the directory could not be read; what could be read was taken
  kNoFrames = 3,    // the directory holds no file at all
};

// Serves the loaded frames one after the other, in the order they were loaded, and starts again
// after the last. The frame tag is written into each served frame by the model, as into any
// other. The content does not follow the registers or the finger: it is what was recorded.
// Loading must not overlap serving: change a source that a model uses only under the port's lock.
class RecordedFrames final : public FrameSource {
 public:
  RecordedFrames() = default;

  // Replaces the frames with every regular file of `directory`, in name order (byte-wise).
  // Files of another size are skipped and listed in Skipped(); the result names the worst that
  // happened: kUnreadable, then kWrongSize, then kNoFrames.
  FrameFileStatus LoadDirectory(const std::string& directory);
  // Adds one file after the frames already loaded.
  FrameFileStatus AddFile(const std::string& path);
  // Adds one raw frame (kRawFrameSize bytes) after the frames already loaded.
  void AddFrame(const std::uint8_t* frame);
  void Clear();

  std::size_t Count() const { return frames_.size() / kRawFrameSize; }
  // The paths left out by the loads since the last Clear or LoadDirectory.
  const std::vector<std::string>& Skipped() const { return skipped_; }
  // The next frame served is the first again.
  void Rewind() { next_ = 0; }

  // Copies the next frame; with nothing loaded, a flat frame of 0xFF (black once converted).
  void Render(std::uint8_t* frame, std::size_t size, const SensorState& state) override;

 private:
  std::vector<std::uint8_t> frames_;  // Count() frames back to back
  std::vector<std::string> skipped_;
  std::size_t next_ = 0;
};

// Writes one raw frame (kRawFrameSize bytes) to `path`, replacing the file; false on failure.
bool WriteFrameFile(const std::string& path, const std::uint8_t* frame);

}  // namespace fpsensor::sim
