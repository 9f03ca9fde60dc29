// A replacement of the global allocator (every form of operator new and delete) that can fail one
// chosen allocation, or every one from it on, made on the armed thread. Link it into a test
// executable of its own: the replacement is process-wide.
#pragma once

#include <cstdint>

namespace fpsensor::testing {

enum class FailMode {
  kOnce,        // only allocation number n fails; later ones succeed again
  kFromThenOn,  // allocation n and every later one fail, as when memory has run out
};

// Arms the calling thread: its allocations are counted from 0, and number n fails (a throwing
// form throws std::bad_alloc, a nothrow form gives null).
void ArmAllocationFailure(std::uint64_t n, FailMode mode);
// Disarms the calling thread; the number of allocations it counted since it was armed.
std::uint64_t DisarmAllocationFailure();
// Whether any allocation failed since the thread was armed.
bool AllocationFailed();

// While one exists, the calling thread's allocations are neither counted nor failed: for the test's
// own stand-ins (the simulator, the clock) that the library calls.
class AllocationExempt {
 public:
  AllocationExempt();
  ~AllocationExempt();
  AllocationExempt(const AllocationExempt&) = delete;
  AllocationExempt& operator=(const AllocationExempt&) = delete;
};

}  // namespace fpsensor::testing
