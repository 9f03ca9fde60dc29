// The simulator benchmark cases' pieces, shared by the Google Benchmark program (Linux) and the
// timing harness that runs in both builds: a sensor state that renders a well-exposed finger, the
// vendor request blocks of a frame, and a model that serves whole frames through the driver calls.
#pragma once

#include <cstdint>
#include <cstdio>

#include "sim/finger_source.h"
#include "sim/sim_model.h"
#include "usb/device_ids.h"
#include "usb/driver_contract.h"

namespace fpsensor::bench {

inline sim::SensorState WellExposed() {
  sim::SensorState state;
  state.fingerByte = 1;
  state.registers[kRegExposureHigh] = 0;
  state.registers[kRegExposureLow] = 150;
  state.registers[kRegGain] = 30;
  return state;
}

inline VendorRequest Request(std::uint8_t request, std::uint16_t value) {
  VendorRequest block{};
  block.direction = kDirOut;
  block.requestType = kRequestTypeVendor;
  block.request = request;
  block.value[0] = static_cast<std::uint8_t>(value);
  block.value[1] = static_cast<std::uint8_t>(value >> 8);
  return block;
}

// Device 0 of a model, drawing the synthetic finger at a well-exposed state, opened as the
// library opens it.
class FrameServer {
 public:
  FrameServer() {
    model_.Plug(0, {kAcceptedVendors[0], kProductPrimary});
    model_.SetFrameSource(0, &finger_);
    model_.State(0) = WellExposed();
    char path[32];
    std::snprintf(path, sizeof path, "%s0", kDevicePathPrefix);
    handle_ = model_.Open(path, &error_);
  }
  ~FrameServer() {
    if (handle_ != sim::kInvalidSimHandle) model_.Close(handle_);
  }
  FrameServer(const FrameServer&) = delete;
  FrameServer& operator=(const FrameServer&) = delete;

  bool Ready() const { return finger_.Ready() && handle_ != sim::kInvalidSimHandle; }

  // One frame as the library takes it: frame-begin, pipe reads of at most `chunk` bytes each over
  // the whole raw frame, frame-end. False when the model refused a request.
  bool Serve(std::uint8_t* frame, std::uint32_t chunk) {
    // The log would fill up over many frames; an empty one costs the same per call.
    model_.ClearLog();
    bool ok =
        model_.Control(handle_, IoctlVendorRequest, &begin_, sizeof begin_, nullptr, 0, &error_);
    for (std::size_t at = 0; at < kRawFrameSize; at += chunk) {
      const std::size_t left = kRawFrameSize - at;
      const auto n = static_cast<std::uint32_t>(left < chunk ? left : chunk);
      ok &= model_.Control(handle_, IoctlReadPipe, pipe_, sizeof pipe_, frame + at, n, &error_);
    }
    ok &= model_.Control(handle_, IoctlVendorRequest, &end_, sizeof end_, nullptr, 0, &error_);
    return ok;
  }

 private:
  sim::FingerSource finger_;  // the model draws from it: it outlives the model
  sim::SimModel model_;
  std::uint32_t error_ = 0;
  sim::SimHandle handle_ = sim::kInvalidSimHandle;
  const VendorRequest begin_ = Request(ReqFrameBegin, kFrameBeginValue);
  const VendorRequest end_ = Request(ReqFrameEnd, 0);
  const std::uint8_t pipe_[kPipeInputSize] = {};
};

}  // namespace fpsensor::bench
