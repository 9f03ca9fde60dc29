// Brightness and the exposure it gives, gain, raw exposure, contrast and its factor,
// and the settings file.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sensor_fixture.h"
#include "tests/imaging/x87_precision.h"
#include "tests/platform/profile_files.h"

namespace fpsensor::testing {
namespace {

using sim::SimKind;
using Strings = std::vector<std::string>;
using Writes = std::vector<std::pair<int, int>>;

// Copies the float's bit pattern, so that two factors compare equal only when they are identical
// to the last bit. 1.0f, for instance, gives 0x3F800000.
std::uint32_t Bits(float f) {
  std::uint32_t bits = 0;
  std::memcpy(&bits, &f, sizeof bits);
  return bits;
}

// Builds the pair of writes that one exposure must cause: the high byte to register 38 first, then
// the low byte to 39. The order counts, because the tests compare the whole list. 300 is 0x12C, so
// it becomes {38, 1}, {39, 44}.
Writes Exposure(int value) {
  return {{38, value >> 8}, {39, value & 0xFF}};
}

// A sensor on device 0, opened, with the traffic log cleared.
class ParametersTest : public SensorTest {
 protected:
  // The device has to be plugged in before Open can find it. The log is cleared last, so that the
  // writes Open itself makes do not show up in a test's expectations. If Open fails, the fatal
  // assertion keeps the test body from running.
  void SetUp() override {
    PlugDefault(0);
    sensor_ = MakeSensor();
    ASSERT_EQ(sensor_->Open(0, 0), 0);
    ClearLog();
  }
  // Gives the sensor through its ISensor interface. Tests that need ContrastFactor call it on
  // sensor_ itself.
  ISensor& Host() { return *sensor_; }
  // Reads the stored parameters back through GetDeviceInfo. The call has to succeed even while the
  // lock is held elsewhere, since the busy tests use it to see that nothing changed. On failure
  // the test is marked failed and the zeroed record is returned.
  SensorInfo Info() {
    SensorInfo info = {};
    EXPECT_EQ(Host().GetDeviceInfo(&info), 0);
    return info;
  }

