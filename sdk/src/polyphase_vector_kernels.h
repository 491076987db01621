// The resampler's kernels, written once over an instruction set's traits and instantiated by
// each set's own file, which is built with that instruction set. Everything here has internal
// linkage, so that no function compiled for one instruction set can stand in for another's at
// link time; and nothing here runs when the library loads.
//
// An Isa provides: Part (one native register of floats), kPartLanes (its lanes: 16, 8 or 4),
// kPin (whether GCC is to be kept from folding a loaded vector into the two multiplies that read
// it; needs a register constraint that holds a Part), and loadu and storeu (at any float's
// address: no alignment is ever assumed), zero, set1, add, and mulAdd (a * b + c: one fused
// instruction where the set has one). The files are built with -ffp-contract=off, so that no
// other multiply and add is fused, by any compiler: the same set gives the same bits from GCC
// and from clang.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "polyphase_kernels.h"

namespace kestrawl::resampling {
namespace {

#define KESTRAWL_ALWAYS_INLINE __attribute__((always_inline)) inline

// Sixteen floats, the kernels' vector: one AVX-512 register, two AVX ones, four SSE ones. Never
// a single wide vector type for every set: GCC lowers a 64-byte vector through the stack where
// the target has no register that wide, and the AVX2 kernels then took 12 to 40 times as long.
inline constexpr std::size_t kLanes = 16;
static_assert(kBlockGroups == 2 * kLanes, "a block is two vectors of groups");

template <typename Isa>
struct Vector16 {
  using Part = typename Isa::Part;
  static constexpr std::size_t kParts = kLanes / Isa::kPartLanes;
  static_assert(kParts * Isa::kPartLanes == kLanes);
  Part part[kParts];

  static KESTRAWL_ALWAYS_INLINE Vector16 zero() {
    Vector16 v;
#pragma GCC unroll 4
    for (std::size_t k = 0; k < kParts; ++k) v.part[k] = Isa::zero();
    return v;
  }
  static KESTRAWL_ALWAYS_INLINE Vector16 loadu(const float* p) {
    Vector16 v;
#pragma GCC unroll 4
    for (std::size_t k = 0; k < kParts; ++k) v.part[k] = Isa::loadu(p + k * Isa::kPartLanes);
    return v;
  }
  KESTRAWL_ALWAYS_INLINE void storeu(float* p) const {
#pragma GCC unroll 4
    for (std::size_t k = 0; k < kParts; ++k) Isa::storeu(p + k * Isa::kPartLanes, part[k]);
  }
  static KESTRAWL_ALWAYS_INLINE Vector16 set1(float c) {
    Vector16 v;
    const Part cs = Isa::set1(c);
#pragma GCC unroll 4
    for (std::size_t k = 0; k < kParts; ++k) v.part[k] = cs;
    return v;
  }
  friend KESTRAWL_ALWAYS_INLINE Vector16 operator+(const Vector16& a, const Vector16& b) {
    Vector16 r;
#pragma GCC unroll 4
    for (std::size_t k = 0; k < kParts; ++k) r.part[k] = Isa::add(a.part[k], b.part[k]);
    return r;
  }
};

// A product that is only ever added to a sum: `sum += c * v` is one Isa::mulAdd per register
// (fused where the set fuses), never a multiply that a compiler may or may not fuse.
template <typename Isa>
struct Product16 {
  Vector16<Isa> a, b;
};
template <typename Isa>
KESTRAWL_ALWAYS_INLINE Product16<Isa> operator*(const Vector16<Isa>& a, const Vector16<Isa>& b) {
  return {a, b};
}
template <typename Isa>
KESTRAWL_ALWAYS_INLINE Product16<Isa> operator*(float c, const Vector16<Isa>& a) {
  return {Vector16<Isa>::set1(c), a};
}
template <typename Isa>
KESTRAWL_ALWAYS_INLINE Vector16<Isa>& operator+=(Vector16<Isa>& sum, const Product16<Isa>& p) {
#pragma GCC unroll 4
  for (std::size_t k = 0; k < Vector16<Isa>::kParts; ++k)
    sum.part[k] = Isa::mulAdd(p.a.part[k], p.b.part[k], sum.part[k]);
  return sum;
}

// Partial sums that a kernel adds to in turn, to keep several multiply-adds in flight. A vector
// of one register keeps `Chains` sums; one of several registers is already several chains, and
// as many sums of it would not fit in the sixteen AVX registers: it keeps half as many, sum k
// mod N taking the adds meant for sum k.
template <typename Isa, std::size_t Chains>
struct Sums {
  using V = Vector16<Isa>;
  static constexpr std::size_t N = V::kParts == 1 ? Chains : (Chains + 1) / 2;
  V sum[N];

