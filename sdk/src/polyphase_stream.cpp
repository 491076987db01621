#include "polyphase_stream.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

namespace kestrawl::resampling {

struct Kernels {
  // One block of 32 groups: out[s * 32 + j] = sum over windows of coefficient[s] * base[offset + j],
  // for the L phases s (1 or 2). Eight accumulators (named, so that they stay in registers),
  // enough to keep two FMA units busy: for one phase four interleaved partial sums of two
  // vectors, for two phases two partial sums.
  void (*block1)(const BlockTap* taps, std::size_t count, const float* base, float* out);
  void (*block2)(const BlockTap* taps, std::size_t count, const float* base, float* out);
  // block2 over the stage's runs (BlockRun), each loaded vector serving both halves of the block.
  void (*runs2)(const BlockRun* runs, std::size_t count, const float* coefficients, const float* base, float* out);
  // The same for five and eight phases, one accumulator pair per phase.
  void (*block5)(const BlockTap* taps, std::size_t count, const float* base, float* out);
  void (*block8)(const BlockTap* taps, std::size_t count, const float* base, float* out);
  // Two dot products of `count` (a multiple of 16) coefficients with as many inputs, each summed
  // in two interleaved partial sums: out[i] = rows[i] . windows[i].
  void (*dot2)(const float* const* rows, const float* const* windows, std::size_t count, float* out);
  // Input in whole groups of M, split into M rows `capacity` apart: rows[r * capacity + g] =
  // from[g * M + r]. Indexed by M; null where there is none (the stream takes the generic loop).
  void (*split[10])(const float* from, std::size_t groups, float* rows, std::size_t capacity);
  // A block from the kernels, phase-major, into time order: out[j * L + s] = block[s * 32 + j].
  // Indexed by L; null where there is none.
  void (*interleave[9])(const float* block, float* out);
};

namespace {

// The kernels' vector: sixteen floats, held as the instruction set holds them. `Wide` is one
// 64-byte vector, one AVX-512 register. `Split<B>` is 64 / B native vectors of B bytes: two AVX
// registers, four SSE ones. (GCC lowers a 64-byte vector through the stack where the target has
// no register that wide: with one for every set, the AVX2 kernels took 12 to 40 times as long as
// libsoxr.)
typedef float Wide __attribute__((vector_size(64)));
constexpr std::size_t kLanes = 16;
static_assert(kBlockGroups == 2 * kLanes, "a block is two vectors of groups");

#define KESTRAWL_ALWAYS_INLINE __attribute__((always_inline)) inline

template <std::size_t B>
struct Split {
  typedef float Part __attribute__((vector_size(B)));
  static constexpr std::size_t kParts = sizeof(Wide) / B;
  Part part[kParts];

