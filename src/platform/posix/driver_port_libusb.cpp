// The system driver port on Linux: each device file "\\.\FPUSB-n" is the n-th attached USB device
// with an accepted vendor identifier, ordered by bus and then address, and the five control codes
// become USB requests through libusb:
//   descriptor    GET_DESCRIPTOR(device) control transfer, 18 bytes
//   vendor block  one control transfer: direction, type, recipient, request, value and index from
//                 the block, the data length as given
//   pipe 0 read   one bulk IN transfer on the first bulk IN endpoint of interface 0; refused
//                 unless the whole length arrived
//   lock          claim interface 0 (a kernel driver bound to it is detached first); a claim
//                 held by another handle or process is refused as busy
//   unlock        release interface 0
//
// Threads: each request runs on the thread that called the port, as one libusb asynchronous
// transfer that the thread submits and then waits for by handling libusb's events itself
// (libusb_handle_events_timeout_completed until its own transfer's callback has run; whichever
// thread holds libusb's event lock completes the other threads' transfers too and wakes them).
// The only thread of libusb's own is its hot-plug monitor. No lock of this port is held while a
// thread waits for its transfer.
//
// Cancelling: CancelRequestsOf(thread) cancels that thread's transfer, which then ends at once
// with kPortErrorOperationAborted. A request counts as issued once its Control has begun: a
// cancel that reaches the thread from then on until its transfer is over ends the transfer, even
// one that comes while the transfer is being submitted (it is then cancelled right after
// submission, before the thread waits); a cancel of a thread that is in no Control is not kept
// for its next request. A transfer that the device finished before the cancel reached it keeps
// its result. A lock or unlock never waits for the device and is not cancelled. Close cancels
// the transfers other threads still have on the device and waits for them to end, so the device
// closes with nothing in flight.
//
// Time limits: every transfer has the port's own limit as a backstop, or what is left of the
// calling thread's request deadline when that is shorter; at the limit it fails with
// kPortErrorSemTimeout. A transfer is freed only after its callback has run.
//
// The device list is read at every Open: opens are rare (a device search makes at most ten), a
// list read is a look at libusb's cached device list, and so a device plugged in or pulled out
// is seen at the next Open without any hot-plug bookkeeping here.
#include <libusb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>
#include <vector>

#include "platform/driver_errors.h"
#include "platform/driver_port.h"
#include "platform/posix/usb_devices.h"
#include "usb/device_ids.h"

