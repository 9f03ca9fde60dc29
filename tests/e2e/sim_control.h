// The simulated driver's control device, as the end-to-end tests drive it.
#pragma once

#include <windows.h>

#include <cstdint>
#include <vector>

#include "sim/driver/control_codes.h"
#include "usb/device_ids.h"
#include "usb/driver_contract.h"

namespace fpsensor::e2e {

namespace control = sim::control;

// The driver's control device.
class SimControl {
 public:
  // A constructor cannot return a failure, so a failed open stays in h_ as INVALID_HANDLE_VALUE
  // for Open() to report.
  SimControl()
      : h_(CreateFileA(control::kControlPath, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                       OPEN_EXISTING, 0, nullptr)) {}
  ~SimControl() {
    if (h_ != INVALID_HANDLE_VALUE) {
      CloseHandle(h_);
    }
  }
  // The object owns its handle; a copy would close it a second time.
  SimControl(const SimControl&) = delete;
  SimControl& operator=(const SimControl&) = delete;

  // Opens nothing itself: it tells whether the constructor did, and belongs before the first
  // request.
  bool Open() const { return h_ != INVALID_HANDLE_VALUE; }
  bool Send(std::uint32_t code, const void* in, DWORD inSize, void* out = nullptr,
            DWORD outSize = 0) const {
    // DeviceIoControl needs somewhere to put the byte count when no OVERLAPPED is given; the count
    // is not passed on to callers.
    DWORD returned = 0;
    return DeviceIoControl(h_, code, const_cast<void*>(in), inSize, out, outSize, &returned,
                           nullptr) != FALSE;
  }
  bool Reset() const { return Send(control::IoctlSimReset, nullptr, 0); }
  // Unpaced unless asked: the tests need speed, not a full-speed bus's time.
  bool Attach(std::uint32_t index, std::uint16_t vendor = kAcceptedVendors[0],
              std::uint8_t source = control::kSourcePattern, bool fingerOn = false,
              bool paced = false) const {
    control::AttachRecord r{};
    // The flag is the inverse of the parameter: paced false sets it, paced true leaves it out.
    r.flags = paced ? 0 : control::kAttachUnpaced;
    r.index = index;
    r.vendor = vendor;
    r.product = kProductPrimary;
    r.bcdUsb = kRequiredBcdUsb;
    r.bcdDevice = 0x0100;
    r.source = source;
    r.fingerOn = fingerOn ? 1 : 0;
    return Send(control::IoctlSimAttach, &r, sizeof r);
  }
  bool Detach(std::uint32_t index) const {
    const control::IndexRecord r{index};
    return Send(control::IoctlSimDetach, &r, sizeof r);
  }
  bool Finger(std::uint32_t index, bool on) const {
    control::FingerRecord r{};
    r.index = index;
    r.on = on ? 1 : 0;
    return Send(control::IoctlSimFinger, &r, sizeof r);
  }
  // Replaces the frames rather than adding to them, sending the new ones in vector order. An empty
  // vector just clears; a failure midway returns false with the earlier frames already sent.
  bool LoadFrames(std::uint32_t index, const std::vector<std::vector<std::uint8_t>>& frames) const {
    const control::IndexRecord r{index};
    if (!Send(control::IoctlSimClearFrames, &r, sizeof r)) {
      return false;
    }
    for (const auto& f : frames) {
      // The index record takes the input buffer, so the frame goes in through the output one,
      // which is why its const is cast away.
      if (!Send(control::IoctlSimAddFrame, &r, sizeof r, const_cast<std::uint8_t*>(f.data()),
                static_cast<DWORD>(f.size()))) {
        return false;
      }
    }
    return true;
  }
  // ignoreCancel: the stalled requests ignore cancellation too, until released.
  bool Stall(std::uint32_t index, std::uint8_t kind, std::uint8_t request, std::uint32_t nth,
             bool ignoreCancel = false) const {
    control::FaultRecord r{};
    r.index = index;
    r.fault = control::kFaultStall;
    r.kind = kind;
    r.request = request;
    r.mask = ignoreCancel ? control::kStallIgnoresCancel : 0;
    r.nth = nth;
    return Send(control::IoctlSimFault, &r, sizeof r);
  }
  // Carries no index, unlike Stall. It is also what ends requests stalled with ignoreCancel.
  bool ReleaseStalls() const { return Send(control::IoctlSimReleaseStalls, nullptr, 0); }
  // A snapshot, so waiting for a change means asking again. The result of Send is not passed on; q
  // starts zeroed for the case that nothing is filled in.
  control::QueryRecord Query(std::uint32_t index) const {
    const control::IndexRecord r{index};
    control::QueryRecord q{};
    Send(control::IoctlSimQuery, &r, sizeof r, &q, sizeof q);
    return q;
  }

 private:
  HANDLE h_;
};

}  // namespace fpsensor::e2e
