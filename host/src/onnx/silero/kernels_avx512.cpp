// AVX-512F kernels. Built with -mavx512f -mavx2 -mfma for this file only; called only after
// selectedKernels() has checked the CPU.
#include <immintrin.h>

#include "kernels.h"
#include "vector_kernels.h"

namespace kestrawl::extensions::onnx::silero {
namespace {

// GCC 12 builds the unmasked forms of max, min, roundscale and scalef on an "undefined" register
// and then reports it as maybe-uninitialized; the all-lanes masked forms are the same
// instructions.
constexpr __mmask16 kAll = 0xFFFF;

struct Avx512 {
  using V = __m512;
  static constexpr std::size_t kLanes = 16;
  static constexpr std::size_t kAccumulators = 16;  // of 32 registers
  static V load(const float* p) { return _mm512_load_ps(p); }
  static V loadu(const float* p) { return _mm512_loadu_ps(p); }
  static void storeu(float* p, V v) { _mm512_storeu_ps(p, v); }
  static V set1(float v) { return _mm512_set1_ps(v); }
  static V zero() { return _mm512_setzero_ps(); }
  static V add(V a, V b) { return _mm512_add_ps(a, b); }
  static V sub(V a, V b) { return _mm512_sub_ps(a, b); }
  static V mul(V a, V b) { return _mm512_mul_ps(a, b); }
  static V div(V a, V b) { return _mm512_div_ps(a, b); }
  static V fmadd(V a, V b, V c) { return _mm512_fmadd_ps(a, b, c); }
  static V fnmadd(V a, V b, V c) { return _mm512_fnmadd_ps(a, b, c); }
  static V max(V a, V b) { return _mm512_mask_max_ps(b, kAll, a, b); }
  static V min(V a, V b) { return _mm512_mask_min_ps(b, kAll, a, b); }
  static V roundToNearest(V a) {
    return _mm512_mask_roundscale_ps(a, kAll, a, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  }
  static V scale2n(V a, V n) { return _mm512_mask_scalef_ps(a, kAll, a, n); }
};

}  // namespace

const Kernels& avx512Kernels() {
  static const Kernels kernels{"avx512", &VectorKernels<Avx512>::product, &VectorKernels<Avx512>::lstmCell};
  return kernels;
}

}  // namespace kestrawl::extensions::onnx::silero
