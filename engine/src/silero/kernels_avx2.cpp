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
  static V loadu(const float* p) { return _mm256_loadu_ps(p); }
  static void storeu(float* p, V v) { _mm256_storeu_ps(p, v); }
  // x86 arithmetic takes memory operands: GCC would fold a load shared by several FMAs into each.
  static void keepInRegister(V& v) { asm("" : "+v"(v)); }
  static V set1(float v) { return _mm256_set1_ps(v); }
  static V zero() { return _mm256_setzero_ps(); }
  static V add(V a, V b) { return _mm256_add_ps(a, b); }
  static V sub(V a, V b) { return _mm256_sub_ps(a, b); }
  static V mul(V a, V b) { return _mm256_mul_ps(a, b); }
  static V div(V a, V b) { return _mm256_div_ps(a, b); }
  static V fmadd(V a, V b, V c) { return _mm256_fmadd_ps(a, b, c); }
  static V fmsub(V a, V b, V c) { return _mm256_fmsub_ps(a, b, c); }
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

// The magnitudes of the 256-point DFT of windowed frames, as the AVX-512 set computes them (a
// 16 x 16 four-step transform: sample n = 16 m + l in lane l of row m, bin f = k1 + 16 k2), with
// each row of 16 lanes held as two vectors: lanes 0-7 in `lo`, 8-15 in `hi`. Each 16-point pass
// runs once per half; the transpose is four 8 x 8 ones.
using Dft = Dft16<Avx2>;
using Complex8 = Dft::Complex;

inline void transpose8(__m256* r) {
  __m256 t[8], u[8];
  for (int i = 0; i < 8; i += 2) {
    t[i] = _mm256_unpacklo_ps(r[i], r[i + 1]);
    t[i + 1] = _mm256_unpackhi_ps(r[i], r[i + 1]);
  }
  // u[q], u[4 + q]: columns q and 4 + q of rows 0-3 and 4-7, one per 128-bit half.
  for (int i = 0; i < 8; i += 4) {
    u[i] = _mm256_shuffle_ps(t[i], t[i + 2], 0x44);
    u[i + 1] = _mm256_shuffle_ps(t[i], t[i + 2], 0xEE);
    u[i + 2] = _mm256_shuffle_ps(t[i + 1], t[i + 3], 0x44);
    u[i + 3] = _mm256_shuffle_ps(t[i + 1], t[i + 3], 0xEE);
  }
  for (int q = 0; q < 4; ++q) {
    r[q] = _mm256_permute2f128_ps(u[q], u[4 + q], 0x20);
    r[4 + q] = _mm256_permute2f128_ps(u[q], u[4 + q], 0x31);
  }
}

// Row r of the 16 x 16 matrix is lo[r] | hi[r]; the top-right and bottom-left blocks trade places.
inline void transpose16(__m256 (&lo)[16], __m256 (&hi)[16]) {
  transpose8(lo);
  transpose8(lo + 8);
  transpose8(hi);
  transpose8(hi + 8);
  for (int i = 0; i < 8; ++i) {  // by hand: std::swap would be a weak symbol built for AVX2
    const __m256 t = lo[8 + i];
    lo[8 + i] = hi[i];
    hi[i] = t;
  }
}

// The 256-point DFT of window * (a + i b): row k2 of lo | hi holds bins 16 k2 .. 16 k2 + 15.
inline void dft256(const float* a, const float* b, const float* window, Complex8 (&lo)[16], Complex8 (&hi)[16]) {
  for (int m = 0; m < 16; ++m) {
    const __m256 wl = _mm256_loadu_ps(window + 16 * m), wh = _mm256_loadu_ps(window + 16 * m + 8);
    lo[m] = {_mm256_mul_ps(_mm256_loadu_ps(a + 16 * m), wl),
             b != nullptr ? _mm256_mul_ps(_mm256_loadu_ps(b + 16 * m), wl) : _mm256_setzero_ps()};
    hi[m] = {_mm256_mul_ps(_mm256_loadu_ps(a + 16 * m + 8), wh),
             b != nullptr ? _mm256_mul_ps(_mm256_loadu_ps(b + 16 * m + 8), wh) : _mm256_setzero_ps()};
  }
  Dft::run(lo);  // rows k1, lanes l
  Dft::run(hi);
  __m256 reLo[16], reHi[16], imLo[16], imHi[16];
  for (int k1 = 0; k1 < 16; ++k1) {
    const Complex8 l = Dft::mul(lo[k1], _mm256_loadu_ps(kTwiddles256.re[k1]), _mm256_loadu_ps(kTwiddles256.im[k1]));
    const Complex8 h =
        Dft::mul(hi[k1], _mm256_loadu_ps(kTwiddles256.re[k1] + 8), _mm256_loadu_ps(kTwiddles256.im[k1] + 8));
    reLo[k1] = l.re;
    imLo[k1] = l.im;
    reHi[k1] = h.re;
    imHi[k1] = h.im;
  }
  transpose16(reLo, reHi);
  transpose16(imLo, imHi);
  for (int l = 0; l < 16; ++l) {
    lo[l] = {reLo[l], imLo[l]};
    hi[l] = {reHi[l], imHi[l]};
  }
  Dft::run(lo);  // rows k2, lanes k1
  Dft::run(hi);
}

