/*
 * Answers the usbfs ioctls of real libusb clients from a simulated sensor model, through device
 * nodes on a umockdev testbed. Opening a node creates a Client with its own model handle; a
 * submitted URB goes through Submit and Issue to the model, then waits in the client's done queue
 * until Reap hands it back, or in held while the device NAKs. Tests steer this through the host's
 * calls, which can unplug a device, hold or shorten bulk reads, or pace the answers. The umockdev
 * callbacks and those calls share the host's one mutex, and Impl's methods expect it to be held
 * already. Setup and teardown depend on order: TMPDIR is set before the testbed exists, and
 * handlers are detached before clients are dropped.
 */
#include "tests/usb_linux/umockdev_sensor.h"

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/un.h>
#include <umockdev.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "sim/bus_time.h"
#include "usb/driver_contract.h"

namespace fpsensor::testing {
namespace {

// Bit 7 marks the IN direction and the low bits give endpoint number 1. The descriptors announce
// this address and Submit accepts bulk URBs for no other.
constexpr std::uint8_t kBulkInEndpoint = 0x81;
// With these reported, libusb submits a large bulk read as one URB instead of cutting it into
// pieces, so the nth read of a test is also the nth URB counted in Submit.
constexpr std::uint32_t kCapabilities =
    USBDEVFS_CAP_BULK_SCATTER_GATHER | USBDEVFS_CAP_NO_PACKET_SIZE_LIM;
// A control URB's buffer starts with the 8-byte setup packet; the data stage follows it.
constexpr std::size_t kSetupSize = 8;

// USB fields are little-endian: the bytes 0x34, 0x12 give 0x1234.
std::uint16_t Le16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

// The device descriptor, then one configuration with interface 0 and its bulk IN endpoint.
std::vector<std::uint8_t> SysfsDescriptors(const sim::DeviceConfig& c) {
  auto lo = [](std::uint16_t v) { return static_cast<std::uint8_t>(v); };
  auto hi = [](std::uint16_t v) { return static_cast<std::uint8_t>(v >> 8); };
  // The lengths are written by hand: 18 for the device, then 9 + 9 + 7 = 25 for the configuration,
  // 43 bytes in all. Another endpoint or interface would change the 25 and the counts as well.
  return {18, 1, lo(c.bcdUsb), hi(c.bcdUsb), 0, 0, 0, 64, lo(c.vendor), hi(c.vendor), lo(c.product),
          hi(c.product), lo(c.bcdDevice), hi(c.bcdDevice), 0, 0, 0, 1,
          // configuration: 25 bytes in all, one interface, value 1, bus powered
          9, 2, 25, 0, 1, 1, 0, 0x80, 50,
          // interface 0, no alternate setting, one endpoint, vendor class
          9, 4, 0, 0, 1, 0xFF, 0, 0, 0,
          // bulk IN, 64-byte packets (full speed)
          7, 5, kBulkInEndpoint, 2, 64, 0, 0};
}

using BusClock = std::chrono::steady_clock;

// One submitted URB: the client's structure and its buffer, resolved into the handler.
struct Urb {
  // The default is the clock's epoch, already past, so a URB moved from held to done without a new
  // time can be reaped at once.
  BusClock::time_point due{};  // reaped no sooner (pacing)
  // Both pointers are owned references, but copying a Urb does not add any, so of all the copies
  // just one may be passed to Release.
  UMockdevIoctlData* urb = nullptr;
  UMockdevIoctlData* buffer = nullptr;
  // Zero or a negative errno, as the kernel reports it in a URB.
  int status = 0;
  // For a control URB this counts the data stage alone, without the setup packet.
  int actual = 0;
  // Held because the model stalled it: issued again once the model's stall generation moves on.
  bool stalled = false;
  std::uint32_t generation = 0;
  // Copied at submission, so that a retry works from the type and length first submitted.
  usbdevfs_urb header{};
};

// What the model made of a URB.
enum class Answer { kDone, kStalled };

// Clearing u afterwards makes a second call on the same object do nothing.
void Release(Urb& u) {
  if (u.buffer != nullptr) {
    g_object_unref(u.buffer);
  }
  if (u.urb != nullptr) {
    g_object_unref(u.urb);
  }
  u = Urb{};
}

// One open file on a device node. The handle stays invalid when the model refused the open; Gone
// then makes claims and submissions fail with ENODEV.
struct Client {
  int modelIndex = -1;
  sim::SimHandle handle = sim::kInvalidSimHandle;
  // Remembered so that closing the file can unlock the device in the model.
  bool claimed = false;
  std::deque<Urb> held;  // NAKed bulk reads, oldest first
  std::deque<Urb> done;  // answered, waiting to be reaped (when due)
};

// umockdev makes its testbed under the temporary directory, with a Unix socket per device node
// (ROOT/ioctl/dev/bus/usb/BBB/DDD), and a socket's path must fit sockaddr_un: under a deep build
// tree's TMPDIR it does not, and no device answers. So the testbed goes into a private directory
// (mode 0700, from mkdtemp) under TMPDIR when that leaves room, else under /tmp, and TMPDIR
// points there before the testbed asks for it (GLib reads it once). Removed with all it holds.
class ShortTempDirectory {
 public:
  ShortTempDirectory() {
    constexpr const char* kTemplate = "/fpusb.XXXXXX";
    // The parts add up to 13 + 22 + 20 = 55 characters. With Linux's 108-byte sun_path the longest
    // usable base is 108 - 2 - 55 = 51 characters, which brings the socket path to exactly 106.
    constexpr std::size_t kBelow = std::char_traits<char>::length(kTemplate) +
                                   std::char_traits<char>::length("/umockdev.XXXXXX/ioctl") +
                                   std::char_traits<char>::length("/dev/bus/usb/001/002");
    // umockdev reaches a socket whose path is at most 106 characters, one less than sockaddr_un
    // holds with its terminator (measured: 107 gives no device).
    constexpr std::size_t kLongestBase = sizeof(sockaddr_un::sun_path) - 2 - kBelow;
    std::vector<std::string> bases;
    const char* tmpdir = std::getenv("TMPDIR");
    // An unset, relative or too long TMPDIR is passed over, which leaves /tmp.
    if (tmpdir != nullptr && *tmpdir == '/' && std::strlen(tmpdir) <= kLongestBase) {
      bases.emplace_back(tmpdir);
    }
    bases.emplace_back("/tmp");
    for (const std::string& base : bases) {
      // mkdtemp replaces the X's in place, so each attempt needs its own writable copy. A base
      // where it fails, such as an unwritable TMPDIR, gives way to the next.
      std::string name = base + kTemplate;
      if (mkdtemp(name.data()) != nullptr) {
        path_ = name;
        break;
      }
    }
    if (path_.empty() || setenv("TMPDIR", path_.c_str(), 1) != 0) {
      std::fprintf(stderr, "umockdev: no private temporary directory for the testbed: %s\n",
                   std::strerror(errno));
      std::abort();
    }
  }
  ~ShortTempDirectory() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  // A copy would remove the directory while the other object still uses it.
  ShortTempDirectory(const ShortTempDirectory&) = delete;
  ShortTempDirectory& operator=(const ShortTempDirectory&) = delete;

  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

// The host's state and its ioctl handling. Methods that return int give the errno for the client's
// ioctl, 0 for success; the outcome of a URB travels separately, in its status.
struct UmockdevSensorHost::Impl {
  UmockdevSensorHost* owner = nullptr;
  // Outlives the testbed (released in the host's destructor), which removes its own root first.
  ShortTempDirectory temp;
  UMockdevTestbed* testbed = nullptr;
  std::vector<BusPlace> places;
  std::vector<UMockdevIoctlBase*> handlers;
  // User data for the handler's signals. GLib keeps the raw pointer, so contexts holds these
  // through unique_ptr: their addresses stay put when the vector grows.
  struct NodeContext {
    Impl* impl;
    int modelIndex;
  };
  std::vector<std::unique_ptr<NodeContext>> contexts;
  // Each key carries a reference taken in OnConnected and dropped in Vanished.
  std::map<UMockdevIoctlClient*, Client> clients;
  // Bulk reads submitted while this is set never reach the model. They are not marked stalled, so
  // RetryReleased passes them by; a discard, an unplug or Reset ends them.
  bool holdBulk = false;
  // The most bytes a bulk read delivers; 0 means no limit.
  std::uint32_t shortBulk = 0;
  int unplugModel = -1;
  // Bulk reads left until unplugModel is pulled; 0 means no unplug is planned.
  std::uint32_t unplugCountdown = 0;
  bool paced = false;
  std::uint32_t slowdown = 1;
  std::map<int, std::uint64_t> carry;           // per model device: bus time not yet charged
  std::map<int, BusClock::time_point> busFree;  // per model device: when its bus is free

