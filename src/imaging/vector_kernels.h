// The vector kernels of the imaging code, and the choice between them and the scalar ones.
//
// The SSE2 kernels live in vector_kernels_sse2.cpp, the only translation unit built with SSE2
// enabled in the 32-bit build; the AVX2 conversion kernel lives in vector_kernels_avx2.cpp, the
// only one built with AVX2, in both builds. Each file includes nothing but this header and the
// intrinsics, and uses no inline function or template with external linkage: the linker keeps one
// copy of each such function for the whole program, and an SSE2 or AVX2 copy kept for everyone
// would run on a CPU without it. So this header declares plain records and functions only, and the
// CPU check lives outside.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fpsensor::imaging {

enum class Kernel : std::uint8_t {
  kBest,    // the fastest kernel this build and CPU have
  kScalar,  // the scalar kernel everywhere
  kVector,  // the SSE2 kernels; falls back to the scalar ones on a CPU without SSE2
  // The AVX2 conversion kernel, with the SSE2 kernels for the statistics; falls back to kVector
  // where the CPU or its OS lacks AVX2.
  kAvx2,
};

// Whether this CPU runs SSE2 code (always on x86-64). Asks the CPU once per process.
bool CpuHasSse2();

// What the CPU says about AVX2 and the OS: the cpuid words that name it and the register-state
// mask the OS enables (XCR0, read with xgetbv, which exists only where OSXSAVE is set; 0 there).
struct CpuidWords {
  std::uint32_t maxLeaf;   // leaf 0, EAX
  std::uint32_t leaf1Ecx;  // leaf 1, ECX: OSXSAVE (bit 27), AVX (bit 28)
  std::uint32_t leaf7Ebx;  // leaf 7, subleaf 0, EBX: AVX2 (bit 5); 0 when maxLeaf < 7
  std::uint64_t xcr0;      // bits 1 and 2: the OS saves the XMM and YMM registers
};

// Whether code built with AVX2 runs: the CPU has AVX and AVX2, and the OS saves the 256-bit
// registers on a task switch (an OS that does not leaves them disabled, and AVX code faults).
bool RunsAvx2(const CpuidWords& cpu);

// Whether this CPU (and its OS) runs the AVX2 kernel. Asks once per process.
bool CpuHasAvx2();

// kScalar, kVector or kAvx2: the kernel a request gives on this CPU.
Kernel ResolveKernel(Kernel requested);

namespace sse2 {

// Eight output rows go through the conversion kernel together; the line averaging runs along a
// row, so neighbouring rows are independent.
inline constexpr std::uint32_t kBlockRows = 8;
inline constexpr std::uint32_t kWidth = 260;
inline constexpr std::uint32_t kHeight = 300;
// Samples in a block's sample-major scratch copy of its eight raw lines.
inline constexpr std::uint32_t kMaxTransposed = 528;

// A block's eight raw lines are transposed into the scratch copy covering samples
// first .. first + 16 x chunks - 1.
struct BlockSpan {
  std::uint16_t first;
  std::uint16_t chunks;
};

// At each sample index every row reads sample k or k + 1 of the scratch copy (the positions of
// eight neighbouring lines lie within one sample of each other), weighted by its own fraction.
// The weight of the second sample is 32,000 minus this one. Read with aligned loads.
struct alignas(16) BlockStep {
  std::uint16_t weightA[8];  // 32 x (1000 - fraction) of each row
};

struct BlockJob {
  const std::uint8_t* raw;
  std::uint8_t* out;
  std::uint32_t lines;         // raw lines to convert, at least kBlockRows
  std::uint32_t lineLength;    // bytes per raw line
  const BlockSpan* spans;      // one per block
  const std::uint16_t* lower;  // k - first, per block and sample index
  const BlockStep* steps;      // per block and sample index, 16-byte aligned
  const std::uint8_t* upper;   // eight per block and sample index: 0xFF where a row reads k + 1
  std::uint32_t mask;          // 0xFF to invert, else 0
  // factor = (scaleHigh x 2^16 + scaleLow) / 2^23
  std::uint16_t scaleHigh;
  std::uint16_t scaleLow;
  bool flip;
  bool averaging;
};

// Converts job.lines raw lines into the 260 x 300 image, corners not filled.
void ConvertBlocks(const BlockJob& job);

struct Sums {
  std::uint64_t sum;
  std::uint64_t squares;
};

// Sum and sum of squares of rows x columns bytes, row r starting at first + r x stride. Rows of
// up to 260,000 bytes.
Sums SumRows(const std::uint8_t* first, std::ptrdiff_t stride, std::int32_t rows,
             std::int32_t columns);

// The quality score's count of sharp steps: differences above 10 between pixel (r + 2, x) and
// (r, x) for even r below 2 x ((height - 1) / 2) and x a multiple of width / 28 (when height > 2
// and the multiple is not 0), and between (r, x) and (r, x - 2) for r a multiple of 8 and even
// x from 2 (when height > 0).
std::int32_t CountSharpSteps(const std::uint8_t* image, std::int32_t width, std::int32_t height);

}  // namespace sse2

namespace avx2 {

// The AVX2 conversion kernel takes sixteen output rows together (two lanes of eight): sixteen
// neighbouring lines lie within one sample of each other, so at each sample index every row
// reads sample k or k + 1 of the block's scratch copy, k shared by all sixteen.
inline constexpr std::uint32_t kBlockRows = 16;

// A row's weight of its first sample, 32 x (1000 - fraction), negated where the row reads
// sample k + 1 instead of k: the sign selects the samples and the magnitude weighs them. Read
// with aligned loads.
struct alignas(32) BlockStep {
  std::int16_t weightA[kBlockRows];
};

struct BlockJob {
  const std::uint8_t* raw;
  std::uint8_t* out;
  std::uint32_t lines;           // raw lines to convert, at least kBlockRows
  std::uint32_t lineLength;      // bytes per raw line
  const sse2::BlockSpan* spans;  // one per block of sixteen rows
  const std::uint16_t* lower;    // k - first, per block and sample index
  const BlockStep* steps;        // per block and sample index, 32-byte aligned
  std::uint32_t mask;            // 0xFF to invert, else 0
  // trunc(x * factor) = x * scaleWhole + ((x * scaleFraction) >> 16) for every x below 256;
  // scaleWhole is 1, or 2 with scaleFraction 0 (the factor 2.0)
  std::uint16_t scaleWhole;
  std::uint16_t scaleFraction;
  bool flip;
  bool averaging;
};

// Converts job.lines raw lines into the 260 x 300 image, corners not filled. Only to be called
// where CpuHasAvx2().
void ConvertBlocks(const BlockJob& job);

}  // namespace avx2
}  // namespace fpsensor::imaging
