// The flat C interface as a host uses it: linked against the built C library, which uses the
// built main library, on the simulated sensor that FPSENSOR_SIMULATOR=1 gives (finger on).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fpsensor_c.h"

namespace {

using Clock = std::chrono::steady_clock;

// Long enough for the monitor's first poll (every 100 ms) on a loaded machine.
constexpr auto kMessageWait = std::chrono::seconds(5);

// Waits until the condition holds or the time is up; the condition's last value.
template <typename Condition>
bool WaitFor(Condition condition, Clock::duration limit = kMessageWait) {
  // The condition is tested before the clock, so it runs at least once even with a limit of zero.
  // The steady clock keeps a change of the system time from stretching or cutting the wait.
  const auto deadline = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() > deadline) {
      return false;
    }
    // Sleeping between tries leaves the monitor's thread free to take a mutex that the condition
    // locks, as Seen::Count does.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Owns one sensor for the length of a test, so that an ASSERT that returns early still destroys
// it. The constructor uses EXPECT because ASSERT contains a return that does not compile there.
// Copying is off because two owners would destroy the same sensor twice.
class Handle {
 public:
  Handle() { EXPECT_EQ(fpsensor_create(&sensor_), kResultOk); }
  ~Handle() { fpsensor_destroy(sensor_); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  fpsensor_sensor* get() const { return sensor_; }

 private:
  fpsensor_sensor* sensor_ = nullptr;
};

TEST(CInterface, EveryResultCodeHasItsOwnText) {
  const int32_t codes[] = {kResultOk,
                           kResultCannotCreate,
                           kResultFailed,
                           kResultBadArgument,
                           kResultNotSupported,
                           kResultNoDevice,
                           kResultSamplingError,
                           kResultTimeout,
                           kResultDeviceNotFound,
                           kResultNoFinger,
                           kResultNoBandwidth,
                           kResultBusy,
                           kResultForeignVendor,
                           kResultUnsupportedInfo};
  // Holds strings, not pointers, so equal texts at different addresses still count as one: 14
  // codes must leave 14 entries, and one shared text would leave 13.
  std::set<std::string> texts;
  for (const int32_t code : codes) {
    const char* text = fpsensor_result_text(code);
    // Has to end the test on null, because the insert below builds a std::string from the pointer.
    ASSERT_NE(text, nullptr) << code;
    EXPECT_STRNE(text, "unknown result") << code;
    texts.insert(text);
  }
  EXPECT_EQ(texts.size(), std::size(codes)) << "two codes share a text";
  EXPECT_STREQ(fpsensor_result_text(kResultTimeout), "time-out");
  // Numbers outside the list, from -1 up to the largest 32-bit value, must get the fallback text
  // and not a null pointer.
  for (const int32_t other : {-1, 5, 56, 60, 88, 0x7FFFFFFF}) {
    EXPECT_STREQ(fpsensor_result_text(other), "unknown result") << other;
  }
}

// Compares what the linked library reports with the macros this test was compiled with, so a
// library built from another version of the header fails here.
TEST(CInterface, RunTimeVersionIsTheHeaders) {
  const fpsensor_version_info* version = fpsensor_version();
  ASSERT_NE(version, nullptr);
  EXPECT_EQ(version->major, FPSENSOR_VERSION_MAJOR);
  EXPECT_EQ(version->minor, FPSENSOR_VERSION_MINOR);
  EXPECT_EQ(version->patch, FPSENSOR_VERSION_PATCH);
  EXPECT_STREQ(version->text, FPSENSOR_VERSION_STRING);
}

// A host that passes a null handle gets 3 from every function, never a crash.
TEST(CInterface, NullHandleIsABadArgumentEverywhere) {
  // Real storage for the other arguments, so that in calls such as get_image the handle is the one
  // thing wrong.
  uint8_t image[FPSENSOR_IMAGE_SIZE];
  SensorInfo info = {};
  int32_t count = 0;
  const DeviceEntry* list = nullptr;
  char text[53] = {};
  uint32_t a = 0;
  uint32_t b = 0;
  uint32_t words[2] = {};
  fpsensor_sensor* none = nullptr;
  // The calls all run while this table is built; the loop below then checks each result under its
  // name, so one wrong answer does not hide the others.
  const std::vector<std::pair<const char*, int32_t>> results = {
      {"open", fpsensor_open(none, AnyDevice)},
      {"reopen", fpsensor_reopen(none)},
      {"close", fpsensor_close(none)},
      {"get_last_result", fpsensor_get_last_result(none)},
      {"get_image", fpsensor_get_image(none, image)},
      {"get_image_ex", fpsensor_get_image_ex(none, image, 10, nullptr)},
      {"capture_window", fpsensor_capture_window(none, image, 10, nullptr, 50)},
      {"capture_dc", fpsensor_capture_dc(none, image, 10, nullptr, nullptr, 50)},
      {"set_callback", fpsensor_set_callback(none, 1, nullptr, 0)},
      {"auto_exposure", fpsensor_auto_exposure(none)},
      {"calibrate_exposure", fpsensor_calibrate_exposure(none)},
      {"set_brightness", fpsensor_set_brightness(none, 10)},
      {"set_contrast", fpsensor_set_contrast(none, 10)},
      {"set_exposure", fpsensor_set_exposure(none, 10)},
      {"set_gain", fpsensor_set_gain(none, 1)},
      {"set_option", fpsensor_set_option(none, 0, 1)},
      {"get_device_info", fpsensor_get_device_info(none, &info)},
      {"get_info", fpsensor_get_info(none, 1, &info)},
      {"enumerate_devices", fpsensor_enumerate_devices(none, &count, &list)},
      {"read_string", fpsensor_read_string(none, 2, 52, text)},
      {"write_string", fpsensor_write_string(none, 2, "x")},
      {"configure", fpsensor_configure(none)},
      {"prepare_sensor", fpsensor_prepare_sensor(none)},
      {"get_word_pair_a", fpsensor_get_word_pair_a(none, &a, &b)},
      {"set_word_pair", fpsensor_set_word_pair(none, 1, 2)},
      {"get_word_pair_b", fpsensor_get_word_pair_b(none, &a, &b)},
      {"set_flags", fpsensor_set_flags(none, 1, 2)},
      {"get_device_id", fpsensor_get_device_id(none, 1, words)},
      {"monitor_finger", fpsensor_monitor_finger(none, 1, nullptr)},
      {"monitor_finger_callback", fpsensor_monitor_finger_callback(none, nullptr, nullptr)},
  };
  for (const auto& [name, result] : results) {
    EXPECT_EQ(result, kResultBadArgument) << name;
  }
  // This function returns the option's value instead of a result code, so it stands outside the
  // table and reports the bad handle as 0xFF.
  EXPECT_EQ(fpsensor_get_option(none, 0), 0xFF);
  EXPECT_EQ(fpsensor_create(nullptr), kResultBadArgument);
  // Destroying null succeeds, so a host can clean up after a failed create without a check of its
  // own.
  EXPECT_EQ(fpsensor_destroy(nullptr), kResultOk);
}

// The user value carries the address of the test's vector. Each status is copied, so the test can
// look at the records after the capture has returned. The answer 0 does not ask for the capture to
// stop.
int32_t FPSENSOR_CALL CountFrames(uintptr_t user, CaptureStatus* status) {
  auto* frames = reinterpret_cast<std::vector<CaptureStatus>*>(user);
  frames->push_back(*status);
  return 0;
}

TEST(CInterface, CalibratesAndCapturesOnTheSimulator) {
  Handle s;
  ASSERT_NE(s.get(), nullptr);
  ASSERT_EQ(fpsensor_open(s.get(), AnyDevice), kResultOk);
  ASSERT_EQ(fpsensor_calibrate_exposure(s.get()), kResultOk);
  std::vector<CaptureStatus> frames;
  ASSERT_EQ(fpsensor_set_callback(s.get(), 1, CountFrames, reinterpret_cast<uintptr_t>(&frames)),
            kResultOk);
  std::vector<uint8_t> image(FPSENSOR_IMAGE_SIZE, 255);
  ASSERT_EQ(fpsensor_get_image_ex(s.get(), image.data(), 10000, nullptr), kResultOk);
  // Taken off while frames still exists: the vector is declared after the sensor's handle and so
  // is destroyed before it.
  ASSERT_EQ(fpsensor_set_callback(s.get(), 1, nullptr, 0), kResultOk);
  ASSERT_FALSE(frames.empty());
  // Judges the last status alone; earlier frames may score lower while the capture is still
  // looking for a good one.
  EXPECT_GE(frames.back().quality, 50);
  EXPECT_EQ(frames.back().width, FPSENSOR_IMAGE_WIDTH);
  EXPECT_EQ(frames.back().height, FPSENSOR_IMAGE_HEIGHT);
  // A fingerprint, not the buffer as it was: no pixel is ever 255, and many gray levels.
  const std::set<uint8_t> levels(image.begin(), image.end());
  EXPECT_EQ(levels.count(255), 0u);
  // More than 20 different levels rules out a blank or a two-tone picture.
  EXPECT_GT(levels.size(), 20u);
}

TEST(CInterface, RecordsAndStringsReachTheHost) {
  Handle s;
  ASSERT_EQ(fpsensor_open(s.get(), AnyDevice), kResultOk);
  SensorInfo info = {};
  info.reserved8 = 0x12345678;  // never written
  ASSERT_EQ(fpsensor_get_device_info(s.get(), &info), kResultOk);
  EXPECT_EQ(info.deviceCode, static_cast<uint32_t>(AnyDevice));
  EXPECT_EQ(info.width, FPSENSOR_IMAGE_WIDTH);
  EXPECT_EQ(info.height, FPSENSOR_IMAGE_HEIGHT);
  EXPECT_EQ(info.reserved8, 0x12345678u);

  SensorInfoEx ex = {};
  ASSERT_EQ(fpsensor_get_info(s.get(), 2, &ex), kResultOk);
  // The length 9 is that of "SIMULATED", so the comparison does not depend on a terminator and
  // says nothing about the bytes that follow.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ex.storedText), 9), "SIMULATED");
  EXPECT_EQ(ex.fixed500, 500u);
  EXPECT_EQ(fpsensor_get_info(s.get(), 3, &ex), kResultUnsupportedInfo);

  // Starts at a value that cannot be a real count, so a call that leaves it alone is caught.
  int32_t count = -1;
  const DeviceEntry* list = nullptr;
  ASSERT_EQ(fpsensor_enumerate_devices(s.get(), &count, &list), kResultOk);
  ASSERT_EQ(count, 1);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list[0].deviceIndex, 0u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(list[0].storedText), 9), "SIMULATED");

