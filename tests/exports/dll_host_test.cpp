// A host of fpsensor.dll as one built with another compiler would be: it loads the DLL by name,
// finds the two entry points by name and by ordinal, and calls the sensor's slots by position
// through the raw table, this in ECX and the arguments on the stack. Every call goes through a
// thunk that checks the callee left the stack and the callee-saved registers as it found them.
//
// No device is attached here, so only the results that do not depend on one are checked.
#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fpsensor.h"

namespace {

// What the thunk saw: how far the callee moved the stack pointer beyond the arguments it was
// given (0 for a callee that pops its arguments, minus their size for one that leaves them to
// the caller), and whether EBX, ESI and EDI came back unchanged.
struct CallRecord {
  std::int32_t espDelta;
  std::int32_t preserved;
};

extern "C" std::uint32_t FpCallThunk(const void* function, void* self, const std::uint32_t* args,
                                     std::uint32_t count, CallRecord* record);

// Pushes args[count - 1] down to args[0], puts self into ECX and calls. The stack pointer is put
// back from the frame, so a callee that pops the wrong amount is reported rather than fatal.
__asm__(
    ".text\n"
    ".globl _FpCallThunk\n"
    "_FpCallThunk:\n"
    "  pushl %ebp\n"
    "  movl %esp, %ebp\n"
    "  pushl %ebx\n"
    "  pushl %esi\n"
    "  pushl %edi\n"
    "  subl $4, %esp\n"  // from here on ESP is EBP - 16: where the callee must leave it
    "  movl 16(%ebp), %esi\n"
    "  movl 20(%ebp), %edi\n"
    "1:\n"
    "  testl %edi, %edi\n"
    "  jz 2f\n"
    "  decl %edi\n"
    "  pushl (%esi,%edi,4)\n"
    "  jmp 1b\n"
    "2:\n"
    "  movl $0x5EB0C0DE, %ebx\n"
    "  movl 12(%ebp), %ecx\n"
    "  call *8(%ebp)\n"
    "  movl %esp, %edx\n"
    "  leal -16(%ebp), %ecx\n"
    "  subl %ecx, %edx\n"
    "  movl %ecx, %esp\n"
    "  xorl %ecx, %ecx\n"
    "  cmpl $0x5EB0C0DE, %ebx\n"
    "  jne 3f\n"
    "  cmpl 16(%ebp), %esi\n"
    "  jne 3f\n"
    "  testl %edi, %edi\n"
    "  jne 3f\n"
    "  incl %ecx\n"
    "3:\n"
    "  movl 24(%ebp), %edi\n"
    "  movl %edx, (%edi)\n"
    "  movl %ecx, 4(%edi)\n"
    "  addl $4, %esp\n"
    "  popl %edi\n"
    "  popl %esi\n"
    "  popl %ebx\n"
    "  popl %ebp\n"
    "  ret\n");

constexpr char kDllName[] = "fpsensor.dll";
constexpr char kChildSwitch[] = "--leave-objects-and-exit";

std::uint32_t Word(const void* pointer) {
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(pointer));
}

// Calls with the expected stack discipline: callee-pops for the table, caller-pops (cdecl) for
// the exports.
std::uint32_t Call(const void* function, void* self, const std::vector<std::uint32_t>& words,
                   bool calleePops, const std::string& what) {
  CallRecord record{};
  const std::uint32_t result =
      FpCallThunk(function, self, words.data(), static_cast<std::uint32_t>(words.size()), &record);
  const std::int32_t expected = calleePops ? 0 : -4 * static_cast<std::int32_t>(words.size());
  EXPECT_EQ(record.espDelta, expected) << what << ": stack pointer off";
  EXPECT_EQ(record.preserved, 1) << what << ": a callee-saved register changed";
  return result;
}

