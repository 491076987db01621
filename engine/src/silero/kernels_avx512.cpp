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
  static V loadu(const float* p) { return _mm512_loadu_ps(p); }
  static void storeu(float* p, V v) { _mm512_storeu_ps(p, v); }
  // x86 arithmetic takes memory operands: GCC would fold a load shared by several FMAs into each.
  static void keepInRegister(V& v) { asm("" : "+v"(v)); }
  static V set1(float v) { return _mm512_set1_ps(v); }
  static V zero() { return _mm512_setzero_ps(); }
  static V add(V a, V b) { return _mm512_add_ps(a, b); }
  static V sub(V a, V b) { return _mm512_sub_ps(a, b); }
  static V mul(V a, V b) { return _mm512_mul_ps(a, b); }
  static V div(V a, V b) { return _mm512_div_ps(a, b); }
  static V fmadd(V a, V b, V c) { return _mm512_fmadd_ps(a, b, c); }
  static V fmsub(V a, V b, V c) { return _mm512_fmsub_ps(a, b, c); }
  static V fnmadd(V a, V b, V c) { return _mm512_fnmadd_ps(a, b, c); }
  static V max(V a, V b) { return _mm512_mask_max_ps(b, kAll, a, b); }
  static V min(V a, V b) { return _mm512_mask_min_ps(b, kAll, a, b); }
  static unsigned nonzeroMask(V a) { return _mm512_cmp_ps_mask(a, _mm512_setzero_ps(), _CMP_NEQ_UQ); }
  static V roundToNearest(V a) {
    return _mm512_mask_roundscale_ps(a, kAll, a, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  }
  static V scale2n(V a, V n) { return _mm512_mask_scalef_ps(a, kAll, a, n); }
};

// The magnitudes of the 256-point DFT of windowed frames, as a 16 x 16 four-step transform:
// sample n = 16 m + l sits in lane l of row m, bin f = k1 + 16 k2. A 16-point DFT down the rows
// (over m, lanes l), the twiddles W256^(l k1), a transpose, and a 16-point DFT down the rows
// again (over l, lanes k1) leave bins 16 k2 .. 16 k2 + 15 in row k2.
using Dft = Dft16<Avx512>;
using Complex16 = Dft::Complex;

inline void transpose16(__m512 (&r)[16]) {
  __m512 t[16];
  for (int i = 0; i < 16; i += 2) {
    t[i] = _mm512_mask_unpacklo_ps(r[i], kAll, r[i], r[i + 1]);
    t[i + 1] = _mm512_mask_unpackhi_ps(r[i], kAll, r[i], r[i + 1]);
  }
  for (int i = 0; i < 16; i += 4) {
    r[i] = _mm512_shuffle_ps(t[i], t[i + 2], 0x44);
    r[i + 1] = _mm512_shuffle_ps(t[i], t[i + 2], 0xEE);
    r[i + 2] = _mm512_shuffle_ps(t[i + 1], t[i + 3], 0x44);
    r[i + 3] = _mm512_shuffle_ps(t[i + 1], t[i + 3], 0xEE);
  }
  for (int h = 0; h < 16; h += 8) {
    for (int q = 0; q < 4; ++q) {
      t[h + q] = _mm512_mask_shuffle_f32x4(r[h + q], kAll, r[h + q], r[h + 4 + q], 0x88);
      t[h + 4 + q] = _mm512_mask_shuffle_f32x4(r[h + q], kAll, r[h + q], r[h + 4 + q], 0xDD);
    }
  }
  for (int q = 0; q < 8; ++q) {
    r[q] = _mm512_mask_shuffle_f32x4(t[q], kAll, t[q], t[8 + q], 0x88);
    r[8 + q] = _mm512_mask_shuffle_f32x4(t[q], kAll, t[q], t[8 + q], 0xDD);
  }
}