  KESTRAWL_ALWAYS_INLINE Sums() {
#pragma GCC unroll 4
    for (std::size_t k = 0; k < N; ++k) sum[k] = V::zero();
  }
  KESTRAWL_ALWAYS_INLINE V& operator[](std::size_t k) { return sum[k % N]; }
  // Stores the sum of the sums at p.
  KESTRAWL_ALWAYS_INLINE void store(float* p) const {
    if constexpr (N == 4) {
      ((sum[0] + sum[1]) + (sum[2] + sum[3])).storeu(p);
    } else if constexpr (N == 2) {
      (sum[0] + sum[1]).storeu(p);
    } else {
      static_assert(N == 1);
      sum[0].storeu(p);
    }
  }
};

// Eight floats at any float's address, for the eight-phase transpose (GCC and clang both know
// these vectors and __builtin_shufflevector; memcpy is the load and store that no compiler may
// take for an aligned one).
typedef float Octet __attribute__((vector_size(32)));
// (By reference: passed by value, a 32-byte vector changes the calling convention where the
// target has no AVX.)
KESTRAWL_ALWAYS_INLINE void loadOctet(Octet& v, const float* p) { std::memcpy(&v, p, sizeof v); }
KESTRAWL_ALWAYS_INLINE void storeOctet(float* p, const Octet& v) { std::memcpy(p, &v, sizeof v); }

// Lane selections of two octets (0-7 the first, 8-15 the second), for __builtin_shufflevector.
#define KESTRAWL_LOW 0, 8, 1, 9, 4, 12, 5, 13
#define KESTRAWL_HIGH 2, 10, 3, 11, 6, 14, 7, 15
#define KESTRAWL_PAIRS_LOW 0, 1, 8, 9, 4, 5, 12, 13
#define KESTRAWL_PAIRS_HIGH 2, 3, 10, 11, 6, 7, 14, 15
#define KESTRAWL_HALVES_LOW 0, 1, 2, 3, 8, 9, 10, 11
#define KESTRAWL_HALVES_HIGH 4, 5, 6, 7, 12, 13, 14, 15

// The kernels of polyphase_kernels.h for one instruction set. Each is a static member that its
// set's file takes the address of, so that it is compiled there, for that set.
template <typename Isa>
struct PolyphaseKernels {
  using V = Vector16<Isa>;
  using Part = typename Isa::Part;

  static void block1(const BlockTap* taps, std::size_t count, const float* base, float* out) {
    assert(count % 4 == 0);
    Sums<Isa, 4> a, b;
    for (std::size_t t = 0; t < count; t += 4) {
      const float* p0 = base + taps[t].offset;
      const float* p1 = base + taps[t + 1].offset;
      const float* p2 = base + taps[t + 2].offset;
      const float* p3 = base + taps[t + 3].offset;
      a[0] += taps[t].coefficient[0] * V::loadu(p0);
      b[0] += taps[t].coefficient[0] * V::loadu(p0 + kLanes);
      a[1] += taps[t + 1].coefficient[0] * V::loadu(p1);
      b[1] += taps[t + 1].coefficient[0] * V::loadu(p1 + kLanes);
      a[2] += taps[t + 2].coefficient[0] * V::loadu(p2);
      b[2] += taps[t + 2].coefficient[0] * V::loadu(p2 + kLanes);
      a[3] += taps[t + 3].coefficient[0] * V::loadu(p3);
      b[3] += taps[t + 3].coefficient[0] * V::loadu(p3 + kLanes);
    }
    a.store(out);
    b.store(out + kLanes);
  }

