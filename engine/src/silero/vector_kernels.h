// The vector kernel sets, written once over an instruction set's traits and instantiated by each
// set's own file (kernels_avx2.cpp, kernels_avx512.cpp, kernels_neon.cpp), which is built with
// that instruction set. Everything here has internal linkage, so that no function compiled for
// one instruction set can stand in for another's at link time.
//
// An Isa provides: V (the vector type), kLanes, kAccumulators (how many accumulators fit in the
// registers beside the operands), and loadu and storeu (at any float's address: no kernel
// assumes any alignment, so no compiler may emit an aligned move), set1, zero, add, sub, mul,
// div, fmadd (a * b + c), fmsub (a * b - c), fnmadd (c - a * b), max and min (returning the second operand when one
// is NaN), roundToNearest, scale2n (a * 2^n for integral n within the normal range),
// nonzeroMask (bit j set where lane j is not zero; a NaN is not zero), and keepInRegister (keeps
// GCC from folding a loaded vector into the arithmetic that reads it, where the instruction set
// has memory operands: an empty asm with the set's register constraint, or nothing).
#pragma once

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "kernels.h"

namespace kestrawl::extensions::onnx::silero {
namespace {

// Indices k < len (<= kMaxSparse) with x[k] != 0, ascending, into `index`; returns how many. A
// NaN counts as non-zero. Branch-free: every k is written, and kept by advancing the count.
inline std::size_t nonzeroIndices(const float* x, std::size_t len, std::uint32_t* index) {
  std::size_t n = 0;
  for (std::size_t k = 0; k < len; ++k) {
    index[n] = static_cast<std::uint32_t>(k);
    n += x[k] != 0.0f ? 1 : 0;
  }
  return n;
}

// The loops over a panel's vectors are unrolled whole (at most kPanel / 4 = 16 of them, NEON's),
// so that the accumulators they index stay in registers.
template <typename Isa>
struct VectorKernels {
  using V = typename Isa::V;
  static constexpr std::size_t kPanelVectors = kPanel / Isa::kLanes;
  static_assert(kPanel % Isa::kLanes == 0 && Isa::kAccumulators >= kMaxColumns);

  // The vectors of a panel's rows that C columns accumulate at once: as many as kAccumulators
  // leaves to each column, rounded down to a power of two so that the slices tile the panel.
  static constexpr std::size_t sliceVectors(std::size_t columns) {
    std::size_t s = 1;
    while (2 * s <= kPanelVectors && 2 * s <= Isa::kAccumulators / columns) s *= 2;
    return s;
  }

  static void store(float* y, V v, bool relu) { Isa::storeu(y, relu ? Isa::max(Isa::zero(), v) : v); }

  // A run of k, [begin, end), over which columns [lo, hi) read data and the others padding.
  struct Segment {
    std::size_t begin, end, lo, hi;
  };

  // The segments of [0, len) when column c reads data only at c * xStride + k in
  // [dataBegin, dataEnd): its k then form one range, and as both ends fall with c, the columns
  // reading data at any k are contiguous. Returns how many (at most 2 * kMaxColumns + 1).
  static std::size_t segmentsOf(std::size_t len, std::size_t columns, std::size_t xStride, std::size_t dataBegin,
                                std::size_t dataEnd, Segment* segments) {
    const auto kFor = [&](std::size_t offset, std::size_t c) {
      const std::size_t start = c * xStride;
      // No std::min or std::swap in this file: their instantiations are weak global symbols,
      // and the linker may keep this instruction set's copy for the whole program.
      return offset <= start ? 0 : (offset - start < len ? offset - start : len);
    };
    std::size_t cuts[2 * kMaxColumns + 2], kBegin[kMaxColumns], kEnd[kMaxColumns];
    std::size_t n = 0;
    cuts[n++] = 0;
    cuts[n++] = len;
    for (std::size_t c = 0; c < columns; ++c) {
      kBegin[c] = kFor(dataBegin, c);
      kEnd[c] = kFor(dataEnd, c);
      cuts[n++] = kBegin[c];
      cuts[n++] = kEnd[c];
    }
    for (std::size_t i = 1; i < n; ++i) {  // insertion sort: a handful of values
      for (std::size_t j = i; j > 0 && cuts[j - 1] > cuts[j]; --j) {
        const std::size_t later = cuts[j - 1];
        cuts[j - 1] = cuts[j];
        cuts[j] = later;
      }
    }
    std::size_t count = 0;
    for (std::size_t i = 0; i + 1 < n; ++i) {
      const std::size_t a = cuts[i], b = cuts[i + 1];
      if (a == b) continue;
      std::size_t lo = columns, hi = 0;
      for (std::size_t c = 0; c < columns; ++c) {
        if (kBegin[c] <= a && b <= kEnd[c]) {
          lo = c < lo ? c : lo;
          hi = c + 1;
        }
      }
      if (lo < hi) segments[count++] = {a, b, lo, hi};
    }
    return count;
  }

