// The sensors attached to this Linux machine, as the tool announces them before it uses them.
#pragma once

#include "tools/host.h"

namespace fpsensor::tool {

// Looks at the attached sensors and says on stderr which ones the tool uses, and which it may not
// open for lack of permission (naming the device node and the udev rule that grants it). True
// when at least one can be opened: the library's own port then drives them. False with *error
// filled when sensors are attached but none may be opened; false with *error empty when none is
// attached at all.
bool AnnounceSystemSensors(HostError* error);

}  // namespace fpsensor::tool