  // When an answered URB of a device may be reaped: after what its bus carries already.
  BusClock::time_point Due(int modelIndex, const Urb& u) {
    const BusClock::time_point now = BusClock::now();
    // Failed URBs take no bus time, and without pacing nothing does.
    if (!paced || u.status != 0) {
      return now;
    }
    const bool control = u.header.type == USBDEVFS_URB_TYPE_CONTROL;
    const std::uint32_t ms =
        sim::BusTimeMs(control ? IoctlVendorRequest : IoctlReadPipe,
                       static_cast<std::uint32_t>(u.actual), &carry[modelIndex]);
    // A reference into the map, so the new time is stored for the device's next URB. With the bus
    // busy until 10 ms, now at 4, a cost of 3 and a slowdown of 2, the URB is due at 16; with now
    // at 20 the bus is idle and it is due at 26.
    BusClock::time_point& free = busFree[modelIndex];
    free = std::max(free, now) + std::chrono::milliseconds(ms) * slowdown;
    return free;
  }

  sim::SimModel& Model() { return *owner->model_; }

  const BusPlace* PlaceOf(int modelIndex) const {
    for (const BusPlace& p : places) {
      if (p.modelIndex == modelIndex) {
        return &p;
      }
    }
    return nullptr;
  }

  bool Gone(const Client& c) {
    return c.handle == sim::kInvalidSimHandle || !Model().Present(c.modelIndex);
  }

