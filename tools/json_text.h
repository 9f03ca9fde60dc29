// JSON text from the library's 8-bit device text, which is in the current locale's encoding.
#pragma once

#include <string>

namespace fpsensor::tool {

// A quoted JSON string in UTF-8: the text decoded in the current locale (LC_CTYPE), each byte
// that does not start a valid character there (a text cut short inside a character, or a code
// page it was not written in) replaced by U+FFFD, quotes, backslashes and control characters
// escaped.
std::string JsonString(const std::string& text);

}  // namespace fpsensor::tool
