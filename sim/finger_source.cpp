#include "sim/finger_source.h"

#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <utility>

namespace fpsensor::sim {
namespace {

// Everything here is integer arithmetic: the same source must draw the same finger on every
// build, and the model also runs where there is no floating point and no maths library.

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

// --- Fixed-point helpers -------------------------------------------------------------------

// Q28: 1 is 2^28. Products of two Q28 values up to about 8 fit in 64 bits.
constexpr std::int64_t kOne28 = std::int64_t{1} << 28;
constexpr std::int64_t kPi28 = 843314857;    // pi
constexpr std::int64_t kLn2Q28 = 186065279;  // ln 2

constexpr std::int64_t Mul28(std::int64_t a, std::int64_t b) {
  return a * b / kOne28;
}

// exp(x) for 0 <= x < 1 by its series.
constexpr std::int64_t ExpSeries28(std::int64_t x) {
  std::int64_t sum = kOne28;
  std::int64_t term = kOne28;
  for (int n = 1; n < 20 && term != 0; ++n) {
    term = Mul28(term, x) / n;
    sum += term;
  }
  return sum;
}

// exp(-a) for 0 <= a < 16: the series at a / 16, squared four times.
constexpr std::int64_t ExpNeg28(std::int64_t a) {
  std::int64_t r = kOne28 * kOne28 / ExpSeries28(a / 16);
  for (int i = 0; i < 4; ++i) {
    r = Mul28(r, r);
  }
  return r;
}

// cos(x), any x, reduced to [-pi, pi] and summed as a series.
constexpr std::int64_t Cos28(std::int64_t x) {
  const std::int64_t twoPi = 2 * kPi28;
  x %= twoPi;
  x = x > kPi28 ? x - twoPi : (x < -kPi28 ? x + twoPi : x);
  const std::int64_t x2 = Mul28(x, x);
  std::int64_t sum = kOne28;
  std::int64_t term = kOne28;
  for (int n = 2; n < 40 && term != 0; n += 2) {
    term = -Mul28(term, x2) / (std::int64_t{n} * (n - 1));
    sum += term;
  }
  return sum;
}

constexpr std::int64_t Sin28(std::int64_t x) {
  return Cos28(x - kPi28 / 2);
}

static_assert(Cos28(0) == kOne28);
static_assert(Cos28(kPi28) < -kOne28 + 64 && Cos28(kPi28) > -kOne28 - 64);
static_assert(ExpNeg28(kOne28) > 98751800 && ExpNeg28(kOne28) < 98752000);  // 1/e

// The angle of (x, y), both within +-2^12, in 2^-24 turns, in [-2^23, 2^23], found by rotating
// the vector onto the positive x axis in steps of atan(2^-i). Fourteen steps leave an error of
// well under a hundredth of a degree.
constexpr std::int32_t kAtanSteps[] = {2097152, 1238021, 654136, 332050, 166669, 83416, 41718,
                                       20860,   10430,   5215,   2608,   1304,   652,   326};
constexpr std::int32_t kHalfTurn24 = 1 << 23;

constexpr std::int32_t Angle24(std::int32_t x, std::int32_t y) {
  if (x == 0 && y == 0) {
    return 0;
  }
  std::int32_t angle = 0;
  // Bring the vector into the right half-plane first, where the steps converge.
  if (x < 0) {
    angle = y >= 0 ? kHalfTurn24 : -kHalfTurn24;
    x = -x;
    y = -y;
  }
  // The rotations lengthen the vector by about 1.65: 2^12 * 2^17 * 1.65 stays within 32 bits.
  x *= 1 << 17;
  y *= 1 << 17;
#pragma GCC unroll 14
  for (int i = 0; i < static_cast<int>(std::size(kAtanSteps)); ++i) {
    // Rotate towards the axis: v or -v as the vector lies above or below it, as (v ^ s) - s
    // with s = 0 or -1, which needs neither a branch nor a multiply.
    const std::int32_t s = y >> 31;
    const std::int32_t nx = x + (((y >> i) ^ s) - s);
    y -= ((x >> i) ^ s) - s;
    x = nx;
    angle += (kAtanSteps[i] ^ s) - s;
  }
  return angle;
}

// Within a hundredth of a degree: an eighth of a turn, a half, a quarter back.
static_assert(Angle24(1, 1) > 2097152 - 400 && Angle24(1, 1) < 2097152 + 400);
static_assert(Angle24(-1, 0) > kHalfTurn24 - 400 && Angle24(-1, 0) < kHalfTurn24 + 400);
static_assert(Angle24(0, -5) > -4194304 - 400 && Angle24(0, -5) < -4194304 + 400);

// 3t^2 - 2t^3 for t in Q16, clamped to [0, 1]. Written with 32 x 32-bit multiplies where the
// operands fit, which the 32-bit build does in one instruction each.
constexpr std::uint32_t SmoothStep16(std::int32_t t) {
  const auto c = static_cast<std::uint32_t>(t < 0 ? 0 : (t > 65536 ? 65536 : t));
  const std::uint64_t square = std::uint64_t{c} * c;  // at most 2^32
  return static_cast<std::uint32_t>((square * (3 * 65536 - 2 * c)) >> 32);
}

// --- Drawing (once, when the source is built) ----------------------------------------------

// Ridges are grown on a grid of every other output pixel in both directions and then
// interpolated up: a quarter of the work, and ridges of a 9-pixel period still have 4.5 grid
// points each. Grid point (gx, gy) is output pixel (2 gx, 2 gy).
constexpr int kGridWidth = (kOutWidth + 1) / 2;
constexpr int kGridHeight = (kOutHeight + 1) / 2;
constexpr int kGridCount = kGridWidth * kGridHeight;

constexpr int kOrientations = 24;  // the orientation field is quantised to this many kernels
constexpr std::uint8_t kNoKernel = 0xFF;
constexpr int kKernelRadius = 3;  // grid points
constexpr int kKernelSide = 2 * kKernelRadius + 1;
// Kernel rows are stored eight taps wide, the last one 0, so that a row is one vector multiply.
constexpr int kKernelStride = 8;
constexpr int kTaps = kKernelSide * kKernelStride;
constexpr int kGrowthPasses = 9;

// The field: Q12, ridges towards +4096, valleys towards -4096. Kernel taps: Q14.
constexpr std::int32_t kFieldOne = 4096;
constexpr int kTapShift = 14;

// The finger, in output pixels: an ellipse whose tip lies inside the image and whose base runs
// off its bottom.
constexpr std::int64_t kFingerX = 130;
constexpr std::int64_t kFingerY = 172;
constexpr std::int64_t kFingerHalfWidth = 116;
constexpr std::int64_t kFingerHalfHeight = 162;
// Ridges grow a kernel's reach (6 output pixels) beyond the finger's edge.
constexpr std::int64_t kReachHalfWidth = kFingerHalfWidth + std::int64_t{2} * kKernelRadius;

// A loop: the core above the middle, the delta low on one side.
constexpr std::int32_t kCoreX = 125;
constexpr std::int32_t kCoreY = 140;
constexpr std::int32_t kDeltaX = 65;
constexpr std::int32_t kDeltaY = 225;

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

