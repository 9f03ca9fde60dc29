/*
 * Exercises the INI-style settings reader and writer on real files in temporary directories.
 * Tables of cases drive the parameterised tests: a read case pairs file contents with the integer
 * expected back, and a write case lists the lines expected afterwards and reads each value back
 * too. Table writes are compared through SignificantLines, because the two platforms' writers
 * space lines differently, while the byte-exact, kill and two-process tests are built on POSIX
 * only. Several writing tests end by comparing the directory's names with kFileAndLock, so a
 * leftover temporary fails them. The last test changes the settings directories that later calls
 * see, so it has to clear its override before it ends.
 */
#include "platform/profile.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/platform/profile_files.h"

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#endif

namespace fpsensor::platform {
namespace {

namespace fs = std::filesystem;

using testing::ReadText;
using testing::TempDirectory;
using testing::WriteText;

// What a directory holds once "settings.ini" was written there: the file and, on POSIX, the
// writers' lock file beside it, which stays.
const std::set<std::string> kFileAndLock = {
    "settings.ini",
#ifndef _WIN32
    "settings.ini.lock",
#endif
};

// Strips '\r' along with spaces and tabs, so a CRLF line cut at '\n' compares equal to the same
// line of an LF file.
std::string Trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r");
  // For blank text both searches give npos, and substr(npos) would throw, so this case has to
  // return first.
  if (first == std::string::npos) {
    return {};
  }
  // For "  ab " first is 2 and the last kept position is 3, so the length is 3 - 2 + 1 = 2.
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// The file's lines as both writers agree on them: the Windows one rewrites blank lines, line
// breaks and spacing around '=', ours keeps them.
std::vector<std::string> SignificantLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    // A last line without a break ends at the text's end; pos then becomes size + 1 and the loop
    // stops.
    if (end == std::string::npos) {
      end = text.size();
    }
    std::string line = Trimmed(text.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty()) {
      continue;
    }
    const auto equals = line.find('=');
    // Headers and comments keep any '=' as written. Indexing line[0] relies on the empty-line
    // check above.
    if (line[0] != '[' && line[0] != ';' && equals != std::string::npos) {
      // Splits at the first '=', so "Gain = 1" becomes "Gain=1" and a further '=' stays in the
      // value.
      line = Trimmed(line.substr(0, equals)) + "=" + Trimmed(line.substr(equals + 1));
    }
    lines.push_back(line);
  }
  return lines;
}

// One lookup: contents becomes the whole file, and expected is what asking for key in section must
// give.
struct ReadCase {
  const char* name;
  const char* contents;
  const char* section;
  const char* key;
  std::int32_t defaultValue;
  std::int32_t expected;
};

