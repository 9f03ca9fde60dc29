/*
 * Answers the dialog's sensor calls from values a test sets beforehand, and logs each call before
 * deciding its result, so failed calls show up as well. The setters store accepted values in info,
 * and GetImage passes the gain and brightness held there to the test's capture script. A scripted
 * deviation is turned into real pixels, found by search against imaging::ComputeDeviation and then
 * cached, so the score has to be measured from an image. Slots the dialog has no business calling
 * end in Unexpected, which fails the running test but lets it continue.
 */
#include "tests/ui/fake_sensor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "imaging/image_statistics.h"

namespace fpsensor::testing {

namespace {

// Leaves room for 127 on either side: kMid + a reaches at most 254 and kMid - a at least 0, so
// neither wraps in a byte.
constexpr std::uint8_t kMid = 127;

// The interior (the deviation ignores a two-pixel border) flat at kMid, with the first `pairs`
// pairs of interior pixels at kMid + a and kMid - a.
void Fill(std::vector<std::uint8_t>& image, std::int32_t width, std::int32_t height, std::int32_t a,
          std::int64_t pairs) {
  // Resets the whole buffer first, because the search reuses one image and a smaller count must
  // not keep pixels from a larger one.
  std::fill(image.begin(), image.end(), kMid);
  std::int64_t set = 0;
  // set counts pixels, not pairs, and stops at the even number 2 * pairs, so each kMid + a has its
  // kMid - a and the mean stays put. A pair may be split across two rows. Asking for more pairs
  // than fit just fills the interior.
  for (std::int32_t r = 2; r < height - 2 && set < 2 * pairs; ++r) {
    for (std::int32_t c = 2; c < width - 2 && set < 2 * pairs; ++c, ++set) {
      image[static_cast<std::size_t>(r) * width + c] =
          static_cast<std::uint8_t>(set % 2 == 0 ? kMid + a : kMid - a);
    }
  }
}

// ComputeDeviation also reports the mean, which is not needed here.
std::int32_t Score(std::vector<std::uint8_t>& image, std::int32_t width, std::int32_t height) {
  std::int32_t mean = 0;
  return imaging::ComputeDeviation(width, height, image.data(), &mean);
}

}  // namespace

std::vector<std::uint8_t> ImageWithDeviation(std::int32_t width, std::int32_t height,
                                             std::int32_t deviation) {
  std::vector<std::uint8_t> image(static_cast<std::size_t>(width) * height);
  if (deviation == 0) {
    // A flat mid-grey still scores 1 (the divisor is not the pixel count); black scores 0.
    std::fill(image.begin(), image.end(), std::uint8_t{0});
    return image;
  }
  // The amplitude lies a little above the target so that enough pairs can reach it, and is capped
  // to stay inside a byte. A deviation of 40 gives a = 44, that is pixels of 171 and 83.
  const std::int32_t a = std::min(deviation + 4, 127);
  // Adding a pair never lowers the score (the mean stays): search the fewest pairs reaching it.
  std::int64_t low = 0;
  // Half the interior pixels: 256 * 296 / 2 = 37888 pairs for a 260 x 300 image. Width and height
  // must both exceed 4 for there to be an interior.
  std::int64_t high = std::int64_t{width - 4} * (height - 4) / 2;
  // Lower-bound search: high is either the untested maximum or a count known to reach the target,
  // and counts below low are known to fall short. It takes at most 16 probes for 260 x 300.
  while (low < high) {
    const std::int64_t mid = (low + high) / 2;
    Fill(image, width, height, a, mid);
    if (Score(image, width, height) >= deviation) {
      high = mid;
    } else {
      low = mid + 1;
    }
  }
  // The last probe may have been a different count, so the image is rebuilt for the one found.
  Fill(image, width, height, a, low);
  // The search finds the first score at or above the target, which could overshoot it or, at the
  // maximum, fall short. A mismatch is reported here, and the image is returned all the same.
  EXPECT_EQ(Score(image, width, height), deviation) << "no image with that deviation";
  return image;
}

// A test may overwrite these before it opens the dialog. Change width and height only before the
// first capture, because cached images keep the size they were built with.
FakeSensor::FakeSensor() {
  info.deviceCode = AnyDevice;
  info.width = 260;
  info.height = 300;
  info.brightness = 30;
  info.contrast = 20;
  info.gain = 1;
}

// Compares whole log entries, arguments included: "SetGain 2" does not count "SetGain 1", and a
// bare "SetGain" matches nothing.
int FakeSensor::Count(const std::string& call) const {
  return static_cast<int>(std::count(calls.begin(), calls.end(), call));
}

std::int32_t FakeSensor::Unexpected(const char* name) {
  calls.emplace_back(name);
  // ADD_FAILURE does not stop the test, so the caller still needs a result to go on with.
  ADD_FAILURE() << "the dialog called " << name;
  return kResultNotSupported;
}

std::int32_t FakeSensor::GetImage(std::uint8_t* image) {
  calls.emplace_back("GetImage");
  // Calling an empty std::function would throw, so a sensor without a script reports a failed
  // capture instead.
  if (!capture) {
    return kResultFailed;
  }
  const Capture c = capture(info.gain, info.brightness);
  // On failure the caller's buffer is left untouched.
  if (c.result != kResultOk) {
    return c.result;
  }
  // Keyed by deviation alone. Building an image takes many scoring runs, and sweeps ask for the
  // same few scores again and again.
  auto found = images_.find(c.deviation);
  if (found == images_.end()) {
    found = images_.emplace(c.deviation, ImageWithDeviation(info.width, info.height, c.deviation))
                .first;
  }
  // Copies width * height bytes, 78000 at the default size, so the caller's buffer must hold at
  // least that much.
  std::memcpy(image, found->second.data(), found->second.size());
  return kResultOk;
}

std::int32_t FakeSensor::GetDeviceInfo(SensorInfo* out) {
  calls.emplace_back("GetDeviceInfo");
  if (infoResult == kResultOk) {
    *out = info;
  }
  return infoResult;
}

std::int32_t FakeSensor::SetBrightness(std::uint32_t brightness) {
  calls.push_back("SetBrightness " + std::to_string(brightness));
  // The count goes up before the lookup, so the first call is number 1 and failing calls are
  // numbered too. A scripted failure returns before info changes, leaving the old brightness in
  // force.
  const auto failure = brightnessFailures.find(++brightness_calls_);
  if (failure != brightnessFailures.end()) {
    return failure->second;
  }
  info.brightness = static_cast<std::int32_t>(brightness);
  return kResultOk;
}

std::int32_t FakeSensor::SetContrast(std::uint32_t contrast) {
  calls.push_back("SetContrast " + std::to_string(contrast));
  const auto failure = contrastFailures.find(++contrast_calls_);
  if (failure != contrastFailures.end()) {
    return failure->second;
  }
  info.contrast = static_cast<std::int32_t>(contrast);
  return kResultOk;
}

std::int32_t FakeSensor::SetGain(std::int32_t gain) {
  calls.push_back("SetGain " + std::to_string(gain));
  const auto failure = gainFailures.find(++gain_calls_);
  if (failure != gainFailures.end()) {
    return failure->second;
  }
  info.gain = gain;
  return kResultOk;
}

std::int32_t FakeSensor::SetOption(std::uint32_t option, std::uint32_t value) {
  calls.push_back("SetOption " + std::to_string(option) + " " + std::to_string(value));
  // Option 0 is the one whose value is kept for tests to read; the others leave just their log
  // entry.
  if (option == 0) {
    fingerWait = value;
  }
  return kResultOk;
}

std::int32_t FakeSensor::PrepareSensor() {
  calls.emplace_back("PrepareSensor");
  return prepareResult;
}

// Unlike the reserved slots below, a call here is logged with its argument and does not fail the
// test.
std::int32_t FakeSensor::Reserved11(std::int32_t unused) {
  calls.push_back("Reserved11 " + std::to_string(unused));
  return kResultNotSupported;
}

// Nothing else is the dialog's to call.
void* FakeSensor::Destroy(unsigned int) {
  Unexpected("Destroy");
  // Deletes nothing: the fake belongs to the test that declared it.
  return this;
}
std::int32_t FakeSensor::Open(std::uint32_t, std::int32_t) {
  return Unexpected("Open");
}
std::int32_t FakeSensor::GetLastResult() {
  return Unexpected("GetLastResult");
}
std::int32_t FakeSensor::Configure(std::int32_t) {
  return Unexpected("Configure");
}
std::int32_t FakeSensor::Reopen() {
  return Unexpected("Reopen");
}
std::int32_t FakeSensor::Reserved7(std::int32_t, std::int32_t) {
  return Unexpected("Reserved7");
}
std::int32_t FakeSensor::Reserved10(std::int32_t) {
  return Unexpected("Reserved10");
}
std::int32_t FakeSensor::SetExposure(std::int32_t, std::int32_t) {
  return Unexpected("SetExposure");
}
std::int32_t FakeSensor::Reserved14(std::int32_t) {
  return Unexpected("Reserved14");
}
std::int32_t FakeSensor::Reserved15(std::int32_t) {
  return Unexpected("Reserved15");
}
std::uint8_t FakeSensor::GetOption(std::uint32_t) {
  Unexpected("GetOption");
  // The return type is a single byte, so the result code from Unexpected is dropped and 0
  // returned.
  return 0;
}
std::int32_t FakeSensor::Reserved18(std::int32_t) {
  return Unexpected("Reserved18");
}
std::int32_t FakeSensor::GetImageEx(std::uint8_t*, std::uint32_t, SensorWindow) {
  return Unexpected("GetImageEx");
}
std::int32_t FakeSensor::AutoExposure() {
  return Unexpected("AutoExposure");
}
std::int32_t FakeSensor::CaptureWindow(std::uint8_t*, std::uint32_t, SensorWindow, std::uint32_t) {
  return Unexpected("CaptureWindow");
}
std::int32_t FakeSensor::CaptureDC(std::uint8_t*, std::uint32_t, SensorSurfaceHandle, SensorRect*,
                                   std::uint32_t) {
  return Unexpected("CaptureDC");
}
std::int32_t FakeSensor::SetCallback(std::int32_t, CaptureCallback, std::uintptr_t) {
  return Unexpected("SetCallback");
}
std::int32_t FakeSensor::CalibrateExposure() {
  return Unexpected("CalibrateExposure");
}
std::int32_t FakeSensor::Close() {
  return Unexpected("Close");
}
// As in the other slots here that take output pointers, nothing is written through them; a caller
// sees just the result code.
std::int32_t FakeSensor::EnumerateDevices(std::int32_t*, DeviceEntry**) {
  return Unexpected("EnumerateDevices");
}
std::int32_t FakeSensor::GetInfo(std::int32_t, void*) {
  return Unexpected("GetInfo");
}
std::int32_t FakeSensor::GetWordPairA(std::uint32_t*, std::uint32_t*) {
  return Unexpected("GetWordPairA");
}
std::int32_t FakeSensor::SetWordPair(std::uint32_t, std::uint32_t) {
  return Unexpected("SetWordPair");
}
std::int32_t FakeSensor::GetWordPairB(std::uint32_t*, std::uint32_t*) {
  return Unexpected("GetWordPairB");
}
std::int32_t FakeSensor::MonitorFinger(std::int32_t, SensorWindow, std::int32_t) {
  return Unexpected("MonitorFinger");
}
std::int32_t FakeSensor::ReadString(std::int32_t, std::uint32_t, char*) {
  return Unexpected("ReadString");
}
std::int32_t FakeSensor::WriteString(std::int32_t, std::int32_t, const char*) {
  return Unexpected("WriteString");
}
std::int32_t FakeSensor::SetFlags(std::uint32_t, std::uint32_t) {
  return Unexpected("SetFlags");
}
std::int32_t FakeSensor::GetDeviceId(std::int32_t, std::uint32_t*) {
  return Unexpected("GetDeviceId");
}

}  // namespace fpsensor::testing