  KESTRAWL_ALWAYS_INLINE Split& operator+=(const Split& other) {
#pragma GCC unroll 4
    for (std::size_t k = 0; k < kParts; ++k) part[k] += other.part[k];
    return *this;
  }
  friend KESTRAWL_ALWAYS_INLINE Split operator+(Split a, const Split& b) { return a += b; }
  friend KESTRAWL_ALWAYS_INLINE Split operator*(const Split& a, const Split& b) {
    Split r;
#pragma GCC unroll 4
    for (std::size_t k = 0; k < kParts; ++k) r.part[k] = a.part[k] * b.part[k];
    return r;
  }
  friend KESTRAWL_ALWAYS_INLINE Split operator*(float c, const Split& a) {
    Split r;
#pragma GCC unroll 4
    for (std::size_t k = 0; k < kParts; ++k) r.part[k] = c * a.part[k];
    return r;
  }
};
static_assert(sizeof(Split<32>) == sizeof(Wide) && sizeof(Split<16>) == sizeof(Wide));

// Read and written at any float's address, a native vector at a time. A Wide vector is only
// ever passed by reference: returned by value from a function compiled without AVX-512, it would
// change the calling convention (clang refuses it, GCC warns).
typedef float UnalignedWide __attribute__((vector_size(64), aligned(4), may_alias));
template <typename V>
struct Access;
template <>
struct Access<Wide> {
  static KESTRAWL_ALWAYS_INLINE const UnalignedWide& load(const float* p) {
    return *reinterpret_cast<const UnalignedWide*>(p);
  }
  static KESTRAWL_ALWAYS_INLINE void store(float* p, const Wide& v) { *reinterpret_cast<UnalignedWide*>(p) = v; }
};
template <std::size_t B>
struct Access<Split<B>> {
  typedef float Unaligned __attribute__((vector_size(B), aligned(4), may_alias));
  static constexpr std::size_t kStep = B / sizeof(float);
  static KESTRAWL_ALWAYS_INLINE Split<B> load(const float* p) {
    Split<B> v;
#pragma GCC unroll 4
    for (std::size_t k = 0; k < Split<B>::kParts; ++k) v.part[k] = *reinterpret_cast<const Unaligned*>(p + k * kStep);
    return v;
  }
  static KESTRAWL_ALWAYS_INLINE void store(float* p, const Split<B>& v) {
#pragma GCC unroll 4
    for (std::size_t k = 0; k < Split<B>::kParts; ++k) *reinterpret_cast<Unaligned*>(p + k * kStep) = v.part[k];
  }
};
#define KESTRAWL_LOAD(p) Access<Vector>::load(p)
#define KESTRAWL_STORE(p, v) Access<Vector>::store((p), (v))

// Partial sums that a kernel adds to in turn, to keep several multiply-adds in flight. A Wide
// vector is one register, so a kernel keeps `Chains` sums of it; a Split one is already several
// registers, each a chain of its own, and as many sums of it would not fit in the sixteen AVX
// registers: it keeps half as many, sum k mod N taking the adds meant for sum k.
template <typename V, std::size_t Chains>
struct Sums {
  static constexpr std::size_t N = std::is_same_v<V, Wide> ? Chains : (Chains + 1) / 2;
  V sum[N] = {};

