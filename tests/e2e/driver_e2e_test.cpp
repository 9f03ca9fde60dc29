// The shipped fpsensor.dll end to end through the simulated FPUSB driver: loaded with LoadLibraryA
// like any host, reaching the driver through CreateFileA and DeviceIoControl, across processes.
// The tests set the driver up through its control device; a few spawn this program again as a
// second host (--child ROLE ...).
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fpsensor.h"
#include "sim/driver/control_codes.h"
#include "tests/e2e/capture_sequence.h"
#include "tests/e2e/exposure_result.h"
#include "tests/e2e/sim_control.h"
#include "tests/ui/win32/window_pixels.h"
#include "usb/device_ids.h"
#include "usb/driver_contract.h"

namespace fpsensor::e2e {
namespace {

constexpr UINT kFingerMessage = 0x8100;
constexpr char kInsideEvent[] = "fpsim-e2e-inside";
constexpr char kGoEvent[] = "fpsim-e2e-go";

std::string ProgramDirectory() {
  char path[MAX_PATH] = {};
  GetModuleFileNameA(nullptr, path, sizeof path);
  std::string s(path);
  return s.substr(0, s.find_last_of('\\') + 1);
}

// The DLL's two entry points, found as a host finds them.
class Library {
 public:
  Library() : module_(LoadLibraryA("fpsensor.dll")) {
    if (module_ != nullptr) {
      create_ = reinterpret_cast<Create>(
          reinterpret_cast<void*>(GetProcAddress(module_, "CreateISensor")));
      destroy_ = reinterpret_cast<Destroy>(
          reinterpret_cast<void*>(GetProcAddress(module_, "DestroyISensor")));
    }
  }
  ~Library() {
    if (module_ != nullptr) {
      FreeLibrary(module_);
    }
  }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  bool Loaded() const { return create_ != nullptr && destroy_ != nullptr; }
  ISensor* Make() const {
    ISensor* sensor = nullptr;
    return create_(0, &sensor) == kResultOk ? sensor : nullptr;
  }
  void Release(ISensor* sensor) const { destroy_(sensor); }

 private:
  using Create = int32_t(FPSENSOR_CALL*)(int32_t, ISensor**);
  using Destroy = int32_t(FPSENSOR_CALL*)(ISensor*);
  HMODULE module_;
  Create create_ = nullptr;
  Destroy destroy_ = nullptr;
};

Library& Dll() {
  static Library library;
  return library;
}

// A sensor object of the DLL, handed back when the test is done with it.
class Sensor {
 public:
  Sensor() : sensor_(Dll().Make()) {}
  ~Sensor() {
    if (sensor_ != nullptr) {
      Dll().Release(sensor_);
    }
  }
  Sensor(const Sensor&) = delete;
  Sensor& operator=(const Sensor&) = delete;
  ISensor* operator->() const { return sensor_; }
  ISensor& operator*() const { return *sensor_; }
  explicit operator bool() const { return sensor_ != nullptr; }

 private:
  ISensor* sensor_;
};

// Runs a command line to its end; its exit status, or -1 when it did not start or end in time.
int RunToEnd(const std::string& commandLine, DWORD timeoutMs = 30000) {
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  std::string line = commandLine;
  if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &process)) {
    std::fprintf(stderr, "could not start %s: error %lu\n", commandLine.c_str(), GetLastError());
    return -1;
  }
  CloseHandle(process.hThread);
  DWORD status = static_cast<DWORD>(-1);
  const DWORD waited = WaitForSingleObject(process.hProcess, timeoutMs);
  if (waited != WAIT_OBJECT_0) {
    std::fprintf(stderr, "%s did not end within %lu ms (wait gave %lu)\n", commandLine.c_str(),
                 timeoutMs, waited);
    TerminateProcess(process.hProcess, 99);
  } else if (!GetExitCodeProcess(process.hProcess, &status)) {
    std::fprintf(stderr, "no exit code from %s: error %lu\n", commandLine.c_str(), GetLastError());
  }
  CloseHandle(process.hProcess);
  return static_cast<int>(status);
}

// This program again, as a second host.
class Child {
 public:
  explicit Child(const std::string& role) {
    char self[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, self, sizeof self);
    std::string line = std::string("\"") + self + "\" --child " + role;
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    started_ = CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                              &startup, &process_) != FALSE;
    if (started_) {
      CloseHandle(process_.hThread);
    }
  }
  ~Child() {
    if (started_) {
      if (WaitForSingleObject(process_.hProcess, 0) == WAIT_TIMEOUT) {
        TerminateProcess(process_.hProcess, 99);
        WaitForSingleObject(process_.hProcess, 5000);
      }
      CloseHandle(process_.hProcess);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool Started() const { return started_; }
  // The exit status, or -1 when it has not ended in time.
  int Wait(DWORD timeoutMs) const {
    DWORD status = static_cast<DWORD>(-1);
    if (WaitForSingleObject(process_.hProcess, timeoutMs) == WAIT_OBJECT_0) {
      GetExitCodeProcess(process_.hProcess, &status);
    }
    return static_cast<int>(status);
  }
  // Ends it as a crash would: no clean-up of its own runs.
  void Kill() const {
    TerminateProcess(process_.hProcess, 98);
    WaitForSingleObject(process_.hProcess, 5000);
  }

 private:
  bool started_ = false;
  PROCESS_INFORMATION process_{};
};

class Event {
 public:
  explicit Event(const char* name) : h_(CreateEventA(nullptr, TRUE, FALSE, name)) {}
  ~Event() { CloseHandle(h_); }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  void Set() const { SetEvent(h_); }
  void Clear() const { ResetEvent(h_); }
  bool Wait(DWORD ms) const { return WaitForSingleObject(h_, ms) == WAIT_OBJECT_0; }

 private:
  HANDLE h_;
};

class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Dll().Loaded()) << "fpsensor.dll did not load from " << ProgramDirectory();
    ASSERT_TRUE(sim_.Open()) << "no control device: is the simulated driver installed?";
    ASSERT_TRUE(sim_.Reset());
    ASSERT_TRUE(sim_.Attach(0));
  }
  void TearDown() override {
    if (sim_.Open()) {
      sim_.Reset();
    }
  }
  SimControl sim_;
};

