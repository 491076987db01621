// The resampler's AVX-512F kernels: the vector of sixteen floats is one register. Built with
// -mavx512f -mavx2 -mfma for this file only; called only after selectedKernels() has checked the
// CPU.
#include <immintrin.h>

#include "polyphase_kernels.h"
#include "polyphase_vector_kernels.h"

namespace kestrawl::resampling {
namespace {

struct Avx512 {
  using Part = __m512;
  static constexpr std::size_t kPartLanes = 16;
  static constexpr bool kPin = true;
  static Part loadu(const float* p) { return _mm512_loadu_ps(p); }
  static void storeu(float* p, Part v) { _mm512_storeu_ps(p, v); }
  static Part zero() { return _mm512_setzero_ps(); }
  static Part set1(float c) { return _mm512_set1_ps(c); }
  static Part add(Part a, Part b) { return _mm512_add_ps(a, b); }
  static Part mulAdd(Part a, Part b, Part c) { return _mm512_fmadd_ps(a, b, c); }
};

}  // namespace

const Kernels& avx512Kernels() {
  static constexpr Kernels kernels = PolyphaseKernels<Avx512>::kernels("avx512");
  return kernels;
}

}  // namespace kestrawl::resampling
