/*
 * Replaces the process-wide operator new and delete with versions built on malloc and free, in
 * which a test can make an allocation fail on purpose. Each form of new ends in Allocate or
 * AllocateAligned, which ask CountAndDecide before calling malloc, so an injected failure looks
 * like malloc's own null. A test arms its thread, runs the code, then disarms it and reads the
 * count and the failure flag. This state is per thread, so other threads allocate normally.
 */
#include "failing_allocator.h"

#include <cstddef>
#include <cstdlib>
#include <new>

namespace fpsensor::testing {
namespace {

struct ThreadState {
  bool armed = false;
  // A depth rather than a flag, so exemptions can nest: with two alive it is 2, and the end of the
  // inner one leaves 1, still exempt.
  int exempt = 0;
  FailMode mode = FailMode::kOnce;
  std::uint64_t target = 0;
  std::uint64_t count = 0;
  bool failed = false;
};

// Constant-initialised, so reachable from the very first allocation of a thread.
thread_local constinit ThreadState t_state;

// True when this allocation is to fail.
bool CountAndDecide() {
  ThreadState& s = t_state;
  if (!s.armed || s.exempt > 0) {
    return false;
  }
  const std::uint64_t number = s.count++;
  // With target 2, allocations 0 and 1 succeed and 2 fails; number 3 succeeds for kOnce and fails
  // for kFromThenOn. The failed one is counted too.
  const bool fail = s.mode == FailMode::kOnce ? number == s.target : number >= s.target;
  s.failed = s.failed || fail;
  return fail;
}

void* Allocate(std::size_t size) {
  if (CountAndDecide()) {
    return nullptr;
  }
  // malloc(0) may return null, which would be taken for a failure.
  return std::malloc(size == 0 ? 1 : size);
}

// Over-aligned blocks keep malloc's own pointer just before the aligned address: the C libraries
// of both platforms free them with plain free then.
void* AllocateAligned(std::size_t size, std::size_t alignment) {
  if (CountAndDecide()) {
    return nullptr;
  }
  void* const raw = std::malloc(size + alignment + sizeof(void*));
  if (raw == nullptr) {
    return nullptr;
  }
  const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(raw) + sizeof(void*);
  // Rounds up, which needs a power of two: for alignment 64 and start 0x1018, 0x1057 with its low
  // six bits cleared is 0x1040. Starting one pointer past raw leaves room for the slot below.
  const std::uintptr_t aligned = (start + alignment - 1) & ~(std::uintptr_t{alignment} - 1);
  reinterpret_cast<void**>(aligned)[-1] = raw;
  return reinterpret_cast<void*>(aligned);
}

void FreeAligned(void* p) {
  if (p != nullptr) {
    std::free(static_cast<void**>(p)[-1]);
  }
}

void* AllocateOrThrow(std::size_t size, std::size_t alignment) {
  void* const p = alignment == 0 ? Allocate(size) : AllocateAligned(size, alignment);
  if (p == nullptr) {
    throw std::bad_alloc();
  }
  return p;
}

}  // namespace

void ArmAllocationFailure(std::uint64_t n, FailMode mode) {
  t_state.mode = mode;
  t_state.target = n;
  t_state.count = 0;
  t_state.failed = false;
  t_state.armed = true;
}

std::uint64_t DisarmAllocationFailure() {
  // The count and the failure flag last until the next arming, so AllocationFailed can still be
  // asked afterwards.
  t_state.armed = false;
  return t_state.count;
}

bool AllocationFailed() {
  return t_state.failed;
}

AllocationExempt::AllocationExempt() {
  ++t_state.exempt;
}

AllocationExempt::~AllocationExempt() {
  --t_state.exempt;
}

}  // namespace fpsensor::testing

using fpsensor::testing::Allocate;
using fpsensor::testing::AllocateAligned;
using fpsensor::testing::AllocateOrThrow;
using fpsensor::testing::FreeAligned;

constexpr std::size_t kPlain = 0;

void* operator new(std::size_t size) {
  return AllocateOrThrow(size, kPlain);
}
void* operator new[](std::size_t size) {
  return AllocateOrThrow(size, kPlain);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return Allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return Allocate(size);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
  return AllocateOrThrow(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return AllocateOrThrow(size, static_cast<std::size_t>(alignment));
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return AllocateAligned(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return AllocateAligned(size, static_cast<std::size_t>(alignment));
}

void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
// The aligned forms of new hand out a pointer inside malloc's block, which plain free must not be
// given.
void operator delete(void* p, std::align_val_t) noexcept {
  FreeAligned(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  FreeAligned(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  FreeAligned(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  FreeAligned(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  FreeAligned(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  FreeAligned(p);
}
