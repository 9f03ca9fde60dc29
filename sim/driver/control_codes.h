// The control device of the simulated driver: its file name, its private control codes and the
// fixed little-endian records they carry. Shared by the driver, the fpsim tool and the tests; it
// names no operating-system type, so both sides of the kernel boundary include it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fpsensor::sim::control {

// "\\.\FPSIM"; the kernel side names it \Device\FPSIM and \DosDevices\FPSIM.
inline constexpr char kControlPath[] = "\\\\.\\FPSIM";
inline constexpr char kServiceName[] = "fpsim";

// On Linux a host that runs the simulator takes the same records on a Unix socket: the path in
// this variable, else $XDG_RUNTIME_DIR/fpsensor-sim-NAME-PID.sock after the host's process.
inline constexpr char kSocketVariable[] = "FPSENSOR_SIMULATOR_SOCKET";
inline constexpr char kSocketPrefix[] = "fpsensor-sim-";
inline constexpr char kSocketSuffix[] = ".sock";

// CTL_CODE(FILE_DEVICE_UNKNOWN, function, method, FILE_ANY_ACCESS).
constexpr std::uint32_t Code(std::uint32_t function, std::uint32_t method) {
  return (0x22u << 16) | (function << 2) | method;
}
inline constexpr std::uint32_t kMethodBuffered = 0;
inline constexpr std::uint32_t kMethodInDirect = 1;

enum : std::uint32_t {
  IoctlSimAttach = Code(0x900, kMethodBuffered),       // in: AttachRecord
  IoctlSimDetach = Code(0x901, kMethodBuffered),       // in: IndexRecord
  IoctlSimFinger = Code(0x902, kMethodBuffered),       // in: FingerRecord
  IoctlSimFault = Code(0x903, kMethodBuffered),        // in: FaultRecord
  IoctlSimClearFaults = Code(0x904, kMethodBuffered),  // no data
  IoctlSimClearFrames = Code(0x905, kMethodBuffered),  // in: IndexRecord
  IoctlSimAddFrame = Code(0x906, kMethodInDirect),     // in: IndexRecord; data: one raw frame
  IoctlSimReadLog = Code(0x907, kMethodBuffered),   // in: u32 first entry; out: LogHeader + entries
  IoctlSimClearLog = Code(0x908, kMethodBuffered),  // no data
  IoctlSimReset = Code(0x909, kMethodBuffered),     // no data
  IoctlSimQuery = Code(0x90A, kMethodBuffered),     // in: IndexRecord; out: QueryRecord
  IoctlSimReleaseStalls = Code(0x90B, kMethodBuffered),  // no data
};

// What an attached sensor shows in its frames.
enum : std::uint8_t {
  kSourcePattern = 0,   // the model's built-in test pattern
  kSourceRecorded = 1,  // the frames loaded with IoctlSimAddFrame, round and round
  kSourceFinger = 2,    // the synthetic finger, where the driver was built with it
};

// Fault kinds, as the in-process simulator scripts them.
enum : std::uint8_t {
  kFaultRefuse = 0,       // refuse the nth request of a kind (nth 0: every one)
  kFaultAnswerShort = 1,  // a device-to-host vendor request answers `nth` bytes only
  kFaultHoldLock = 2,     // another handle holds the lock (nth 1) or not (nth 0)
  kFaultCorrupt = 3,      // XOR `mask` into byte `nth` of every frame served
  kFaultStall = 4,        // the nth request of a kind (0: every one) waits until released
};

// kFaultStall flags, in FaultRecord::mask.
enum : std::uint8_t {
  // The device's stalled requests ignore cancellation until the stalls are released (or
  // cleared, or the device is unplugged or reset), like a driver with no cancel routine.
  kStallIgnoresCancel = 1,
};

// Request kinds for kFaultRefuse, in the model's order.
enum : std::uint8_t {
  kKindOpen = 0,
  kKindDescriptor = 1,
  kKindReadPipe = 2,
  kKindVendor = 3,
  kKindLock = 4,
  kKindUnlock = 5,
};

struct IndexRecord {
  std::uint32_t index;
};
static_assert(sizeof(IndexRecord) == 4);

// AttachRecord flags.
enum : std::uint8_t {
  // The sensor answers at once instead of taking a full-speed bus's time (in a host that runs
  // the simulator in-process the pacing is the whole host's: the last attach sets it).
  kAttachUnpaced = 1,
};

