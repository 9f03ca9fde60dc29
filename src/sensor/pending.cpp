#include <new>

#include "sensor/registry.h"
#include "sensor/sensor_device.h"
#include "ui/config_dialog.h"
#include "ui/dialog_toolkit.h"

namespace fpsensor {

namespace {

void DeleteDialog(ConfigDialog* dialog) {
  delete dialog;
}

}  // namespace

std::int32_t SensorDevice::Configure(std::int32_t /*unused*/) {
  return Slot([&] { return ConfigureBody(); });
}

std::int32_t SensorDevice::ConfigureBody() {
  // No monitor thread may touch the device or post while the dialog is open.
  const bool monitorRan = MonitorRunning();
  StopMonitor();
  // Whatever the dialog throws ends its run as a failure here, so the monitor still comes back.
  const std::int32_t result = Guarded(kResultFailed, [&]() -> std::int32_t {
    // Without a window system there is nothing to show the dialog with: as if it could not be
    // made.
    ui::DialogToolkit* const toolkit = ui::PlatformToolkit();
    if (toolkit == nullptr) {
      return kResultFailed;
    }
    SensorRegistry& registry = SensorRegistry::Instance();
    if (registry.SharedDialog() == nullptr) {
      if (auto* const made = new (std::nothrow) ConfigDialog; made != nullptr) {
        registry.AdoptSharedDialog(made, DeleteDialog);
      }
    }
    ConfigDialog* const dialog = registry.SharedDialog();
    if (dialog == nullptr) {
      return kResultFailed;
    }
    dialog->BindSensor(this);
    // OK and Cancel alike end a run that worked.
    static_cast<void>(dialog->DoModal(*toolkit));
    return kResultOk;
  });
  if (monitorRan) {
    StartMonitor();
  }
  return Record(result);
}

}  // namespace fpsensor