// Where a key is missing or its value is blank, the default comes back; where there is text but no
// leading number, the result is 0, as with "abc" or "- 5". Cases that expect the default keep it
// different from any stray value in the file: KeyOfAnotherSection has 5 elsewhere and expects 1.
// Numbers wrap modulo 2^32 into the signed range, so 4294967297 reads as 1 and 4294967295 as -1.
const ReadCase kReadCases[] = {
    {"PlainValue", "[I2C]\nBrightness=42\n", "I2C", "Brightness", 30, 42},
    {"MissingSection", "[Other]\nBrightness=42\n", "I2C", "Brightness", 30, 30},
    {"MissingKey", "[I2C]\nGain=2\n", "I2C", "Brightness", 30, 30},
    {"NegativeDefault", "[I2C]\nGain=2\n", "I2C", "Brightness", -3, -3},
    {"EmptyFile", "", "I2C", "Brightness", 30, 30},
    {"SpacesAround", "  [ I2C ]  \n  Brightness  =  42  \n", "I2C", "Brightness", 30, 42},
    {"Tabs", "[I2C]\n\tBrightness\t=\t9\t\n", "I2C", "Brightness", 30, 9},
    {"NamesIgnoreCase", "[i2c]\nbRIGHTNESS=7\n", "I2C", "Brightness", 30, 7},
    {"CrLfLines", "[I2C]\r\nBrightness=9\r\nGain=2\r\n", "I2C", "Gain", 1, 2},
    {"NoFinalLineBreak", "[I2C]\r\nBrightness=9\r\nGain=2", "I2C", "Gain", 1, 2},
    {"KeyOfAnotherSection", "[Other]\nGain=5\n[I2C]\nBrightness=1\n", "I2C", "Gain", 1, 1},
    {"KeyBeforeAnySection", "Gain=5\n[I2C]\nBrightness=1\n", "I2C", "Gain", 1, 1},
    {"FirstOfDuplicateKeys", "[I2C]\nGain=1\nGain=2\n", "I2C", "Gain", 7, 1},
    {"OnlyTheFirstSectionOfAName", "[I2C]\nGain=2\n[Other]\n[I2C]\nBrightness=5\n", "I2C",
     "Brightness", 30, 30},
    {"TextAfterTheHeader", "[I2C] ; note\nBrightness=5\n", "I2C", "Brightness", 30, 5},
    {"UnclosedHeader", "[I2C\nBrightness=5\n", "I2C", "Brightness", 30, 30},
    {"CommentedOut", "[I2C]\n;Brightness=9\n", "I2C", "Brightness", 30, 30},
    {"ByteOrderMark", "\xEF\xBB\xBF[I2C]\nBrightness=5\n", "I2C", "Brightness", 30, 5},
    {"LeadingDigits", "[I2C]\nBrightness=102abc\n", "I2C", "Brightness", 30, 102},
    {"TrailingComment", "[I2C]\nBrightness=12 ; set by hand\n", "I2C", "Brightness", 30, 12},
    {"DigitsStopAtSpace", "[I2C]\nBrightness=1 2\n", "I2C", "Brightness", 30, 1},
    {"LeadingZeros", "[I2C]\nBrightness=007\n", "I2C", "Brightness", 30, 7},
    {"Negative", "[I2C]\nBrightness=-5\n", "I2C", "Brightness", 30, -5},
    {"ExplicitPlus", "[I2C]\nBrightness=+7\n", "I2C", "Brightness", 30, 7},
    {"SignThenSpace", "[I2C]\nBrightness=- 5\n", "I2C", "Brightness", 30, 0},
    {"TwoSigns", "[I2C]\nBrightness=--5\n", "I2C", "Brightness", 30, 0},
    {"NotANumber", "[I2C]\nBrightness=abc\n", "I2C", "Brightness", 30, 0},
    {"SecondEquals", "[I2C]\nBrightness==5\n", "I2C", "Brightness", 30, 0},
    {"Hexadecimal", "[I2C]\nBrightness=0x1F\n", "I2C", "Brightness", 30, 31},
    {"DoubleQuoted", "[I2C]\nBrightness=\"12\"\n", "I2C", "Brightness", 30, 12},
    {"SingleQuoted", "[I2C]\nBrightness='12'\n", "I2C", "Brightness", 30, 12},
    {"UnmatchedQuote", "[I2C]\nBrightness=\"12\n", "I2C", "Brightness", 30, 0},
    {"EmptyValue", "[I2C]\nBrightness=\n", "I2C", "Brightness", 30, 30},
    {"BlankValue", "[I2C]\nBrightness=   \n", "I2C", "Brightness", 30, 30},
    {"NoEquals", "[I2C]\nBrightness\n", "I2C", "Brightness", 30, 30},
    {"LargestNegative", "[I2C]\nBrightness=-2147483648\n", "I2C", "Brightness", 30,
     -2147483647 - 1},
    {"WrapsAt32Bits", "[I2C]\nBrightness=4294967297\n", "I2C", "Brightness", 30, 1},
    {"AllOnesIsMinusOne", "[I2C]\nBrightness=4294967295\n", "I2C", "Brightness", 30, -1},
};

class ProfileRead : public ::testing::TestWithParam<ReadCase> {};

// Each case has a directory of its own, so no file or lock from another case can affect it.
TEST_P(ProfileRead, ReadsTheIntegerOfTheKey) {
  const ReadCase& c = GetParam();
  TempDirectory dir;
  const std::string path = dir.File("settings.ini");
  WriteText(path, c.contents);
  EXPECT_EQ(ReadProfileInteger(c.section, c.key, c.defaultValue, path.c_str()), c.expected);
}

