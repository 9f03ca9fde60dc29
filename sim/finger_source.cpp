#include "sim/finger_source.h"

#include <cmath>
#include <iterator>
#include <vector>

namespace fpsensor::sim {
namespace {

// The library's output image and the conversion's sampling of raw line j: raw line j becomes
// output row kOutHeight - 1 - j, and output column kOutWidth - 1 - i is read at position
// start(j) + i * inc(j) of that line, in thousandths of a raw sample.
constexpr int kOutWidth = FingerSource::kImageWidth;
constexpr int kOutHeight = FingerSource::kImageHeight;
constexpr std::uint32_t kLineStep = 7000 / kRawLineCount;
constexpr std::uint32_t kLineSpan = kRawLineLength * 1000;

constexpr std::uint32_t LineStart(std::uint32_t j) {
  return kLineStep * j;
}
constexpr std::uint32_t LineIncrement(std::uint32_t j) {
  return (kLineSpan - 2 * kLineStep * j) / kOutWidth;
}
static_assert(LineStart(299) == 6877 && LineIncrement(0) == 1546 && LineIncrement(299) == 1493);

// --- Drawing (once, floating point) -------------------------------------------------------

constexpr double kPi = 3.14159265358979323846;
constexpr double kRidgePeriod = 9.0;  // output pixels from ridge to ridge
constexpr int kOrientations = 24;     // the orientation field is quantised to this many kernels
constexpr int kKernelRadius = 6;
constexpr int kKernelSide = 2 * kKernelRadius + 1;
constexpr int kGrowthPasses = 9;

// The finger: an ellipse whose tip lies inside the image and whose base runs off its bottom.
constexpr double kFingerX = 130.0;
constexpr double kFingerY = 172.0;
constexpr double kFingerHalfWidth = 116.0;
constexpr double kFingerHalfHeight = 162.0;
constexpr double kEdgeSoftness = 0.12;  // of the radius, over which contact fades to nothing

// A loop: the core above the middle, the delta low on one side.
constexpr double kCoreX = 125.0;
constexpr double kCoreY = 140.0;
constexpr double kDeltaX = 65.0;
constexpr double kDeltaY = 225.0;

class Random {
 public:
  explicit Random(std::uint32_t seed) : state_(seed * 2654435761u + 0x9E3779B9u) {
    state_ = state_ == 0 ? 1 : state_;  // the one state a xorshift never leaves
  }
  std::uint32_t Next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return state_;
  }
  double Uniform() { return (Next() >> 8) * (1.0 / 16777216.0); }  // [0, 1)

