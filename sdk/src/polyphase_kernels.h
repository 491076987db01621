// The resampler's vector kernels, one set per instruction set, written once over an instruction
// set's traits (polyphase_vector_kernels.h) and instantiated by each set's own file
// (polyphase_kernels_avx512.cpp, polyphase_kernels_avx2.cpp, polyphase_kernels_neon.cpp,
// polyphase_kernels_portable.cpp), which is built with that instruction set. PolyphaseStream
// picks one set for the process.
//
// Contract shared by every set: nothing is allocated, inputs are only read, and no pointer needs
// any alignment beyond a float's (every vector load and store is an unaligned one). Each sum
// adds its terms in an order fixed by the set's layout (one register of sixteen lanes, AVX-512;
// or several, AVX2, NEON and the baseline), each term a fused multiply-add in the AVX and NEON
// sets and a multiply then an add in the baseline: sets differ only in fp32 rounding, and a set
// gives the same bits from every compiler (nothing else is fused: -ffp-contract=off).
#pragma once

#include <cstddef>
#include <string>

#include "polyphase_plan.h"

namespace kestrawl::resampling {

struct Kernels {
  const char* name;  // "portable", "avx2", "avx512", "neon"
  // One block of 32 groups: out[s * 32 + j] = sum over windows of coefficient[s] * base[offset + j],
  // for the L phases s (1 or 2); `count` a multiple of 4 / L. Eight accumulators (named, so that
  // they stay in registers), enough to keep two FMA units busy: for one phase four interleaved
  // partial sums of two vectors, for two phases two partial sums.
  void (*block1)(const BlockTap* taps, std::size_t count, const float* base, float* out);
  void (*block2)(const BlockTap* taps, std::size_t count, const float* base, float* out);
  // block2 over the stage's runs (BlockRun, each at least 16 windows), each loaded vector serving
  // both halves of the block.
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

const Kernels& portableKernels();
#if defined(__x86_64__) || defined(__i386__)
const Kernels& avx2Kernels();    // needs AVX2 and FMA
const Kernels& avx512Kernels();  // needs AVX-512F
#endif
#if defined(__aarch64__)
const Kernels& neonKernels();  // the AArch64 baseline: every such CPU runs it
#endif

// [any thread] The set named `name` ("portable", "avx2", "avx512", "neon") if this CPU runs it; null for
// a set it does not run or a name that is no set.
const Kernels* kernelsNamed(const char* name);

// What a value of KESTRAWL_SDK_SIMD asks for: null or empty, the best set this CPU runs; a set's
// name, that set. `error` says why a value cannot be honoured (then `kernels` is null).
struct KernelChoice {
  const Kernels* kernels = nullptr;
  std::string error;
};
KernelChoice chooseKernels(const char* value);

// The set for the process: KESTRAWL_SDK_SIMD's if set, else the best this CPU runs, decided on
// the first call (which the resampler's constructor makes, on the main thread) and fixed from
// then on. A bad value throws std::runtime_error naming it, on every call; after one call that
// did not throw, none does.
const Kernels& selectedKernels();

}  // namespace kestrawl::resampling
