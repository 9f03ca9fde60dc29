#include "sim/finger_source.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "imaging/frame_conversion.h"
#include "imaging/image_statistics.h"
#include "sim/sim_driver_port.h"
#include "usb/usb_channel.h"

namespace fpsensor::sim {
namespace {

constexpr int kWidth = imaging::kOutWidth;
constexpr int kHeight = imaging::kOutHeight;

// The exposure register value the library asks for at a brightness and gain.
std::uint32_t ExposureFor(int gain, int brightness) {
  return gain == 1 ? 300 - static_cast<std::uint32_t>(std::sqrt(brightness) * 30.0)
                   : 300 - 3 * static_cast<std::uint32_t>(brightness);
}
std::uint32_t GainRegister(int gain) {
  return gain == 2 ? 30 : 60;
}

// Raw samples that the conversion reads: lines 0 to 299, samples 6 to 394 of each.
template <typename F>
void ForEachUsedSample(const std::vector<std::uint8_t>& raw, F&& f) {
  for (std::size_t j = 0; j < 300; ++j) {
    for (std::size_t s = 6; s <= 394; ++s) {
      f(raw[j * kRawLineLength + s]);
    }
  }
}

struct Measures {
  std::int32_t deviation = 0;
  std::int32_t quality = 0;
};

// A device at index 0 showing the synthetic finger, reached as the library reaches it: through a
// channel, frames checked against their tag, converted by the library's kernel.
class FingerFramesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_.PlugFinger(0);
    ASSERT_EQ(channel_.OpenDevice(0), ChannelStatus::Ok);
    converter_->SetContrastFactor(1.2F);  // the default contrast of 20
  }

  void Expose(int gain, int brightness) {
    ASSERT_EQ(channel_.WriteGain(GainRegister(gain)), ChannelStatus::Ok);
    ASSERT_EQ(channel_.WriteExposure(ExposureFor(gain, brightness)), ChannelStatus::Ok);
  }
  void SetFinger(std::uint8_t byte) {
    sim_.With([&](SimModel& m) { m.State(0).fingerByte = byte; });
  }
  void Read() { ASSERT_EQ(channel_.ReadFrame(raw_.data(), raw_.size()), ChannelStatus::Ok); }
  void Convert(const imaging::ConversionOptions& options = {}) {
    ASSERT_EQ(converter_->Convert(raw_.data(), image_.data(), options), 300u);
  }
  Measures Measure() {
    Measures m;
    std::int32_t mean = 0;
    m.deviation = imaging::ComputeDeviation(kWidth, kHeight, image_.data(), &mean);
    m.quality = imaging::ComputeQuality(kWidth, kHeight, image_.data());
    return m;
  }
  Measures Capture(int gain, int brightness) {
    Expose(gain, brightness);
    Read();
    Convert();
    return Measure();
  }
  std::vector<std::uint8_t> Served() {
    return sim_.With([](SimModel& m) {
      return std::vector<std::uint8_t>(m.LastFrame(0), m.LastFrame(0) + kRawFrameSize);
    });
  }

  ScopedSimulator sim_;
  UsbChannel channel_;
  std::unique_ptr<imaging::FrameConverter> converter_ = std::make_unique<imaging::FrameConverter>();
  std::vector<std::uint8_t> raw_ = std::vector<std::uint8_t>(kRawFrameSize);
  std::vector<std::uint8_t> image_ = std::vector<std::uint8_t>(std::size_t{kWidth} * kHeight);
};

TEST_F(FingerFramesTest, FramesCarryTheTagAndPassTheSourceCheck) {
  Expose(2, 50);
  for (int frame = 0; frame < 3; ++frame) {
    Read();
    // A frame that failed the check would have come back as all 0xFF, not as served.
    EXPECT_EQ(raw_, Served()) << frame;
    std::uint32_t words[2] = {};
    ASSERT_EQ(channel_.GetFrameTag(words), ChannelStatus::Ok);
    std::uint8_t sent[kFrameTagSize];
    for (std::size_t i = 0; i < kFrameTagSize; ++i) {
      sent[i] = static_cast<std::uint8_t>(words[i / 4] >> (8 * (i % 4)));
    }
    std::uint8_t carried[kFrameTagSize];
    ReadTagFromFrame(raw_.data(), carried);
    EXPECT_EQ(std::memcmp(carried, sent, kFrameTagSize), 0) << frame;
  }
}

