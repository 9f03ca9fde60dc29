/*
 * Turns text in the current locale's encoding into a quoted JSON string in UTF-8. JsonString
 * decodes one wide character at a time, AppendCharacter decides whether it is escaped, replaced or
 * kept, and AppendUtf8 writes the bytes. The result depends on LC_CTYPE, which main sets before
 * any command runs.
 */
#include "tools/json_text.h"

#include <cstdio>
#include <cwchar>

namespace fpsensor::tool {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Takes one to four bytes by the size of c: 0xE9 becomes C3 A9. Surrogates and values above
// 0x10FFFF are not checked here; AppendCharacter filters them out.
void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

void AppendCharacter(std::string& out, char32_t c) {
  if (c == '"' || c == '\\') {
    out += '\\';
    out += static_cast<char>(c);
  } else if (c < 0x20 || c == 0x7F) {
    char escaped[8];
    // Six characters and the terminator fit the buffer, since c is at most 0x7F here.
    std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
    out += escaped;
  } else if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
    AppendUtf8(out, kReplacement);  // not a character UTF-8 may carry
  } else {
    AppendUtf8(out, c);
  }
}

}  // namespace

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  std::mbstate_t state{};
  std::size_t at = 0;
  while (at < text.size()) {
    wchar_t wide = 0;
    const std::size_t used = std::mbrtowc(&wide, text.data() + at, text.size() - at, &state);
    // mbrtowc returns 0 for a null character without telling its length, so an embedded zero byte
    // is replaced like an invalid one.
    if (used == static_cast<std::size_t>(-1) || used == static_cast<std::size_t>(-2) || used == 0) {
      // Invalid here, or cut short: one byte becomes one replacement, and decoding starts over.
      AppendUtf8(out, kReplacement);
      state = std::mbstate_t{};
      ++at;
      continue;
    }
    AppendCharacter(out, static_cast<char32_t>(wide));
    at += used;
  }
  return out + "\"";
}

}  // namespace fpsensor::tool