  // Held reads end with -ESHUTDOWN but stay reapable, as do answers already in done: Reap reports
  // ENODEV only once done is empty. The model is unplugged first, so Gone is true for later
  // submissions.
  void UnplugLocked(int modelIndex) {
    Model().Unplug(modelIndex);
    for (auto& [client, c] : clients) {
      if (c.modelIndex != modelIndex) {
        continue;
      }
      while (!c.held.empty()) {
        Urb u = c.held.front();
        c.held.pop_front();
        u.status = -ESHUTDOWN;
        u.actual = 0;
        c.done.push_back(u);
      }
    }
  }

  // Writes the URB's outcome into the client's structure.
  static void Finish(Urb& u) {
    // Issue calls this early and Reap again just before handing the URB back. The second call
    // matters for URBs whose status was set on the way from held to done.
    int status = u.status;
    int actual = u.actual;
    umockdev_ioctl_data_update(u.urb, offsetof(usbdevfs_urb, status),
                               reinterpret_cast<guint8*>(&status), sizeof status);
    umockdev_ioctl_data_update(u.urb, offsetof(usbdevfs_urb, actual_length),
                               reinterpret_cast<guint8*>(&actual), sizeof actual);
  }

  static void WriteBuffer(Urb& u, std::size_t offset, const std::uint8_t* data, std::size_t size) {
    // The buffer is null when the URB had no length or its memory could not be resolved; the data
    // is then dropped.
    if (u.buffer == nullptr || size == 0) {
      return;
    }
    std::vector<std::uint8_t> copy(data, data + size);
    umockdev_ioctl_data_update(u.buffer, offset, copy.data(), static_cast<gint>(copy.size()));
  }

  // Takes the setup packet apart and turns it into the driver request the model understands. Just
  // the device descriptor and vendor requests get that far.
  Answer Control(Client& c, Urb& u, const usbdevfs_urb& urb) {
    if (u.buffer == nullptr || urb.buffer_length < static_cast<int>(kSetupSize)) {
      u.status = -EINVAL;
      return Answer::kDone;
    }
    const std::uint8_t* setup = u.buffer->data;
    const std::uint8_t requestType = setup[0];
    const std::uint8_t request = setup[1];
    const std::uint16_t value = Le16(setup + 2);
    std::uint16_t length = Le16(setup + 6);
    const std::size_t room = static_cast<std::size_t>(urb.buffer_length) - kSetupSize;
    // Keeps the data stage inside the client's buffer: with 72 bytes there is room for 64, so a
    // requested length of 100 becomes 64. The copies below rely on it.
    if (length > room) {
      length = static_cast<std::uint16_t>(room);
    }
    const bool in = (requestType & 0x80) != 0;
    // Bits 5 and 6 hold the type: 0xC0 gives IN, type 2 and recipient 0.
    const int type = (requestType >> 5) & 3;
    std::uint32_t error = 0;
    if (type == 0 && in && request == 6 && (value >> 8) == 1) {  // GET_DESCRIPTOR(device)
      std::uint8_t descriptor[kDeviceDescriptorSize] = {};
      if (!Model().Control(c.handle, IoctlGetDeviceDescriptor, nullptr, 0, descriptor,
                           sizeof descriptor, &error)) {
        return Refused(u, error);
      }
      // A host may ask for just the start of the descriptor: a length of 8 gets 8 bytes, a longer
      // one than the descriptor gets all of it.
      const std::size_t n = length < sizeof descriptor ? length : sizeof descriptor;
      WriteBuffer(u, kSetupSize, descriptor, n);
      u.actual = static_cast<int>(n);
      return Answer::kDone;
    }
    if (type != kRequestTypeVendor) {
      u.status = -EPIPE;  // no other standard or class request is answered
      return Answer::kDone;
    }
    VendorRequest block = {};
    block.direction = in ? kDirIn : kDirOut;
    block.requestType = static_cast<std::uint8_t>(type);
    block.recipient = static_cast<std::uint8_t>(requestType & 0x1F);
    block.request = request;
    // Value and index pass through as raw bytes, in the order they had in the setup packet.
    block.value[0] = setup[2];
    block.value[1] = setup[3];
    block.index[0] = setup[4];
    block.index[1] = setup[5];
    // For an OUT request this is the payload; for an IN request the model writes its answer over
    // it.
    std::vector<std::uint8_t> data(u.buffer->data + kSetupSize,
                                   u.buffer->data + kSetupSize + length);
    if (!Model().Control(c.handle, IoctlVendorRequest, &block, sizeof block,
                         length != 0 ? data.data() : nullptr, length, &error)) {
      return Refused(u, error);
    }
    if (in) {
      WriteBuffer(u, kSetupSize, data.data(), data.size());
    }
    u.actual = length;
    return Answer::kDone;
  }