 private:
  std::uint32_t state_;
};

// The finger's offsets from its middle at output pixel (x, y), scaled so that the edge is a
// circle: below 2^15 each within the image, so their squares sum to less than 2^32.
struct Offsets {
  std::uint32_t dx, dy;
};

Offsets FingerOffsets(std::int32_t x, std::int32_t y) {
  constexpr auto kMiddleX = static_cast<std::int32_t>(kFingerX);
  constexpr auto kMiddleY = static_cast<std::int32_t>(kFingerY);
  const auto across = static_cast<std::uint32_t>(x < kMiddleX ? kMiddleX - x : x - kMiddleX);
  const auto along = static_cast<std::uint32_t>(y < kMiddleY ? kMiddleY - y : y - kMiddleY);
  return {across * static_cast<std::uint32_t>(kFingerHalfHeight),
          along * static_cast<std::uint32_t>(kFingerHalfWidth)};
}

// The finger's squared elliptical radius at output pixel (x, y) in Q16: 0 at its middle, 65536
// on the edge of its area and beyond.
std::int32_t FingerRadius2(std::int32_t x, std::int32_t y) {
  const Offsets d = FingerOffsets(x, y);
  constexpr std::int64_t kEdge =
      kFingerHalfWidth * kFingerHalfWidth * kFingerHalfHeight * kFingerHalfHeight;
  // Multiplying by the edge's reciprocal (2^48 / kEdge) saves a 64-bit division per pixel. The
  // reciprocal fits 32 bits, so this is one 32 x 32-bit multiply, cheap in the 32-bit build too.
  constexpr auto kInverse =
      static_cast<std::uint32_t>(((std::int64_t{1} << 48) + kEdge - 1) / kEdge);
  const std::uint64_t r2 = (std::uint64_t{d.dx * d.dx + d.dy * d.dy} * kInverse) >> 32;
  return static_cast<std::int32_t>(r2 < 65536 ? r2 : 65536);
}

bool WithinReach(std::int32_t x, std::int32_t y) {
  // The same ellipse, scaled up by the reach.
  const Offsets d = FingerOffsets(x, y);
  constexpr std::int64_t kEdge =
      kReachHalfWidth * kReachHalfWidth * kFingerHalfHeight * kFingerHalfHeight;
  return d.dx * d.dx + d.dy * d.dy < kEdge;
}

// The kernel for the ridge direction at output pixel (x, y): half the angle seen from the core
// less half the angle seen from the delta, modulo a half turn, to the nearest of kOrientations.
std::uint8_t OrientationAt(std::int32_t x, std::int32_t y) {
  const std::int32_t turns = Angle24(x - kCoreX, y - kCoreY) - Angle24(x - kDeltaX, y - kDeltaY);
  // Half the difference modulo a half turn, as a share of a half turn, is the difference modulo
  // a whole turn as a share of a turn.
  const std::uint32_t share = static_cast<std::uint32_t>(turns) & 0xFFFFFF;  // times 24: 29 bits
  return static_cast<std::uint8_t>(((share * kOrientations + (1 << 23)) >> 24) % kOrientations);
}

struct Kernels {
  std::int16_t taps[kOrientations * kTaps];
};

// Even Gabor kernels, one per quantised ridge direction: tuned to the ridge period (4.5 grid
// points) across the ridges, longer along them, with no response to a flat field and unit
// response to ridges of the tuned period and direction. Q14 taps, kTaps per orientation.
constexpr Kernels MakeKernels() {
  Kernels kernels{};
  for (int o = 0; o < kOrientations; ++o) {
    const std::int64_t along = kPi28 * o / kOrientations;
    const std::int64_t nx = -Sin28(along);
    const std::int64_t ny = Cos28(along);
    std::int64_t envelope[kTaps] = {};
    std::int64_t wave[kTaps] = {};
    std::int64_t envelopeSum = 0;
    std::int64_t dc = 0;
    for (int dy = -kKernelRadius; dy <= kKernelRadius; ++dy) {
      for (int dx = -kKernelRadius; dx <= kKernelRadius; ++dx) {
        const std::int64_t u = dx * nx + dy * ny;
        const std::int64_t v = dx * ny - dy * nx;
        const int at = (dy + kKernelRadius) * kKernelStride + dx + kKernelRadius;
        // Envelope sigmas 1.5 across and 2 along: exp(-u^2 / 4.5 - v^2 / 8).
        envelope[at] = ExpNeg28(Mul28(u, u) * 2 / 9 + Mul28(v, v) / 8);
        // cos(2 pi u / 4.5)
        wave[at] = Cos28(Mul28(u, 2 * kPi28) * 2 / 9);
        envelopeSum += envelope[at];
        dc += Mul28(envelope[at], wave[at]);
      }
    }
    const std::int64_t mean = dc * kOne28 / envelopeSum;
    std::int64_t tap[kTaps] = {};
    std::int64_t response = 0;
    for (int at = 0; at < kTaps; ++at) {
      tap[at] = at % kKernelStride < kKernelSide ? Mul28(envelope[at], wave[at] - mean) : 0;
      response += Mul28(tap[at], wave[at]);
    }
    for (int at = 0; at < kTaps; ++at) {
      const std::int64_t scaled = tap[at] * (std::int64_t{1} << kTapShift);
      const std::int64_t half = scaled >= 0 ? response / 2 : -response / 2;
      kernels.taps[o * kTaps + at] = static_cast<std::int16_t>((scaled + half) / response);
    }
  }
  return kernels;
}

// Worked out by the compiler: nothing of it runs when a source is built.
constexpr Kernels kKernels = MakeKernels();

// Each kernel all but ignores a flat field and stays well inside the accumulator's range.
static_assert([] {
  for (int o = 0; o < kOrientations; ++o) {
    std::int32_t sum = 0;
    std::int32_t magnitude = 0;
    for (int at = 0; at < kTaps; ++at) {
      const std::int32_t t = kKernels.taps[o * kTaps + at];
      sum += t;
      magnitude += t < 0 ? -t : t;
    }
    if (sum < -kTaps || sum > kTaps || magnitude * kFieldOne > (1 << 30)) {
      return false;
    }
  }
  return true;
}());

// Every kernel is point symmetric, tap (dy, dx) equal to tap (-dy, -dx), as its envelope and its
// cosine are even and the fixed-point helpers truncate toward zero; the eighth tap of a row is 0.
// The scalar filter below relies on both.
static_assert([] {
  for (int o = 0; o < kOrientations; ++o) {
    const std::int16_t* t = &kKernels.taps[static_cast<std::size_t>(o) * kTaps];
    for (int ky = 0; ky < kKernelSide; ++ky) {
      for (int kx = 0; kx < kKernelSide; ++kx) {
        const int mirrored = (kKernelSide - 1 - ky) * kKernelStride + (kKernelSide - 1 - kx);
        if (t[ky * kKernelStride + kx] != t[mirrored]) {
          return false;
        }
      }
      for (int kx = kKernelSide; kx < kKernelStride; ++kx) {
        if (t[ky * kKernelStride + kx] != 0) {
          return false;
        }
      }
    }
  }
  return true;
}());

// The field as each pass reads it: a copy with a mirrored border, so the filter needs no edge
// tests.
constexpr int kPaddedWidth = kGridWidth + 2 * kKernelRadius + (kKernelStride - kKernelSide);
constexpr int kPaddedHeight = kGridHeight + 2 * kKernelRadius;
// Above unit gain (1.8), so ridges rise to full height at the clip.
constexpr std::int32_t kGrowth256 = 461;

// A filter's sum, amplified and clipped: the field's next value.
std::int16_t Grown(std::int32_t acc) {
  const std::int32_t v = ((acc >> kTapShift) * kGrowth256) >> 8;
  return static_cast<std::int16_t>(v > kFieldOne ? kFieldOne : (v < -kFieldOne ? -kFieldOne : v));
}

#if !defined(__SSE2__)
// One tap of the window and its mirror image, for the kernel of orientation kO: the two samples
// are added before the one multiply, by a constant, and a zero tap costs nothing.
template <int kO, int kPair>
std::int32_t PairTerm(const std::int16_t* w) {
  constexpr int kY = kPair / kKernelSide;
  constexpr int kX = kPair % kKernelSide;
  constexpr std::int32_t kTap = kKernels.taps[kO * kTaps + kY * kKernelStride + kX];
  if constexpr (kTap == 0) {
    return 0;
  } else {
    constexpr int kNear = kY * kPaddedWidth + kX;
    constexpr int kFar = (kKernelSide - 1 - kY) * kPaddedWidth + (kKernelSide - 1 - kX);
    return kTap * (w[kNear] + w[kFar]);
  }
}

// The filter's sum over the window at w: the same integer as summed tap by tap, with half the
// multiplies.
template <int kO, int... kPairs>
std::int32_t WindowSum(const std::int16_t* w, std::integer_sequence<int, kPairs...> /*pairs*/) {
  constexpr int kCentre = kKernelRadius * kKernelStride + kKernelRadius;
  constexpr std::int32_t kCentreTap = kKernels.taps[kO * kTaps + kCentre];
  const std::int32_t centre = kCentreTap * w[kKernelRadius * kPaddedWidth + kKernelRadius];
  return (centre + ... + PairTerm<kO, kPairs>(w));
}

// One pass of the filter along a run of `count` grid points of one row whose ridges all run in
// direction kO, the first with its window at `window`.
template <int kO>
void FilterRun(const std::int16_t* window, std::int16_t* field, int count) {
  constexpr auto kPairs = std::make_integer_sequence<int, kKernelSide * kKernelSide / 2>{};
  for (int i = 0; i < count; ++i) {
    field[i] = Grown(WindowSum<kO>(window + i, kPairs));
  }
}

using RunFilter = void (*)(const std::int16_t*, std::int16_t*, int);

struct RunFilters {
  RunFilter of[kOrientations];
};

template <int... kO>
constexpr RunFilters MakeRunFilters(std::integer_sequence<int, kO...> /*orientations*/) {
  return {{&FilterRun<kO>...}};
}

constexpr RunFilters kRunFilters = MakeRunFilters(std::make_integer_sequence<int, kOrientations>{});
#endif

// A row or column index reflected into [0, n) about the first and last ones.
int Mirror(int v, int n) {
  return v < 0 ? -v : (v >= n ? 2 * n - 2 - v : v);
}

// Grows ridges from noise: each pass filters the field with the kernel of the local ridge
// direction, amplifies and clips it, until ridges of the tuned period follow the direction field
// everywhere; where the field cannot be followed smoothly, ridges end and fork as real ones do.
// Ridges grow only over the finger's area and a kernel's reach around it; elsewhere the field
// stays 0. Fills `field` (kGridCount values, Q12) in grid layout; false when its scratch space
// could not be allocated.
bool GrowRidges(std::uint32_t seed, std::int16_t* field) {
  const std::unique_ptr<std::uint8_t[]> kernelAt(new (std::nothrow) std::uint8_t[kGridCount]);
  if (!kernelAt) {
    return false;
  }
  Random random(seed);
  for (int gy = 0; gy < kGridHeight; ++gy) {
    for (int gx = 0; gx < kGridWidth; ++gx) {
      const int here = gy * kGridWidth + gx;
      if (!WithinReach(2 * gx, 2 * gy)) {
        kernelAt[here] = kNoKernel;
        field[here] = 0;
        continue;
      }
      kernelAt[here] = OrientationAt(2 * gx, 2 * gy);
      field[here] =
          static_cast<std::int16_t>(static_cast<std::int32_t>(random.Next() >> 19) - kFieldOne);
    }
  }
  const std::unique_ptr<std::int16_t[]> padded(
      new (std::nothrow) std::int16_t[std::size_t{kPaddedWidth} * kPaddedHeight]);
  if (!padded) {
    return false;
  }
  for (int pass = 0; pass < kGrowthPasses; ++pass) {
    for (int y = 0; y < kPaddedHeight; ++y) {
      const std::int16_t* from =
          field + std::ptrdiff_t{Mirror(y - kKernelRadius, kGridHeight)} * kGridWidth;
      const int rowStart = y * kPaddedWidth;
      std::int16_t* to = &padded[rowStart];
      for (int x = 0; x < kKernelRadius; ++x) {
        to[x] = from[kKernelRadius - x];
        to[kKernelRadius + kGridWidth + x] = from[kGridWidth - 2 - x];
      }
      for (int x = 0; x < kGridWidth; ++x) {
        to[kKernelRadius + x] = from[x];
      }
      // The column past the mirrored border meets only 0 taps.
      to[kPaddedWidth - 1] = 0;
    }
    for (int gy = 0; gy < kGridHeight; ++gy) {
      const int row = gy * kGridWidth;
#if defined(__SSE2__)
      // Where the compiler has vector instructions it makes each kernel row of eight taps one
      // vector multiply, which beats anything below.
      for (int gx = 0; gx < kGridWidth; ++gx) {
        if (kernelAt[row + gx] == kNoKernel) {
          continue;
        }
        const std::int16_t* k = &kKernels.taps[std::size_t{kernelAt[row + gx]} * kTaps];
        const std::int16_t* w = &padded[gy * kPaddedWidth + gx];  // the window's first tap
        std::int32_t acc = 0;
        for (int ky = 0; ky < kKernelSide; ++ky, k += kKernelStride, w += kPaddedWidth) {
          for (int kx = 0; kx < kKernelStride; ++kx) {
            acc += k[kx] * w[kx];
          }
        }
        field[row + gx] = Grown(acc);
      }
#else
      // Without them (the 32-bit build runs on any x86) each run of grid points with the same
      // ridge direction goes through a filter of its own kernel's constant taps.
      for (int gx = 0; gx < kGridWidth;) {
        const std::uint8_t o = kernelAt[row + gx];
        int end = gx + 1;
        while (end < kGridWidth && kernelAt[row + end] == o) {
          ++end;
        }
        if (o != kNoKernel) {
          kRunFilters.of[o](&padded[gy * kPaddedWidth + gx], &field[row + gx], end - gx);
        }
        gx = end;
      }
#endif
    }
  }
  return true;
}

// Ridge depth in output-image layout, 0 to kFullDepth: ridges inside the finger's area, fading
// at its edge and pressed a little less firmly towards it. False when scratch space could not be
// allocated.
bool DrawFinger(std::uint32_t seed, std::uint8_t* drawn) {
  const std::unique_ptr<std::int16_t[]> field(new (std::nothrow) std::int16_t[kGridCount]);
  if (!field || !GrowRidges(seed, field.get())) {
    return false;
  }
  // Contact fades to nothing over the outer 12 % of the radius, from r^2 = 0.7744 on.
  constexpr std::int32_t kFadeFrom2 = 88 * 88 * 65536 / 10000;
  for (int y = 0; y < kOutHeight; ++y) {
    for (int x = 0; x < kOutWidth; ++x) {
      std::uint8_t& out = drawn[y * kOutWidth + x];
      const std::int32_t r2 = FingerRadius2(x, y);
      if (r2 >= 65536) {
        out = 0;
        continue;
      }
      // The grown field between the grid points around this pixel.
      const int gx0 = x / 2;
      const int gy0 = y / 2;
      const int gx1 = x % 2 != 0 && gx0 + 1 < kGridWidth ? gx0 + 1 : gx0;
      const int gy1 = y % 2 != 0 && gy0 + 1 < kGridHeight ? gy0 + 1 : gy0;
      const std::int32_t d = (field[gy0 * kGridWidth + gx0] + field[gy0 * kGridWidth + gx1] +
                              field[gy1 * kGridWidth + gx0] + field[gy1 * kGridWidth + gx1]) /
                             4;
      // Over so narrow a ring the fade can follow r^2 rather than r: no square root.
      // (Inside the ring it is 0; within it the product stays below 2^30.)
      const std::uint32_t fade =
          r2 <= kFadeFrom2 ? 0 : SmoothStep16((r2 - kFadeFrom2) * 65536 / (65536 - kFadeFrom2));
      // Within the fade, contact is 0.8 + 0.2 (1 - r^2): pressed less firmly towards the edge.
      // Both factors are at most 2^16, the contact too.
      const auto contact = static_cast<std::uint32_t>(
          std::uint64_t{65536 - fade} * static_cast<std::uint32_t>(52429 + (65536 - r2) / 5) >> 16);
      // Ridges with rounded flanks rather than the grown field's hard steps: a smooth step
      // from -0.7 to 0.7.
      const std::uint32_t ridge = SmoothStep16((d * 10 + 7 * kFieldOne) * 8 / 7);
      out = static_cast<std::uint8_t>(
          (std::uint64_t{ridge} * contact * FingerSource::kFullDepth + (std::uint64_t{1} << 31)) >>
          32);
    }
  }
  return true;
}

// --- Shading (every frame) -----------------------------------------------------------------

// The light reaching the sensor doubles every kDoublingSteps steps that the exposure register
// lies below kDarkExposure, and grows in proportion to the gain register.
constexpr std::int32_t kDarkExposure = 310;
constexpr std::int64_t kDoublingSteps = 40;
// Sixteenths of a raw sample (13.75) at kDarkExposure and gain 30.
constexpr std::int64_t kFaintestLight16 = 220;
constexpr std::int32_t kReferenceGain = 30;
constexpr std::int32_t kDarkLevel = 8;  // the light a sample swallows before it rises
// A ridge in full contact passes (256 - kRidgeAbsorption) / 256 of the light.
constexpr std::int32_t kRidgeAbsorption = 192;

struct LightTable {
  std::int32_t light16[kDarkExposure + 1];  // by steps below kDarkExposure, at gain 30
};

constexpr LightTable MakeLightTable() {
  LightTable table{};
  for (std::int64_t s = 0; s <= kDarkExposure; ++s) {
    const std::int64_t fraction = ExpSeries28((s % kDoublingSteps) * kLn2Q28 / kDoublingSteps);
    table.light16[s] = static_cast<std::int32_t>(
        ((kFaintestLight16 * fraction << (s / kDoublingSteps)) + kOne28 / 2) >> 28);
  }
  return table;
}

constexpr LightTable kLight = MakeLightTable();
static_assert(kLight.light16[0] == 220 && kLight.light16[40] == 440 &&
              kLight.light16[kDarkExposure] == 47359);

}  // namespace