 private:
  std::uint32_t state_;
};

double SmoothStep(double edge0, double edge1, double x) {
  double t = (x - edge0) / (edge1 - edge0);
  t = t < 0 ? 0 : (t > 1 ? 1 : t);
  return t * t * (3 - 2 * t);
}

// 0 at the finger's middle, 1 on the edge of its area.
double FingerRadius(double x, double y) {
  const double ex = (x - kFingerX) / kFingerHalfWidth;
  const double ey = (y - kFingerY) / kFingerHalfHeight;
  return std::sqrt(ex * ex + ey * ey);
}

// Ridge direction at a point (radians, modulo pi) from the core and the delta: half the angle
// seen from the core less half the angle seen from the delta.
double RidgeDirection(double x, double y) {
  return 0.5 * (std::atan2(y - kCoreY, x - kCoreX) - std::atan2(y - kDeltaY, x - kDeltaX));
}

// Even Gabor kernels, one per quantised ridge direction: tuned to the ridge period across the
// ridges, longer along them, with no response to a flat field and unit response to ridges of the
// tuned period and direction.
std::vector<float> GaborKernels() {
  constexpr int kTaps = kKernelSide * kKernelSide;
  constexpr double kAcross = 3.0;  // envelope sigmas, output pixels
  constexpr double kAlong = 4.0;
  std::vector<float> kernels(std::size_t{kOrientations} * kTaps);
  for (int o = 0; o < kOrientations; ++o) {
    const double along = kPi * o / kOrientations;
    const double nx = -std::sin(along);
    const double ny = std::cos(along);
    double envelope[kTaps];
    double wave[kTaps];
    double envelopeSum = 0;
    double dc = 0;
    for (int dy = -kKernelRadius; dy <= kKernelRadius; ++dy) {
      for (int dx = -kKernelRadius; dx <= kKernelRadius; ++dx) {
        const double u = dx * nx + dy * ny;
        const double v = dx * ny - dy * nx;
        const int at = (dy + kKernelRadius) * kKernelSide + dx + kKernelRadius;
        envelope[at] = std::exp(-u * u / (2 * kAcross * kAcross) - v * v / (2 * kAlong * kAlong));
        wave[at] = std::cos(2 * kPi * u / kRidgePeriod);
        envelopeSum += envelope[at];
        dc += envelope[at] * wave[at];
      }
    }
    double tap[kTaps];
    double response = 0;
    for (int at = 0; at < kTaps; ++at) {
      tap[at] = envelope[at] * (wave[at] - dc / envelopeSum);
      response += tap[at] * wave[at];
    }
    for (int at = 0; at < kTaps; ++at) {
      kernels[static_cast<std::size_t>(o) * kTaps + at] = static_cast<float>(tap[at] / response);
    }
  }
  return kernels;
}

// Grows ridges from noise: each pass filters the field with the kernel of the local ridge
// direction, amplifies and clips it, until ridges of the tuned period follow the direction field
// everywhere; where the field cannot be followed smoothly, ridges end and fork as real ones do.
// Ridges grow only over the finger's area and a kernel's reach around it; elsewhere the field
// stays 0. Returns values in [-1, 1], ridges positive, in output-image layout.
std::vector<float> GrowRidges(std::uint32_t seed) {
  const std::vector<float> kernels = GaborKernels();
  const std::size_t count = std::size_t{kOutWidth} * kOutHeight;
  // The kernel of each pixel where ridges grow, else null.
  std::vector<const float*> kernelAt(count);
  Random random(seed);
  std::vector<float> field(count);
  constexpr double kReach = 1 + kKernelRadius / kFingerHalfWidth;
  for (int y = 0; y < kOutHeight; ++y) {
    for (int x = 0; x < kOutWidth; ++x) {
      const std::size_t here = static_cast<std::size_t>(y) * kOutWidth + x;
      if (FingerRadius(x, y) >= kReach) {
        continue;
      }
      double a = std::fmod(RidgeDirection(x, y), kPi);
      a = a < 0 ? a + kPi : a;
      const long o = std::lround(a / kPi * kOrientations) % kOrientations;
      kernelAt[here] = &kernels[static_cast<std::size_t>(o) * kKernelSide * kKernelSide];
      field[here] = static_cast<float>(random.Uniform() * 2 - 1);
    }
  }
  // Each pass reads a copy of the field with a mirrored border, so the filter needs no edge
  // tests.
  constexpr int kPaddedWidth = kOutWidth + 2 * kKernelRadius;
  constexpr int kPaddedHeight = kOutHeight + 2 * kKernelRadius;
  std::vector<float> padded(std::size_t{kPaddedWidth} * kPaddedHeight);
  auto mirror = [](int v, int n) { return v < 0 ? -v : (v >= n ? 2 * n - 2 - v : v); };
  constexpr float kGrowth = 1.8f;  // above unit gain, so ridges rise to full height at the clip
  for (int pass = 0; pass < kGrowthPasses; ++pass) {
    for (int y = 0; y < kPaddedHeight; ++y) {
      const float* from =
          &field[static_cast<std::size_t>(mirror(y - kKernelRadius, kOutHeight)) * kOutWidth];
      float* to = &padded[static_cast<std::size_t>(y) * kPaddedWidth];
      for (int x = 0; x < kPaddedWidth; ++x) {
        to[x] = from[mirror(x - kKernelRadius, kOutWidth)];
      }
    }
    for (int y = 0; y < kOutHeight; ++y) {
      for (int x = 0; x < kOutWidth; ++x) {
        const std::size_t here = static_cast<std::size_t>(y) * kOutWidth + x;
        const float* taps = kernelAt[here];
        if (taps == nullptr) {
          continue;
        }
        const float* window = &padded[static_cast<std::size_t>(y) * kPaddedWidth + x];
        float acc = 0;
        for (int ky = 0; ky < kKernelSide; ++ky) {
          const float* row = window + static_cast<std::size_t>(ky) * kPaddedWidth;
          const float* krow = taps + static_cast<std::ptrdiff_t>(ky) * kKernelSide;
          for (int kx = 0; kx < kKernelSide; ++kx) {
            acc += krow[kx] * row[kx];
          }
        }
        acc *= kGrowth;
        field[here] = acc > 1 ? 1 : (acc < -1 ? -1 : acc);
      }
    }
  }
  return field;
}

// Ridge depth in output-image layout, 0 to 1: ridges inside the finger's area, fading at its
// edge and pressed a little less firmly towards it.
std::vector<float> DrawFinger(std::uint32_t seed) {
  std::vector<float> depth = GrowRidges(seed);
  for (int y = 0; y < kOutHeight; ++y) {
    for (int x = 0; x < kOutWidth; ++x) {
      const double radius = FingerRadius(x, y);
      if (radius >= 1) {
        depth[static_cast<std::size_t>(y) * kOutWidth + x] = 0;
        continue;
      }
      const double contact =
          (1 - SmoothStep(1 - kEdgeSoftness, 1, radius)) * (0.8 + 0.2 * (1 - radius * radius));
      float& d = depth[static_cast<std::size_t>(y) * kOutWidth + x];
      // Ridges with rounded flanks rather than the grown field's hard steps.
      d = static_cast<float>(SmoothStep(-0.7, 0.7, d) * contact);
    }
  }
  return depth;
}

// --- Shading (every frame, integers only) -------------------------------------------------

// The light reaching the sensor doubles every kDoublingSteps steps that the exposure register
// lies below kDarkExposure, and grows in proportion to the gain register.
constexpr double kDoublingSteps = 40;
constexpr double kFaintestLight = 13.75;  // raw sample units at kDarkExposure and gain 30
constexpr std::int32_t kReferenceGain = 30;
constexpr std::int32_t kDarkLevel = 8;  // the light a sample swallows before it rises
// A ridge in full contact passes (256 - kRidgeAbsorption) / 256 of the light.
constexpr std::int32_t kRidgeAbsorption = 192;

}  // namespace