  // x: phase 0, y: phase 1; a/b: the block's two vectors; 0/1: the partial sums.
  static void block2(const BlockTap* taps, std::size_t count, const float* base, float* out) {
    assert(count % 2 == 0);
    Sums<Isa, 2> xa, xb, ya, yb;
    for (std::size_t t = 0; t < count; t += 2) {
      const float* p0 = base + taps[t].offset;
      const float* p1 = base + taps[t + 1].offset;
      const V a0 = V::loadu(p0), b0 = V::loadu(p0 + kLanes);
      const V a1 = V::loadu(p1), b1 = V::loadu(p1 + kLanes);
      const float x0 = taps[t].coefficient[0], y0 = taps[t].coefficient[1];
      const float x1 = taps[t + 1].coefficient[0], y1 = taps[t + 1].coefficient[1];
      xa[0] += x0 * a0;
      xb[0] += x0 * b0;
      ya[0] += y0 * a0;
      yb[0] += y0 * b0;
      xa[1] += x1 * a1;
      xb[1] += x1 * b1;
      ya[1] += y1 * a1;
      yb[1] += y1 * b1;
    }
    xa.store(out);
    xb.store(out + kLanes);
    ya.store(out + kBlockGroups);
    yb.store(out + kBlockGroups + kLanes);
  }

  // Block2 by runs: the vector at offset + i, loaded once, goes into the first half's sums with
  // window i's coefficients and into the second half's with window i - 16's. x: phase 0, y:
  // phase 1; l/h: the block's halves; 0/1: even and odd i (a run of odd length ends its windows
  // with one vector, into the even sums).
  static void runs2(const BlockRun* runs, std::size_t count, const float* coefficients, const float* base, float* out) {
    Sums<Isa, 2> xl, xh, yl, yh;
    for (std::size_t r = 0; r < count; ++r) {
      const float* p = base + runs[r].offset;
      const float* c = coefficients + 2 * std::size_t{runs[r].first};
      const float* d = c - 2 * kLanes;  // window i - 16's pair
      const std::size_t n = runs[r].count;
      assert(n >= kLanes);
      std::size_t i = 0;
      for (; i < kLanes; i += 2) {
        V v0 = V::loadu(p + i), v1 = V::loadu(p + i + 1);
        pin(v0, v1);
        xl[0] += c[2 * i] * v0;
        yl[0] += c[2 * i + 1] * v0;
        xl[1] += c[2 * i + 2] * v1;
        yl[1] += c[2 * i + 3] * v1;
      }
      for (; i + 1 < n; i += 2) {
        V v0 = V::loadu(p + i), v1 = V::loadu(p + i + 1);
        pin(v0, v1);
        xl[0] += c[2 * i] * v0;
        yl[0] += c[2 * i + 1] * v0;
        xh[0] += d[2 * i] * v0;
        yh[0] += d[2 * i + 1] * v0;
        xl[1] += c[2 * i + 2] * v1;
        yl[1] += c[2 * i + 3] * v1;
        xh[1] += d[2 * i + 2] * v1;
        yh[1] += d[2 * i + 3] * v1;
      }
      if (i < n) {
        const V v0 = V::loadu(p + i);
        xl[0] += c[2 * i] * v0;
        yl[0] += c[2 * i + 1] * v0;
        xh[0] += d[2 * i] * v0;
        yh[0] += d[2 * i + 1] * v0;
        ++i;
      }
      for (; i < n + kLanes; i += 2) {
        V v0 = V::loadu(p + i), v1 = V::loadu(p + i + 1);
        pin(v0, v1);
        xh[0] += d[2 * i] * v0;
        yh[0] += d[2 * i + 1] * v0;
        xh[1] += d[2 * i + 2] * v1;
        yh[1] += d[2 * i + 3] * v1;
      }
    }
    xl.store(out);
    xh.store(out + kLanes);
    yl.store(out + kBlockGroups);
    yh.store(out + kBlockGroups + kLanes);
  }

  static void block5(const BlockTap* taps, std::size_t count, const float* base, float* out) {
    blockMany<5>(taps, count, base, out);
  }
  static void block8(const BlockTap* taps, std::size_t count, const float* base, float* out) {
    blockMany<8>(taps, count, base, out);
  }

