// The transpose both vector kernels start from. Included only by vector_kernels_sse2.cpp and
// vector_kernels_avx2.cpp: each gets its own copy, built with its own instruction set, so the
// function has internal linkage (see vector_kernels.h).
#pragma once

#include <emmintrin.h>

#include "imaging/vector_kernels.h"

namespace fpsensor::imaging {
namespace {

// Eight raw lines, stride apart, become sample-major: 16 x chunks samples of eight bytes each.
inline void TransposeLines(const std::uint8_t* src, std::size_t stride, std::uint32_t chunks,
                           std::uint8_t* dst) {
  const auto load = [&](std::size_t r) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + r * stride));
  };
  for (std::uint32_t c = 0; c < chunks; ++c, src += 16, dst += 128) {
    const __m128i r0 = load(0);
    const __m128i r1 = load(1);
    const __m128i r2 = load(2);
    const __m128i r3 = load(3);
    const __m128i r4 = load(4);
    const __m128i r5 = load(5);
    const __m128i r6 = load(6);
    const __m128i r7 = load(7);
    const __m128i p01l = _mm_unpacklo_epi8(r0, r1);
    const __m128i p01h = _mm_unpackhi_epi8(r0, r1);
    const __m128i p23l = _mm_unpacklo_epi8(r2, r3);
    const __m128i p23h = _mm_unpackhi_epi8(r2, r3);
    const __m128i p45l = _mm_unpacklo_epi8(r4, r5);
    const __m128i p45h = _mm_unpackhi_epi8(r4, r5);
    const __m128i p67l = _mm_unpacklo_epi8(r6, r7);
    const __m128i p67h = _mm_unpackhi_epi8(r6, r7);
    const __m128i q0 = _mm_unpacklo_epi16(p01l, p23l);  // samples 0 to 3, rows 0 to 3
    const __m128i q1 = _mm_unpackhi_epi16(p01l, p23l);
    const __m128i q2 = _mm_unpacklo_epi16(p01h, p23h);
    const __m128i q3 = _mm_unpackhi_epi16(p01h, p23h);
    const __m128i q4 = _mm_unpacklo_epi16(p45l, p67l);  // samples 0 to 3, rows 4 to 7
    const __m128i q5 = _mm_unpackhi_epi16(p45l, p67l);
    const __m128i q6 = _mm_unpacklo_epi16(p45h, p67h);
    const __m128i q7 = _mm_unpackhi_epi16(p45h, p67h);
    __m128i* out = reinterpret_cast<__m128i*>(dst);
    _mm_store_si128(out + 0, _mm_unpacklo_epi32(q0, q4));
    _mm_store_si128(out + 1, _mm_unpackhi_epi32(q0, q4));
    _mm_store_si128(out + 2, _mm_unpacklo_epi32(q1, q5));
    _mm_store_si128(out + 3, _mm_unpackhi_epi32(q1, q5));
    _mm_store_si128(out + 4, _mm_unpacklo_epi32(q2, q6));
    _mm_store_si128(out + 5, _mm_unpackhi_epi32(q2, q6));
    _mm_store_si128(out + 6, _mm_unpacklo_epi32(q3, q7));
    _mm_store_si128(out + 7, _mm_unpackhi_epi32(q3, q7));
  }
}

}  // namespace
}  // namespace fpsensor::imaging
