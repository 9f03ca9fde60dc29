// The callback is host code: whichever convention it was built with, the call must hand it both
// arguments and leave our stack as it was.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "capture_fixture.h"
#include "sensor/callback_call.h"

namespace fpsensor::testing {
namespace {

struct Seen {
  std::uint32_t calls = 0;
  CaptureStatus* status = nullptr;
  std::int32_t stopAt = 0;  // the call that answers non-zero; 0 for never
};

std::int32_t Answer(std::uintptr_t userValue, CaptureStatus* status) {
  auto* seen = reinterpret_cast<Seen*>(userValue);
  ++seen->calls;
  seen->status = status;
  return static_cast<std::int32_t>(seen->calls) == seen->stopAt ? 7 : 0;
}

std::int32_t FPSENSOR_CALL Plain(std::uintptr_t userValue, CaptureStatus* status) {
  return Answer(userValue, status);
}

TEST(CallCaptureCallback, PassesTheArgumentsAndTheAnswer) {
  Seen seen;
  seen.stopAt = 2;
  CaptureStatus status = {};
  EXPECT_EQ(CallCaptureCallback(&Plain, reinterpret_cast<std::uintptr_t>(&seen), &status), 0);
  EXPECT_EQ(CallCaptureCallback(&Plain, reinterpret_cast<std::uintptr_t>(&seen), &status), 7);
  EXPECT_EQ(seen.calls, 2u);
  EXPECT_EQ(seen.status, &status);
}

#if defined(_WIN32) && defined(__i386__)

std::int32_t __attribute__((cdecl)) CdeclCallback(std::uintptr_t userValue, CaptureStatus* status) {
  return Answer(userValue, status);
}

// Pops its own two arguments on return.
std::int32_t __attribute__((stdcall))
StdcallCallback(std::uintptr_t userValue, CaptureStatus* status) {
  return Answer(userValue, status);
}

// As a host hands them over: any function address, cast to the callback type.
template <typename F>
CaptureCallback AsCallback(F* function) {
  return reinterpret_cast<CaptureCallback>(reinterpret_cast<void (*)()>(function));
}

#define READ_STACK_POINTER(sp) __asm__ volatile("movl %%esp, %0" : "=r"(sp))

struct Convention {
  const char* name;
  CaptureCallback callback;
};
const Convention kConventions[] = {{"cdecl", AsCallback(&CdeclCallback)},
                                   {"stdcall", AsCallback(&StdcallCallback)}};

TEST(CallCaptureCallback, BothConventionsKeepTheStackPointer) {
  for (const Convention& c : kConventions) {
    SCOPED_TRACE(c.name);
    Seen seen;
    CaptureStatus status = {};
    std::uintptr_t before = 0;
    std::uintptr_t after = 0;
    READ_STACK_POINTER(before);
    for (int i = 0; i < 1000; ++i) {
      CallCaptureCallback(c.callback, reinterpret_cast<std::uintptr_t>(&seen), &status);
    }
    READ_STACK_POINTER(after);
    EXPECT_EQ(after, before);
    EXPECT_EQ(seen.calls, 1000u);
    EXPECT_EQ(seen.status, &status);
  }
}

// Many calls within one timed capture: 199 while waiting for the finger, one on the frame.
TEST_F(CaptureTest, BothConventionsInOneCapture) {
  for (const Convention& c : kConventions) {
    SCOPED_TRACE(c.name);
    FingerAt(200);
    Seen seen;
    seen.stopAt = 200;
    ASSERT_EQ(Host().SetCallback(1, c.callback, reinterpret_cast<std::uintptr_t>(&seen)),
              kResultOk);
    volatile std::uint32_t guardBelow = 0x5EC0DE01;
    volatile std::uint32_t guardAbove = 0x5EC0DE02;
    std::uintptr_t before = 0;
    std::uintptr_t after = 0;
    READ_STACK_POINTER(before);
    const std::int32_t r = Host().CaptureDC(image_.data(), 0xFFFF, nullptr, nullptr, 100);
    READ_STACK_POINTER(after);
    EXPECT_EQ(r, kResultOk);
    EXPECT_EQ(after, before);
    EXPECT_EQ(guardBelow, 0x5EC0DE01u);
    EXPECT_EQ(guardAbove, 0x5EC0DE02u);
    EXPECT_EQ(seen.calls, 200u);
    EXPECT_EQ(Frames(), 1u);
    EXPECT_EQ(FingerQuestions(), 200u);
    ClearLog();
  }
}

#endif

}  // namespace
}  // namespace fpsensor::testing