  static void dot2(const float* const* rows, const float* const* windows, std::size_t count, float* out) {
    assert(count % kLanes == 0);
    const float* r0 = rows[0];
    const float* r1 = rows[1];
    const float* w0 = windows[0];
    const float* w1 = windows[1];
    V a0 = V::zero(), a1 = V::zero(), b0 = V::zero(), b1 = V::zero();
    std::size_t i = 0;
    for (; i + 2 * kLanes <= count; i += 2 * kLanes) {
      a0 += V::loadu(r0 + i) * V::loadu(w0 + i);
      b0 += V::loadu(r1 + i) * V::loadu(w1 + i);
      a1 += V::loadu(r0 + i + kLanes) * V::loadu(w0 + i + kLanes);
      b1 += V::loadu(r1 + i + kLanes) * V::loadu(w1 + i + kLanes);
    }
    if (i < count) {
      a0 += V::loadu(r0 + i) * V::loadu(w0 + i);
      b0 += V::loadu(r1 + i) * V::loadu(w1 + i);
    }
    out[0] = horizontalSum(a0 + a1);
    out[1] = horizontalSum(b0 + b1);
  }

  template <std::size_t M>
  static void split(const float* from, std::size_t groups, float* rows, std::size_t capacity) {
    for (std::size_t g = 0; g < groups; ++g) {
#pragma GCC unroll 9
      for (std::size_t r = 0; r < M; ++r) rows[r * capacity + g] = from[g * M + r];
    }
  }

  template <std::size_t L>
  static void interleave(const float* block, float* out) {
    if constexpr (L == 8) {
      interleaveEight(block, out);
    } else {
#pragma GCC unroll 32
      for (std::size_t j = 0; j < kBlockGroups; ++j) {
#pragma GCC unroll 8
        for (std::size_t s = 0; s < L; ++s) out[j * L + s] = block[s * kBlockGroups + j];
      }
    }
  }

  static constexpr Kernels kernels(const char* name) {
    return Kernels{
        name,
        &block1,
        &block2,
        &runs2,
        &block5,
        &block8,
        &dot2,
        {nullptr, nullptr, &split<2>, &split<3>, nullptr, nullptr, nullptr, &split<7>, nullptr, &split<9>},
        {nullptr, nullptr, &interleave<2>, nullptr, nullptr, &interleave<5>, nullptr, nullptr, &interleave<8>}};
  }

 private:
  // Keeps each loaded vector in a register, where GCC would otherwise fold the load into both
  // multiplies that read it, and so load each window twice, once per phase; clang keeps them
  // there by itself (and checks the constraint before the instruction set is known).
  static KESTRAWL_ALWAYS_INLINE void pin([[maybe_unused]] V& a, [[maybe_unused]] V& b) {
    if constexpr (Isa::kPin) {
      static_assert(V::kParts == 1);
#if !defined(__clang__)
      asm("" : "+v"(a.part[0]), "+v"(b.part[0]));
#endif
    }
  }

  // A fixed tree, the same in every set: sixteen lanes to eight, four, two, one.
  static KESTRAWL_ALWAYS_INLINE float horizontalSum(const V& v) {
    float lane[kLanes];
    v.storeu(lane);
    float four[4];
#pragma GCC unroll 4
    for (std::size_t j = 0; j < 4; ++j) four[j] = (lane[j] + lane[j + 8]) + (lane[j + 4] + lane[j + 12]);
    return (four[0] + four[2]) + (four[1] + four[3]);
  }

