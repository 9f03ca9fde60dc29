// Without a window system the dialog has no toolkit of its own: only one a host or test
// installed.
#include "ui/dialog_toolkit.h"

namespace fpsensor::ui {

namespace {
DialogToolkit* g_override = nullptr;
}

DialogToolkit* PlatformToolkit() {
  return g_override;
}

void SetToolkitOverride(DialogToolkit* toolkit) {
  g_override = toolkit;
}

}  // namespace fpsensor::ui
