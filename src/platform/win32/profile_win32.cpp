// The settings file through the system's profile calls, in the Windows directory. The calls say
// little about what went wrong, so the file's attributes tell a missing file from one that
// could not be read, and a failed write reports the system's error.
//
// The calls read and rewrite the whole file for every key, so a huge file costs every host that
// makes an object (under Wine a 100 MB file took 2 s to read and 7 s for each key written). A
// file above the cap is therefore not read, and a write replaces it, as on POSIX.
#include <windows.h>

#include "platform/profile.h"

namespace fpsensor::platform {
namespace {

ProfileOutcome Failure(DWORD error) {
  return {ProfileStatus::kFailed, static_cast<std::uint32_t>(error)};
}

// What is at path, as far as reading it goes.
ProfileOutcome Examine(const char* path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (GetFileAttributesExA(path, GetFileExInfoStandard, &data) == FALSE) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
      return {ProfileStatus::kMissing, 0};
    }
    return Failure(error);
  }
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return {ProfileStatus::kNotRegular, 0};
  }
  if (data.nFileSizeHigh != 0 || data.nFileSizeLow > kMaxProfileFileSize) {
    return {ProfileStatus::kTooLarge, 0};
  }
  return {ProfileStatus::kOk, 0};
}

}  // namespace

ProfileOutcome ReadProfileIntegers(const char* section, std::span<ProfileInteger> keys,
                                   const char* path) noexcept {
  for (ProfileInteger& k : keys) {
    k.value = k.defaultValue;
  }
  if (section == nullptr || path == nullptr) {
    return Failure(ERROR_INVALID_PARAMETER);  // A null name means something else to the call.
  }
  const ProfileOutcome found = Examine(path);
  if (found.status == ProfileStatus::kNotRegular || found.status == ProfileStatus::kTooLarge) {
    return found;
  }
  for (ProfileInteger& k : keys) {
    if (k.key != nullptr) {
      k.value =
          static_cast<std::int32_t>(GetPrivateProfileIntA(section, k.key, k.defaultValue, path));
    }
  }
  return found;
}

ProfileOutcome WriteProfileTexts(const char* section, std::span<const ProfileText> entries,
                                 const char* path) noexcept {
  if (section == nullptr || path == nullptr) {
    return Failure(ERROR_INVALID_PARAMETER);
  }
  if (Examine(path).status == ProfileStatus::kTooLarge && DeleteFileA(path) == FALSE) {
    return Failure(GetLastError());
  }
  // Every key is tried, as the keys are independent lines; the first failure is the report.
  ProfileOutcome outcome{ProfileStatus::kOk, 0};
  for (const ProfileText& e : entries) {
    if (e.key == nullptr || e.value == nullptr) {
      // The system call would delete the key or the section.
      if (outcome.status == ProfileStatus::kOk) {
        outcome = Failure(ERROR_INVALID_PARAMETER);
      }
      continue;
    }
    if (WritePrivateProfileStringA(section, e.key, e.value, path) == FALSE &&
        outcome.status == ProfileStatus::kOk) {
      outcome = Failure(GetLastError());
    }
  }
  return outcome;
}

}  // namespace fpsensor::platform
