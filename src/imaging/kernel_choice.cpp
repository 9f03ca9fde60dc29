// The CPU check behind the kernel choice. Compiled without SSE2, like everything but the kernels.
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

}  // namespace

bool CpuHasSse2() {
  static const bool has = AskCpu();
  return has;
}

Kernel ResolveKernel(Kernel requested) {
  if (requested == Kernel::kScalar || !CpuHasSse2()) {
    return Kernel::kScalar;
  }
  return Kernel::kVector;
}

}  // namespace fpsensor::imaging
