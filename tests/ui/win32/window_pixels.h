// A window's pixels as they are on the screen, for the tests that look at real windows under Wine.
#pragma once

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace fpsensor::testing {

// The whole window or its client area, top row first, 32 bits each; width and height receive
// its size.
inline std::vector<std::uint32_t> WindowPixels(HWND window, bool whole, int& width, int& height) {
  RECT r = {};
  if (whole) {
    GetWindowRect(window, &r);
  } else {
    GetClientRect(window, &r);
  }
  width = r.right - r.left;
  height = r.bottom - r.top;
  std::vector<std::uint32_t> pixels(static_cast<std::size_t>(width) * height);
  HDC source = whole ? GetWindowDC(window) : GetDC(window);
  BITMAPINFO info = {};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  void* bits = nullptr;
  HBITMAP section = CreateDIBSection(source, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  HDC memory = CreateCompatibleDC(source);
  HGDIOBJ old = SelectObject(memory, section);
  BitBlt(memory, 0, 0, width, height, source, 0, 0, SRCCOPY);
  GdiFlush();
  std::memcpy(pixels.data(), bits, pixels.size() * 4);
  SelectObject(memory, old);
  DeleteDC(memory);
  DeleteObject(section);
  ReleaseDC(window, source);
  return pixels;
}

}  // namespace fpsensor::testing