// --- Search -------------------------------------------------------------------------------------

TEST_F(DriverTest, SearchPicksTheHighestAnsweringIndexSkippingForeignVendors) {
  constexpr std::uint16_t kForeign = 0x0BAD;
  ASSERT_NE(kForeign, kAcceptedVendors[0]);
  ASSERT_NE(kForeign, kAcceptedVendors[1]);
  ASSERT_TRUE(sim_.Attach(3, kAcceptedVendors[1]));
  ASSERT_TRUE(sim_.Attach(7, kForeign));
  struct Case {
    std::uint32_t index;
    std::int32_t result;
    std::uint32_t opened;  // the index the object reports, when it opened
  };
  const Case cases[] = {
      {AnyDevice, kResultOk, 3},      // 7 answers with a foreign vendor, 3 is next
      {0, kResultOk, 0},              // an index asked for directly
      {5, kResultDeviceNotFound, 0},  // nothing attached there
      {7, kResultForeignVendor, 0},   // asked for directly, the foreign vendor is refused
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    Sensor sensor;
    ASSERT_TRUE(sensor);
    EXPECT_EQ(sensor->Open(c.index, 1), c.result);
    if (c.result == kResultOk) {
      SensorInfoEx ex{};
      EXPECT_EQ(sensor->GetInfo(2, &ex), kResultOk);
      EXPECT_EQ(ex.deviceIndex, c.opened);
    }
  }
}

// --- Captures of replayed frames ---------------------------------------------------------------

TEST_F(DriverTest, ReplayedFramesComeOutAsInProcess) {
  char temp[MAX_PATH] = {};
  GetTempPathA(sizeof temp, temp);
  const std::string directory =
      std::string(temp) + "fpsim-e2e-frames-" + std::to_string(GetCurrentProcessId());
  // Wine reuses process numbers: a directory left by a failed run is taken over.
  ASSERT_TRUE(CreateDirectoryA(directory.c_str(), nullptr) ||
              GetLastError() == ERROR_ALREADY_EXISTS);
  const std::string reference = "\"" + ProgramDirectory() + "inprocess_reference.exe\"";
  ASSERT_EQ(RunToEnd(reference + " frames \"" + directory + "\" 3"), 0);
  std::vector<std::vector<std::uint8_t>> frames;
  for (int i = 0; i < 3; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "\\frame-%02d.raw", i);
    FILE* f = std::fopen((directory + name).c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::vector<std::uint8_t> frame(kRawFrameSize);
    EXPECT_EQ(std::fread(frame.data(), 1, frame.size(), f), frame.size());
    std::fclose(f);
    frames.push_back(frame);
  }

  for (const std::uint32_t contrast : {12u, 30u}) {
    SCOPED_TRACE(contrast);
    const std::string out = directory + "\\inprocess-" + std::to_string(contrast) + ".bin";
    ASSERT_EQ(RunToEnd(reference + " capture \"" + directory + "\" " + std::to_string(contrast) +
                       " \"" + out + "\""),
              0);
    CaptureImages expected{};
    FILE* f = std::fopen(out.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(std::fread(&expected, sizeof expected, 1, f), 1u);
    std::fclose(f);
    DeleteFileA(out.c_str());

    ASSERT_TRUE(sim_.Attach(0, kAcceptedVendors[0], control::kSourceRecorded, true));
    ASSERT_TRUE(sim_.LoadFrames(0, frames));
    Sensor sensor;
    ASSERT_TRUE(sensor);
    CaptureImages got{};
    ASSERT_EQ(RunCaptureSequence(*sensor, contrast, &got), 0);
    EXPECT_EQ(std::memcmp(got.single, expected.single, kImageBytes), 0);
    EXPECT_EQ(std::memcmp(got.timed, expected.timed, kImageBytes), 0);
    // The frames differ, so the two captures took different ones, in the same order.
    EXPECT_NE(std::memcmp(got.single, got.timed, kImageBytes), 0);
    // What was drawn into the device context is the image itself, through the gray palette.
    EXPECT_EQ(std::memcmp(got.drawn, got.timed, kImageBytes), 0);
    EXPECT_EQ(got.callbackQuality, expected.callbackQuality);
    EXPECT_GE(got.callbackQuality, 50);
  }
  for (int i = 0; i < 3; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "\\frame-%02d.raw", i);
    DeleteFileA((directory + name).c_str());
  }
  RemoveDirectoryA(directory.c_str());
}

// --- Exposure calibration on the synthetic finger ----------------------------------------------