// The case name becomes part of the test name, so googletest needs it unique within the table and
// free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Cases, ProfileRead, ::testing::ValuesIn(kReadCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ProfileReadFailures, UnreadableFilesGiveTheDefault) {
  TempDirectory dir;
  EXPECT_EQ(ReadProfileInteger("I2C", "Gain", 1, dir.File("missing.ini").c_str()), 1);
  // A directory is a separate case from a missing file: on POSIX it can be opened for reading, and
  // only reading it as a file fails.
  fs::create_directory(dir.File("folder.ini"));
  EXPECT_EQ(ReadProfileInteger("I2C", "Gain", 1, dir.File("folder.ini").c_str()), 1);
  EXPECT_EQ(ReadProfileInteger("I2C", "Gain", 1, dir.File("nowhere/settings.ini").c_str()), 1);
}

// A huge file costs no host its memory or its time: it is not read at all, the defaults apply and
// the next write replaces it.
TEST(ProfileSizeCap, AFileLargerThanTheCapIsIgnoredAndReplacedByTheNextWrite) {
  TempDirectory dir;
  const std::string path = dir.File("settings.ini");
  WriteText(path, "[I2C]\nBrightness=44\nGain=2\n");
  // Growing the file keeps its first bytes, so Brightness=44 and Gain=2 are still there to be
  // found. Getting 30 and 1 below therefore shows that the contents were ignored.
  fs::resize_file(path, std::uintmax_t{100} << 20);  // 100 MB, sparse where the system can
  const auto start = std::chrono::steady_clock::now();

  // The last field receives the result. It starts at 0, unlike either default, so the checks below
  // prove that the defaults are stored even when the file is refused.
  ProfileInteger keys[] = {{"Brightness", 30, 0}, {"Gain", 1, 0}};
  EXPECT_EQ(ReadProfileIntegers("I2C", keys, path.c_str()).status, ProfileStatus::kTooLarge);
  EXPECT_EQ(keys[0].value, 30);
  EXPECT_EQ(keys[1].value, 1);
  const ProfileText gain[] = {{"Gain", "3"}};
  EXPECT_EQ(WriteProfileTexts("I2C", gain, path.c_str()).status, ProfileStatus::kOk);

  // Generous: it proves the file was not worked through, not a speed.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // The replacement holds one section and one key, a few bytes in all. Brightness=44 is lost with
  // the old contents, which is why it is absent from the expected lines.
  EXPECT_LT(fs::file_size(path), 100u);
  EXPECT_EQ(SignificantLines(ReadText(path)), (std::vector<std::string>{"[I2C]", "Gain=3"}));
}

TEST(ProfileSizeCap, AFileAtTheCapIsRead) {
  TempDirectory dir;
  const std::string path = dir.File("settings.ini");
  std::string text = "[I2C]\nGain=2\n;";
  // The text so far is 14 bytes, so cap - 15 fillers and the line break make a file of exactly
  // kMaxProfileFileSize bytes. The filler sits in a comment and leaves the key readable.
  text += std::string(kMaxProfileFileSize - text.size() - 1, 'x') + "\n";
  WriteText(path, text);
  EXPECT_EQ(ReadProfileInteger("I2C", "Gain", 1, path.c_str()), 2);
  // One byte more crosses the cap. Gain=2 is still at the start, so a reader that merely stopped
  // at the cap would return 2 instead of the default 1.
  WriteText(path, text + ";");
  EXPECT_EQ(ReadProfileInteger("I2C", "Gain", 1, path.c_str()), 1);
}

struct KeyWrite {
  const char* section;
  const char* key;
  const char* value;
};

// The writes are separate calls made in order on one file; expected is compared only after the
// last, in SignificantLines form.
struct WriteCase {
  const char* name;
  const char* contents;  // nullptr: no file yet
  std::vector<KeyWrite> writes;
  std::vector<std::string> expected;
};