// What an exposure sweep finds: at each gain the deviation of the converted image rises to one
// peak and falls again; the best frame scores well, the flat and the saturated ends do not.
TEST_F(FingerFramesTest, ExposureSweepHasOnePeakPerGain) {
  Measures best;
  for (const int gain : {2, 1}) {
    std::vector<Measures> sweep;
    for (int brightness = 0; brightness <= 100; brightness += 10) {
      sweep.push_back(Capture(gain, brightness));
    }
    std::string trace;
    for (const Measures& m : sweep) {
      trace += std::to_string(m.deviation) + "/" + std::to_string(m.quality) + " ";
    }
    SCOPED_TRACE("gain " + std::to_string(gain) + " deviation/quality: " + trace);
    const auto peak = std::max_element(sweep.begin(), sweep.end(),
                                       [](auto& a, auto& b) { return a.deviation < b.deviation; }) -
                      sweep.begin();
    for (std::size_t i = 1; i < sweep.size(); ++i) {
      if (static_cast<std::ptrdiff_t>(i) <= peak) {
        EXPECT_GE(sweep[i].deviation, sweep[i - 1].deviation) << "step " << i;
      } else {
        EXPECT_LE(sweep[i].deviation, sweep[i - 1].deviation) << "step " << i;
      }
    }
    const std::int32_t ends = std::max(sweep.front().deviation, sweep.back().deviation);
    EXPECT_GE(sweep[peak].deviation, ends + 30);
    EXPECT_LE(sweep.front().quality, 5);
    EXPECT_EQ(sweep.back().quality, 0);
    if (gain == 2) {
      // A real peak in the middle of the sweep, not so high that gain 1 would go untried.
      EXPECT_GE(peak, 3);
      EXPECT_LE(peak, 7);
      EXPECT_GE(sweep[peak].deviation, 40);
      EXPECT_LE(sweep[peak].deviation, 90);
    }
    if (sweep[peak].deviation > best.deviation) {
      best = sweep[peak];
    }
  }
  EXPECT_GT(best.quality, 50);
}

TEST_F(FingerFramesTest, RawFramesGoFromFlatToSaturated) {
  struct Case {
    int brightness;
    int minSample;     // every used sample at least this
    int maxSample;     // and at most this
    int minSpread;     // highest less lowest, at least
    double zeroShare;  // share of used samples at 0, at least
  };
  const Case cases[] = {
      {0, 235, 255, 0, 0.0},   // dark and flat
      {50, 0, 255, 150, 0.0},  // the full range in use
      {100, 0, 0, 0, 1.0},     // saturated
  };
  for (const Case& c : cases) {
    Expose(2, c.brightness);
    Read();
    int lo = 255;
    int hi = 0;
    std::size_t zeros = 0;
    std::size_t count = 0;
    ForEachUsedSample(raw_, [&](std::uint8_t v) {
      lo = std::min<int>(lo, v);
      hi = std::max<int>(hi, v);
      zeros += v == 0 ? 1 : 0;
      ++count;
    });
    EXPECT_GE(lo, c.minSample) << c.brightness;
    EXPECT_LE(hi, c.maxSample) << c.brightness;
    EXPECT_GE(hi - lo, c.minSpread) << c.brightness;
    EXPECT_GE(static_cast<double>(zeros) / static_cast<double>(count), c.zeroShare) << c.brightness;
  }
}