  // acc[c] += the terms k in [begin, end) of columns Lo <= c < Hi; w is the slice's first row.
  // A function of its own for each column range, with the accumulators in registers inside: the
  // few loads and stores around it cost nothing beside the loop.
  template <std::size_t C, std::size_t S, std::size_t Lo, std::size_t Hi>
  [[gnu::noinline]] static void accumulate(V (&sums)[C][S], const float* w, std::size_t begin, std::size_t end,
                                           const float* x, std::size_t xStride) {
    V acc[C][S];
#pragma GCC unroll 4
    for (std::size_t c = Lo; c < Hi; ++c)
#pragma GCC unroll 16
      for (std::size_t v = 0; v < S; ++v) acc[c][v] = sums[c][v];
    for (std::size_t k = begin; k < end; ++k) {
      V ws[S];
#pragma GCC unroll 16
      for (std::size_t v = 0; v < S; ++v) {
        ws[v] = Isa::loadu(w + k * kPanel + v * Isa::kLanes);
        // Kept in a register: GCC would otherwise fold the load into every column's FMA, which
        // loads each weight once per column.
        if constexpr (Hi - Lo > 1) Isa::keepInRegister(ws[v]);
      }
#pragma GCC unroll 4
      for (std::size_t c = Lo; c < Hi; ++c) {
        const V xc = Isa::set1(x[c * xStride + k]);
#pragma GCC unroll 16
        for (std::size_t v = 0; v < S; ++v) acc[c][v] = Isa::fmadd(ws[v], xc, acc[c][v]);
      }
    }
#pragma GCC unroll 4
    for (std::size_t c = Lo; c < Hi; ++c)
#pragma GCC unroll 16
      for (std::size_t v = 0; v < S; ++v) sums[c][v] = acc[c][v];
  }

  // accumulate() for the segment's columns, each column range its own fixed-width loop.
  template <std::size_t C, std::size_t S, std::size_t Lo = 0, std::size_t Hi = 1>
  [[gnu::always_inline]] static inline void accumulateSegment(V (&acc)[C][S], const Segment& g, const float* w,
                                                              const float* x, std::size_t xStride) {
    if constexpr (Lo < C) {
      if constexpr (Hi <= C) {
        if (g.lo == Lo && g.hi == Hi) {
          accumulate<C, S, Lo, Hi>(acc, w, g.begin, g.end, x, xStride);
          return;
        }
        accumulateSegment<C, S, Lo, Hi + 1>(acc, g, w, x, xStride);
      } else {
        accumulateSegment<C, S, Lo + 1, Lo + 2>(acc, g, w, x, xStride);
      }
    }
  }

  // One panel against C columns, walked in slices of S vectors so that C x S accumulators stay in
  // registers; each weight load feeds the FMAs of every column that reads data at that k.
  template <std::size_t C>
  static void panel(const float* w, const Segment* segments, std::size_t segmentCount, const float* x,
                    std::size_t xStride, const float* bias, bool relu, float* y, std::size_t yStride) {
    constexpr std::size_t S = sliceVectors(C);
    static_assert(S >= 1 && kPanelVectors % S == 0);
    for (std::size_t s = 0; s < kPanel; s += S * Isa::kLanes) {
      V acc[C][S];
#pragma GCC unroll 16
      for (std::size_t c = 0; c < C; ++c)
#pragma GCC unroll 16
        for (std::size_t v = 0; v < S; ++v) acc[c][v] = Isa::loadu(bias + s + v * Isa::kLanes);
      for (std::size_t g = 0; g < segmentCount; ++g) accumulateSegment<C, S>(acc, segments[g], w + s, x, xStride);
#pragma GCC unroll 4
      for (std::size_t c = 0; c < C; ++c)
#pragma GCC unroll 16
        for (std::size_t v = 0; v < S; ++v) store(y + c * yStride + s + v * Isa::kLanes, acc[c][v], relu);
    }
  }

