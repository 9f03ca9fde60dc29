// Device text into JSON: whatever the bytes, the result is a valid UTF-8 JSON string that keeps
// every character the locale can read.
#include "tools/json_text.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>

namespace fpsensor::tool {
namespace {

struct Case {
  const char* name;
  std::string text;
  std::string json;
};

// Sets LC_CTYPE for one test and puts the old one back.
class LocaleScope {
 public:
  explicit LocaleScope(const char* name) {
    old_ = std::setlocale(LC_CTYPE, nullptr);
    ok_ = std::setlocale(LC_CTYPE, name) != nullptr;
  }
  ~LocaleScope() { std::setlocale(LC_CTYPE, old_.c_str()); }
  LocaleScope(const LocaleScope&) = delete;
  LocaleScope& operator=(const LocaleScope&) = delete;
  bool ok() const { return ok_; }

 private:
  std::string old_;
  bool ok_ = false;
};

void ExpectCases(const Case* cases, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    EXPECT_EQ(JsonString(cases[i].text), cases[i].json) << cases[i].name;
  }
}

TEST(JsonString, EscapesWhatJsonReservesInAnyLocale) {
  LocaleScope c("C");
  ASSERT_TRUE(c.ok());
  const Case cases[] = {
      {"plain", "SIMULATED", "\"SIMULATED\""},
      {"empty", "", "\"\""},
      {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
      {"control characters", std::string("\x01\t\n\x1f\x7f", 5),
       "\"\\u0001\\u0009\\u000a\\u001f\\u007f\""},
  };
  ExpectCases(cases, std::size(cases));
}

#ifndef _WIN32
TEST(JsonString, Utf8TextKeepsItsCharactersAndLosesOnlyBrokenBytes) {
  LocaleScope utf8("C.UTF-8");
  if (!utf8.ok()) {
    GTEST_SKIP() << "no C.UTF-8 locale on this machine";
  }
  const Case cases[] = {
      {"two-byte character", "caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"three-byte character",
       "\xe2\x82\xac"
       "5",
       "\"\xe2\x82\xac"
       "5\""},
      // The 15 bytes of a device's stored text may end inside a character.
      {"cut after a lead byte", "ab\xc3", "\"ab\xef\xbf\xbd\""},
      {"cut inside three bytes", "x\xe2\x82", "\"x\xef\xbf\xbd\xef\xbf\xbd\""},
      {"bytes of a single-byte code page", "\xe9t\xe9", "\"\xef\xbf\xbdt\xef\xbf\xbd\""},
      {"stray continuation byte", "a\x80z", "\"a\xef\xbf\xbdz\""},
  };
  ExpectCases(cases, std::size(cases));
}
#else
TEST(JsonString, SingleByteCodePageTextBecomesUtf8) {
  LocaleScope latin(".1252");
  if (!latin.ok()) {
    GTEST_SKIP() << "code page 1252 is not available";
  }
  const Case cases[] = {
      {"e acute", "caf\xe9", "\"caf\xc3\xa9\""},
      {"euro sign",
       "\x80"
       "5",
       "\"\xe2\x82\xac"
       "5\""},
      {"quote among them", "\xe9\"\xe9", "\"\xc3\xa9\\\"\xc3\xa9\""},
  };
  ExpectCases(cases, std::size(cases));
}
#endif

}  // namespace
}  // namespace fpsensor::tool