namespace fpsensor::platform {
namespace {

// The control codes, as the driver contract numbers them.
enum : std::uint32_t {
  kCodeGetDeviceDescriptor = 0x222004,
  kCodeReadPipe = 0x22204E,
  kCodeVendorRequest = 0x222059,
  kCodeLockDevice = 0x222088,
  kCodeUnlockDevice = 0x22208C,
};
constexpr std::uint32_t kVendorBlockSize = 10;
constexpr std::uint32_t kPipeInputSize = 4;
constexpr std::uint32_t kDeviceDescriptorSize = 18;
constexpr int kInterface = 0;
constexpr std::uint8_t kStandardDeviceIn = 0x80;  // device to host, standard, to the device

std::atomic<std::uint32_t> g_control_ms{kDefaultUsbTimeLimits.controlMs};
std::atomic<std::uint32_t> g_bulk_ms{kDefaultUsbTimeLimits.bulkMs};

thread_local std::uint32_t t_last_error = 0;

bool Fail(std::uint32_t error) {
  t_last_error = error;
  return false;
}

// Every libusb error a request can end with, and the port's number for it.
std::uint32_t MapLibusbError(int error) {
  switch (error) {
    case LIBUSB_ERROR_IO:
      return kPortErrorGenFailure;
    case LIBUSB_ERROR_INVALID_PARAM:
      return kPortErrorInvalidParameter;
    case LIBUSB_ERROR_ACCESS:
      return kPortErrorAccessDenied;
    case LIBUSB_ERROR_NO_DEVICE:
      return kPortErrorDeviceNotConnected;
    case LIBUSB_ERROR_NOT_FOUND:  // no such interface or endpoint on the device
      return kPortErrorGenFailure;
    case LIBUSB_ERROR_BUSY:
      return kPortErrorBusy;
    case LIBUSB_ERROR_TIMEOUT:
      return kPortErrorSemTimeout;
    case LIBUSB_ERROR_OVERFLOW:  // the device sent more than was asked for
    case LIBUSB_ERROR_PIPE:      // the device stalled the request
      return kPortErrorGenFailure;
    case LIBUSB_ERROR_INTERRUPTED:
      return kPortErrorOperationAborted;
    case LIBUSB_ERROR_NO_MEM:
      return kPortErrorNotEnoughMemory;
    case LIBUSB_ERROR_NOT_SUPPORTED:
      return kPortErrorNotSupported;
    default:  // LIBUSB_ERROR_OTHER and anything newer
      return kPortErrorGenFailure;
  }
}

// Opening a device file: a device that is gone (or went away while it opened) is a missing file.
std::uint32_t MapOpenError(int error) {
  if (error == LIBUSB_ERROR_NO_DEVICE || error == LIBUSB_ERROR_NOT_FOUND) {
    return kPortErrorFileNotFound;
  }
  return MapLibusbError(error);
}

bool AcceptedVendor(std::uint16_t vendor) {
  return vendor == kAcceptedVendors[0] || vendor == kAcceptedVendors[1];
}

std::uint16_t Le16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

// "\\.\FPUSB-" and a decimal index that fits 16 bits, nothing else.
bool ParseIndex(const char* path, std::size_t* index) {
  if (path == nullptr) {
    return false;
  }
  const std::string_view prefix(kPortDevicePathPrefix);
  const std::string_view whole(path);
  if (whole.size() <= prefix.size() || whole.substr(0, prefix.size()) != prefix ||
      whole.size() - prefix.size() > 5) {
    return false;
  }
  std::size_t value = 0;
  for (const char c : whole.substr(prefix.size())) {
    if (c < '0' || c > '9') {
      return false;
    }
    value = value * 10 + static_cast<std::size_t>(c - '0');
  }
  if (value > 0xFFFF) {
    return false;
  }
  *index = value;
  return true;
}

// A device list owned for one look.
class DeviceList {
 public:
  explicit DeviceList(libusb_context* context) {
    const ssize_t count = libusb_get_device_list(context, &list_);
    if (count < 0) {
      list_ = nullptr;
      return;
    }
    for (ssize_t i = 0; i < count; ++i) {
      libusb_device_descriptor descriptor{};
      if (libusb_get_device_descriptor(list_[i], &descriptor) == 0 &&
          AcceptedVendor(descriptor.idVendor)) {
        ours_.push_back({list_[i], descriptor.idVendor, descriptor.idProduct});
      }
    }
    std::sort(ours_.begin(), ours_.end(), [](const Entry& a, const Entry& b) {
      const int busA = libusb_get_bus_number(a.device);
      const int busB = libusb_get_bus_number(b.device);
      if (busA != busB) {
        return busA < busB;
      }
      return libusb_get_device_address(a.device) < libusb_get_device_address(b.device);
    });
  }
  ~DeviceList() {
    if (list_ != nullptr) {
      libusb_free_device_list(list_, 1);
    }
  }
  DeviceList(const DeviceList&) = delete;
  DeviceList& operator=(const DeviceList&) = delete;

  struct Entry {
    libusb_device* device;
    std::uint16_t vendor;
    std::uint16_t product;
  };
  const std::vector<Entry>& Ours() const { return ours_; }

