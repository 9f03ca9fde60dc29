// The two exported entry points and the registry's part in module load and unload. Nothing may
// throw across them: the host may not be built with the same compiler, or with exceptions at all.
#include "sensor/exports.h"

#include <cstdint>
#include <new>

#include "fpsensor.h"
#include "sensor/registry.h"
#include "sensor/sensor_device.h"
#include "sensor/slot_guard.h"

namespace fpsensor {
namespace {

// The registered object that sensor points at, or null. Compares as ISensor pointers, so an
// address that is not one of ours is never converted to a SensorDevice.
SensorDevice* FindRegistered(const ISensor* sensor) {
  const SensorRegistry& registry = SensorRegistry::Instance();
  for (std::int32_t i = 0; i < registry.Count(); ++i) {
    SensorDevice* const object = registry.At(i);
    if (static_cast<const ISensor*>(object) == sensor) {
      return object;
    }
  }
  return nullptr;
}

}  // namespace

void ModuleLoaded() {
  SensorRegistry::Instance().Clear();
}

void DestroyLeftoverSensors(UnloadKind kind, LeftoverObserver observer, void* context) {
  SensorRegistry& registry = SensorRegistry::Instance();
  // Each step takes the newest entry off the end, so no entry moves.
  while (registry.Count() > 0) {
    SensorDevice* const object = registry.At(registry.Count() - 1);
    if (kind == UnloadKind::kProcessExit && object->MonitorRunning()) {
      // Its settings need neither the channel nor the thread, which are left alone.
      object->SaveSettings();
      registry.Remove(object);
      continue;
    }
    if (observer != nullptr) {
      observer(object, context);
    }
    DestroyISensor(object);
  }
}

}  // namespace fpsensor

using fpsensor::SensorDevice;
using fpsensor::SensorRegistry;

extern "C" std::int32_t FPSENSOR_CALL CreateISensor(std::int32_t /*argument*/, ISensor** result) {
  if (result == nullptr) {
    return kResultCannotCreate;
  }
  *result = nullptr;
  SensorRegistry& registry = SensorRegistry::Instance();
  // Refused before anything is made: a 101st object never exists, even for a moment.
  if (registry.Full()) {
    return kResultCannotCreate;
  }
  // Null also when a member's allocation failed inside the constructor.
  SensorDevice* const object =
      fpsensor::Guarded(nullptr, [] { return new (std::nothrow) SensorDevice(); });
  if (object == nullptr) {
    return kResultCannotCreate;
  }
  registry.Append(object);
  *result = object;
  return kResultOk;
}

extern "C" std::int32_t FPSENSOR_CALL DestroyISensor(ISensor* sensor) {
  // Only objects made here are destroyed: anything else (null, already destroyed, never ours)
  // is left alone rather than called through an unknown table.
  SensorDevice* const object = fpsensor::FindRegistered(sensor);
  if (object == nullptr) {
    return kResultOk;
  }
  SensorRegistry::Instance().Remove(object);
  // Slot 0, which frees the object too. Destruction reports nothing; an exception must still not
  // reach the host.
  static_cast<void>(fpsensor::Guarded(false, [object] {
    static_cast<ISensor*>(object)->Destroy(1);
    return true;
  }));
  return kResultOk;
}
