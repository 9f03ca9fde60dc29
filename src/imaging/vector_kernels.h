// The vector kernels of the imaging code, and the choice between them and the scalar ones.
//
// The SSE2 kernels live in vector_kernels_sse2.cpp, the only translation unit built with SSE2
// enabled in the 32-bit build; the AVX2 conversion kernel, 64-bit build only, lives in
// vector_kernels_avx2.cpp, the only one built with AVX2. Each file includes nothing but this
// header, vector_transpose.h and the intrinsics, and uses no inline function or template with
// external linkage: the linker keeps one copy of each such function for the whole program, and an
// SSE2 copy kept for everyone would run on a CPU without it. So this header declares plain records
// and functions only, and the CPU check lives outside.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fpsensor::imaging {

enum class Kernel : std::uint8_t {
  kBest,    // the fastest kernel this build and CPU have
  kScalar,  // the scalar kernel everywhere
  kVector,  // the SSE2 kernels; falls back to the scalar ones on a CPU without SSE2
  // The AVX2 conversion kernel, with the SSE2 kernels for the statistics; falls back to kVector
  // where the CPU or the build (the 32-bit one carries no AVX2 code) lacks it.
  kAvx2,
};

// Whether this CPU runs SSE2 code (always on x86-64). Asks the CPU once per process.
bool CpuHasSse2();

// Whether this build has the AVX2 kernel and this CPU (and its OS) runs it. Asks once per process.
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
// The weight of the second sample is 32,000 minus this one. Read with aligned loads. The AVX2
// kernel reads only the first two of each block: a line's positions advance by a fixed step, so
// the rest follow from those.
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

// What sse2::ConvertBlocks does, from the same tables, sixteen rows at a time. Only in the 64-bit
// build, and only to be called where CpuHasAvx2().
void ConvertBlocks(const sse2::BlockJob& job);

}  // namespace avx2
}  // namespace fpsensor::imaging
