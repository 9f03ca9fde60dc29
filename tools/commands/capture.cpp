// fpsensor capture: one fingerprint image into a PNG or PGM file.
#include <chrono>
#include <cstdio>
#include <vector>

#include "tools/cli.h"
#include "tools/exit_status.h"
#include "tools/host.h"
#include "tools/image_file.h"

namespace fpsensor::tool {
namespace {

constexpr std::uint32_t kDefaultTimeoutMs = 10000;
constexpr std::uint32_t kDefaultQuality = 50;  // the threshold GetImageEx applies itself
constexpr char kDefaultOut[] = "fingerprint.png";

constexpr OptionSpec kOptions[] = {
    {"--out", true},
    {"--timeout", true},
    {"--quality", true},
    {"--single", false},
};

void Defaults(Options& o) {
  o.out = kDefaultOut;
  o.timeoutMs = kDefaultTimeoutMs;
  o.quality = kDefaultQuality;
}

bool Apply(Options& o, std::string_view name, const std::string& value, std::string* error) {
  if (name == "--out") {
    if (value.empty()) {
      *error = "--out needs a non-empty value";
      return false;
    }
    o.out = value;
    return true;
  }
  if (name == "--timeout") {
    return NumberOption(name, value, 0, 0xFFFFFFFFu, &o.timeoutMs, error);
  }
  if (name == "--quality") {
    return NumberOption(name, value, 0, kMaxLevel, &o.quality, error);
  }
  o.single = true;  // --single
  return true;
}

bool Check(Options& o, std::string* error) {
  if (!NoArguments(o, error)) {
    return false;
  }
  if (!FormatForPath(o.out)) {
    *error = "--out needs a file ending in .png or .pgm: " + o.out;
    return false;
  }
  return true;
}

// What the capture callback sees, and the progress line drawn from it.
struct Progress {
  bool show = false;
  std::uint32_t threshold = 0;
  std::chrono::steady_clock::time_point start;
  std::chrono::steady_clock::time_point drawn;
  bool framesBegan = false;
  std::uint32_t frames = 0;
  std::int32_t quality = 0;  // of the last good frame
  std::int32_t best = -1;    // the best quality of any good frame; -1 before the first
};

std::int32_t FPSENSOR_CALL OnCaptureReport(std::uintptr_t user, CaptureStatus* status) {
  // userValue is the address handed to SetCallback.
  auto& p = *reinterpret_cast<Progress*>(user);  // NOLINT(performance-no-int-to-ptr)
  // The finger wait reports quality 0 and result 0, and so does a good frame of quality 0: until
  // a frame says otherwise, such reports count as waiting.
  const bool waiting = !p.framesBegan && status->quality == 0 && status->result == 0;
  const bool first = !waiting && !p.framesBegan;
  if (!waiting) {
    p.framesBegan = true;
    ++p.frames;
    if (status->result == kResultOk) {
      p.quality = status->quality;
      p.best = status->quality > p.best ? status->quality : p.best;
    }
  }
  const auto now = std::chrono::steady_clock::now();
  // The wait reports without pause: redraw at most ten times a second.
  if (p.show && (first || now - p.drawn >= std::chrono::milliseconds(100))) {
    p.drawn = now;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - p.start).count();
    if (waiting) {
      std::fprintf(stderr, "\rno finger or no usable frame yet... %lld.%01lld s          ",
                   static_cast<long long>(ms / 1000), static_cast<long long>(ms % 1000 / 100));
    } else if (status->result != kResultOk) {
      std::fprintf(stderr, "\rframe %u: %s (%d)          ", p.frames, ResultMeaning(status->result),
                   static_cast<int>(status->result));
    } else {
      std::fprintf(stderr, "\rframe %u: quality %d, need %u          ", p.frames,
                   static_cast<int>(status->quality), p.threshold);
    }
    std::fflush(stderr);
  }
  // Non-zero stops the capture; after a good frame it also accepts that frame, which is why the
  // image is thrown away below when the user interrupted.
  return Interrupted() ? 1 : 0;
}

int Run(const Options& o, ISensor& sensor) {
  std::vector<std::uint8_t> image(static_cast<std::size_t>(kWidth) * kHeight);
  Progress progress;
  progress.show = IsTerminal(2);
  progress.threshold = o.quality;
  progress.start = std::chrono::steady_clock::now();
  std::int32_t r = kResultOk;
  if (o.single) {
    r = sensor.GetImage(image.data());
  } else {
    sensor.SetCallback(1, &OnCaptureReport, reinterpret_cast<std::uintptr_t>(&progress));
    r = o.quality == kDefaultQuality
            ? sensor.GetImageEx(image.data(), o.timeoutMs, nullptr)
            : sensor.CaptureWindow(image.data(), o.timeoutMs, nullptr, o.quality);
    sensor.SetCallback(1, nullptr, 0);
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - progress.start)
                           .count();
  if (progress.show && (progress.frames > 0 || progress.drawn != decltype(progress.drawn){})) {
    std::fprintf(stderr, "\n");
  }
  if (Interrupted()) {
    return ReportInterrupted();
  }
  if (r != kResultOk) {
    const int status = Fail(o, "capturing", r);
    // Frames came but none came near the threshold: the exposure, not the finger, is wrong.
    if (r == kResultTimeout && progress.best >= 0 &&
        static_cast<std::uint32_t>(progress.best) * 2 < o.quality) {
      std::fprintf(stderr,
                   "fpsensor: capture: the best frame reached quality %d of the %u needed; run "
                   "\"fpsensor calibrate\" to set the exposure for this sensor and try again\n",
                   static_cast<int>(progress.best), o.quality);
    }
    return status;
  }
  std::string error;
  const ImageFormat format = *FormatForPath(o.out);
  if (!WriteImage(o.out, format, image.data(), kWidth, kHeight, &error)) {
    std::fprintf(stderr, "fpsensor: capture: cannot write %s: %s\n", o.out.c_str(), error.c_str());
    return kExitIo;
  }
  std::printf("image: %s (%d x %d, %s)\n", o.out.c_str(), kWidth, kHeight,
              format == ImageFormat::kPng ? "PNG" : "PGM");
  if (o.single) {
    std::printf("quality: not measured (single capture)\n");
  } else {
    std::printf("quality: %d\n", static_cast<int>(progress.quality));
  }
  std::printf("time: %lld ms\n", static_cast<long long>(elapsed));
  return kExitOk;
}

}  // namespace

const Command kCaptureCommand = {
    "capture",
    "capture a fingerprint image into a PNG or PGM file",
    "capture [--out FILE] [--timeout MS] [--quality Q] [--single]",
    "  --out FILE           the image file; .png or .pgm picks the format (default "
    "fingerprint.png)\n"
    "  --timeout MS         how long to wait for a finger and a good frame (default 10000)\n"
    "  --quality Q          the quality a frame must reach, 0 to 100 (default 50)\n"
    "  --single             take one frame at once instead (no quality threshold)\n"
    "A new sensor needs \"fpsensor calibrate\" once before its frames reach the quality.\n",
    kOptions,
    Defaults,
    Apply,
    Check,
    true,
    Run};

}  // namespace fpsensor::tool