  // A request the model did not answer: a stall holds it (the device NAKs), anything else ends
  // it as a stall or, for a device that is gone, as ENODEV.
  static Answer Refused(Urb& u, std::uint32_t error) {
    if (error == sim::kSimStallError) {
      return Answer::kStalled;
    }
    u.status = error == kErrorDeviceNotConnected ? -ENODEV : -EPIPE;
    return Answer::kDone;
  }

  Answer BulkIn(Client& c, Urb& u, const usbdevfs_urb& urb) {
    const std::uint32_t pipe = 0;
    std::vector<std::uint8_t> data(static_cast<std::size_t>(urb.buffer_length));
    std::uint32_t error = 0;
    if (!Model().Control(c.handle, IoctlReadPipe, &pipe, sizeof pipe, data.data(),
                         static_cast<std::uint32_t>(data.size()), &error)) {
      return Refused(u, error);
    }
    // The model was asked for the full length, so what shortBulk cuts off is lost to the client: a
    // 4096-byte read with a limit of 512 reports 512.
    std::size_t sent = data.size();
    if (shortBulk != 0 && shortBulk < sent) {
      sent = shortBulk;
    }
    WriteBuffer(u, 0, data.data(), sent);
    u.actual = static_cast<int>(sent);
    return Answer::kDone;
  }

  // Puts the URB to the model; a stalled one is held, an answered one waits to be reaped.
  void Issue(Client& c, Urb& u) {
    const Answer answer = u.header.type == USBDEVFS_URB_TYPE_CONTROL ? Control(c, u, u.header)
                                                                     : BulkIn(c, u, u.header);
    if (answer == Answer::kStalled) {
      u.stalled = true;
      // Noted at the moment of the stall, so that RetryReleased can tell a later release from the
      // state that caused it.
      u.generation = Model().StallGeneration();
      c.held.push_back(u);
      return;
    }
    u.stalled = false;
    // The result is settled now even if it is due later; the due time merely hides it from Reap.
    u.due = Due(c.modelIndex, u);
    Finish(u);
    c.done.push_back(u);
  }

  // Stalled URBs whose stall the model has released go to it again, as the in-process host
  // issues a released request again.
  void RetryReleased(Client& c) {
    const std::uint32_t generation = Model().StallGeneration();
    // Collected first and issued after the loop, because Issue may append to held again, which
    // would invalidate the iterator. A URB held at generation 4 is retried at 5; if it stalls
    // again it records 5 and waits for the next change.
    std::deque<Urb> again;
    for (auto it = c.held.begin(); it != c.held.end();) {
      if (it->stalled && it->generation != generation) {
        again.push_back(*it);
        it = c.held.erase(it);
      } else {
        ++it;
      }
    }
    for (Urb& u : again) {
      Issue(c, u);
    }
  }