  // 52 characters as asked for below, plus one for the terminator.
  char text[53] = {};
  ASSERT_EQ(fpsensor_write_string(s.get(), 0, "front desk"), kResultOk);
  ASSERT_EQ(fpsensor_read_string(s.get(), 0, 52, text), kResultOk);
  EXPECT_STREQ(text, "front desk");
  // The string at index 0 was just written and read back; index 5 must be refused, which shows
  // that the index reaches the library.
  EXPECT_EQ(fpsensor_read_string(s.get(), 5, 52, text), kResultFailed);
}

// Each argument reaches its own parameter of the slot.
TEST(CInterface, ArgumentsReachTheirSlots) {
  Handle s;
  ASSERT_EQ(fpsensor_open(s.get(), AnyDevice), kResultOk);
  // The refused value must also be kept as the sensor's last result, which the next line reads
  // back.
  EXPECT_EQ(fpsensor_set_brightness(s.get(), 101), kResultBadArgument);
  EXPECT_EQ(fpsensor_get_last_result(s.get()), kResultBadArgument);
  // Three different values, so that a call wired to the wrong setting shows in the record: with
  // brightness and contrast swapped, it would hold 33 and 64.
  ASSERT_EQ(fpsensor_set_brightness(s.get(), 64), kResultOk);
  ASSERT_EQ(fpsensor_set_contrast(s.get(), 33), kResultOk);
  ASSERT_EQ(fpsensor_set_gain(s.get(), 2), kResultOk);
  SensorInfo info = {};
  ASSERT_EQ(fpsensor_get_info(s.get(), 1, &info), kResultOk);
  EXPECT_EQ(info.brightness, 64);
  EXPECT_EQ(info.contrast, 33);
  EXPECT_EQ(info.gain, 2);

  EXPECT_EQ(fpsensor_get_option(s.get(), 0), 1);  // the finger wait starts on
  EXPECT_EQ(fpsensor_set_option(s.get(), 0, 0), kResultOk);
  EXPECT_EQ(fpsensor_get_option(s.get(), 0), 0);
  EXPECT_EQ(fpsensor_set_option(s.get(), 2, 1), kResultOk);
  EXPECT_EQ(fpsensor_get_option(s.get(), 2), 1);
  // 0xFF is the error answer here, as for a null handle, so option 1 cannot be read while 0 and 2
  // can.
  EXPECT_EQ(fpsensor_get_option(s.get(), 1), 0xFF);

  uint32_t words[2] = {};
  // The same call with 2 and then 1 differs only in the selector, so the two results prove that it
  // is passed on.
  EXPECT_EQ(fpsensor_get_device_id(s.get(), 2, words), kResultBadArgument);
  EXPECT_EQ(fpsensor_get_device_id(s.get(), 1, words), kResultOk);
  EXPECT_EQ(fpsensor_set_callback(s.get(), 2, CountFrames, 0), kResultFailed);
  EXPECT_EQ(fpsensor_open(s.get(), 3), kResultDeviceNotFound);  // the simulator has index 0
}