  template <std::uint32_t L>
  static KESTRAWL_ALWAYS_INLINE void blockMany(const BlockTap* taps, std::size_t count, const float* base, float* out) {
    if constexpr (V::kParts > 1) {
      // L sums of the whole block would not fit in the registers: the block a few native
      // vectors at a time, each pass over all the taps (the same terms in the same order, lane
      // by lane).
      constexpr std::size_t kStep = Isa::kPartLanes;
      constexpr std::size_t kParts = kBlockGroups / kStep;
      constexpr std::size_t kWanted = 12 / L;
      constexpr std::size_t kPerPass = kWanted < 1 ? 1 : kWanted > kParts ? kParts : kWanted;
      static_assert(kParts % kPerPass == 0);
      for (std::size_t q = 0; q < kBlockGroups; q += kPerPass * kStep) {
        Part sum[L][kPerPass];
#pragma GCC unroll 8
        for (std::uint32_t s = 0; s < L; ++s) {
#pragma GCC unroll 4
          for (std::size_t k = 0; k < kPerPass; ++k) sum[s][k] = Isa::zero();
        }
        for (std::size_t t = 0; t < count; ++t) {
          const float* p = base + taps[t].offset + q;
#pragma GCC unroll 4
          for (std::size_t k = 0; k < kPerPass; ++k) {
            const Part v = Isa::loadu(p + k * kStep);
#pragma GCC unroll 8
            for (std::uint32_t s = 0; s < L; ++s) {
              sum[s][k] = Isa::mulAdd(Isa::set1(taps[t].coefficient[s]), v, sum[s][k]);
            }
          }
        }
#pragma GCC unroll 8
        for (std::uint32_t s = 0; s < L; ++s) {
#pragma GCC unroll 4
          for (std::size_t k = 0; k < kPerPass; ++k) Isa::storeu(out + s * kBlockGroups + q + k * kStep, sum[s][k]);
        }
      }
    } else {
      V low[L], high[L];
#pragma GCC unroll 8
      for (std::uint32_t s = 0; s < L; ++s) low[s] = high[s] = V::zero();
      for (std::size_t t = 0; t < count; ++t) {
        const float* p = base + taps[t].offset;
        const V a = V::loadu(p), b = V::loadu(p + kLanes);
#pragma GCC unroll 8
        for (std::uint32_t s = 0; s < L; ++s) {
          low[s] += taps[t].coefficient[s] * a;
          high[s] += taps[t].coefficient[s] * b;
        }
      }
#pragma GCC unroll 8
      for (std::uint32_t s = 0; s < L; ++s) {
        low[s].storeu(out + s * kBlockGroups);
        high[s].storeu(out + s * kBlockGroups + kLanes);
      }
    }
  }

  // Eight phases: the block as four 8 x 8 tiles, each transposed in registers.
  static KESTRAWL_ALWAYS_INLINE void interleaveEight(const float* block, float* out) {
    for (std::size_t j = 0; j < kBlockGroups; j += 8) {
      Octet r[8];
#pragma GCC unroll 8
      for (std::size_t s = 0; s < 8; ++s) loadOctet(r[s], block + s * kBlockGroups + j);
      Octet t[8];
#pragma GCC unroll 4
      for (std::size_t s = 0; s < 8; s += 2) {
        t[s] = __builtin_shufflevector(r[s], r[s + 1], KESTRAWL_LOW);
        t[s + 1] = __builtin_shufflevector(r[s], r[s + 1], KESTRAWL_HIGH);
      }
      // u[0], u[1]: columns 0 / 4 and 1 / 5 of rows 0-3; u[2], u[3]: 2 / 6, 3 / 7; u[4..7] rows 4-7.
      Octet u[8];
#pragma GCC unroll 2
      for (std::size_t h = 0; h < 8; h += 4) {
        u[h] = __builtin_shufflevector(t[h], t[h + 2], KESTRAWL_PAIRS_LOW);
        u[h + 1] = __builtin_shufflevector(t[h], t[h + 2], KESTRAWL_PAIRS_HIGH);
        u[h + 2] = __builtin_shufflevector(t[h + 1], t[h + 3], KESTRAWL_PAIRS_LOW);
        u[h + 3] = __builtin_shufflevector(t[h + 1], t[h + 3], KESTRAWL_PAIRS_HIGH);
      }
      float* o = out + j * 8;
#pragma GCC unroll 4
      for (std::size_t c = 0; c < 4; ++c) {
        const Octet first = __builtin_shufflevector(u[c], u[c + 4], KESTRAWL_HALVES_LOW);
        const Octet second = __builtin_shufflevector(u[c], u[c + 4], KESTRAWL_HALVES_HIGH);
        storeOctet(o + c * 8, first);
        storeOctet(o + (c + 4) * 8, second);
      }
    }
  }
};

}  // namespace
}  // namespace kestrawl::resampling
