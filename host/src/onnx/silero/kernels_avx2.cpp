// AVX2 + FMA kernels. Built with -mavx2 -mfma for this file only; called only after
// selectedKernels() has checked the CPU.
#include <immintrin.h>

#include <cstddef>

#include "kernels.h"

namespace kestrawl::extensions::onnx::silero {
namespace {

// The fixed-count loops are unrolled (#pragma GCC unroll) so that the accumulator arrays live in
// registers rather than on the stack.

inline float horizontalSum(__m256 v) {
  const __m128 lo = _mm256_castps256_ps128(v);
  const __m128 hi = _mm256_extractf128_ps(v, 1);
  __m128 s = _mm_add_ps(lo, hi);
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_shuffle_ps(s, s, 0x55));
  return _mm_cvtss_f32(s);
}

// Two rows at a time, each with two accumulators per column: enough independent FMA chains to
// hide the FMA latency even for a single column (the LSTM's matrix-vector product).
template <std::size_t C>
void block(const float* w, std::size_t rows, std::size_t len, std::size_t wStride, const float* x,
           std::size_t xStride, float* y) {
  std::size_t r = 0;
  for (; r + 2 <= rows; r += 2) {
    const float* w0 = w + r * wStride;
    const float* w1 = w0 + wStride;
    __m256 acc[2][C][2];
    #pragma GCC unroll 4
    for (std::size_t i = 0; i < 2; ++i)
      #pragma GCC unroll 4
      for (std::size_t c = 0; c < C; ++c) acc[i][c][0] = acc[i][c][1] = _mm256_setzero_ps();
    for (std::size_t k = 0; k < len; k += 16) {
      const __m256 a0 = _mm256_loadu_ps(w0 + k), a1 = _mm256_loadu_ps(w0 + k + 8);
      const __m256 b0 = _mm256_loadu_ps(w1 + k), b1 = _mm256_loadu_ps(w1 + k + 8);
      #pragma GCC unroll 4
      for (std::size_t c = 0; c < C; ++c) {
        const __m256 x0 = _mm256_loadu_ps(x + c * xStride + k);
        const __m256 x1 = _mm256_loadu_ps(x + c * xStride + k + 8);
        acc[0][c][0] = _mm256_fmadd_ps(a0, x0, acc[0][c][0]);
        acc[0][c][1] = _mm256_fmadd_ps(a1, x1, acc[0][c][1]);
        acc[1][c][0] = _mm256_fmadd_ps(b0, x0, acc[1][c][0]);
        acc[1][c][1] = _mm256_fmadd_ps(b1, x1, acc[1][c][1]);
      }
    }
    #pragma GCC unroll 4
    for (std::size_t c = 0; c < C; ++c) {
      y[c * rows + r] = horizontalSum(_mm256_add_ps(acc[0][c][0], acc[0][c][1]));
      y[c * rows + r + 1] = horizontalSum(_mm256_add_ps(acc[1][c][0], acc[1][c][1]));
    }
  }
  for (; r < rows; ++r) {
    const float* w0 = w + r * wStride;
    __m256 acc[C][2];
    #pragma GCC unroll 4
    for (std::size_t c = 0; c < C; ++c) acc[c][0] = acc[c][1] = _mm256_setzero_ps();
    for (std::size_t k = 0; k < len; k += 16) {
      const __m256 a0 = _mm256_loadu_ps(w0 + k), a1 = _mm256_loadu_ps(w0 + k + 8);
      #pragma GCC unroll 4
      for (std::size_t c = 0; c < C; ++c) {
        acc[c][0] = _mm256_fmadd_ps(a0, _mm256_loadu_ps(x + c * xStride + k), acc[c][0]);
        acc[c][1] = _mm256_fmadd_ps(a1, _mm256_loadu_ps(x + c * xStride + k + 8), acc[c][1]);
      }
    }
    #pragma GCC unroll 4
    for (std::size_t c = 0; c < C; ++c) y[c * rows + r] = horizontalSum(_mm256_add_ps(acc[c][0], acc[c][1]));
  }
}

void rowsTimesColumns(const float* w, std::size_t rows, std::size_t len, std::size_t wStride,
                      const float* x, std::size_t columns, std::size_t xStride, float* y) {
  forColumns(columns, [&](auto c) { block<decltype(c)::value>(w, rows, len, wStride, x, xStride, y); });
}

}  // namespace

const Kernels& avx2Kernels() {
  static const Kernels kernels{"avx2", &rowsTimesColumns};
  return kernels;
}

}  // namespace kestrawl::extensions::onnx::silero