// What a finger callback saw.
struct Seen {
  // Guards the fields that the callback writes on the monitor's thread while the test reads them
  // on its own.
  std::mutex mutex;
  std::vector<int32_t> states;
  std::vector<uint32_t> widths;
  std::thread::id thread;
  // From calls back into the object, made inside the callback.
  int32_t ownLastResult = -1;
  int32_t ownContrast = -1;
  // The starting values here differ from what the test expects (0 against 0xFF, -1 against a
  // result code), so a call that was never made cannot pass.
  uint8_t ownOption = 0;
  int32_t ownDestroy = -1;
  int32_t otherLastResult = -1;
  // Both pointers must be set before the monitor starts, because the callback reads them; null
  // skips the calls on that sensor.
  fpsensor_sensor* self = nullptr;
  fpsensor_sensor* other = nullptr;

  // Must not be called by a thread that already holds the mutex, which is not recursive.
  size_t Count() {
    std::lock_guard<std::mutex> hold(mutex);
    return states.size();
  }
};

// Holds the mutex until it returns. A Count() that sees the new state has therefore waited for the
// whole callback, and the results of the calls made below are already stored.
void FPSENSOR_CALL OnFinger(void* user, int32_t on, const SensorInfoEx* info) {
  auto* seen = static_cast<Seen*>(user);
  std::lock_guard<std::mutex> hold(seen->mutex);
  seen->states.push_back(on);
  // A missing record is noted as width 0, so the test fails on the value instead of crashing
  // inside the callback.
  seen->widths.push_back(info != nullptr ? static_cast<uint32_t>(info->width) : 0u);
  seen->thread = std::this_thread::get_id();
  if (seen->self != nullptr) {
    seen->ownLastResult = fpsensor_get_last_result(seen->self);
    seen->ownContrast = fpsensor_set_contrast(seen->self, 40);
    seen->ownOption = fpsensor_get_option(seen->self, 0);
    // Tries the most dangerous call last: if it were carried out, the sensor would be gone while
    // its own callback is still running.
    seen->ownDestroy = fpsensor_destroy(seen->self);
  }
  if (seen->other != nullptr) {
    seen->otherLastResult = fpsensor_get_last_result(seen->other);
  }
}