  KESTRAWL_ALWAYS_INLINE V& operator[](std::size_t k) { return sum[k % N]; }
  // Stores the sum of the sums at p.
  KESTRAWL_ALWAYS_INLINE void store(float* p) const {
    if constexpr (N == 4) {
      Access<V>::store(p, (sum[0] + sum[1]) + (sum[2] + sum[3]));
    } else if constexpr (N == 2) {
      Access<V>::store(p, sum[0] + sum[1]);
    } else {
      static_assert(N == 1);
      Access<V>::store(p, sum[0]);
    }
  }
};

// The kernels, written once over Vector and compiled for AVX-512, for AVX2 + FMA and for the
// baseline (KESTRAWL_RESAMPLER_KERNELS below); the first stream picks the set for the CPU. Within
// one process every output is computed by the same code in the same order. (Not the compiler's
// target_clones: its ifunc resolvers run before a sanitizer's runtime is up.)

// A fixed tree, in registers: sixteen lanes to eight, four, two, one.
#define KESTRAWL_HORIZONTAL_SUM(sum, result)                                          \
  do {                                                                                \
    typedef float Half __attribute__((vector_size(32)));                              \
    typedef float Quarter __attribute__((vector_size(16)));                           \
    Half low_, high_;                                                                 \
    std::memcpy(&low_, &(sum), sizeof low_);                                          \
    std::memcpy(&high_, reinterpret_cast<const char*>(&(sum)) + sizeof low_, sizeof high_); \
    const Half eight_ = low_ + high_;                                                 \
    Quarter left_, right_;                                                            \
    std::memcpy(&left_, &eight_, sizeof left_);                                       \
    std::memcpy(&right_, reinterpret_cast<const char*>(&eight_) + sizeof left_, sizeof right_); \
    const Quarter four_ = left_ + right_;                                             \
    (result) = (four_[0] + four_[2]) + (four_[1] + four_[3]);                         \
  } while (false)


// Inlined into each instruction set's kernel, so compiled for it there.
template <typename Vector, std::uint32_t L>
__attribute__((always_inline)) inline void blockMany(const BlockTap* taps, std::size_t count, const float* base,
                                                     float* out) {
  if constexpr (!std::is_same_v<Vector, Wide>) {
    // L sums of the whole block would not fit in the registers: the block a few native vectors
    // at a time, each pass over all the taps (the same terms in the same order, lane by lane).
    using Part = typename Vector::Part;
    using Unaligned = typename Access<Vector>::Unaligned;
    constexpr std::size_t kStep = Access<Vector>::kStep;
    constexpr std::size_t kParts = kBlockGroups / kStep;
    constexpr std::size_t kPerPass = std::clamp<std::size_t>(12 / L, 1, kParts);
    static_assert(kParts % kPerPass == 0);
    for (std::size_t q = 0; q < kBlockGroups; q += kPerPass * kStep) {
      Part sum[L][kPerPass] = {};
      for (std::size_t t = 0; t < count; ++t) {
        const float* p = base + taps[t].offset + q;
#pragma GCC unroll 4
        for (std::size_t k = 0; k < kPerPass; ++k) {
          const Part v = *reinterpret_cast<const Unaligned*>(p + k * kStep);
#pragma GCC unroll 8
          for (std::uint32_t s = 0; s < L; ++s) sum[s][k] += taps[t].coefficient[s] * v;
        }
      }
#pragma GCC unroll 8
      for (std::uint32_t s = 0; s < L; ++s) {
#pragma GCC unroll 4
        for (std::size_t k = 0; k < kPerPass; ++k) {
          *reinterpret_cast<Unaligned*>(out + s * kBlockGroups + q + k * kStep) = sum[s][k];
        }
      }
    }
  } else {
    Vector low[L], high[L];
#pragma GCC unroll 8
    for (std::uint32_t s = 0; s < L; ++s) low[s] = high[s] = Vector{};
    for (std::size_t t = 0; t < count; ++t) {
      const float* p = base + taps[t].offset;
      const Vector a = KESTRAWL_LOAD(p), b = KESTRAWL_LOAD(p + kLanes);
#pragma GCC unroll 8
      for (std::uint32_t s = 0; s < L; ++s) {
        low[s] += taps[t].coefficient[s] * a;
        high[s] += taps[t].coefficient[s] * b;
      }
    }
#pragma GCC unroll 8
    for (std::uint32_t s = 0; s < L; ++s) {
      KESTRAWL_STORE(out + s * kBlockGroups, low[s]);
      KESTRAWL_STORE(out + s * kBlockGroups + kLanes, high[s]);
    }
  }
}

// Block2 by runs: the vector at offset + i, loaded once, goes into the first half's sums with
// window i's coefficients and into the second half's with window i - 16's. x: phase 0, y: phase
// 1; l/h: the block's halves; 0/1: even and odd i (a run of odd length ends its windows with one
// vector, into the even sums). `Pin` keeps each loaded vector in a register, where the compiler
// would otherwise fold the load into both multiply-adds that read it.
template <typename Vector, bool Pin>
__attribute__((always_inline)) inline void runsTwo(const BlockRun* runs, std::size_t count, const float* coefficients,
                                                   const float* base, float* out) {
  Sums<Vector, 2> xl, xh, yl, yh;
// In the body itself (not a helper), so that it is compiled for the kernel's instruction set.
// GCC loads each window twice, once per phase, unless the vectors are pinned to registers;
// clang keeps them there by itself (and checks the constraint before the instruction set is known).
#if defined(__clang__)
#define KESTRAWL_PIN(a, b) \
  do {                     \
  } while (false)
#else
#define KESTRAWL_PIN(a, b)                    \
  do {                                        \
    if constexpr (Pin) asm("" : "+v"(a), "+v"(b)); \
  } while (false)
#endif
  for (std::size_t r = 0; r < count; ++r) {
    const float* p = base + runs[r].offset;
    const float* c = coefficients + 2 * std::size_t{runs[r].first};
    const float* d = c - 2 * kLanes;  // window i - 16's pair
    const std::size_t n = runs[r].count;
    std::size_t i = 0;
    for (; i < kLanes; i += 2) {
      Vector v0 = KESTRAWL_LOAD(p + i), v1 = KESTRAWL_LOAD(p + i + 1);
      KESTRAWL_PIN(v0, v1);
      xl[0] += c[2 * i] * v0;
      yl[0] += c[2 * i + 1] * v0;
      xl[1] += c[2 * i + 2] * v1;
      yl[1] += c[2 * i + 3] * v1;
    }
    for (; i + 1 < n; i += 2) {
      Vector v0 = KESTRAWL_LOAD(p + i), v1 = KESTRAWL_LOAD(p + i + 1);
      KESTRAWL_PIN(v0, v1);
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
      const Vector v0 = KESTRAWL_LOAD(p + i);
      xl[0] += c[2 * i] * v0;
      yl[0] += c[2 * i + 1] * v0;
      xh[0] += d[2 * i] * v0;
      yh[0] += d[2 * i + 1] * v0;
      ++i;
    }
    for (; i < n + kLanes; i += 2) {
      Vector v0 = KESTRAWL_LOAD(p + i), v1 = KESTRAWL_LOAD(p + i + 1);
      KESTRAWL_PIN(v0, v1);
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
#undef KESTRAWL_PIN

template <std::size_t M>
__attribute__((always_inline)) inline void splitRows(const float* from, std::size_t groups, float* rows,
                                                     std::size_t capacity) {
  for (std::size_t g = 0; g < groups; ++g) {
#pragma GCC unroll 9
    for (std::size_t r = 0; r < M; ++r) rows[r * capacity + g] = from[g * M + r];
  }
}

typedef float Octet __attribute__((vector_size(32), aligned(4), may_alias));

// Lane selections of two octets (0-7 the first, 8-15 the second), for __builtin_shufflevector.
#define KESTRAWL_LOW 0, 8, 1, 9, 4, 12, 5, 13
#define KESTRAWL_HIGH 2, 10, 3, 11, 6, 14, 7, 15
#define KESTRAWL_PAIRS_LOW 0, 1, 8, 9, 4, 5, 12, 13
#define KESTRAWL_PAIRS_HIGH 2, 3, 10, 11, 6, 7, 14, 15
#define KESTRAWL_HALVES_LOW 0, 1, 2, 3, 8, 9, 10, 11
#define KESTRAWL_HALVES_HIGH 4, 5, 6, 7, 12, 13, 14, 15

// Eight phases: the block as four 8 x 8 tiles, each transposed in registers.
__attribute__((always_inline)) inline void interleaveEight(const float* block, float* out) {
  for (std::size_t j = 0; j < kBlockGroups; j += 8) {
    Octet r[8];
#pragma GCC unroll 8
    for (std::size_t s = 0; s < 8; ++s) r[s] = *reinterpret_cast<const Octet*>(block + s * kBlockGroups + j);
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
      *reinterpret_cast<Octet*>(o + c * 8) = __builtin_shufflevector(u[c], u[c + 4], KESTRAWL_HALVES_LOW);
      *reinterpret_cast<Octet*>(o + (c + 4) * 8) = __builtin_shufflevector(u[c], u[c + 4], KESTRAWL_HALVES_HIGH);
    }
  }
}

template <std::size_t L>
__attribute__((always_inline)) inline void interleaveBlock(const float* block, float* out) {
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

#define KESTRAWL_RESAMPLER_KERNELS(name, target, VectorType, pin)                                       \
  namespace name##Set {                                                                             \
  using Vector = VectorType;                                                                        \
  target void name##Block1(const BlockTap* taps, std::size_t count, const float* base, float* out) { \
    Sums<Vector, 4> a, b;                                                                           \
    for (std::size_t t = 0; t < count; t += 4) {                                                    \
      const float* p0 = base + taps[t].offset;                                                      \
      const float* p1 = base + taps[t + 1].offset;                                                  \
      const float* p2 = base + taps[t + 2].offset;                                                  \
      const float* p3 = base + taps[t + 3].offset;                                                  \
      a[0] += taps[t].coefficient[0] * KESTRAWL_LOAD(p0);                                             \
      b[0] += taps[t].coefficient[0] * KESTRAWL_LOAD(p0 + kLanes);                                    \
      a[1] += taps[t + 1].coefficient[0] * KESTRAWL_LOAD(p1);                                         \
      b[1] += taps[t + 1].coefficient[0] * KESTRAWL_LOAD(p1 + kLanes);                                \
      a[2] += taps[t + 2].coefficient[0] * KESTRAWL_LOAD(p2);                                         \
      b[2] += taps[t + 2].coefficient[0] * KESTRAWL_LOAD(p2 + kLanes);                                \
      a[3] += taps[t + 3].coefficient[0] * KESTRAWL_LOAD(p3);                                         \
      b[3] += taps[t + 3].coefficient[0] * KESTRAWL_LOAD(p3 + kLanes);                                \
    }                                                                                               \
    a.store(out);                                                                 \
    b.store(out + kLanes);                                                        \
  }                                                                                                 \
  /* x: phase 0, y: phase 1; a/b: the block's two vectors; 0/1: the partial sums. */               \
  target void name##Block2(const BlockTap* taps, std::size_t count, const float* base, float* out) { \
    Sums<Vector, 2> xa, xb, ya, yb;                                                                 \
    for (std::size_t t = 0; t < count; t += 2) {                                                    \
      const float* p0 = base + taps[t].offset;                                                      \
      const float* p1 = base + taps[t + 1].offset;                                                  \
      const Vector a0 = KESTRAWL_LOAD(p0), b0 = KESTRAWL_LOAD(p0 + kLanes);                          \
      const Vector a1 = KESTRAWL_LOAD(p1), b1 = KESTRAWL_LOAD(p1 + kLanes);                          \
      const float x0 = taps[t].coefficient[0], y0 = taps[t].coefficient[1];                         \
      const float x1 = taps[t + 1].coefficient[0], y1 = taps[t + 1].coefficient[1];                 \
      xa[0] += x0 * a0;                                                                               \
      xb[0] += x0 * b0;                                                                               \
      ya[0] += y0 * a0;                                                                               \
      yb[0] += y0 * b0;                                                                               \
      xa[1] += x1 * a1;                                                                               \
      xb[1] += x1 * b1;                                                                               \
      ya[1] += y1 * a1;                                                                               \
      yb[1] += y1 * b1;                                                                               \
    }                                                                                               \
    xa.store(out);                                                                 \
    xb.store(out + kLanes);                                                        \
    ya.store(out + kBlockGroups);                                                  \
    yb.store(out + kBlockGroups + kLanes);                                         \
  }                                                                                                 \
  target void name##Runs2(const BlockRun* runs, std::size_t count, const float* coefficients, const float* base, \
                          float* out) {                                                             \
    runsTwo<Vector, pin>(runs, count, coefficients, base, out);                                             \
  }                                                                                                 \
  target void name##Block5(const BlockTap* taps, std::size_t count, const float* base, float* out) { \
    blockMany<Vector, 5>(taps, count, base, out);                                                          \
  }                                                                                                 \
  target void name##Block8(const BlockTap* taps, std::size_t count, const float* base, float* out) { \
    blockMany<Vector, 8>(taps, count, base, out);                                                          \
  }                                                                                                 \
  target void name##Dot2(const float* const* rows, const float* const* windows, std::size_t count,  \
                         float* out) {                                                              \
    const float* r0 = rows[0];                                                                      \
    const float* r1 = rows[1];                                                                      \
    const float* w0 = windows[0];                                                                   \
    const float* w1 = windows[1];                                                                   \
    Vector a0{}, a1{}, b0{}, b1{};                                                                  \
    std::size_t i = 0;                                                                              \
    for (; i + 2 * kLanes <= count; i += 2 * kLanes) {                                              \
      a0 += KESTRAWL_LOAD(r0 + i) * KESTRAWL_LOAD(w0 + i);                                          \
      b0 += KESTRAWL_LOAD(r1 + i) * KESTRAWL_LOAD(w1 + i);                                          \
      a1 += KESTRAWL_LOAD(r0 + i + kLanes) * KESTRAWL_LOAD(w0 + i + kLanes);                        \
      b1 += KESTRAWL_LOAD(r1 + i + kLanes) * KESTRAWL_LOAD(w1 + i + kLanes);                        \
    }                                                                                               \
    if (i < count) {                                                                                \
      a0 += KESTRAWL_LOAD(r0 + i) * KESTRAWL_LOAD(w0 + i);                                          \
      b0 += KESTRAWL_LOAD(r1 + i) * KESTRAWL_LOAD(w1 + i);                                          \
    }                                                                                               \
    const Vector a = a0 + a1;                                                                       \
    const Vector b = b0 + b1;                                                                       \
    KESTRAWL_HORIZONTAL_SUM(a, out[0]);                                                             \
    KESTRAWL_HORIZONTAL_SUM(b, out[1]);                                                             \
  }                                                                                                 \
  target void name##Split2(const float* from, std::size_t groups, float* rows, std::size_t capacity) { \
    splitRows<2>(from, groups, rows, capacity);                                                     \
  }                                                                                                 \
  target void name##Split3(const float* from, std::size_t groups, float* rows, std::size_t capacity) { \
    splitRows<3>(from, groups, rows, capacity);                                                     \
  }                                                                                                 \
  target void name##Split7(const float* from, std::size_t groups, float* rows, std::size_t capacity) { \
    splitRows<7>(from, groups, rows, capacity);                                                     \
  }                                                                                                 \
  target void name##Split9(const float* from, std::size_t groups, float* rows, std::size_t capacity) { \
    splitRows<9>(from, groups, rows, capacity);                                                     \
  }                                                                                                 \
  target void name##Interleave2(const float* block, float* out) { interleaveBlock<2>(block, out); } \
  target void name##Interleave5(const float* block, float* out) { interleaveBlock<5>(block, out); } \
  target void name##Interleave8(const float* block, float* out) { interleaveBlock<8>(block, out); } \
  Kernels kernelSet() {                                                                             \
    return Kernels{name##Block1, name##Block2, name##Runs2, name##Block5, name##Block8, name##Dot2,   \
                   {nullptr, nullptr, name##Split2, name##Split3, nullptr, nullptr, nullptr, name##Split7, \
                    nullptr, name##Split9},                                                         \
                   {nullptr, nullptr, name##Interleave2, nullptr, nullptr, name##Interleave5, nullptr, \
                    nullptr, name##Interleave8}};                                                   \
  }                                                                                                 \
  }

#define KESTRAWL_KERNEL_SET(name) name##Set::kernelSet()

#if defined(__x86_64__) || defined(__i386__)
KESTRAWL_RESAMPLER_KERNELS(avx512, __attribute__((target("avx512f,avx2,fma"))), Wide, true)
KESTRAWL_RESAMPLER_KERNELS(avx2, __attribute__((target("avx2,fma"))), Split<32>, false)
#endif
KESTRAWL_RESAMPLER_KERNELS(portable, , Split<16>, false)

const Kernels& selectedKernels() {
  static const Kernels kernels = [] {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) return KESTRAWL_KERNEL_SET(avx512);
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
      return KESTRAWL_KERNEL_SET(avx2);
    }
#endif
    return KESTRAWL_KERNEL_SET(portable);
  }();
  return kernels;
}

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace

