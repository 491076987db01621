// The resampler's NEON kernels for AArch64, where NEON is the baseline (no CPU check): the vector
// of sixteen floats is four registers, as in the portable set, but each term is one fused
// multiply-add (fmla), as in the AVX sets. The layout and the order of the terms are AVX2's, lane
// by lane, so this set gives AVX2's bits.
#include <arm_neon.h>

#include "polyphase_kernels.h"
#include "polyphase_vector_kernels.h"

namespace kestrawl::resampling {
namespace {

struct Neon {
  using Part = float32x4_t;
  static constexpr std::size_t kPartLanes = 4;
  // AArch64 arithmetic has no memory operands: no load to keep from being folded.
  static constexpr bool kPin = false;
  // vld1q/vst1q need only a float's alignment.
  static Part loadu(const float* p) { return vld1q_f32(p); }
  static void storeu(float* p, Part v) { vst1q_f32(p, v); }
  static Part zero() { return vdupq_n_f32(0.0f); }
  static Part set1(float c) { return vdupq_n_f32(c); }
  static Part add(Part a, Part b) { return vaddq_f32(a, b); }
  static Part mulAdd(Part a, Part b, Part c) { return vfmaq_f32(c, a, b); }
};

}  // namespace

const Kernels& neonKernels() {
  static constexpr Kernels kernels = PolyphaseKernels<Neon>::kernels("neon");
  return kernels;
}

}  // namespace kestrawl::resampling