// The 256-point DFT of window * (a + i b) into z: row k2 holds bins 16 k2 .. 16 k2 + 15.
inline void dft256(const float* a, const float* b, const float* window, Complex16 (&z)[16]) {
  for (int m = 0; m < 16; ++m) {
    const __m512 w = _mm512_loadu_ps(window + 16 * m);
    z[m] = {_mm512_mul_ps(_mm512_loadu_ps(a + 16 * m), w),
            b != nullptr ? _mm512_mul_ps(_mm512_loadu_ps(b + 16 * m), w) : _mm512_setzero_ps()};
  }
  Dft::run(z);  // z[k1], lanes l
  __m512 re[16], im[16];
  for (int k1 = 0; k1 < 16; ++k1) {
    const Complex16 w = Dft::mul(z[k1], _mm512_loadu_ps(kTwiddles256.re[k1]), _mm512_loadu_ps(kTwiddles256.im[k1]));
    re[k1] = w.re;
    im[k1] = w.im;
  }
  transpose16(re);
  transpose16(im);
  for (int l = 0; l < 16; ++l) z[l] = {re[l], im[l]};
  Dft::run(z);  // z[k2], lanes k1
}

inline void storeMagnitudes(float* out, std::size_t k2, std::size_t bins, __m512 power) {
  const std::size_t left = bins - 16 * k2;
  const __mmask16 lanes = left >= 16 ? __mmask16(0xFFFF) : static_cast<__mmask16>((1u << left) - 1);
  _mm512_mask_storeu_ps(out + 16 * k2, lanes, _mm512_mask_sqrt_ps(power, kAll, power));
}

// Two real frames share one complex transform, z = DFT(a + i b): with y[f] = z[256 - f],
// A[f] = (z[f] + conj(y[f])) / 2 and B[f] = (z[f] - conj(y[f])) / 2i, so
// |A| = |(zr + yr) + i (zi - yi)| / 2 and |B| = |(zr - yr) + i (zi + yi)| / 2.
void stftMagnitudes256(const float* x, std::size_t frames, std::size_t hop, const float* window, std::size_t bins,
                       float* magnitudes, std::size_t stride) {
  // Lane k1 of y's row k2 is z[256 - 16 k2 - k1]: lane 16 - k1 of row 15 - k2, and for k1 = 0
  // lane 0 of row 16 - k2 (row 0 for k2 = 0).
  const __m512i reversed = _mm512_set_epi32(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16);
  const __m512 quarter = _mm512_set1_ps(0.25f);
  std::size_t t = 0;
  for (; t + 2 <= frames; t += 2) {
    Complex16 z[16];
    dft256(x + t * hop, x + (t + 1) * hop, window, z);
    float* outA = magnitudes + t * stride;
    float* outB = outA + stride;
    for (std::size_t k2 = 0; 16 * k2 < bins; ++k2) {
      const Complex16& low = z[15 - k2];
      const Complex16& high = z[(16 - k2) % 16];
      const __m512 yr = _mm512_permutex2var_ps(low.re, reversed, high.re);
      const __m512 yi = _mm512_permutex2var_ps(low.im, reversed, high.im);
      const __m512 ar = _mm512_add_ps(z[k2].re, yr), ai = _mm512_sub_ps(z[k2].im, yi);
      const __m512 br = _mm512_sub_ps(z[k2].re, yr), bi = _mm512_add_ps(z[k2].im, yi);
      storeMagnitudes(outA, k2, bins, _mm512_mul_ps(quarter, _mm512_fmadd_ps(ar, ar, _mm512_mul_ps(ai, ai))));
      storeMagnitudes(outB, k2, bins, _mm512_mul_ps(quarter, _mm512_fmadd_ps(br, br, _mm512_mul_ps(bi, bi))));
    }
  }
  if (t < frames) {
    Complex16 z[16];
    dft256(x + t * hop, nullptr, window, z);
    float* out = magnitudes + t * stride;
    for (std::size_t k2 = 0; 16 * k2 < bins; ++k2) {
      storeMagnitudes(out, k2, bins, _mm512_fmadd_ps(z[k2].re, z[k2].re, _mm512_mul_ps(z[k2].im, z[k2].im)));
    }
  }
}

}  // namespace

const Kernels& avx512Kernels() {
  static const Kernels kernels{"avx512", &VectorKernels<Avx512>::product, &VectorKernels<Avx512>::paddedProduct,
                               &VectorKernels<Avx512>::lstmCell, &stftMagnitudes256};
  return kernels;
}

}  // namespace kestrawl::extensions::onnx::silero
