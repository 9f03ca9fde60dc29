// The Windows driver port against the simulated driver: a request the driver holds ends when
// another thread cancels it, when the caller's deadline passes and, without a deadline, at the
// port's backstop; one that the driver will not let go even when cancelled is abandoned rather
// than waited for, and the handle goes on.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>

#include "platform/driver_errors.h"
#include "platform/driver_port.h"
#include "tests/e2e/sim_control.h"
#include "usb/driver_contract.h"

namespace fpsensor::e2e {
namespace {

// One finger-state request through the port on a thread of its own, as the monitor sends it.
struct Call {
  platform::DriverHandle handle = platform::kInvalidDriverHandle;
  std::uint32_t deadlineMs = 0;  // 0: none
  platform::ThreadId thread = 0;
  bool ok = false;
  std::uint32_t error = 0;
  DWORD took = 0;
  std::uint8_t answer[kFingerStateLength] = {};

  static DWORD WINAPI Run(void* context) {
    auto* c = static_cast<Call*>(context);
    c->thread = platform::CurrentThreadId();
    platform::DriverPort& port = platform::SystemDriverPort();
    const VendorRequest block{kDirIn, kRequestTypeVendor, 0, 0, ReqFingerState, 0, {1, 0}, {0, 0}};
    const DWORD start = GetTickCount();
    if (c->deadlineMs != 0) {
      const platform::RequestDeadline deadline(c->deadlineMs);
      c->ok = port.Control(c->handle, IoctlVendorRequest, &block, sizeof block, c->answer,
                           sizeof c->answer);
    } else {
      c->ok = port.Control(c->handle, IoctlVendorRequest, &block, sizeof block, c->answer,
                           sizeof c->answer);
    }
    c->error = c->ok ? 0 : port.LastError();
    c->took = GetTickCount() - start;
    return 0;
  }
};

class DriverPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim_.Open()) << "no control device: is the simulated driver installed?";
    ASSERT_TRUE(sim_.Reset());
    ASSERT_TRUE(sim_.Attach(0, kAcceptedVendors[0], control::kSourcePattern, true));
    handle_ = port_.Open("\\\\.\\FPUSB-0");
    ASSERT_NE(handle_, platform::kInvalidDriverHandle);
    ASSERT_TRUE(port_.Control(handle_, IoctlLockDevice, nullptr, 0, nullptr, 0));
  }
  void TearDown() override {
    if (handle_ != platform::kInvalidDriverHandle) {
      port_.Close(handle_);
    }
    sim_.Reset();
  }
  SimControl sim_;
  platform::DriverPort& port_ = platform::SystemDriverPort();
  platform::DriverHandle handle_ = platform::kInvalidDriverHandle;
};

TEST_F(DriverPortTest, AnsweredRequestBringsItsAnswer) {
  Call call;
  call.handle = handle_;
  Call::Run(&call);
  EXPECT_TRUE(call.ok);
  EXPECT_EQ(call.answer[0], 1);  // the finger is on
}

TEST_F(DriverPortTest, AHeldRequestEndsByCancelDeadlineOrBackstop) {
  enum class End { kCancel, kDeadline, kBackstop, kRelease };
  struct Case {
    const char* name;
    bool ignoreCancel;
    End end;
    std::uint32_t deadlineMs;
    bool ok;
    std::uint32_t error;
    DWORD atLeastMs;  // from the cancel, else from the request
    DWORD withinMs;
    std::uint8_t stillHeld;  // requests the driver holds afterwards: an abandoned one
  };
  const Case cases[] = {
      {"cancelled", false, End::kCancel, 0, false, platform::kPortErrorOperationAborted, 0, 300, 0},
      {"cancelled, driver ignores it", true, End::kCancel, 0, false,
       platform::kPortErrorOperationAborted, 0, 400, 1},
      {"deadline", false, End::kDeadline, 300, false, platform::kPortErrorSemTimeout, 290, 600, 0},
      {"deadline, driver ignores the cancel", true, End::kDeadline, 300, false,
       platform::kPortErrorSemTimeout, 390, 800, 1},
      {"no deadline: the backstop", false, End::kBackstop, 0, false, platform::kPortErrorSemTimeout,
       990, 1500, 0},
      {"let go within the deadline", false, End::kRelease, 2000, true, 0, 0, 1000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint32_t polls = sim_.Query(0).fingerPolls;
    ASSERT_TRUE(sim_.Stall(0, control::kKindVendor, ReqFingerState, 1, c.ignoreCancel));
    Call call;
    call.handle = handle_;
    call.deadlineMs = c.deadlineMs;
    HANDLE thread = CreateThread(nullptr, 0, Call::Run, &call, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    for (int i = 0; i < 100 && sim_.Query(0).pendingRequests == 0; ++i) {
      Sleep(10);
    }
    ASSERT_EQ(sim_.Query(0).pendingRequests, 1u) << "the driver did not hold the request";
    const DWORD from = GetTickCount();
    if (c.end == End::kCancel) {
      port_.CancelRequestsOf(call.thread);
    } else if (c.end == End::kRelease) {
      Sleep(100);
      ASSERT_TRUE(sim_.ReleaseStalls());
    }
    if (WaitForSingleObject(thread, c.withinMs + 3000) != WAIT_OBJECT_0) {
      ADD_FAILURE() << "the request waits for the driver to let go";
      sim_.ReleaseStalls();
      WaitForSingleObject(thread, INFINITE);
    }
    const DWORD sinceCancel = GetTickCount() - from;
    CloseHandle(thread);
    const DWORD took = c.end == End::kCancel ? sinceCancel : call.took;
    EXPECT_EQ(call.ok, c.ok);
    EXPECT_EQ(call.error, c.error);
    EXPECT_GE(took, c.atLeastMs);
    EXPECT_LT(took, c.withinMs);
    EXPECT_EQ(sim_.Query(0).pendingRequests, c.stillHeld);
    // Let go, an abandoned request is answered into memory of the port's own, not its caller's;
    // the next request on the same handle is answered as usual.
    ASSERT_TRUE(sim_.ReleaseStalls());
    EXPECT_EQ(sim_.Query(0).pendingRequests, 0u);
    EXPECT_EQ(sim_.Query(0).fingerPolls - polls, (c.ok ? 1u : 0u) + c.stillHeld);
    Sleep(50);
    EXPECT_EQ(call.answer[0], c.ok ? 1 : 0);
    Call next;
    next.handle = handle_;
    Call::Run(&next);
    EXPECT_TRUE(next.ok);
    EXPECT_EQ(next.answer[0], 1);
  }
}

}  // namespace
}  // namespace fpsensor::e2e
