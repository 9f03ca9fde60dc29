// The simulated FPUSB kernel driver: hosts the simulator model in the kernel. One device object
// per sensor index, whose symbolic link exists while a sensor is attached there, and one control
// device. Every dispatch routine turns an IRP into one model call under the driver's mutex and
// the model's error into the status that gives the host the same last-error value as in-process;
// the model knows nothing of IRPs.
//
// A sensor attached paced (the default) answers like a full-speed device: its accepted requests
// are held, cancellable, for their bus time, and completed by the driver's pacing thread once it
// has passed. The sensors and their state are kept in the service's registry key
// (saved_state.h), so they outlive the Wine session.
#define __INTRINSIC_DEFINED_InterlockedBitTestAndSet
#define __INTRINSIC_DEFINED_InterlockedBitTestAndReset
#include <wdm.h>

#include <cstddef>
#include <cstring>
#include <new>

#include "sim/bus_time.h"
#include "sim/control_records.h"
#include "sim/driver/control_codes.h"
#include "sim/driver/kernel_frames.h"
#include "sim/driver/kernel_runtime.h"
#include "sim/driver/saved_state.h"
#include "sim/finger_source.h"
#include "sim/sim_model.h"
#include "usb/device_ids.h"

// Exported by the kernel, not declared by the headers at hand.
extern "C" NTSYSAPI NTSTATUS NTAPI ZwWaitForSingleObject(HANDLE handle, BOOLEAN alertable,
                                                         PLARGE_INTEGER timeout);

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

// A request that the model answered, held for its bus time.
struct Paced {
  PIRP irp = nullptr;
  ULONGLONG due = 0;  // Now() when it is to complete
  NTSTATUS status = STATUS_SUCCESS;
  ULONG_PTR information = 0;
  bool cancelling = false;  // its cancel routine has begun: that completes it
};

constexpr int kMaxPaced = 32;
constexpr ULONGLONG kTicksPerMs = 10000;
// No request is held longer: the time may jump (see Now).
constexpr ULONGLONG kMaxHoldTicks = 5000 * kTicksPerMs;

// The time in 100 ns units. Wine does not move the interrupt time of a driver's process (it
// stays as at the start), so this is the system time, whose jumps kMaxHoldTicks bounds.
ULONGLONG Now() {
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  return static_cast<ULONGLONG>(now.QuadPart);
}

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
  bool paced[kMaxDevices] = {};
  std::uint64_t carry[kMaxDevices] = {};  // bus time not yet charged, in byte-milliseconds
  ULONGLONG busFree[kMaxDevices] = {};    // when each sensor's bus has carried what it was given
  Paced held[kMaxPaced];
  KEVENT heldLock;  // guards held, busFree and stopping: see HeldGuard
  KEVENT wake;      // a request was held, or the driver stops
  HANDLE pacer = nullptr;
  bool stopping = false;
  PDEVICE_OBJECT sensors[kMaxDevices] = {};
  PDEVICE_OBJECT control = nullptr;
};

DriverState* g_state;  // made in DriverEntry, destroyed at unload

void SaveState();

// Holds the driver's mutex for a scope. Every model call goes through one of these: the kernel
// may call dispatch routines on several threads at once (Wine happens not to).
class Held {
 public:
  Held() { KeWaitForSingleObject(&g_state->mutex, Executive, KernelMode, FALSE, nullptr); }
  ~Held() { KeReleaseMutex(&g_state->mutex, FALSE); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
};

// Guards what the pacing thread shares with the dispatch routines. A synchronization event,
// free while signalled, because Wine's kernel mutex fails between two threads that contend for
// it (measured: the second waits for good). Taken under the driver's mutex, never the other way
// round; the pacing thread never takes the mutex.
class HeldGuard {
 public:
  HeldGuard() { KeWaitForSingleObject(&g_state->heldLock, Executive, KernelMode, FALSE, nullptr); }
  ~HeldGuard() { KeSetEvent(&g_state->heldLock, IO_NO_INCREMENT, FALSE); }
  HeldGuard(const HeldGuard&) = delete;
  HeldGuard& operator=(const HeldGuard&) = delete;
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
    case control::kErrorNoResources:
      return STATUS_INSUFFICIENT_RESOURCES;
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
    {
      Held hold;
      g_state->model.Close(handle);
      stack->FileObject->FsContext = nullptr;
    }
    SaveState();  // what the host left in the sensor (its stored strings, say) stays
  }
  return Complete(irp, STATUS_SUCCESS, 0);
}

