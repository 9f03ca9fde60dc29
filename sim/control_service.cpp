/*
 * Serves control requests against a simulator in the same process. HandleControl picks the case by
 * code, copies the fixed record out of the input and checks it, then either runs a shared record
 * function on the model through With or calls the simulator itself for what the host owns, such as
 * frame sources, recorded frames and pacing. Errors are returned as Win32 values, and answers go
 * into the caller's output buffer. The service holds only a reference, so the simulator has to
 * outlive it.
 */
#include "sim/control_service.h"

#include <cstring>

#include "sim/control_records.h"

namespace fpsensor::sim {
namespace {

using Source = ScopedSimulator::Source;

// Takes the record from the front of the input. Longer input is accepted and the rest ignored: a
// detach sent with 16 bytes uses the first 4. The copy avoids reading T through a pointer that may
// not be aligned for it.
template <typename T>
bool ReadRecord(const std::uint8_t* input, std::uint32_t inputSize, T* record) {
  if (input == nullptr || inputSize < sizeof(T)) {
    return false;
  }
  std::memcpy(record, input, sizeof(T));
  return true;
}

std::uint8_t SourceCode(Source source) {
  switch (source) {
    case Source::kRecorded:
      return control::kSourceRecorded;
    case Source::kFinger:
      return control::kSourceFinger;
    default:
      return control::kSourcePattern;
  }
}

}  // namespace

std::uint32_t ControlService::Attach(const std::uint8_t* input, std::uint32_t inputSize) {
  control::AttachRecord r{};
  // Sources 0 to 2 pass, so the choice below falls back to the pattern for 0 alone.
  if (!ReadRecord(input, inputSize, &r) || !control::ValidIndex(r.index) ||
      r.source > control::kSourceFinger) {
    return kErrorInvalidParameter;
  }
  DeviceConfig config;
  config.vendor = r.vendor;
  config.product = r.product;
  config.bcdUsb = r.bcdUsb;
  config.bcdDevice = r.bcdDevice;
  const Source source = r.source == control::kSourceRecorded ? Source::kRecorded
                        : r.source == control::kSourceFinger ? Source::kFinger
                                                             : Source::kPattern;
  sim_.Plug(static_cast<int>(r.index), config, source, r.fingerOn != 0);
  // The flag means off: flags 0 passes true, flags 1 passes false.
  sim_.SetPacing((r.flags & control::kAttachUnpaced) == 0);
  return 0;
}

// returned must not be null, since it is written before the code is looked at. Only the log read
// and the query raise it above 0, so a refused request reports no bytes.
std::uint32_t ControlService::HandleControl(std::uint32_t code, const std::uint8_t* input,
                                            std::uint32_t inputSize, std::uint8_t* output,
                                            std::uint32_t outputSize, std::uint32_t* returned) {
  *returned = 0;
  control::IndexRecord which{};
  switch (code) {
    case control::IoctlSimAttach:
      return Attach(input, inputSize);
    case control::IoctlSimDetach:
      if (!ReadRecord(input, inputSize, &which)) {
        return kErrorInvalidParameter;
      }
      // ApplyDetach checks the index itself, as ApplyFinger and ApplyFault do; the cases that call
      // the simulator directly have to check it here.
      return sim_.With([&](SimModel& model) { return control::ApplyDetach(model, which); });
    case control::IoctlSimFinger: {
      control::FingerRecord r{};
      if (!ReadRecord(input, inputSize, &r)) {
        return kErrorInvalidParameter;
      }
      return sim_.With([&](SimModel& model) { return control::ApplyFinger(model, r); });
    }
    case control::IoctlSimFault: {
      control::FaultRecord r{};
      if (!ReadRecord(input, inputSize, &r)) {
        return kErrorInvalidParameter;
      }
      return sim_.With([&](SimModel& model) { return control::ApplyFault(model, r); });
    }
    case control::IoctlSimClearFaults:
      sim_.With([](SimModel& model) {
        model.ClearFaults();
        // The finger scripts are cleared by a call of their own, one index at a time.
        for (int i = 0; i < kMaxDevices; ++i) {
          model.ClearFingerScript(i);
        }
      });
      return 0;
    case control::IoctlSimReleaseStalls:
      sim_.With([](SimModel& model) { model.ReleaseStalls(); });
      return 0;
    case control::IoctlSimClearFrames:
      if (!ReadRecord(input, inputSize, &which) || !control::ValidIndex(which.index)) {
        return kErrorInvalidParameter;
      }
      sim_.ClearRecorded(static_cast<int>(which.index));
      return 0;
    case control::IoctlSimAddFrame:
      // Here output brings data in: it holds the raw frame. AddRecorded is given no size, so the
      // buffer has to be exactly kRawFrameSize.
      if (!ReadRecord(input, inputSize, &which) || !control::ValidIndex(which.index) ||
          output == nullptr || outputSize != kRawFrameSize) {
        return kErrorInvalidParameter;
      }
      return sim_.AddRecorded(static_cast<int>(which.index), output) ? 0
                                                                     : control::kErrorNoResources;
    case control::IoctlSimReadLog: {
      std::uint32_t first = 0;
      if (!ReadRecord(input, inputSize, &first) || output == nullptr ||
          outputSize < sizeof(control::LogHeader)) {
        return kErrorInvalidParameter;
      }
      *returned = sim_.With(
          [&](SimModel& model) { return control::ReadLog(model, first, output, outputSize); });
      return 0;
    }
    case control::IoctlSimClearLog:
      sim_.With([](SimModel& model) { model.ClearLog(); });
      return 0;
    case control::IoctlSimReset:
      sim_.Reset();
      return 0;
    case control::IoctlSimQuery: {
      control::QueryRecord q{};
      if (!ReadRecord(input, inputSize, &which) || !control::ValidIndex(which.index) ||
          output == nullptr || outputSize < sizeof q) {
        return kErrorInvalidParameter;
      }
      const int index = static_cast<int>(which.index);
      sim_.With([&](SimModel& model) { control::QueryModel(model, index, q); });
      q.source = SourceCode(sim_.SourceOf(index));
      q.recordedFrames = static_cast<std::uint32_t>(sim_.RecordedCount(index));
      q.pendingRequests = static_cast<std::uint8_t>(sim_.port().StalledRequests());
      std::memcpy(output, &q, sizeof q);
      *returned = sizeof q;
      return 0;
    }
    default:
      return 1;  // ERROR_INVALID_FUNCTION, as the driver answers a code it does not know
  }
}

}  // namespace fpsensor::sim
