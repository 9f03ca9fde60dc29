// The simulated FPUSB kernel driver: hosts the simulator model in the kernel. One device object
// per sensor index, whose symbolic link exists while a sensor is attached there, and one control
// device. Every dispatch routine turns an IRP into one model call under the driver's mutex and
// the model's error into the status that gives the host the same last-error value as in-process;
// the model knows nothing of IRPs.
#define __INTRINSIC_DEFINED_InterlockedBitTestAndSet
#define __INTRINSIC_DEFINED_InterlockedBitTestAndReset
#include <wdm.h>

#include <cstddef>
#include <cstring>
#include <new>

#include "sim/driver/control_codes.h"
#include "sim/driver/kernel_frames.h"
#include "sim/driver/kernel_runtime.h"
#include "sim/finger_source.h"
#include "sim/sim_model.h"
#include "usb/device_ids.h"

namespace fpsensor::sim::driver {
namespace {

constexpr int kControlIndex = -1;

struct Extension {
  int index;  // the sensor index, or kControlIndex
};

// A request the model stalled, kept waiting until the model's stall generation moves on or the
// request is cancelled. What it needs to be issued again is copied here: the file object may be
// closed meanwhile.
struct Pending {
  PIRP irp = nullptr;
  SimHandle handle = kInvalidSimHandle;
  int device = 0;  // the sensor index of the device file
  ULONG code = 0;
  void* input = nullptr;
  ULONG inputSize = 0;
  void* output = nullptr;
  ULONG outputSize = 0;
  std::uint32_t generation = 0;  // the model's stall generation when it stalled
  // Waits with no cancel routine: only the model's stall generation moving on ends it.
  bool ignoresCancel = false;
};

constexpr int kMaxPending = 16;

struct DriverState {
  KMUTEX mutex;
  Pending pending[kMaxPending];
  SimModel model;
  FingerSource finger;  // one drawing, shared by every sensor attached with the finger
  KernelFrames recorded[kMaxDevices];
  std::uint8_t source[kMaxDevices] = {};
  bool linked[kMaxDevices] = {};
  // Stalls of the device scripted to ignore cancellation, until the stalls are dropped.
  bool ignoreCancel[kMaxDevices] = {};
  PDEVICE_OBJECT sensors[kMaxDevices] = {};
  PDEVICE_OBJECT control = nullptr;
};

DriverState* g_state;  // made in DriverEntry, destroyed at unload

// Holds the driver's mutex for a scope. Every model call goes through one of these: the kernel
// may call dispatch routines on several threads at once (Wine happens not to).
class Held {
 public:
  Held() { KeWaitForSingleObject(&g_state->mutex, Executive, KernelMode, FALSE, nullptr); }
  ~Held() { KeReleaseMutex(&g_state->mutex, FALSE); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
};

// Unicode names built in place: "<prefix><digit>".
struct Name {
  WCHAR text[40];
  UNICODE_STRING string;
};

void MakeName(Name& name, const char* prefix, int index) {
  std::size_t n = 0;
  for (; prefix[n] != '\0' && n + 2 < sizeof name.text / sizeof name.text[0]; ++n) {
    name.text[n] = static_cast<WCHAR>(prefix[n]);
  }
  if (index >= 0) {
    name.text[n++] = static_cast<WCHAR>(L'0' + index);
  }
  name.text[n] = 0;
  name.string.Buffer = name.text;
  name.string.Length = static_cast<USHORT>(n * sizeof(WCHAR));
  name.string.MaximumLength = static_cast<USHORT>(sizeof name.text);
}

// The model's last-error values, as statuses that the host's I/O layer maps back to them.
NTSTATUS StatusOf(std::uint32_t error) {
  switch (error) {
    case 0:
      return STATUS_SUCCESS;
    case 1:  // ERROR_INVALID_FUNCTION
      return STATUS_INVALID_DEVICE_REQUEST;
    case kErrorFileNotFound:
      return STATUS_OBJECT_NAME_NOT_FOUND;
    case 4:  // ERROR_TOO_MANY_OPEN_FILES
      return STATUS_TOO_MANY_OPENED_FILES;
    case kErrorInvalidHandle:
      return STATUS_INVALID_HANDLE;
    case kErrorInvalidParameter:
      return STATUS_INVALID_PARAMETER;
    case kErrorBusy:
      return STATUS_DEVICE_BUSY;
    case kErrorDeviceNotConnected:
      return STATUS_DEVICE_NOT_CONNECTED;
    default:
      return STATUS_UNSUCCESSFUL;  // ERROR_GEN_FAILURE
  }
}

NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = NT_SUCCESS(status) ? information : 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

int IndexOf(PDEVICE_OBJECT device) {
  return static_cast<Extension*>(device->DeviceExtension)->index;
}

// --- Sensor device files ----------------------------------------------------------------------

NTSTATUS SensorCreate(int index, PIO_STACK_LOCATION stack, PIRP irp) {
  // The model opens by the path the library prints.
  char path[kDevicePathMax];
  std::memcpy(path, kDevicePathPrefix, sizeof kDevicePathPrefix);
  path[sizeof kDevicePathPrefix - 1] = static_cast<char>('0' + index);
  path[sizeof kDevicePathPrefix] = '\0';
  std::uint32_t error = 0;
  SimHandle handle = kInvalidSimHandle;
  {
    Held hold;
    handle = g_state->model.Open(path, &error);
  }
  if (handle == kInvalidSimHandle) {
    return Complete(irp, StatusOf(error), 0);
  }
  stack->FileObject->FsContext = reinterpret_cast<PVOID>(handle);
  return Complete(irp, STATUS_SUCCESS, 0);
}

// The answer to a request the model took: a buffered answer is the descriptor, so only what the
// model wrote is copied back.
ULONG_PTR Information(ULONG code, ULONG outputSize) {
  ULONG_PTR information = outputSize;
  if ((code & 3) == METHOD_BUFFERED && information > kDeviceDescriptorSize) {
    information = kDeviceDescriptorSize;
  }
  return information;
}

// Drops the handle, and with it the lock it holds. Reached from close as well as from clean-up:
// Wine never sends clean-up, and a host that dies holding the lock must not block the next one.
// Wine also sends close while a request of the handle is still pending: that request keeps what
// it needs in its table entry, not in the file object, and when it is issued again the model
// refuses the closed handle.
NTSTATUS SensorClose(PIO_STACK_LOCATION stack, PIRP irp) {
  const auto handle = reinterpret_cast<SimHandle>(stack->FileObject->FsContext);
  if (handle != 0) {
    Held hold;
    g_state->model.Close(handle);
    stack->FileObject->FsContext = nullptr;
  }
  return Complete(irp, STATUS_SUCCESS, 0);
}

VOID NTAPI CancelPending(PDEVICE_OBJECT /*device*/, PIRP irp) {
  // Nothing here needs the cancel spin lock; the driver's own mutex guards the table.
  IoReleaseCancelSpinLock(irp->CancelIrql);
  {
    Held hold;
    for (Pending& p : g_state->pending) {
      if (p.irp == irp) {
        p = Pending{};
      }
    }
  }
  // The model never sees a cancelled request.
  Complete(irp, STATUS_CANCELLED, 0);
}

enum class Kept { kWaiting, kCancelled, kNoRoom };

// Keeps a stalled request waiting with its cancel routine, or with none when it is to ignore
// cancellation. Under the mutex.
Kept Pend(PIRP irp, const Pending& request) {
  for (Pending& p : g_state->pending) {
    if (p.irp != nullptr) {
      continue;
    }
    IoMarkIrpPending(irp);
    if (request.ignoresCancel) {
      p = request;
      p.irp = irp;
      return Kept::kWaiting;
    }
    (void)IoSetCancelRoutine(irp, CancelPending);
    // Cancelled before the routine was in place: nobody else completes it.
    if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
      return Kept::kCancelled;
    }
    p = request;
    p.irp = irp;
    return Kept::kWaiting;
  }
  return Kept::kNoRoom;
}

// After the model's stall generation moved on (stalls released or cleared, a device unplugged,
// a reset), issues every pending request again; each is answered as the model now answers it,
// or stalls again. A request whose cancellation has begun is left to its cancel routine; one
// that ignores cancellation has no routine, so nobody else completes it.
void ReissuePending() {
  struct Answer {
    PIRP irp;
    NTSTATUS status;
    ULONG_PTR information;
  };
  Answer answers[kMaxPending];
  int n = 0;
  {
    Held hold;
    SimModel& model = g_state->model;
    for (Pending& p : g_state->pending) {
      if (p.irp == nullptr || p.generation == model.StallGeneration() ||
          (!p.ignoresCancel && IoSetCancelRoutine(p.irp, nullptr) == nullptr)) {
        continue;
      }
      std::uint32_t error = 0;
      const bool accepted =
          model.Control(p.handle, p.code, p.input, p.inputSize, p.output, p.outputSize, &error);
      if (!accepted && error == kSimStallError) {
        p.generation = model.StallGeneration();
        p.ignoresCancel = g_state->ignoreCancel[p.device];
        if (p.ignoresCancel) {
          continue;  // waits on, deaf to cancellation
        }
        (void)IoSetCancelRoutine(p.irp, CancelPending);
        if (!p.irp->Cancel || IoSetCancelRoutine(p.irp, nullptr) == nullptr) {
          continue;  // waits on (or its cancel routine now runs)
        }
        answers[n++] = Answer{p.irp, STATUS_CANCELLED, 0};
      } else {
        answers[n++] = Answer{p.irp, accepted ? STATUS_SUCCESS : StatusOf(error),
                              Information(p.code, p.outputSize)};
      }
      p = Pending{};
    }
  }
  for (int i = 0; i < n; ++i) {
    Complete(answers[i].irp, answers[i].status, answers[i].information);
  }
}

NTSTATUS SensorControl(int index, PIO_STACK_LOCATION stack, PIRP irp) {
  const auto handle = reinterpret_cast<SimHandle>(stack->FileObject->FsContext);
  const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
  const ULONG inputSize = stack->Parameters.DeviceIoControl.InputBufferLength;
  const ULONG outputSize = stack->Parameters.DeviceIoControl.OutputBufferLength;
  void* input = nullptr;
  void* output = nullptr;
  switch (code & 3) {
    case METHOD_BUFFERED:
      // One system buffer carries both ways, so a caller that passes its output buffer as the
      // input too arrives with input and output at the same address, as the model expects.
      input = inputSize != 0 ? irp->AssociatedIrp.SystemBuffer : nullptr;
      output = outputSize != 0 ? irp->AssociatedIrp.SystemBuffer : nullptr;
      break;
    case METHOD_IN_DIRECT:
    case METHOD_OUT_DIRECT:
      input = inputSize != 0 ? irp->AssociatedIrp.SystemBuffer : nullptr;
      if (outputSize != 0 && irp->MdlAddress != nullptr) {
        output = MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority);
        if (output == nullptr) {
          return Complete(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
        }
      }
      break;
    default:
      break;  // no code of the contract uses neither-I/O; the model refuses the code
  }
  std::uint32_t error = 0;
  {
    Held hold;
    SimModel& model = g_state->model;
    if (model.Control(handle, code, input, inputSize, output, outputSize, &error)) {
      error = 0;
    } else if (error == kSimStallError) {
      Pending request{nullptr, handle, index, code, input, inputSize, output, outputSize};
      request.generation = model.StallGeneration();
      request.ignoresCancel = g_state->ignoreCancel[index];
      switch (Pend(irp, request)) {
        case Kept::kWaiting:
          return STATUS_PENDING;
        case Kept::kCancelled:
          Complete(irp, STATUS_CANCELLED, 0);
          return STATUS_PENDING;  // marked pending already
        case Kept::kNoRoom:
          break;
      }
      // No room to wait: the request fails at once rather than being answered past its stall.
      return Complete(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
    }
  }
  if (error != 0) {
    return Complete(irp, StatusOf(error), 0);
  }
  return Complete(irp, STATUS_SUCCESS, Information(code, outputSize));
}

// --- Control device ---------------------------------------------------------------------------

void SetSource(int index, std::uint8_t source) {
  g_state->source[index] = source;
  FrameSource* frames = nullptr;
  if (source == control::kSourceRecorded) {
    frames = &g_state->recorded[index];
  } else if (source == control::kSourceFinger) {
    frames = &g_state->finger;
  }
  g_state->model.SetFrameSource(index, frames);
}

void Link(int index, bool on) {
  if (g_state->linked[index] == on) {
    return;
  }
  Name link;
  MakeName(link, "\\DosDevices\\FPUSB-", index);
  if (on) {
    Name device;
    MakeName(device, "\\Device\\FPUSB-", index);
    g_state->linked[index] = NT_SUCCESS(IoCreateSymbolicLink(&link.string, &device.string));
  } else {
    IoDeleteSymbolicLink(&link.string);
    g_state->linked[index] = false;
  }
}

template <typename T>
bool ReadRecord(PIRP irp, ULONG inputSize, T* record) {
  if (inputSize < sizeof(T) || irp->AssociatedIrp.SystemBuffer == nullptr) {
    return false;
  }
  std::memcpy(record, irp->AssociatedIrp.SystemBuffer, sizeof(T));
  return true;
}

bool ValidIndex(std::uint32_t index) {
  return index < static_cast<std::uint32_t>(kMaxDevices);
}

NTSTATUS Attach(const control::AttachRecord& r) {
  if (!ValidIndex(r.index) || r.source > control::kSourceFinger) {
    return STATUS_INVALID_PARAMETER;
  }
  const int index = static_cast<int>(r.index);
  DeviceConfig config;
  config.vendor = r.vendor;
  config.product = r.product;
  config.bcdUsb = r.bcdUsb;
  config.bcdDevice = r.bcdDevice;
  {
    Held hold;
    g_state->model.Plug(index, config);
    SetSource(index, r.source);
    g_state->model.SetFinger(index, r.fingerOn != 0);
  }
  Link(index, true);
  return STATUS_SUCCESS;
}

NTSTATUS Fault(const control::FaultRecord& r) {
  if (!ValidIndex(r.index)) {
    return STATUS_INVALID_PARAMETER;
  }
  const int index = static_cast<int>(r.index);
  SimModel& model = g_state->model;
  Held hold;
  switch (r.fault) {
    case control::kFaultRefuse:
      if (r.kind > control::kKindUnlock) {
        return STATUS_INVALID_PARAMETER;
      }
      model.RefuseNth(index, static_cast<SimKind>(r.kind), r.request, r.nth);
      break;
    case control::kFaultAnswerShort:
      model.AnswerShort(index, r.request, r.nth);
      break;
    case control::kFaultHoldLock:
      model.HoldLockElsewhere(index, r.nth != 0);
      break;
    case control::kFaultCorrupt:
      if (r.nth >= kRawFrameSize) {
        return STATUS_INVALID_PARAMETER;
      }
      model.CorruptFrame(index, r.nth, r.mask);
      break;
    case control::kFaultStall: {
      if (r.kind > control::kKindUnlock || r.kind == control::kKindOpen) {
        return STATUS_INVALID_PARAMETER;
      }
      model.StallNth(index, static_cast<SimKind>(r.kind), r.request, r.nth);
      if ((r.mask & control::kStallIgnoresCancel) != 0) {
        g_state->ignoreCancel[index] = true;
      }
      break;
    }
    default:
      return STATUS_INVALID_PARAMETER;
  }
  return model.FaultsOverflowed() ? STATUS_INSUFFICIENT_RESOURCES : STATUS_SUCCESS;
}

// The stall faults are gone: stalls scripted from now on honour cancellation again. Under the
// mutex.
void ForgetIgnoredCancels() {
  for (bool& ignore : g_state->ignoreCancel) {
    ignore = false;
  }
}

void ResetAll() {
  for (int i = 0; i < kMaxDevices; ++i) {
    Link(i, false);
  }
  Held hold;
  SimModel& model = g_state->model;
  for (int i = 0; i < kMaxDevices; ++i) {
    model.Unplug(i);
    model.ClearFingerScript(i);
    SetSource(i, control::kSourcePattern);
    g_state->recorded[i].Clear();
  }
  model.ClearFaults();
  model.ClearLog();
  ForgetIgnoredCancels();
}

void Query(int index, control::QueryRecord& q) {
  Held hold;
  const SimModel& model = g_state->model;
  const SensorState& s = model.State(index);
  q = control::QueryRecord{};
  q.present = model.Present(index) ? 1 : 0;
  q.fingerByte = s.fingerByte;
  q.captureOn = s.captureOn ? 1 : 0;
  q.source = g_state->source[index];
  const DeviceConfig& c = g_state->model.Config(index);
  q.vendor = c.vendor;
  q.product = c.product;
  q.exposure = static_cast<std::uint16_t>((s.registers[kRegExposureHigh] << 8) |
                                          s.registers[kRegExposureLow]);
  q.gain = s.registers[kRegGain];
  q.fingerPolls = model.FingerPolls(index);
  q.framesBegun = s.framesBegun;
  q.recordedFrames = g_state->recorded[index].Count();
  q.openHandles = static_cast<std::uint32_t>(model.OpenHandles());
  for (const Pending& p : g_state->pending) {
    q.pendingRequests = static_cast<std::uint8_t>(q.pendingRequests + (p.irp != nullptr ? 1 : 0));
  }
}

ULONG_PTR ReadLog(std::uint32_t first, std::uint8_t* out, ULONG outputSize) {
  Held hold;
  const SimModel& model = g_state->model;
  control::LogHeader header{};
  header.total = static_cast<std::uint32_t>(model.LogSize());
  header.overflowed = model.LogOverflowed() ? 1 : 0;
  const std::size_t room = (outputSize - sizeof header) / sizeof(control::LogRecord);
  std::size_t n = 0;
  for (std::size_t i = first; i < model.LogSize() && n < room; ++i, ++n) {
    const TrafficEntry& e = model.LogEntry(i);
    control::LogRecord r{};
    r.device = static_cast<std::int8_t>(e.device);
    r.kind = static_cast<std::uint8_t>(e.kind);
    r.accepted = e.accepted ? 1 : 0;
    r.direction = e.direction;
    r.request = e.request;
    r.value = e.value;
    r.index = e.index;
    r.length = e.length;
    r.code = e.code;
    std::memcpy(r.data, e.data, sizeof r.data);
    std::memcpy(out + sizeof header + n * sizeof r, &r, sizeof r);
  }
  header.returned = static_cast<std::uint32_t>(n);
  std::memcpy(out, &header, sizeof header);
  return sizeof header + n * sizeof(control::LogRecord);
}

// Completes a control request after any stalled request it let go has been answered: releasing,
// clearing, unplugging and resetting move the model's stall generation on. (Some callers still
// hold the driver's mutex here; a kernel mutex may be taken again by the thread that holds it.)
NTSTATUS CompleteControl(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  ReissuePending();
  return Complete(irp, status, information);
}

NTSTATUS ControlDeviceControl(PIO_STACK_LOCATION stack, PIRP irp) {
  const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
  const ULONG inputSize = stack->Parameters.DeviceIoControl.InputBufferLength;
  const ULONG outputSize = stack->Parameters.DeviceIoControl.OutputBufferLength;
  control::IndexRecord which{};
  switch (code) {
    case control::IoctlSimAttach: {
      control::AttachRecord r{};
      return CompleteControl(
          irp, ReadRecord(irp, inputSize, &r) ? Attach(r) : STATUS_INVALID_PARAMETER, 0);
    }
    case control::IoctlSimDetach:
      if (!ReadRecord(irp, inputSize, &which) || !ValidIndex(which.index)) {
        return CompleteControl(irp, STATUS_INVALID_PARAMETER, 0);
      }
      Link(static_cast<int>(which.index), false);
      {
        Held hold;
        g_state->model.Unplug(static_cast<int>(which.index));
        g_state->ignoreCancel[which.index] = false;
      }
      return CompleteControl(irp, STATUS_SUCCESS, 0);
    case control::IoctlSimFinger: {
      control::FingerRecord r{};
      if (!ReadRecord(irp, inputSize, &r) || !ValidIndex(r.index)) {
        return CompleteControl(irp, STATUS_INVALID_PARAMETER, 0);
      }
      const int index = static_cast<int>(r.index);
      Held hold;
      if (r.poll == 0) {
        g_state->model.SetFinger(index, r.on != 0);
      } else if (r.on != 0) {
        g_state->model.FingerOnAtPoll(index, r.poll);
      } else {
        g_state->model.FingerOffAtPoll(index, r.poll);
      }
      return CompleteControl(
          irp, g_state->model.FaultsOverflowed() ? STATUS_INSUFFICIENT_RESOURCES : STATUS_SUCCESS,
          0);
    }
    case control::IoctlSimFault: {
      control::FaultRecord r{};
      return CompleteControl(
          irp, ReadRecord(irp, inputSize, &r) ? Fault(r) : STATUS_INVALID_PARAMETER, 0);
    }
    case control::IoctlSimClearFaults: {
      {
        Held hold;
        g_state->model.ClearFaults();
        for (int i = 0; i < kMaxDevices; ++i) {
          g_state->model.ClearFingerScript(i);
        }
        ForgetIgnoredCancels();
      }
      return CompleteControl(irp, STATUS_SUCCESS, 0);
    }
    case control::IoctlSimReleaseStalls: {
      {
        Held hold;
        g_state->model.ReleaseStalls();
        ForgetIgnoredCancels();
      }
      return CompleteControl(irp, STATUS_SUCCESS, 0);
    }
    case control::IoctlSimClearFrames:
      if (!ReadRecord(irp, inputSize, &which) || !ValidIndex(which.index)) {
        return CompleteControl(irp, STATUS_INVALID_PARAMETER, 0);
      } else {
        Held hold;
        g_state->recorded[which.index].Clear();
      }
      return CompleteControl(irp, STATUS_SUCCESS, 0);
    case control::IoctlSimAddFrame: {
      if (!ReadRecord(irp, inputSize, &which) || !ValidIndex(which.index) ||
          outputSize != kRawFrameSize || irp->MdlAddress == nullptr) {
        return CompleteControl(irp, STATUS_INVALID_PARAMETER, 0);
      }
      const auto* frame = static_cast<const std::uint8_t*>(
          MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
      if (frame == nullptr) {
        return CompleteControl(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
      }
      Held hold;
      const bool added = g_state->recorded[which.index].Add(frame);
      return CompleteControl(irp, added ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES, 0);
    }
    case control::IoctlSimReadLog: {
      std::uint32_t first = 0;
      if (!ReadRecord(irp, inputSize, &first) || outputSize < sizeof(control::LogHeader)) {
        return CompleteControl(irp, STATUS_INVALID_PARAMETER, 0);
      }
      auto* out = static_cast<std::uint8_t*>(irp->AssociatedIrp.SystemBuffer);
      return CompleteControl(irp, STATUS_SUCCESS, ReadLog(first, out, outputSize));
    }
    case control::IoctlSimClearLog: {
      Held hold;
      g_state->model.ClearLog();
      return CompleteControl(irp, STATUS_SUCCESS, 0);
    }
    case control::IoctlSimReset:
      ResetAll();
      return CompleteControl(irp, STATUS_SUCCESS, 0);
    case control::IoctlSimQuery: {
      control::QueryRecord q{};
      if (!ReadRecord(irp, inputSize, &which) || !ValidIndex(which.index) ||
          outputSize < sizeof q) {
        return CompleteControl(irp, STATUS_INVALID_PARAMETER, 0);
      }
      Query(static_cast<int>(which.index), q);
      std::memcpy(irp->AssociatedIrp.SystemBuffer, &q, sizeof q);
      return CompleteControl(irp, STATUS_SUCCESS, sizeof q);
    }
    default:
      return CompleteControl(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  }
}

// --- Dispatch ---------------------------------------------------------------------------------

NTSTATUS NTAPI Dispatch(PDEVICE_OBJECT device, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  const int index = IndexOf(device);
  switch (stack->MajorFunction) {
    case IRP_MJ_CREATE:
      return index == kControlIndex ? Complete(irp, STATUS_SUCCESS, 0)
                                    : SensorCreate(index, stack, irp);
    case IRP_MJ_CLEANUP:
    case IRP_MJ_CLOSE:
      return index == kControlIndex ? Complete(irp, STATUS_SUCCESS, 0) : SensorClose(stack, irp);
    case IRP_MJ_DEVICE_CONTROL:
      return index == kControlIndex ? ControlDeviceControl(stack, irp)
                                    : SensorControl(index, stack, irp);
    default:
      return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  }
}

NTSTATUS MakeDevice(PDRIVER_OBJECT driver, const char* name, int index, PDEVICE_OBJECT* made) {
  Name deviceName;
  MakeName(deviceName, name, index);
  PDEVICE_OBJECT device = nullptr;
  const NTSTATUS status = IoCreateDevice(driver, sizeof(Extension), &deviceName.string,
                                         FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  static_cast<Extension*>(device->DeviceExtension)->index = index;
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  *made = device;
  return STATUS_SUCCESS;
}

void DestroyAll(PDRIVER_OBJECT driver) {
  if (g_state != nullptr) {
    for (Pending& p : g_state->pending) {
      if (p.irp != nullptr && (p.ignoresCancel || IoSetCancelRoutine(p.irp, nullptr) != nullptr)) {
        Complete(p.irp, STATUS_CANCELLED, 0);
      }
      p = Pending{};
    }
    for (int i = 0; i < kMaxDevices; ++i) {
      Link(i, false);
    }
    Name link;
    MakeName(link, "\\DosDevices\\FPSIM", -1);
    IoDeleteSymbolicLink(&link.string);
  }
  while (driver->DeviceObject != nullptr) {
    IoDeleteDevice(driver->DeviceObject);
  }
  delete g_state;
  g_state = nullptr;
  RunGlobalDestructors();
}

void NTAPI Unload(PDRIVER_OBJECT driver) {
  DestroyAll(driver);
}

NTSTATUS Start(PDRIVER_OBJECT driver) {
  RunGlobalConstructors();
  g_state = new (std::nothrow) DriverState;
  if (g_state == nullptr) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // The model and the finger allocate only now; a pool that cannot serve them fails the load.
  if (!g_state->model.Ready() || !g_state->finger.Ready()) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  KeInitializeMutex(&g_state->mutex, 0);
  for (int i = 0; i < kMaxDevices; ++i) {
    const NTSTATUS status = MakeDevice(driver, "\\Device\\FPUSB-", i, &g_state->sensors[i]);
    if (!NT_SUCCESS(status)) {
      return status;
    }
  }
  NTSTATUS status = MakeDevice(driver, "\\Device\\FPSIM", kControlIndex, &g_state->control);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  Name link;
  MakeName(link, "\\DosDevices\\FPSIM", -1);
  Name device;
  MakeName(device, "\\Device\\FPSIM", -1);
  status = IoCreateSymbolicLink(&link.string, &device.string);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  driver->MajorFunction[IRP_MJ_CREATE] = Dispatch;
  driver->MajorFunction[IRP_MJ_CLEANUP] = Dispatch;
  driver->MajorFunction[IRP_MJ_CLOSE] = Dispatch;
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = Dispatch;
  driver->DriverUnload = Unload;
  // Like a machine with one sensor plugged in: index 0, accepted identifiers, the synthetic finger
  // (lifted).
  control::AttachRecord first{};
  first.vendor = kAcceptedVendors[0];
  first.product = kProductPrimary;
  first.bcdUsb = kRequiredBcdUsb;
  first.bcdDevice = 0x0100;
  first.source = control::kSourceFinger;
  return Attach(first);
}

}  // namespace
}  // namespace fpsensor::sim::driver

extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING /*registry*/) {
  const NTSTATUS status = fpsensor::sim::driver::Start(driver);
  if (!NT_SUCCESS(status)) {
    fpsensor::sim::driver::DestroyAll(driver);
  }
  return status;
}
