// SensorDevice: the one implementation of ISensor. It owns the channel to at most one device,
// the raw frame buffer, the imaging parameters, the finger monitor, the capture callback and the
// device list, and brackets device work in the access protocol (suspend the monitor, take the
// driver's lock, work, release, resume).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "fpsensor.h"
#include "imaging/frame_conversion.h"
#include "platform/profile.h"
#include "platform/thread.h"
#include "sensor/slot_guard.h"
#include "usb/usb_channel.h"

namespace fpsensor {

inline constexpr std::int32_t kImageWidth = 260;
inline constexpr std::int32_t kImageHeight = 300;
inline constexpr std::size_t kImageSize = std::size_t{kImageWidth} * kImageHeight;
inline constexpr std::size_t kDeviceListEntries = 10;

// The settings file, in the settings directory (and a machine-wide one of the same name).
inline constexpr char kSettingsFileName[] = "tarnelm.ini";
inline constexpr char kSettingsSection[] = "I2C";
inline constexpr std::size_t kSettingsPathBuffer = 128;

// Poll interval of the finger monitor, and the limits of its stop.
inline constexpr std::uint32_t kMonitorPollMs = 100;
inline constexpr std::uint32_t kMonitorStopPauseMs = 50;
inline constexpr std::uint32_t kMonitorStopWaitMs = 1000;

class SensorDevice final : public ISensor {
 public:
  SensorDevice();
  SensorDevice(const SensorDevice&) = delete;
  SensorDevice& operator=(const SensorDevice&) = delete;

  // --- ISensor ---------------------------------------------------------------------------
  void* Destroy(unsigned int flags) override;
  std::int32_t Open(std::uint32_t index, std::int32_t unused) override;
  std::int32_t GetImage(std::uint8_t* image) override;
  std::int32_t GetLastResult() override;
  std::int32_t GetDeviceInfo(SensorInfo* info) override;
  std::int32_t Configure(std::int32_t unused) override;
  std::int32_t Reopen() override;
  std::int32_t Reserved7(std::int32_t unused1, std::int32_t unused2) override;
  std::int32_t SetBrightness(std::uint32_t brightness) override;
  std::int32_t SetContrast(std::uint32_t contrast) override;
  std::int32_t Reserved10(std::int32_t unused) override;
  std::int32_t Reserved11(std::int32_t unused) override;
  std::int32_t SetExposure(std::int32_t exposure, std::int32_t unused) override;
  std::int32_t SetGain(std::int32_t gain) override;
  std::int32_t Reserved14(std::int32_t unused) override;
  std::int32_t Reserved15(std::int32_t unused) override;
  std::int32_t SetOption(std::uint32_t option, std::uint32_t value) override;
  std::uint8_t GetOption(std::uint32_t option) override;
  std::int32_t Reserved18(std::int32_t unused) override;
  std::int32_t GetImageEx(std::uint8_t* image, std::uint32_t timeoutMs,
                          SensorWindow window) override;
  std::int32_t AutoExposure() override;
  std::int32_t CaptureWindow(std::uint8_t* image, std::uint32_t timeoutMs, SensorWindow window,
                             std::uint32_t threshold) override;
  std::int32_t CaptureDC(std::uint8_t* image, std::uint32_t timeoutMs, SensorSurfaceHandle dc,
                         SensorRect* rect, std::uint32_t threshold) override;
  std::int32_t SetCallback(std::int32_t type, CaptureCallback callback,
                           std::uintptr_t userValue) override;
  std::int32_t CalibrateExposure() override;
  std::int32_t Close() override;
  std::int32_t EnumerateDevices(std::int32_t* count, DeviceEntry** list) override;
  std::int32_t GetInfo(std::int32_t type, void* record) override;
  std::int32_t GetWordPairA(std::uint32_t* first, std::uint32_t* second) override;
  std::int32_t SetWordPair(std::uint32_t first, std::uint32_t second) override;
  std::int32_t GetWordPairB(std::uint32_t* first, std::uint32_t* second) override;
  std::int32_t MonitorFinger(std::int32_t on, SensorWindow window, std::int32_t unused) override;
  std::int32_t PrepareSensor() override;
  std::int32_t ReadString(std::int32_t type, std::uint32_t length, char* text) override;
  std::int32_t WriteString(std::int32_t type, std::int32_t unused, const char* text) override;
  std::int32_t SetFlags(std::uint32_t first, std::uint32_t second) override;
  std::int32_t GetDeviceId(std::int32_t type, std::uint32_t* words) override;

  // --- Slots 37 to 39: the implementation's own ------------------------------------------
  virtual std::int32_t CheckDevice();
  virtual std::int32_t CaptureTimed(std::uint8_t* image, std::uint32_t timeoutMs,
                                    SensorSurfaceHandle dc, SensorRect* rect,
                                    std::uint32_t threshold);
  virtual std::int32_t CaptureOne(std::uint8_t* image);

