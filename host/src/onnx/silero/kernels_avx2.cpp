// AVX2 + FMA kernels. Built with -mavx2 -mfma for this file only; called only after
// selectedKernels() has checked the CPU.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "kernels.h"
#include "vector_exp.h"

namespace kestrawl::extensions::onnx::silero {
namespace {

// Sixteen registers hold at most eight accumulators next to the weights and the broadcast, so a
// panel is walked in slices of V vectors (8 floats each): all eight for one column, four for
// two, two for three or four.
template <std::size_t C>
constexpr std::size_t sliceVectors() {
  return C == 1 ? 8 : C == 2 ? 4 : 2;
}

inline void store(float* y, __m256 v, bool relu) {
  // max(0, v) keeps a NaN in v: the second operand is returned when one is NaN.
  _mm256_storeu_ps(y, relu ? _mm256_max_ps(_mm256_setzero_ps(), v) : v);
}

// One panel against one column, over the k listed in `index` (the non-zero inputs): the whole
// panel row in eight accumulators.
void sparsePanel(const float* w, const std::uint32_t* index, std::size_t count, const float* x, const float* bias,
                 bool relu, float* y) {
  __m256 acc[8];
  #pragma GCC unroll 8
  for (std::size_t v = 0; v < 8; ++v) acc[v] = _mm256_load_ps(bias + 8 * v);
  for (std::size_t j = 0; j < count; ++j) {
    const std::size_t k = index[j];
    const __m256 xk = _mm256_broadcast_ss(x + k);
    #pragma GCC unroll 8
    for (std::size_t v = 0; v < 8; ++v) acc[v] = _mm256_fmadd_ps(_mm256_load_ps(w + k * kPanel + 8 * v), xk, acc[v]);
  }
  #pragma GCC unroll 8
  for (std::size_t v = 0; v < 8; ++v) store(y + 8 * v, acc[v], relu);
}

template <std::size_t C>
void panel(const float* w, std::size_t len, const float* x, std::size_t xStride, const float* bias, bool relu,
           float* y, std::size_t yStride) {
  constexpr std::size_t V = sliceVectors<C>();
  for (std::size_t s = 0; s < kPanel; s += 8 * V) {
    __m256 acc[C][V];
    #pragma GCC unroll 8
    for (std::size_t c = 0; c < C; ++c)
      #pragma GCC unroll 8
      for (std::size_t v = 0; v < V; ++v) acc[c][v] = _mm256_load_ps(bias + s + 8 * v);
    for (std::size_t k = 0; k < len; ++k) {
      __m256 ws[V];
      #pragma GCC unroll 8
      for (std::size_t v = 0; v < V; ++v) ws[v] = _mm256_load_ps(w + k * kPanel + s + 8 * v);
      #pragma GCC unroll 4
      for (std::size_t c = 0; c < C; ++c) {
        const __m256 xc = _mm256_broadcast_ss(x + c * xStride + k);
        #pragma GCC unroll 8
        for (std::size_t v = 0; v < V; ++v) acc[c][v] = _mm256_fmadd_ps(ws[v], xc, acc[c][v]);
      }
    }
    #pragma GCC unroll 4
    for (std::size_t c = 0; c < C; ++c)
      #pragma GCC unroll 8
      for (std::size_t v = 0; v < V; ++v) store(y + c * yStride + s + 8 * v, acc[c][v], relu);
  }
}

void product(const float* w, std::size_t panels, std::size_t panelStride, std::size_t len, const float* x,
             std::size_t columns, std::size_t xStride, const float* bias, bool relu, float* y,
             std::size_t yStride) {
  if (columns == 1 && len <= kMaxSparse) {
    std::uint32_t index[kMaxSparse];
    const std::size_t count = nonzeroIndices(x, len, index);
    for (std::size_t p = 0; p < panels; ++p) {
      sparsePanel(w + p * panelStride, index, count, x, bias + p * kPanel, relu, y + p * kPanel);
    }
    return;
  }
  forColumns(columns, [&](auto c) {
    for (std::size_t p = 0; p < panels; ++p) {
      panel<decltype(c)::value>(w + p * panelStride, len, x, xStride, bias + p * kPanel, relu, y + p * kPanel,
                                yStride);
    }
  });
}

inline __m256 sigmoid(__m256 x) {
  const __m256 one = _mm256_set1_ps(1.0f);
  return _mm256_div_ps(one, _mm256_add_ps(one, exp256(_mm256_sub_ps(_mm256_setzero_ps(), x))));
}

inline __m256 tanh(__m256 x) {
  const __m256 one = _mm256_set1_ps(1.0f);
  return _mm256_sub_ps(one, _mm256_div_ps(_mm256_set1_ps(2.0f), _mm256_add_ps(exp256(_mm256_add_ps(x, x)), one)));
}

void lstmCell(const float* gates, const float* cPrev, std::size_t hidden, float* hOut, float* cOut) {
  for (std::size_t k = 0; k < hidden; k += 8) {
    const __m256 i = sigmoid(_mm256_loadu_ps(gates + k));
    const __m256 o = sigmoid(_mm256_loadu_ps(gates + hidden + k));
    const __m256 f = sigmoid(_mm256_loadu_ps(gates + 2 * hidden + k));
    const __m256 g = tanh(_mm256_loadu_ps(gates + 3 * hidden + k));
    const __m256 c = _mm256_fmadd_ps(f, _mm256_loadu_ps(cPrev + k), _mm256_mul_ps(i, g));
    _mm256_storeu_ps(cOut + k, c);
    _mm256_storeu_ps(hOut + k, _mm256_mul_ps(o, tanh(c)));
  }
}

}  // namespace

const Kernels& avx2Kernels() {
  static const Kernels kernels{"avx2", &product, &lstmCell};
  return kernels;
}

}  // namespace kestrawl::extensions::onnx::silero