 private:
  libusb_device** list_ = nullptr;
  std::vector<Entry> ours_;
};

// The first bulk IN endpoint of interface 0 in the active configuration; 0 when there is none.
std::uint8_t FindBulkIn(libusb_device* device) {
  libusb_config_descriptor* config = nullptr;
  if (libusb_get_active_config_descriptor(device, &config) != 0 || config == nullptr) {
    return 0;
  }
  std::uint8_t found = 0;
  for (int i = 0; i < config->bNumInterfaces && found == 0; ++i) {
    const libusb_interface& interface = config->interface[i];
    for (int a = 0; a < interface.num_altsetting && found == 0; ++a) {
      const libusb_interface_descriptor& setting = interface.altsetting[a];
      if (setting.bInterfaceNumber != kInterface || setting.bAlternateSetting != 0) {
        continue;
      }
      for (int e = 0; e < setting.bNumEndpoints; ++e) {
        const libusb_endpoint_descriptor& endpoint = setting.endpoint[e];
        if ((endpoint.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) == LIBUSB_TRANSFER_TYPE_BULK &&
            (endpoint.bEndpointAddress & LIBUSB_ENDPOINT_DIR_MASK) == LIBUSB_ENDPOINT_IN) {
          found = endpoint.bEndpointAddress;
          break;
        }
      }
    }
  }
  libusb_free_config_descriptor(config);
  return found;
}

// A request in progress, on the stack of the thread that made it and listed in the port's request
// table for as long as its Control runs, so that a cancel from another thread can reach it.
struct RequestTarget;
struct ActiveRequest {
  ThreadId thread = 0;
  RequestTarget* target = nullptr;
  libusb_transfer* transfer = nullptr;  // while submitted; cleared before the transfer is freed
  bool cancelled = false;
  ActiveRequest* previous = nullptr;
  ActiveRequest* next = nullptr;
};

// What the request table knows of a device. Guarded by the table's mutex.
struct RequestTarget {
  bool closing = false;  // its handle was closed: nothing more is submitted on it
};

// Set by a transfer's callback, on whichever thread is handling libusb's events: `flag` for
// libusb_handle_events_timeout_completed, `done` for the thread that waits. `done` is stored
// last; after it the callback touches nothing, and the waiter may free the transfer.
struct Completion {
  int flag = 0;
  std::atomic<bool> done{false};
};

void LIBUSB_CALL OnTransferDone(libusb_transfer* transfer) {
  auto* completion = static_cast<Completion*>(transfer->user_data);
  completion->flag = 1;
  completion->done.store(true, std::memory_order_release);
}

struct TransferDeleter {
  void operator()(libusb_transfer* transfer) const { libusb_free_transfer(transfer); }
};
using TransferPtr = std::unique_ptr<libusb_transfer, TransferDeleter>;

std::atomic<void (*)()> g_before_submit{nullptr};

// How long a waiting thread stays in one call of libusb's event handling before it looks at its
// own transfer again; a completion normally wakes it long before.
constexpr long kEventWaitUs = 100000;

// How a finished transfer ended, as the port's error; 0 when it completed.
std::uint32_t StatusError(libusb_transfer_status status) {
  switch (status) {
    case LIBUSB_TRANSFER_COMPLETED:
      return 0;
    case LIBUSB_TRANSFER_TIMED_OUT:
      return kPortErrorSemTimeout;
    case LIBUSB_TRANSFER_CANCELLED:
      return kPortErrorOperationAborted;
    case LIBUSB_TRANSFER_NO_DEVICE:
      return kPortErrorDeviceNotConnected;
    case LIBUSB_TRANSFER_STALL:     // the device stalled the request
    case LIBUSB_TRANSFER_OVERFLOW:  // the device sent more than was asked for
    default:                        // LIBUSB_TRANSFER_ERROR and anything newer
      return kPortErrorGenFailure;
  }
}

// A transfer's time limit: the port's own, or what is left of the calling thread's request
// deadline when that is shorter. Never 0, which libusb takes for no limit at all.
unsigned int TimeLimit(std::uint32_t portMs) {
  const std::uint32_t ms = std::min(portMs, RequestTimeLeft());
  return ms == 0 ? 1 : ms;
}

// The requests in progress, for CancelRequestsOf and Close.
class RequestTable {
 public:
  // One Control's listing, for its whole run. It holds the device open meanwhile.
  class Entry {
   public:
    Entry(RequestTable& table, std::shared_ptr<RequestTarget> target, libusb_context* context)
        : table_(table), context_(context), target_(std::move(target)) {
      request_.thread = CurrentThreadId();
      request_.target = target_.get();
      std::lock_guard<std::mutex> hold(table_.mutex_);
      request_.next = table_.first_;
      if (table_.first_ != nullptr) {
        table_.first_->previous = &request_;
      }
      table_.first_ = &request_;
    }
    ~Entry() {
      // The device is let go of before the request leaves the list, so a Close that waits for
      // it is left holding the last reference and closes the device itself. Should the Close
      // have given up waiting, the device closes here, outside the table's lock.
      target_.reset();
      {
        std::lock_guard<std::mutex> hold(table_.mutex_);
        if (request_.previous != nullptr) {
          request_.previous->next = request_.next;
        } else {
          table_.first_ = request_.next;
        }
        if (request_.next != nullptr) {
          request_.next->previous = request_.previous;
        }
      }
      table_.ended_.notify_all();
    }
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

