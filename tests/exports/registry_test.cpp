// The registry as a host sees it through CreateISensor and DestroyISensor, and what module unload
// does with the objects a host left behind. The entry points are linked in statically, over the
// simulator with no device attached, and write their settings into a private directory.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "fpsensor.h"
#include "platform/profile.h"
#include "sensor/exports.h"
#include "sensor/registry.h"
#include "sensor/sensor_device.h"
#include "sim/sim_driver_port.h"

namespace fpsensor::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::int32_t kAbsent = -1;

// Stands for the dialog, which the registry only ever holds by address and hands back to the
// deleter it was given.
struct DialogLog {
  std::vector<ConfigDialog*> deleted;
};
DialogLog* g_dialog_log = nullptr;

void RecordDialogDeleted(ConfigDialog* dialog) {
  g_dialog_log->deleted.push_back(dialog);
}

// Addresses that are never dereferenced.
ConfigDialog* FakeDialog(int n) {
  return reinterpret_cast<ConfigDialog*>(static_cast<std::uintptr_t>(0x1000 * n));
}

class ExportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    do {
      settings_ = fs::temp_directory_path() / ("fpsensor-exports-" + std::to_string(random()));
    } while (!fs::create_directory(settings_));
    platform::SetSettingsDirectoryOverride(settings_.string());
    g_dialog_log = &dialogs_;
    ASSERT_EQ(Registry().Count(), 0);
  }

  void TearDown() override {
    DestroyLeftoverSensors(UnloadKind::kLibraryUnload);
    Registry().DeleteSharedDialog();
    g_dialog_log = nullptr;
    platform::ClearSettingsDirectoryOverride();
    std::error_code ignored;
    fs::remove_all(settings_, ignored);
  }

  static SensorRegistry& Registry() { return SensorRegistry::Instance(); }

  // A new object through the entry point, with its own contrast so that its settings write can
  // be told from the others'.
  static ISensor* Create(std::uint32_t contrast = 20) {
    ISensor* sensor = nullptr;
    EXPECT_EQ(CreateISensor(0, &sensor), kResultOk);
    EXPECT_NE(sensor, nullptr);
    if (sensor != nullptr) {
      EXPECT_EQ(sensor->SetContrast(contrast), kResultOk);
    }
    return sensor;
  }

  static std::vector<ISensor*> Listed() {
    std::vector<ISensor*> listed;
    for (std::int32_t i = 0; i < Registry().Count(); ++i) {
      listed.push_back(Registry().At(i));
    }
    return listed;
  }

  std::string SettingsFile() const {
    return settings_.string() + platform::kPathSeparator + std::string(kSettingsFileName);
  }
  // The contrast in the settings file, kAbsent while no object has written it.
  static std::int32_t SavedContrast(const std::string& file) {
    return platform::ReadProfileInteger(kSettingsSection, "Contrast", kAbsent, file.c_str());
  }
  std::int32_t SavedContrast() const { return SavedContrast(SettingsFile()); }

  sim::ScopedSimulator sim_;  // no device attached
  fs::path settings_;
  DialogLog dialogs_;
};

TEST_F(ExportsTest, DestroyingClosesTheGapAndKeepsCreationOrder) {
  ISensor* a = Create();
  ISensor* b = Create();
  ISensor* c = Create();
  ASSERT_EQ(Listed(), (std::vector<ISensor*>{a, b, c}));

  EXPECT_EQ(DestroyISensor(b), kResultOk);
  EXPECT_EQ(Listed(), (std::vector<ISensor*>{a, c}));

  EXPECT_EQ(DestroyISensor(a), kResultOk);
  EXPECT_EQ(Listed(), (std::vector<ISensor*>{c}));

  ISensor* d = Create();
  EXPECT_EQ(Listed(), (std::vector<ISensor*>{c, d}));
}