TEST(CInterfaceMonitor, CallbackHearsTheFingerOnAnotherThread) {
  Handle s;
  ASSERT_EQ(fpsensor_open(s.get(), AnyDevice), kResultOk);
  SensorInfoEx ex = {};
  ASSERT_EQ(fpsensor_get_info(s.get(), 2, &ex), kResultOk);  // fills the object's own copy
  Seen seen;
  ASSERT_EQ(fpsensor_monitor_finger_callback(s.get(), OnFinger, &seen), kResultOk);
  ASSERT_TRUE(WaitFor([&] { return seen.Count() >= 1; })) << "no finger message";
  // The stop comes before the lock. It waits for a callback in progress, and that callback may be
  // waiting for this mutex, so the other order could deadlock.
  ASSERT_EQ(fpsensor_monitor_finger_callback(s.get(), nullptr, nullptr), kResultOk);
  std::lock_guard<std::mutex> hold(seen.mutex);
  // Looks at the first message, since more may have arrived before the stop.
  EXPECT_EQ(seen.states.front(), 1);
  EXPECT_EQ(seen.widths.front(), static_cast<uint32_t>(FPSENSOR_IMAGE_WIDTH));
  EXPECT_NE(seen.thread, std::this_thread::get_id());
}

// A callback that calls its own sensor gets 2 instead of a deadlock or a race with the host's
// thread; the object is left as it was, and other sensors answer as usual.
TEST(CInterfaceMonitor, CallbackCannotUseItsOwnSensor) {
  Handle s;
  Handle other;
  ASSERT_EQ(fpsensor_open(s.get(), AnyDevice), kResultOk);
  // The callback tries to change this to 40; reading 20 at the end proves that the refused call
  // had no effect.
  ASSERT_EQ(fpsensor_set_contrast(s.get(), 20), kResultOk);
  // Leaves a known last result, 3, on the second sensor. It differs from the 2 that the callback
  // gets for its own sensor, so the two answers cannot be confused.
  ASSERT_EQ(fpsensor_set_contrast(other.get(), 101), kResultBadArgument);
  Seen seen;
  seen.self = s.get();
  seen.other = other.get();
  ASSERT_EQ(fpsensor_monitor_finger_callback(s.get(), OnFinger, &seen), kResultOk);
  ASSERT_TRUE(WaitFor([&] { return seen.Count() >= 1; })) << "no finger message";
  ASSERT_EQ(fpsensor_monitor_finger_callback(s.get(), nullptr, nullptr), kResultOk);
  {
    std::lock_guard<std::mutex> hold(seen.mutex);
    EXPECT_EQ(seen.ownLastResult, kResultFailed);
    EXPECT_EQ(seen.ownContrast, kResultFailed);
    EXPECT_EQ(seen.ownOption, 0xFF);
    EXPECT_EQ(seen.ownDestroy, kResultFailed);
    EXPECT_EQ(seen.otherLastResult, kResultBadArgument);
  }
  // Still alive and unchanged, on the host's thread.
  SensorInfo info = {};
  ASSERT_EQ(fpsensor_get_info(s.get(), 1, &info), kResultOk);
  EXPECT_EQ(info.contrast, 20);
  EXPECT_EQ(fpsensor_get_option(s.get(), 0), 1);
}