  // Returns the errno of the ioctl, 0 when it succeeded.
  int Submit(Client& c, UMockdevIoctlData* arg) {
    GError* failure = nullptr;
    UMockdevIoctlData* data = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), &failure);
    if (data == nullptr) {
      g_clear_error(&failure);
      return EFAULT;
    }
    usbdevfs_urb urb{};
    std::memcpy(&urb, data->data, sizeof urb);
    Urb u;
    u.urb = data;
    u.header = urb;
    // If the buffer cannot be resolved it stays null, and the submission goes on: Control then
    // answers -EINVAL, and a bulk read writes nothing.
    if (urb.buffer_length > 0) {
      u.buffer = umockdev_ioctl_data_resolve(data, offsetof(usbdevfs_urb, buffer),
                                             static_cast<gsize>(urb.buffer_length), &failure);
      g_clear_error(&failure);
    }
    // A failed submission is never queued, so no reap will follow and the references must be
    // released here.
    if (Gone(c)) {
      Release(u);
      return ENODEV;
    }
    if (urb.type == USBDEVFS_URB_TYPE_BULK && urb.endpoint == kBulkInEndpoint) {
      // The count drops for the chosen device alone. With nth = 3 two reads pass and the third
      // pulls the device, which also ends the reads already held.
      if (unplugModel == c.modelIndex && unplugCountdown != 0 && --unplugCountdown == 0) {
        UnplugLocked(c.modelIndex);
        Release(u);
        return ENODEV;
      }
      if (holdBulk) {
        c.held.push_back(u);
        return 0;
      }
    } else if (urb.type != USBDEVFS_URB_TYPE_CONTROL) {
      // Reached by other transfer types and by bulk URBs for another endpoint.
      Release(u);
      return EINVAL;
    }
    // The submission succeeds even when the model refuses the request; that error reaches the
    // client as the URB's status when it is reaped.
    Issue(c, u);
    return 0;
  }