TEST_F(FingerFramesTest, LightFollowsTheGainRegisterInProportion) {
  // At one exposure, a larger gain register lets more light through: lower raw samples.
  ASSERT_EQ(channel_.WriteExposure(250), ChannelStatus::Ok);
  double previous = 256;
  for (const std::uint32_t gain : {30u, 45u, 60u, 120u}) {
    ASSERT_EQ(channel_.WriteGain(gain), ChannelStatus::Ok);
    Read();
    double sum = 0;
    std::size_t count = 0;
    ForEachUsedSample(raw_, [&](std::uint8_t v) {
      sum += v;
      ++count;
    });
    const double mean = sum / static_cast<double>(count);
    EXPECT_LT(mean, previous - 5) << gain;
    previous = mean;
  }
}

TEST_F(FingerFramesTest, WithoutAFingerOnlyTheBackgroundShows) {
  Expose(2, 50);
  Read();
  Convert();
  const Measures finger = Measure();
  EXPECT_GT(finger.deviation, 40);
  for (const std::uint8_t byte : {0, 2, 0xFF}) {
    SetFinger(byte);
    Read();
    Convert();
    const Measures empty = Measure();
    EXPECT_LE(empty.deviation, 5) << int{byte};
    EXPECT_EQ(empty.quality, 0) << int{byte};
  }
}

// Pearson correlation of the image with the drawing, the drawing read through `map`.
template <typename Map>
double Correlation(const std::vector<std::uint8_t>& image, const FingerSource& finger, Map map) {
  double n = 0, sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
  for (int row = 2; row < kHeight - 2; ++row) {
    for (int column = 2; column < kWidth - 2; ++column) {
      int r = row;
      int c = column;
      map(r, c);
      const double x = image[static_cast<std::size_t>(row) * kWidth + column];
      const double y = finger.DrawnDepth(r, c);
      n += 1;
      sx += x;
      sy += y;
      sxx += x * x;
      syy += y * y;
      sxy += x * y;
    }
  }
  const double cov = sxy / n - sx / n * sy / n;
  return cov / std::sqrt((sxx / n - sx / n * sx / n) * (syy / n - sy / n * sy / n));
}

TEST_F(FingerFramesTest, ConversionShowsTheDrawingUpright) {
  // Below saturation, unscaled and unsmoothed, the image is the drawing's negative.
  Expose(2, 40);
  Read();
  converter_->SetContrastFactor(1.0F);
  imaging::ConversionOptions plain;
  plain.lineAveraging = false;
  Convert(plain);
  const FingerSource& finger = SharedFingerSource();
  EXPECT_LT(Correlation(image_, finger, [](int&, int&) {}), -0.95);
  // The same image read mirrored, upside down or turned matches far worse.
  EXPECT_GT(Correlation(image_, finger, [](int&, int& c) { c = kWidth - 1 - c; }), -0.5);
  EXPECT_GT(Correlation(image_, finger, [](int& r, int&) { r = kHeight - 1 - r; }), -0.5);
  EXPECT_GT(Correlation(image_, finger,
                        [](int& r, int& c) {
                          r = kHeight - 1 - r;
                          c = kWidth - 1 - c;
                        }),
            -0.5);
  // The fingertip is at the top: the top rows show background, the bottom rows the finger.
  std::int32_t top = 0;
  std::int32_t bottom = 0;
  for (int column = 60; column < 200; ++column) {
    top += finger.DrawnDepth(2, column);
    bottom += finger.DrawnDepth(kHeight - 3, column);
  }
  EXPECT_EQ(top, 0);
  EXPECT_GT(bottom, 140 * FingerSource::kFullDepth / 5);
}

TEST_F(FingerFramesTest, FingerScriptDecidesWhatTheFramesShow) {
  Expose(2, 50);
  sim_.With([](SimModel& m) {
    m.SetFinger(0, false);
    m.ScriptFinger(0, {2, 3});
  });
  const bool expected[] = {false, true, false};
  for (int poll = 0; poll < 3; ++poll) {
    EXPECT_EQ(channel_.ReadFingerState(), expected[poll]) << poll;
    Read();
    Convert();
    EXPECT_EQ(Measure().deviation > 40, expected[poll]) << poll;
  }
}