// A new callback restarts the monitor, so it hears the finger that is already on; the one it
// replaced hears nothing more.
TEST(CInterfaceMonitor, NewCallbackReplacesTheOld) {
  Handle s;
  ASSERT_EQ(fpsensor_open(s.get(), AnyDevice), kResultOk);
  Seen first;
  Seen second;
  ASSERT_EQ(fpsensor_monitor_finger_callback(s.get(), OnFinger, &first), kResultOk);
  ASSERT_TRUE(WaitFor([&] { return first.Count() >= 1; }));
  ASSERT_EQ(fpsensor_monitor_finger_callback(s.get(), OnFinger, &second), kResultOk);
  // Read after the replacing call has returned, so a message that the old callback got before the
  // switch is already counted. Any later one would raise the number and fail the comparison below.
  const size_t before = first.Count();
  ASSERT_TRUE(WaitFor([&] { return second.Count() >= 1; })) << "the new callback heard nothing";
  EXPECT_EQ(first.Count(), before);
  // Open stops the monitor: the callback no longer runs, and a stop finds nothing to stop.
  ASSERT_EQ(fpsensor_open(s.get(), AnyDevice), kResultOk);
  EXPECT_EQ(fpsensor_monitor_finger_callback(s.get(), nullptr, nullptr), kResultFailed);
  EXPECT_EQ(fpsensor_monitor_finger(s.get(), 0, nullptr), kResultFailed);
}

