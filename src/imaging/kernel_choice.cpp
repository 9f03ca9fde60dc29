// The CPU checks behind the kernel choice. Compiled without SSE2, like everything but the kernels.
#include <cpuid.h>

#include "imaging/vector_kernels.h"

namespace fpsensor::imaging {
namespace {

bool AskCpu() {
#if defined(__x86_64__)
  return true;  // part of the architecture
#else
  // Leaf 1, EDX bit 26. __get_cpuid also covers a CPU without the cpuid instruction.
  unsigned int eax = 0;
  unsigned int ebx = 0;
  unsigned int ecx = 0;
  unsigned int edx = 0;
  return __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (edx & bit_SSE2) != 0;
#endif
}

CpuidWords ReadCpuid() {
  CpuidWords cpu{};
  unsigned int eax = 0;
  unsigned int ebx = 0;
  unsigned int ecx = 0;
  unsigned int edx = 0;
  // 0 where the CPU has no cpuid instruction (a 486 or older): no leaf at all.
  cpu.maxLeaf = __get_cpuid_max(0, nullptr);
  if (cpu.maxLeaf >= 1 && __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0) {
    cpu.leaf1Ecx = ecx;
  }
  if (cpu.maxLeaf >= 7 && __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) != 0) {
    cpu.leaf7Ebx = ebx;
  }
  // xgetbv faults unless the OS has enabled it, which OSXSAVE reports.
  if ((cpu.leaf1Ecx & bit_OSXSAVE) != 0) {
    unsigned int low = 0;
    unsigned int high = 0;
    asm volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    cpu.xcr0 = (std::uint64_t{high} << 32) | low;
  }
  return cpu;
}

}  // namespace

bool RunsAvx2(const CpuidWords& cpu) {
  constexpr std::uint64_t kXmmYmmState = 0x6;
  return cpu.maxLeaf >= 7 && (cpu.leaf1Ecx & bit_OSXSAVE) != 0 && (cpu.leaf1Ecx & bit_AVX) != 0 &&
         (cpu.xcr0 & kXmmYmmState) == kXmmYmmState && (cpu.leaf7Ebx & bit_AVX2) != 0;
}

bool CpuHasSse2() {
  static const bool has = AskCpu();
  return has;
}

bool CpuHasAvx2() {
  static const bool has = RunsAvx2(ReadCpuid());
  return has;
}

Kernel ResolveKernel(Kernel requested) {
  if (requested == Kernel::kScalar || !CpuHasSse2()) {
    return Kernel::kScalar;
  }
  if (requested != Kernel::kVector && CpuHasAvx2()) {
    return Kernel::kAvx2;
  }
  return Kernel::kVector;
}

}  // namespace fpsensor::imaging