    // Submits the transfer and handles libusb's events on this thread until the transfer's
    // callback has run; 0 when it completed, else the port's error.
    std::uint32_t Run(libusb_transfer* transfer) {
      Completion completion;
      transfer->callback = OnTransferDone;
      transfer->user_data = &completion;
      {
        std::lock_guard<std::mutex> hold(table_.mutex_);
        if (Stopped()) {
          return kPortErrorOperationAborted;
        }
      }
      if (void (*hook)() = g_before_submit.load()) {
        hook();
      }
      const int submitted = libusb_submit_transfer(transfer);
      if (submitted < 0) {
        return MapLibusbError(submitted);
      }
      {
        // A cancel that came while the transfer was being submitted had nothing to reach yet:
        // it takes effect here, before this thread waits.
        std::lock_guard<std::mutex> hold(table_.mutex_);
        request_.transfer = transfer;
        if (Stopped()) {
          libusb_cancel_transfer(transfer);
        }
      }
      bool givenUp = false;
      while (!completion.done.load(std::memory_order_acquire)) {
        timeval wait{0, kEventWaitUs};
        const int r = libusb_handle_events_timeout_completed(context_, &wait, &completion.flag);
        if (r < 0 && r != LIBUSB_ERROR_INTERRUPTED && !givenUp) {
          // Events cannot be handled: the transfer is given up, as libusb's own synchronous
          // calls do, and still waited for, since it may be freed only after its callback.
          libusb_cancel_transfer(transfer);
          givenUp = true;
        }
      }
      {
        std::lock_guard<std::mutex> hold(table_.mutex_);
        request_.transfer = nullptr;
      }
      return StatusError(transfer->status);
    }

   private:
    bool Stopped() const { return request_.cancelled || request_.target->closing; }

    RequestTable& table_;
    libusb_context* context_;
    std::shared_ptr<RequestTarget> target_;
    ActiveRequest request_;
  };

  void CancelThread(ThreadId thread) {
    std::lock_guard<std::mutex> hold(mutex_);
    for (ActiveRequest* r = first_; r != nullptr; r = r->next) {
      if (r->thread == thread) {
        CancelLocked(*r);
      }
    }
  }

  // Refuses every transfer on the target from now on, cancels those in flight and waits up to
  // waitMs for their requests to end.
  void CloseTarget(RequestTarget& target, std::uint32_t waitMs) {
    std::unique_lock<std::mutex> hold(mutex_);
    target.closing = true;
    for (ActiveRequest* r = first_; r != nullptr; r = r->next) {
      if (r->target == &target) {
        CancelLocked(*r);
      }
    }
    ended_.wait_for(hold, std::chrono::milliseconds(waitMs), [&] {
      for (const ActiveRequest* r = first_; r != nullptr; r = r->next) {
        if (r->target == &target) {
          return false;
        }
      }
      return true;
    });
  }

 private:
  // Under the mutex, which keeps the transfer from being freed meanwhile (its owner clears the
  // pointer under it first). A cancel only asks the kernel to hand the transfer back; it never
  // waits for the device.
  static void CancelLocked(ActiveRequest& r) {
    r.cancelled = true;
    if (r.transfer != nullptr) {
      libusb_cancel_transfer(r.transfer);
    }
  }