struct AttachRecord {
  std::uint32_t index;
  std::uint16_t vendor;
  std::uint16_t product;
  std::uint16_t bcdUsb;
  std::uint16_t bcdDevice;
  std::uint8_t source;
  std::uint8_t fingerOn;
  std::uint8_t flags;
  std::uint8_t reserved;
};
static_assert(sizeof(AttachRecord) == 16);
static_assert(offsetof(AttachRecord, vendor) == 4);
static_assert(offsetof(AttachRecord, product) == 6);
static_assert(offsetof(AttachRecord, bcdUsb) == 8);
static_assert(offsetof(AttachRecord, bcdDevice) == 10);
static_assert(offsetof(AttachRecord, source) == 12);
static_assert(offsetof(AttachRecord, fingerOn) == 13);
static_assert(offsetof(AttachRecord, flags) == 14);

// Puts the finger on or lifts it at the poll-th finger-state request answered from now on
// (0: at once).
struct FingerRecord {
  std::uint32_t index;
  std::uint32_t poll;
  std::uint8_t on;
  std::uint8_t reserved[3];
};
static_assert(sizeof(FingerRecord) == 12);
static_assert(offsetof(FingerRecord, poll) == 4);
static_assert(offsetof(FingerRecord, on) == 8);

struct FaultRecord {
  std::uint32_t index;
  std::uint8_t fault;
  std::uint8_t kind;     // kFaultRefuse, kFaultStall
  std::uint8_t request;  // vendor request number (of kKindVendor; kFaultAnswerShort)
  std::uint8_t mask;     // kFaultCorrupt; kFaultStall: its flags
  std::uint32_t nth;     // see the fault kinds
};
static_assert(sizeof(FaultRecord) == 12);
static_assert(offsetof(FaultRecord, fault) == 4);
static_assert(offsetof(FaultRecord, kind) == 5);
static_assert(offsetof(FaultRecord, request) == 6);
static_assert(offsetof(FaultRecord, mask) == 7);
static_assert(offsetof(FaultRecord, nth) == 8);

struct QueryRecord {
  std::uint8_t present;
  std::uint8_t fingerByte;
  std::uint8_t captureOn;
  std::uint8_t source;
  std::uint16_t vendor;
  std::uint16_t product;
  std::uint16_t exposure;        // registers 38 and 39
  std::uint8_t gain;             // register 50
  std::uint8_t pendingRequests;  // requests of every device that the driver holds stalled
  std::uint32_t fingerPolls;
  std::uint32_t framesBegun;
  std::uint32_t recordedFrames;
  std::uint32_t openHandles;  // of the whole model
};
static_assert(sizeof(QueryRecord) == 28);
static_assert(offsetof(QueryRecord, vendor) == 4);
static_assert(offsetof(QueryRecord, exposure) == 8);
static_assert(offsetof(QueryRecord, gain) == 10);
static_assert(offsetof(QueryRecord, fingerPolls) == 12);
static_assert(offsetof(QueryRecord, openHandles) == 24);

// One traffic log entry as it crosses the control device.
struct LogRecord {
  std::int8_t device;
  std::uint8_t kind;
  std::uint8_t accepted;
  std::uint8_t direction;
  std::uint8_t request;
  std::uint8_t reserved;
  std::uint16_t value;
  std::uint16_t index;
  std::uint16_t reserved2;
  std::uint32_t length;
  std::uint32_t code;
  std::uint8_t data[8];
};
static_assert(sizeof(LogRecord) == 28);
static_assert(offsetof(LogRecord, value) == 6);
static_assert(offsetof(LogRecord, index) == 8);
static_assert(offsetof(LogRecord, length) == 12);
static_assert(offsetof(LogRecord, code) == 16);
static_assert(offsetof(LogRecord, data) == 20);

// IoctlSimReadLog answers this header, then up to `returned` LogRecords from entry `first`.
struct LogHeader {
  std::uint32_t total;  // entries in the log
  std::uint32_t returned;
  std::uint8_t overflowed;
  std::uint8_t reserved[3];
};
static_assert(sizeof(LogHeader) == 12);

inline constexpr std::uint32_t kMaxRecordedFrames = 16;

}  // namespace fpsensor::sim::control