FingerSource::FingerSource(std::uint32_t seed)
    : depth_(new (std::nothrow) std::uint8_t[kRawFrameSize]()),
      drawn_(new (std::nothrow) std::uint8_t[std::size_t{kOutWidth} * kOutHeight]()),
      noise_(new (std::nothrow) std::uint8_t[kNoiseLength]) {
  // Without exceptions (in the kernel) a failed allocation gives nullptr: not Ready() then.
  if (!depth_ || !drawn_ || !noise_) {
    return;
  }
  // Each value the sum of two uniform draws from 0 to 3: small, centred, and rarely the extremes.
  std::uint32_t noise = 0x6A09E667u;
  for (std::size_t i = 0; i < kNoiseLength; ++i) {
    noise ^= noise << 13;
    noise ^= noise >> 17;
    noise ^= noise << 5;
    noise_[i] = static_cast<std::uint8_t>((noise & 3) + ((noise >> 2) & 3));
  }
  if (!DrawFinger(seed, drawn_.get())) {
    return;
  }
  // Each raw sample takes the drawing where the conversion will put it, between the two nearest
  // output columns (positions in 1/1024 of a column).
  for (std::uint32_t j = 0; j < kRawLineCount; ++j) {
    // The lines past the last converted one go on with the top row.
    const std::uint32_t line = j < kOutHeight ? j : kOutHeight - 1;
    const std::uint8_t* row = &drawn_[std::size_t{kOutHeight - 1 - line} * kOutWidth];
    const auto start = static_cast<std::int32_t>(LineStart(line));
    // Below 2^21, and the position difference times 1024 below 2^29: one 32 x 32-bit multiply.
    const auto inverse =
        static_cast<std::int32_t>((0x80000000u + LineIncrement(line) - 1) / LineIncrement(line));
    for (std::uint32_t s = 0; s < kRawLineLength; ++s) {
      const std::size_t offset = std::size_t{j} * kRawLineLength + s;
      if (offset >= kRawFrameSize) {
        break;
      }
      // A multiply by the increment's reciprocal rather than a division per sample.
      const std::int32_t difference = (static_cast<std::int32_t>(s) * 1000 - start) * 1024;
      const auto i = static_cast<std::int32_t>((std::int64_t{difference} * inverse) >> 31);
      std::int32_t x = (kOutWidth - 1) * 1024 - i;
      x = x < 0 ? 0 : (x > (kOutWidth - 1) * 1024 ? (kOutWidth - 1) * 1024 : x);
      const int x0 = x >> 10;
      const int x1 = x0 + 1 < kOutWidth ? x0 + 1 : x0;
      const std::int32_t f = x & 1023;
      depth_[offset] = static_cast<std::uint8_t>((row[x0] * (1024 - f) + row[x1] * f + 512) >> 10);
    }
  }
  ready_ = true;
}

