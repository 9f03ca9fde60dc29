/*
 * Checks the two promises of AlignedArray: storage that starts zero-filled on the requested
 * boundary, and value semantics. The first is tried on many live arrays of several element types
 * and sizes, the second by following contents and storage addresses through copies and moves.
 */
#include "imaging/aligned_array.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace fpsensor::imaging {
namespace {

// Byte members give this type an alignment of 1, so the 16-byte boundary can come only from the
// array's Align argument.
struct Block {
  std::uint8_t bytes[48];
};

template <std::size_t Align>
bool Aligned(const void* p) {
  return reinterpret_cast<std::uintptr_t>(p) % Align == 0;
}

// Allocations of odd sizes in between leave the heap handing out addresses of every alignment it
// can; each array must still start on its boundary, zero-filled.
template <typename T, std::size_t Align>
void CheckManyArrays() {
  // Everything stays alive until the end, so the heap cannot keep handing back the same block.
  std::vector<AlignedArray<T, Align>> arrays;
  std::vector<std::unique_ptr<std::uint8_t[]>> spacers;
  for (std::size_t i = 0; i < 200; ++i) {
    spacers.push_back(std::make_unique<std::uint8_t[]>(1 + i % 13));
    // 37 and 300 share no factor, so all 200 counts differ, within 1 to 300; i = 9 gives 34.
    const std::size_t count = 1 + (i * 37) % 300;
    arrays.emplace_back(count);
    // Taken after emplace_back, since growth of the vector would invalidate an earlier reference.
    const AlignedArray<T, Align>& a = arrays.back();
    ASSERT_EQ(a.size(), count);
    ASSERT_TRUE(Aligned<Align>(a.data())) << "array " << i << " of " << count;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(a.data());
    for (std::size_t b = 0; b < count * sizeof(T); ++b) {
      ASSERT_EQ(bytes[b], 0) << "array " << i << " byte " << b;
    }
  }
}

TEST(AlignedArrayTest, EveryArrayStartsOnItsBoundary) {
  // A failed ASSERT leaves only the helper, so the remaining types are still checked.
  CheckManyArrays<std::uint16_t, 16>();
  CheckManyArrays<Block, 16>();
  CheckManyArrays<std::uint8_t, 64>();
}

TEST(AlignedArrayTest, CopiesOwnTheirElementsAndMovesTakeThem) {
  AlignedArray<std::uint32_t, 16> a(37);
  for (std::size_t i = 0; i < a.size(); ++i) {
    a[i] = static_cast<std::uint32_t>(i * 3 + 1);
  }
  AlignedArray<std::uint32_t, 16> copy(a);
  // Starts with a different size, so the assignment has to replace the storage size as well as the
  // contents.
  AlignedArray<std::uint32_t, 16> assigned(5);
  assigned = a;
  a[0] = 999;  // the copies do not see it
  for (const auto* c : {&copy, &assigned}) {
    ASSERT_EQ(c->size(), 37U);
    EXPECT_TRUE(Aligned<16>(c->data()));
    EXPECT_NE(c->data(), a.data());
    for (std::size_t i = 0; i < c->size(); ++i) {
      EXPECT_EQ((*c)[i], i * 3 + 1) << i;
    }
  }
  const std::uint32_t* storage = copy.data();
  AlignedArray<std::uint32_t, 16> moved(std::move(copy));
  EXPECT_EQ(moved.data(), storage);
  EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): a moved-from array is empty
  assigned = AlignedArray<std::uint32_t, 16>();
  EXPECT_TRUE(assigned.empty());
  EXPECT_EQ(assigned.data(), nullptr);
}

}  // namespace
}  // namespace fpsensor::imaging