// A new key goes at the end of its own section, ahead of the next header, and a replaced key keeps
// its place. CrLfFile shows both: Contrast is appended after Gain, then Gain is changed where it
// stands, giving Gain=2, Contrast=4. With duplicate keys only the first changes, which is also the
// one the reader takes.
const WriteCase kWriteCases[] = {
    {"CreatesTheFile",
     nullptr,
     {{"I2C", "Brightness", "30"}, {"I2C", "Contrast", "20"}, {"I2C", "Gain", "1"}},
     {"[I2C]", "Brightness=30", "Contrast=20", "Gain=1"}},
    {"ReplacesInPlaceKeepingCommentsAndOtherSections",
     "; machine settings\n[Other]\nA=1\n[I2C]\nBrightness=30\nGain=1\n",
     {{"I2C", "Brightness", "55"}},
     {"; machine settings", "[Other]", "A=1", "[I2C]", "Brightness=55", "Gain=1"}},
    {"AppendsAMissingKeyToItsSection",
     "[I2C]\nGain=1\n\n[Other]\nA=1\n",
     {{"I2C", "Contrast", "20"}},
     {"[I2C]", "Gain=1", "Contrast=20", "[Other]", "A=1"}},
    {"AppendsAfterCommentsInTheSection",
     "[I2C]\nGain=1\n;note\n",
     {{"I2C", "Contrast", "5"}},
     {"[I2C]", "Gain=1", ";note", "Contrast=5"}},
    {"CreatesAMissingSectionAtTheEnd",
     "[Other]\nA=1",
     {{"I2C", "Brightness", "30"}},
     {"[Other]", "A=1", "[I2C]", "Brightness=30"}},
    {"NamesMatchWithoutRegardToCase",
     "[i2c]\nbrightness=1\n",
     {{"I2C", "Brightness", "2"}},
     {"[i2c]", "brightness=2"}},
    {"SpacedLine",
     "[I2C]\n  Gain = 1  \nOther = 3\n",
     {{"I2C", "Gain", "-7"}},
     {"[I2C]", "Gain=-7", "Other=3"}},
    {"LeavesTheSameKeyOfAnotherSection",
     "[Other]\nGain=5\n[I2C]\nGain=1\n",
     {{"I2C", "Gain", "2"}},
     {"[Other]", "Gain=5", "[I2C]", "Gain=2"}},
    {"FirstOfDuplicateKeys",
     "[I2C]\nGain=1\nGain=3\n",
     {{"I2C", "Gain", "7"}},
     {"[I2C]", "Gain=7", "Gain=3"}},
    {"CrLfFile",
     "[I2C]\r\nGain=1\r\n",
     {{"I2C", "Contrast", "4"}, {"I2C", "Gain", "2"}},
     {"[I2C]", "Gain=2", "Contrast=4"}},
};

class ProfileWrite : public ::testing::TestWithParam<WriteCase> {};