  int Reap(Client& c, UMockdevIoctlData* arg) {
    // Stalled URBs are retried here, so a client that keeps reaping also picks up released stalls.
    RetryReleased(c);
    // The first URB whose bus time has passed; the others are still on the bus.
    const BusClock::time_point now = BusClock::now();
    auto ready =
        std::find_if(c.done.begin(), c.done.end(), [&](const Urb& u) { return u.due <= now; });
    if (ready == c.done.end()) {
      // A vanished device is reported only after its last URB is reaped; until then the client is
      // told to try again.
      return c.done.empty() && Gone(c) ? ENODEV : EAGAIN;
    }
    std::rotate(c.done.begin(), ready, ready + 1);  // to the front, the others in their order
    GError* failure = nullptr;
    UMockdevIoctlData* data = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), &failure);
    // The URB is still in done at this point, so a failed reap does not lose it.
    if (data == nullptr) {
      g_clear_error(&failure);
      return EFAULT;
    }
    Urb u = c.done.front();
    c.done.pop_front();
    Finish(u);
    // The client gets back the address of its own URB structure, by which libusb finds the
    // transfer.
    umockdev_ioctl_data_set_ptr(data, 0, u.urb);
    g_object_unref(data);
    Release(u);
    return 0;
  }

  int Discard(Client& c, UMockdevIoctlData* arg) {
    gulong address = 0;
    // The ioctl's argument is the URB's address in the client itself, to be compared with
    // client_addr and not followed.
    std::memcpy(&address, arg->data, sizeof address);
    // Still on the bus: it ends at once, as cancelled.
    const BusClock::time_point now = BusClock::now();
    for (Urb& u : c.done) {
      // An answer that is already due cannot be cancelled: the call ends in EINVAL and the URB
      // keeps its result for the next reap. A cancelled one keeps its place in done, and the bus
      // time booked for it stays booked.
      if (u.urb->client_addr == address && u.due > now) {
        u.status = -ENOENT;
        u.actual = 0;
        u.due = now;
        Finish(u);
        return 0;
      }
    }
    // Held reads have no answer yet, so they can be cancelled at any time; Reap writes the status
    // out.
    for (auto it = c.held.begin(); it != c.held.end(); ++it) {
      if (it->urb->client_addr == address) {
        Urb u = *it;
        c.held.erase(it);
        u.status = -ENOENT;
        u.actual = 0;
        c.done.push_back(u);
        return 0;
      }
    }
    return EINVAL;
  }

  int Claim(Client& c, unsigned interface) {
    // This also turns away the ~0u that ReadUnsigned returns for an unreadable argument.
    if (interface != 0) {
      return EINVAL;
    }
    if (Gone(c)) {
      return ENODEV;
    }
    std::uint32_t error = 0;
    // The claim is the model's device lock, so a second client's claim comes back as EBUSY.
    if (!Model().Control(c.handle, IoctlLockDevice, nullptr, 0, nullptr, 0, &error)) {
      return error == kErrorBusy ? EBUSY : error == kErrorDeviceNotConnected ? ENODEV : EIO;
    }
    c.claimed = true;
    return 0;
  }

  int ReleaseClaim(Client& c, unsigned interface) {
    if (interface != 0 || !c.claimed) {
      return EINVAL;
    }
    // Cleared before the model is asked, so Vanished does not unlock again even if this unlock
    // fails.
    c.claimed = false;
    std::uint32_t error = 0;
    if (!Model().Control(c.handle, IoctlUnlockDevice, nullptr, 0, nullptr, 0, &error)) {
      return error == kErrorDeviceNotConnected ? ENODEV : EIO;
    }
    return 0;
  }

  unsigned ReadUnsigned(UMockdevIoctlData* arg, gsize offset) {
    GError* failure = nullptr;
    UMockdevIoctlData* data =
        umockdev_ioctl_data_resolve(arg, 0, offset + sizeof(unsigned), &failure);
    g_clear_error(&failure);
    if (data == nullptr) {
      return ~0u;
    }
    unsigned value = 0;
    std::memcpy(&value, data->data + offset, sizeof value);
    g_object_unref(data);
    return value;
  }

  int Ioctl(UMockdevIoctlClient* client, Client& c) {
    const gulong request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    switch (request) {
      case USBDEVFS_GET_CAPABILITIES: {
        GError* failure = nullptr;
        UMockdevIoctlData* data =
            umockdev_ioctl_data_resolve(arg, 0, sizeof(std::uint32_t), &failure);
        g_clear_error(&failure);
        if (data == nullptr) {
          return EFAULT;
        }
        std::uint32_t caps = kCapabilities;
        umockdev_ioctl_data_update(data, 0, reinterpret_cast<guint8*>(&caps), sizeof caps);
        g_object_unref(data);
        return 0;
      }
      case USBDEVFS_CLAIMINTERFACE:
        return Claim(c, ReadUnsigned(arg, 0));
      case USBDEVFS_DISCONNECT_CLAIM:  // no kernel driver to detach here
        return Claim(c, ReadUnsigned(arg, offsetof(usbdevfs_disconnect_claim, interface)));
      case USBDEVFS_RELEASEINTERFACE:
        return ReleaseClaim(c, ReadUnsigned(arg, 0));
      case USBDEVFS_GETDRIVER:
        return ENODATA;  // no driver bound to the interface
      case USBDEVFS_SUBMITURB:
        return Submit(c, arg);
      // Both forms answer at once, with EAGAIN when nothing is due. Waiting here would keep the
      // mutex from the calls that could release a URB.
      case USBDEVFS_REAPURB:
      case USBDEVFS_REAPURBNDELAY:
        return Reap(c, arg);
      case USBDEVFS_DISCARDURB:
        return Discard(c, arg);
      default:
        return ENOTTY;
    }
  }

  // Drops what a closed file leaves behind. The destructor calls it as well as the disconnect
  // signal, so an unknown client is simply ignored.
  void Vanished(UMockdevIoctlClient* client) {
    auto it = clients.find(client);
    if (it == clients.end()) {
      return;
    }
    Client& c = it->second;
    for (Urb& u : c.held) {
      Release(u);
    }
    for (Urb& u : c.done) {
      Release(u);
    }
    if (c.handle != sim::kInvalidSimHandle) {
      std::uint32_t error = 0;
      if (c.claimed) {  // the kernel frees the claims of a closed file
        Model().Control(c.handle, IoctlUnlockDevice, nullptr, 0, nullptr, 0, &error);
      }
      Model().Close(c.handle);
    }
    // Erasing ends the life of c, and the map's reference to the client goes last.
    clients.erase(it);
    g_object_unref(client);
  }

  static void OnNotifyConnected(GObject* object, GParamSpec* /*property*/, gpointer user) {
    auto* impl = static_cast<Impl*>(user);
    auto* client = reinterpret_cast<UMockdevIoctlClient*>(object);
    // The signal reports a change of the property; only the change to disconnected needs work.
    if (umockdev_ioctl_client_get_connected(client)) {
      return;
    }
    std::lock_guard<std::mutex> hold(impl->owner->mutex_);
    impl->Vanished(client);
  }

  static void OnConnected(UMockdevIoctlBase* /*base*/, UMockdevIoctlClient* client, gpointer user) {
    auto* node = static_cast<NodeContext*>(user);
    Impl* impl = node->impl;
    std::lock_guard<std::mutex> hold(impl->owner->mutex_);
    Client c;
    c.modelIndex = node->modelIndex;
    char path[kDevicePathMax];
    std::snprintf(path, sizeof path, "%s%d", kDevicePathPrefix, node->modelIndex);
    std::uint32_t error = 0;
    // A failed open still registers the client, so its ioctls find an entry and get a proper
    // errno.
    c.handle = impl->Model().Open(path, &error);
    impl->clients.emplace(static_cast<UMockdevIoctlClient*>(g_object_ref(client)), c);
    // Connected after the entry exists, so a disconnect finds something to clean up.
    g_signal_connect(client, "notify::connected", G_CALLBACK(OnNotifyConnected), impl);
  }

  static gboolean OnIoctl(UMockdevIoctlBase* /*base*/, UMockdevIoctlClient* client, gpointer user) {
    auto* node = static_cast<NodeContext*>(user);
    Impl* impl = node->impl;
    int error = 0;
    {
      std::lock_guard<std::mutex> hold(impl->owner->mutex_);
      auto it = impl->clients.find(client);
      // The errno is worked out under the mutex, but the reply is sent after it is released, so
      // whatever the reply wakes can take the lock.
      error = it == impl->clients.end() ? EBADF : impl->Ioctl(client, it->second);
    }
    umockdev_ioctl_client_complete(client, error == 0 ? 0 : -1, error);
    return TRUE;
  }
};

