// The driver's own start and end of the C++ runtime: the kernel runs no global constructors and
// registers no destructors for a driver.
#pragma once

namespace fpsensor::sim::driver {

void RunGlobalConstructors();
void RunGlobalDestructors();

}  // namespace fpsensor::sim::driver
