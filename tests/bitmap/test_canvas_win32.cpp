#include <windows.h>

#include <cstddef>
#include <cstring>

#include "test_canvas.h"

namespace fpsensor::testing {
namespace {

constexpr COLORREF kMarker = RGB(0xF0, 0x80, 0x10);
constexpr DWORD kMarkerPixel = 0x00F08010;  // the same as a 32-bit DIB pixel: 0x00RRGGBB

// Lets queued messages (show, paint) run so that they do not repaint over a test's drawing.
void PumpMessages() {
  MSG message;
  while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&message);
    DispatchMessageA(&message);
  }
}

const char* WindowClass() {
  static const char* const name = [] {
    WNDCLASSA windowClass{};
    windowClass.lpfnWndProc = DefWindowProcA;
    windowClass.hInstance = GetModuleHandleA(nullptr);
    windowClass.lpszClassName = "FpsensorBitmapTestWindow";
    // No background brush: nothing of the system's paints over what a test drew.
    windowClass.hbrBackground = nullptr;
    RegisterClassA(&windowClass);
    return windowClass.lpszClassName;
  }();
  return name;
}

}  // namespace

struct Canvas::Impl {
  Impl(int width, int height) : dc(CreateCompatibleDC(nullptr)) {
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;  // top row first, as the tests read
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* pixels = nullptr;
    bitmap = CreateDIBSection(dc, &info, DIB_RGB_COLORS, &pixels, nullptr, 0);
    bits = static_cast<DWORD*>(pixels);
    previous = SelectObject(dc, bitmap);
    count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  }
  ~Impl() {
    SelectObject(dc, previous);
    DeleteObject(bitmap);
    DeleteDC(dc);
  }

  HDC dc;
  HBITMAP bitmap;
  HGDIOBJ previous;
  DWORD* bits;
  std::size_t count;
};

Canvas::Canvas(int width, int height)
    : width_(width), height_(height), impl_(std::make_unique<Impl>(width, height)) {
  Fill();
}

Canvas::~Canvas() = default;

SensorSurfaceHandle Canvas::context() const {
  return impl_->dc;
}

void Canvas::Fill() {
  GdiFlush();
  for (std::size_t i = 0; i < impl_->count; ++i) {
    impl_->bits[i] = kMarkerPixel;
  }
}

std::vector<int> Canvas::Read() const {
  GdiFlush();
  std::vector<int> levels;
  for (std::size_t i = 0; i < impl_->count; ++i) {
    const DWORD pixel = impl_->bits[i];
    const DWORD blue = pixel & 0xFF;
    const DWORD green = (pixel >> 8) & 0xFF;
    const DWORD red = (pixel >> 16) & 0xFF;
    levels.push_back(blue == green && green == red ? static_cast<int>(blue) : kNotGray);
  }
  return levels;
}

struct TestWindow::Impl {
  HWND window = nullptr;
};

TestWindow::TestWindow(int width, int height)
    : width_(width), height_(height), impl_(std::make_unique<Impl>()) {
  // A pop-up has no frame: its client area is the whole window.
  impl_->window =
      CreateWindowExA(0, WindowClass(), "bitmap test", WS_POPUP | WS_VISIBLE, 0, 0, width, height,
                      nullptr, nullptr, GetModuleHandleA(nullptr), nullptr);
  if (impl_->window != nullptr) {
    UpdateWindow(impl_->window);
    PumpMessages();
    Fill();
  }
}

TestWindow::~TestWindow() {
  if (impl_->window != nullptr) {
    DestroyWindow(impl_->window);
    PumpMessages();
  }
}

SensorWindow TestWindow::handle() const {
  return impl_->window;
}

void TestWindow::Fill() {
  const HDC dc = GetDC(impl_->window);
  const HBRUSH brush = CreateSolidBrush(kMarker);
  const RECT all{0, 0, width_, height_};
  FillRect(dc, &all, brush);
  DeleteObject(brush);
  ReleaseDC(impl_->window, dc);
}

std::vector<int> TestWindow::Read() const {
  // PrintWindow shows only the background under Wine; copying from the window's context gives
  // what is on the screen.
  PumpMessages();
  const Canvas copy(width_, height_);
  const HDC dc = GetDC(impl_->window);
  BitBlt(copy.context(), 0, 0, width_, height_, dc, 0, 0, SRCCOPY);
  ReleaseDC(impl_->window, dc);
  return copy.Read();
}

}  // namespace fpsensor::testing
