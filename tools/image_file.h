// Writing a captured image: 8-bit gray, top row first, as PNG or PGM by the file's extension.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace fpsensor::tool {

enum class ImageFormat : std::uint8_t { kPng, kPgm };

// The format that the path's extension asks for (.png or .pgm, in any case); none for others.
std::optional<ImageFormat> FormatForPath(const std::string& path);

// Writes the image under a temporary name in the same directory and renames it into place, so
// no half-written file is ever left at `path`. False with *error set to the system's reason on
// failure.
bool WriteImage(const std::string& path, ImageFormat format, const std::uint8_t* pixels, int width,
                int height, std::string* error);

}  // namespace fpsensor::tool