  // Indices k < len (<= kMaxSparse) where x[c * xStride + k] != 0 for some c < C, ascending,
  // into `index`; returns how many, or len without writing any when fewer than one in eight
  // would be skipped (the dense product is then cheaper than the indirection).
  template <std::size_t C>
  static std::size_t anyNonzeroIndices(const float* x, std::size_t xStride, std::size_t len, std::uint32_t* index) {
    const auto maskAt = [&](std::size_t k) {
      unsigned m = 0;
#pragma GCC unroll 4
      for (std::size_t c = 0; c < C; ++c) m |= Isa::nonzeroMask(Isa::loadu(x + c * xStride + k));
      return m;
    };
    const auto anyAt = [&](std::size_t k) {
      bool any = false;
      for (std::size_t c = 0; c < C; ++c) any = any || x[c * xStride + k] != 0.0f;
      return any;
    };
    const std::size_t whole = len / Isa::kLanes * Isa::kLanes;
    std::size_t n = 0;
    for (std::size_t k = 0; k < whole; k += Isa::kLanes) n += static_cast<std::size_t>(__builtin_popcount(maskAt(k)));
    for (std::size_t k = whole; k < len; ++k) n += anyAt(k) ? 1 : 0;
    if (8 * n > 7 * len) return len;
    n = 0;
    for (std::size_t k = 0; k < whole; k += Isa::kLanes) {
      for (unsigned m = maskAt(k); m != 0; m &= m - 1) index[n++] = static_cast<std::uint32_t>(k + __builtin_ctz(m));
    }
    for (std::size_t k = whole; k < len; ++k) {
      index[n] = static_cast<std::uint32_t>(k);
      n += anyAt(k) ? 1 : 0;
    }
    return n;
  }

  // panel(), over the k listed in `index` only.
  template <std::size_t C>
  static void sparseColumnsPanel(const float* w, const std::uint32_t* index, std::size_t count, const float* x,
                                 std::size_t xStride, const float* bias, bool relu, float* y, std::size_t yStride) {
    constexpr std::size_t S = sliceVectors(C);
    static_assert(S >= 1 && kPanelVectors % S == 0);
    for (std::size_t s = 0; s < kPanel; s += S * Isa::kLanes) {
      V acc[C][S];
#pragma GCC unroll 16
      for (std::size_t c = 0; c < C; ++c)
#pragma GCC unroll 16
        for (std::size_t v = 0; v < S; ++v) acc[c][v] = Isa::loadu(bias + s + v * Isa::kLanes);
      for (std::size_t j = 0; j < count; ++j) {
        const std::size_t k = index[j];
        V ws[S];
#pragma GCC unroll 16
        for (std::size_t v = 0; v < S; ++v) ws[v] = Isa::loadu(w + k * kPanel + s + v * Isa::kLanes);
#pragma GCC unroll 4
        for (std::size_t c = 0; c < C; ++c) {
          const V xc = Isa::set1(x[c * xStride + k]);
#pragma GCC unroll 16
          for (std::size_t v = 0; v < S; ++v) acc[c][v] = Isa::fmadd(ws[v], xc, acc[c][v]);
        }
      }
#pragma GCC unroll 4
      for (std::size_t c = 0; c < C; ++c)
#pragma GCC unroll 16
        for (std::size_t v = 0; v < S; ++v) store(y + c * yStride + s + v * Isa::kLanes, acc[c][v], relu);
    }
  }

  // One panel against one column, over the k listed in `index` (the non-zero inputs). The whole
  // panel row is held in registers, in two accumulator sets alternating over k where they fit, so
  // that enough FMA chains hide the FMA latency.
  static void sparsePanel(const float* w, const std::uint32_t* index, std::size_t count, const float* x,
                          const float* bias, bool relu, float* y) {
    constexpr std::size_t kSets = Isa::kAccumulators >= 2 * kPanelVectors ? 2 : 1;
    V acc[kSets][kPanelVectors];
#pragma GCC unroll 16
    for (std::size_t v = 0; v < kPanelVectors; ++v) {
      acc[0][v] = Isa::loadu(bias + v * Isa::kLanes);
      if constexpr (kSets == 2) acc[1][v] = Isa::zero();
    }
    std::size_t j = 0;
    for (; j + kSets <= count; j += kSets) {
#pragma GCC unroll 2
      for (std::size_t set = 0; set < kSets; ++set) {
        const std::size_t k = index[j + set];
        const V xk = Isa::set1(x[k]);
#pragma GCC unroll 16
        for (std::size_t v = 0; v < kPanelVectors; ++v)
          acc[set][v] = Isa::fmadd(Isa::loadu(w + k * kPanel + v * Isa::kLanes), xk, acc[set][v]);
      }
    }
    for (; j < count; ++j) {
      const std::size_t k = index[j];
      const V xk = Isa::set1(x[k]);
#pragma GCC unroll 16
      for (std::size_t v = 0; v < kPanelVectors; ++v)
        acc[0][v] = Isa::fmadd(Isa::loadu(w + k * kPanel + v * Isa::kLanes), xk, acc[0][v]);
    }
#pragma GCC unroll 16
    for (std::size_t v = 0; v < kPanelVectors; ++v) {
      V sum = acc[0][v];
      if constexpr (kSets == 2) sum = Isa::add(sum, acc[1][v]);
      store(y + v * Isa::kLanes, sum, relu);
    }
  }