TEST_P(ProfileWrite, WritesTheKeyAndKeepsTheRest) {
  const WriteCase& c = GetParam();
  TempDirectory dir;
  const std::string path = dir.File("settings.ini");
  // With nullptr the path stays absent, so the first write has to create the file.
  if (c.contents != nullptr) {
    WriteText(path, c.contents);
  }
  for (const KeyWrite& w : c.writes) {
    ASSERT_TRUE(WriteProfileText(w.section, w.key, w.value, path.c_str())) << w.key;
  }
  EXPECT_EQ(SignificantLines(ReadText(path)), c.expected);
  for (const KeyWrite& w : c.writes) {
    // The default 99,999 is no value in the table, so a key that was not found cannot pass. The
    // check runs after all writes and uses stoi: a case must write numeric values and may not
    // write one key twice with different values.
    EXPECT_EQ(ReadProfileInteger(w.section, w.key, 99'999, path.c_str()), std::stoi(w.value))
        << w.key;
  }
  EXPECT_EQ(dir.Names(), kFileAndLock);  // No temporary file is left.
}

INSTANTIATE_TEST_SUITE_P(Cases, ProfileWrite, ::testing::ValuesIn(kWriteCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ProfileWriteFailures, FailsWithoutLeavingAnythingBehind) {
  TempDirectory dir;
  // The writer does not create a missing parent directory. The later name checks would also show
  // it if it had.
  EXPECT_FALSE(WriteProfileText("I2C", "Gain", "1", dir.File("nowhere/settings.ini").c_str()));
  // A directory where the file should be: nothing can replace it.
  fs::create_directory(dir.File("settings.ini"));
  EXPECT_FALSE(WriteProfileText("I2C", "Gain", "1", dir.File("settings.ini").c_str()));
  EXPECT_TRUE(fs::is_directory(dir.File("settings.ini")));
  // The failed write still leaves the lock file on POSIX, and the directory itself supplies the
  // name "settings.ini", so the usual set matches.
  EXPECT_EQ(dir.Names(), kFileAndLock);
  // A null value is refused before anything is created: even a lock file for other.ini would show
  // up in the names below.
  EXPECT_FALSE(WriteProfileText("I2C", "Gain", nullptr, dir.File("other.ini").c_str()));
  EXPECT_EQ(dir.Names(), kFileAndLock);
}

#ifndef _WIN32
// Our writer touches nothing but the key's own line or the lines it adds.
struct ExactCase {
  const char* name;
  const char* contents;
  KeyWrite write;
  const char* expected;
};

// Text before the value is kept, while everything after '=' counts as the value: "  Gain = 1 ;
// old" becomes "  Gain = 2" and loses its note. A new key is inserted before the blank lines that
// end its section and takes the file's own line break. If the last line has no break, one is added
// first so the new text does not join it.
const ExactCase kExactCases[] = {
    {"ReplacesOnlyTheValue",
     "; top\n\n[I2C]\n  Gain = 1 ; old\n\nX=1\n",
     {"I2C", "Gain", "2"},
     "; top\n\n[I2C]\n  Gain = 2\n\nX=1\n"},
    {"KeepsCrLfAndBlankSeparators",
     "; top\r\n\r\n[I2C]\r\nGain=1\r\n\r\n[Other]\r\n  A = 1  \r\n",
     {"I2C", "Contrast", "5"},
     "; top\r\n\r\n[I2C]\r\nGain=1\r\nContrast=5\r\n\r\n[Other]\r\n  A = 1  \r\n"},
    {"AddsALineBreakBeforeANewSection",
     "[Other]\nA=1",
     {"I2C", "Gain", "1"},
     "[Other]\nA=1\n[I2C]\nGain=1\n"},
    {"AddsALineBreakAfterAnUnendedLastKey",
     "[I2C]\nGain=1",
     {"I2C", "Contrast", "5"},
     "[I2C]\nGain=1\nContrast=5\n"},
    {"KeepsTheByteOrderMark",
     "\xEF\xBB\xBF[I2C]\nGain=1\n",
     {"I2C", "Gain", "3"},
     "\xEF\xBB\xBF[I2C]\nGain=3\n"},
    {"EmptyValue", "[I2C]\nGain=1\n", {"I2C", "Gain", ""}, "[I2C]\nGain=\n"},
};

class ProfileWriteExact : public ::testing::TestWithParam<ExactCase> {};

TEST_P(ProfileWriteExact, ChangesNothingElse) {
  const ExactCase& c = GetParam();
  TempDirectory dir;
  const std::string path = dir.File("settings.ini");
  WriteText(path, c.contents);
  ASSERT_TRUE(WriteProfileText(c.write.section, c.write.key, c.write.value, path.c_str()));
  EXPECT_EQ(ReadText(path), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, ProfileWriteExact, ::testing::ValuesIn(kExactCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ProfileWriteFile, AFailedWriteLeavesTheOldFileAndNoTemporary) {
  TempDirectory dir;
  const std::string path = dir.File("settings.ini");
  const std::string old = "[I2C]\nGain=1\n";
  WriteText(path, old);
  // The file-size limit makes writing the temporary fail halfway, after it has been created.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  // The new text would be 13 old bytes plus 209 for the Comment line, 222 in all, well over 64.
  // Only the soft limit is lowered, so it can be raised again without privileges.
  small.rlim_cur = 64;
  // SIGXFSZ ends the process by default. Ignoring it turns the over-long write into an ordinary
  // error that the writer can report.
  void (*previous)(int) = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const bool written =
      WriteProfileText("I2C", "Comment", std::string(200, 'x').c_str(), path.c_str());
  // The limit and the signal handling apply to the whole process, so both are restored before any
  // check that could fail and produce output.
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);
  EXPECT_FALSE(written);
  EXPECT_EQ(ReadText(path), old);
  EXPECT_EQ(dir.Names(), kFileAndLock);
}

TEST(ProfileWriteFile, KeepsTheFileModeAndReplacesRatherThanRewrites) {
  TempDirectory dir;
  const std::string path = dir.File("settings.ini");
  WriteText(path, "[I2C]\nGain=1\n");
  // Setting the mode explicitly keeps the test independent of the umask; a common umask of 022
  // would give a new file 0644, so a mode that was not carried over shows.
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  struct stat before {};
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  ASSERT_TRUE(WriteProfileText("I2C", "Gain", "2", path.c_str()));
  struct stat after {};
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  // The mask drops the file-type bits and leaves the permission, set-id and sticky bits.
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  // A new inode: the old file was never opened for writing, so no reader saw it half done.
  EXPECT_NE(after.st_ino, before.st_ino);
}

// Only "[I2C]" and "Key=number" lines: what the writers below ever write.
bool WholeSettings(const std::string& text) {
  // Text that lacks its final break counts as cut short. This check also guarantees that the
  // search for '\n' below finds one for every line.
  if (text.empty() || text.back() != '\n') {
    return false;
  }
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t end = text.find('\n', pos);
    const std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    const std::size_t equals = line.find('=');
    // Both sides of '=' must be non-empty and the value all digits: "Gain=12" passes, "Gain=" and
    // "Gain=-1" do not. A value cut off between digits would pass here, so the final-break check
    // is what catches it.
    const bool keyLine = equals != std::string::npos && equals > 0 && equals + 1 < line.size() &&
                         line.find_first_not_of("0123456789", equals + 1) == std::string::npos;
    if (line != "[I2C]" && !keyLine) {
      return false;
    }
  }
  return true;
}

TEST(ProfileWriteFile, AWriterKilledAtAnyMomentLeavesAWholeFileAndNoTemporaryAfterTheNextWrite) {
  TempDirectory dir;
  const std::string path = dir.File("settings.ini");
  // Puts Brightness in the file before the first trial, so the check for a value of at least 0
  // holds even if a child is killed before it writes.
  ASSERT_TRUE(WriteProfileText("I2C", "Brightness", "0", path.c_str()));
  // The fixed seed repeats the same delays on each run, though scheduling still decides where in a
  // write the kill lands.
  std::mt19937 random(20261223);
  std::size_t killedWithTemporary = 0;
  for (int trial = 0; trial < 150; ++trial) {
    const pid_t child = fork();
    // Must stop the test on failure: with -1 as the child, the kill below would signal every
    // process this user may signal.
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Writes for ever, two keys in turn, until killed.
      for (unsigned i = 0;; ++i) {
        const std::string value = std::to_string(i);
        WriteProfileText("I2C", i % 2 == 0 ? "Brightness" : "Gain", value.c_str(), path.c_str());
      }
    }
    // Waits 200 to 4199 microseconds, so that kills fall at different stages of the child's
    // writes.
    usleep(static_cast<useconds_t>(200 + random() % 4000));
    ASSERT_EQ(kill(child, SIGKILL), 0);
    int status = 0;
    // The child has to be gone before the file is examined, or it could still be changing the
    // directory.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));

    const std::string text = ReadText(path);
    ASSERT_TRUE(WholeSettings(text)) << "trial " << trial << ":\n" << text;
    EXPECT_GE(ReadProfileInteger("I2C", "Brightness", -1, path.c_str()), 0);
    // Adds 1 when the directory holds more than the file and its lock, that is, when the kill left
    // a temporary behind.
    killedWithTemporary += dir.Names().size() > kFileAndLock.size();
    // One extra name is the limit because the child makes one write at a time and the previous
    // trial's last write cleared older leftovers.
    ASSERT_LE(dir.Names().size(), kFileAndLock.size() + 1)
        << "more than the one temporary, trial " << trial;

    // This write has to get past whatever the dead child left: it must succeed, remove the
    // temporary and keep the file whole. The child never writes Contrast, so the value read back
    // can only be this trial's.
    ASSERT_TRUE(WriteProfileText("I2C", "Contrast", std::to_string(trial).c_str(), path.c_str()));
    ASSERT_EQ(dir.Names(), kFileAndLock) << "trial " << trial;
    EXPECT_EQ(ReadProfileInteger("I2C", "Contrast", -1, path.c_str()), trial);
  }
  // The moments must have hit writes in progress, or the test showed nothing.
  EXPECT_GT(killedWithTemporary, 0u);
}

TEST(ProfileWriteFile, WritersInTwoProcessesKeepEachOthersKeys) {
  TempDirectory dir;
  const std::string path = dir.File("settings.ini");
  constexpr int kWrites = 60;
  pid_t children[2] = {};
  for (int c = 0; c < 2; ++c) {
    children[c] = fork();
    ASSERT_GE(children[c], 0);
    if (children[c] == 0) {
      const char* const key = c == 0 ? "Brightness" : "Gain";
      bool ok = true;
      for (int i = 1; i <= kWrites; ++i) {
        // The call stands before "&& ok", so a failed write is remembered without skipping the
        // remaining ones.
        ok = WriteProfileText("I2C", key, std::to_string(i).c_str(), path.c_str()) && ok;
      }
      // Leaves without running destructors or exit handlers, so the child neither cleans up the
      // directory the parent still uses nor carries on with the remaining tests.
      _exit(ok ? 0 : 1);
    }
  }
  // Both children must have finished before the final values are read; a child that crashed or had
  // a failed write fails the check.
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // Each read-modify-write saw the other's last one: neither key was lost.
  EXPECT_EQ(ReadProfileInteger("I2C", "Brightness", -1, path.c_str()), kWrites);
  // Each child counts up to 60 in its own key. A write based on a stale copy would put back an
  // older number for the other key or drop it, and an overwritten last value would show here.
  EXPECT_EQ(ReadProfileInteger("I2C", "Gain", -1, path.c_str()), kWrites);
  EXPECT_TRUE(WholeSettings(ReadText(path))) << ReadText(path);
  EXPECT_EQ(dir.Names(), kFileAndLock);
}
#endif

TEST(SettingsDirectory, OverrideServesUntilCleared) {
  // The defaults are taken before any override is set, to compare with at the end. The two checks
  // that follow assume no earlier test left an override in place.
  const SettingsHome own = DefaultSettingsHome();
  const std::string machine = DefaultMachineSettingsDirectory();
  EXPECT_EQ(SettingsDirectory(), own.directory);
  EXPECT_EQ(MachineSettingsDirectory(), machine);
#ifdef _WIN32
  // The Windows directory, which is machine-wide itself: no second file.
  EXPECT_TRUE(fs::is_directory(own.directory)) << own.directory;
  EXPECT_EQ(own.mustExist, own.directory.size());
  EXPECT_EQ(machine, "");
#endif
  TempDirectory dir;
  const std::string mine = dir.File("settings");
  const std::string shared = dir.File("machine");
  // Neither path has been created, so the checks below also show that an override is returned as
  // given, without having to exist.
  SetSettingsDirectoryOverride(mine, shared);
  EXPECT_EQ(SettingsDirectory(), mine);
  EXPECT_EQ(FindSettingsHome().mustExist, 0u);
  EXPECT_EQ(MachineSettingsDirectory(), shared);
  SetSettingsDirectoryOverride(mine);  // and no machine-wide file at all
  EXPECT_EQ(MachineSettingsDirectory(), "");
  // The override would otherwise outlive the test and the temporary directory it points into. The
  // checks before it are EXPECT, not ASSERT, so a mismatch does not return before this call.
  ClearSettingsDirectoryOverride();
  EXPECT_EQ(SettingsDirectory(), own.directory);
  EXPECT_EQ(MachineSettingsDirectory(), machine);
}

}  // namespace
}  // namespace fpsensor::platform