  // --- For the layers above and tests -----------------------------------------------------
  bool HasChannel() const { return channel_ != nullptr; }
  // The object gave up its channel to a finger poll that would not come back, and has not made
  // or taken back one since.
  bool ChannelGivenUp() const { return given_up_ != nullptr; }
  // That poll is still inside the driver; once it is not, the next call takes the channel back.
  bool GivenUpPollPending() const;
  bool IsOpened() const { return opened_; }
  bool MonitorRunning() const { return monitor_running_.load(); }
  bool LockedFlag() const { return locked_; }
  float ContrastFactor() const { return contrast_factor_; }
  std::int32_t Brightness() const { return brightness_; }
  std::int32_t Contrast() const { return contrast_; }
  std::int32_t Gain() const { return gain_; }
  std::uint16_t DeviceIndex() const { return device_index_; }
  const SensorInfoEx& InformationCopy() const { return info_copy_; }
  // Writes the settings file now, as destruction does, needing neither the channel nor the
  // monitor: what process exit does for an object it cannot destroy.
  platform::ProfileOutcome SaveSettings() noexcept { return WriteSettings(); }

 private:
  // Reached through slot 0 only.
  ~SensorDevice();

  // The slots' bodies; each slot runs its body under Slot(), so nothing it throws reaches the
  // host. Bodies that call other slots go through those slots' guards as well.
  std::int32_t OpenBody(std::uint32_t index);
  std::int32_t CloseBody();
  std::int32_t ReopenBody();
  std::int32_t CaptureOneBody(std::uint8_t* image);
  std::int32_t CaptureWindowBody(std::uint8_t* image, std::uint32_t timeoutMs, SensorWindow window,
                                 std::uint32_t threshold);
  std::int32_t CaptureDCBody(std::uint8_t* image, std::uint32_t timeoutMs, SensorSurfaceHandle dc,
                             SensorRect* rect, std::uint32_t threshold);
  std::int32_t CaptureTimedBody(std::uint8_t* image, std::uint32_t timeoutMs,
                                SensorSurfaceHandle dc, SensorRect* rect, std::uint32_t threshold);
  std::int32_t SetContrastBody(std::uint32_t contrast);
  std::int32_t AutoExposureBody();
  std::int32_t GetDeviceInfoBody(SensorInfo* info);
  std::int32_t GetInfoBody(std::int32_t type, void* record);
  std::int32_t SettingsReportBody(void* record);
  std::int32_t EnumerateDevicesBody(std::int32_t* count, DeviceEntry** list);
  std::int32_t GetWordPairABody(std::uint32_t* first, std::uint32_t* second);
  std::int32_t SetWordPairBody(std::uint32_t first, std::uint32_t second);
  std::int32_t GetWordPairBBody(std::uint32_t* first, std::uint32_t* second);
  std::int32_t SetFlagsBody(std::uint32_t first, std::uint32_t second);
  std::int32_t GetDeviceIdBody(std::int32_t type, std::uint32_t* words);
  std::int32_t PrepareSensorBody();
  std::int32_t ReadStringBody(std::int32_t type, std::uint32_t length, char* text);
  std::int32_t WriteStringBody(std::int32_t type, const char* text);
  std::int32_t CheckDeviceBody();
  std::int32_t ConfigureBody();

  // One raw frame read and converted into out: 0, 3 (no buffer), 52 (transfer) or 53.
  std::int32_t ConvertFrame(std::uint8_t* out);

  // Capture steps. The finger question counts as no finger without a channel; the capture
  // switch records its result (0, or 2 without a channel or when refused); ReportCapture fills
  // the quality and result of the status record and calls the installed callback (not null).
  bool FingerPresent();
  std::int32_t CaptureSwitchStep(bool on);
  std::int32_t ReportCapture(std::int32_t quality, std::int32_t result);

  // Set-up after a successful open.
  std::int32_t SetUp();
  // Makes a channel (closed) when the object has none; false when none can be allocated.
  bool EnsureChannel();

  // Pattern A of the access protocol around one step: suspend step, lock step (recorded; a
  // refusal resumes and returns 59 or 2), the step (recorded), unlock step, resume step when
  // this call suspended. Returns the step's result.
  template <typename Step>
  std::int32_t RunPatternA(Step&& step) {
    const bool suspended = SuspendStep() == kResultOk;
    const std::int32_t lock = Record(LockStep());
    if (lock != kResultOk) {
      if (suspended) {
        ResumeStep();
      }
      return lock;
    }
    const std::int32_t result = Record(step());
    UnlockStep();
    if (suspended) {
      ResumeStep();
    }
    return result;
  }

  // The access protocol. SuspendStep and ResumeStep report 0 when they acted, else 2.
  std::int32_t SuspendStep();
  std::int32_t ResumeStep();
  std::int32_t LockStep();
  std::int32_t UnlockStep();

