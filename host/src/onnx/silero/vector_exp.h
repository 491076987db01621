// exp(x) on vectors for the LSTM's sigmoids and tanhs: Cody-Waite range reduction x = n ln2 + r,
// |r| <= ln2 / 2, then the classic degree-5 minimax polynomial for e^r (about 1 ulp), scaled by
// 2^n. Inputs are clamped to [-87, 88], inside the normal range of 2^n, which only matters
// where sigmoid and tanh have long saturated; a NaN stays NaN. Include only from a file built
// with the instruction set it uses.
#pragma once

#include <immintrin.h>

namespace kestrawl::extensions::onnx::silero::vexp {

inline constexpr float kLow = -87.0f, kHigh = 88.0f;
inline constexpr float kLog2e = 1.44269504088896341f;
inline constexpr float kLn2Hi = 0.693359375f, kLn2Lo = -2.12194440e-4f;
inline constexpr float kP0 = 1.9875691500e-4f, kP1 = 1.3981999507e-3f, kP2 = 8.3334519073e-3f;
inline constexpr float kP3 = 4.1665795894e-2f, kP4 = 1.6666665459e-1f, kP5 = 5.0000001201e-1f;

}  // namespace kestrawl::extensions::onnx::silero::vexp

namespace kestrawl::extensions::onnx::silero {

#if defined(__AVX512F__)
// GCC 12 builds the unmasked forms of these four on an "undefined" register and then reports it
// as maybe-uninitialized; the all-lanes masked forms are the same instructions.
inline __m512 max512(__m512 a, __m512 b) { return _mm512_mask_max_ps(b, static_cast<__mmask16>(0xFFFF), a, b); }
inline __m512 min512(__m512 a, __m512 b) { return _mm512_mask_min_ps(b, static_cast<__mmask16>(0xFFFF), a, b); }
inline __m512 roundToNearest512(__m512 a) {
  return _mm512_mask_roundscale_ps(a, static_cast<__mmask16>(0xFFFF), a, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
}
inline __m512 scalef512(__m512 a, __m512 b) { return _mm512_mask_scalef_ps(a, static_cast<__mmask16>(0xFFFF), a, b); }

inline __m512 exp512(__m512 x) {
  using namespace vexp;
  // max/min return their second operand when one is NaN, so a NaN passes the clamp.
  x = min512(_mm512_set1_ps(kHigh), max512(_mm512_set1_ps(kLow), x));
  const __m512 n = roundToNearest512(_mm512_mul_ps(x, _mm512_set1_ps(kLog2e)));
  __m512 r = _mm512_fnmadd_ps(n, _mm512_set1_ps(kLn2Hi), x);
  r = _mm512_fnmadd_ps(n, _mm512_set1_ps(kLn2Lo), r);
  __m512 p = _mm512_fmadd_ps(_mm512_set1_ps(kP0), r, _mm512_set1_ps(kP1));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(kP2));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(kP3));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(kP4));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(kP5));
  p = _mm512_fmadd_ps(p, _mm512_mul_ps(r, r), _mm512_add_ps(r, _mm512_set1_ps(1.0f)));
  return scalef512(p, n);
}
#endif

#if defined(__AVX2__) && defined(__FMA__)
inline __m256 exp256(__m256 x) {
  using namespace vexp;
  x = _mm256_min_ps(_mm256_set1_ps(kHigh), _mm256_max_ps(_mm256_set1_ps(kLow), x));
  const __m256 n = _mm256_round_ps(_mm256_mul_ps(x, _mm256_set1_ps(kLog2e)),
                                   _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m256 r = _mm256_fnmadd_ps(n, _mm256_set1_ps(kLn2Hi), x);
  r = _mm256_fnmadd_ps(n, _mm256_set1_ps(kLn2Lo), r);
  __m256 p = _mm256_fmadd_ps(_mm256_set1_ps(kP0), r, _mm256_set1_ps(kP1));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(kP2));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(kP3));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(kP4));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(kP5));
  p = _mm256_fmadd_ps(p, _mm256_mul_ps(r, r), _mm256_add_ps(r, _mm256_set1_ps(1.0f)));
  // 2^n from its exponent bits: n is within [-126, 127] after the clamp.
  const __m256i bits = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
  return _mm256_mul_ps(p, _mm256_castsi256_ps(bits));
}
#endif

}  // namespace kestrawl::extensions::onnx::silero