TEST_F(DriverTest, AutoExposureOnTheFingerEndsAsInProcessAndCapturesAfterwards) {
  char temp[MAX_PATH] = {};
  GetTempPathA(sizeof temp, temp);
  const std::string out =
      std::string(temp) + "fpsim-e2e-exposure-" + std::to_string(GetCurrentProcessId()) + ".bin";
  const std::string reference = "\"" + ProgramDirectory() + "inprocess_reference.exe\"";
  ASSERT_EQ(RunToEnd(reference + " exposure \"" + out + "\""), 0);
  ExposureResult expected{};
  FILE* f = std::fopen(out.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(std::fread(&expected, sizeof expected, 1, f), 1u);
  std::fclose(f);
  DeleteFileA(out.c_str());
  ASSERT_EQ(expected.result, kResultOk) << "the in-process calibration failed";

  // The finger the driver draws itself, on the sensor.
  ASSERT_TRUE(sim_.Attach(0, kAcceptedVendors[0], control::kSourceFinger, true));
  Sensor sensor;
  ASSERT_TRUE(sensor);
  ASSERT_EQ(sensor->Open(0, 1), kResultOk);
  ExposureResult got{};
  RunAutoExposure(*sensor, &got);
  EXPECT_EQ(got.result, kResultOk);
  EXPECT_EQ(got.brightness, expected.brightness);
  EXPECT_EQ(got.gain, expected.gain);
  const control::QueryRecord q = sim_.Query(0);
  EXPECT_EQ(q.exposure, expected.exposureRegister);
  EXPECT_EQ(q.gain, expected.gainRegister);
  std::vector<std::uint8_t> image(kImageBytes);
  EXPECT_EQ(sensor->GetImageEx(image.data(), 5000, nullptr), kResultOk);
}

// --- State that outlives a host ---------------------------------------------------------------

TEST_F(DriverTest, StoredStringsWrittenByOneProcessAreReadByTheNext) {
  Child writer("write-string e2e-name-42");
  ASSERT_TRUE(writer.Started());
  ASSERT_EQ(writer.Wait(20000), kResultOk);
  Sensor sensor;
  ASSERT_TRUE(sensor);
  ASSERT_EQ(sensor->Open(0, 1), kResultOk);
  for (const std::int32_t type : {0, 2}) {
    SCOPED_TRACE(type);
    char text[52] = {};
    ASSERT_EQ(sensor->ReadString(type, sizeof text, text), kResultOk);
    EXPECT_STREQ(text, "e2e-name-42");
  }
  // Type 2 is the name that the device information shows.
  SensorInfoEx ex{};
  ASSERT_EQ(sensor->GetInfo(2, &ex), kResultOk);
  EXPECT_EQ(std::memcmp(ex.storedText, "e2e-name-42", 11), 0);
}

// --- Two hosts on one device ---------------------------------------------------------------------

TEST_F(DriverTest, TheOtherProcessIsBusyWhileOneCapturesAndGetsTheDeviceAfterwards) {
  ASSERT_TRUE(sim_.Finger(0, true));
  Event inside(kInsideEvent);
  Event go(kGoEvent);
  inside.Clear();
  go.Clear();
  Child holder("hold-capture");
  ASSERT_TRUE(holder.Started());
  ASSERT_TRUE(inside.Wait(20000)) << "the other host never got into its capture";

  Sensor sensor;
  ASSERT_TRUE(sensor);
  ASSERT_EQ(sensor->Open(0, 1), kResultOk);
  std::vector<std::uint8_t> image(kImageBytes);
  const DWORD before = GetTickCount();
  EXPECT_EQ(sensor->GetImageEx(image.data(), 5000, nullptr), kResultBusy);
  EXPECT_LT(GetTickCount() - before, 1000u) << "busy must come at once, not after the time-out";

  go.Set();
  EXPECT_EQ(holder.Wait(20000), kResultOk);
  EXPECT_EQ(sensor->GetImageEx(image.data(), 5000, nullptr), kResultOk);
}

TEST_F(DriverTest, AHostKilledHoldingTheLockDoesNotBlockTheNext) {
  ASSERT_TRUE(sim_.Finger(0, true));
  Event inside(kInsideEvent);
  inside.Clear();
  Child holder("hang-in-capture");
  ASSERT_TRUE(holder.Started());
  ASSERT_TRUE(inside.Wait(20000));
  Sensor sensor;
  ASSERT_TRUE(sensor);
  ASSERT_EQ(sensor->Open(0, 1), kResultOk);
  std::vector<std::uint8_t> image(kImageBytes);
  ASSERT_EQ(sensor->GetImageEx(image.data(), 5000, nullptr), kResultBusy);
  holder.Kill();
  EXPECT_EQ(sensor->GetImageEx(image.data(), 5000, nullptr), kResultOk);
  EXPECT_EQ(sim_.Query(0).openHandles, 1u) << "the killed host's handle is still open";
}

// --- Unplug and replug ---------------------------------------------------------------------------

struct UnplugContext {
  const SimControl* sim = nullptr;
  int calls = 0;
  bool detached = false;
};
UnplugContext g_unplug;

int32_t FPSENSOR_CALL UnplugOnSecondFrame(uintptr_t /*user*/, CaptureStatus* /*status*/) {
  if (++g_unplug.calls == 2) {
    g_unplug.detached = g_unplug.sim->Detach(0);
  }
  return 0;
}

TEST_F(DriverTest, UnplugDuringATimedCaptureGivesACodeAndReplugOpensAgain) {
  // Recorded frames with none loaded: flat frames, whose quality never ends the capture.
  ASSERT_TRUE(sim_.Attach(0, kAcceptedVendors[0], control::kSourceRecorded, true));
  Sensor sensor;
  ASSERT_TRUE(sensor);
  ASSERT_EQ(sensor->Open(0, 1), kResultOk);
  g_unplug = UnplugContext{&sim_, 0, false};
  ASSERT_EQ(sensor->SetCallback(1, UnplugOnSecondFrame, 0), kResultOk);
  std::vector<std::uint8_t> image(kImageBytes);
  const DWORD before = GetTickCount();
  const std::int32_t r = sensor->CaptureDC(image.data(), 1500, nullptr, nullptr, 50);
  const DWORD took = GetTickCount() - before;
  EXPECT_TRUE(g_unplug.detached);
  // The callback hears of every failed frame and the capture ends at its time-out.
  EXPECT_EQ(r, kResultTimeout);
  EXPECT_LT(took, 5000u);
  EXPECT_EQ(sensor->GetImageEx(image.data(), 500, nullptr), kResultFailed)
      << "the lock of an unplugged device cannot be taken";

  sensor->SetCallback(1, nullptr, 0);
  EXPECT_EQ(sensor->Close(), kResultOk);
  ASSERT_TRUE(sim_.Attach(0, kAcceptedVendors[0], control::kSourcePattern, true));
  EXPECT_EQ(sensor->Open(0, 1), kResultOk);
  EXPECT_EQ(sensor->GetImageEx(image.data(), 5000, nullptr), kResultOk);
}

// --- Finger monitor ------------------------------------------------------------------------------

struct MonitorLog {
  std::vector<WPARAM> states;
};
MonitorLog g_monitor;

LRESULT CALLBACK MonitorProc(HWND window, UINT message, WPARAM first, LPARAM second) {
  if (message == kFingerMessage) {
    g_monitor.states.push_back(first);
    return 0;
  }
  return DefWindowProcA(window, message, first, second);
}

// Pumps the calling thread's messages until `count` finger messages came or the time is up.
void PumpUntil(std::size_t count, DWORD timeoutMs) {
  const DWORD start = GetTickCount();
  while (g_monitor.states.size() < count && GetTickCount() - start < timeoutMs) {
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
      DispatchMessageA(&msg);
    }
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
  }
}

