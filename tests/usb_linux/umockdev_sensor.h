// A third host of the device simulator: emulated USB devices for libusb, built with libumockdev's
// testbed. Each device is a sysfs record with its descriptors and a usbdevfs node whose ioctl
// handler answers from the one simulator model, translating on the way:
//   GET_DESCRIPTOR(device)  -> IoctlGetDeviceDescriptor (the model's descriptor fields)
//   vendor control URBs     -> IoctlVendorRequest with the setup fields as the block
//   bulk IN URBs            -> IoctlReadPipe of the URB's length
//   claim / release         -> IoctlLockDevice / IoctlUnlockDevice, on the model handle of the
//                              client connection (one per opened file, in any process)
// With pacing on, an answered URB is reaped only after a full-speed bus's time for it (1 ms a
// control transfer, its share of 100 ms a frame, one device's URBs after another's); until then
// libusb finds nothing to reap, and a discard ends it at once. Off unless a test turns it on.
// A refused request ends its URB as a stall (EPIPE); an unplugged device answers ENODEV. A
// request the model stalls (StallNth) is held unanswered, as a device that NAKs it, until libusb
// discards it (its time limit, a cancel) or the model releases its stalls, when it is put to the
// model again. The model knows nothing of usbdevfs, and the traffic log shows what libusb sent.
//
// The testbed must exist before libusb starts (the port starts it at its first Open), and the
// program runs under umockdev-wrapper. The handler runs on umockdev's worker thread; the model is
// shared with the test's thread under one lock and is never held while anything blocks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "sim/sim_model.h"

namespace fpsensor::testing {

// Where a model device sits on the emulated bus.
struct BusPlace {
  int modelIndex;
  std::uint8_t bus;
  std::uint8_t address;
  sim::DeviceConfig config;  // the descriptor written to sysfs when the testbed is built
};

class UmockdevSensorHost {
 public:
  // Builds the testbed with these devices attached, both in sysfs and in the model.
  explicit UmockdevSensorHost(std::initializer_list<BusPlace> places);
  ~UmockdevSensorHost();
  UmockdevSensorHost(const UmockdevSensorHost&) = delete;
  UmockdevSensorHost& operator=(const UmockdevSensorHost&) = delete;

  // Runs f(model) under the host's lock.
  template <typename F>
  decltype(auto) With(F&& f) {
    std::lock_guard<std::mutex> hold(mutex_);
    return std::forward<F>(f)(*model_);
  }

  // Attaches the model device again with a fresh state and the descriptor of its place, drops
  // every scripted host fault and clears the log: the start of each test.
  void Reset();

  // The device stops answering: its requests end with ENODEV, URBs in flight with ESHUTDOWN, as
  // when a cable is pulled. The sysfs record stays (as it does until the hot-plug event).
  void Unplug(int modelIndex);
  // The device leaves the bus when libusb submits the nth bulk IN URB from now (1: the next).
  void UnplugAtBulkRead(int modelIndex, std::uint32_t nth);
  // Bulk IN URBs are held without an answer (the device NAKs) until libusb discards them.
  void HoldBulkReads(bool hold);
  // Bulk IN URBs end after this many bytes (0: the whole length), as a device that sends a short
  // packet early.
  void ShortenBulkReads(std::uint32_t bytes);
  // Answered URBs wait for their bus time before libusb may reap them (see above), that time
  // multiplied by `slowdown` (a test that must see a URB still on the bus makes it longer).
  // Reset turns it off.
  void SetPacing(bool on, std::uint32_t slowdown = 1);
  // URBs submitted and not yet answered, over all clients.
  std::size_t HeldUrbs();
  // Client connections (opened device files) the handler has seen and not yet seen closed.
  std::size_t ConnectedClients();

  // The testbed's root, for a second process (UMOCKDEV_DIR).
  std::string RootDir() const;
  static std::string NodeOf(std::uint8_t bus, std::uint8_t address);

  struct Impl;

 private:
  std::mutex mutex_;
  std::unique_ptr<sim::SimModel> model_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace fpsensor::testing
