// In the kernel an allocation that fails gives nullptr instead of throwing. The model and the
// synthetic finger allocate only when they are built, with the non-throwing forms; these tests
// make each of those allocations fail in turn and check that construction reports it (Ready)
// instead of writing through the null pointer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#include "sim/finger_source.h"
#include "sim/sim_model.h"

namespace {

// The non-throwing allocations since the count was armed, and which one is to fail (0: none).
struct NothrowFailure {
  bool armed = false;
  int made = 0;
  int failAt = 0;
};
NothrowFailure g_nothrow;

// Passes on to the throwing forms, which stay the runtime's own, so the matching operator delete
// (the runtime's too, or a sanitizer's) frees what they return.
void* NothrowAllocate(std::size_t size, bool array) {
  if (g_nothrow.armed && ++g_nothrow.made == g_nothrow.failAt) {
    return nullptr;
  }
  try {
    return array ? ::operator new[](size) : ::operator new(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// Arms the count for a scope.
class Counting {
 public:
  explicit Counting(int failAt) { g_nothrow = NothrowFailure{true, 0, failAt}; }
  ~Counting() { g_nothrow.armed = false; }
  Counting(const Counting&) = delete;
  Counting& operator=(const Counting&) = delete;
  int Made() const { return g_nothrow.made; }
};

}  // namespace

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return NothrowAllocate(size, false);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return NothrowAllocate(size, true);
}

namespace fpsensor::sim {
namespace {

// How many non-throwing allocations building one object makes, with none failing.
template <typename Build>
int AllocationsOf(Build build) {
  const Counting counting(0);
  build();
  return counting.Made();
}

TEST(AllocationFailure, EveryFailedAllocationOfTheModelLeavesItNotReady) {
  const int allocations = AllocationsOf([] { EXPECT_TRUE(SimModel(16).Ready()); });
  ASSERT_GE(allocations, 3) << "the model, its frames and its log";
  for (int failAt = 1; failAt <= allocations; ++failAt) {
    SCOPED_TRACE(failAt);
    const Counting counting(failAt);
    const SimModel model(16);
    EXPECT_FALSE(model.Ready());
  }
}

TEST(AllocationFailure, EveryFailedAllocationOfTheFingerLeavesItNotReadyAndBlank) {
  const int allocations = AllocationsOf([] { EXPECT_TRUE(FingerSource().Ready()); });
  ASSERT_GE(allocations, 3) << "the depth map, the drawing and the noise, besides scratch space";
  SensorState state;
  state.fingerByte = 1;
  state.registers[kRegExposureHigh] = 0;
  state.registers[kRegExposureLow] = 150;
  state.registers[kRegGain] = 30;
  std::vector<std::uint8_t> frame(kRawFrameSize);
  for (int failAt = 1; failAt <= allocations; ++failAt) {
    SCOPED_TRACE(failAt);
    const Counting counting(failAt);
    FingerSource finger;
    EXPECT_FALSE(finger.Ready());
    std::fill(frame.begin(), frame.end(), std::uint8_t{0xA5});
    finger.Render(frame.data(), frame.size(), state);
    EXPECT_EQ(std::count(frame.begin(), frame.end(), std::uint8_t{0}),
              static_cast<std::ptrdiff_t>(frame.size()));
    EXPECT_EQ(finger.Depth(kRawFrameSize / 2), 0);
    EXPECT_EQ(finger.DrawnDepth(FingerSource::kImageHeight / 2, FingerSource::kImageWidth / 2), 0);
  }
}

}  // namespace
}  // namespace fpsensor::sim
