// NEON (Advanced SIMD) kernels for AArch64, where NEON is the baseline: every AArch64 CPU runs
// them, so the dispatcher picks them without asking the CPU. Four lanes to a register and 32
// registers, so twice AVX2's accumulators fit beside the operands.
#include <arm_neon.h>

#include "kernels.h"
#include "vector_kernels.h"

namespace kestrawl::extensions::onnx::silero {
namespace {

struct Neon {
  using V = float32x4_t;
  static constexpr std::size_t kLanes = 4;
  // Of 32 registers: one column's whole panel (16 vectors), two columns' half panels, or three
  // and four columns' quarters, each beside its slice of weights and the broadcast input.
  static constexpr std::size_t kAccumulators = 16;
  // vld1q/vst1q need only a float's alignment.
  static V loadu(const float* p) { return vld1q_f32(p); }
  static void storeu(float* p, V v) { vst1q_f32(p, v); }
  // AArch64 arithmetic has no memory operands: nothing to fold a load into.
  static void keepInRegister(V&) {}
  static V set1(float v) { return vdupq_n_f32(v); }
  static V zero() { return vdupq_n_f32(0.0f); }
  static V add(V a, V b) { return vaddq_f32(a, b); }
  static V sub(V a, V b) { return vsubq_f32(a, b); }
  static V mul(V a, V b) { return vmulq_f32(a, b); }
  static V div(V a, V b) { return vdivq_f32(a, b); }
  static V fmadd(V a, V b, V c) { return vfmaq_f32(c, a, b); }
  // a * b - c with one rounding: the negation of c - a * b, which is exact.
  static V fmsub(V a, V b, V c) { return vnegq_f32(vfmsq_f32(c, a, b)); }
  static V fnmadd(V a, V b, V c) { return vfmsq_f32(c, a, b); }
  // As x86's max and min: the second operand where either is NaN (fmax/fmin would return the
  // NaN wherever it is, fmaxnm/fminnm the number).
  static V max(V a, V b) { return vbslq_f32(vcgtq_f32(a, b), a, b); }
  static V min(V a, V b) { return vbslq_f32(vcltq_f32(a, b), a, b); }
  static unsigned nonzeroMask(V a) {
    const uint32x4_t bits = {1, 2, 4, 8};
    const uint32x4_t nonzero = vmvnq_u32(vceqzq_f32(a));  // a NaN compares unequal to zero
    return vaddvq_u32(vandq_u32(nonzero, bits));
  }
  // Ties to even, as the x86 sets' rounding.
  static V roundToNearest(V a) { return vrndnq_f32(a); }
  // 2^n from its exponent bits; n is integral and within [-126, 127] for the exp's clamped range.
  static V scale2n(V a, V n) {
    const int32x4_t bits = vshlq_n_s32(vaddq_s32(vcvtq_s32_f32(n), vdupq_n_s32(127)), 23);
    return vmulq_f32(a, vreinterpretq_f32_s32(bits));
  }
};

}  // namespace

const Kernels& neonKernels() {
  static const Kernels kernels{"neon", &VectorKernels<Neon>::product, &VectorKernels<Neon>::paddedProduct,
                               &VectorKernels<Neon>::lstmCell, nullptr};
  return kernels;
}

}  // namespace kestrawl::extensions::onnx::silero
