// SensorRegistry: the module-wide table of live sensor objects, in creation order and without
// gaps, and the owner of the module's one shared configuration dialog. Its only duty towards the
// objects is that unloading the module destroys whatever a host forgot.
//
// It lives in static storage, is constant-initialised and trivially destructible, so it is valid
// before any other initialisation runs and still valid while the module is being unloaded, after
// the ordinary static destructors. It takes no lock: hosts create and destroy objects from one
// thread, and module load and unload run under the loader's own serialisation.
#pragma once

#include <cstdint>

namespace fpsensor {

class SensorDevice;
class ConfigDialog;

class SensorRegistry {
 public:
  static constexpr std::int32_t kCapacity = 100;

  // Frees a dialog made by whoever adopted it: the registry cannot see the dialog's class.
  using DialogDeleter = void (*)(ConfigDialog* dialog);

  static SensorRegistry& Instance();

  constexpr SensorRegistry() = default;
  SensorRegistry(const SensorRegistry&) = delete;
  SensorRegistry& operator=(const SensorRegistry&) = delete;

  // Module load: no objects. The dialog is left as it is.
  void Clear();

  // Appends after the newest object. False, and nothing written, when the table is full.
  bool Append(SensorDevice* object);
  // Takes the object out and closes the gap, keeping the order. False when it is not there
  // (null never is).
  bool Remove(const SensorDevice* object);
  bool Contains(const SensorDevice* object) const;
  std::int32_t Count() const { return count_; }
  bool Full() const { return count_ >= kCapacity; }
  // The object at position 0 (oldest) to Count() - 1 (newest); null outside that range.
  SensorDevice* At(std::int32_t position) const;

  // Called by every sensor object's destructor: takes the object out if it is still listed (a
  // host that ran slot 0 itself, as `delete` does with Microsoft's compiler, leaves no dangling
  // entry behind) and deletes the shared dialog.
  void OnObjectDestroyed(const SensorDevice* object);

  // The shared dialog. Adopting one deletes the one held before, if it is another.
  void AdoptSharedDialog(ConfigDialog* dialog, DialogDeleter deleter);
  ConfigDialog* SharedDialog() const { return dialog_; }
  // Deletes the dialog, if there is one, and forgets it.
  void DeleteSharedDialog();

 private:
  SensorDevice* objects_[kCapacity] = {};
  std::int32_t count_ = 0;
  ConfigDialog* dialog_ = nullptr;
  DialogDeleter dialog_deleter_ = nullptr;
};

}  // namespace fpsensor