  std::mutex mutex_;
  std::condition_variable ended_;
  ActiveRequest* first_ = nullptr;
};

// One open device file. Shared between the handle table and the requests running on it, so a
// Close on one thread never pulls the device from under a transfer on another.
class OpenDevice {
 public:
  OpenDevice(libusb_context* context, libusb_device_handle* handle, std::uint8_t bulkIn)
      : context_(context), handle_(handle), bulkIn_(bulkIn) {
    // Claiming detaches a kernel driver bound to the interface and releasing re-attaches it;
    // where the system cannot, claiming still works on an unbound interface.
    libusb_set_auto_detach_kernel_driver(handle_, 1);
  }
  ~OpenDevice() {
    if (claimed_.load()) {
      libusb_release_interface(handle_, kInterface);
    }
    libusb_close(handle_);
  }
  OpenDevice(const OpenDevice&) = delete;
  OpenDevice& operator=(const OpenDevice&) = delete;

  libusb_context* Context() const { return context_; }
  RequestTarget& Target() { return target_; }

  bool Descriptor(RequestTable::Entry& request, void* output, std::uint32_t outputSize) {
    if (output == nullptr || outputSize < kDeviceDescriptorSize) {
      return Fail(kPortErrorInvalidParameter);
    }
    int received = 0;
    if (!ControlTransfer(request, kStandardDeviceIn, LIBUSB_REQUEST_GET_DESCRIPTOR,
                         LIBUSB_DT_DEVICE << 8, 0, static_cast<unsigned char*>(output),
                         kDeviceDescriptorSize, &received)) {
      return false;
    }
    return received == static_cast<int>(kDeviceDescriptorSize) ? true : Fail(kPortErrorGenFailure);
  }

  bool Vendor(RequestTable::Entry& request, const void* input, std::uint32_t inputSize,
              void* output, std::uint32_t outputSize) {
    if (input == nullptr || inputSize != kVendorBlockSize || outputSize > 0xFFFF ||
        (outputSize != 0 && output == nullptr)) {
      return Fail(kPortErrorInvalidParameter);
    }
    const auto* block = static_cast<const std::uint8_t*>(input);
    const std::uint8_t direction = block[0];
    const std::uint8_t type = block[1];
    const std::uint8_t recipient = block[2];
    if (direction > 1 || type > 3 || recipient > 31) {
      return Fail(kPortErrorInvalidParameter);
    }
    const auto requestType =
        static_cast<std::uint8_t>((direction != 0 ? 0x80 : 0x00) | (type << 5) | recipient);
    // The byte count is not consulted: a short answer leaves the rest of the buffer as it was.
    int received = 0;
    return ControlTransfer(request, requestType, block[4], Le16(block + 6), Le16(block + 8),
                           static_cast<unsigned char*>(output),
                           static_cast<std::uint16_t>(outputSize), &received);
  }

  bool ReadPipe(RequestTable::Entry& request, const void* input, std::uint32_t inputSize,
                void* output, std::uint32_t outputSize) {
    if (input == nullptr || inputSize != kPipeInputSize || (outputSize != 0 && output == nullptr) ||
        outputSize > 0x7FFFFFFF) {
      return Fail(kPortErrorInvalidParameter);
    }
    std::uint32_t pipe = 0;
    std::memcpy(&pipe, input, sizeof pipe);  // little-endian, like the host
    if (pipe != 0) {
      return Fail(kPortErrorInvalidParameter);
    }
    if (bulkIn_ == 0) {
      return Fail(kPortErrorGenFailure);
    }
    if (outputSize == 0) {
      return true;
    }
    const TransferPtr transfer(libusb_alloc_transfer(0));
    if (!transfer) {
      return Fail(kPortErrorNotEnoughMemory);
    }
    // Straight into the caller's buffer: Run returns only once the transfer is over.
    libusb_fill_bulk_transfer(transfer.get(), handle_, bulkIn_, static_cast<unsigned char*>(output),
                              static_cast<int>(outputSize), nullptr, nullptr,
                              TimeLimit(g_bulk_ms.load()));
    const std::uint32_t error = request.Run(transfer.get());
    if (error != 0) {
      return Fail(error);
    }
    if (transfer->actual_length != static_cast<int>(outputSize)) {
      return Fail(kPortErrorGenFailure);  // a short frame chunk is as bad as none
    }
    return true;
  }