// Rendering straight from a sensor state.
TEST(FingerSource, NoiseIsSmallAndFollowsTheFrameNumber) {
  FingerSource& finger = SharedFingerSource();
  SensorState state;
  state.fingerByte = 1;
  state.registers[kRegExposureHigh] = 0;
  state.registers[kRegExposureLow] = 150;
  state.registers[kRegGain] = 30;
  auto render = [&](std::uint32_t frameNumber) {
    state.framesBegun = frameNumber;
    std::vector<std::uint8_t> frame(kRawFrameSize + 16, 0x5A);
    finger.Render(frame.data(), kRawFrameSize, state);
    return frame;
  };
  const std::vector<std::uint8_t> first = render(1);
  EXPECT_EQ(render(1), first);
  const std::vector<std::uint8_t> second = render(2);
  std::size_t differing = 0;
  int largest = 0;
  for (std::size_t i = 0; i < kRawFrameSize; ++i) {
    const int d = std::abs(int{first[i]} - int{second[i]});
    differing += d != 0 ? 1 : 0;
    largest = std::max(largest, d);
  }
  EXPECT_GT(differing, kRawFrameSize / 4);
  EXPECT_LE(largest, 6);
  // Nothing beyond the frame is touched.
  EXPECT_TRUE(std::all_of(first.begin() + kRawFrameSize, first.end(),
                          [](std::uint8_t b) { return b == 0x5A; }));
}

TEST(FingerSource, RendersNoMoreThanAskedFor) {
  FingerSource& finger = SharedFingerSource();
  SensorState state;
  state.fingerByte = 1;
  state.registers[kRegExposureLow] = 150;
  state.registers[kRegGain] = 30;
  std::vector<std::uint8_t> frame(kRawFrameSize, 0x5A);
  finger.Render(frame.data(), 1000, state);
  EXPECT_FALSE(
      std::all_of(frame.begin(), frame.begin() + 1000, [](std::uint8_t b) { return b == 0x5A; }));
  EXPECT_TRUE(
      std::all_of(frame.begin() + 1000, frame.end(), [](std::uint8_t b) { return b == 0x5A; }));
}

TEST(FingerSource, SeedPicksTheRidges) {
  const FingerSource& shared = SharedFingerSource();  // seed 1
  const FingerSource same(1);
  const FingerSource other(7);
  std::size_t sameDiffering = 0;
  std::size_t otherDiffering = 0;
  std::size_t ridges = 0;
  for (std::size_t i = 0; i < kRawFrameSize; ++i) {
    sameDiffering += same.Depth(i) != shared.Depth(i) ? 1 : 0;
    otherDiffering += other.Depth(i) != shared.Depth(i) ? 1 : 0;
    ridges += other.Depth(i) > FingerSource::kFullDepth / 2 ? 1 : 0;
  }
  EXPECT_EQ(sameDiffering, 0u);
  EXPECT_GT(otherDiffering, kRawFrameSize / 4);
  // Ridges take a good part of the frame, valleys and the background the rest.
  EXPECT_GT(ridges, kRawFrameSize / 5);
  EXPECT_LT(ridges, kRawFrameSize / 2);
  EXPECT_EQ(other.Depth(kRawFrameSize), 0);
}

