// AVX2 + FMA kernels. Built with -mavx2 -mfma for this file only; called only after
// selectedKernels() has checked the CPU.
#include <immintrin.h>

#include "kernels.h"
#include "vector_kernels.h"

namespace kestrawl::extensions::onnx::silero {
namespace {

struct Avx2 {
  using V = __m256;
  static constexpr std::size_t kLanes = 8;
  static constexpr std::size_t kAccumulators = 8;  // of 16 registers
  static V load(const float* p) { return _mm256_load_ps(p); }
  static V loadu(const float* p) { return _mm256_loadu_ps(p); }
  static void storeu(float* p, V v) { _mm256_storeu_ps(p, v); }
  static V set1(float v) { return _mm256_set1_ps(v); }
  static V zero() { return _mm256_setzero_ps(); }
  static V add(V a, V b) { return _mm256_add_ps(a, b); }
  static V sub(V a, V b) { return _mm256_sub_ps(a, b); }
  static V mul(V a, V b) { return _mm256_mul_ps(a, b); }
  static V div(V a, V b) { return _mm256_div_ps(a, b); }
  static V fmadd(V a, V b, V c) { return _mm256_fmadd_ps(a, b, c); }
  static V fnmadd(V a, V b, V c) { return _mm256_fnmadd_ps(a, b, c); }
  static V max(V a, V b) { return _mm256_max_ps(a, b); }
  static V min(V a, V b) { return _mm256_min_ps(a, b); }
  static unsigned nonzeroMask(V a) {
    return static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(a, _mm256_setzero_ps(), _CMP_NEQ_UQ)));
  }
  static V roundToNearest(V a) { return _mm256_round_ps(a, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC); }
  // 2^n from its exponent bits; n is within [-126, 127] for the exp's clamped range.
  static V scale2n(V a, V n) {
    const __m256i bits = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
    return _mm256_mul_ps(a, _mm256_castsi256_ps(bits));
  }
};

}  // namespace

const Kernels& avx2Kernels() {
  static const Kernels kernels{"avx2", &VectorKernels<Avx2>::product,
                                &VectorKernels<Avx2>::paddedProduct, &VectorKernels<Avx2>::lstmCell, nullptr};
  return kernels;
}

}  // namespace kestrawl::extensions::onnx::silero