std::uint32_t CallSlot(void* sensor, int slot, const std::vector<std::uint32_t>& args) {
  void* const* table = *static_cast<void* const* const*>(sensor);
  return Call(table[slot], sensor, args, true, "slot " + std::to_string(slot));
}

// The settings file the DLL writes: the Windows directory of this (private) Wine prefix.
std::string SettingsFile() {
  char directory[MAX_PATH] = {};
  GetWindowsDirectoryA(directory, MAX_PATH);
  return std::string(directory) + "\\tarnelm.ini";
}

std::int32_t SavedContrast() {
  return static_cast<std::int32_t>(
      GetPrivateProfileIntA("I2C", "Contrast", -1, SettingsFile().c_str()));
}

std::size_t ThreadsOfThisProcess() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) {
    return 0;
  }
  std::size_t count = 0;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == GetCurrentProcessId()) {
      ++count;
    }
  }
  CloseHandle(snapshot);
  return count;
}

// A thread that has ended may still be listed for a moment: its exit finishes asynchronously.
bool ThreadsComeDownTo(std::size_t expected) {
  const DWORD start = GetTickCount();
  while (ThreadsOfThisProcess() != expected) {
    if (GetTickCount() - start > 10000) {
      return false;
    }
    Sleep(1);
  }
  return true;
}

// The loaded DLL and its two entry points, found the way a host finds them.
class Dll {
 public:
  Dll() : module_(LoadLibraryA(kDllName)) {
    if (module_ != nullptr) {
      create_ = reinterpret_cast<const void*>(GetProcAddress(module_, "CreateISensor"));
      destroy_ = reinterpret_cast<const void*>(GetProcAddress(module_, "DestroyISensor"));
    }
  }
  ~Dll() { Free(); }
  Dll(const Dll&) = delete;
  Dll& operator=(const Dll&) = delete;

  bool Free() {
    HMODULE module = module_;
    module_ = nullptr;
    return module != nullptr && FreeLibrary(module) != FALSE;
  }
  HMODULE module() const { return module_; }
  const void* create() const { return create_; }
  const void* destroy() const { return destroy_; }

  // CreateISensor(argument, result) with a fresh result slot.
  std::int32_t Create(void** result) const {
    return static_cast<std::int32_t>(Call(create_, nullptr, {0, Word(result)}, false, "create"));
  }
  void* Create() const {
    void* sensor = nullptr;
    EXPECT_EQ(Create(&sensor), kResultOk);
    EXPECT_NE(sensor, nullptr);
    return sensor;
  }
  std::int32_t Destroy(void* sensor) const {
    return static_cast<std::int32_t>(Call(destroy_, nullptr, {Word(sensor)}, false, "destroy"));
  }

 private:
  HMODULE module_;
  const void* create_ = nullptr;
  const void* destroy_ = nullptr;
};

// Leaves three objects to the unload of the DLL, the oldest with its finger monitor running;
// each gets its own contrast so the settings file tells whose write came last.
void LeaveThreeObjects(const Dll& dll, std::uint32_t firstContrast) {
  for (std::uint32_t i = 0; i < 3; ++i) {
    void* sensor = dll.Create();
    ASSERT_NE(sensor, nullptr);
    ASSERT_EQ(CallSlot(sensor, 9, {firstContrast + i}), kResultOk);  // SetContrast
    if (i == 0) {
      ASSERT_EQ(CallSlot(sensor, 31, {1, 0, 0}), kResultOk);  // MonitorFinger on
    }
  }
}

// Closes every dialog box the current thread opens, so that slots which show one return.
class DialogCloser {
 public:
  DialogCloser()
      : hook_(SetWindowsHookExA(WH_CBT, &DialogCloser::Hook, nullptr, GetCurrentThreadId())) {}
  ~DialogCloser() {
    if (hook_ != nullptr) {
      UnhookWindowsHookEx(hook_);
    }
  }
  DialogCloser(const DialogCloser&) = delete;
  DialogCloser& operator=(const DialogCloser&) = delete;

