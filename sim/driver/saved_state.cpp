/*
 * Stores and reloads sensor state and recorded frames as binary values under one registry key.
 * OpenSavedState copies the key's path into globals that each later call shares; until then, and
 * after CloseSavedState, writes and deletes do nothing and reads return false. Each operation
 * builds a value name, opens the key through a short-lived Key and closes it on return.
 */
#define __INTRINSIC_DEFINED_InterlockedBitTestAndSet
#define __INTRINSIC_DEFINED_InterlockedBitTestAndReset
#include <wdm.h>

#include "sim/driver/saved_state.h"

#include <cstring>
#include <new>

namespace fpsensor::sim::driver {
namespace {

constexpr std::uint32_t kMagic = 0x31534653;  // "SFS1"; a new layout takes a new one

// The service key's path, copied from DriverEntry's argument.
WCHAR* g_path = nullptr;
// Its Buffer points at g_path, so the two are set and cleared together.
UNICODE_STRING g_key{};

class Key {
 public:
  Key() {
    if (g_path == nullptr) {
      return;
    }
    OBJECT_ATTRIBUTES attributes;
    // OBJ_KERNEL_HANDLE keeps the handle out of the handle table of whichever process is current.
    InitializeObjectAttributes(&attributes, &g_key, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE,
                               nullptr, nullptr);
    if (!NT_SUCCESS(ZwOpenKey(&h_, KEY_READ | KEY_WRITE, &attributes))) {
      // Null marks a failed open, so the destructor closes nothing and callers can test get().
      h_ = nullptr;
    }
  }
  ~Key() {
    if (h_ != nullptr) {
      ZwClose(h_);
    }
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  HANDLE get() const { return h_; }

 private:
  HANDLE h_ = nullptr;
};

// "State", or "Frame<index>.<k>" for a recorded frame.
struct ValueName {
  WCHAR text[24];
  // Its Buffer points into text of the same object, so a member-wise copy would still refer to the
  // original.
  UNICODE_STRING string;
};

// A negative index selects "State" and ignores k. Index 2 with k 13 gives "Frame2.13": nine
// characters, so Length is 18 bytes without the terminator. The index gets one digit and k at most
// two.
void MakeValueName(ValueName& name, int index, std::uint32_t k) {
  const char* prefix = index < 0 ? "State" : "Frame";
  std::size_t n = 0;
  for (; prefix[n] != '\0'; ++n) {
    name.text[n] = static_cast<WCHAR>(prefix[n]);
  }
  if (index >= 0) {
    name.text[n++] = static_cast<WCHAR>(L'0' + index);
    name.text[n++] = L'.';
    if (k >= 10) {
      name.text[n++] = static_cast<WCHAR>(L'0' + k / 10);
    }
    name.text[n++] = static_cast<WCHAR>(L'0' + k % 10);
  }
  name.text[n] = 0;
  name.string.Buffer = name.text;
  name.string.Length = static_cast<USHORT>(n * sizeof(WCHAR));
  name.string.MaximumLength = static_cast<USHORT>(sizeof name.text);
}

void Write(const ValueName& name, const void* data, ULONG size) {
  const Key key;
  if (key.get() != nullptr) {
    ZwSetValueKey(key.get(), const_cast<UNICODE_STRING*>(&name.string), 0, REG_BINARY,
                  const_cast<void*>(data), size);
  }
}

// Reads a binary value of exactly `size` bytes.
bool Read(const ValueName& name, void* data, ULONG size) {
  const Key key;
  if (key.get() == nullptr) {
    return false;
  }
  const ULONG room = FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data) + size;
  auto* info = static_cast<KEY_VALUE_PARTIAL_INFORMATION*>(
      static_cast<void*>(new (std::nothrow) std::uint8_t[room]));
  if (info == nullptr) {
    return false;
  }
  ULONG length = 0;
  const NTSTATUS status = ZwQueryValueKey(key.get(), const_cast<UNICODE_STRING*>(&name.string),
                                          KeyValuePartialInformation, info, room, &length);
  // A longer stored value does not fit in room and fails the query; a shorter one succeeds but is
  // caught by DataLength.
  const bool ok = NT_SUCCESS(status) && info->Type == REG_BINARY && info->DataLength == size;
  if (ok) {
    std::memcpy(data, info->Data, size);
  }
  delete[] static_cast<std::uint8_t*>(static_cast<void*>(info));
  return ok;
}

bool Holds(const SavedSensor& s) {
  return s.present <= 1 && s.source <= control::kSourceFinger && s.paced <= 1 && s.fingerByte <= 1;
}

}  // namespace

bool OpenSavedState(const void* registryPath) {
  const auto* path = static_cast<const UNICODE_STRING*>(registryPath);
  if (path == nullptr || path->Buffer == nullptr || path->Length == 0) {
    return false;
  }
  // Length counts bytes: a 10-byte path has 5 characters and gets 6 slots, the last for the
  // terminator.
  const std::size_t chars = path->Length / sizeof(WCHAR);
  g_path = new (std::nothrow) WCHAR[chars + 1];
  if (g_path == nullptr) {
    return false;
  }
  std::memcpy(g_path, path->Buffer, chars * sizeof(WCHAR));
  g_path[chars] = 0;
  g_key.Buffer = g_path;
  g_key.Length = static_cast<USHORT>(chars * sizeof(WCHAR));
  g_key.MaximumLength = static_cast<USHORT>((chars + 1) * sizeof(WCHAR));
  return true;
}

void CloseSavedState() {
  delete[] g_path;
  g_path = nullptr;
  g_key = UNICODE_STRING{};
}

void WriteSavedState(const SavedState& state) {
  ValueName name;
  MakeValueName(name, -1, 0);
  Write(name, &state, sizeof state);
}

bool ReadSavedState(SavedState* state) {
  ValueName name;
  MakeValueName(name, -1, 0);
  // Read must come first, as magic and size mean nothing until it has filled *state. A rejected
  // value may still have overwritten *state.
  if (!Read(name, state, sizeof *state) || state->magic != kMagic || state->size != sizeof *state) {
    return false;
  }
  for (const SavedSensor& s : state->sensors) {
    if (!Holds(s)) {
      return false;
    }
  }
  return true;
}

std::uint32_t SavedStateMagic() {
  return kMagic;
}

void WriteSavedFrame(int index, std::uint32_t k, const std::uint8_t* frame) {
  ValueName name;
  MakeValueName(name, index, k);
  Write(name, frame, kRawFrameSize);
}

bool ReadSavedFrame(int index, std::uint32_t k, std::uint8_t* frame) {
  ValueName name;
  MakeValueName(name, index, k);
  return Read(name, frame, kRawFrameSize);
}

void DeleteSavedFrames(int index) {
  const Key key;
  if (key.get() == nullptr) {
    return;
  }
  // Tries each possible slot instead of a stored count; the status is ignored, so names that do
  // not exist are passed over.
  for (std::uint32_t k = 0; k < control::kMaxRecordedFrames; ++k) {
    ValueName name;
    MakeValueName(name, index, k);
    ZwDeleteValueKey(key.get(), &name.string);
  }
}

}  // namespace fpsensor::sim::driver