void PolyphaseStream::start(const PolyphasePlan& plan) {
  plan_ = &plan;
  kernels_ = &selectedKernels();
  inputFrames_ = 0;
  outputFrames_ = 0;
  stages_.resize(plan.stages.size());
  for (std::size_t i = 0; i < plan.stages.size(); ++i) {
    const Stage& stage = plan.stages[i];
    StageState& s = stages_[i];
    s.stage = &stage;
    s.written = 0;
    s.next = 0;
    std::size_t rows = 1;
    if (stage.blocked) {
      s.origin = stage.block.oldestGroup;
      rows = stage.block.streams;
    } else {
      const DotStage& d = stage.dot;
      s.newest = static_cast<std::int64_t>(d.centre / d.phases);
      s.phase = static_cast<std::uint32_t>(d.centre % d.phases);
      s.origin = s.newest - static_cast<std::int64_t>(d.taps) + 1;
    }
    // Silent history before time 0.
    s.buffer.assign(rows * stage.rowCapacity, 0.0f);
    if (i + 1 < plan.stages.size()) s.output.resize(stage.maxOutput);
  }
  maxOutput_ = plan.stages.back().maxOutput;
}

std::size_t PolyphaseStream::push(const float* input, std::size_t count, float* output) {
  inputFrames_ += count;
  const float* in = input;
  std::size_t n = count;
  bool zeros = input == nullptr;
  for (std::size_t i = 0; i < stages_.size(); ++i) {
    StageState& s = stages_[i];
    float* out = i + 1 < stages_.size() ? s.output.data() : output;
    const float* source = zeros ? nullptr : in;
    n = s.stage->blocked ? runBlocked(s, source, n, out) : runDot(s, source, n, out);
    in = out;
    zeros = false;  // the first stage's output of zeros is real output (its filter's tail)
  }
  outputFrames_ += n;
  return n;
}