  SensorPtr sensor_;
};

// ---------------------------------------------------------------------------------------------
// Brightness

struct BrightnessCase {
  std::uint32_t brightness;
  // Picks the curve: 1 takes 300 - trunc(sqrt(b) * 30), anything else takes 300 - 3 * b. Both stop
  // at a floor of 10.
  std::int32_t gain;
  int exposure;  // as written to the registers
};

class BrightnessTest : public ParametersTest,
                       public ::testing::WithParamInterface<BrightnessCase> {};

TEST_P(BrightnessTest, WritesTheExposureOfTheCurrentGain) {
  const BrightnessCase& c = GetParam();
  // The gain has to be set first, because the exposure is worked out from the gain in force when
  // SetBrightness runs. Brightness 30 gives 300 - trunc(164.3) = 136 at gain 1 and 300 - 90 = 210
  // at gain 2.
  ASSERT_EQ(Host().SetGain(c.gain), 0);
  // SetGain takes the lock and writes register 50 itself; without this clearing, those entries
  // would break the comparisons below.
  ClearLog();
  EXPECT_EQ(Host().SetBrightness(c.brightness), 0);
  EXPECT_EQ(Host().GetLastResult(), 0);
  EXPECT_EQ(RegisterWrites(), Exposure(c.exposure));
  // With the lock as the first entry and the unlock as the last, both register writes lie within
  // the locked stretch.
  EXPECT_EQ(Trace().front(), "lock");
  EXPECT_EQ(Trace().back(), "unlock");
  EXPECT_EQ(Info().brightness, static_cast<std::int32_t>(c.brightness));
}

// The telling values of the brightness curve.
INSTANTIATE_TEST_SUITE_P(TellingValues, BrightnessTest,
                         ::testing::Values(BrightnessCase{0, 1, 300}, BrightnessCase{1, 1, 270},
                                           BrightnessCase{10, 1, 206}, BrightnessCase{25, 1, 150},
                                           BrightnessCase{30, 1, 136}, BrightnessCase{50, 1, 88},
                                           BrightnessCase{90, 1, 16}, BrightnessCase{100, 1, 10},
                                           BrightnessCase{0, 2, 300}, BrightnessCase{1, 2, 297},
                                           BrightnessCase{10, 2, 270}, BrightnessCase{25, 2, 225},
                                           BrightnessCase{30, 2, 210}, BrightnessCase{50, 2, 150},
                                           BrightnessCase{90, 2, 30}, BrightnessCase{100, 2, 10},
                                           // Any gain other than 1 takes the linear curve.
                                           BrightnessCase{30, 5, 210}, BrightnessCase{30, 0, 210},
                                           BrightnessCase{30, -1, 210}));

// 300 - trunc(sqrt(b) * 30) in IEEE double precision, for every brightness (computed apart from
// the library), so excess precision on a 32-bit x87 build would show.
const int kGainOneExposure[101] = {
    300, 270, 258, 249, 240, 233, 227, 221, 216, 210, 206, 201, 197, 192, 188, 184, 180,
    177, 173, 170, 166, 163, 160, 157, 154, 150, 148, 145, 142, 139, 136, 133, 131, 128,
    126, 123, 120, 118, 116, 113, 111, 108, 106, 104, 102, 99,  97,  95,  93,  90,  88,
    86,  84,  82,  80,  78,  76,  74,  72,  70,  68,  66,  64,  62,  60,  59,  57,  55,
    53,  51,  50,  48,  46,  44,  42,  41,  39,  37,  36,  34,  32,  30,  29,  27,  26,
    24,  22,  21,  19,  17,  16,  14,  13,  11,  10,  8,   7,   5,   4,   2,   0};

// Walks the whole square root curve, so that a rounding slip at a single brightness is caught. The
// assertion on the call ends the test, while a wrong exposure is only recorded and the loop goes
// on.
TEST_F(ParametersTest, EveryBrightnessOfGainOne) {
  for (std::uint32_t b = 0; b <= 100; ++b) {
    ClearLog();
    ASSERT_EQ(Host().SetBrightness(b), 0);
    // The table holds the bare formula, without the floor. Its last six entries, for brightness 95
    // to 100, are 8 down to 0 and must all be written as 10.
    const int expected = kGainOneExposure[b] < 10 ? 10 : kGainOneExposure[b];
    EXPECT_EQ(RegisterWrites(), Exposure(expected)) << "brightness " << b;
  }
}

TEST_F(ParametersTest, EveryBrightnessOfGainTwo) {
  ASSERT_EQ(Host().SetGain(2), 0);
  for (std::uint32_t b = 0; b <= 100; ++b) {
    ClearLog();
    ASSERT_EQ(Host().SetBrightness(b), 0);
    // The linear curve needs no table, as it is exact in integers. Brightness 96 gives 12 and is
    // written as it is; 97 gives 9, so from there on the floor of 10 applies.
    const int e = 300 - 3 * static_cast<int>(b);
    EXPECT_EQ(RegisterWrites(), Exposure(e < 10 ? 10 : e)) << "brightness " << b;
  }
}

TEST_F(ParametersTest, BrightnessAboveHundredChangesNothing) {
  // 40 differs from the default of 30, so a refused call that reset the brightness would be
  // noticed as well as one that stored the bad value.
  ASSERT_EQ(Host().SetBrightness(40), 0);
  // 101 is the first value past the range. 0xFFFFFFFF would be -1 as a signed number and would
  // slip under an upper limit compared as signed.
  for (std::uint32_t b : {101u, 1000u, 0xFFFFFFFFu}) {
    ClearLog();
    EXPECT_EQ(Host().SetBrightness(b), kResultBadArgument) << b;
    EXPECT_EQ(Host().GetLastResult(), kResultBadArgument);
    // The check is the step's: it runs under the lock.
    EXPECT_EQ(Trace(), (Strings{"lock", "unlock"}));
    EXPECT_EQ(Info().brightness, 40);
  }
}

TEST_F(ParametersTest, BrightnessWithTheLockHeldElsewhereChangesNothing) {
  HoldLockElsewhere(true);
  EXPECT_EQ(Host().SetBrightness(70), kResultBusy);
  EXPECT_EQ(Host().GetLastResult(), kResultBusy);
  EXPECT_TRUE(RegisterWrites().empty());
  // The exclamation mark stands for a refused operation. A lock that was not obtained must not be
  // released, so no unlock follows.
  EXPECT_EQ(Trace(), Strings{"lock!"});
  // 30 is the default brightness, which the sensor has when there is no settings file.
  EXPECT_EQ(Info().brightness, 30);
}

// Brightness 70 at gain 1 gives exposure 50, whose high byte is 0, hence "reg 38=0!". After that
// refusal register 39 is not written, but the lock is still released. The call returns 0 and keeps
// the new brightness, unlike SetExposure, which reports the same refusal as kResultFailed.
TEST_F(ParametersTest, RefusedExposureWriteIsNotDetectedByBrightness) {
  Refuse(SimKind::kVendor, ReqRegisterWrite, 1);
  EXPECT_EQ(Host().SetBrightness(70), 0);
  EXPECT_EQ(Trace(), (Strings{"lock", "reg 38=0!", "unlock"}));
  EXPECT_EQ(Info().brightness, 70);
}

TEST_F(ParametersTest, BrightnessWithoutADeviceGivesTwo) {
  SensorPtr fresh = MakeSensor();  // channel present but closed: the lock is refused
  EXPECT_EQ(fresh->SetBrightness(50), kResultFailed);
  EXPECT_EQ(fresh->GetLastResult(), kResultFailed);
  ASSERT_EQ(Host().Close(), 0);  // no channel at all
  // Drops what the calls above may have logged, so that the empty log below speaks for this one
  // call: with the channel gone, not even a lock is attempted.
  ClearLog();
  EXPECT_EQ(Host().SetBrightness(50), kResultFailed);
  EXPECT_TRUE(Log().empty());
}

// ---------------------------------------------------------------------------------------------
// Gain and raw exposure

struct GainCase {
  std::int32_t gain;
  // What register 50 receives: 30 for a gain of exactly 2 and 60 for the other gains tried here.
  int value;
};

class GainTest : public ParametersTest, public ::testing::WithParamInterface<GainCase> {};

TEST_P(GainTest, WritesTheGainRegisterAndStoresTheGain) {
  const GainCase& c = GetParam();
  EXPECT_EQ(Host().SetGain(c.gain), 0);
  EXPECT_EQ(Host().GetLastResult(), 0);
  // Compares the complete trace, so it also shows that a gain change writes no exposure register.
  EXPECT_EQ(Trace(), (Strings{"lock", "reg 50=" + std::to_string(c.value), "unlock"}));
  EXPECT_EQ(Info().gain, c.gain);
}

// 258 is 0x102, whose low byte is 2. It must still give 60, which shows that the full number is
// compared and not a byte of it.
INSTANTIATE_TEST_SUITE_P(Values, GainTest,
                         ::testing::Values(GainCase{2, 30}, GainCase{1, 60}, GainCase{5, 60},
                                           GainCase{0, 60}, GainCase{-2, 60}, GainCase{258, 60}));

// SetGain does not work the exposure out again. The sensor keeps 136, from the gain 1 curve, until
// the next SetBrightness, which gives 210 for the same brightness of 30.
TEST_F(ParametersTest, GainAfterBrightnessLeavesTheExposure) {
  ASSERT_EQ(Host().SetBrightness(30), 0);
  EXPECT_EQ(RegisterWrites(), Exposure(136));
  ClearLog();
  EXPECT_EQ(Host().SetGain(2), 0);
  EXPECT_EQ(RegisterWrites(), (Writes{{50, 30}}));
  EXPECT_EQ(Info().brightness, 30);
  // The next brightness follows the new gain.
  ClearLog();
  ASSERT_EQ(Host().SetBrightness(30), 0);
  EXPECT_EQ(RegisterWrites(), Exposure(210));
}

// A refused write is reported, yet the new gain stays stored and so selects the curve for later
// brightness calls. A busy lock is different: there the old gain stays.
TEST_F(ParametersTest, RefusedGainWriteGivesTwoButStoresTheGain) {
  Refuse(SimKind::kVendor, ReqRegisterWrite, 1);
  EXPECT_EQ(Host().SetGain(2), kResultFailed);
  EXPECT_EQ(Host().GetLastResult(), kResultFailed);
  EXPECT_EQ(Info().gain, 2);
}

TEST_F(ParametersTest, GainWithTheLockHeldElsewhereChangesNothing) {
  HoldLockElsewhere(true);
  EXPECT_EQ(Host().SetGain(2), kResultBusy);
  EXPECT_TRUE(RegisterWrites().empty());
  // Still the default gain: without the lock the call ends before it stores anything.
  EXPECT_EQ(Info().gain, 1);
}

struct ExposureCase {
  std::int32_t value;
  int written;
};

class ExposureTest : public ParametersTest, public ::testing::WithParamInterface<ExposureCase> {};

TEST_P(ExposureTest, WritesTheRawValue) {
  const ExposureCase& c = GetParam();
  // The second argument leaves no mark on the registers: with 12345 here, the writes are just the
  // two bytes of the exposure.
  EXPECT_EQ(Host().SetExposure(c.value, 12345), 0);
  EXPECT_EQ(Host().GetLastResult(), 0);
  EXPECT_EQ(RegisterWrites(), Exposure(c.written));
  EXPECT_EQ(Info().brightness, 30);  // no brightness change
}

// The value is first cut to its low 16 bits and then raised to at least 10. So 0x10000 becomes 0
// and is written as 10, 0x1012C becomes 0x12C, which is 300, and -1 becomes 0xFFFF, which is
// written whole because there is no upper limit.
INSTANTIATE_TEST_SUITE_P(Values, ExposureTest,
                         ::testing::Values(ExposureCase{5, 10}, ExposureCase{10, 10},
                                           ExposureCase{300, 300}, ExposureCase{0x10000, 10},
                                           ExposureCase{0x1012C, 300}, ExposureCase{-1, 0xFFFF}));

TEST_F(ParametersTest, RefusedExposureWriteGivesTwo) {
  Refuse(SimKind::kVendor, ReqRegisterWrite, 1);
  EXPECT_EQ(Host().SetExposure(300, 0), kResultFailed);
  // The high byte of 300 is 1. Its refusal ends the sequence before register 39, and the unlock
  // must follow even on this failing path.
  EXPECT_EQ(Trace(), (Strings{"lock", "reg 38=1!", "unlock"}));
  EXPECT_EQ(Host().GetLastResult(), kResultFailed);
}

TEST_F(ParametersTest, ExposureWithTheLockHeldElsewhere) {
  HoldLockElsewhere(true);
  EXPECT_EQ(Host().SetExposure(300, 0), kResultBusy);
  EXPECT_TRUE(RegisterWrites().empty());
}

// ---------------------------------------------------------------------------------------------
// Contrast

// (float)(c * 0.01 + 1.0) for every contrast, computed in IEEE double precision apart from the
// library.
const std::uint32_t kFactorBits[101] = {
    0x3F800000, 0x3F8147AE, 0x3F828F5C, 0x3F83D70A, 0x3F851EB8, 0x3F866666, 0x3F87AE14, 0x3F88F5C3,
    0x3F8A3D71, 0x3F8B851F, 0x3F8CCCCD, 0x3F8E147B, 0x3F8F5C29, 0x3F90A3D7, 0x3F91EB85, 0x3F933333,
    0x3F947AE1, 0x3F95C28F, 0x3F970A3D, 0x3F9851EC, 0x3F99999A, 0x3F9AE148, 0x3F9C28F6, 0x3F9D70A4,
    0x3F9EB852, 0x3FA00000, 0x3FA147AE, 0x3FA28F5C, 0x3FA3D70A, 0x3FA51EB8, 0x3FA66666, 0x3FA7AE14,
    0x3FA8F5C3, 0x3FAA3D71, 0x3FAB851F, 0x3FACCCCD, 0x3FAE147B, 0x3FAF5C29, 0x3FB0A3D7, 0x3FB1EB85,
    0x3FB33333, 0x3FB47AE1, 0x3FB5C28F, 0x3FB70A3D, 0x3FB851EC, 0x3FB9999A, 0x3FBAE148, 0x3FBC28F6,
    0x3FBD70A4, 0x3FBEB852, 0x3FC00000, 0x3FC147AE, 0x3FC28F5C, 0x3FC3D70A, 0x3FC51EB8, 0x3FC66666,
    0x3FC7AE14, 0x3FC8F5C3, 0x3FCA3D71, 0x3FCB851F, 0x3FCCCCCD, 0x3FCE147B, 0x3FCF5C29, 0x3FD0A3D7,
    0x3FD1EB85, 0x3FD33333, 0x3FD47AE1, 0x3FD5C28F, 0x3FD70A3D, 0x3FD851EC, 0x3FD9999A, 0x3FDAE148,
    0x3FDC28F6, 0x3FDD70A4, 0x3FDEB852, 0x3FE00000, 0x3FE147AE, 0x3FE28F5C, 0x3FE3D70A, 0x3FE51EB8,
    0x3FE66666, 0x3FE7AE14, 0x3FE8F5C3, 0x3FEA3D71, 0x3FEB851F, 0x3FECCCCD, 0x3FEE147B, 0x3FEF5C29,
    0x3FF0A3D7, 0x3FF1EB85, 0x3FF33333, 0x3FF47AE1, 0x3FF5C28F, 0x3FF70A3D, 0x3FF851EC, 0x3FF9999A,
    0x3FFAE148, 0x3FFC28F6, 0x3FFD70A4, 0x3FFEB852, 0x40000000};

TEST_F(ParametersTest, ContrastFactorsAreBitExact) {
  for (std::uint32_t c = 0; c <= 100; ++c) {
    ASSERT_EQ(Host().SetContrast(c), 0);
    // Compares bits rather than values, so a factor worked out in float instead of double would
    // fail even if it were only one unit off in the last place.
    EXPECT_EQ(Bits(sensor_->ContrastFactor()), kFactorBits[c]) << "contrast " << c;
  }
  // The log was cleared in SetUp and not since, so this covers all 101 calls: setting the contrast
  // neither takes the lock nor writes a register.
  EXPECT_TRUE(Log().empty());  // no device access
}

#if defined(FPSENSOR_TEST_X87_PRECISION)
// The exposures and the contrast factors do not depend on the precision the host has set.
TEST_F(ParametersTest, ExposuresAndFactorsIgnoreTheX87Precision) {
  // Has to be a named object, so that it lives until the end of the test and covers both loops; an
  // unnamed temporary would be gone after its own statement.
  const SinglePrecisionX87 single;
  // Without this check the test could pass at normal precision and prove nothing.
  ASSERT_TRUE(SinglePrecisionX87::Active());
  for (std::uint32_t b = 0; b <= 100; ++b) {
    ClearLog();
    ASSERT_EQ(Host().SetBrightness(b), 0);
    const int expected = kGainOneExposure[b] < 10 ? 10 : kGainOneExposure[b];
    EXPECT_EQ(RegisterWrites(), Exposure(expected)) << "brightness " << b;
  }
  for (std::uint32_t c = 0; c <= 100; ++c) {
    ASSERT_EQ(Host().SetContrast(c), 0);
    EXPECT_EQ(Bits(sensor_->ContrastFactor()), kFactorBits[c]) << "contrast " << c;
  }
}
#endif

TEST_F(ParametersTest, TellingContrastFactors) {
  struct {
    std::uint32_t contrast;
    // The odd decimals are the floats nearest to 1.2 and 1.3, written out as doubles. Widening a
    // float to double is exact, so the plain equality below is a fair test.
    double factor;
  } const cases[] = {{0, 1.0}, {20, 1.2000000476837158}, {30, 1.2999999523162842}, {100, 2.0}};
  for (const auto& c : cases) {
    ASSERT_EQ(Host().SetContrast(c.contrast), 0);
    EXPECT_EQ(static_cast<double>(sensor_->ContrastFactor()), c.factor) << c.contrast;
    EXPECT_EQ(Info().contrast, static_cast<std::int32_t>(c.contrast));
  }
}

TEST_F(ParametersTest, ContrastAboveHundredChangesNothing) {
  ASSERT_EQ(Host().SetContrast(40), 0);
  for (std::uint32_t c : {101u, 0xFFFFFFFFu}) {
    EXPECT_EQ(Host().SetContrast(c), kResultBadArgument);
    EXPECT_EQ(Host().GetLastResult(), kResultBadArgument);
    // The factor must stay in step with the stored contrast: both still belong to 40, that is 1.4.
    EXPECT_EQ(Bits(sensor_->ContrastFactor()), kFactorBits[40]);
    EXPECT_EQ(Info().contrast, 40);
  }
}

// With the channel closed SetBrightness fails, but SetContrast only changes values kept in the
// object, so it has to work and to record a result of 0.
TEST_F(ParametersTest, ContrastNeedsNoDevice) {
  ASSERT_EQ(Host().Close(), 0);
  EXPECT_EQ(Host().SetContrast(60), 0);
  EXPECT_EQ(Host().GetLastResult(), 0);
  EXPECT_EQ(Bits(sensor_->ContrastFactor()), kFactorBits[60]);
}

// ---------------------------------------------------------------------------------------------
// The settings file

class SettingsTest : public SensorTest {
 protected:
  // The non-blank lines of the settings file, trimmed of spaces and carriage returns.
  std::vector<std::string> Lines() {
    std::vector<std::string> lines;
    const std::string text = settings_.ReadFile();
    std::size_t pos = 0;
    while (pos < text.size()) {
      std::size_t end = text.find('\n', pos);
      // A last line without a newline runs to the end of the text. pos then lands one past the
      // end, which stops the loop.
      if (end == std::string::npos) {
        end = text.size();
      }
      std::string line = text.substr(pos, end - pos);
      pos = end + 1;
      std::string kept;
      for (char ch : line) {
        // Drops these characters wherever they stand, not just at the ends, so "Gain = 1" and
        // "Gain=1" compare equal.
        if (ch != ' ' && ch != '\r' && ch != '\t') {
          kept += ch;
        }
      }
      // Empty lines are skipped, which leaves the tests independent of how the writer spaces its
      // sections.
      if (!kept.empty()) {
        lines.push_back(kept);
      }
    }
    return lines;
  }
};

TEST_F(SettingsTest, NoFileGivesTheDefaultsAndIsWrittenAtDestruction) {
  PlugDefault(0);
  SensorPtr sensor = MakeSensor();
  EXPECT_FALSE(settings_.FileExists());
  ASSERT_EQ(sensor->Open(0, 0), 0);
  SensorInfo info = {};
  ASSERT_EQ(sensor->GetDeviceInfo(&info), 0);
  EXPECT_EQ(info.brightness, 30);
  EXPECT_EQ(info.gain, 1);
  EXPECT_EQ(info.contrast, 20);
  EXPECT_FALSE(settings_.FileExists());  // read at construction, written only at destruction
  // Destroying the object is what triggers the save, so the file can only be checked after this.
  sensor.reset();
  ASSERT_TRUE(settings_.FileExists());
  EXPECT_EQ(Lines(), (Strings{"[I2C]", "Brightness=30", "Contrast=20", "Gain=1"}));
}

TEST_F(SettingsTest, AnObjectNeverOpenedStillWritesItsSettings) {
  // The temporary pointer is emptied at once, so the object is built and destroyed with no device
  // and no Open in between.
  MakeSensor().reset();
  EXPECT_EQ(settings_.Setting("Brightness"), 30);
  EXPECT_EQ(settings_.Setting("Contrast"), 20);
  EXPECT_EQ(settings_.Setting("Gain"), 1);
}

TEST_F(SettingsTest, StoredValuesReachTheSensorAtOpen) {
  // The file has to be there before MakeSensor, because the settings are read in construction and
  // not at Open.
  settings_.WriteFile("[I2C]\nBrightness=70\nGain=2\nContrast=40\n");
  PlugDefault(0);
  SensorPtr sensor = MakeSensor();
  ASSERT_EQ(sensor->Open(0, 0), 0);
  // Brightness 70 at the stored gain of 2 gives 300 - 210 = 90, written as {38, 0}, {39, 90}. The
  // gain register comes after the exposure, yet the exposure already follows the stored gain; at
  // gain 1 it would have been 50.
  EXPECT_EQ(RegisterWrites(), (Writes{{1, 12}, {2, 2}, {38, 0}, {39, 90}, {50, 30}}));
  SensorInfo info = {};
  ASSERT_EQ(sensor->GetDeviceInfo(&info), 0);
  EXPECT_EQ(info.brightness, 70);
  EXPECT_EQ(info.gain, 2);
  EXPECT_EQ(info.contrast, 40);
  EXPECT_EQ(Bits(sensor->ContrastFactor()), kFactorBits[40]);
}

TEST_F(SettingsTest, ChangedValuesAreSavedAsSignedDecimals) {
  PlugDefault(0);
  SensorPtr sensor = MakeSensor();
  ASSERT_EQ(sensor->Open(0, 0), 0);
  ASSERT_EQ(sensor->SetBrightness(55), 0);
  ASSERT_EQ(sensor->SetContrast(77), 0);
  // A negative gain is accepted by SetGain and has to come back from the file with its sign.
  ASSERT_EQ(sensor->SetGain(-5), 0);
  sensor.reset();
  EXPECT_EQ(Lines(), (Strings{"[I2C]", "Brightness=55", "Contrast=77", "Gain=-5"}));
}

// Gain 5 writes the same 60 as gain 1. What is reported and saved must be the caller's number, not
// one derived from the register value.
TEST_F(SettingsTest, GainFiveIsStoredReportedAndSaved) {
  PlugDefault(0);
  SensorPtr sensor = MakeSensor();
  ASSERT_EQ(sensor->Open(0, 0), 0);
  ClearLog();
  ASSERT_EQ(sensor->SetGain(5), 0);
  EXPECT_EQ(RegisterWrites(), (Writes{{50, 60}}));
  SensorInfo info = {};
  ASSERT_EQ(sensor->GetDeviceInfo(&info), 0);
  EXPECT_EQ(info.gain, 5);
  sensor.reset();
  EXPECT_EQ(settings_.Setting("Gain"), 5);
}

// The range checks belong to the setters. Construction takes -7 and 150 as they stand, though
// SetBrightness and SetContrast refuse anything above 100, and the save at destruction puts the
// same numbers back.
TEST_F(SettingsTest, OutOfRangeValuesAreKeptAsTheyAre) {
  settings_.WriteFile("[I2C]\nBrightness=-7\nGain=9\nContrast=150\n");
  SensorPtr sensor = MakeSensor();
  EXPECT_EQ(sensor->Brightness(), -7);
  EXPECT_EQ(sensor->Gain(), 9);
  EXPECT_EQ(sensor->Contrast(), 150);
  sensor.reset();
  EXPECT_EQ(settings_.Setting("Brightness"), -7);
  EXPECT_EQ(settings_.Setting("Gain"), 9);
  EXPECT_EQ(settings_.Setting("Contrast"), 150);
}

// The save replaces its own keys and leaves other sections alone. It also adds keys that the file
// lacked, so Brightness appears with its default of 30.
TEST_F(SettingsTest, OtherContentOfTheFileIsKept) {
  settings_.WriteFile("[Other]\nA=1\n[I2C]\nGain=2\n");
  MakeSensor().reset();
  EXPECT_EQ(platform::ReadProfileInteger("Other", "A", 0, settings_.File().c_str()), 1);
  EXPECT_EQ(settings_.Setting("Gain"), 2);
  EXPECT_EQ(settings_.Setting("Brightness"), 30);
}

// Each object holds its own copy of the values and writes all of them when it is destroyed. The
// file therefore goes from 99 to 22 and then to 11, in the order of the two resets.
TEST_F(SettingsTest, ReadOnceAtConstructionAndTheLastDestroyedWins) {
  SensorPtr first = MakeSensor();
  SensorPtr second = MakeSensor();
  ASSERT_EQ(first->SetContrast(11), 0);
  ASSERT_EQ(second->SetContrast(22), 0);
  settings_.WriteFile("[I2C]\nContrast=99\n");
  EXPECT_EQ(first->Contrast(), 11);  // the file is not read again
  second.reset();
  EXPECT_EQ(settings_.Setting("Contrast"), 22);
  first.reset();
  EXPECT_EQ(settings_.Setting("Contrast"), 11);
}

// --- The settings report: GetInfo(kInfoSettings) saves now and tells how the read and the
// saves went.

// The report, from a record filled with a pattern first so that every field is seen written.
SettingsReport Report(ISensor& sensor, std::int32_t expected) {
  // Asking for the report also performs a save, so every use of this helper changes the settings
  // file. A result other than the expected one is recorded, and the record is still returned for
  // the caller's checks.
  SettingsReport report;
  std::memset(&report, 0xA5, sizeof report);
  EXPECT_EQ(sensor.GetInfo(kInfoSettings, &report), expected);
  return report;
}

TEST_F(SettingsTest, TheReportSavesNowAndTellsHowTheReadWent) {
  SensorPtr first = MakeSensor();
  ASSERT_EQ(first->SetContrast(33), 0);
  // Leaves an error as the last result. The report below succeeds but must not overwrite it, as
  // the check on GetLastResult shows.
  ASSERT_EQ(first->SetContrast(101), kResultBadArgument);  // the last result, to be kept
  const SettingsReport report = Report(*first, kResultOk);
  EXPECT_EQ(report.readResult, kSettingsMissing);
  EXPECT_EQ(report.readError, 0u);
  EXPECT_EQ(report.saveResult, kSettingsOk);
  EXPECT_EQ(report.saveError, 0u);
  EXPECT_EQ(settings_.Setting("Contrast"), 33);  // saved while the object lives
  EXPECT_EQ(first->GetLastResult(), kResultBadArgument);

  // The next object reads what the first saved, and sees that save as the last one.
  SensorPtr second = MakeSensor();
  EXPECT_EQ(second->Contrast(), 33);
  const SettingsReport next = Report(*second, kResultOk);
  EXPECT_EQ(next.readResult, kSettingsOk);
  // The outcome of a save is remembered outside the object that made it, so a second object can
  // report it.
  EXPECT_EQ(next.lastSaveResult, kSettingsOk);
  EXPECT_EQ(next.lastSaveError, 0u);
}

TEST_F(SettingsTest, AFailedSaveIsReportedThenAndToTheNextObject) {
  // A directory below a plain file can be neither found nor made.
  const std::string file = settings_.Root().String() + platform::kPathSeparator + "file";
  // The unnamed stream is closed at the end of the statement, so the plain file is complete before
  // a path is laid through it.
  std::ofstream(file) << "in the way";
  settings_.Redirect(file + platform::kPathSeparator + "settings");
  SensorPtr lost = MakeSensor();
  const SettingsReport report = Report(*lost, kResultFailed);
#ifdef _WIN32
  EXPECT_EQ(report.readResult, kSettingsMissing);  // what the profile call makes of it
#else
  EXPECT_EQ(report.readResult, kSettingsFailed);
  EXPECT_EQ(report.readError, static_cast<std::uint32_t>(ENOTDIR));
#endif
  EXPECT_EQ(report.saveResult, kSettingsFailed);
  EXPECT_NE(report.saveError, 0u);  // the system's reason
  lost.reset();                     // its destruction saves, and fails, once more

  // A host that destroyed its object learns of that last save from the next one.
  settings_.Redirect(settings_.Root().String());
  SensorPtr next = MakeSensor();
  const SettingsReport after = Report(*next, kResultOk);
  EXPECT_EQ(after.lastSaveResult, kSettingsFailed);
  // The lastSave fields describe the save before the one this report makes, here the failing one
  // at the destruction of lost. The report's own save goes to a good directory and shows in
  // saveResult.
  EXPECT_EQ(after.lastSaveError, report.saveError);
  EXPECT_EQ(after.saveResult, kSettingsOk);
}

// What an administrator saved machine-wide serves every user until they save their own: key by
// key the user's file wins, the machine-wide file stands in for what it lacks, and the built-in
// defaults for what both lack. Only the user's file is written.
struct LayerCase {
  const char* name;
  const char* machine;  // the machine-wide file's text; "" for a folder at its name; none: no file
  const char* user;     // the user's file's text; none: no file
  // The three numbers are checked twice: as what the sensor reads, and as what the user's file
  // holds after the sensor is destroyed.
  std::int32_t brightness;
  std::int32_t gain;
  std::int32_t contrast;
};

// All three values differ from the defaults of 30, 1 and 20, so a test can tell which source a
// value came from.
constexpr char kMachineCalibration[] = "[I2C]\nBrightness=44\nGain=2\nContrast=66\n";

// MachineWidePartly draws on all three layers at once: brightness 50 from the user's file, gain 2
// from the machine-wide one and contrast 20 from the defaults.
const LayerCase kLayerCases[] = {
    {"NeitherFile", nullptr, nullptr, 30, 1, 20},
    {"MachineWideOnly", kMachineCalibration, nullptr, 44, 2, 66},
    {"UserWinsKeyByKey", kMachineCalibration, "[I2C]\nContrast=10\n", 44, 2, 10},
    {"UserWinsWhole", kMachineCalibration, "[I2C]\nBrightness=1\nGain=1\nContrast=2\n", 1, 1, 2},
    {"MachineWidePartly", "[I2C]\nGain=2\n", "[I2C]\nBrightness=50\n", 50, 2, 20},
    {"UnreadableMachineWideFile", "", nullptr, 30, 1, 20},
};

class SettingsLayerTest : public SettingsTest, public ::testing::WithParamInterface<LayerCase> {};

TEST_P(SettingsLayerTest, MachineWideValuesStandInForWhatTheUserHasNotSaved) {
  const LayerCase& c = GetParam();
  const std::filesystem::path machine = settings_.Root().Path() / "machine";
  const std::filesystem::path user = settings_.Root().Path() / "user";
  std::filesystem::create_directories(machine);
  std::filesystem::create_directories(user);
  settings_.Redirect(user.string());
  // Names both folders, and comes after Redirect, so that this pair is in force when the sensor is
  // made.
  platform::SetSettingsDirectoryOverride(user.string(), machine.string());
  const std::filesystem::path machineFile = machine / kSettingsFileName;
  // The null test has to come first, since a case without a machine-wide file has no text to look
  // into. An empty text puts a folder where the file would be, which must count as having no
  // values.
  if (c.machine != nullptr && c.machine[0] == '\0') {
    std::filesystem::create_directory(machineFile);
  } else if (c.machine != nullptr) {
    std::ofstream(machineFile, std::ios::binary) << c.machine;
  }
  if (c.user != nullptr) {
    settings_.WriteFile(c.user);
  }
  SensorPtr sensor = MakeSensor();
  EXPECT_EQ(sensor->Brightness(), c.brightness);
  EXPECT_EQ(sensor->Gain(), c.gain);
  EXPECT_EQ(sensor->Contrast(), c.contrast);
  sensor.reset();
  // Saved as the user's own from now on; the machine-wide file is left as it was.
  EXPECT_EQ(settings_.Setting("Brightness"), c.brightness);
  EXPECT_EQ(settings_.Setting("Gain"), c.gain);
  EXPECT_EQ(settings_.Setting("Contrast"), c.contrast);
  // Only cases with real text have a file to compare; the others have either nothing or a folder
  // there. Binary mode on both sides makes the comparison byte for byte.
  if (c.machine != nullptr && c.machine[0] != '\0') {
    std::ifstream in(machineFile, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.machine);
  }
}

// The case names become part of the test names, so they must be unique and made of letters and
// digits only.
INSTANTIATE_TEST_SUITE_P(Cases, SettingsLayerTest, ::testing::ValuesIn(kLayerCases),
                         [](const auto& info) { return std::string(info.param.name); });

#ifndef _WIN32
TEST_F(SettingsTest, TheFirstSaveMakesTheSettingsDirectory) {
  const std::string directory = settings_.Root().String() + "/state/fpsensor";
  settings_.Redirect(directory);
  SensorPtr sensor = MakeSensor();
  // Not even the parent folder may exist yet: construction looks for the file but creates nothing.
  EXPECT_FALSE(std::filesystem::exists(settings_.Root().Path() / "state"));  // not for a read
  ASSERT_EQ(sensor->SetContrast(12), 0);
  sensor.reset();
  EXPECT_EQ(settings_.Setting("Contrast"), 12);
  // An exact comparison: the owner has all rights, and group and others have none (0700).
  EXPECT_EQ(std::filesystem::status(directory).permissions(), std::filesystem::perms::owner_all);
}

// The library finds its home in the environment as every host of it does: the variable, else
// the user's state directory below HOME; without either nothing is kept, and the report says so.
TEST_F(SettingsTest, TheHomeComesFromTheEnvironmentAndWithoutOneNothingIsKept) {
  platform::testing::ScopedEnvironment environment;
  const std::string root = settings_.Root().String();
  std::filesystem::create_directories(root + "/machine");
  std::ofstream(root + "/machine/" + kSettingsFileName) << kMachineCalibration;
  environment.Set("FPSENSOR_SYSTEM_SETTINGS_DIR", root + "/machine");
  environment.Set("FPSENSOR_SETTINGS_DIR", std::nullopt);
  environment.Set("XDG_STATE_HOME", std::nullopt);
  environment.Set("HOME", std::nullopt);
  // An override would take the place of the environment, so it has to go before the variables set
  // above can matter.
  platform::ClearSettingsDirectoryOverride();

  SensorPtr homeless = MakeSensor();
  EXPECT_EQ(homeless->Brightness(), 44);  // the machine-wide values serve all the same
  const SettingsReport none = Report(*homeless, kResultFailed);
  EXPECT_EQ(none.readResult, kSettingsNoHome);
  // No system call failed here, there was just no place to look, so the error stays 0 for the read
  // and the save alike.
  EXPECT_EQ(none.readError, 0u);
  EXPECT_EQ(none.saveResult, kSettingsNoHome);
  EXPECT_EQ(none.saveError, 0u);
  // Destroyed before HOME is set, so that its final save also runs without a home.
  homeless.reset();

  environment.Set("HOME", root + "/home");
  std::filesystem::create_directory(root + "/home");
  SensorPtr user = MakeSensor();
  ASSERT_EQ(user->SetContrast(12), 0);
  // With a home the path is known and only the file is missing. The report saves at once, and
  // creates the folders below HOME on the way.
  EXPECT_EQ(Report(*user, kResultOk).readResult, kSettingsMissing);
  user.reset();
  const std::string file = root + "/home/.local/state/fpsensor/" + kSettingsFileName;
  EXPECT_EQ(platform::ReadProfileInteger(kSettingsSection, "Contrast", -1, file.c_str()), 12);

  // HOME is still set, so the file turning up below /service shows that this variable takes
  // precedence.
  environment.Set("FPSENSOR_SETTINGS_DIR", root + "/service");
  MakeSensor().reset();
  const std::string service = root + "/service/" + kSettingsFileName;
  // The default of -1 would show a missing file or key. 44 is the machine-wide brightness, now
  // saved as the user's own.
  EXPECT_EQ(platform::ReadProfileInteger(kSettingsSection, "Brightness", -1, service.c_str()), 44);
  // Sets the fixture's directory again, in place of the override cleared above.
  settings_.Redirect(settings_.Directory());
}
#endif

// A folder at the file's name is told apart from a missing file when reading, and the save must
// fail without removing or replacing it.
TEST_F(SettingsTest, AFolderAtTheFilesNameIsNeitherReadNorSaved) {
  std::filesystem::create_directory(settings_.File());
  SensorPtr sensor = MakeSensor();
  const SettingsReport report = Report(*sensor, kResultFailed);
  EXPECT_EQ(report.readResult, kSettingsNotRegular);
  EXPECT_NE(report.saveResult, kSettingsOk);
  EXPECT_TRUE(std::filesystem::is_directory(settings_.File()));
}

TEST_F(SettingsTest, ATooLongDirectoryIsReportedAsNoPath) {
  // The 200 characters alone exceed the longest directory that fits, whatever the length of the
  // root.
  settings_.Redirect(settings_.Root().String() + platform::kPathSeparator + std::string(200, 'd'));
  SensorPtr sensor = MakeSensor();
  const SettingsReport report = Report(*sensor, kResultFailed);
  EXPECT_EQ(report.readResult, kSettingsNoPath);
  EXPECT_EQ(report.saveResult, kSettingsNoPath);
}

TEST_F(ParametersTest, TheReportWantsARecordAndTouchesNoDevice) {
  ClearLog();
  // A null record is refused as a bad argument; the call after it, with a real record, succeeds.
  EXPECT_EQ(Host().GetInfo(kInfoSettings, nullptr), kResultBadArgument);
  Report(Host(), kResultOk);
  EXPECT_TRUE(Trace().empty());  // saving touches no device
}

// What a settings directory holds once the file is written: the file and, on POSIX, the
// writers' lock file.
#ifdef _WIN32
constexpr std::ptrdiff_t kFilesPerSettingsDirectory = 1;
#else
constexpr std::ptrdiff_t kFilesPerSettingsDirectory = 2;
#endif

// The path is the directory, a separator and "tarnelm.ini" in a 128-byte buffer: a directory of
// up to 115 characters fits with the terminator.
class LongDirectoryTest : public SettingsTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(LongDirectoryTest, FitsOrFallsBackToTheDefaults) {
  const std::size_t length = GetParam();
  const std::string root = settings_.Root().String();
  // Guards the subtraction below, which is unsigned and would wrap to a huge count if the root
  // were longer than the wanted length. With a root of 40 characters and a length of 115, the
  // folder name gets 74 letters: 40 + 1 + 74 = 115.
  ASSERT_LT(root.size() + 2, length);
  const std::string directory =
      root + platform::kPathSeparator + std::string(length - root.size() - 1, 'd');
  ASSERT_EQ(directory.size(), length);
  std::filesystem::create_directory(directory);
  settings_.Redirect(directory);
  settings_.WriteFile("[I2C]\nBrightness=44\nGain=2\nContrast=66\n");

