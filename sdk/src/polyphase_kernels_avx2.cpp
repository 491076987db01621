// The resampler's AVX2 kernels: the vector of sixteen floats is two registers. Built with
// -mavx2 -mfma for this file only; called only after selectedKernels() has checked the CPU.
#include <immintrin.h>

#include "polyphase_kernels.h"
#include "polyphase_vector_kernels.h"

namespace kestrawl::resampling {
namespace {

struct Avx2 {
  using Part = __m256;
  static constexpr std::size_t kPartLanes = 8;
  static constexpr bool kPin = false;
  static Part loadu(const float* p) { return _mm256_loadu_ps(p); }
  static void storeu(float* p, Part v) { _mm256_storeu_ps(p, v); }
  static Part zero() { return _mm256_setzero_ps(); }
  static Part set1(float c) { return _mm256_set1_ps(c); }
  static Part add(Part a, Part b) { return _mm256_add_ps(a, b); }
  static Part mulAdd(Part a, Part b, Part c) { return _mm256_fmadd_ps(a, b, c); }
};

}  // namespace

const Kernels& avx2Kernels() {
  static constexpr Kernels kernels = PolyphaseKernels<Avx2>::kernels("avx2");
  return kernels;
}

}  // namespace kestrawl::resampling