UmockdevSensorHost::UmockdevSensorHost(std::initializer_list<BusPlace> places)
    : model_(std::make_unique<sim::SimModel>()), impl_(std::make_unique<Impl>()) {
  impl_->owner = this;
  impl_->places.assign(places.begin(), places.end());
  // Impl's ShortTempDirectory has already pointed TMPDIR at the private directory, which is where
  // this testbed should land.
  impl_->testbed = umockdev_testbed_new();
  // The added slash makes this a test for a parent directory, not for a name that merely begins
  // the same.
  if (RootDir().rfind(impl_->temp.Path() + "/", 0) != 0) {
    // GLib read TMPDIR before this host set it: the sockets may be out of reach.
    std::fprintf(stderr, "umockdev: the testbed %s is not under %s\n", RootDir().c_str(),
                 impl_->temp.Path().c_str());
    std::abort();
  }
  for (const BusPlace& p : impl_->places) {
    // The model has the device before its node appears, so the first open finds it.
    model_->Plug(p.modelIndex, p.config);
    char record[1024];
    // A umockdev record: P is the sysfs path, N the node, E the udev properties, A the sysfs
    // attributes and H an attribute in hex. The doubled backslash leaves a literal \n in the text,
    // which umockdev turns into the attribute's newline.
    std::snprintf(record, sizeof record,
                  "P: /devices/pci0000:00/0000:00:14.0/usb%u/%u-%u\n"
                  "N: bus/usb/%03u/%03u\n"
                  "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\n"
                  "E: BUSNUM=%03u\nE: DEVNUM=%03u\nE: DEVNAME=/dev/bus/usb/%03u/%03u\n"
                  "A: busnum=%u\\n\nA: devnum=%u\\n\nA: speed=12\\n\n"
                  "A: idVendor=%04x\\n\nA: idProduct=%04x\\n\nA: bConfigurationValue=1\\n\n"
                  "H: descriptors=",
                  p.bus, p.bus, p.address, p.bus, p.address, p.bus, p.address, p.bus, p.address,
                  p.bus, p.address, p.config.vendor, p.config.product);
    std::string text = record;
    // Two hex digits per byte without separators, so the 43 descriptor bytes become 86 characters.
    for (std::uint8_t byte : SysfsDescriptors(p.config)) {
      char hex[3];
      std::snprintf(hex, sizeof hex, "%02X", byte);
      text += hex;
    }
    text += "\n";
    GError* failure = nullptr;
    if (!umockdev_testbed_add_from_string(impl_->testbed, text.c_str(), &failure)) {
      std::fprintf(stderr, "umockdev: cannot add a device: %s\n",
                   failure != nullptr ? failure->message : "?");
      g_clear_error(&failure);
      continue;
    }
    // The signals get the raw pointer before the unique_ptr moves into contexts; the move does not
    // change the object's address.
    auto node = std::make_unique<Impl::NodeContext>(Impl::NodeContext{impl_.get(), p.modelIndex});
    UMockdevIoctlBase* handler = umockdev_ioctl_base_new();
    g_signal_connect(handler, "handle-ioctl", G_CALLBACK(Impl::OnIoctl), node.get());
    g_signal_connect(handler, "client-connected", G_CALLBACK(Impl::OnConnected), node.get());
    const std::string devnode = NodeOf(p.bus, p.address);
    if (!umockdev_testbed_attach_ioctl(impl_->testbed, devnode.c_str(), handler, &failure)) {
      std::fprintf(stderr, "umockdev: cannot attach to %s: %s\n", devnode.c_str(),
                   failure != nullptr ? failure->message : "?");
      g_clear_error(&failure);
    }
    impl_->handlers.push_back(handler);
    impl_->contexts.push_back(std::move(node));
  }
}