  static void product(const float* w, std::size_t panels, std::size_t panelStride, std::size_t len, const float* x,
                      std::size_t columns, std::size_t xStride, const float* bias, bool relu, float* y,
                      std::size_t yStride) {
    paddedProduct(w, panels, panelStride, len, x, columns, xStride, 0, static_cast<std::size_t>(-1), bias, relu, y,
                  yStride);
  }

  static void paddedProduct(const float* w, std::size_t panels, std::size_t panelStride, std::size_t len,
                            const float* x, std::size_t columns, std::size_t xStride, std::size_t dataBegin,
                            std::size_t dataEnd, const float* bias, bool relu, float* y, std::size_t yStride) {
    assert(columns >= 1 && columns <= kMaxColumns);
    if (columns == 1 && len <= kMaxSparse) {
      std::uint32_t index[kMaxSparse];
      const std::size_t count = nonzeroIndices(x, len, index);
      for (std::size_t p = 0; p < panels; ++p) {
        sparsePanel(w + p * panelStride, index, count, x, bias + p * kPanel, relu, y + p * kPanel);
      }
      return;
    }
    forColumns(columns, [&](auto c) {
      constexpr std::size_t C = decltype(c)::value;
      if (len <= kMaxSparse) {
        std::uint32_t index[kMaxSparse];
        const std::size_t count = anyNonzeroIndices<C>(x, xStride, len, index);
        if (count < len) {
          for (std::size_t p = 0; p < panels; ++p) {
            sparseColumnsPanel<C>(w + p * panelStride, index, count, x, xStride, bias + p * kPanel, relu,
                                  y + p * kPanel, yStride);
          }
          return;
        }
      }
      Segment segments[2 * kMaxColumns + 1];
      const std::size_t segmentCount = segmentsOf(len, C, xStride, dataBegin, dataEnd, segments);
      for (std::size_t p = 0; p < panels; ++p) {
        panel<C>(w + p * panelStride, segments, segmentCount, x, xStride, bias + p * kPanel, relu, y + p * kPanel,
                 yStride);
      }
    });
  }

  // exp(x): Cody-Waite range reduction x = n ln2 + r, |r| <= ln2 / 2, then the classic degree-5
  // minimax polynomial for e^r (about 1 ulp), scaled by 2^n. Inputs are clamped to [-87, 88],
  // inside the normal range of 2^n, which only matters where sigmoid and tanh have long
  // saturated; a NaN passes the clamp (max and min return it) and stays NaN.
  static V exp(V x) {
    x = Isa::min(Isa::set1(88.0f), Isa::max(Isa::set1(-87.0f), x));
    const V n = Isa::roundToNearest(Isa::mul(x, Isa::set1(1.44269504088896341f)));
    V r = Isa::fnmadd(n, Isa::set1(0.693359375f), x);
    r = Isa::fnmadd(n, Isa::set1(-2.12194440e-4f), r);
    V p = Isa::fmadd(Isa::set1(1.9875691500e-4f), r, Isa::set1(1.3981999507e-3f));
    p = Isa::fmadd(p, r, Isa::set1(8.3334519073e-3f));
    p = Isa::fmadd(p, r, Isa::set1(4.1665795894e-2f));
    p = Isa::fmadd(p, r, Isa::set1(1.6666665459e-1f));
    p = Isa::fmadd(p, r, Isa::set1(5.0000001201e-1f));
    p = Isa::fmadd(p, Isa::mul(r, r), Isa::add(r, Isa::set1(1.0f)));
    return Isa::scale2n(p, n);
  }

  static V sigmoid(V x) {
    const V one = Isa::set1(1.0f);
    return Isa::div(one, Isa::add(one, exp(Isa::sub(Isa::zero(), x))));
  }

  // 1 - 2 / (e^2x + 1), as the portable set computes it.
  static V tanh(V x) {
    const V one = Isa::set1(1.0f);
    return Isa::sub(one, Isa::div(Isa::set1(2.0f), Isa::add(exp(Isa::add(x, x)), one)));
  }