TEST_F(DriverTest, TheMonitorPostsFingerOnAndOffToTheHostsWindow) {
  WNDCLASSA cls{};
  cls.lpfnWndProc = MonitorProc;
  cls.hInstance = GetModuleHandleA(nullptr);
  cls.lpszClassName = "fpsim-e2e-monitor";
  RegisterClassA(&cls);
  HWND window = CreateWindowExA(0, cls.lpszClassName, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                cls.hInstance, nullptr);
  ASSERT_NE(window, nullptr);
  g_monitor = MonitorLog{};
  {
    Sensor sensor;
    ASSERT_TRUE(sensor);
    ASSERT_EQ(sensor->Open(0, 1), kResultOk);
    ASSERT_EQ(sensor->MonitorFinger(1, window, 0), kResultOk);
    PumpUntil(1, 400);  // a few polls with no finger: nothing to report
    EXPECT_TRUE(g_monitor.states.empty());
    ASSERT_TRUE(sim_.Finger(0, true));
    PumpUntil(1, 3000);
    ASSERT_TRUE(sim_.Finger(0, false));
    PumpUntil(2, 3000);
    EXPECT_EQ(sensor->MonitorFinger(0, window, 0), kResultOk);
  }
  EXPECT_EQ(g_monitor.states, (std::vector<WPARAM>{1, 0}));
  DestroyWindow(window);
}

// --- Stalled requests in the driver -----------------------------------------------------------

// One finger-state request straight to the driver, on a thread of its own, as the library's
// channel sends it.
struct RawRequest {
  HANDLE device = INVALID_HANDLE_VALUE;
  BOOL ok = FALSE;
  DWORD error = 0;
  std::uint8_t answer[kFingerStateLength] = {};
};

DWORD WINAPI SendFingerState(void* context) {
  auto* r = static_cast<RawRequest*>(context);
  const VendorRequest block{kDirIn, kRequestTypeVendor, 0, 0, ReqFingerState, 0, {1, 0}, {0, 0}};
  DWORD returned = 0;
  r->ok = DeviceIoControl(r->device, IoctlVendorRequest, const_cast<VendorRequest*>(&block),
                          sizeof block, r->answer, sizeof r->answer, &returned, nullptr);
  r->error = r->ok ? 0 : GetLastError();
  return 0;
}

HANDLE OpenRaw() {
  return CreateFileA("\\\\.\\FPUSB-0", kOpenAccess, kOpenShare, nullptr, OPEN_EXISTING, 0, nullptr);
}

