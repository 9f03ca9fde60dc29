// The capture operations: single captures under the access protocol, and timed captures that wait
// for a finger, then draw each frame and report it to the application's callback until one is
// good enough, the callback stops them or the time runs out.
#include <algorithm>
#include <memory>
#include <new>
#include <optional>

#include "imaging/gray_bitmap.h"
#include "imaging/image_statistics.h"
#include "platform/clock.h"
#include "platform/drawing_surface.h"
#include "platform/driver_port.h"
#include "sensor/callback_call.h"
#include "sensor/sensor_device.h"

namespace fpsensor {
namespace {

// Pause between the two finger questions of a single capture, and after the second.
constexpr std::uint32_t kFingerRetryMs = 100;
constexpr std::uint32_t kMaxThreshold = 100;
constexpr std::uint32_t kImageExThreshold = 50;
// With this time-out and the top threshold, a callback that keeps returning zero keeps the timed
// capture going for as long as it likes.
constexpr std::uint32_t kOpenEndedTimeout = 0xFFFF;
// The quality a frame gets when the callback accepts it.
constexpr std::int32_t kAcceptedQuality = 100;
constexpr std::int32_t kCallbackType = 1;
// What a timed capture's requests may take beyond its time-out: the frame that the capture takes
// once a finger is present even when the wait used up the time. Longer time-outs than the cap
// are bounded by the cap (each port's own limits still apply).
constexpr std::uint32_t kCaptureGraceMs = 250;
constexpr std::uint32_t kMaxCaptureDeadlineMs = 0x7FFFFFFFu - kCaptureGraceMs;

}  // namespace

#if defined(_WIN32) && defined(__i386__)

// The callback runs with the stack pointer kept in EBP, which both conventions preserve, so
// whatever the callback pops is put back. The arguments go on a 16-byte aligned stack.
extern "C" std::int32_t CaptureCallbackThunk(
    CaptureCallback callback, std::uintptr_t userValue,
    CaptureStatus* status) __asm__("fpsensor_capture_callback_thunk");

__asm__(
    ".text\n"
    ".p2align 4\n"
    "fpsensor_capture_callback_thunk:\n"
    "  pushl %ebp\n"
    "  movl %esp, %ebp\n"
    "  andl $-16, %esp\n"
    "  subl $8, %esp\n"
    "  pushl 16(%ebp)\n"  // status
    "  pushl 12(%ebp)\n"  // userValue
    "  call *8(%ebp)\n"   // callback
    "  movl %ebp, %esp\n"
    "  popl %ebp\n"
    "  ret\n");

std::int32_t CallCaptureCallback(CaptureCallback callback, std::uintptr_t userValue,
                                 CaptureStatus* status) {
  return CaptureCallbackThunk(callback, userValue, status);
}

#else

// One calling convention only: the compiler's call is already safe.
std::int32_t CallCaptureCallback(CaptureCallback callback, std::uintptr_t userValue,
                                 CaptureStatus* status) {
  return callback(userValue, status);
}

#endif

std::int32_t SensorDevice::ConvertFrame(std::uint8_t* out) {
  if (out == nullptr) {
    return kResultBadArgument;
  }
  if (!raw_frame_ && opened_) {
    // Open went without it when memory ran out: a later capture tries again rather than failing
    // for as long as the device stays open.
    raw_frame_.reset(new (std::nothrow) std::uint8_t[raw_frame_size_]);
  }
  if (!channel_ || !raw_frame_ ||
      channel_->ReadFrame(raw_frame_.get(), raw_frame_size_) != ChannelStatus::Ok) {
    return kResultNoDevice;
  }
  imaging::ConversionOptions options;
  options.invert = inversion_ != 0;
  options.flip = flip_ != 0;
  options.lineAveraging = line_averaging_;
  const std::uint32_t lines = converter_.Convert(raw_frame_.get(), out, options);
  const std::uint32_t needed = raw_line_count_ > 0 ? (raw_line_count_ - 1) / 2 : 0;
  return lines < needed ? kResultSamplingError : kResultOk;
}

bool SensorDevice::FingerPresent() {
  return channel_ && channel_->ReadFingerState();
}

std::int32_t SensorDevice::CaptureSwitchStep(bool on) {
  if (!channel_) {
    return Record(kResultFailed);
  }
  return Record(channel_->SetCaptureSwitch(on ? 1 : 0) == ChannelStatus::Ok ? kResultOk
                                                                            : kResultFailed);
}

std::int32_t SensorDevice::ReportCapture(std::int32_t quality, std::int32_t result) {
  capture_status_.quality = quality;
  capture_status_.result = result;
  return CallCaptureCallback(callback_, user_value_, &capture_status_);
}

std::int32_t SensorDevice::GetImage(std::uint8_t* image) {
  return Slot([&] { return RunPatternA([&] { return CaptureOne(image); }); });
}

std::int32_t SensorDevice::CaptureOne(std::uint8_t* image) {
  return Slot([&] { return CaptureOneBody(image); });
}

std::int32_t SensorDevice::CaptureOneBody(std::uint8_t* image) {
  if (finger_wait_ && !FingerPresent()) {
    platform::Clock& clock = platform::CurrentClock();
    clock.Sleep(kFingerRetryMs);
    if (!FingerPresent()) {
      clock.Sleep(kFingerRetryMs);
      return kResultNoFinger;
    }
  }
  CaptureSwitchStep(true);
  PrepareSensor();
  const std::int32_t result = ConvertFrame(image);
  CaptureSwitchStep(false);
  return result;
}

std::int32_t SensorDevice::GetImageEx(std::uint8_t* image, std::uint32_t timeoutMs,
                                      SensorWindow window) {
  return Slot(
      [&]() -> std::int32_t { return CaptureWindow(image, timeoutMs, window, kImageExThreshold); });
}

std::int32_t SensorDevice::CaptureWindow(std::uint8_t* image, std::uint32_t timeoutMs,
                                         SensorWindow window, std::uint32_t threshold) {
  return Slot([&] { return CaptureWindowBody(image, timeoutMs, window, threshold); });
}

std::int32_t SensorDevice::CaptureWindowBody(std::uint8_t* image, std::uint32_t timeoutMs,
                                             SensorWindow window, std::uint32_t threshold) {
  SensorRect client = {};
  if (window == nullptr) {
    return CaptureDC(image, timeoutMs, nullptr, &client, threshold);
  }
  if (!platform::GetClientRectangle(window, client)) {
    client = {};  // nothing to draw into
  }
  const platform::WindowContext context(window);  // released on the way out
  return CaptureDC(image, timeoutMs, context.handle(), &client, threshold);
}

std::int32_t SensorDevice::CaptureDC(std::uint8_t* image, std::uint32_t timeoutMs,
                                     SensorSurfaceHandle dc, SensorRect* rect,
                                     std::uint32_t threshold) {
  return Slot([&] { return CaptureDCBody(image, timeoutMs, dc, rect, threshold); });
}

std::int32_t SensorDevice::CaptureDCBody(std::uint8_t* image, std::uint32_t timeoutMs,
                                         SensorSurfaceHandle dc, SensorRect* rect,
                                         std::uint32_t threshold) {
  // Every request of the capture, its lock and clean-up included, comes back within the
  // time-out and a little grace, whatever the driver does; an open-ended capture has only each
  // port's own limits.
  const bool openEnded = timeoutMs == kOpenEndedTimeout && threshold >= kMaxThreshold;
  std::optional<platform::RequestDeadline> deadline;
  if (!openEnded) {
    deadline.emplace(timeoutMs > kMaxCaptureDeadlineMs ? kMaxCaptureDeadlineMs
                                                       : timeoutMs + kCaptureGraceMs);
  }
  const std::int32_t lock = LockStep();
  if (lock != kResultOk) {
    return Record(lock);
  }
  SuspendStep();
  // A suspend that had to give up the channel leaves nothing to capture with: the capture
  // fails as one without a device, at once, instead of waiting out its time for a finger.
  const std::int32_t result =
      channel_ ? CaptureTimed(image, timeoutMs, dc, rect, threshold) : kResultFailed;
  ResumeStep();
  UnlockStep();
  return Record(result);
}

std::int32_t SensorDevice::SetCallback(std::int32_t type, CaptureCallback callback,
                                       std::uintptr_t userValue) {
  if (type != kCallbackType) {
    return kResultFailed;
  }
  callback_ = callback;
  user_value_ = userValue;
  return kResultOk;
}

std::int32_t SensorDevice::CaptureTimed(std::uint8_t* image, std::uint32_t timeoutMs,
                                        SensorSurfaceHandle dc, SensorRect* rect,
                                        std::uint32_t threshold) {
  return Slot([&] { return CaptureTimedBody(image, timeoutMs, dc, rect, threshold); });
}

std::int32_t SensorDevice::CaptureTimedBody(std::uint8_t* image, std::uint32_t timeoutMs,
                                            SensorSurfaceHandle dc, SensorRect* rect,
                                            std::uint32_t threshold) {
  if (image == nullptr) {
    return kResultBadArgument;
  }
  threshold = std::min(threshold, kMaxThreshold);
  const bool openEnded = timeoutMs == kOpenEndedTimeout && threshold == kMaxThreshold;

  // A failed GetDeviceInfo fills nothing; the image keeps its fixed size all the same.
  SensorInfo info = {};
  info.width = kImageWidth;
  info.height = kImageHeight;
  GetDeviceInfo(&info);
  capture_status_.width = info.width;
  capture_status_.height = info.height;

  // Taken here even without the finger wait, so that the time-out then counts from the start of
  // the capture rather than from the system's start.
  platform::Clock& clock = platform::CurrentClock();
  const std::uint32_t start = clock.TickCount();

  if (finger_wait_ && !FingerPresent()) {
    bool waitTimesOut = true;
    do {
      if (callback_ != nullptr) {
        if (ReportCapture(0, kResultOk) != 0) {
          return kResultTimeout;
        }
        if (openEnded) {
          waitTimesOut = false;
        }
      }
      if (waitTimesOut && clock.TickCount() - start >= timeoutMs) {
        return kResultTimeout;
      }
    } while (!FingerPresent());
  }

  // Without a bitmap (none could be made) the capture goes on undrawn.
  std::unique_ptr<imaging::GrayBitmap> bitmap;
  SensorRect target = {};
  if (dc != nullptr) {
    bitmap.reset(new (std::nothrow) imaging::GrayBitmap());
    if (bitmap) {
      bitmap->SetSize(capture_status_.width, capture_status_.height);
    }
    if (rect != nullptr) {
      target = *rect;
    } else {
      target.right = capture_status_.width;
      target.bottom = capture_status_.height;
    }
  }

  bool keepGoing = false;
  if (CaptureSwitchStep(true) != kResultOk) {
    return kResultFailed;
  }
  PrepareSensor();

  std::int32_t finish = kResultTimeout;
  for (;;) {
    const std::int32_t r = ConvertFrame(image);
    if (r != kResultOk) {
      if (callback_ == nullptr) {
        finish = r;
        break;
      }
      if (ReportCapture(0, r) != 0) {
        finish = kResultTimeout;
        break;
      }
    } else {
      if (bitmap) {
        bitmap->SetImage(image);
        bitmap->DrawTo(dc, &target);
      }
      std::int32_t quality =
          imaging::ComputeQuality(capture_status_.width, capture_status_.height, image);
      bool judge = true;
      if (callback_ != nullptr) {
        if (ReportCapture(quality, kResultOk) != 0) {
          quality = kAcceptedQuality;
        } else if (openEnded) {
          keepGoing = true;
          judge = false;
        }
      }
      if (judge && quality >= static_cast<std::int32_t>(threshold)) {
        finish = kResultOk;
        break;
      }
    }
    if (!keepGoing && clock.TickCount() - start >= timeoutMs) {
      finish = kResultTimeout;
      break;
    }
  }

  if (bitmap) {
    bitmap->Release();
    bitmap.reset();
  }
  CaptureSwitchStep(false);
  return finish;
}

}  // namespace fpsensor