  static void lstmCell(const float* gates, const float* cPrev, std::size_t hidden, float* hOut, float* cOut) {
    assert(hidden % Isa::kLanes == 0);  // whole vectors: kernels.h asks for a multiple of 16
    for (std::size_t k = 0; k < hidden; k += Isa::kLanes) {
      const V i = sigmoid(Isa::loadu(gates + k));
      const V o = sigmoid(Isa::loadu(gates + hidden + k));
      const V f = sigmoid(Isa::loadu(gates + 2 * hidden + k));
      const V g = tanh(Isa::loadu(gates + 3 * hidden + k));
      const V c = Isa::fmadd(f, Isa::loadu(cPrev + k), Isa::mul(i, g));
      Isa::storeu(cOut + k, c);
      Isa::storeu(hOut + k, Isa::mul(o, tanh(c)));
    }
  }
};

// A 16-point DFT down 16 rows of complex vectors, each lane a transform of its own: the two
// passes of the four-step 256-point STFT kernels, whose sets each lay the 16 x 16 matrix out in
// their own registers.
template <typename Isa>
struct Dft16 {
  using V = typename Isa::V;
  struct Complex {
    V re, im;
  };

  static Complex add(Complex a, Complex b) { return {Isa::add(a.re, b.re), Isa::add(a.im, b.im)}; }
  static Complex sub(Complex a, Complex b) { return {Isa::sub(a.re, b.re), Isa::sub(a.im, b.im)}; }
  // a * (c + i s) for constants c, s
  static Complex mul(Complex a, V c, V s) {
    return {Isa::fmsub(a.re, c, Isa::mul(a.im, s)), Isa::fmadd(a.re, s, Isa::mul(a.im, c))};
  }

  // X[k] = sum over n of x[n] e^(-2 pi i n k / 16), in place, as 4 x 4: n = 4 n1 + n2, k = k1 + 4 k2.
  static void run(Complex (&x)[16]) {
    // Radix-4 butterflies over n1 for each n2: a[n2][k1], then the twiddles W16^(n2 k1).
    static constexpr float kC1 = 0.92387953251128674f, kS1 = 0.38268343236508977f, kH = 0.70710678118654752f;
    Complex a[4][4];
    for (int n2 = 0; n2 < 4; ++n2) {
      const Complex t0 = add(x[n2], x[8 + n2]), t1 = sub(x[n2], x[8 + n2]);
      const Complex t2 = add(x[4 + n2], x[12 + n2]), t3 = sub(x[4 + n2], x[12 + n2]);
      a[n2][0] = add(t0, t2);
      a[n2][2] = sub(t0, t2);
      a[n2][1] = {Isa::add(t1.re, t3.im), Isa::sub(t1.im, t3.re)};  // t1 - i t3
      a[n2][3] = {Isa::sub(t1.re, t3.im), Isa::add(t1.im, t3.re)};  // t1 + i t3
    }
    // W16^j = cos(2 pi j / 16) - i sin(2 pi j / 16), j = n2 k1 in {1, 2, 3, 2, 4, 6, 3, 6, 9}.
    const auto tw = [](Complex v, float c, float s) { return mul(v, Isa::set1(c), Isa::set1(-s)); };
    a[1][1] = tw(a[1][1], kC1, kS1);
    a[1][2] = tw(a[1][2], kH, kH);
    a[1][3] = tw(a[1][3], kS1, kC1);
    a[2][1] = tw(a[2][1], kH, kH);
    a[2][2] = {a[2][2].im, Isa::sub(Isa::zero(), a[2][2].re)};  // * -i
    a[2][3] = tw(a[2][3], -kH, kH);
    a[3][1] = tw(a[3][1], kS1, kC1);
    a[3][2] = tw(a[3][2], -kH, kH);
    a[3][3] = tw(a[3][3], -kC1, -kS1);
    // Radix-4 butterflies over n2 for each k1.
    for (int k1 = 0; k1 < 4; ++k1) {
      const Complex t0 = add(a[0][k1], a[2][k1]), t1 = sub(a[0][k1], a[2][k1]);
      const Complex t2 = add(a[1][k1], a[3][k1]), t3 = sub(a[1][k1], a[3][k1]);
      x[k1] = add(t0, t2);
      x[k1 + 8] = sub(t0, t2);
      x[k1 + 4] = {Isa::add(t1.re, t3.im), Isa::sub(t1.im, t3.re)};
      x[k1 + 12] = {Isa::sub(t1.re, t3.im), Isa::add(t1.im, t3.re)};
    }
  }
};

}  // namespace
}  // namespace kestrawl::extensions::onnx::silero
