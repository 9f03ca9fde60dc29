// Prints the version resource of a DLL as the system reads it: the fixed file and product
// versions and the FileVersion and ProductVersion strings, one per line.
// Usage: dll_version FILE
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

void PrintString(const std::vector<char>& block, const char* name) {
  // 040904B0 is the US English, Unicode string table. Strings stored only under another language
  // print as none, and the exit status stays 0.
  const std::string path = std::string("\\StringFileInfo\\040904B0\\") + name;
  char* text = nullptr;
  UINT length = 0;
  // On success text points into block rather than to a copy, so block must outlive its use.
  if (VerQueryValueA(block.data(), path.c_str(), reinterpret_cast<void**>(&text), &length) == 0) {
    std::printf("%s: none\n", name);
  } else {
    std::printf("%s: %s\n", name, text);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    return 64;
  }
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeA(argv[1], &ignored);
  if (size == 0) {
    std::printf("no version resource (error %u)\n", static_cast<unsigned>(GetLastError()));
    return 1;
  }
  std::vector<char> block(size);
  if (GetFileVersionInfoA(argv[1], 0, size, block.data()) == 0) {
    return 1;
  }
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  // The root path "\\" yields the fixed version structure, which also lies inside block.
  if (VerQueryValueA(block.data(), "\\", reinterpret_cast<void**>(&fixed), &length) == 0) {
    return 1;
  }
  // Each DWORD packs two 16-bit parts, high one first: 0x00010002 gives 1 with shift 16 and 2 with
  // shift 0. The fourth part, the low word of the LS member, is not printed.
  auto part = [](DWORD word, int shift) { return static_cast<unsigned>((word >> shift) & 0xFFFF); };
  std::printf("fixed file: %u.%u.%u\n", part(fixed->dwFileVersionMS, 16),
              part(fixed->dwFileVersionMS, 0), part(fixed->dwFileVersionLS, 16));
  std::printf("fixed product: %u.%u.%u\n", part(fixed->dwProductVersionMS, 16),
              part(fixed->dwProductVersionMS, 0), part(fixed->dwProductVersionLS, 16));
  PrintString(block, "FileVersion");
  PrintString(block, "ProductVersion");
  return 0;
}
