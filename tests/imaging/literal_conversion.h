// The frame conversion written out the plain way, one pixel at a time, with no tables: what the
// production kernel is checked against byte for byte, and what the benchmark compares it with.
#pragma once

#include <cstdint>

#include "imaging/frame_conversion.h"

namespace fpsensor::imaging::literal {

inline constexpr std::uint32_t kW = 260;
inline constexpr std::uint32_t kH = 300;

// Sample position of pixel i of raw line j, in thousandths of a raw sample.
inline std::uint32_t Position(const RawGeometry& g, std::uint32_t j, std::uint32_t i) {
  const std::uint32_t lineStep = 7000 / g.lineCount;
  const std::uint32_t start = lineStep * j;
  const std::uint32_t inc = (g.lineLength * 1000 - 2 * lineStep * j) / kW;
  return start + i * inc;
}

// Each product is truncated on its own, so the sum can fall one short: a = b = 255 with f = 500
// gives 127 + 127 = 254.
inline std::uint32_t Interpolate(std::uint32_t a, std::uint32_t b, std::uint32_t f) {
  return ((1000 - f) * a) / 1000 + (f * b) / 1000;
}

inline void FillCorners(std::uint8_t* img, std::uint32_t w, std::uint32_t h) {
  struct Corner {
    std::uint32_t row, col, rowNeighbour, colNeighbour, blockRow, blockCol;
  };
  const Corner corners[4] = {
      {0, 0, 1, 1, 1, 1},
      {0, w - 1, 1, w - 2, 1, w - 4},
      {h - 1, 0, h - 2, 1, h - 4, 1},
      {h - 1, w - 1, h - 2, w - 2, h - 4, w - 4},
  };
  for (const Corner& c : corners) {
    const std::uint32_t s = img[c.row * w + c.colNeighbour] + img[c.rowNeighbour * w + c.col];
    const std::uint32_t d = s % 10;
    if (d == 0) {
      img[c.row * w + c.col] = static_cast<std::uint8_t>(s / 2);
    } else {
      // Digits 1 to 9 pick from a 3x3 block inside the border, row by row: d = 6 gives row offset
      // 1, column offset 2.
      const std::uint32_t r = c.blockRow + (d - 1) / 3;
      const std::uint32_t x = c.blockCol + (d - 1) % 3;
      img[c.row * w + c.col] = img[r * w + x];
    }
  }
}

inline std::uint32_t Convert(const std::uint8_t* raw, std::uint8_t* out, const RawGeometry& g,
                             float factor, const ConversionOptions& o) {
  const std::uint32_t mask = o.invert ? 0xFF : 0;
  std::uint32_t converted = 0;
  std::uint32_t j = 0;
  std::uint32_t c = 0;
  for (;;) {
    // Equality stops too: interpolation also reads sample k + 1, which can be the first one after
    // this line.
    if (c + g.lineLength >= g.size) {
      break;
    }
    const std::uint32_t y = o.flip ? kH - 1 - j : j;
    for (std::uint32_t i = 0; i < kW; ++i) {
      const std::uint32_t p = Position(g, j, i);
      const std::uint32_t k = p / 1000;
      const std::uint32_t f = p % 1000;
      std::uint32_t v = Interpolate(raw[c + k], raw[c + k + 1], f);
      v = v ^ mask;
      v = static_cast<std::uint32_t>(static_cast<double>(v) * static_cast<double>(factor));
      const std::uint32_t x = kW - 1 - i;
      if (i > 0 && o.lineAveraging) {
        // x runs downwards, so x + 1 is the pixel just stored and the average carries along the
        // line.
        const std::uint32_t prev = out[y * kW + x + 1];
        v = (prev + v) / 2;
      }
      // The cap follows the averaging: prev 100 and v 400 store 250, where capping first would
      // give 177.
      if (v > 254) {
        v = 254;
      }
      out[y * kW + x] = static_cast<std::uint8_t>(v);
    }
    ++converted;
    if (j == kH - 1) {
      break;
    }
    ++j;
    c = j * g.lineLength;
    if (c > g.size) {
      break;
    }
  }
  // Rows the raw data did not reach keep their old bytes, and corners there are built from them.
  FillCorners(out, kW, kH);
  return converted;
}

}  // namespace fpsensor::imaging::literal