// Drops a cancelled request from a table of held requests (under the table's lock).
template <typename Entry, std::size_t N>
void Forget(Entry (&table)[N], PIRP irp) {
  for (Entry& e : table) {
    if (e.irp == irp) {
      e = Entry{};
    }
  }
}

VOID NTAPI CancelPending(PDEVICE_OBJECT /*device*/, PIRP irp) {
  // Nothing here needs the cancel spin lock; the driver's own mutex guards the table.
  IoReleaseCancelSpinLock(irp->CancelIrql);
  {
    Held hold;
    Forget(g_state->pending, irp);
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

// --- Bus time ---------------------------------------------------------------------------------

VOID NTAPI CancelPaced(PDEVICE_OBJECT /*device*/, PIRP irp) {
  IoReleaseCancelSpinLock(irp->CancelIrql);
  {
    HeldGuard guard;
    Forget(g_state->held, irp);
  }
  Complete(irp, STATUS_CANCELLED, 0);
}

// Holds an answered request of a sensor for its bus time, after what its bus already carries.
Kept PendPaced(PIRP irp, int index, std::uint32_t busMs, NTSTATUS status, ULONG_PTR information) {
  if (g_state->pacer == nullptr) {
    return Kept::kNoRoom;
  }
  HeldGuard guard;
  for (Paced& p : g_state->held) {
    if (p.irp != nullptr) {
      continue;
    }
    const ULONGLONG now = Now();
    ULONGLONG& free = g_state->busFree[index];
    free = (free > now && free - now < kMaxHoldTicks ? free : now) + busMs * kTicksPerMs;
    IoMarkIrpPending(irp);
    (void)IoSetCancelRoutine(irp, CancelPaced);
    if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
      return Kept::kCancelled;
    }
    p.irp = irp;
    p.due = free;
    p.status = status;
    p.information = information;
    KeSetEvent(&g_state->wake, IO_NO_INCREMENT, FALSE);
    return Kept::kWaiting;
  }
  return Kept::kNoRoom;
}

// Whether a request that Pend or PendPaced tried to keep was marked pending: it then waits, or,
// cancelled before its routine was in place, is completed here. Either way the dispatch returns
// STATUS_PENDING; without room the request is the dispatch's to answer.
bool MarkedPending(PIRP irp, Kept kept) {
  switch (kept) {
    case Kept::kWaiting:
      return true;
    case Kept::kCancelled:
      Complete(irp, STATUS_CANCELLED, 0);
      return true;
    case Kept::kNoRoom:
      break;
  }
  return false;
}

// The pacing thread: completes each held request once its time has come.
VOID NTAPI Pacer(PVOID /*context*/) {
  for (;;) {
    Paced due[kMaxPaced];
    int n = 0;
    ULONGLONG next = ~ULONGLONG{0};
    ULONGLONG now = 0;
    bool stopping = false;
    {
      HeldGuard guard;
      stopping = g_state->stopping;
      now = Now();
      for (Paced& p : g_state->held) {
        if (p.irp == nullptr || p.cancelling) {
          continue;
        }
        if (p.due <= now || p.due - now > kMaxHoldTicks || stopping) {
          if (IoSetCancelRoutine(p.irp, nullptr) == nullptr) {
            p.cancelling = true;  // left to its cancel routine
            continue;
          }
          due[n] = p;
          if (stopping) {
            due[n].status = STATUS_CANCELLED;
            due[n].information = 0;
          }
          ++n;
          p = Paced{};
        } else if (p.due < next) {
          next = p.due;
        }
      }
    }
    for (int i = 0; i < n; ++i) {
      Complete(due[i].irp, due[i].status, due[i].information);
    }
    if (stopping) {
      break;
    }
    LARGE_INTEGER timeout;
    timeout.QuadPart = -static_cast<LONGLONG>(next - now);  // relative
    KeWaitForSingleObject(&g_state->wake, Executive, KernelMode, FALSE,
                          next == ~ULONGLONG{0} ? nullptr : &timeout);
  }
  PsTerminateSystemThread(STATUS_SUCCESS);
}

void StartPacer() {
  KeInitializeEvent(&g_state->heldLock, SynchronizationEvent, TRUE);
  KeInitializeEvent(&g_state->wake, SynchronizationEvent, FALSE);
  HANDLE thread = nullptr;
  if (NT_SUCCESS(PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, Pacer,
                                      nullptr))) {
    g_state->pacer = thread;  // without it, paced sensors answer at once
  }
}