std::size_t PolyphaseStream::runBlocked(StageState& s, const float* input, std::size_t count, float* output) {
  const Stage& stage = *s.stage;
  const BlockStage& b = stage.block;
  const std::int64_t step = b.streams;
  const std::size_t capacity = stage.rowCapacity;
  if (count > 0) {
    const std::int64_t lastColumn = floorDiv(s.written + static_cast<std::int64_t>(count) - 1, step) - s.origin;
    if (lastColumn >= static_cast<std::int64_t>(capacity)) {
      // Keep what the next group still reads; everything older goes.
      const std::int64_t origin = s.next + b.oldestGroup;
      const auto shift = static_cast<std::size_t>(origin - s.origin);
      for (std::size_t r = 0; r < b.streams; ++r) {
        float* row = s.buffer.data() + r * capacity;
        std::memmove(row, row + shift, (capacity - shift) * sizeof(float));
      }
      s.origin = origin;
    }
    // Input k goes to stream (written + k) mod M, column (written + k) / M - origin: the samples
    // before the first whole group one by one, then whole groups in the split kernels, then the
    // rest. `stream` and `at` follow the next sample (`written` is never negative).
    float* const data = s.buffer.data();
    auto stream = static_cast<std::size_t>(s.written % step);
    auto at = static_cast<std::size_t>(s.written / step - s.origin);
    std::size_t k = 0;
    for (; k < count && stream != 0; ++k) {
      data[stream * capacity + at] = input ? input[k] : 0.0f;
      if (++stream == b.streams) {
        stream = 0;
        ++at;
      }
    }
    const std::size_t groups = (count - k) / b.streams;
    float* column = data + at;
    const float* from = input ? input + k : nullptr;
    if (from == nullptr) {
      for (std::size_t r = 0; r < b.streams; ++r) std::fill(column + r * capacity, column + r * capacity + groups, 0.0f);
    } else if (b.streams == 1) {
      std::memcpy(column, from, groups * sizeof(float));
    } else if (const auto split = b.streams < std::size(kernels_->split) ? kernels_->split[b.streams] : nullptr) {
      split(from, groups, column, capacity);
    } else {
      for (std::size_t r = 0; r < b.streams; ++r) {
        float* row = column + r * capacity;
        const float* source = from + r;
        for (std::size_t g = 0; g < groups; ++g) row[g] = source[g * b.streams];
      }
    }
    at += groups;
    for (k += groups * b.streams; k < count; ++k, ++stream) data[stream * capacity + at] = input ? input[k] : 0.0f;
    s.written += static_cast<std::int64_t>(count);
  }
  std::size_t produced = 0;
  float block[kMaxBlockPhases * kBlockGroups];
  const auto kernel = b.phases == 2 ? kernels_->block2 : b.phases == 5 ? kernels_->block5 : kernels_->block8;
  while ((s.next + kBlockGroups - 1) * step + b.newestInput <= s.written - 1) {
    const float* base = s.buffer.data() + static_cast<std::size_t>(s.next - s.origin);
    if (b.phases == 1) {
      kernels_->block1(b.taps.data(), b.taps.size(), base, output + produced);
    } else {
      // Phase-major from the kernel, interleaved into time order.
      if (b.runs.empty()) {
        kernel(b.taps.data(), b.taps.size(), base, block);
      } else {
        kernels_->runs2(b.runs.data(), b.runs.size(), b.runCoefficients.data(), base, block);
      }
      kernels_->interleave[b.phases](block, output + produced);
    }
    produced += std::size_t{kBlockGroups} * b.phases;
    s.next += kBlockGroups;
  }
  return produced;
}

