/*
 * Picks an image format from a path's extension and writes 8-bit gray pixels to disk in that
 * format. WriteImage opens a temporary file next to the target, lets the PNG or PGM writer fill
 * it, then flushes, closes and renames it. Once the file is open, a failure at any of these steps
 * ends in the same place, where the temporary file is removed and one reason is reported.
 */
#include "tools/image_file.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "tools/png_encoder.h"

#ifdef _WIN32
#include <process.h>
#define FPSENSOR_GETPID _getpid
#else
#include <unistd.h>
#define FPSENSOR_GETPID getpid
#endif

namespace fpsensor::tool {
namespace {

namespace fs = std::filesystem;

bool WritePgm(std::FILE* file, const std::uint8_t* pixels, int width, int height) {
  const int header = std::fprintf(file, "P5\n%d %d\n255\n", width, height);
  // Each factor is widened before the multiplication, so the product is not computed in int.
  const std::size_t size = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  return header > 0 && std::fwrite(pixels, 1, size, file) == size;
}

bool WritePng(std::FILE* file, const std::uint8_t* pixels, int width, int height,
              std::string* error) {
  const std::vector<std::uint8_t> png = EncodePng(pixels, width, height);
  if (png.empty()) {
    *error = "the image could not be encoded as PNG";
    return false;
  }
  return std::fwrite(png.data(), 1, png.size(), file) == png.size();
}

}  // namespace

std::optional<ImageFormat> FormatForPath(const std::string& path) {
  std::string extension = fs::path(path).extension().string();
  for (char& c : extension) {
    // tolower is undefined for negative values other than EOF, so a char above 0x7F has to pass
    // through unsigned char.
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (extension == ".png") {
    return ImageFormat::kPng;
  }
  if (extension == ".pgm") {
    return ImageFormat::kPgm;
  }
  return std::nullopt;
}

bool WriteImage(const std::string& path, ImageFormat format, const std::uint8_t* pixels, int width,
                int height, std::string* error) {
  const fs::path target(path);
  fs::path temporary = target;
  // The process id keeps two runs writing the same target apart: "scan.png" in process 812 goes
  // through ".scan.png.812.tmp".
  temporary.replace_filename("." + target.filename().string() + "." +
                             std::to_string(FPSENSOR_GETPID()) + ".tmp");
  std::FILE* file = std::fopen(temporary.string().c_str(), "wb");
  if (file == nullptr) {
    *error = std::strerror(errno);
    return false;
  }
  std::string why;
  bool ok = format == ImageFormat::kPng ? WritePng(file, pixels, width, height, &why)
                                        : WritePgm(file, pixels, width, height);
  // The flush stands left of && so that it runs even after a failed write. It brings out errors of
  // buffered data while errno can still be read, before fclose or remove may change it.
  ok = std::fflush(file) == 0 && ok;
  if (!ok && why.empty()) {
    why = std::strerror(errno);
  }
  ok = std::fclose(file) == 0 && ok;
  std::error_code failed;
  if (ok) {
    fs::rename(temporary, target, failed);
    if (failed) {
      why = failed.message();
      ok = false;
    }
  }
  if (!ok) {
    fs::remove(temporary, failed);
    *error = why.empty() ? "write failed" : why;
  }
  return ok;
}

}  // namespace fpsensor::tool
