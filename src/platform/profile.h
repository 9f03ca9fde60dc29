// The machine-wide settings file: a profile (INI) text file of [sections] and key=value lines.
// On Windows the system's profile calls read and write it; elsewhere our own reader and writer
// give the same results and write through a temporary file and an atomic rename, so a crash
// never leaves a torn file.
#pragma once

#include <cstdint>
#include <string>

namespace fpsensor::platform {

// What joins the settings directory and a file name.
#ifdef _WIN32
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr char kPathSeparator = '/';
#endif

// The directory for machine-wide settings files, without a trailing separator: the override when
// one is set, else the system's.
std::string SettingsDirectory();
// The Windows directory on Windows; elsewhere the directory that the variable below names
// (an absolute path), else the one fixed at build time.
std::string SystemSettingsDirectory();
inline constexpr char kSettingsDirectoryVariable[] = "FPSENSOR_SETTINGS_DIR";
// Process-wide; lets tests keep away from the real directory.
void SetSettingsDirectoryOverride(const std::string& directory);
void ClearSettingsDirectoryOverride();

// The integer of key in section of the file at path; defaultValue when the file, the section or
// the key is missing or the value is empty. Section and key names match without regard to case;
// the value is read like the Windows profile call does: optional sign, then digits (a 0x, 0o or
// 0b prefix picks the base), up to the first other character, modulo 2^32; no digits gives 0.
// Never throws: without memory to read the file it gives defaultValue.
std::int32_t ReadProfileInteger(const char* section, const char* key, std::int32_t defaultValue,
                                const char* path) noexcept;

// Sets key in section to value, creating the file, the section or the key as needed and keeping
// the rest of the file. False when the file could not be written (memory included: it never
// throws); a null argument writes nothing and gives false.
bool WriteProfileText(const char* section, const char* key, const char* value,
                      const char* path) noexcept;

}  // namespace fpsensor::platform