TEST_F(ExportsTest, ObjectsNotMadeHereAreLeftAlone) {
  ISensor* a = Create();
  ISensor* b = Create();
  ASSERT_EQ(DestroyISensor(b), kResultOk);  // b's address now belongs to no object
  // Never registered: a real object, so that destroying it by mistake would be seen (its
  // destruction deletes the shared dialog).
  SensorDevice* stranger = new (std::nothrow) SensorDevice();
  ASSERT_NE(stranger, nullptr);

  struct Case {
    const char* what;
    ISensor* pointer;
  };
  const Case cases[] = {
      {"null", nullptr},
      {"already destroyed", b},
      {"never registered", stranger},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Registry().AdoptSharedDialog(FakeDialog(1), RecordDialogDeleted);
    EXPECT_EQ(DestroyISensor(c.pointer), kResultOk);
    EXPECT_EQ(Listed(), (std::vector<ISensor*>{a}));
    EXPECT_EQ(Registry().SharedDialog(), FakeDialog(1));
    EXPECT_TRUE(dialogs_.deleted.empty());
  }

  static_cast<ISensor*>(stranger)->Destroy(1);
  EXPECT_EQ(Listed(), (std::vector<ISensor*>{a}));
}

TEST_F(ExportsTest, CreationRefusedLeavesTheRegistryAsItWas) {
  std::vector<ISensor*> made;
  for (std::int32_t i = 0; i < SensorRegistry::kCapacity; ++i) {
    ISensor* sensor = nullptr;
    ASSERT_EQ(CreateISensor(0, &sensor), kResultOk) << "object " << i;
    made.push_back(sensor);
  }
  ASSERT_EQ(Listed(), made);

  ISensor* sensor = made.front();  // a stale value the refusal must overwrite
  EXPECT_EQ(CreateISensor(0, &sensor), kResultCannotCreate);
  EXPECT_EQ(sensor, nullptr);
  EXPECT_EQ(Listed(), made);

  // Room again once one goes: the new object comes last.
  ASSERT_EQ(DestroyISensor(made[50]), kResultOk);
  made.erase(made.begin() + 50);
  ASSERT_EQ(CreateISensor(0, &sensor), kResultOk);
  made.push_back(sensor);
  EXPECT_EQ(Listed(), made);
}

TEST_F(ExportsTest, CreationWithoutAResultAddressMakesNothing) {
  ISensor* a = Create();
  EXPECT_EQ(CreateISensor(0, nullptr), kResultCannotCreate);
  EXPECT_EQ(Listed(), (std::vector<ISensor*>{a}));
}

TEST_F(ExportsTest, DestroyingAnyObjectDeletesTheSharedDialog) {
  ISensor* a = Create();
  ISensor* b = Create();
  ISensor* c = Create();

  // Whichever object showed it last: destroying another still deletes it.
  Registry().AdoptSharedDialog(FakeDialog(1), RecordDialogDeleted);
  ASSERT_EQ(DestroyISensor(b), kResultOk);
  EXPECT_EQ(dialogs_.deleted, (std::vector<ConfigDialog*>{FakeDialog(1)}));
  EXPECT_EQ(Registry().SharedDialog(), nullptr);

  // Without a dialog, destruction has nothing to delete.
  ASSERT_EQ(DestroyISensor(a), kResultOk);
  EXPECT_EQ(dialogs_.deleted.size(), 1u);

  // A host that runs slot 0 itself (what `delete` does with Microsoft's compiler) leaves no
  // stale entry for unload to destroy a second time.
  Registry().AdoptSharedDialog(FakeDialog(2), RecordDialogDeleted);
  c->Destroy(1);
  EXPECT_TRUE(Listed().empty());
  EXPECT_EQ(dialogs_.deleted, (std::vector<ConfigDialog*>{FakeDialog(1), FakeDialog(2)}));
}

TEST_F(ExportsTest, AdoptingAnotherDialogDeletesTheOneHeld) {
  Registry().AdoptSharedDialog(FakeDialog(1), RecordDialogDeleted);
  Registry().AdoptSharedDialog(FakeDialog(1), RecordDialogDeleted);
  EXPECT_TRUE(dialogs_.deleted.empty());
  Registry().AdoptSharedDialog(FakeDialog(2), RecordDialogDeleted);
  EXPECT_EQ(dialogs_.deleted, (std::vector<ConfigDialog*>{FakeDialog(1)}));
  EXPECT_EQ(Registry().SharedDialog(), FakeDialog(2));
}