// A callback in progress when the monitor is stopped has ended when the stop returns: the host
// may free what the callback uses.
struct Slow {
  // Atomic because the monitor's thread sets both flags while the test's thread reads them.
  std::atomic<bool> inside{false};
  std::atomic<bool> done{false};
};

void FPSENSOR_CALL OnFingerSlowly(void* user, int32_t /*on*/, const SensorInfoEx* /*info*/) {
  auto* slow = static_cast<Slow*>(user);
  slow->inside.store(true);
  // Far longer than the 5 ms between the test's looks at inside, so the stop is normally requested
  // while the callback is still sleeping here.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  slow->done.store(true);
}

TEST(CInterfaceMonitor, StopWaitsForTheCallbackInProgress) {
  Handle s;
  ASSERT_EQ(fpsensor_open(s.get(), AnyDevice), kResultOk);
  Slow slow;
  ASSERT_EQ(fpsensor_monitor_finger_callback(s.get(), OnFingerSlowly, &slow), kResultOk);
  ASSERT_TRUE(WaitFor([&] { return slow.inside.load(); })) << "no finger message";
  ASSERT_EQ(fpsensor_monitor_finger_callback(s.get(), nullptr, nullptr), kResultOk);
  // Read right after the stop. Had the stop returned without waiting, the callback would still be
  // in its 300 ms sleep and this would be false.
  EXPECT_TRUE(slow.done.load());
}

// Uses a bare pointer instead of Handle, whose destructor drops the result of destroy. The record
// is declared first, and the monitor is still running when destroy is called.
TEST(CInterfaceMonitor, DestroyStopsARunningCallbackMonitor) {
  Seen seen;
  fpsensor_sensor* s = nullptr;
  ASSERT_EQ(fpsensor_create(&s), kResultOk);
  ASSERT_EQ(fpsensor_open(s, AnyDevice), kResultOk);
  ASSERT_EQ(fpsensor_monitor_finger_callback(s, OnFinger, &seen), kResultOk);
  ASSERT_TRUE(WaitFor([&] { return seen.Count() >= 1; }));
  EXPECT_EQ(fpsensor_destroy(s), kResultOk);
}

#ifndef _WIN32
// The window form on Linux: the host's own SensorMessageTarget, as with the ISensor slot.
class Inbox final : public SensorMessageTarget {
 public:
  void Post(uint32_t message, uintptr_t first, intptr_t /*second*/) override {
    if (message == kFingerMessage) {
      // Stored before the count goes up, so a test that sees a count of 1 also sees the state that
      // came with it.
      last_.store(static_cast<int>(first));
      count_.fetch_add(1);
    }
  }
  int Count() const { return count_.load(); }
  int Last() const { return last_.load(); }

 private:
  std::atomic<int> count_{0};
  // Neither on (1) nor off (0), so it cannot pass for a message.
  std::atomic<int> last_{-1};
};

TEST(CInterfaceMonitor, WindowTargetOnLinux) {
  Handle s;
  ASSERT_EQ(fpsensor_open(s.get(), AnyDevice), kResultOk);
  Inbox inbox;
  // Only the message target is given; the surface stays null because the monitor is asked for
  // messages, not for drawing.
  SensorWindowTarget window = {&inbox, nullptr};
  ASSERT_EQ(fpsensor_monitor_finger(s.get(), 1, &window), kResultOk);
  ASSERT_TRUE(WaitFor([&] { return inbox.Count() >= 1; }));
  EXPECT_EQ(inbox.Last(), 1);
  // A callback takes over from the window.
  Seen seen;
  ASSERT_EQ(fpsensor_monitor_finger_callback(s.get(), OnFinger, &seen), kResultOk);
  // Taken once the callback has replaced the window. The callback then hears the finger, and an
  // unchanged count afterwards shows that the same event was not posted to the window too.
  const int posted = inbox.Count();
  ASSERT_TRUE(WaitFor([&] { return seen.Count() >= 1; }));
  EXPECT_EQ(inbox.Count(), posted);
  // The window form's stop also ends a monitor that was started with a callback. It answers Ok
  // because one was running, unlike the stop after a new open, which fails.
  EXPECT_EQ(fpsensor_monitor_finger(s.get(), 0, nullptr), kResultOk);
}
#endif

}  // namespace