  // Parameter steps, also run by the set-up and the exposure calibration.
  std::int32_t BrightnessStep(std::uint32_t brightness);
  std::int32_t GainStep(std::int32_t gain);
  std::int32_t ExposureStep(std::int32_t exposure);

  // The settings file, read at construction and written at destruction. False when the path
  // does not fit its buffer. Reading and writing never throw; each write is also the module's
  // last save (see the settings report).
  static bool SettingsPath(const std::string& directory, char (&path)[kSettingsPathBuffer]);
  void ReadSettings() noexcept;
  platform::ProfileOutcome WriteSettings() noexcept;

  // The finger monitor. Its thread shares only a MonitorShared block with the object.
  struct MonitorShared;
  std::int32_t StartMonitor();
  std::int32_t StopMonitor();
  static void MonitorBody(void* context);
  static void Poll(MonitorShared& shared);
  // Cancels the driver request of a poll in progress, whose answer is then dropped.
  static void CancelPoll(MonitorShared& shared);
  // True while the thread is inside a poll that a suspend or a stop stopped waiting for.
  static bool PollGivenUp(MonitorShared& shared);
  // For the thread of monitor_, which a suspend or a stop no longer waits for although it may
  // still be inside a driver call. When that call is on the object's channel, the object gives
  // the channel up until the call has returned.
  void GiveUpStalledChannel(MonitorShared& shared);
  // At the start of a host call: a channel given up earlier comes back once the poll that held
  // it has returned, with the driver's lock released if an operation could not release it.
  void TakeBackChannel() noexcept;

  // The channel changes only through here, so the monitor polls the object's channel (save
  // that a monitor keeps a channel given up under it), and a channel given up earlier is
  // dropped.
  void ReplaceChannel(std::shared_ptr<UsbChannel> channel);

  std::int32_t Record(std::int32_t result) {
    last_result_ = result;
    return result;
  }

  // Slots nest; only a host's own call (the outermost) takes a given-up channel back, so no
  // operation finds its channel changed under it.
  class CallDepth {
   public:
    explicit CallDepth(int& depth) : depth_(depth) { ++depth_; }
    ~CallDepth() { --depth_; }
    CallDepth(const CallDepth&) = delete;
    CallDepth& operator=(const CallDepth&) = delete;
    bool Outermost() const { return depth_ == 1; }

   private:
    int& depth_;
  };

  // A slot's body under the guard: an exception records and returns `failure` (2 unless given).
  template <typename Body>
  std::int32_t Slot(Body&& body, std::int32_t failure = kResultFailed) noexcept {
    const CallDepth depth(call_depth_);
    if (depth.Outermost()) {
      TakeBackChannel();
    }
    const std::int32_t r = Guarded(kGuardTripped, std::forward<Body>(body));
    return r == kGuardTripped ? Record(failure) : r;
  }
  // No slot ever returns this: it marks an exception stopped by the guard.
  static constexpr std::int32_t kGuardTripped = -0x7FFFFFFF;

  // Monitor state, all on the host's thread; what the thread needs is in monitor_.
  std::unique_ptr<platform::Thread> monitor_thread_;
  std::shared_ptr<MonitorShared> monitor_;
  std::atomic<bool> monitor_running_{false};
  bool monitor_suspended_ = false;
  SensorWindow monitor_window_ = nullptr;

  SensorInfoEx info_copy_ = {};
  // Shared with a monitor thread's poll, which keeps it alive if the object gives it up.
  std::shared_ptr<UsbChannel> channel_;
  // A channel given up to a poll that would not come back, the block of the thread whose poll
  // it is, and whether the driver's lock was held on it then. Never used until taken back.
  std::shared_ptr<UsbChannel> given_up_;
  std::shared_ptr<MonitorShared> given_up_poll_;
  bool given_up_locked_ = false;
  int call_depth_ = 0;
  std::int32_t last_result_ = 0;
  std::unique_ptr<std::uint8_t[]> raw_frame_;
  std::uint32_t raw_frame_size_ = 0;
  std::uint32_t raw_line_length_ = 0;
  std::uint32_t raw_line_count_ = 0;
  std::int32_t gain_ = 1;
  std::int32_t inversion_ = 1;
  std::int32_t flip_ = 0;
  bool locked_ = false;
  std::int32_t contrast_ = 20;
  float contrast_factor_ = 1.3f;
  // Tables for the contrast factor above: kept in step with it.
  imaging::FrameConverter converter_;
  std::int32_t brightness_ = 30;
  platform::ProfileOutcome settings_read_;
  CaptureStatus capture_status_ = {};
  CaptureCallback callback_ = nullptr;
  std::uintptr_t user_value_ = 0;
  bool finger_wait_ = true;
  bool line_averaging_ = true;
  bool opened_ = false;
  std::uint16_t device_index_ = 0;
  std::unique_ptr<DeviceEntry[]> device_list_;
};

}  // namespace fpsensor