// sqrt(power) into out[16 k2 + j] for the lanes j below bins - 16 k2.
inline void storeMagnitudes(float* out, std::size_t k2, std::size_t bins, __m256 powerLo, __m256 powerHi) {
  const std::size_t left = bins - 16 * k2;
  const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const auto put = [&](float* at, std::size_t count, __m256 power) {
    if (count >= 8) {
      _mm256_storeu_ps(at, _mm256_sqrt_ps(power));
    } else if (count > 0) {
      const __m256i mask = _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(count)), lane);
      _mm256_maskstore_ps(at, mask, _mm256_sqrt_ps(power));
    }
  };
  put(out + 16 * k2, left, powerLo);
  put(out + 16 * k2 + 8, left > 8 ? left - 8 : 0, powerHi);
}

// Two real frames share one complex transform, as in the AVX-512 set: with y[f] = z[256 - f],
// |A| = |(zr + yr) + i (zi - yi)| / 2 and |B| = |(zr - yr) + i (zi + yi)| / 2.
void stftMagnitudes256(const float* x, std::size_t frames, std::size_t hop, const float* window, std::size_t bins,
                       float* magnitudes, std::size_t stride) {
  // Lane k1 of y's row k2 is z[256 - 16 k2 - k1]: for k1 > 0 lane 16 - k1 of row 15 - k2, for
  // k1 = 0 lane 0 of row 16 - k2 (row 0 for k2 = 0). So y's low half is lane 0 of that row, then
  // lanes 15 .. 9 of row 15 - k2; its high half lanes 8 .. 1 of row 15 - k2.
  const __m256i reversed = _mm256_setr_epi32(0, 7, 6, 5, 4, 3, 2, 1);
  const auto mirror = [&](__m256 first, __m256 rest) {  // first[0], then rest[7], ..., rest[1]
    return _mm256_blend_ps(_mm256_permutevar8x32_ps(rest, reversed), first, 0x01);
  };
  const __m256 quarter = _mm256_set1_ps(0.25f);
  const auto power = [&](__m256 re, __m256 im) { return _mm256_fmadd_ps(re, re, _mm256_mul_ps(im, im)); };
  std::size_t t = 0;
  for (; t + 2 <= frames; t += 2) {
    Complex8 lo[16], hi[16];
    dft256(x + t * hop, x + (t + 1) * hop, window, lo, hi);
    float* outA = magnitudes + t * stride;
    float* outB = outA + stride;
    for (std::size_t k2 = 0; 16 * k2 < bins; ++k2) {
      const std::size_t row = 15 - k2, next = (16 - k2) % 16;
      const Complex8 yl = {mirror(lo[next].re, hi[row].re), mirror(lo[next].im, hi[row].im)};
      const Complex8 yh = {mirror(hi[row].re, lo[row].re), mirror(hi[row].im, lo[row].im)};
      const Complex8& zl = lo[k2];
      const Complex8& zh = hi[k2];
      storeMagnitudes(outA, k2, bins,
                      _mm256_mul_ps(quarter, power(_mm256_add_ps(zl.re, yl.re), _mm256_sub_ps(zl.im, yl.im))),
                      _mm256_mul_ps(quarter, power(_mm256_add_ps(zh.re, yh.re), _mm256_sub_ps(zh.im, yh.im))));
      storeMagnitudes(outB, k2, bins,
                      _mm256_mul_ps(quarter, power(_mm256_sub_ps(zl.re, yl.re), _mm256_add_ps(zl.im, yl.im))),
                      _mm256_mul_ps(quarter, power(_mm256_sub_ps(zh.re, yh.re), _mm256_add_ps(zh.im, yh.im))));
    }
  }
  if (t < frames) {
    Complex8 lo[16], hi[16];
    dft256(x + t * hop, nullptr, window, lo, hi);
    float* out = magnitudes + t * stride;
    for (std::size_t k2 = 0; 16 * k2 < bins; ++k2) {
      storeMagnitudes(out, k2, bins, power(lo[k2].re, lo[k2].im), power(hi[k2].re, hi[k2].im));
    }
  }
}

}  // namespace

const Kernels& avx2Kernels() {
  static const Kernels kernels{"avx2", &VectorKernels<Avx2>::product, &VectorKernels<Avx2>::paddedProduct,
                               &VectorKernels<Avx2>::lstmCell, &stftMagnitudes256};
  return kernels;
}

}  // namespace kestrawl::extensions::onnx::silero