void StopPacer() {
  if (g_state->pacer == nullptr) {
    return;
  }
  {
    HeldGuard guard;
    g_state->stopping = true;
  }
  KeSetEvent(&g_state->wake, IO_NO_INCREMENT, FALSE);
  ZwWaitForSingleObject(g_state->pacer, FALSE, nullptr);
  ZwClose(g_state->pacer);
  g_state->pacer = nullptr;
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
      const std::uint32_t busMs =
          g_state->paced[index] ? BusTimeMs(code, outputSize, &g_state->carry[index]) : 0;
      // Without room to wait out the bus time the request is answered at once.
      if (busMs != 0 && MarkedPending(irp, PendPaced(irp, index, busMs, STATUS_SUCCESS,
                                                     Information(code, outputSize)))) {
        return STATUS_PENDING;
      }
    } else if (error == kSimStallError) {
      Pending request{nullptr, handle, index, code, input, inputSize, output, outputSize};
      request.generation = model.StallGeneration();
      request.ignoresCancel = g_state->ignoreCancel[index];
      if (MarkedPending(irp, Pend(irp, request))) {
        return STATUS_PENDING;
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
    g_state->paced[index] = (r.flags & control::kAttachUnpaced) == 0;
    g_state->carry[index] = 0;
  }
  Link(index, true);
  return STATUS_SUCCESS;
}

// Keeps the sensors and their state in the service's key, so that the next start of the driver
// (the next Wine session) finds them as they are now: after each change the control device makes
// and whenever a host closes a sensor. Outside the mutex; it calls the registry.
void SaveState() {
  auto* saved = new (std::nothrow) SavedState{};
  if (saved == nullptr) {
    return;
  }
  saved->magic = SavedStateMagic();
  saved->size = sizeof *saved;
  {
    Held hold;
    const SimModel& model = g_state->model;
    for (int i = 0; i < kMaxDevices; ++i) {
      SavedSensor& out = saved->sensors[i];
      if (!model.Present(i)) {
        continue;
      }
      const DeviceConfig& c = model.Config(i);
      const SensorState& st = model.State(i);
      out.present = 1;
      out.source = g_state->source[i];
      out.paced = g_state->paced[i] ? 1 : 0;
      out.fingerByte = st.fingerByte == 1 ? 1 : 0;
      out.vendor = c.vendor;
      out.product = c.product;
      out.bcdUsb = c.bcdUsb;
      out.bcdDevice = c.bcdDevice;
      out.flags = st.flags;
      std::memcpy(out.registers, st.registers, sizeof out.registers);
      std::memcpy(out.strings, st.strings, sizeof out.strings);
      std::memcpy(out.wordPairA, st.wordPairA, sizeof out.wordPairA);
      std::memcpy(out.wordPairB, st.wordPairB, sizeof out.wordPairB);
      std::memcpy(out.wordPairWritten, st.wordPairWritten, sizeof out.wordPairWritten);
    }
  }
  WriteSavedState(*saved);
  delete saved;
}

// Attaches the sensors the saved state names, as they were; false when there is none to use.
bool RestoreState() {
  auto* saved = new (std::nothrow) SavedState{};
  auto* frame = new (std::nothrow) std::uint8_t[kRawFrameSize];
  const bool found = saved != nullptr && frame != nullptr && ReadSavedState(saved);
  for (int i = 0; found && i < kMaxDevices; ++i) {
    const SavedSensor& in = saved->sensors[i];
    if (in.present == 0) {
      continue;
    }
    control::AttachRecord r{};
    r.index = static_cast<std::uint32_t>(i);
    r.vendor = in.vendor;
    r.product = in.product;
    r.bcdUsb = in.bcdUsb;
    r.bcdDevice = in.bcdDevice;
    r.source = in.source;
    r.fingerOn = in.fingerByte;
    r.flags = in.paced != 0 ? 0 : control::kAttachUnpaced;
    if (!NT_SUCCESS(Attach(r))) {
      continue;
    }
    Held hold;
    for (std::uint32_t k = 0; k < control::kMaxRecordedFrames && ReadSavedFrame(i, k, frame); ++k) {
      g_state->recorded[i].Add(frame);
    }
    SensorState& st = g_state->model.State(i);
    st.flags = in.flags;
    std::memcpy(st.registers, in.registers, sizeof st.registers);
    std::memcpy(st.strings, in.strings, sizeof st.strings);
    std::memcpy(st.wordPairA, in.wordPairA, sizeof st.wordPairA);
    std::memcpy(st.wordPairB, in.wordPairB, sizeof st.wordPairB);
    std::memcpy(st.wordPairWritten, in.wordPairWritten, sizeof st.wordPairWritten);
  }
  delete saved;
  delete[] frame;
  return found;
}

