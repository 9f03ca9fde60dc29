// Surfaces the bitmap tests draw into and read back: a device context over a 32-bit pixel buffer
// (a memory DC with a DIB section on Windows, a SensorSurface elsewhere) and a window with a
// client area (a real window on Windows, which needs an X display under Wine; a
// SensorWindowTarget elsewhere).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "fpsensor.h"

namespace fpsensor::testing {

// What a pixel reads back as: its gray level when blue, green and red agree, else kNotGray.
// Fill marks pixels with a colour that is not gray, so untouched pixels read kNotGray.
inline constexpr int kNotGray = -1;

class Canvas {
 public:
  Canvas(int width, int height);
  ~Canvas();
  Canvas(const Canvas&) = delete;
  Canvas& operator=(const Canvas&) = delete;

  SensorSurfaceHandle context() const;
  int width() const { return width_; }
  int height() const { return height_; }
  // Paints every pixel with the non-gray marker colour.
  void Fill();
  // Gray level (or kNotGray) of every pixel, row by row from the top.
  std::vector<int> Read() const;

 private:
  struct Impl;
  int width_;
  int height_;
  std::unique_ptr<Impl> impl_;
};

class TestWindow {
 public:
  // A window whose client area is width x height pixels.
  TestWindow(int width, int height);
  ~TestWindow();
  TestWindow(const TestWindow&) = delete;
  TestWindow& operator=(const TestWindow&) = delete;

  // Null when no window could be made (on Windows: no display).
  SensorWindow handle() const;
  int width() const { return width_; }
  int height() const { return height_; }
  void Fill();
  // The client area as it shows, read as Canvas::Read does.
  std::vector<int> Read() const;

 private:
  struct Impl;
  int width_;
  int height_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace fpsensor::testing
