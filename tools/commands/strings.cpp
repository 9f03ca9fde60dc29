// fpsensor strings: read or write one of the device's stored strings.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tools/cli.h"
#include "tools/exit_status.h"

namespace fpsensor::tool {
namespace {

constexpr std::uint32_t kTextBuffer = 52;  // the library never writes more text than this

bool Check(Options& o, std::string* error) {
  const std::size_t n = o.arguments.size();
  // The exact counts matter: once get or set holds, arguments[1] exists, and for set arguments[2]
  // does too.
  const bool get = n == 2 && o.arguments[0] == "get";
  const bool set = n == 3 && o.arguments[0] == "set";
  std::uint32_t type = 0;
  if (!get && !set) {
    *error = "strings takes \"get TYPE\" or \"set TYPE TEXT\"";
    return false;
  }
  if (!ParseNumber(o.arguments[1], 0, 2, &type)) {
    *error = "string TYPE is 0, 1 or 2, not \"" + o.arguments[1] + "\"";
    return false;
  }
  if (set) {
    // Checked before the device is opened: the library would cut the text short silently.
    const std::string& text = o.arguments[2];
    // Counted in characters, not bytes. A text of 21 letters is fine for type 0 or 1 but refused
    // for type 2.
    const std::size_t limit = type == 2 ? 20 : 25;
    // With a null destination mbstowcs only counts, so in a UTF-8 locale a two-byte letter counts
    // once. An invalid sequence gives (size_t)-1, which must be caught before the comparison with
    // the limit.
    const std::size_t characters = std::mbstowcs(nullptr, text.c_str(), 0);
    if (characters == static_cast<std::size_t>(-1)) {
      *error = "strings: the text is not valid in the current locale";
      return false;
    }
    if (characters > limit) {
      *error = "strings: type " + std::to_string(type) + " holds " + std::to_string(limit) +
               " characters at most, not " + std::to_string(characters);
      return false;
    }
  }
  return true;
}

int Run(const Options& o, ISensor& sensor) {
  // Check has already limited this to digits worth 0 to 2, so strtol needs no error handling.
  const auto type = static_cast<std::int32_t>(std::strtol(o.arguments[1].c_str(), nullptr, 10));
  if (o.arguments[0] == "set") {
    const std::int32_t r = sensor.WriteString(type, 0, o.arguments[2].c_str());
    if (r != kResultOk) {
      return Fail(o, "writing the string", r);
    }
  }
  // One byte longer than the size given to ReadString and zeroed throughout, so the text is
  // terminated even when all 52 bytes are used.
  char text[kTextBuffer + 1] = {};
  // Runs after a write as well, so set prints what the device returns, not what was typed.
  const std::int32_t r = sensor.ReadString(type, kTextBuffer, text);
  if (r != kResultOk) {
    return Fail(o, "reading the string", r);
  }
  std::printf("%s\n", text);
  return kExitOk;
}

}  // namespace

const Command kStringsCommand = {
    "strings",
    "read or write a stored string (TYPE 0, 1 or 2)",
    "strings get TYPE\nstrings set TYPE TEXT",
    "  TYPE 0 and 1 hold 25 characters, TYPE 2 holds 20; its first 15 name the device\n",
    {},
    NoDefaults,
    NoOptions,
    Check,
    true,
    Run};

}  // namespace fpsensor::tool