FingerSource::~FingerSource() = default;

bool FingerSource::Ready() const {
  return ready_;
}

// Sixteenths of a raw sample: the light where nothing touches the sensor. At most about 400,000
// (gain register 255), so Render's products stay within 32 bits.
std::int32_t FingerSource::Light16(const SensorState& state) {
  const std::int32_t exposure =
      state.registers[kRegExposureHigh] << 8 | state.registers[kRegExposureLow];
  const std::int32_t steps = exposure < kDarkExposure ? kDarkExposure - exposure : 0;
  return kLight.light16[steps] * state.registers[kRegGain] / kReferenceGain;
}

std::uint8_t FingerSource::Depth(std::size_t offset) const {
  return ready_ && offset < kRawFrameSize ? depth_[offset] : 0;
}

std::uint8_t FingerSource::DrawnDepth(int row, int column) const {
  if (!ready_ || row < 0 || row >= kOutHeight || column < 0 || column >= kOutWidth) {
    return 0;
  }
  return drawn_[static_cast<std::size_t>(row) * kOutWidth + column];
}

void FingerSource::Render(std::uint8_t* frame, std::size_t size, const SensorState& state) {
  const std::size_t n = size < kRawFrameSize ? size : kRawFrameSize;
  if (!ready_) {
    std::memset(frame, 0, n);
    return;
  }
  const std::int32_t light = Light16(state);
  // The raw sample for each depth and noise value (8 slots a depth, 7 used), clipped: the loop
  // below is then one look-up per sample.
  std::uint8_t shade[256 * 8];
  for (std::int32_t d = 0; d < 256; ++d) {
    const std::int32_t passed = 256 - d * kRidgeAbsorption / kFullDepth;
    const std::int32_t level = light * passed / (16 * 256) - kDarkLevel;
    for (std::int32_t j = 0; j < 7; ++j) {
      std::int32_t v = level + j - 3;
      v = v < 0 ? 0 : (v > 255 ? 255 : v);
      shade[d * 8 + j] = static_cast<std::uint8_t>(255 - v);
    }
  }
  // Noise different in every frame and the same for the same frame number, read in runs that
  // end where the noise wraps around.
  std::size_t position = ((state.framesBegun * 2654435761u) >> 16) % kNoiseLength;
  const std::uint8_t* depth = depth_.get();
  const bool finger = state.fingerByte == 1;
  for (std::size_t at = 0; at < n;) {
    const std::size_t run = n - at < kNoiseLength - position ? n - at : kNoiseLength - position;
    const std::uint8_t* noise = &noise_[position];
    std::uint8_t* out = frame + at;
    if (finger) {
      // Three pointers walking together: few enough registers for the 32-bit build to keep them
      // all, and four samples a turn.
      const std::uint8_t* d = depth + at;
      const std::uint8_t* end = out + run;
#pragma GCC unroll 4
      for (; out != end; ++out, ++d, ++noise) {
        *out = shade[*d * 8u + *noise];
      }
    } else {
      // No finger: the background, the light where nothing touches the sensor.
      for (std::size_t i = 0; i < run; ++i) {
        out[i] = shade[noise[i]];
      }
    }
    at += run;
    position = 0;
  }
}

}  // namespace fpsensor::sim