  bool Lock(std::uint32_t inputSize, std::uint32_t outputSize) {
    if (inputSize != 0 || outputSize != 0) {
      return Fail(kPortErrorInvalidParameter);
    }
    const int r = libusb_claim_interface(handle_, kInterface);
    if (r < 0) {
      return Fail(MapLibusbError(r));
    }
    claimed_.store(true);
    return true;
  }

  bool Unlock(std::uint32_t inputSize, std::uint32_t outputSize) {
    if (inputSize != 0 || outputSize != 0) {
      return Fail(kPortErrorInvalidParameter);
    }
    // Releasing a lock this handle does not hold changes nothing.
    if (!claimed_.exchange(false)) {
      return true;
    }
    const int r = libusb_release_interface(handle_, kInterface);
    if (r < 0 && r != LIBUSB_ERROR_NOT_FOUND) {
      return Fail(MapLibusbError(r));
    }
    return true;
  }

 private:
  // One control transfer with `length` data bytes, sent from `data` or, for a device-to-host
  // request, received into it (*received bytes).
  bool ControlTransfer(RequestTable::Entry& request, std::uint8_t requestType,
                       std::uint8_t bRequest, std::uint16_t value, std::uint16_t index,
                       unsigned char* data, std::uint16_t length, int* received) {
    // libusb wants the setup packet and the data in one buffer.
    const std::unique_ptr<unsigned char[]> buffer(
        new (std::nothrow) unsigned char[LIBUSB_CONTROL_SETUP_SIZE + std::size_t{length}]);
    const TransferPtr transfer(libusb_alloc_transfer(0));
    if (!buffer || !transfer) {
      return Fail(kPortErrorNotEnoughMemory);
    }
    libusb_fill_control_setup(buffer.get(), requestType, bRequest, value, index, length);
    const bool in = (requestType & LIBUSB_ENDPOINT_DIR_MASK) == LIBUSB_ENDPOINT_IN;
    if (!in && length != 0) {
      std::memcpy(buffer.get() + LIBUSB_CONTROL_SETUP_SIZE, data, length);
    }
    libusb_fill_control_transfer(transfer.get(), handle_, buffer.get(), nullptr, nullptr,
                                 TimeLimit(g_control_ms.load()));
    const std::uint32_t error = request.Run(transfer.get());
    if (error != 0) {
      return Fail(error);
    }
    const int got = std::clamp(transfer->actual_length, 0, static_cast<int>(length));
    if (in && got > 0) {
      std::memcpy(data, libusb_control_transfer_get_data(transfer.get()),
                  static_cast<std::size_t>(got));
    }
    *received = got;
    return true;
  }

  libusb_context* context_;
  libusb_device_handle* handle_;
  std::uint8_t bulkIn_;
  std::atomic<bool> claimed_{false};
  RequestTarget target_;
};

class LibusbDriverPort final : public DriverPort {
 public:
  DriverHandle Open(const char* path) override {
    std::size_t index = 0;
    if (!ParseIndex(path, &index)) {
      t_last_error = kPortErrorFileNotFound;
      return kInvalidDriverHandle;
    }
    libusb_context* context = Context();
    if (context == nullptr) {
      t_last_error = kPortErrorFileNotFound;
      return kInvalidDriverHandle;
    }
    DeviceList list(context);
    if (index >= list.Ours().size()) {
      t_last_error = kPortErrorFileNotFound;
      return kInvalidDriverHandle;
    }
    libusb_device* device = list.Ours()[index].device;
    libusb_device_handle* raw = nullptr;
    const int r = libusb_open(device, &raw);
    if (r != 0 || raw == nullptr) {
      t_last_error = MapOpenError(r);
      return kInvalidDriverHandle;
    }
    auto open = std::make_shared<OpenDevice>(context, raw, FindBulkIn(device));
    std::lock_guard<std::mutex> hold(mutex_);
    const DriverHandle handle = next_handle_++;
    handles_.emplace(handle, std::move(open));
    return handle;
  }