// One step of an unload: the object about to be destroyed and what the settings file held then.
struct UnloadStep {
  SensorDevice* object;
  std::int32_t savedContrast;
  bool operator==(const UnloadStep&) const = default;
};

class UnloadTest : public ExportsTest {
 protected:
  std::vector<UnloadStep> Unload(UnloadKind kind) {
    struct Watch {
      std::string file;
      std::vector<UnloadStep> steps;
    } watch{SettingsFile(), {}};
    DestroyLeftoverSensors(
        kind,
        [](SensorDevice* object, void* context) {
          auto* w = static_cast<Watch*>(context);
          w->steps.push_back({object, SavedContrast(w->file)});
        },
        &watch);
    return watch.steps;
  }

  // Unload hands the objects over as what they are; so do these, while the objects live.
  static SensorDevice* CreateDevice(std::uint32_t contrast) {
    return static_cast<SensorDevice*>(Create(contrast));
  }
};

TEST_F(UnloadTest, DestroysLeftoversNewestFirstEachWritingItsSettings) {
  SensorDevice* a = CreateDevice(11);
  SensorDevice* b = CreateDevice(22);
  SensorDevice* c = CreateDevice(33);
  // The monitors still run at a library unload: they are stopped like any destruction stops
  // them.
  ASSERT_EQ(a->MonitorFinger(1, nullptr, 0), kResultOk);
  ASSERT_EQ(c->MonitorFinger(1, nullptr, 0), kResultOk);

  const std::vector<UnloadStep> steps = Unload(UnloadKind::kLibraryUnload);

  // Before each destruction the file holds what the previous one wrote.
  EXPECT_EQ(steps, (std::vector<UnloadStep>{{c, kAbsent}, {b, 33}, {a, 22}}));
  EXPECT_EQ(SavedContrast(), 11);
  EXPECT_EQ(Registry().Count(), 0);
}

TEST_F(UnloadTest, ProcessExitSavesObjectsWithARunningMonitorButLeavesThemToTheSystem) {
  SensorDevice* a = CreateDevice(11);
  SensorDevice* b = CreateDevice(22);
  SensorDevice* c = CreateDevice(33);
  SensorDevice* d = CreateDevice(44);
  ASSERT_EQ(b->MonitorFinger(1, nullptr, 0), kResultOk);
  ASSERT_EQ(d->MonitorFinger(1, nullptr, 0), kResultOk);
  Registry().AdoptSharedDialog(FakeDialog(1), RecordDialogDeleted);

  const std::vector<UnloadStep> steps = Unload(UnloadKind::kProcessExit);

  // Newest first, every object writes its settings: d and b only write them, c and a are
  // destroyed, each seeing what the one before wrote.
  EXPECT_EQ(steps, (std::vector<UnloadStep>{{c, 44}, {a, 22}}));
  EXPECT_EQ(SavedContrast(), 11);
  EXPECT_EQ(Registry().Count(), 0);
  EXPECT_EQ(dialogs_.deleted, (std::vector<ConfigDialog*>{FakeDialog(1)}));

  // The two left behind are otherwise untouched: still alive, monitors running, channels kept.
  // Here, unlike at a real process exit, their threads live on, so the test ends them itself.
  for (SensorDevice* left : {b, d}) {
    EXPECT_TRUE(left->MonitorRunning());
    EXPECT_TRUE(left->HasChannel());
    EXPECT_EQ(DestroyISensor(left), kResultOk);  // no longer registered: not destroyed
    EXPECT_TRUE(left->MonitorRunning());
  }
  EXPECT_EQ(SavedContrast(), 11);
  d->Destroy(1);
  b->Destroy(1);
  EXPECT_EQ(SavedContrast(), 22);
}

}  // namespace
}  // namespace fpsensor::testing