TEST_F(DriverTest, AStalledRequestWaitsUntilReleasedCancelledOrUnplugged) {
  enum class End { kRelease, kCancel, kUnplug, kCloseThenRelease };
  struct Case {
    const char* name;
    End end;
    BOOL ok;
    DWORD error;
    std::uint32_t polls;  // finger-state requests the model answered meanwhile
  };
  const Case cases[] = {
      {"released", End::kRelease, TRUE, 0, 1},
      {"cancelled", End::kCancel, FALSE, ERROR_OPERATION_ABORTED, 0},
      {"unplugged", End::kUnplug, FALSE, kErrorDeviceNotConnected, 0},
      {"handle closed, then released", End::kCloseThenRelease, FALSE, kErrorInvalidHandle, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(sim_.Reset());
    ASSERT_TRUE(sim_.Attach(0, kAcceptedVendors[0], control::kSourcePattern, true));
    RawRequest request;
    request.device = OpenRaw();
    ASSERT_NE(request.device, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(
        DeviceIoControl(request.device, IoctlLockDevice, nullptr, 0, nullptr, 0, nullptr, nullptr));
    // The model counts its answers over its whole life.
    const std::uint32_t polls = sim_.Query(0).fingerPolls;
    ASSERT_TRUE(sim_.Stall(0, control::kKindVendor, ReqFingerState, 1));
    HANDLE thread = CreateThread(nullptr, 0, SendFingerState, &request, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(WaitForSingleObject(thread, 300), static_cast<DWORD>(WAIT_TIMEOUT))
        << "the stalled request came back";
    EXPECT_EQ(sim_.Query(0).fingerPolls, polls);
    bool closed = false;
    switch (c.end) {
      case End::kRelease:
        EXPECT_TRUE(sim_.ReleaseStalls());
        break;
      case End::kCancel:
        EXPECT_TRUE(CancelSynchronousIo(thread));
        break;
      case End::kUnplug:
        EXPECT_TRUE(sim_.Detach(0));
        break;
      case End::kCloseThenRelease: {
        // The handle's lock goes with it at once, though its request still waits.
        CloseHandle(request.device);
        closed = true;
        HANDLE other = OpenRaw();
        ASSERT_NE(other, INVALID_HANDLE_VALUE);
        EXPECT_TRUE(
            DeviceIoControl(other, IoctlLockDevice, nullptr, 0, nullptr, 0, nullptr, nullptr))
            << "the closed handle still holds the lock: error " << GetLastError();
        CloseHandle(other);
        EXPECT_EQ(WaitForSingleObject(thread, 0), static_cast<DWORD>(WAIT_TIMEOUT));
        EXPECT_TRUE(sim_.ReleaseStalls());
        break;
      }
    }
    EXPECT_EQ(WaitForSingleObject(thread, 2000), static_cast<DWORD>(WAIT_OBJECT_0));
    CloseHandle(thread);
    EXPECT_EQ(request.ok, c.ok);
    EXPECT_EQ(request.error, c.error);
    EXPECT_EQ(request.answer[0], c.ok ? 1 : 0);
    EXPECT_EQ(sim_.Query(0).fingerPolls - polls, c.polls);
    if (c.end == End::kCancel) {
      // The handle goes on: the next request is answered, and only that one reached the model.
      SendFingerState(&request);
      EXPECT_TRUE(request.ok);
      EXPECT_EQ(sim_.Query(0).fingerPolls - polls, 1u);
    }
    if (!closed) {
      CloseHandle(request.device);
    }
  }
}

DWORD WINAPI ReadOnePipe(void* context) {
  auto* r = static_cast<RawRequest*>(context);
  const std::uint32_t pipe = 0;
  static std::uint8_t chunk[kMaxPipeRead];
  DWORD returned = 0;
  r->ok = DeviceIoControl(r->device, IoctlReadPipe, const_cast<std::uint32_t*>(&pipe), sizeof pipe,
                          chunk, sizeof chunk, &returned, nullptr);
  r->error = r->ok ? 0 : GetLastError();
  return 0;
}

TEST_F(DriverTest, APacedSensorTakesTheBusTimeAndACancelEndsTheWait) {
  ASSERT_TRUE(sim_.Attach(0, kAcceptedVendors[0], control::kSourcePattern, true, true));
  {
    // A single capture through the DLL: at least the frame's 100 ms on the bus.
    Sensor sensor;
    ASSERT_TRUE(sensor);
    ASSERT_EQ(sensor->Open(0, 1), kResultOk);
    std::vector<std::uint8_t> image(kImageBytes);
    const DWORD start = GetTickCount();
    EXPECT_EQ(sensor->GetImage(image.data()), kResultOk);
    EXPECT_GE(GetTickCount() - start, 100u);
  }
  // A pipe read waits 53 ms on the bus; cancelled meanwhile, it ends at once as aborted.
  RawRequest request;
  request.device = OpenRaw();
  ASSERT_NE(request.device, INVALID_HANDLE_VALUE);
  const VendorRequest begin{kDirOut,
                            kRequestTypeVendor,
                            0,
                            0,
                            ReqFrameBegin,
                            0,
                            {kFrameBeginValue & 0xFF, kFrameBeginValue >> 8},
                            {0, 0}};
  DWORD returned = 0;
  ASSERT_TRUE(DeviceIoControl(request.device, IoctlVendorRequest,
                              const_cast<VendorRequest*>(&begin), sizeof begin, nullptr, 0,
                              &returned, nullptr));
  HANDLE thread = CreateThread(nullptr, 0, ReadOnePipe, &request, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  bool cancelled = false;
  for (int i = 0; i < 200 && !cancelled; ++i) {
    cancelled = CancelSynchronousIo(thread) != FALSE;  // false until the request is in the driver
    if (!cancelled && WaitForSingleObject(thread, 0) == WAIT_OBJECT_0) {
      break;
    }
  }
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(WaitForSingleObject(thread, 2000), static_cast<DWORD>(WAIT_OBJECT_0));
  CloseHandle(thread);
  EXPECT_FALSE(request.ok);
  EXPECT_EQ(request.error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  CloseHandle(request.device);
}

// The hang this driver was built to show: the finger monitor's poll stalls in the driver, and
// stopping the monitor, closing and destroying the object must still return at once: the library
// cancels its monitor thread's request, which reaches the driver's cancel routine.
TEST_F(DriverTest, StoppingTheMonitorDuringAStalledPollReturnsPromptly) {
  WNDCLASSA cls{};
  cls.lpfnWndProc = MonitorProc;
  cls.hInstance = GetModuleHandleA(nullptr);
  cls.lpszClassName = "fpsim-e2e-monitor-stall";
  RegisterClassA(&cls);
  HWND window = CreateWindowExA(0, cls.lpszClassName, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                cls.hInstance, nullptr);
  ASSERT_NE(window, nullptr);
  ISensor* sensor = Dll().Make();
  ASSERT_NE(sensor, nullptr);
  ASSERT_EQ(sensor->Open(0, 1), kResultOk);
  const std::uint32_t polls = sim_.Query(0).fingerPolls;
  ASSERT_TRUE(sim_.Stall(0, control::kKindVendor, ReqFingerState, 0));
  ASSERT_EQ(sensor->MonitorFinger(1, window, 0), kResultOk);
  for (int i = 0; i < 100 && sim_.Query(0).pendingRequests == 0; ++i) {
    Sleep(20);
  }
  ASSERT_EQ(sim_.Query(0).pendingRequests, 1u) << "the monitor's poll did not stall";
  DWORD start = GetTickCount();
  EXPECT_EQ(sensor->MonitorFinger(0, window, 0), kResultOk);
  // The stop gives the thread up to a second to end by itself before it cancels the poll.
  EXPECT_LT(GetTickCount() - start, 2000u);
  // Cancelled, not answered: the driver holds nothing and the model never saw the poll.
  EXPECT_EQ(sim_.Query(0).pendingRequests, 0u);
  EXPECT_EQ(sim_.Query(0).fingerPolls, polls);
  start = GetTickCount();
  EXPECT_EQ(sensor->Close(), kResultOk);
  Dll().Release(sensor);
  EXPECT_LT(GetTickCount() - start, 1000u);
  DestroyWindow(window);
}

// An operation that holds the monitor still cancels the poll the driver holds and goes on at
// once, on the same channel, whether or not the driver honours the cancel.
TEST_F(DriverTest, AnOperationCancelsTheHeldPollAndKeepsTheChannel) {
  HWND window =
      CreateWindowExA(0, "STATIC", "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
  ASSERT_NE(window, nullptr);
  for (const bool ignoreCancel : {false, true}) {
    SCOPED_TRACE(ignoreCancel ? "the driver ignores the cancel" : "the driver honours it");
    ASSERT_TRUE(sim_.Reset());
    ASSERT_TRUE(sim_.Attach(0, kAcceptedVendors[0], control::kSourcePattern, true));
    Sensor sensor;
    ASSERT_TRUE(sensor);
    ASSERT_EQ(sensor->Open(0, 1), kResultOk);
    ASSERT_TRUE(sim_.Stall(0, control::kKindVendor, ReqFingerState, 0, ignoreCancel));
    ASSERT_EQ(sensor->MonitorFinger(1, window, 0), kResultOk);
    for (int i = 0; i < 100 && sim_.Query(0).pendingRequests == 0; ++i) {
      Sleep(10);
    }
    ASSERT_EQ(sim_.Query(0).pendingRequests, 1u) << "the monitor's poll did not stall";
    const DWORD start = GetTickCount();
    EXPECT_EQ(sensor->SetBrightness(40), kResultOk);
    // The suspend waits 100 ms for the poll before it cancels it.
    EXPECT_LT(GetTickCount() - start, 600u);
    ASSERT_TRUE(sim_.ReleaseStalls());
    EXPECT_EQ(sensor->MonitorFinger(0, window, 0), kResultOk);
    std::vector<std::uint8_t> image(kImageBytes);
    EXPECT_EQ(sensor->GetImageEx(image.data(), 5000, nullptr), kResultOk);
  }
  DestroyWindow(window);
}

// --- Captures while the driver holds requests ---------------------------------------------------

// A capture on a thread of its own, so a test that finds it hanging can let it go.
struct HeldCapture {
  ISensor* sensor = nullptr;
  std::uint32_t timeoutMs = 0;  // of GetImageEx; 0: GetImage
  std::int32_t result = -1;
  DWORD took = 0;
  std::vector<std::uint8_t> image = std::vector<std::uint8_t>(kImageBytes);

  static DWORD WINAPI Run(void* context) {
    auto* c = static_cast<HeldCapture*>(context);
    const DWORD start = GetTickCount();
    c->result = c->timeoutMs == 0 ? c->sensor->GetImage(c->image.data())
                                  : c->sensor->GetImageEx(c->image.data(), c->timeoutMs, nullptr);
    c->took = GetTickCount() - start;
    return 0;
  }
};

TEST_F(DriverTest, CapturesEndWithinTheirTimeLimitsWhateverRequestTheDriverHolds) {
  struct Case {
    const char* name;
    std::uint32_t timeoutMs;  // 0: a single capture
    std::uint8_t kind;
    std::uint8_t request;
    bool ignoreCancel;
    std::int32_t result;
    DWORD atLeastMs;  // the request was held until a limit, not refused
    DWORD withinMs;
  };
  const Case cases[] = {
      // Each request ends at the port's backstop (1 s for a poll, 2 s for a pipe read) or at the
      // capture's time-out and grace, whichever comes first.
      {"pipe reads held", 2000, control::kKindReadPipe, 0, false, kResultNoDevice, 1900, 2500},
      {"finger polls held", 2000, control::kKindVendor, ReqFingerState, false, kResultTimeout, 2000,
       2500},
      {"pipe reads held, cancel ignored", 2000, control::kKindReadPipe, 0, true, kResultNoDevice,
       1900, 2500},
      // Its time-out and grace come before the backstop.
      {"pipe reads held, 500 ms", 500, control::kKindReadPipe, 0, false, kResultNoDevice, 700,
       1000},
      {"single capture, pipe reads held", 0, control::kKindReadPipe, 0, false, kResultNoDevice,
       1900, 2500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(sim_.Reset());
    ASSERT_TRUE(sim_.Attach(0, kAcceptedVendors[0], control::kSourcePattern, true));
    Sensor sensor;
    ASSERT_TRUE(sensor);
    ASSERT_EQ(sensor->Open(0, 1), kResultOk);
    ASSERT_TRUE(sim_.Stall(0, c.kind, c.request, 0, c.ignoreCancel));
    HeldCapture capture;
    capture.sensor = &*sensor;
    capture.timeoutMs = c.timeoutMs;
    HANDLE thread = CreateThread(nullptr, 0, HeldCapture::Run, &capture, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    if (WaitForSingleObject(thread, c.withinMs + 3000) != WAIT_OBJECT_0) {
      ADD_FAILURE() << "the capture waits for the driver to let go";
      sim_.ReleaseStalls();
      WaitForSingleObject(thread, INFINITE);
    }
    CloseHandle(thread);
    EXPECT_EQ(capture.result, c.result);
    EXPECT_GE(capture.took, c.atLeastMs);
    EXPECT_LT(capture.took, c.withinMs);
    // Once the driver lets go, the same object captures again.
    ASSERT_TRUE(sim_.ReleaseStalls());
    EXPECT_EQ(sim_.Query(0).pendingRequests, 0u);
    EXPECT_EQ(sensor->GetImageEx(capture.image.data(), 5000, nullptr), kResultOk);
  }
}

// The library unloaded after its monitor's poll was held by a driver that ignores the cancel:
// in a second host, which would die of it ("page fault on execute") if a thread returned into
// the unmapped DLL. The host either destroys the object first or leaves it to the unload.
TEST_F(DriverTest, UnloadingTheLibraryAfterAPollTheDriverWouldNotLetGoIsSafe) {
  for (const char* role : {"unload-after-poll destroy", "unload-after-poll leave"}) {
    SCOPED_TRACE(role);
    ASSERT_TRUE(sim_.Reset());
    ASSERT_TRUE(sim_.Attach(0));
    ASSERT_TRUE(sim_.Stall(0, control::kKindVendor, ReqFingerState, 0, true));
    Child host(role);
    ASSERT_TRUE(host.Started());
    EXPECT_EQ(host.Wait(20000), 0);
    EXPECT_TRUE(sim_.ReleaseStalls());
  }
}

// --- The configuration dialog (needs a display: run by dialog-e2e.sh) ---------------------------

// The client area of a window as it is on the screen.
std::vector<std::uint32_t> Grab(HWND window) {
  int width = 0;
  int height = 0;
  return fpsensor::testing::WindowPixels(window, false, width, height);
}

// Many gray levels: an image with content. A flat frame converts to one level, apart from the
// few that the conversion's corner patches add.
bool Varied(const std::vector<std::uint32_t>& pixels) {
  bool seen[256] = {};
  int levels = 0;
  for (const std::uint32_t p : pixels) {
    if (!seen[p & 0xFF]) {
      seen[p & 0xFF] = true;
      ++levels;
    }
  }
  return levels > 16;
}

// What the user thread of the dialog test saw; it ends before the test reads this.
struct PreviewRun {
  const SimControl* sim = nullptr;
  std::string failure;
  bool varied = false;
  std::uint32_t frames = 0;  // frames the driver began while Preview ran
};

// Plays the user: waits for the dialog, presses Preview, looks at the frame, presses OK.
DWORD WINAPI PreviewUser(void* context) {
  auto* run = static_cast<PreviewRun*>(context);
  HWND dialog = nullptr;
  for (int tries = 0; tries < 2000 && dialog == nullptr; ++tries) {
    dialog = FindWindowA(nullptr, "Device Configuration");
    if (dialog == nullptr || !IsWindowVisible(dialog)) {
      dialog = nullptr;
      Sleep(10);
    }
  }
  if (dialog == nullptr) {
    run->failure = "no dialog window appeared";
    return 0;
  }
  // The first paint must be done, or it would wipe the preview drawn below.
  RedrawWindow(dialog, nullptr, nullptr, RDW_UPDATENOW | RDW_ALLCHILDREN);
  const std::uint32_t before = run->sim->Query(0).framesBegun;
  // Sent: Preview has run when the send returns.
  SendMessageA(dialog, WM_COMMAND, MAKEWPARAM(4, BN_CLICKED),
               reinterpret_cast<LPARAM>(GetDlgItem(dialog, 4)));
  run->frames = run->sim->Query(0).framesBegun - before;
  run->varied = Varied(Grab(GetDlgItem(dialog, 7000)));
  PostMessageA(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED),
               reinterpret_cast<LPARAM>(GetDlgItem(dialog, IDOK)));
  return 0;
}

TEST_F(DriverTest, ConfigureDialogPreviewDrawsTheFrameTheDriverServed) {
  struct Case {
    const char* name;
    std::uint8_t source;
    bool varied;  // the test pattern shows; flat frames (no recorded ones) draw one gray
  };
  const Case cases[] = {
      {"test pattern", control::kSourcePattern, true},
      {"flat frames", control::kSourceRecorded, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(sim_.Attach(0, kAcceptedVendors[0], c.source, true));
    Sensor sensor;
    ASSERT_TRUE(sensor);
    ASSERT_EQ(sensor->Open(0, 1), kResultOk);
    PreviewRun run;
    run.sim = &sim_;
    run.varied = !c.varied;
    HANDLE user = CreateThread(nullptr, 0, PreviewUser, &run, 0, nullptr);
    ASSERT_NE(user, nullptr);
    EXPECT_EQ(sensor->Configure(0), kResultOk);
    EXPECT_EQ(WaitForSingleObject(user, 30000), static_cast<DWORD>(WAIT_OBJECT_0));
    CloseHandle(user);
    EXPECT_EQ(run.failure, "");
    EXPECT_GE(run.frames, 1u) << "the preview took no frame from the driver";
    EXPECT_EQ(run.varied, c.varied);
  }
}

// --- Child roles -----------------------------------------------------------------------------

int32_t FPSENSOR_CALL HoldUntilGo(uintptr_t /*user*/, CaptureStatus* /*status*/) {
  Event inside(kInsideEvent);
  Event go(kGoEvent);
  inside.Set();
  go.Wait(20000);
  return 1;  // take this frame
}

int32_t FPSENSOR_CALL HangForever(uintptr_t /*user*/, CaptureStatus* /*status*/) {
  Event inside(kInsideEvent);
  inside.Set();
  Sleep(INFINITE);
  return 1;
}

// The library's own threads must never run into unmapped code; if one did, the host says so by
// its exit status instead of starting the debugger.
constexpr UINT kChildCrashed = 97;

LONG WINAPI ExitOnCrash(EXCEPTION_POINTERS* /*exception*/) {
  ExitProcess(kChildCrashed);
}

// Loads the library, starts the monitor and waits until the driver holds its poll; stops the
// monitor and destroys the object ("destroy") or leaves both to the unload ("leave"); unloads
// the library, lets the driver answer and gives a thread still in the DLL time to return.
int UnloadAfterPoll(const std::string& how) {
  SetUnhandledExceptionFilter(ExitOnCrash);
  SimControl sim;
  HMODULE dll = LoadLibraryA("fpsensor.dll");
  if (!sim.Open() || dll == nullptr) {
    return 210;
  }
  using Create = int32_t(FPSENSOR_CALL*)(int32_t, ISensor**);
  using Destroy = int32_t(FPSENSOR_CALL*)(ISensor*);
  const auto create =
      reinterpret_cast<Create>(reinterpret_cast<void*>(GetProcAddress(dll, "CreateISensor")));
  const auto destroy =
      reinterpret_cast<Destroy>(reinterpret_cast<void*>(GetProcAddress(dll, "DestroyISensor")));
  ISensor* sensor = nullptr;
  if (create == nullptr || destroy == nullptr || create(0, &sensor) != kResultOk ||
      sensor->Open(0, 1) != kResultOk) {
    return 211;
  }
  HWND window =
      CreateWindowExA(0, "STATIC", "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
  if (window == nullptr || sensor->MonitorFinger(1, window, 0) != kResultOk) {
    return 212;
  }
  for (int i = 0; i < 100 && sim.Query(0).pendingRequests == 0; ++i) {
    Sleep(20);
  }
  if (sim.Query(0).pendingRequests == 0) {
    return 213;  // the poll never reached the driver
  }
  if (how == "destroy") {
    sensor->MonitorFinger(0, window, 0);
    destroy(sensor);
  }
  FreeLibrary(dll);
  sim.ReleaseStalls();
  Sleep(300);
  if (GetModuleHandleA("fpsensor.dll") != nullptr) {
    return 214;  // something still holds the library
  }
  DestroyWindow(window);
  return 0;
}

int ChildMain(int argc, char** argv) {
  const std::string role = argv[2];
  if (role == "unload-after-poll" && argc == 4) {
    return UnloadAfterPoll(argv[3]);
  }
  if (!Dll().Loaded()) {
    return 200;
  }
  Sensor sensor;
  if (!sensor || sensor->Open(0, 1) != kResultOk) {
    return 201;
  }
  if (role == "write-string" && argc == 4) {
    const std::int32_t r = sensor->WriteString(0, 0, argv[3]);
    return r != kResultOk ? r : sensor->WriteString(2, 0, argv[3]);
  }
  std::vector<std::uint8_t> image(kImageBytes);
  if (role == "hold-capture" || role == "hang-in-capture") {
    sensor->SetCallback(1, role == "hold-capture" ? HoldUntilGo : HangForever, 0);
    return sensor->CaptureDC(image.data(), 30000, nullptr, nullptr, 50);
  }
  return 202;
}

// --- A calibration that measured nothing ----------------------------------------------------

// Another handle holds the lock through the whole sweep: the calibration fails with 59, and the
// last result says so too, as in-process.
TEST_F(DriverTest, AutoExposureWithTheLockHeldElsewhereFailsAndRecordsWhy) {
  ASSERT_TRUE(sim_.Attach(0, kAcceptedVendors[0], control::kSourceFinger, true));
  Sensor sensor;
  ASSERT_TRUE(sensor);
  ASSERT_EQ(sensor->Open(0, 1), kResultOk);
  control::FaultRecord hold{};
  hold.index = 0;
  hold.fault = control::kFaultHoldLock;
  hold.nth = 1;
  ASSERT_TRUE(sim_.Send(control::IoctlSimFault, &hold, sizeof hold));
  EXPECT_EQ(sensor->AutoExposure(), kResultBusy);
  EXPECT_EQ(sensor->GetLastResult(), kResultBusy);
  EXPECT_EQ(sensor->CalibrateExposure(), kResultBusy);
  EXPECT_EQ(sensor->GetLastResult(), kResultBusy);

  hold.nth = 0;
  ASSERT_TRUE(sim_.Send(control::IoctlSimFault, &hold, sizeof hold));
  EXPECT_EQ(sensor->AutoExposure(), kResultOk);
  EXPECT_EQ(sensor->GetLastResult(), kResultOk);
}

}  // namespace
}  // namespace fpsensor::e2e

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--child") == 0) {
    return fpsensor::e2e::ChildMain(argc, argv);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
