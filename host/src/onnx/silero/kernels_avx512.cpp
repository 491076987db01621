// AVX-512F kernels. Built with -mavx512f -mavx2 -mfma for this file only; called only after
// selectedKernels() has checked the CPU.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "kernels.h"
#include "vector_exp.h"

namespace kestrawl::extensions::onnx::silero {
namespace {

constexpr std::size_t kVectors = kPanel / 16;  // one panel row group is four vectors

inline void store(float* y, __m512 v, bool relu) {
  // max(0, v) keeps a NaN in v: the second operand is returned when one is NaN.
  _mm512_storeu_ps(y, relu ? max512(_mm512_setzero_ps(), v) : v);
}

// One panel against one column, over the k listed in `index` (the non-zero inputs), alternating
// two accumulator sets so that eight FMA chains hide the FMA latency.
void sparsePanel(const float* w, const std::uint32_t* index, std::size_t count, const float* x, const float* bias,
                 bool relu, float* y) {
  __m512 even[kVectors], odd[kVectors];
  #pragma GCC unroll 4
  for (std::size_t v = 0; v < kVectors; ++v) {
    even[v] = _mm512_load_ps(bias + 16 * v);
    odd[v] = _mm512_setzero_ps();
  }
  std::size_t j = 0;
  for (; j + 2 <= count; j += 2) {
    const std::size_t k0 = index[j], k1 = index[j + 1];
    const __m512 x0 = _mm512_set1_ps(x[k0]);
    const __m512 x1 = _mm512_set1_ps(x[k1]);
    #pragma GCC unroll 4
    for (std::size_t v = 0; v < kVectors; ++v) {
      even[v] = _mm512_fmadd_ps(_mm512_load_ps(w + k0 * kPanel + 16 * v), x0, even[v]);
      odd[v] = _mm512_fmadd_ps(_mm512_load_ps(w + k1 * kPanel + 16 * v), x1, odd[v]);
    }
  }
  if (j < count) {
    const std::size_t k0 = index[j];
    const __m512 x0 = _mm512_set1_ps(x[k0]);
    #pragma GCC unroll 4
    for (std::size_t v = 0; v < kVectors; ++v) even[v] = _mm512_fmadd_ps(_mm512_load_ps(w + k0 * kPanel + 16 * v), x0, even[v]);
  }
  #pragma GCC unroll 4
  for (std::size_t v = 0; v < kVectors; ++v) store(y + 16 * v, _mm512_add_ps(even[v], odd[v]), relu);
}

// One panel against C columns: kVectors x C accumulators in registers, one weight load feeding C
// FMAs.
template <std::size_t C>
void panel(const float* w, std::size_t len, const float* x, std::size_t xStride, const float* bias, bool relu,
           float* y, std::size_t yStride) {
  __m512 acc[C][kVectors];
  #pragma GCC unroll 4
  for (std::size_t c = 0; c < C; ++c)
    #pragma GCC unroll 4
    for (std::size_t v = 0; v < kVectors; ++v) acc[c][v] = _mm512_load_ps(bias + 16 * v);
  for (std::size_t k = 0; k < len; ++k) {
    __m512 ws[kVectors];
    #pragma GCC unroll 4
    for (std::size_t v = 0; v < kVectors; ++v) ws[v] = _mm512_load_ps(w + k * kPanel + 16 * v);
    #pragma GCC unroll 4
    for (std::size_t c = 0; c < C; ++c) {
      const __m512 xc = _mm512_set1_ps(x[c * xStride + k]);
      #pragma GCC unroll 4
      for (std::size_t v = 0; v < kVectors; ++v) acc[c][v] = _mm512_fmadd_ps(ws[v], xc, acc[c][v]);
    }
  }
  #pragma GCC unroll 4
  for (std::size_t c = 0; c < C; ++c)
    #pragma GCC unroll 4
    for (std::size_t v = 0; v < kVectors; ++v) store(y + c * yStride + 16 * v, acc[c][v], relu);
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

inline __m512 sigmoid(__m512 x) {
  const __m512 one = _mm512_set1_ps(1.0f);
  return _mm512_div_ps(one, _mm512_add_ps(one, exp512(_mm512_sub_ps(_mm512_setzero_ps(), x))));
}

inline __m512 tanh(__m512 x) {
  const __m512 one = _mm512_set1_ps(1.0f);
  return _mm512_sub_ps(one, _mm512_div_ps(_mm512_set1_ps(2.0f), _mm512_add_ps(exp512(_mm512_add_ps(x, x)), one)));
}

void lstmCell(const float* gates, const float* cPrev, std::size_t hidden, float* hOut, float* cOut) {
  for (std::size_t k = 0; k < hidden; k += 16) {
    const __m512 i = sigmoid(_mm512_loadu_ps(gates + k));
    const __m512 o = sigmoid(_mm512_loadu_ps(gates + hidden + k));
    const __m512 f = sigmoid(_mm512_loadu_ps(gates + 2 * hidden + k));
    const __m512 g = tanh(_mm512_loadu_ps(gates + 3 * hidden + k));
    const __m512 c = _mm512_fmadd_ps(f, _mm512_loadu_ps(cPrev + k), _mm512_mul_ps(i, g));
    _mm512_storeu_ps(cOut + k, c);
    _mm512_storeu_ps(hOut + k, _mm512_mul_ps(o, tanh(c)));
  }
}

}  // namespace

const Kernels& avx512Kernels() {
  static const Kernels kernels{"avx512", &product, &lstmCell};
  return kernels;
}

}  // namespace kestrawl::extensions::onnx::silero
