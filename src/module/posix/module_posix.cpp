// The shared library's load and unload hooks: the registry's part in module load and unload.
//
// They run at dlopen and dlclose, and at exit. Unlike a Windows process exit, exit() leaves the
// other threads running until the very end, so a finger monitor still stops and joins normally
// and every leftover object is destroyed, newest first, writing its settings. The simulator that
// FPSENSOR_SIMULATOR asks for is installed at load, before any host call, and removed last.
#include "sensor/exports.h"
#include "sim/environment_simulator.h"

namespace {

__attribute__((constructor)) void LibraryLoaded() {
  fpsensor::ModuleLoaded();
  fpsensor::sim::StartEnvironmentSimulator();
}

__attribute__((destructor)) void LibraryUnloading() {
  fpsensor::DestroyLeftoverSensors(fpsensor::UnloadKind::kLibraryUnload);
  fpsensor::sim::StopEnvironmentSimulator();
}

}  // namespace
