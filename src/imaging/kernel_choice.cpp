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

bool AskCpuForAvx2() {
#if defined(__x86_64__)
  // The runtime's check also asks whether the OS saves the 256-bit registers.
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
#else
  return false;  // the 32-bit build has no AVX2 kernel
#endif
}

}  // namespace

bool CpuHasSse2() {
  static const bool has = AskCpu();
  return has;
}

bool CpuHasAvx2() {
  static const bool has = AskCpuForAvx2();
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
