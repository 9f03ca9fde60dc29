// The DLL's entry point: the registry's part in module load and unload.
//
// Unload runs inside DllMain, under the loader lock, and the two ways it comes differ:
// - FreeLibrary (reserved is null): every other thread still runs. Leftover objects are
//   destroyed newest first, as usual. A running finger monitor is asked to stop and leaves our
//   code after its current poll, but the thread cannot finish exiting while this thread holds
//   the loader lock, so its join never succeeds: the stop waits out the short limit of that join
//   and forgets the thread, which by then waits in the loader, outside our code, and finishes
//   exiting by itself once the lock is free. Unload is slower by that much but does not hang,
//   and no thread is left to run code that is about to be unmapped.
// - Process exit (reserved is not null): the system has already ended every other thread,
//   wherever it stood. A monitor thread may have died holding the channel's lock, so an object
//   whose monitor was running only writes its settings and is left to the system rather than
//   destroyed, so the exit cannot hang on that lock. The other objects are destroyed; all write
//   their settings, newest first.
// The simulator that FPSENSOR_SIMULATOR asks for is installed at load, before any host call. It
// is removed after a FreeLibrary's leftovers are gone; at process exit it is left to the system,
// as a dead monitor thread may have held its lock.
#include <windows.h>

#include "sensor/exports.h"
#include "sim/environment_simulator.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE /*instance*/, DWORD reason, LPVOID reserved) {
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      fpsensor::ModuleLoaded();
      fpsensor::sim::StartEnvironmentSimulator();
      break;
    case DLL_PROCESS_DETACH:
      fpsensor::DestroyLeftoverSensors(reserved != nullptr ? fpsensor::UnloadKind::kProcessExit
                                                           : fpsensor::UnloadKind::kLibraryUnload);
      if (reserved == nullptr) {
        fpsensor::sim::StopEnvironmentSimulator();
      }
      break;
    default:
      break;
  }
  return TRUE;
}
