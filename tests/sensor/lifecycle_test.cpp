// Construction, slot 0, Open with its search, attempts
// and set-up, Close, Reopen, the last result, the options, the reserved slots and the lock.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "sensor_fixture.h"
#include "usb/device_ids.h"

namespace fpsensor::testing {
namespace {

using sim::DeviceConfig;
using sim::SimKind;
using sim::SimModel;
using Strings = std::vector<std::string>;

// What OpenDevice and GetProductId send for an index that identifies.
Strings Identify(int index) {
  // The search makes only the first two descriptor reads on an answering index. The third is the
  // product read, which is why refusing read number 3 in later tests hits the product.
  return {"open " + std::to_string(index), "descriptor", "descriptor", "descriptor"};
}

// The set-up after an open with the default settings (brightness 30, gain 1, contrast 20).
const Strings kDefaultSetUp = {"lock",       "reg 1=12",   "reg 2=2",   "req 17 v0",
                               "reg 38=0",   "reg 39=136", "reg 50=60", "req 37 v2 n42",
                               "descriptor", "req 5 v1",   "unlock"};

// Takes the first list by value, so appending leaves shared constants such as kDefaultSetUp as
// they are.
Strings Concat(Strings a, const Strings& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class LifecycleTest : public SensorTest {};

// ---------------------------------------------------------------------------------------------
// Construction and slot 0

TEST_F(LifecycleTest, NewObjectState) {
  SensorPtr sensor = MakeSensor();
  ISensor& host = *sensor;
  EXPECT_EQ(host.GetLastResult(), 0);
  EXPECT_EQ(host.GetOption(0), 1);
  EXPECT_EQ(host.GetOption(2), 1);
  EXPECT_TRUE(sensor->HasChannel());
  EXPECT_FALSE(sensor->IsOpened());
  EXPECT_FALSE(sensor->LockedFlag());
  EXPECT_FALSE(sensor->MonitorRunning());
  EXPECT_EQ(sensor->DeviceIndex(), 0);
  // Comparing bit patterns also catches a factor that is off only in the last place.
  std::uint32_t bits = 0;
  const float factor = sensor->ContrastFactor();
  std::memcpy(&bits, &factor, sizeof bits);
  EXPECT_EQ(bits, 0x3FA66666u);  // 1.3 whatever the contrast read
  const SensorInfoEx& copy = sensor->InformationCopy();
  const SensorInfoEx zero = {};
  EXPECT_EQ(std::memcmp(&copy, &zero, sizeof zero), 0);
  EXPECT_TRUE(Log().empty());  // construction sends nothing
}

TEST_F(LifecycleTest, DestroyWithoutFreeingRunsTheDestructorAndReturnsTheObject) {
  // The object lives in a stack buffer, which Destroy(0) must not free: the allocator never handed
  // that memory out. The settings file, absent before the call and present after it, is the
  // evidence that the destructor still ran.
  alignas(SensorDevice) unsigned char storage[sizeof(SensorDevice)];
  auto* sensor = new (storage) SensorDevice;
  EXPECT_FALSE(settings_.FileExists());
  EXPECT_EQ(sensor->Destroy(0), static_cast<void*>(storage));
  EXPECT_TRUE(settings_.FileExists());  // the destructor ran: the settings were written
}

TEST_F(LifecycleTest, DestroyWithFlagOneFreesAndReturnsTheObject) {
  PlugDefault(0);
  SensorPtr sensor = MakeSensor();
  ASSERT_EQ(sensor->Open(0, 0), 0);
  EXPECT_EQ(OpenHandles(), 1u);
  // Destroy(1) frees the object, so the smart pointer has to let go of it first, or it would be
  // destroyed twice. The address is kept as an integer because the pointer must not be used once
  // the object is gone.
  SensorDevice* raw = sensor.release();
  const auto address = reinterpret_cast<std::uintptr_t>(raw);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(raw->Destroy(1)), address);
  EXPECT_EQ(OpenHandles(), 0u);  // closed on the way
  EXPECT_TRUE(settings_.FileExists());
}

TEST_F(LifecycleTest, DestroyOfAnOpenDeviceSwitchesCaptureOffAndCloses) {
  PlugDefault(0);
  SensorPtr sensor = MakeSensor();
  ASSERT_EQ(sensor->Open(0, 0), 0);
  // The set-up in Open also sends "req 17 v0", so the log is emptied to leave just what the
  // destruction sends.
  ClearLog();
  sensor.reset();
  EXPECT_EQ(Trace(), Strings{"req 17 v0"});
  EXPECT_EQ(OpenHandles(), 0u);
}

// ---------------------------------------------------------------------------------------------
// Open: the search

struct SearchCase {
  std::string name;
  std::function<void(SimModel&)> arrange;
  std::uint32_t index;
  std::int32_t result;
  // The index the sensor keeps, checked on failures as well: NoneTriesZero ends with 0 and
  // UnknownProductWinsTheSearch with 7.
  std::uint16_t chosen;
};

// A device that both the search and the attempts accept. Cases start from it and change one field,
// so the outcome can be put down to that field.
DeviceConfig Good() {
  DeviceConfig c;
  c.vendor = kAcceptedVendors[0];
  c.product = kProductPrimary;
  return c;
}

std::function<void(SimModel&)> Devices(const std::vector<int>& indices) {
  // The list is captured by value: the case is stored and run later, when the vector passed in is
  // gone.
  return [indices](SimModel& m) {
    for (int i : indices) {
      m.Plug(i, Good());
    }
  };
}

class OpenSearchTest : public LifecycleTest, public ::testing::WithParamInterface<SearchCase> {};

TEST_P(OpenSearchTest, OpensTheHighestAnsweringIndex) {
  const SearchCase& c = GetParam();
  Model([&](SimModel& m) { c.arrange(m); });
  SensorPtr sensor = MakeSensor();
  ISensor& host = *sensor;
  EXPECT_EQ(host.Open(c.index, 0), c.result);
  EXPECT_EQ(host.GetLastResult(), c.result);
  EXPECT_EQ(sensor->DeviceIndex(), c.chosen);
  EXPECT_EQ(OpenHandles(), c.result == 0 ? 1u : 0u);
  // Every index was tried: five times when it never answered, once when it did.
  for (int i = 0; i < kMaxDevices; ++i) {
    // The expected rule for answering the search: present, the required USB release, a nonzero
    // device release and one of the two vendors. It has to change together with the search, or the
    // counts below no longer fit.
    const bool answers = Model([&](SimModel& m) {
      const DeviceConfig& d = m.Config(i);
      return m.Present(i) && d.bcdUsb == kRequiredBcdUsb && d.bcdDevice != 0 &&
             (d.vendor == kAcceptedVendors[0] || d.vendor == kAcceptedVendors[1]);
    });
    const std::size_t search = answers ? 1u : 5u;
    // Opens beyond the search fall on the chosen index alone: five when the result is
    // kResultNoDevice, otherwise one. In UnknownProductWinsTheSearch index 7 gets 1 + 5 = 6, index
    // 2 gets 1 and each empty index 5. In NoneTriesZero index 0 gets 5 + 1 = 6, as a missing
    // device ends the open after one attempt.
    const std::size_t attempts = i != c.chosen ? 0u : (c.result == kResultNoDevice ? 5u : 1u);
    EXPECT_EQ(Count(i, SimKind::kOpen), search + attempts) << "index " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Indices, OpenSearchTest,
    ::testing::Values(
        SearchCase{"OneAndThree", Devices({1, 3}), AnyDevice, 0, 3},
        SearchCase{"OnlyZero", Devices({0}), AnyDevice, 0, 0},
        SearchCase{"ZeroAndNine", Devices({0, 9}), AnyDevice, 0, 9},
        SearchCase{"NoneTriesZero", Devices({}), AnyDevice, kResultDeviceNotFound, 0},
        SearchCase{"TwelveSearches", Devices({2}), 12, 0, 2},
        SearchCase{"TenSearches", Devices({4}), 10, 0, 4},
        SearchCase{"NegativeSearches", Devices({6}), 0xFFFFFFFFu, 0, 6},
        SearchCase{"LargeSearches", Devices({1}), 0x10000u, 0, 1},
        // A foreign vendor or a bad descriptor does not answer the search.
        SearchCase{"ForeignVendorSkipped",
                   [](SimModel& m) {
                     // The good device sits on the lower index: if the foreign one answered, the
                     // highest-index rule would choose 5 instead of 2.
                     m.Plug(2, Good());
                     DeviceConfig c = Good();
                     c.vendor = 0x0001;
                     m.Plug(5, c);
                   },
                   AnyDevice, 0, 2},
        SearchCase{"UsbTwoSkipped",
                   [](SimModel& m) {
                     m.Plug(4, Good());
                     DeviceConfig c = Good();
                     c.bcdUsb = 0x0200;
                     m.Plug(6, c);
                   },
                   AnyDevice, 0, 4},
        // The search does not look at the product: it picks the device, and the attempts fail.
        SearchCase{"UnknownProductWinsTheSearch",
                   [](SimModel& m) {
                     // The usable device at 2 is no fallback: once 7 is chosen, the attempts stay
                     // on it and Open fails.
                     m.Plug(2, Good());
                     DeviceConfig c = Good();
                     c.product = 0xBEEF;
                     m.Plug(7, c);
                   },
                   AnyDevice, kResultNoDevice, 7},
        SearchCase{"SecondVendorAnswers",
                   [](SimModel& m) {
                     DeviceConfig c = Good();
                     c.vendor = kAcceptedVendors[1];
                     m.Plug(8, c);
                   },
                   AnyDevice, 0, 8}),
    [](const auto& info) { return info.param.name; });

TEST_F(LifecycleTest, SearchTriesEachIndexThenOpensTheChosenOne) {
  PlugDefault(1);
  PlugDefault(3);
  SensorPtr sensor = MakeSensor();
  ASSERT_EQ(sensor->Open(AnyDevice, 0), 0);
  Strings expected;
  for (int i = 0; i < kMaxDevices; ++i) {
    if (i == 1 || i == 3) {
      // The search walks upwards through all the indices and does not stop at a hit, since a
      // higher one may still answer. An answering index costs one open and two descriptor reads.
      expected = Concat(expected, {"open " + std::to_string(i), "descriptor", "descriptor"});
    } else {
      // A trailing "!" marks a refused call; a silent index is tried five times before the search
      // moves on.
      expected = Concat(expected, Strings(5, "open " + std::to_string(i) + "!"));
    }
  }
  expected = Concat(Concat(expected, Identify(3)), kDefaultSetUp);
  EXPECT_EQ(Trace(), expected);
}

TEST_F(LifecycleTest, IndexBelowTenOpensWithoutSearch) {
  // With both devices present, a trace that starts at "open 4" shows that index 0 was left alone.
  PlugDefault(0);
  PlugDefault(4);
  SensorPtr sensor = MakeSensor();
  EXPECT_EQ(sensor->Open(4, 0), 0);
  EXPECT_EQ(Trace(), Concat(Identify(4), kDefaultSetUp));
  EXPECT_EQ(sensor->DeviceIndex(), 4);
}

// ---------------------------------------------------------------------------------------------
// Open: identification failures

struct OpenFailureCase {
  std::string name;
  std::function<void(SimModel&)> arrange;
  std::int32_t result;
  std::size_t opens;  // device files opened (or tried) on index 0
};

class OpenFailureTest : public LifecycleTest,
                        public ::testing::WithParamInterface<OpenFailureCase> {};

TEST_P(OpenFailureTest, ClosesTheChannel) {
  const OpenFailureCase& c = GetParam();
  // A good device is plugged in first, and the case then breaks one thing about it.
  PlugDefault(0);
  Model([&](SimModel& m) { c.arrange(m); });
  SensorPtr sensor = MakeSensor();
  ISensor& host = *sensor;
  EXPECT_EQ(host.Open(0, 0), c.result);
  EXPECT_EQ(host.GetLastResult(), c.result);
  EXPECT_EQ(Count(0, SimKind::kOpen), c.opens);
  EXPECT_EQ(OpenHandles(), 0u);  // the channel is left closed
  EXPECT_TRUE(sensor->HasChannel());
  EXPECT_FALSE(sensor->IsOpened());
  // The set-up starts by taking the lock, so no lock call means that it never began.
  EXPECT_EQ(Count(0, SimKind::kLock), 0u);  // no set-up
}

INSTANTIATE_TEST_SUITE_P(
    Identification, OpenFailureTest,
    ::testing::Values(
        OpenFailureCase{"NoDevice", [](SimModel& m) { m.Unplug(0); }, kResultDeviceNotFound, 1},
        OpenFailureCase{"FileRefused", [](SimModel& m) { m.RefuseNth(0, SimKind::kOpen, 0, 1); },
                        kResultDeviceNotFound, 1},
        OpenFailureCase{"UsbTwo", [](SimModel& m) { m.Config(0).bcdUsb = 0x0200; },
                        kResultDeviceNotFound, 1},
        OpenFailureCase{"ReleaseZero", [](SimModel& m) { m.Config(0).bcdDevice = 0; },
                        kResultDeviceNotFound, 1},
        OpenFailureCase{"ForeignVendor", [](SimModel& m) { m.Config(0).vendor = 0x0001; },
                        kResultForeignVendor, 1},
        OpenFailureCase{"UnknownProduct", [](SimModel& m) { m.Config(0).product = 0xBEEF; },
                        kResultNoDevice, 5},
        OpenFailureCase{"ProductReadAlwaysRefused",
                        [](SimModel& m) {
                          // Every third descriptor read is a product read.
                          for (std::uint32_t k = 1; k <= 5; ++k) {
                            // An attempt makes three descriptor reads, so refusing reads 3, 6, 9,
                            // 12 and 15 spoils the product read of all five attempts. Leaving one
                            // out would let that attempt succeed.
                            m.RefuseNth(0, SimKind::kDescriptor, 0, 3 * k);
                          }
                        },
                        kResultNoDevice, 5}),
    [](const auto& info) { return info.param.name; });

TEST_F(LifecycleTest, SecondaryProductIsAccepted) {
  PlugDefault(0);
  Model([](SimModel& m) { m.Config(0).product = kProductSecondary; });
  SensorPtr sensor = MakeSensor();
  EXPECT_EQ(sensor->Open(0, 0), 0);
  EXPECT_TRUE(sensor->IsOpened());
}

TEST_F(LifecycleTest, AFailedProductReadIsRetried) {
  PlugDefault(0);
  Refuse(SimKind::kDescriptor, 0, 3);  // the product read of the first attempt
  SensorPtr sensor = MakeSensor();
  EXPECT_EQ(sensor->Open(0, 0), 0);
  // Two opens but one handle: the file of the failed attempt was closed along the way.
  EXPECT_EQ(Count(0, SimKind::kOpen), 2u);
  EXPECT_EQ(OpenHandles(), 1u);
}

TEST_F(LifecycleTest, OpenOfAMissingIndexKeepsTheIndexForReopen) {
  SensorPtr sensor = MakeSensor();
  ISensor& host = *sensor;
  EXPECT_EQ(host.Open(5, 0), kResultDeviceNotFound);
  // The index is stored although the open failed. Reopen therefore goes straight to 5 without a
  // search, failing once more and then succeeding when a device is plugged in there.
  EXPECT_EQ(sensor->DeviceIndex(), 5);
  EXPECT_EQ(Trace(), Strings{"open 5!"});
  ClearLog();
  EXPECT_EQ(host.Reopen(), kResultDeviceNotFound);
  EXPECT_EQ(Trace(), Strings{"open 5!"});
  PlugDefault(5);
  EXPECT_EQ(host.Reopen(), 0);
  EXPECT_TRUE(sensor->IsOpened());
}

TEST_F(LifecycleTest, AFailedOpenLeavesTheOpenedFlagButClosesTheChannel) {
  PlugDefault(0);
  SensorPtr sensor = MakeSensor();
  ISensor& host = *sensor;
  ASSERT_EQ(host.Open(0, 0), 0);
  Model([](SimModel& m) { m.Unplug(0); });
  EXPECT_EQ(host.Open(0, 0), kResultDeviceNotFound);
  // The flag still dates from the first open, so IsOpened alone does not say that the channel is
  // usable; here the handle count shows that it is not.
  EXPECT_TRUE(sensor->IsOpened());
  EXPECT_EQ(OpenHandles(), 0u);
  // On the closed channel the lock is refused: operations that take it give 2.
  ClearLog();
  EXPECT_EQ(host.SetBrightness(50), kResultFailed);
  EXPECT_TRUE(Log().empty());
}

// ---------------------------------------------------------------------------------------------
// Open: the set-up

TEST_F(LifecycleTest, SetUpSendsTheSettingsRefreshesTheCopyAndPrepares) {
  PlugDefault(2);
  // Set before the open, so the value can be followed from the device into releaseNumber of the
  // refreshed copy.
  Model([](SimModel& m) { m.Config(2).bcdDevice = 0x0123; });
  SetStoredString(2, 2, u"FP-SENSOR-0001-XYZ");
  SensorPtr sensor = MakeSensor();
  ASSERT_EQ(sensor->Open(2, 0), 0);
  EXPECT_EQ(Trace(), Concat(Identify(2), kDefaultSetUp));
  EXPECT_TRUE(sensor->IsOpened());
  EXPECT_FALSE(sensor->LockedFlag());
  EXPECT_FALSE(State(2).captureOn);
  EXPECT_EQ(State(2).prepareCount, 1u);

  const SensorInfoEx& copy = sensor->InformationCopy();
  EXPECT_EQ(copy.deviceIndex, 2u);
  // The stored string has 18 characters and 15 are expected in the copy, so "XYZ" is cut off. The
  // length is given explicitly, so the check does not depend on a terminator.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(copy.storedText), 15), "FP-SENSOR-0001-");
  for (std::uint8_t b : copy.zero) {
    EXPECT_EQ(b, 0);
  }
  EXPECT_EQ(copy.width, 260);
  EXPECT_EQ(copy.height, 300);
  EXPECT_EQ(copy.contrast, 20);
  EXPECT_EQ(copy.brightness, 30);
  EXPECT_EQ(copy.gain, 1);
  EXPECT_EQ(copy.fixed500, 500u);
  EXPECT_EQ(copy.releaseNumber, 0x0123u);

  std::uint32_t bits = 0;
  const float factor = sensor->ContrastFactor();
  std::memcpy(&bits, &factor, sizeof bits);
  // This is 1.2f, which fits 1 + 20/100, just as contrast 50 gives 1.5 in a later test.
  EXPECT_EQ(bits, 0x3F99999Au);  // recomputed from contrast 20
}

struct SetUpCase {
  std::string name;
  std::string settings;  // the settings file; empty: none
  // Cases that refuse a register write pick it by its number in the set-up: 1 and 2 are reg 1 and
  // reg 2, 3 is reg 38, 4 is reg 39 and 5 is reg 50. If the order of the writes changes, these
  // numbers have to follow.
  std::function<void(SimModel&)> arrange;
  std::int32_t result;
  Strings trace;  // after the identification
  // Shows how far the set-up got: 0x3FA66666 is the 1.3f of a new object, 0x3F99999A the 1.2f
  // computed from contrast 20. BrightnessAboveHundred expects 1.2f, so contrast has to be applied
  // before brightness is checked.
  std::uint32_t factorBits;
  bool refreshed;  // the information copy was refreshed
};

class SetUpFailureTest : public LifecycleTest, public ::testing::WithParamInterface<SetUpCase> {};

TEST_P(SetUpFailureTest, LeavesTheDeviceOpen) {
  const SetUpCase& c = GetParam();
  // The file is written before the sensor is made, so it is in place whenever the settings are
  // read.
  if (!c.settings.empty()) {
    settings_.WriteFile(c.settings);
  }
  PlugDefault(0);
  Model([&](SimModel& m) { c.arrange(m); });
  SensorPtr sensor = MakeSensor();
  ISensor& host = *sensor;
  EXPECT_EQ(host.Open(0, 0), c.result);
  EXPECT_EQ(host.GetLastResult(), c.result);
  EXPECT_EQ(Trace(), Concat(Identify(0), c.trace));
  // Unlike a failed identification, a failed set-up keeps the channel open, so later calls can
  // still reach the device.
  EXPECT_TRUE(sensor->IsOpened());
  EXPECT_EQ(OpenHandles(), 1u);
  std::uint32_t bits = 0;
  const float factor = sensor->ContrastFactor();
  std::memcpy(&bits, &factor, sizeof bits);
  EXPECT_EQ(bits, c.factorBits);
  // fixed500 serves as the marker of a refresh: the copy is all zero in a new object and holds 500
  // here once it has been filled.
  EXPECT_EQ(sensor->InformationCopy().fixed500, c.refreshed ? 500u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, SetUpFailureTest,
    ::testing::Values(
        SetUpCase{"ContrastAboveHundred",
                  "[I2C]\nContrast=150\n",
                  [](SimModel&) {},
                  kResultBadArgument,
                  {"lock", "reg 1=12", "reg 2=2", "req 17 v0", "unlock"},
                  0x3FA66666u,
                  false},
        SetUpCase{"NegativeContrast",
                  "[I2C]\nContrast=-1\n",
                  [](SimModel&) {},
                  kResultBadArgument,
                  {"lock", "reg 1=12", "reg 2=2", "req 17 v0", "unlock"},
                  0x3FA66666u,
                  false},
        SetUpCase{"BrightnessAboveHundred",
                  "[I2C]\nBrightness=101\n",
                  [](SimModel&) {},
                  kResultBadArgument,
                  {"lock", "reg 1=12", "reg 2=2", "req 17 v0", "unlock"},
                  0x3F99999Au,
                  false},
        SetUpCase{"SetupRegisterRefused",
                  "",
                  [](SimModel& m) { m.RefuseNth(0, SimKind::kVendor, ReqRegisterWrite, 1); },
                  kResultCannotCreate,
                  {"lock", "reg 1=12!", "unlock"},
                  0x3FA66666u,
                  false},
        SetUpCase{"SecondSetupRegisterRefused",
                  "",
                  [](SimModel& m) { m.RefuseNth(0, SimKind::kVendor, ReqRegisterWrite, 2); },
                  kResultCannotCreate,
                  {"lock", "reg 1=12", "reg 2=2!", "unlock"},
                  0x3FA66666u,
                  false},
        SetUpCase{"CaptureSwitchRefused",
                  "",
                  [](SimModel& m) { m.RefuseNth(0, SimKind::kVendor, ReqCaptureSwitch, 1); },
                  kResultFailed,
                  {"lock", "reg 1=12", "reg 2=2", "req 17 v0!", "unlock"},
                  0x3FA66666u,
                  false},
        SetUpCase{"GainRefused",
                  "",
                  [](SimModel& m) { m.RefuseNth(0, SimKind::kVendor, ReqRegisterWrite, 5); },
                  kResultFailed,
                  {"lock", "reg 1=12", "reg 2=2", "req 17 v0", "reg 38=0", "reg 39=136",
                   "reg 50=60!", "unlock"},
                  0x3F99999Au,
                  false},
        // The brightness step does not look at the exposure write: the set-up goes on.
        SetUpCase{"ExposureRefusedIsNotDetected",
                  "",
                  [](SimModel& m) { m.RefuseNth(0, SimKind::kVendor, ReqRegisterWrite, 3); },
                  0,
                  {"lock", "reg 1=12", "reg 2=2", "req 17 v0", "reg 38=0!", "reg 50=60",
                   "req 37 v2 n42", "descriptor", "req 5 v1", "unlock"},
                  0x3F99999Au,
                  true},
        // A refused lock is released and taken once more; the set-up goes on either way.
        SetUpCase{"LockHeldElsewhere", "", [](SimModel& m) { m.HoldLockElsewhere(0, true); }, 0,
                  Concat(Concat({"lock!", "unlock!", "lock!"},
                                Strings(kDefaultSetUp.begin() + 1, kDefaultSetUp.end() - 1)),
                         {"unlock!"}),
                  0x3F99999Au, true},
        SetUpCase{"LockRefusedOnce", "", [](SimModel& m) { m.RefuseNth(0, SimKind::kLock, 0, 1); },
                  0, Concat({"lock!", "unlock"}, kDefaultSetUp), 0x3F99999Au, true}),
    [](const auto& info) { return info.param.name; });

TEST_F(LifecycleTest, ContrastStaysOnePointThreeUntilSetContrastSucceeds) {
  settings_.WriteFile("[I2C]\nContrast=150\n");
  PlugDefault(0);
  SensorPtr sensor = MakeSensor();
  ISensor& host = *sensor;
  // Open fails on contrast 150 but leaves the device open, so SetContrast can run afterwards. The
  // rejected 101 must leave the factor at 1.3; 50 then gives 1 + 50/100 = 1.5.
  ASSERT_EQ(host.Open(0, 0), kResultBadArgument);
  EXPECT_EQ(host.SetContrast(101), kResultBadArgument);
  EXPECT_EQ(sensor->ContrastFactor(), 1.3f);
  EXPECT_EQ(host.SetContrast(50), 0);
  EXPECT_EQ(sensor->ContrastFactor(), 1.5f);
}

// ---------------------------------------------------------------------------------------------
// Close and Reopen

TEST_F(LifecycleTest, CloseTwiceOnANewObject) {
  SensorPtr sensor = MakeSensor();
  ISensor& host = *sensor;
  // The channel is closed: switching capture off counts as accepted without a driver call.
  EXPECT_EQ(host.Close(), 0);
  EXPECT_EQ(host.GetLastResult(), 0);
  EXPECT_FALSE(sensor->HasChannel());
  // Now there is no channel at all.
  EXPECT_EQ(host.Close(), 0);
  // Close returns 0 both times, so the last result is what tells the calls apart: 0 when there was
  // a closed channel, kResultFailed when there was none.
  EXPECT_EQ(host.GetLastResult(), kResultFailed);
  EXPECT_TRUE(Log().empty());
}

TEST_F(LifecycleTest, CloseSwitchesCaptureOffAndDestroysTheChannel) {
  PlugDefault(0);
  SensorPtr sensor = MakeSensor();
  ISensor& host = *sensor;
  ASSERT_EQ(host.Open(0, 0), 0);
  // Open has already left capture off, so it is turned on directly in the model; otherwise the
  // captureOn check below would pass even if Close had no effect on the device.
  Model([](SimModel& m) { m.State(0).captureOn = true; });
  ClearLog();
  EXPECT_EQ(host.Close(), 0);
  EXPECT_EQ(Trace(), Strings{"req 17 v0"});
  EXPECT_FALSE(State(0).captureOn);
  EXPECT_EQ(host.GetLastResult(), 0);
  EXPECT_EQ(OpenHandles(), 0u);
  EXPECT_FALSE(sensor->HasChannel());
  EXPECT_FALSE(sensor->IsOpened());
}

TEST_F(LifecycleTest, CloseRecordsARefusedCaptureSwitchButReturnsZero) {
  PlugDefault(0);
  SensorPtr sensor = MakeSensor();
  ISensor& host = *sensor;
  ASSERT_EQ(host.Open(0, 0), 0);
  // Set after Open, because the set-up sends the same request and would use up the refusal.
  Refuse(SimKind::kVendor, ReqCaptureSwitch, 1);
  EXPECT_EQ(host.Close(), 0);
  EXPECT_EQ(host.GetLastResult(), kResultFailed);
  EXPECT_FALSE(sensor->HasChannel());
  EXPECT_EQ(OpenHandles(), 0u);
}

TEST_F(LifecycleTest, CloseRetriesAFailedRelease) {
  PlugDefault(0);
  SensorPtr sensor = MakeSensor();
  ISensor& host = *sensor;
  ASSERT_EQ(host.Open(0, 0), 0);
  // The refused unlock leaves the flag set although SetBrightness reports success. Close then
  // sends the unlock again, after switching capture off.
  Refuse(SimKind::kUnlock, 0, 1);
  EXPECT_EQ(host.SetBrightness(50), 0);  // the release's result is ignored
  EXPECT_TRUE(sensor->LockedFlag());
  ClearLog();
  EXPECT_EQ(host.Close(), 0);
  EXPECT_EQ(Trace(), (Strings{"req 17 v0", "unlock"}));
  EXPECT_FALSE(sensor->LockedFlag());
}

TEST_F(LifecycleTest, ReopenAfterCloseMakesANewChannelAndOpensTheStoredIndex) {
  PlugDefault(1);
  PlugDefault(4);
  SensorPtr sensor = MakeSensor();
  ISensor& host = *sensor;
  // Opening with AnyDevice stores the index that was found, 4, and not the wildcard. Reopen can
  // therefore skip the search, and device 1 does not appear in its trace.
  ASSERT_EQ(host.Open(AnyDevice, 0), 0);
  ASSERT_EQ(sensor->DeviceIndex(), 4);
  ASSERT_EQ(host.Close(), 0);
  ClearLog();
  EXPECT_EQ(host.Reopen(), 0);
  EXPECT_EQ(Trace(), Concat(Identify(4), kDefaultSetUp));  // no search
  EXPECT_TRUE(sensor->HasChannel());
  EXPECT_TRUE(sensor->IsOpened());
  EXPECT_EQ(OpenHandles(), 1u);
}

TEST_F(LifecycleTest, OpenAgainWhileOpenClosesTheOldHandleFirst) {
  PlugDefault(0);
  PlugDefault(1);
  SensorPtr sensor = MakeSensor();
  ASSERT_EQ(sensor->Open(0, 0), 0);
  EXPECT_EQ(sensor->Open(1, 0), 0);
  // A first handle left open would make this count 2.
  EXPECT_EQ(OpenHandles(), 1u);
  EXPECT_EQ(sensor->DeviceIndex(), 1);
}

// ---------------------------------------------------------------------------------------------
// The last result, the reserved slots and the options

struct ReservedCase {
  const char* name;
  // A plain function pointer is enough because the lambdas in the table capture nothing.
  std::int32_t (*call)(ISensor&);
};

const ReservedCase kReserved[] = {
    {"Slot7", [](ISensor& s) { return s.Reserved7(1, 2); }},
    {"Slot10", [](ISensor& s) { return s.Reserved10(1); }},
    {"Slot11", [](ISensor& s) { return s.Reserved11(0); }},
    {"Slot14", [](ISensor& s) { return s.Reserved14(1); }},
    {"Slot15", [](ISensor& s) { return s.Reserved15(1); }},
    {"Slot18", [](ISensor& s) { return s.Reserved18(1); }},
};

class ReservedSlotTest : public LifecycleTest,
                         public ::testing::WithParamInterface<ReservedCase> {};

TEST_P(ReservedSlotTest, ReturnsFourAndLeavesTheLastResult) {
  SensorPtr sensor = MakeSensor();
  ISensor& host = *sensor;
  // The failed open puts a nonzero value in the last result. A new object starts with 0, so
  // without this step a slot that recorded 0 would go unnoticed.
  ASSERT_EQ(host.Open(3, 0), kResultDeviceNotFound);
  ClearLog();
  EXPECT_EQ(GetParam().call(host), kResultNotSupported);
  EXPECT_EQ(host.GetLastResult(), kResultDeviceNotFound);
  EXPECT_TRUE(Log().empty());
}

INSTANTIATE_TEST_SUITE_P(Slots, ReservedSlotTest, ::testing::ValuesIn(kReserved),
                         [](const auto& info) { return std::string(info.param.name); });

struct OptionCase {
  std::string name;
  std::uint32_t option;
  std::uint32_t value;
  std::int32_t result;
  // Both switches start at 1 and both are checked in each case, so a write that lands on the wrong
  // one shows.
  std::uint8_t fingerWait;     // GetOption(0) afterwards
  std::uint8_t lineAveraging;  // GetOption(2) afterwards
};

class OptionTest : public LifecycleTest, public ::testing::WithParamInterface<OptionCase> {};

TEST_P(OptionTest, SetsOnlyTheTwoSwitches) {
  const OptionCase& c = GetParam();
  SensorPtr sensor = MakeSensor();
  ISensor& host = *sensor;
  ASSERT_EQ(host.Open(3, 0), kResultDeviceNotFound);
  // Option and value are cut to their low eight bits before they are judged: option 256 becomes 0,
  // option 258 becomes 2 and value 0x101 becomes 1, while 0xFFFFFFFF becomes 0xFF and is turned
  // down with 3. Value257IsOne leaves the switch at 1 as it was, so only the result 0 tells it
  // from a refusal.
  EXPECT_EQ(host.SetOption(c.option, c.value), c.result);
  EXPECT_EQ(host.GetOption(0), c.fingerWait);
  EXPECT_EQ(host.GetOption(2), c.lineAveraging);
  EXPECT_EQ(host.GetLastResult(), kResultDeviceNotFound);  // nothing recorded
}

INSTANTIATE_TEST_SUITE_P(Switches, OptionTest,
                         ::testing::Values(OptionCase{"FingerWaitOff", 0, 0, 0, 0, 1},
                                           OptionCase{"FingerWaitOn", 0, 1, 0, 1, 1},
                                           OptionCase{"LineAveragingOff", 2, 0, 0, 1, 0},
                                           OptionCase{"ValueFiveChangesNothing", 0, 5, 3, 1, 1},
                                           OptionCase{"ValueTwoChangesNothing", 2, 2, 3, 1, 1},
                                           OptionCase{"OptionOneChangesNothing", 1, 0, 3, 1, 1},
                                           OptionCase{"OptionThreeChangesNothing", 3, 0, 3, 1, 1},
                                           OptionCase{"Option256IsOptionZero", 256, 0, 0, 0, 1},
                                           OptionCase{"Option258IsOptionTwo", 258, 0, 0, 1, 0},
                                           OptionCase{"Value256IsZero", 0, 256, 0, 0, 1},
                                           OptionCase{"Value257IsOne", 2, 0x101, 0, 1, 1},
                                           OptionCase{"ValueMinusOneChangesNothing", 0, 0xFFFFFFFFu,
                                                      3, 1, 1}),
                         [](const auto& info) { return info.param.name; });

TEST_F(LifecycleTest, GetOptionUsesTheLowEightBits) {
  SensorPtr sensor = MakeSensor();
  ISensor& host = *sensor;
  // Makes the two switches differ, 1 for option 0 and 0 for option 2, so that a lookup of 0x100 or
  // 0x102 that lands on the wrong one shows.
  ASSERT_EQ(host.SetOption(2, 0), 0);
  // An unknown option reads as 0xFF, which cannot be confused with a switch at 0 or 1.
  EXPECT_EQ(host.GetOption(1), 0xFF);
  EXPECT_EQ(host.GetOption(3), 0xFF);
  EXPECT_EQ(host.GetOption(0xFF), 0xFF);
  EXPECT_EQ(host.GetOption(0x100), 1);
  EXPECT_EQ(host.GetOption(0x102), 0);
  EXPECT_EQ(host.SetOption(0x200, 0), 0);
  EXPECT_EQ(host.GetOption(0), 0);
}

// ---------------------------------------------------------------------------------------------
// The lock

TEST_F(LifecycleTest, LockHeldElsewhereGivesBusyAndNoWork) {
  PlugDefault(0);
  SensorPtr sensor = MakeSensor();
  ISensor& host = *sensor;
  ASSERT_EQ(host.Open(0, 0), 0);
  // Held only after Open, so that the set-up runs normally. Where the set-up releases a refused
  // lock and tries once more, an operation gives up at once: the trace is a single "lock!".
  HoldLockElsewhere(true);
  ClearLog();
  EXPECT_EQ(host.SetBrightness(40), kResultBusy);
  EXPECT_EQ(host.GetLastResult(), kResultBusy);
  EXPECT_EQ(Trace(), Strings{"lock!"});
  EXPECT_FALSE(sensor->LockedFlag());
  // The stored brightness is still the default 30: the requested 40 is not kept when the lock is
  // not obtained.
  EXPECT_EQ(sensor->Brightness(), 30);
}

TEST_F(LifecycleTest, LockRefusedForAnotherReasonGivesTwo) {
  PlugDefault(0);
  SensorPtr sensor = MakeSensor();
  ISensor& host = *sensor;
  ASSERT_EQ(host.Open(0, 0), 0);
  // One lock call is refused and nobody holds the lock, so a second try would succeed. The lone
  // "lock!" shows that there is none, and the result is kResultFailed rather than kResultBusy.
  Refuse(SimKind::kLock, 0, 1);
  ClearLog();
  EXPECT_EQ(host.SetBrightness(40), kResultFailed);
  EXPECT_EQ(Trace(), Strings{"lock!"});
  EXPECT_EQ(sensor->Brightness(), 30);
}

TEST_F(LifecycleTest, TheLockIsReleasedAfterEachOperation) {
  PlugDefault(0);
  SensorPtr first = MakeSensor();
  SensorPtr second = MakeSensor();
  ASSERT_EQ(first->Open(0, 0), 0);
  ASSERT_EQ(second->Open(0, 0), 0);  // the first object's set-up let go of the lock
  EXPECT_EQ(first->SetBrightness(40), 0);
  EXPECT_EQ(second->SetBrightness(60), 0);
  EXPECT_EQ(first->CheckDevice(), 0);
  // Both objects use device 0, so these counts cover the two set-ups and the three operations
  // together.
  EXPECT_EQ(Count(0, SimKind::kLock), Count(0, SimKind::kUnlock));
  // Return values are not enough here: a set-up goes on and gives 0 even when its lock is refused.
  // Checking that each lock and unlock was accepted shows that neither object ran into a lock
  // still held by the other.
  for (const auto& e : Log()) {
    if (e.kind == SimKind::kLock || e.kind == SimKind::kUnlock) {
      EXPECT_TRUE(e.accepted) << Describe(e);
    }
  }
}

}  // namespace
}  // namespace fpsensor::testing