// The drawing over the finger's inner part, where contact is firm: blocks a ridge period and a
// half wide each hold a ridge and a valley, and along a row ridges follow each other about nine
// pixels apart. A fault in the drawing arithmetic shows as a patch without ridges or as the
// wrong period, which the frame measures alone can miss.
TEST(FingerSource, RidgesCoverTheFingerAtTheirPeriod) {
  const FingerSource& finger = SharedFingerSource();
  // The finger's ellipse in output pixels, and the part well inside its fading edge.
  const auto inner = [](int row, int column) {
    const double ex = (column - 130) / 116.0;
    const double ey = (row - 172) / 162.0;
    return ex * ex + ey * ey < 0.75 * 0.75;
  };
  constexpr int kBlock = 14;
  std::vector<std::string> flat;
  for (int top = 0; top + kBlock <= kHeight; top += kBlock) {
    for (int left = 0; left + kBlock <= kWidth; left += kBlock) {
      if (!inner(top, left) || !inner(top + kBlock - 1, left + kBlock - 1) ||
          !inner(top, left + kBlock - 1) || !inner(top + kBlock - 1, left)) {
        continue;
      }
      int lo = 255;
      int hi = 0;
      for (int r = top; r < top + kBlock; ++r) {
        for (int c = left; c < left + kBlock; ++c) {
          lo = std::min<int>(lo, finger.DrawnDepth(r, c));
          hi = std::max<int>(hi, finger.DrawnDepth(r, c));
        }
      }
      if (lo > 60 || hi < 180) {
        flat.push_back(std::to_string(top) + "," + std::to_string(left) + ": " +
                       std::to_string(lo) + ".." + std::to_string(hi));
      }
    }
  }
  EXPECT_TRUE(flat.empty()) << flat.size() << " blocks without both a ridge and a valley, first "
                            << (flat.empty() ? std::string() : flat.front());

  // Rising crossings of the half depth per pixel along rows and along columns: for ridges
  // locally straight these are the two components of the ridges' spatial frequency, so together
  // they give the period, whichever way the ridges run.
  const auto crossingRate = [&](bool alongRows) {
    std::size_t crossings = 0;
    std::size_t steps = 0;
    const int lines = alongRows ? kHeight : kWidth;
    const int length = alongRows ? kWidth : kHeight;
    for (int line = 0; line < lines; line += 4) {
      for (int at = 1; at < length; ++at) {
        const int r0 = alongRows ? line : at - 1;
        const int c0 = alongRows ? at - 1 : line;
        const int r1 = alongRows ? line : at;
        const int c1 = alongRows ? at : line;
        if (!inner(r0, c0) || !inner(r1, c1)) {
          continue;
        }
        ++steps;
        crossings += finger.DrawnDepth(r0, c0) < 128 && finger.DrawnDepth(r1, c1) >= 128 ? 1 : 0;
      }
    }
    return static_cast<double>(crossings) / static_cast<double>(steps);
  };
  const double period = 1 / std::hypot(crossingRate(true), crossingRate(false));
  EXPECT_GE(period, 8.0);
  EXPECT_LE(period, 10.5);
}

// One drawing and one set of frames, whichever build renders them: the finger is drawn in
// integer arithmetic only, so the Linux and the 32-bit Windows builds must give the same bytes,
// and both compare against this one constant. Should the drawing change on purpose, the
// constant changes with it, on both builds at once.
TEST(FingerSource, SameBytesOnEveryBuild) {
  std::uint32_t hash = 2166136261u;  // FNV-1a
  const auto add = [&hash](std::uint8_t byte) {
    hash ^= byte;
    hash *= 16777619u;
  };
  FingerSource finger(3);
  for (std::size_t i = 0; i < kRawFrameSize; ++i) {
    add(finger.Depth(i));
  }
  for (int row = 0; row < kHeight; ++row) {
    for (int column = 0; column < kWidth; ++column) {
      add(finger.DrawnDepth(row, column));
    }
  }
  struct Shot {
    std::uint16_t exposure;
    std::uint8_t gain;
    std::uint8_t fingerByte;
    std::uint32_t frameNumber;
  };
  const Shot shots[] = {{150, 30, 1, 1}, {250, 60, 1, 2}, {40, 255, 1, 3}, {200, 30, 0, 4}};
  std::vector<std::uint8_t> frame(kRawFrameSize);
  for (const Shot& shot : shots) {
    SensorState state;
    state.registers[kRegExposureHigh] = static_cast<std::uint8_t>(shot.exposure >> 8);
    state.registers[kRegExposureLow] = static_cast<std::uint8_t>(shot.exposure);
    state.registers[kRegGain] = shot.gain;
    state.fingerByte = shot.fingerByte;
    state.framesBegun = shot.frameNumber;
    finger.Render(frame.data(), frame.size(), state);
    for (const std::uint8_t b : frame) {
      add(b);
    }
  }
  EXPECT_EQ(hash, 196647893u);
}

}  // namespace
}  // namespace fpsensor::sim