UmockdevSensorHost::~UmockdevSensorHost() {
  // Detaching comes first, so no ioctl arrives while the clients are torn down. The testbed goes
  // after the handlers, and the temporary directory last, with impl_.
  for (const BusPlace& p : impl_->places) {
    umockdev_testbed_detach_ioctl(impl_->testbed, NodeOf(p.bus, p.address).c_str(), nullptr);
  }
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // Vanished erases the entry it is given, which is what ends this loop.
    while (!impl_->clients.empty()) {
      impl_->Vanished(impl_->clients.begin()->first);
    }
  }
  for (UMockdevIoctlBase* handler : impl_->handlers) {
    g_object_unref(handler);
  }
  g_object_unref(impl_->testbed);
}

void UmockdevSensorHost::Reset() {
  std::lock_guard<std::mutex> hold(mutex_);
  // The slowdown may stay, as it has no effect until pacing is turned on again.
  impl_->paced = false;
  impl_->carry.clear();
  impl_->busFree.clear();
  impl_->holdBulk = false;
  impl_->shortBulk = 0;
  impl_->unplugModel = -1;
  impl_->unplugCountdown = 0;
  for (auto& [client, c] : impl_->clients) {
    // A held URB still has a transfer waiting for it: end it as a stall, or that transfer would
    // wait for good (libusb reaps a URB it could not discard).
    while (!c.held.empty()) {
      Urb u = c.held.front();
      c.held.pop_front();
      u.status = -EPIPE;
      u.actual = 0;
      c.done.push_back(u);
    }
  }
  // Faults go before the devices are plugged in again, and the log is cleared last, so nothing the
  // reset itself caused stays in it.
  model_->ClearFaults();
  for (const BusPlace& p : impl_->places) {
    model_->Plug(p.modelIndex, p.config);
  }
  model_->ClearLog();
}

void UmockdevSensorHost::Unplug(int modelIndex) {
  // The lock is taken here and not in UnplugLocked, because Submit calls that one with the mutex
  // already held.
  std::lock_guard<std::mutex> hold(mutex_);
  impl_->UnplugLocked(modelIndex);
}

void UmockdevSensorHost::UnplugAtBulkRead(int modelIndex, std::uint32_t nth) {
  std::lock_guard<std::mutex> hold(mutex_);
  // An nth of 1 pulls the device at its next bulk read, and 0 cancels the plan.
  impl_->unplugModel = modelIndex;
  impl_->unplugCountdown = nth;
}

void UmockdevSensorHost::SetPacing(bool on, std::uint32_t slowdown) {
  std::lock_guard<std::mutex> hold(mutex_);
  // Applies to URBs answered from now on; those already in done keep their due time.
  impl_->paced = on;
  impl_->slowdown = slowdown;
}

void UmockdevSensorHost::HoldBulkReads(bool hold) {
  std::lock_guard<std::mutex> guard(mutex_);
  // Turning this off does not issue the reads already held.
  impl_->holdBulk = hold;
}

void UmockdevSensorHost::ShortenBulkReads(std::uint32_t bytes) {
  std::lock_guard<std::mutex> hold(mutex_);
  impl_->shortBulk = bytes;
}

std::size_t UmockdevSensorHost::HeldUrbs() {
  std::lock_guard<std::mutex> hold(mutex_);
  // Counts reads parked by HoldBulkReads and URBs stalled by the model alike.
  std::size_t n = 0;
  for (const auto& [client, c] : impl_->clients) {
    n += c.held.size();
  }
  return n;
}

std::size_t UmockdevSensorHost::ConnectedClients() {
  std::lock_guard<std::mutex> hold(mutex_);
  return impl_->clients.size();
}

std::string UmockdevSensorHost::RootDir() const {
  gchar* root = umockdev_testbed_get_root_dir(impl_->testbed);
  std::string result = root != nullptr ? root : "";
  // The string belongs to the caller and has been copied; g_free accepts null.
  g_free(root);
  return result;
}

std::string UmockdevSensorHost::NodeOf(std::uint8_t bus, std::uint8_t address) {
  char node[32];
  // Bus 1 and address 2 give /dev/bus/usb/001/002. An 8-bit number has at most three digits, so
  // the path is always 20 characters.
  std::snprintf(node, sizeof node, "/dev/bus/usb/%03u/%03u", bus, address);
  return node;
}

}  // namespace fpsensor::testing