 private:
  static LRESULT CALLBACK Hook(int code, WPARAM wparam, LPARAM lparam) {
    if (code == HCBT_CREATEWND) {
      HWND window = reinterpret_cast<HWND>(wparam);
      char name[16] = {};
      if (GetClassNameA(window, name, sizeof(name)) > 0 && std::strcmp(name, "#32770") == 0) {
        PostMessageA(window, WM_COMMAND, IDCANCEL, 0);
      }
    }
    return CallNextHookEx(nullptr, code, wparam, lparam);
  }

  HHOOK hook_;
};

std::int32_t FPSENSOR_CALL StopAtOnce(std::uintptr_t /*userValue*/, CaptureStatus* /*status*/) {
  return 1;
}

class DllHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(dll_.module(), nullptr) << kDllName << " did not load: " << GetLastError();
    ASSERT_NE(dll_.create(), nullptr);
    ASSERT_NE(dll_.destroy(), nullptr);
  }

  Dll dll_;
};

TEST_F(DllHostTest, EntryPointsByNameAndByOrdinalAgree) {
  EXPECT_EQ(reinterpret_cast<const void*>(GetProcAddress(dll_.module(), MAKEINTRESOURCEA(1))),
            dll_.create());
  EXPECT_EQ(reinterpret_cast<const void*>(GetProcAddress(dll_.module(), MAKEINTRESOURCEA(2))),
            dll_.destroy());
  EXPECT_NE(dll_.create(), dll_.destroy());
}

TEST_F(DllHostTest, EntryPointsAreCdeclAndRefuseWhatTheyCannotServe) {
  void* sensor = dll_.Create();
  EXPECT_EQ(dll_.Destroy(sensor), kResultOk);
  EXPECT_EQ(dll_.Destroy(nullptr), kResultOk);
  EXPECT_EQ(dll_.Create(nullptr), kResultCannotCreate);
}

TEST_F(DllHostTest, NewObjectAnswersWithoutADevice) {
  void* sensor = dll_.Create();
  ASSERT_NE(sensor, nullptr);
  EXPECT_EQ(CallSlot(sensor, 3, {}), 0u);                      // GetLastResult
  EXPECT_EQ(CallSlot(sensor, 17, {0}) & 0xFF, 1u);             // GetOption: finger wait is on
  EXPECT_EQ(CallSlot(sensor, 17, {1}) & 0xFF, 0xFFu);          // GetOption: no such option
  EXPECT_EQ(CallSlot(sensor, 31, {0, 0, 0}), 2u);              // MonitorFinger off: none runs
  EXPECT_EQ(CallSlot(sensor, 23, {2, Word(nullptr), 0}), 2u);  // SetCallback: unknown type

  // A recorded result, which the reserved slots must leave in place.
  EXPECT_EQ(CallSlot(sensor, 9, {101}), 3u);  // SetContrast out of range

  struct Reserved {
    int slot;
    std::vector<std::uint32_t> args;
  };
  const Reserved reserved[] = {{7, {0, 0}}, {10, {0}}, {11, {0}}, {14, {0}}, {15, {0}}, {18, {0}}};
  for (const Reserved& r : reserved) {
    EXPECT_EQ(CallSlot(sensor, r.slot, r.args), 4u) << "slot " << r.slot;
  }
  EXPECT_EQ(CallSlot(sensor, 3, {}), 3u) << "the reserved slots recorded a result";

  std::uint8_t record[sizeof(SensorInfoEx)];
  std::memset(record, 0xA5, sizeof(record));
  EXPECT_EQ(CallSlot(sensor, 27, {3, Word(record)}), 87u);  // GetInfo: unknown type
  for (std::uint8_t byte : record) {
    ASSERT_EQ(byte, 0xA5) << "GetInfo wrote into the record";
  }
  EXPECT_EQ(dll_.Destroy(sensor), kResultOk);
}