  bool Control(DriverHandle handle, std::uint32_t code, const void* input, std::uint32_t inputSize,
               void* output, std::uint32_t outputSize) override {
    std::shared_ptr<OpenDevice> found = Find(handle);
    if (found == nullptr) {
      return Fail(kPortErrorInvalidHandle);
    }
    OpenDevice* device = found.get();
    RequestTable::Entry request(requests_,
                                std::shared_ptr<RequestTarget>(std::move(found), &device->Target()),
                                device->Context());
    switch (code) {
      case kCodeGetDeviceDescriptor:
        return device->Descriptor(request, output, outputSize);
      case kCodeVendorRequest:
        return device->Vendor(request, input, inputSize, output, outputSize);
      case kCodeReadPipe:
        return device->ReadPipe(request, input, inputSize, output, outputSize);
      case kCodeLockDevice:
        return device->Lock(inputSize, outputSize);
      case kCodeUnlockDevice:
        return device->Unlock(inputSize, outputSize);
      default:
        return Fail(kPortErrorInvalidFunction);
    }
  }

  void Close(DriverHandle handle) override {
    std::shared_ptr<OpenDevice> closing;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      auto it = handles_.find(handle);
      if (it == handles_.end()) {
        return;
      }
      closing = std::move(it->second);
      handles_.erase(it);
    }
    // Requests that other threads still have on the device are cancelled and waited for, so it
    // closes here with nothing in flight. One that outlasts the wait (it cannot be cancelled,
    // or its own limit is longer) keeps the device open until it ends.
    requests_.CloseTarget(closing->Target(), std::max(g_control_ms.load(), g_bulk_ms.load()));
  }

  std::uint32_t LastError() override { return t_last_error; }

  void CancelRequestsOf(ThreadId thread) override { requests_.CancelThread(thread); }

  // libusb starts at the first use, so a process that never opens a device never starts it; a
  // start that failed (no USB at all) is tried again at the next use.
  libusb_context* Context() {
    std::lock_guard<std::mutex> hold(mutex_);
    if (context_ == nullptr) {
      libusb_context* context = nullptr;
      if (libusb_init(&context) == 0) {
        context_ = context;
      }
    }
    return context_;
  }

 private:
  std::shared_ptr<OpenDevice> Find(DriverHandle handle) {
    std::lock_guard<std::mutex> hold(mutex_);
    auto it = handles_.find(handle);
    return it == handles_.end() ? nullptr : it->second;
  }

  std::mutex mutex_;
  // Never exited: it lives as long as the process.
  libusb_context* context_ = nullptr;
  std::map<DriverHandle, std::shared_ptr<OpenDevice>> handles_;
  DriverHandle next_handle_ = 1;
  RequestTable requests_;
};

LibusbDriverPort& ThePort() {
  static LibusbDriverPort port;
  return port;
}

}  // namespace

DriverPort& SystemDriverPort() {
  return ThePort();
}

void SetUsbTimeLimits(UsbTimeLimits limits) {
  g_control_ms.store(limits.controlMs);
  g_bulk_ms.store(limits.bulkMs);
}

UsbTimeLimits CurrentUsbTimeLimits() {
  return {g_control_ms.load(), g_bulk_ms.load()};
}

void SetUsbSubmitHook(void (*hook)()) {
  g_before_submit.store(hook);
}

std::vector<UsbDeviceReport> SurveyUsbDevices() {
  std::vector<UsbDeviceReport> reports;
  libusb_context* context = ThePort().Context();
  if (context == nullptr) {
    return reports;
  }
  DeviceList list(context);
  for (const DeviceList::Entry& entry : list.Ours()) {
    UsbDeviceReport report;
    report.bus = libusb_get_bus_number(entry.device);
    report.address = libusb_get_device_address(entry.device);
    report.vendor = entry.vendor;
    report.product = entry.product;
    char node[32];
    std::snprintf(node, sizeof node, "/dev/bus/usb/%03u/%03u", report.bus, report.address);
    report.node = node;
    libusb_device_handle* handle = nullptr;
    const int r = libusb_open(entry.device, &handle);
    if (r == 0) {
      report.openable = true;
      libusb_close(handle);
    }
    report.accessDenied = r == LIBUSB_ERROR_ACCESS;
    reports.push_back(report);
  }
  return reports;
}

const char* UsbRuleFile() {
  return FPSENSOR_UDEV_RULE_FILE;
}

}  // namespace fpsensor::platform