std::size_t PolyphaseStream::runDot(StageState& s, const float* input, std::size_t count, float* output) {
  const DotStage& d = s.stage->dot;
  const std::size_t capacity = s.stage->rowCapacity;
  const auto taps = static_cast<std::int64_t>(d.taps);
  if (count > 0) {
    if (s.written + static_cast<std::int64_t>(count) - 1 - s.origin >= static_cast<std::int64_t>(capacity)) {
      // Keep the next output's window; everything older goes.
      const std::int64_t origin = s.newest - taps + 1;
      const auto shift = static_cast<std::size_t>(origin - s.origin);
      std::memmove(s.buffer.data(), s.buffer.data() + shift, (capacity - shift) * sizeof(float));
      s.origin = origin;
    }
    float* at = s.buffer.data() + static_cast<std::size_t>(s.written - s.origin);
    if (input != nullptr) {
      std::memcpy(at, input, count * sizeof(float));
    } else {
      std::fill(at, at + count, 0.0f);
    }
    s.written += static_cast<std::int64_t>(count);
  }
  // Output n sits at n * M + centre at the prototype's rate: input newest = that / L, row
  // phase = that mod L; both step by M / L and M mod L per output.
  const std::int64_t whole = d.step / d.phases;
  const std::uint32_t part = d.step % d.phases;
  // Outputs go in pairs (the kernel's two dot products overlap); a lone last one waits for the
  // next push, or is computed in a pair with a copy of itself.
  std::size_t produced = 0;
  const float* rows[2];
  const float* windows[2];
  std::int64_t newest[2];
  std::uint32_t phase[2];
  for (;;) {
    newest[0] = s.newest;
    phase[0] = s.phase;
    newest[1] = newest[0] + whole;
    phase[1] = phase[0] + part;
    if (phase[1] >= d.phases) {
      phase[1] -= d.phases;
      ++newest[1];
    }
    if (newest[0] > s.written - 1) break;
    const std::size_t pair = newest[1] <= s.written - 1 ? 2 : 1;
    for (std::size_t k = 0; k < 2; ++k) {
      const std::size_t from = k < pair ? k : 0;
      rows[k] = d.table.data() + std::size_t{phase[from]} * d.taps;
      windows[k] = s.buffer.data() + static_cast<std::size_t>(newest[from] - taps + 1 - s.origin);
    }
    float results[2];
    kernels_->dot2(rows, windows, d.taps, results);
    for (std::size_t k = 0; k < pair; ++k) output[produced++] = results[k];
    s.next += static_cast<std::int64_t>(pair);
    s.newest = newest[pair - 1] + whole;
    s.phase = phase[pair - 1] + part;
    if (s.phase >= d.phases) {
      s.phase -= d.phases;
      ++s.newest;
    }
  }
  return produced;
}

}  // namespace kestrawl::resampling
