// fpsim: drives the simulated sensor through its control records: attach and detach sensors,
// the finger, faults, recorded frames, the traffic log. On Windows it sends them to the simulated
// FPUSB driver's control device (and installs and removes the driver through the service
// manager); on Linux to the control socket of a host that runs the simulator. Every step says
// what it did; every failure says why and ends with a non-zero status.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "sim/driver/control_codes.h"
#include "sim/driver/fpsim_channel.h"
#include "sim/finger_source.h"
#include "sim/frame_files.h"
#include "usb/device_ids.h"
#include "usb/driver_contract.h"

namespace fpsensor::sim::control {

// The colon before the system's text is left out along with the text when ErrorText has none, so
// an unknown value prints as its number alone.
int Fail(const char* what, std::uint32_t error) {
  const std::string text = ErrorText(error);
  std::fprintf(stderr, "fpsim: %s: error %lu%s%s\n", what, static_cast<unsigned long>(error),
               text.empty() ? "" : ": ", text.c_str());
  return kFailed;
}

namespace {

// The limits in this text are typed out by hand, such as index 0 to 9, while the code checks
// kMaxDevices and kMaxRecordedFrames; a change to a constant has to be carried over here and into
// the messages given to Usage.
constexpr char kUsageText[] =
    "usage: fpsim COMMAND [ARGS]\n"
    "  install SYS-PATH           (Windows) register the driver (kernel driver, auto start)\n"
    "                             and start it\n"
    "  remove                     (Windows) stop the driver and delete its service\n"
    "  attach N [--vendor V] [--product P] [--bcd-usb B] [--bcd-device D]\n"
    "           [--frames DIR | --finger] [--finger-on] [--no-pacing]\n"
    "                             attach a sensor at index N (0 to 9) with the test pattern,\n"
    "                             recorded frames or the synthetic finger; it takes as long as\n"
    "                             a full-speed device (1 ms a control transfer, 100 ms a frame)\n"
    "                             unless --no-pacing makes it answer at once\n"
    "  detach N                   unplug the sensor at index N\n"
    "  finger N on|off [--at-poll K]  put the finger on or lift it (at the K-th poll from now)\n"
    "  frames N DIR               load the raw frames of DIR (name order) for replay\n"
    "  refuse N KIND [--request R] [--nth K]  refuse the K-th request (0: every one) of a kind:\n"
    "                             open, descriptor, read-pipe, vendor, lock, unlock\n"
    "  stall N KIND [--request R] [--nth K] [--ignore-cancel]\n"
    "                             the K-th request of a kind waits until released; with\n"
    "                             --ignore-cancel the device's stalled requests ignore\n"
    "                             cancellation too (a driver without a cancel routine)\n"
    "  release                    let the stalled requests go on\n"
    "  short N REQUEST BYTES      answer a device-to-host vendor request with BYTES bytes only\n"
    "  hold-lock N on|off         another handle holds the device lock, or not\n"
    "  corrupt N OFFSET MASK      XOR MASK into raw byte OFFSET of every frame served\n"
    "  clear-faults               drop every fault and finger script\n"
    "  state N                    what the sensor at index N looks like now\n"
    "  log [--clear]              print the traffic log (and clear it)\n"
    "  reset                      unplug everything, drop faults, frames and the log\n"
    "  render-frames DIR [--count N] [--exposure E] [--gain G]\n"
    "                             write N raw frames of the simulator's synthetic finger\n"
    "                             (default 4, lit at exposure 150 and gain 30) for replay\n";

// A record about a sensor: one that is not attached is named as such.
int FailFor(std::uint32_t index, const char* what, std::uint32_t error) {
  if (error == kErrorDeviceNotConnected) {
    std::fprintf(stderr, "fpsim: no sensor is attached at index %lu\n",
                 static_cast<unsigned long>(index));
    return kFailed;
  }
  return Fail(what, error);
}

int Usage(const char* why) {
  std::fprintf(stderr, "fpsim: %s\n%s", why, kUsageText);
  return kUsage;
}

// Base 0 lets strtoul read decimal, 0x hexadecimal and leading-zero octal, so 0x10 is 16 and 010
// is 8. A leading minus is refused by hand because strtoul would accept it and wrap the value. On
// failure *value is left alone.
bool ParseNumber(const char* text, std::uint32_t max, std::uint32_t* value) {
  if (text == nullptr || *text == '\0' || *text == '-') {
    return false;
  }
  char* end = nullptr;
  // ULONG_MAX is also a legal result, so overflow shows only in errno, which strtoul never resets.
  errno = 0;
  const unsigned long v = std::strtoul(text, &end, 0);
  if (errno != 0 || *end != '\0' || v > max) {
    return false;
  }
  *value = static_cast<std::uint32_t>(v);
  return true;
}

bool ParseOnOff(const char* text, bool* on) {
  if (text != nullptr && std::strcmp(text, "on") == 0) {
    *on = true;
    return true;
  }
  if (text != nullptr && std::strcmp(text, "off") == 0) {
    *on = false;
    return true;
  }
  return false;
}

// The raw frame files of a directory, in byte-wise name order.
bool ListFrames(const char* directory, std::vector<std::string>* files) {
  std::error_code failed;
  for (const auto& entry : std::filesystem::directory_iterator(directory, failed)) {
    std::error_code ignored;
    if (entry.is_regular_file(ignored)) {
      files->push_back(entry.path().string());
    }
  }
  if (failed) {
    return false;
  }
  // A directory is listed in no set order, and the frames are sent in the order of this list. The
  // comparison is by bytes, so frame-10 comes before frame-2 unless the numbers are padded.
  std::sort(files->begin(), files->end());
  return true;
}

// Replaces the recorded frames of one sensor: the old ones are cleared, then the files go out one
// at a time. The listing is checked before the clear, so an unreadable or empty directory leaves
// the loaded frames as they were; a bad file later on ends the command with the earlier files
// already sent.
int LoadFrames(const ControlDevice& device, std::uint32_t index, const char* directory) {
  std::vector<std::string> files;
  if (!ListFrames(directory, &files)) {
    std::fprintf(stderr, "fpsim: cannot read the frame directory %s\n", directory);
    return kFailed;
  }
  if (files.empty()) {
    std::fprintf(stderr, "fpsim: no frame files in %s\n", directory);
    return kFailed;
  }
  const IndexRecord which{index};
  if (!device.Send(IoctlSimClearFrames, &which, sizeof which)) {
    return Fail("cannot clear the recorded frames", device.LastError());
  }
  // One byte more than a frame, so that a file that is too long reads as kRawFrameSize + 1 bytes
  // and fails the size test instead of being cut to fit. The byte count in the message therefore
  // never goes above that.
  std::vector<std::uint8_t> frame(kRawFrameSize + 1);
  for (const std::string& path : files) {
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
      std::fprintf(stderr, "fpsim: cannot read %s\n", path.c_str());
      return kFailed;
    }
    const std::size_t n = std::fread(frame.data(), 1, frame.size(), file);
    std::fclose(file);
    if (n != kRawFrameSize) {
      std::fprintf(stderr, "fpsim: %s is not one raw frame (%zu bytes, not %zu)\n", path.c_str(), n,
                   kRawFrameSize);
      return kFailed;
    }
    // The frame travels in the out buffer although it is data to send; the index takes the input
    // buffer. This is the direct-in form that Send provides for.
    if (!device.Send(IoctlSimAddFrame, &which, sizeof which, frame.data(), kRawFrameSize)) {
      return Fail("the driver did not take the frame", device.LastError());
    }
  }
  std::printf("loaded %zu raw frame(s) from %s for sensor %lu\n", files.size(), directory,
              static_cast<unsigned long>(index));
  return 0;
}

const char* SourceName(std::uint8_t source) {
  switch (source) {
    case kSourceRecorded:
      return "recorded frames";
    case kSourceFinger:
      return "synthetic finger";
    default:
      return "test pattern";
  }
}

// Builds the whole record from defaults and options before anything is sent, so a bad option
// attaches nothing. Options may come in any order, and a repeated one keeps its last value.
int Attach(const ControlDevice& device, int argc, char** argv) {
  AttachRecord r{};
  std::uint32_t v = 0;
  if (argc < 1 || !ParseNumber(argv[0], kMaxDevices - 1, &r.index)) {
    return Usage("attach: an index 0 to 9 is needed");
  }
  r.vendor = kAcceptedVendors[0];
  r.product = kProductPrimary;
  r.bcdUsb = kRequiredBcdUsb;
  r.bcdDevice = 0x0100;
  r.source = kSourcePattern;
  const char* frames = nullptr;
  for (int i = 1; i < argc; ++i) {
    // Set by the four options that take a descriptor number; every other branch continues or
    // returns, so it is not null when the number is stored below.
    std::uint16_t* field = nullptr;
    if (std::strcmp(argv[i], "--vendor") == 0) {
      field = &r.vendor;
    } else if (std::strcmp(argv[i], "--product") == 0) {
      field = &r.product;
    } else if (std::strcmp(argv[i], "--bcd-usb") == 0) {
      field = &r.bcdUsb;
    } else if (std::strcmp(argv[i], "--bcd-device") == 0) {
      field = &r.bcdDevice;
    } else if (std::strcmp(argv[i], "--frames") == 0 && i + 1 < argc) {
      // Only remembered here, since the files are loaded once the sensor is attached. With no
      // directory after it, --frames fails the test above and ends as an unknown option.
      frames = argv[++i];
      r.source = kSourceRecorded;
      continue;
    } else if (std::strcmp(argv[i], "--finger") == 0) {
      // The later of --frames and --finger wins, so a directory given earlier is forgotten and not
      // loaded.
      r.source = kSourceFinger;
      frames = nullptr;
      continue;
    } else if (std::strcmp(argv[i], "--finger-on") == 0) {
      r.fingerOn = 1;
      continue;
    } else if (std::strcmp(argv[i], "--no-pacing") == 0) {
      r.flags |= kAttachUnpaced;
      continue;
    } else {
      return Usage("attach: unknown option");
    }
    if (i + 1 >= argc || !ParseNumber(argv[i + 1], 0xFFFF, &v)) {
      return Usage("attach: a descriptor field needs a 16-bit number");
    }
    *field = static_cast<std::uint16_t>(v);
    ++i;
  }
  if (!device.Send(IoctlSimAttach, &r, sizeof r)) {
    return Fail("the driver did not attach the sensor", device.LastError());
  }
  std::printf(
      "attached sensor %lu: vendor 0x%04X product 0x%04X bcdUSB 0x%04X bcdDevice 0x%04X,"
      " %s, finger %s, %s\n",
      static_cast<unsigned long>(r.index), r.vendor, r.product, r.bcdUsb, r.bcdDevice,
      SourceName(r.source), r.fingerOn ? "on" : "off",
      (r.flags & kAttachUnpaced) != 0 ? "answering at once" : "paced as a full-speed device");
  // If loading fails the sensor stays attached, and the command still ends with the status of
  // LoadFrames.
  return frames != nullptr ? LoadFrames(device, r.index, frames) : 0;
}

// The position in this table is the kind value put in a FaultRecord and read back from a
// LogRecord, so the order must follow those values. PrintLog has the table's length written as 6.
const char* const kKindNames[] = {"open", "descriptor", "read-pipe", "vendor", "lock", "unlock"};

// Shared last step of refuse, stall, short, hold-lock and corrupt. The text in what appears only
// once the record was accepted.
int SendFault(const ControlDevice& device, const FaultRecord& r, const char* what) {
  if (!device.Send(IoctlSimFault, &r, sizeof r)) {
    return Fail("the driver did not take the fault", device.LastError());
  }
  std::printf("sensor %lu: %s\n", static_cast<unsigned long>(r.index), what);
  return 0;
}

// refuse and stall: N KIND [--request R] [--nth K], and for stall [--ignore-cancel].
int KindFault(const ControlDevice& device, std::uint8_t fault, int argc, char** argv) {
  FaultRecord r{};
  r.fault = fault;
  r.nth = 1;
  if (argc < 2 || !ParseNumber(argv[0], kMaxDevices - 1, &r.index)) {
    return Usage("an index and a request kind are needed");
  }
  bool known = false;
  for (std::size_t k = 0; k < sizeof kKindNames / sizeof kKindNames[0]; ++k) {
    if (std::strcmp(argv[1], kKindNames[k]) == 0) {
      r.kind = static_cast<std::uint8_t>(k);
      known = true;
    }
  }
  if (!known) {
    return Usage("unknown request kind");
  }
  std::uint32_t v = 0;
  for (int i = 2; i < argc; i += 2) {
    // Accepted for stall only; with refuse the word goes on to the checks below and ends in a
    // usage error.
    if (fault == kFaultStall && std::strcmp(argv[i], "--ignore-cancel") == 0) {
      r.mask |= kStallIgnoresCancel;
      // The loop steps by two for an option and its value, so one step is taken back: at i = 2
      // this gives 1, and the next round starts at 3.
      --i;  // takes no value
      continue;
    }
    if (i + 1 >= argc) {
      return Usage("an option needs a value");
    }
    if (std::strcmp(argv[i], "--request") == 0 && ParseNumber(argv[i + 1], 255, &v)) {
      r.request = static_cast<std::uint8_t>(v);
    } else if (std::strcmp(argv[i], "--nth") == 0 && ParseNumber(argv[i + 1], 0xFFFFFFFF, &v)) {
      r.nth = v;
    } else {
      return Usage("bad option");
    }
  }
  char what[128];
  std::snprintf(what, sizeof what, "%s %s request %u, %s%s",
                fault == kFaultStall ? "stalling" : "refusing", kKindNames[r.kind], r.request,
                r.nth == 0 ? "every one" : "once",
                (r.mask & kStallIgnoresCancel) != 0 ? ", deaf to cancellation" : "");
  return SendFault(device, r, what);
}

// Reads the log in pages of up to 512 records: first is the number of the entry to start from and
// grows by what each page returned. With 1200 entries and full pages it takes the values 0, 512
// and 1024, and the loop ends at 1200.
int PrintLog(const ControlDevice& device, bool clear) {
  std::vector<std::uint8_t> buffer(sizeof(LogHeader) + 512 * sizeof(LogRecord));
  std::uint32_t first = 0;
  LogHeader header{};
  do {
    std::uint32_t returned = 0;
    if (!device.Send(IoctlSimReadLog, &first, sizeof first, buffer.data(),
                     static_cast<std::uint32_t>(buffer.size()), &returned)) {
      return Fail("cannot read the traffic log", device.LastError());
    }
    std::memcpy(&header, buffer.data(), sizeof header);
    for (std::uint32_t i = 0; i < header.returned; ++i) {
      LogRecord e{};
      std::memcpy(&e, buffer.data() + sizeof header + i * sizeof e, sizeof e);
      // The printed number counts across pages: entry 3 of a page that starts at 512 is 515. A
      // kind outside the table prints as a question mark.
      std::printf(
          "%5lu dev %d %-10s %s code 0x%06lX dir %u req %3u value %5u index %3u len %lu"
          " data %02X %02X %02X %02X %02X %02X %02X %02X\n",
          static_cast<unsigned long>(first) + i, e.device, e.kind < 6 ? kKindNames[e.kind] : "?",
          e.accepted ? "ok     " : "refused", static_cast<unsigned long>(e.code), e.direction,
          e.request, e.value, e.index, static_cast<unsigned long>(e.length), e.data[0], e.data[1],
          e.data[2], e.data[3], e.data[4], e.data[5], e.data[6], e.data[7]);
    }
    // An empty page ends the loop even when total promises more, since first would not move and
    // the same read would repeat forever.
    first += header.returned;
  } while (header.returned != 0 && first < header.total);
  std::printf("%lu entries%s\n", static_cast<unsigned long>(header.total),
              header.overflowed ? " (the log was full: later entries were lost)" : "");
  // Cleared only after the whole log was read and printed, so a failed read leaves it in place.
  if (clear) {
    if (!device.Send(IoctlSimClearLog, nullptr, 0)) {
      return Fail("cannot clear the traffic log", device.LastError());
    }
    std::printf("cleared the traffic log\n");
  }
  return 0;
}

int State(const ControlDevice& device, std::uint32_t index) {
  const IndexRecord which{index};
  QueryRecord q{};
  if (!device.Send(IoctlSimQuery, &which, sizeof which, &q, sizeof q)) {
    return Fail("cannot query the sensor", device.LastError());
  }
  // A missing sensor comes back as a successful answer with present unset, not as an error, so
  // this is a normal result with status 0.
  if (!q.present) {
    std::printf("sensor %lu: not attached\n", static_cast<unsigned long>(index));
    return 0;
  }
  std::printf(
      "sensor %lu: vendor 0x%04X product 0x%04X, %s, finger %s, capture %s, exposure %u,"
      " gain %u, %lu finger polls, %lu frames begun, %lu recorded frames; %lu open"
      " handles, %u stalled requests\n",
      static_cast<unsigned long>(index), q.vendor, q.product, SourceName(q.source),
      q.fingerByte == 1 ? "on" : "off", q.captureOn ? "on" : "off", q.exposure, q.gain,
      static_cast<unsigned long>(q.fingerPolls), static_cast<unsigned long>(q.framesBegun),
      static_cast<unsigned long>(q.recordedFrames), static_cast<unsigned long>(q.openHandles),
      q.pendingRequests);
  return 0;
}

// Here argv[0] is the first word after the command. The device is opened before the command is
// looked at, and a command with the wrong number of arguments can fall through to the usage error
// at the end.
int ControlCommand(const char* command, int argc, char** argv) {
  ControlDevice device;
  if (!device.Open()) {
    return device.SayWhyNotOpen();
  }
  std::uint32_t index = 0;
  // Tried for every command but used only by those after the indexed test below; attach, refuse
  // and stall parse the index themselves, and log and the plain ones take none.
  const bool indexed = argc >= 1 && ParseNumber(argv[0], kMaxDevices - 1, &index);
  if (std::strcmp(command, "attach") == 0) {
    return Attach(device, argc, argv);
  }
  if (std::strcmp(command, "refuse") == 0) {
    return KindFault(device, kFaultRefuse, argc, argv);
  }
  if (std::strcmp(command, "stall") == 0) {
    return KindFault(device, kFaultStall, argc, argv);
  }
  if (std::strcmp(command, "log") == 0) {
    if (argc > 1 || (argc == 1 && std::strcmp(argv[0], "--clear") != 0)) {
      return Usage("log: only --clear is known");
    }
    return PrintLog(device, argc == 1);
  }
  struct Plain {
    const char* name;
    std::uint32_t code;
    const char* done;
  };
  static const Plain kPlain[] = {
      {"clear-faults", IoctlSimClearFaults, "dropped every fault and finger script"},
      {"reset", IoctlSimReset, "unplugged every sensor; faults, frames and the log dropped"},
      {"release", IoctlSimReleaseStalls, "released the stalled requests"},
  };
  for (const Plain& p : kPlain) {
    if (std::strcmp(command, p.name) == 0) {
      if (argc != 0) {
        return Usage("this command takes no arguments");
      }
      if (!device.Send(p.code, nullptr, 0)) {
        return Fail(p.name, device.LastError());
      }
      std::printf("%s\n", p.done);
      return 0;
    }
  }
  // Only the choice of message depends on this list of names; a new command that takes an index
  // belongs in it, or a missing index would be reported as an unknown command.
  if (!indexed) {
    return std::strcmp(command, "detach") == 0 || std::strcmp(command, "finger") == 0 ||
                   std::strcmp(command, "frames") == 0 || std::strcmp(command, "short") == 0 ||
                   std::strcmp(command, "hold-lock") == 0 || std::strcmp(command, "corrupt") == 0 ||
                   std::strcmp(command, "state") == 0
               ? Usage("an index 0 to 9 is needed")
               : Usage("unknown command");
  }
  if (std::strcmp(command, "detach") == 0 && argc == 1) {
    const IndexRecord which{index};
    if (!device.Send(IoctlSimDetach, &which, sizeof which)) {
      return FailFor(index, "the driver did not detach the sensor", device.LastError());
    }
    std::printf("detached sensor %lu\n", static_cast<unsigned long>(index));
    return 0;
  }
  if (std::strcmp(command, "state") == 0 && argc == 1) {
    return State(device, index);
  }
  if (std::strcmp(command, "frames") == 0 && argc == 2) {
    return LoadFrames(device, index, argv[1]);
  }
  if (std::strcmp(command, "finger") == 0 && (argc == 2 || argc == 4)) {
    FingerRecord r{};
    r.index = index;
    bool on = false;
    if (!ParseOnOff(argv[1], &on) || (argc == 4 && (std::strcmp(argv[2], "--at-poll") != 0 ||
                                                    !ParseNumber(argv[3], 0xFFFFFFFF, &r.poll)))) {
      return Usage("finger: on or off, and optionally --at-poll K");
    }
    r.on = on ? 1 : 0;
    if (!device.Send(IoctlSimFinger, &r, sizeof r)) {
      return FailFor(index, "the driver did not take the finger", device.LastError());
    }
    // poll stays 0 without --at-poll, which is the case for now; --at-poll 0 comes to the same.
    if (r.poll == 0) {
      std::printf("sensor %lu: finger %s\n", static_cast<unsigned long>(index), on ? "on" : "off");
    } else {
      std::printf("sensor %lu: finger %s at poll %lu from now\n", static_cast<unsigned long>(index),
                  on ? "on" : "off", static_cast<unsigned long>(r.poll));
    }
    return 0;
  }
  // The last three commands share this record and reuse nth for their own number: the byte count
  // for short, held or not for hold-lock, the byte offset for corrupt.
  FaultRecord r{};
  r.index = index;
  std::uint32_t a = 0;
  std::uint32_t b = 0;
  char what[96];
  // Numbers are parsed in the condition itself, so one that is malformed or out of range falls
  // through to the general usage error at the end.
  if (std::strcmp(command, "short") == 0 && argc == 3 && ParseNumber(argv[1], 255, &a) &&
      ParseNumber(argv[2], 0xFFFF, &b)) {
    r.fault = kFaultAnswerShort;
    r.request = static_cast<std::uint8_t>(a);
    r.nth = b;
    std::snprintf(what, sizeof what, "request %lu answers %lu bytes", static_cast<unsigned long>(a),
                  static_cast<unsigned long>(b));
    return SendFault(device, r, what);
  }
  bool on = false;
  if (std::strcmp(command, "hold-lock") == 0 && argc == 2 && ParseOnOff(argv[1], &on)) {
    r.fault = kFaultHoldLock;
    r.nth = on ? 1 : 0;
    return SendFault(device, r, on ? "lock held elsewhere" : "lock no longer held elsewhere");
  }
  // Offsets count from 0, so kRawFrameSize - 1 is the last byte of a frame. A mask of 0x0F flips
  // the low four bits: 0x3C becomes 0x33.
  if (std::strcmp(command, "corrupt") == 0 && argc == 3 &&
      ParseNumber(argv[1], kRawFrameSize - 1, &a) && ParseNumber(argv[2], 255, &b)) {
    r.fault = kFaultCorrupt;
    r.nth = a;
    r.mask = static_cast<std::uint8_t>(b);
    std::snprintf(what, sizeof what, "raw byte %lu XOR 0x%02lX in every frame",
                  static_cast<unsigned long>(a), static_cast<unsigned long>(b));
    return SendFault(device, r, what);
  }
  return Usage("unknown command or wrong arguments");
}

// Frames of the user-mode simulator's synthetic finger, a different finger in each, lit by the
// given register values as the model lights them.
int RenderFrames(int argc, char** argv) {
  if (argc < 1) {
    return Usage("render-frames: a directory is needed");
  }
  std::uint32_t count = 4;
  std::uint32_t exposure = 150;
  std::uint32_t gain = 30;
  for (int i = 1; i < argc; i += 2) {
    std::uint32_t* field = std::strcmp(argv[i], "--count") == 0      ? &count
                           : std::strcmp(argv[i], "--exposure") == 0 ? &exposure
                           : std::strcmp(argv[i], "--gain") == 0     ? &gain
                                                                     : nullptr;
    if (field == nullptr || i + 1 >= argc || !ParseNumber(argv[i + 1], 0xFFFF, field)) {
      return Usage("render-frames: bad option");
    }
  }
  // The gain has to fit a single register byte, while the exposure is spread over two and may use
  // all 16 bits that ParseNumber let through.
  if (count == 0 || count > kMaxRecordedFrames || gain > 255) {
    return Usage("render-frames: 1 to 16 frames, gain 0 to 255");
  }
  std::error_code failed;
  // A directory that is already there is no error; a missing parent is, since only the last level
  // is made.
  std::filesystem::create_directory(argv[0], failed);
  if (failed) {
    std::fprintf(stderr, "fpsim: cannot make the frame directory %s: %s\n", argv[0],
                 failed.message().c_str());
    return kFailed;
  }
  SensorState state;
  state.fingerByte = 1;
  // High byte and low byte: the default 150 is 0x0096 and gives 0x00 and 0x96, while 300 is 0x012C
  // and gives 0x01 and 0x2C.
  state.registers[kRegExposureHigh] = static_cast<std::uint8_t>(exposure >> 8);
  state.registers[kRegExposureLow] = static_cast<std::uint8_t>(exposure);
  state.registers[kRegGain] = static_cast<std::uint8_t>(gain);
  std::vector<std::uint8_t> frame(kRawFrameSize);
  for (std::uint32_t i = 0; i < count; ++i) {
    FingerSource finger(i + 1);
    finger.Render(frame.data(), frame.size(), state);
    char name[32];
    // Two padded digits keep byte-wise name order equal to frame order, which matters when
    // ListFrames sorts the directory for loading; with at most 16 frames the last is frame-15.raw.
    std::snprintf(name, sizeof name, "frame-%02lu.raw", static_cast<unsigned long>(i));
    const std::string path = (std::filesystem::path(argv[0]) / name).string();
    if (!WriteFrameFile(path, frame.data())) {
      std::fprintf(stderr, "fpsim: cannot write %s\n", path.c_str());
      return kFailed;
    }
  }
  std::printf("wrote %lu raw frame(s) of the synthetic finger to %s\n",
              static_cast<unsigned long>(count), argv[0]);
  return 0;
}

// Bare fpsim is a mistake, with the usage on stderr and status 64; --help is a request, with the
// same text on stdout and status 0.
int Run(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "--help") == 0) {
    std::fputs(kUsageText, argc < 2 ? stderr : stdout);
    std::fputs(kChannelUsageText, argc < 2 ? stderr : stdout);
    return argc < 2 ? kUsage : 0;
  }
  std::string why;
  if (!TakeChannelOptions(argc, argv, &why)) {
    return Usage(why.c_str());
  }
  // Counted again because TakeChannelOptions may have used up the arguments, as in fpsim --pid 42.
  if (argc < 2) {
    return Usage("a command is needed");
  }
  const char* command = argv[1];
  if (std::strcmp(command, "install") == 0) {
    return argc == 3 ? InstallDriver(argv[2]) : Usage("install: the path of fpsim.sys is needed");
  }
  if (std::strcmp(command, "remove") == 0) {
    return argc == 2 ? RemoveDriver() : Usage("remove takes no arguments");
  }
  // Handled before ControlCommand because it only writes files and needs no host or driver to be
  // running.
  if (std::strcmp(command, "render-frames") == 0) {
    return RenderFrames(argc - 2, argv + 2);
  }
  return ControlCommand(command, argc - 2, argv + 2);
}

}  // namespace
}  // namespace fpsensor::sim::control

int main(int argc, char** argv) {
  const int status = fpsensor::sim::control::Run(argc, argv);
  std::fflush(stdout);
  return status;
}