FingerSource::FingerSource(std::uint32_t seed)
    : depth_(new std::uint8_t[kRawFrameSize]()),
      drawn_(new std::uint8_t[std::size_t{kOutWidth} * kOutHeight]()) {
  for (std::size_t steps = 0; steps < std::size(light_); ++steps) {
    light_[steps] = static_cast<std::int32_t>(
        std::lround(16 * kFaintestLight * std::exp2(static_cast<double>(steps) / kDoublingSteps)));
  }
  const std::vector<float> drawn = DrawFinger(seed);
  for (std::size_t at = 0; at < drawn.size(); ++at) {
    drawn_[at] = static_cast<std::uint8_t>(std::lround(drawn[at] * kFullDepth));
  }
  // Each raw sample takes the drawing where the conversion will put it, between the two nearest
  // output columns.
  for (std::uint32_t j = 0; j < kRawLineCount; ++j) {
    // The lines past the last converted one go on with the top row.
    const std::uint32_t line = j < kOutHeight ? j : kOutHeight - 1;
    const float* row = &drawn[std::size_t{kOutHeight - 1 - line} * kOutWidth];
    for (std::uint32_t s = 0; s < kRawLineLength; ++s) {
      const std::size_t offset = std::size_t{j} * kRawLineLength + s;
      if (offset >= kRawFrameSize) {
        break;
      }
      const double i = (s * 1000.0 - LineStart(line)) / LineIncrement(line);
      double x = (kOutWidth - 1) - i;
      x = x < 0 ? 0 : (x > kOutWidth - 1 ? kOutWidth - 1 : x);
      const int x0 = static_cast<int>(x);
      const int x1 = x0 + 1 < kOutWidth ? x0 + 1 : x0;
      const double f = x - x0;
      const double d = row[x0] * (1 - f) + row[x1] * f;
      depth_[offset] = static_cast<std::uint8_t>(std::lround(d * kFullDepth));
    }
  }
}

FingerSource::~FingerSource() = default;

// Sixteenths of a raw sample: the light where nothing touches the sensor. At most about 400,000
// (gain register 255), so Render's products stay within 32 bits.
std::int32_t FingerSource::Light16(const SensorState& state) const {
  const std::int32_t exposure =
      state.registers[kRegExposureHigh] << 8 | state.registers[kRegExposureLow];
  const std::int32_t steps = exposure < kDarkExposure ? kDarkExposure - exposure : 0;
  return light_[steps] * state.registers[kRegGain] / kReferenceGain;
}

std::uint8_t FingerSource::Depth(std::size_t offset) const {
  return offset < kRawFrameSize ? depth_[offset] : 0;
}

std::uint8_t FingerSource::DrawnDepth(int row, int column) const {
  if (row < 0 || row >= kOutHeight || column < 0 || column >= kOutWidth) {
    return 0;
  }
  return drawn_[static_cast<std::size_t>(row) * kOutWidth + column];
}

void FingerSource::Render(std::uint8_t* frame, std::size_t size, const SensorState& state) {
  const std::size_t n = size < kRawFrameSize ? size : kRawFrameSize;
  const std::int32_t light = Light16(state);
  // The level of each depth, before noise and clipping.
  std::int32_t level[256];
  for (std::int32_t d = 0; d < 256; ++d) {
    const std::int32_t passed = 256 - d * kRidgeAbsorption / kFullDepth;
    level[d] = light * passed / (16 * 256) - kDarkLevel;
  }
  const bool finger = state.fingerByte == 1;
  // Sensor noise, different in every frame and the same for the same frame number.
  std::uint32_t noise = state.framesBegun * 0x9E3779B9u ^ 0x6A09E667u;
  noise = noise == 0 ? 1 : noise;
  for (std::size_t i = 0; i < n; ++i) {
    noise ^= noise << 13;
    noise ^= noise >> 17;
    noise ^= noise << 5;
    const std::int32_t jitter =
        static_cast<std::int32_t>(noise & 3) + static_cast<std::int32_t>((noise >> 2) & 3) - 3;
    std::int32_t v = (finger ? level[depth_[i]] : level[0]) + jitter;
    v = v < 0 ? 0 : (v > 255 ? 255 : v);
    frame[i] = static_cast<std::uint8_t>(255 - v);
  }
}

}  // namespace fpsensor::sim
