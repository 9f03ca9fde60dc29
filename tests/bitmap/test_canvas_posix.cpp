/*
 * Backs Canvas and TestWindow with plain memory, four bytes to a pixel. Constructing either one
 * fills the buffer with the marker; drawing then goes through the surface that context() or
 * handle() leads to, and Read turns each pixel into its gray level or kNotGray, so pixels left
 * undrawn stand out.
 */
#include <cstddef>

#include "test_canvas.h"

namespace fpsensor::testing {
namespace {

// Blue, green, red, unused: far from any gray.
constexpr std::uint8_t kMarker[4] = {0x10, 0x80, 0xF0, 0x5A};

struct Buffer {
  Buffer(int width, int height)
      : bytes(static_cast<std::size_t>(width) * 4 * static_cast<std::size_t>(height)),
        surface{bytes.data(), width, height, width * 4} {}

  void Fill() {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      bytes[i] = kMarker[i % 4];
    }
  }

  std::vector<int> Read() const {
    std::vector<int> levels;
    for (std::size_t i = 0; i < bytes.size(); i += 4) {
      // The fourth byte is not compared. An untouched pixel, 0x10, 0x80, 0xF0, reads as kNotGray.
      const bool gray = bytes[i] == bytes[i + 1] && bytes[i + 1] == bytes[i + 2];
      levels.push_back(gray ? bytes[i] : kNotGray);
    }
    return levels;
  }

  std::vector<std::uint8_t> bytes;
  // Points into bytes, so it must be declared after it, and bytes must not be resized.
  SensorSurface surface;
};

}  // namespace

struct Canvas::Impl : Buffer {
  using Buffer::Buffer;
};

Canvas::Canvas(int width, int height)
    : width_(width), height_(height), impl_(std::make_unique<Impl>(width, height)) {
  Fill();
}

Canvas::~Canvas() = default;

SensorSurfaceHandle Canvas::context() const {
  return &impl_->surface;
}

void Canvas::Fill() {
  impl_->Fill();
}

std::vector<int> Canvas::Read() const {
  return impl_->Read();
}

struct TestWindow::Impl : Buffer {
  // The base is built first, so surface exists when target takes its address.
  Impl(int width, int height) : Buffer(width, height), target{nullptr, &surface} {}
  SensorWindowTarget target;
};

TestWindow::TestWindow(int width, int height)
    : width_(width), height_(height), impl_(std::make_unique<Impl>(width, height)) {
  Fill();
}

TestWindow::~TestWindow() = default;

SensorWindow TestWindow::handle() const {
  return &impl_->target;
}

void TestWindow::Fill() {
  impl_->Fill();
}

std::vector<int> TestWindow::Read() const {
  return impl_->Read();
}

}  // namespace fpsensor::testing
