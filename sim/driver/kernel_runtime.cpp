// What the C++ code of the driver needs from a runtime that the kernel does not have: allocation
// over the kernel's pool, the hooks the compiler calls, and global construction and destruction.
#define __INTRINSIC_DEFINED_InterlockedBitTestAndSet
#define __INTRINSIC_DEFINED_InterlockedBitTestAndReset
#include <wdm.h>

#include <cstddef>
#include <new>

#include "sim/driver/kernel_runtime.h"

namespace {

constexpr ULONG kPoolTag = 0x6D697346;  // "Fsim" as it shows in a pool dump

using AtExitFunction = void (*)();
constexpr int kMaxAtExit = 32;
// Zero-initialised data, not constructed: nothing here needs a constructor to run first.
AtExitFunction g_atExit[kMaxAtExit];
int g_atExitCount;

void* PoolAllocate(std::size_t size) {
  return ExAllocatePoolWithTag(NonPagedPool, size == 0 ? 1 : size, kPoolTag);
}

void PoolFree(void* p) {
  if (p != nullptr) {
    ExFreePoolWithTag(p, kPoolTag);
  }
}

}  // namespace

// A failed allocation gives nullptr; the code that allocates checks it.
void* operator new(std::size_t size) {
  return PoolAllocate(size);
}
void* operator new[](std::size_t size) {
  return PoolAllocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return PoolAllocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return PoolAllocate(size);
}
void operator delete(void* p) noexcept {
  PoolFree(p);
}
void operator delete[](void* p) noexcept {
  PoolFree(p);
}
void operator delete(void* p, std::size_t) noexcept {
  PoolFree(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  PoolFree(p);
}

// The tag object of the non-throwing forms of new, which the C++ library would define.
namespace std {
const nothrow_t nothrow{};
}  // namespace std

extern "C" {

// The linker's PE script frames the constructor list: -1, the entries, 0.
extern void (*__CTOR_LIST__[])();

int atexit(AtExitFunction f) {
  if (g_atExitCount == kMaxAtExit) {
    return -1;
  }
  g_atExit[g_atExitCount++] = f;
  return 0;
}

void __cxa_pure_virtual() {
  KeBugCheckEx(0xE0000001, 0, 0, 0, 0);
}

void __cxa_throw_bad_array_new_length() {
  KeBugCheckEx(0xE0000002, 0, 0, 0, 0);
}

}  // extern "C"

namespace fpsensor::sim::driver {

void RunGlobalConstructors() {
  for (int i = 1; __CTOR_LIST__[i] != nullptr; ++i) {
    __CTOR_LIST__[i]();
  }
}

void RunGlobalDestructors() {
  while (g_atExitCount > 0) {
    g_atExit[--g_atExitCount]();
  }
}

}  // namespace fpsensor::sim::driver