TEST_F(DllHostTest, EverySlotKeepsTheStackBalanced) {
  // Left to the unload at the end, which saves its contrast if it gets that far.
  void* witness = dll_.Create();
  ASSERT_NE(witness, nullptr);
  ASSERT_EQ(CallSlot(witness, 9, {71}), kResultOk);

  void* sensor = dll_.Create();
  ASSERT_NE(sensor, nullptr);
  std::vector<std::uint8_t> image(260 * 300);
  SensorInfo info{};
  std::uint8_t record[sizeof(SensorInfoEx)] = {};  // also holds a SettingsReport
  static_assert(sizeof(record) >= sizeof(SettingsReport));
  SensorRect rect{0, 0, 260, 300};
  std::int32_t count = 0;
  DeviceEntry* list = nullptr;
  std::uint32_t first = 0;
  std::uint32_t second = 0;
  std::uint32_t words[2] = {};
  char text[64] = {};
  const char written[] = "fpsensor";
  constexpr std::uint32_t kAny = 0xFFFFFFFF;  // no expectation: depends on a device

  struct Slot {
    int slot;
    const char* name;
    std::vector<std::uint32_t> args;
    std::uint32_t expected;
    std::uint32_t mask = 0xFFFFFFFF;
  };
  const Slot slots[] = {
      {1, "Open", {AnyDevice, 0}, kAny},
      {2, "GetImage", {Word(image.data())}, kAny},
      {3, "GetLastResult", {}, kAny},
      {4, "GetDeviceInfo", {Word(&info)}, kAny},
      {5, "Configure", {0}, kAny},
      {6, "Reopen", {}, kAny},
      {7, "Reserved7", {0, 0}, kResultNotSupported},
      {8, "SetBrightness", {30}, kAny},
      {9, "SetContrast", {20}, kAny},
      {10, "Reserved10", {0}, kResultNotSupported},
      {11, "Reserved11", {0}, kResultNotSupported},
      {12, "SetExposure", {150, 0}, kAny},
      {13, "SetGain", {1}, kAny},
      {14, "Reserved14", {0}, kResultNotSupported},
      {15, "Reserved15", {0}, kResultNotSupported},
      {16, "SetOption", {2, 1}, kAny},
      {17, "GetOption", {1}, 0xFF, 0xFF},
      {18, "Reserved18", {0}, kResultNotSupported},
      {19, "GetImageEx", {Word(image.data()), 10, 0}, kAny},
      {20, "AutoExposure", {}, kAny},
      {21, "CaptureWindow", {Word(image.data()), 10, 0, 50}, kAny},
      {22, "CaptureDC", {Word(image.data()), 10, 0, Word(&rect), 50}, kAny},
      {23, "SetCallback", {2, Word(reinterpret_cast<const void*>(&StopAtOnce)), 0}, kResultFailed},
      {23, "SetCallback", {1, Word(reinterpret_cast<const void*>(&StopAtOnce)), 0}, kAny},
      {24, "CalibrateExposure", {}, kAny},
      {25, "Close", {}, kAny},
      {26, "EnumerateDevices", {Word(&count), Word(&list)}, kAny},
      {27, "GetInfo", {3, Word(record)}, kResultUnsupportedInfo},
      {27, "GetInfo", {2, Word(record)}, kAny},
      {27, "GetInfo", {kInfoSettings, Word(record)}, kResultOk},
      {28, "GetWordPairA", {Word(&first), Word(&second)}, kAny},
      {29, "SetWordPair", {1, 2}, kAny},
      {30, "GetWordPairB", {Word(&first), Word(&second)}, kAny},
      {31, "MonitorFinger", {0, 0, 0}, kResultFailed},
      {32, "PrepareSensor", {}, kAny},
      {33, "ReadString", {0, sizeof(text), Word(text)}, kAny},
      {34, "WriteString", {0, 0, Word(written)}, kAny},
      {35, "SetFlags", {0, 0}, kAny},
      {36, "GetDeviceId", {2, Word(words)}, kResultBadArgument},
      {36, "GetDeviceId", {1, Word(words)}, kAny},
  };
  bool seen[37] = {};
  DialogCloser closer;
  for (const Slot& s : slots) {
    const std::uint32_t result = CallSlot(sensor, s.slot, s.args);
    if (s.expected != kAny) {
      EXPECT_EQ(result & s.mask, s.expected) << "slot " << s.slot << " " << s.name;
    }
    seen[s.slot] = true;
  }
  for (int slot = 1; slot <= 36; ++slot) {
    EXPECT_TRUE(seen[slot]) << "slot " << slot << " not called";
  }

  // Slot 0 last, as `delete sensor` calls it in a host built with Microsoft's compiler: it
  // destroys the object, which saves its settings, frees it and gives back its address.
  ASSERT_EQ(CallSlot(sensor, 9, {37}), kResultOk);
  ASSERT_TRUE(DeleteFileA(SettingsFile().c_str()) || GetLastError() == ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(CallSlot(sensor, 0, {1}), Word(sensor));
  EXPECT_EQ(SavedContrast(), 37);
  // Nothing of it is left for the unload to destroy a second time: the unload destroys the
  // witness alone (a stale entry, newer than the witness, would come first and fault or save).
  ASSERT_TRUE(DeleteFileA(SettingsFile().c_str()));
  ASSERT_TRUE(dll_.Free());
  EXPECT_EQ(SavedContrast(), 71);
}

TEST_F(DllHostTest, FreeLibraryDestroysLeftoversAndEndsTheirMonitors) {
  ASSERT_TRUE(DeleteFileA(SettingsFile().c_str()) || GetLastError() == ERROR_FILE_NOT_FOUND);
  const std::size_t threads = ThreadsOfThisProcess();
  LeaveThreeObjects(dll_, 51);
  ASSERT_EQ(ThreadsOfThisProcess(), threads + 1) << "the monitor thread is not running";

  ASSERT_TRUE(dll_.Free());

  EXPECT_EQ(GetModuleHandleA(kDllName), nullptr);
  EXPECT_TRUE(ThreadsComeDownTo(threads)) << "a monitor thread outlived the DLL";
  // Newest first: the oldest object, with contrast 51, wrote last.
  EXPECT_EQ(SavedContrast(), 51);
}

TEST(DllProcessExit, EveryLeftoverWritesItsSettingsTheMonitoredOneTooAndNothingHangs) {
  ASSERT_TRUE(DeleteFileA(SettingsFile().c_str()) || GetLastError() == ERROR_FILE_NOT_FOUND);
  char self[MAX_PATH] = {};
  ASSERT_GT(GetModuleFileNameA(nullptr, self, MAX_PATH), 0u);
  std::string command = std::string("\"") + self + "\" " + kChildSwitch;
  STARTUPINFOA startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  ASSERT_TRUE(CreateProcessA(self, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                             &startup, &process));
  // A hang here is what this test is about; CTest's time limit ends it.
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD exitCode = 0;
  GetExitCodeProcess(process.hProcess, &exitCode);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);

  EXPECT_EQ(exitCode, 0u);
  // The child left contrasts 41 (monitor running), 42 and 43. At exit 43 and then 42 were
  // destroyed; 41's monitor thread had been ended by the system, so that object was not
  // destroyed, but it wrote its settings last all the same.
  EXPECT_EQ(SavedContrast(), 41);
}

// The child: leaves its objects to the process exit, which unloads the DLL.
int LeaveObjectsAndExit() {
  Dll dll;
  if (dll.module() == nullptr) {
    return 2;
  }
  LeaveThreeObjects(dll, 41);
  if (::testing::Test::HasFailure()) {
    return 3;
  }
  ExitProcess(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], kChildSwitch) == 0) {
    return LeaveObjectsAndExit();
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