  // 115 + 1 + 11 characters and the terminator fill the 128 bytes exactly; a directory of 116
  // would need 129.
  const bool fits = length <= 115;
  SensorPtr sensor = MakeSensor();
  EXPECT_EQ(sensor->Brightness(), fits ? 44 : 30);
  EXPECT_EQ(sensor->Gain(), fits ? 2 : 1);
  EXPECT_EQ(sensor->Contrast(), fits ? 66 : 20);
  ASSERT_EQ(sensor->SetContrast(12), 0);
  sensor.reset();
  // Written back when the path fits; otherwise the file is left alone and nothing made beside
  // it (where it is written, the POSIX writer keeps its lock file there).
  EXPECT_EQ(settings_.Setting("Contrast"), fits ? 12 : 66);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(directory),
                          std::filesystem::directory_iterator()),
            fits ? kFilesPerSettingsDirectory : 1);
}

// 115 and 116 stand on either side of the limit; 100 and 200 are well clear of it.
INSTANTIATE_TEST_SUITE_P(Lengths, LongDirectoryTest, ::testing::Values(100, 115, 116, 200));

TEST_F(SettingsTest, AVeryLongDirectoryNameIsNeverCopied) {
  settings_.Redirect(std::string(4000, 'x'));
  SensorPtr sensor = MakeSensor();
  EXPECT_EQ(sensor->Brightness(), 30);
  EXPECT_EQ(sensor->Gain(), 1);
  EXPECT_EQ(sensor->Contrast(), 20);
  // Destruction attempts a save, so the overlong name goes through the writing side as well as the
  // reading side.
  sensor.reset();
}

}  // namespace
}  // namespace fpsensor::testing
