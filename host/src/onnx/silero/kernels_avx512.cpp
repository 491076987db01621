// AVX-512F kernels. Built with -mavx512f -mavx2 -mfma for this file only; called only after
// selectedKernels() has checked the CPU.
#include <immintrin.h>

#include <cstddef>

#include "kernels.h"

namespace kestrawl::extensions::onnx::silero {
namespace {

// The fixed-count loops are unrolled (#pragma GCC unroll) so that the accumulator arrays live in
// registers rather than on the stack.

// _mm512_reduce_add_ps, _mm512_castps512_ps256 and _mm512_extractf64x4_pd all go through an
// "undefined" register that GCC 12 reports as maybe-uninitialized; a store and two 256-bit loads
// do the same once per dot product.
inline float horizontalSum(__m512 v) {
  alignas(64) float lanes[16];
  _mm512_store_ps(lanes, v);
  const __m256 s8 = _mm256_add_ps(_mm256_load_ps(lanes), _mm256_load_ps(lanes + 8));
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(s8), _mm256_extractf128_ps(s8, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_shuffle_ps(s, s, 0x55));
  return _mm_cvtss_f32(s);
}

// Four rows at a time: one weight load feeds up to four columns, and even a single column has
// four independent FMA chains.
template <std::size_t C>
void block(const float* w, std::size_t rows, std::size_t len, std::size_t wStride, const float* x,
           std::size_t xStride, float* y) {
  std::size_t r = 0;
  for (; r + 4 <= rows; r += 4) {
    __m512 acc[4][C];
    #pragma GCC unroll 4
    for (std::size_t i = 0; i < 4; ++i)
      #pragma GCC unroll 4
      for (std::size_t c = 0; c < C; ++c) acc[i][c] = _mm512_setzero_ps();
    for (std::size_t k = 0; k < len; k += 16) {
      __m512 xs[C];
      #pragma GCC unroll 4
      for (std::size_t c = 0; c < C; ++c) xs[c] = _mm512_loadu_ps(x + c * xStride + k);
      #pragma GCC unroll 4
      for (std::size_t i = 0; i < 4; ++i) {
        const __m512 a = _mm512_loadu_ps(w + (r + i) * wStride + k);
        #pragma GCC unroll 4
        for (std::size_t c = 0; c < C; ++c) acc[i][c] = _mm512_fmadd_ps(a, xs[c], acc[i][c]);
      }
    }
    #pragma GCC unroll 4
    for (std::size_t i = 0; i < 4; ++i)
      #pragma GCC unroll 4
      for (std::size_t c = 0; c < C; ++c) y[c * rows + r + i] = horizontalSum(acc[i][c]);
  }
  for (; r < rows; ++r) {
    __m512 acc[C];
    #pragma GCC unroll 4
    for (std::size_t c = 0; c < C; ++c) acc[c] = _mm512_setzero_ps();
    for (std::size_t k = 0; k < len; k += 16) {
      const __m512 a = _mm512_loadu_ps(w + r * wStride + k);
      #pragma GCC unroll 4
      for (std::size_t c = 0; c < C; ++c)
        acc[c] = _mm512_fmadd_ps(a, _mm512_loadu_ps(x + c * xStride + k), acc[c]);
    }
    #pragma GCC unroll 4
    for (std::size_t c = 0; c < C; ++c) y[c * rows + r] = horizontalSum(acc[c]);
  }
}

void rowsTimesColumns(const float* w, std::size_t rows, std::size_t len, std::size_t wStride,
                      const float* x, std::size_t columns, std::size_t xStride, float* y) {
  forColumns(columns, [&](auto c) { block<decltype(c)::value>(w, rows, len, wStride, x, xStride, y); });
}

}  // namespace

const Kernels& avx512Kernels() {
  static const Kernels kernels{"avx512", &rowsTimesColumns};
  return kernels;
}

}  // namespace kestrawl::extensions::onnx::silero
