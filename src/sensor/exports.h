// The module's side of the entry points: what loading and unloading the module does to the
// registry. CreateISensor and DestroyISensor themselves are declared in fpsensor.h.
#pragma once

namespace fpsensor {

class SensorDevice;

enum class UnloadKind {
  // The host unloads the library; every other thread of the process still runs.
  kLibraryUnload,
  // The process is ending; on Windows every other thread is already gone by then.
  kProcessExit,
};

// Sees each leftover object just before it is destroyed; lets tests follow the steps.
using LeftoverObserver = void (*)(SensorDevice* object, void* context);

// Module load: the registry starts empty.
void ModuleLoaded();

// Module unload: destroys the objects the host left, newest first, through DestroyISensor, so
// each writes its settings as it goes.
//
// At process exit an object whose finger monitor was running is not destroyed: its monitor
// thread was ended wherever it stood and may have left the channel's lock taken, so destroying
// the object could wait forever and hang the exit. Its settings are written all the same (that
// needs neither the channel nor the thread), in its turn, and it is taken off the registry and
// left to the system.
void DestroyLeftoverSensors(UnloadKind kind, LeftoverObserver observer = nullptr,
                            void* context = nullptr);

}  // namespace fpsensor
