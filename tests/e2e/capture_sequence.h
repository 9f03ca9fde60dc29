// One capture sequence run on both paths, in-process and through the driver, so their images can
// be compared byte for byte: each step takes the next recorded frames in the same order.
#pragma once

#include <windows.h>

#include <cstdint>
#include <cstring>

#include "fpsensor.h"

namespace fpsensor::e2e {

inline constexpr int kWidth = 260;
inline constexpr int kHeight = 300;
inline constexpr std::size_t kImageBytes = kWidth * kHeight;

struct CaptureImages {
  std::uint8_t single[kImageBytes];  // GetImageEx
  std::uint8_t timed[kImageBytes];   // CaptureDC with a callback
  std::uint8_t drawn[kImageBytes];   // what CaptureDC drew, read back from the device context
  std::int32_t callbackQuality;      // the quality the callback saw last
};

inline std::int32_t g_lastQuality = -1;

inline int32_t FPSENSOR_CALL RecordQuality(uintptr_t /*user*/, CaptureStatus* status) {
  g_lastQuality = status->quality;
  return 0;
}

// 0 when every step succeeded, else the number of the failed step.
inline int RunCaptureSequence(ISensor& sensor, std::uint32_t contrast, CaptureImages* images) {
  std::memset(images, 0, sizeof *images);
  if (sensor.Open(0, 1) != kResultOk || sensor.SetContrast(contrast) != kResultOk) {
    return 1;
  }
  if (sensor.GetImageEx(images->single, 5000, nullptr) != kResultOk) {
    return 2;
  }
  // A 24-bit DIB section, 1:1 with the image, as the device context to draw into.
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = kWidth;
  info.bmiHeader.biHeight = -kHeight;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HDC dc = CreateCompatibleDC(nullptr);
  HBITMAP bitmap = CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (dc == nullptr || bitmap == nullptr) {
    return 3;
  }
  HGDIOBJ old = SelectObject(dc, bitmap);
  SensorRect rect{0, 0, kWidth, kHeight};
  g_lastQuality = -1;
  int step = 0;
  if (sensor.SetCallback(1, RecordQuality, 0) != kResultOk ||
      sensor.CaptureDC(images->timed, 5000, dc, &rect, 50) != kResultOk) {
    step = 4;
  }
  GdiFlush();
  const auto* pixels = static_cast<const std::uint32_t*>(bits);
  for (std::size_t i = 0; i < kImageBytes; ++i) {
    images->drawn[i] = static_cast<std::uint8_t>(pixels[i] & 0xFF);  // blue of a gray pixel
  }
  images->callbackQuality = g_lastQuality;
  SelectObject(dc, old);
  DeleteObject(bitmap);
  DeleteDC(dc);
  sensor.SetCallback(1, nullptr, 0);
  sensor.Close();
  return step;
}

}  // namespace fpsensor::e2e
