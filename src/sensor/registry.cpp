/*
 * Keeps the listed sensor objects packed at the front of a fixed array, so positions below count_
 * are filled and the rest are null, and holds one dialog together with the function that frees it.
 * Lookups can therefore stop at count_. An object being destroyed leaves the table first and then
 * takes the shared dialog with it, even while other objects remain.
 */
#include "sensor/registry.h"

namespace fpsensor {
namespace {

constinit SensorRegistry g_registry;

}  // namespace

SensorRegistry& SensorRegistry::Instance() {
  return g_registry;
}

void SensorRegistry::Clear() {
  for (SensorDevice*& entry : objects_) {
    entry = nullptr;
  }
  count_ = 0;
}

bool SensorRegistry::Append(SensorDevice* object) {
  if (object == nullptr || Full()) {
    return false;
  }
  objects_[count_] = object;
  ++count_;
  return true;
}

bool SensorRegistry::Remove(const SensorDevice* object) {
  if (object == nullptr) {
    return false;
  }
  for (std::int32_t i = 0; i < count_; ++i) {
    if (objects_[i] == object) {
      // With three entries, removing position 0 moves 1 to 0 and 2 to 1; count_ drops to 2 and the
      // leftover copy at position 2 is nulled.
      for (std::int32_t j = i + 1; j < count_; ++j) {
        objects_[j - 1] = objects_[j];
      }
      --count_;
      objects_[count_] = nullptr;
      return true;
    }
  }
  return false;
}

bool SensorRegistry::Contains(const SensorDevice* object) const {
  if (object == nullptr) {
    return false;
  }
  for (std::int32_t i = 0; i < count_; ++i) {
    if (objects_[i] == object) {
      return true;
    }
  }
  return false;
}

SensorDevice* SensorRegistry::At(std::int32_t position) const {
  return position >= 0 && position < count_ ? objects_[position] : nullptr;
}

void SensorRegistry::OnObjectDestroyed(const SensorDevice* object) {
  Remove(object);
  DeleteSharedDialog();
}

void SensorRegistry::AdoptSharedDialog(ConfigDialog* dialog, DialogDeleter deleter) {
  // Adopting the dialog already held must not free it; only its deleter is replaced.
  if (dialog != dialog_) {
    DeleteSharedDialog();
  }
  dialog_ = dialog;
  dialog_deleter_ = dialog != nullptr ? deleter : nullptr;
}

void SensorRegistry::DeleteSharedDialog() {
  // Forget it first: the dialog's own teardown may reach the registry again.
  ConfigDialog* const dialog = dialog_;
  const DialogDeleter deleter = dialog_deleter_;
  dialog_ = nullptr;
  dialog_deleter_ = nullptr;
  if (dialog != nullptr && deleter != nullptr) {
    deleter(dialog);
  }
}

}  // namespace fpsensor