NTSTATUS Fault(const control::FaultRecord& r) {
  Held hold;
  const std::uint32_t error = control::ApplyFault(g_state->model, r);
  if (error == 0 && r.fault == control::kFaultStall &&
      (r.mask & control::kStallIgnoresCancel) != 0) {
    g_state->ignoreCancel[r.index] = true;
  }
  return StatusOf(error);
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
    g_state->paced[i] = false;
  }
  model.ClearFaults();
  model.ClearLog();
  ForgetIgnoredCancels();
}

void Query(int index, control::QueryRecord& q) {
  Held hold;
  control::QueryModel(g_state->model, index, q);
  q.source = g_state->source[index];
  q.recordedFrames = g_state->recorded[index].Count();
  for (const Pending& p : g_state->pending) {
    q.pendingRequests = static_cast<std::uint8_t>(q.pendingRequests + (p.irp != nullptr ? 1 : 0));
  }
}

ULONG_PTR ReadLog(std::uint32_t first, std::uint8_t* out, ULONG outputSize) {
  Held hold;
  return control::ReadLog(g_state->model, first, out, outputSize);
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
      const NTSTATUS status = ReadRecord(irp, inputSize, &r) ? Attach(r) : STATUS_INVALID_PARAMETER;
      if (NT_SUCCESS(status)) {
        SaveState();
      }
      return CompleteControl(irp, status, 0);
    }
    case control::IoctlSimDetach: {
      if (!ReadRecord(irp, inputSize, &which) || !ValidIndex(which.index)) {
        return CompleteControl(irp, STATUS_INVALID_PARAMETER, 0);
      }
      std::uint32_t error = 0;
      {
        Held hold;
        error = control::ApplyDetach(g_state->model, which);
        if (error == 0) {
          g_state->ignoreCancel[which.index] = false;
        }
      }
      if (error == 0) {
        Link(static_cast<int>(which.index), false);
        SaveState();
      }
      return CompleteControl(irp, StatusOf(error), 0);
    }
    case control::IoctlSimFinger: {
      control::FingerRecord r{};
      if (!ReadRecord(irp, inputSize, &r) || !ValidIndex(r.index)) {
        return CompleteControl(irp, STATUS_INVALID_PARAMETER, 0);
      }
      std::uint32_t error = 0;
      {
        Held hold;
        error = control::ApplyFinger(g_state->model, r);
      }
      if (error == 0) {
        SaveState();
      }
      return CompleteControl(irp, StatusOf(error), 0);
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
      DeleteSavedFrames(static_cast<int>(which.index));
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
      bool added = false;
      std::uint32_t k = 0;
      {
        Held hold;
        added = g_state->recorded[which.index].Add(frame);
        k = g_state->recorded[which.index].Count() - 1;
      }
      if (added) {
        WriteSavedFrame(static_cast<int>(which.index), k, frame);
      }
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
      for (int i = 0; i < kMaxDevices; ++i) {
        DeleteSavedFrames(i);
      }
      SaveState();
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
    StopPacer();  // it completes the requests it holds, as cancelled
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
  CloseSavedState();
  RunGlobalDestructors();
}

void NTAPI Unload(PDRIVER_OBJECT driver) {
  DestroyAll(driver);
}

NTSTATUS Start(PDRIVER_OBJECT driver, PUNICODE_STRING registry) {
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
  StartPacer();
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
  // The sensors of the last session, as they were; else like a machine with one sensor plugged
  // in: index 0, accepted identifiers, the synthetic finger (lifted), paced.
  OpenSavedState(registry);
  if (RestoreState()) {
    return STATUS_SUCCESS;
  }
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

extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registry) {
  const NTSTATUS status = fpsensor::sim::driver::Start(driver, registry);
  if (!NT_SUCCESS(status)) {
    fpsensor::sim::driver::DestroyAll(driver);
  }
  return status;
}
