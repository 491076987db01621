// The resampler's kernel sets, each kernel on random windows at every float alignment of its
// input and output (heap buffers cut to the exact span read or written, so that AddressSanitizer
// sees any access past it): against a scalar reference in double, and bit for bit against the
// other sets of the same layout and arithmetic. Besides the sets this CPU runs, the AVX-512 and
// AVX2 layouts (one register of sixteen lanes and sixteen-accumulator blocks; two of eight) and
// NEON's (four of four) are instantiated here for the baseline with fused terms, so that a
// machine without AVX-512 still runs that layout's code paths, and one with it checks its set bit
// for bit against them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "polyphase_kernels.h"
#include "polyphase_vector_kernels.h"

namespace kestrawl::resampling {
namespace {

// The sets' arithmetic lane by lane, for any CPU: `Lanes` lanes to a "register" (16: the AVX-512
// layout; 8: AVX2's), each term fused (std::fma, one rounding, as an FMA instruction) or not.
template <std::size_t Lanes, bool Fused>
struct Emulated {
  struct Part {
    float lane[Lanes];
  };
  static constexpr std::size_t kPartLanes = Lanes;
  static constexpr bool kPin = false;
  static Part loadu(const float* p) {
    Part v;
    std::memcpy(v.lane, p, sizeof v.lane);
    return v;
  }
  static void storeu(float* p, const Part& v) { std::memcpy(p, v.lane, sizeof v.lane); }
  static Part zero() { return Part{}; }
  static Part set1(float c) {
    Part v;
    for (float& x : v.lane) x = c;
    return v;
  }
  static Part add(const Part& a, const Part& b) {
    Part v;
    for (std::size_t j = 0; j < Lanes; ++j) v.lane[j] = a.lane[j] + b.lane[j];
    return v;
  }
  static Part mulAdd(const Part& a, const Part& b, const Part& c) {
    Part v;
    for (std::size_t j = 0; j < Lanes; ++j) {
      if constexpr (Fused) {
        v.lane[j] = std::fma(a.lane[j], b.lane[j], c.lane[j]);
      } else {
        const float product = a.lane[j] * b.lane[j];
        v.lane[j] = product + c.lane[j];
      }
    }
    return v;
  }
};

// Sets that must give the same bits share a class: the layout (one register or several) and
// whether each term is fused.
struct Set {
  const Kernels* kernels;
  int sameBitsAs;
};

std::vector<Set> sets() {
  static const Kernels wide = PolyphaseKernels<Emulated<16, true>>::kernels("AVX-512 layout on the baseline");
  static const Kernels split = PolyphaseKernels<Emulated<8, true>>::kernels("AVX2 layout on the baseline");
  static const Kernels unfused = PolyphaseKernels<Emulated<4, false>>::kernels("baseline layout, emulated");
  // NEON's registers of four lanes with fused terms: lane by lane AVX2's sums, so AVX2's bits.
  static const Kernels quarters = PolyphaseKernels<Emulated<4, true>>::kernels("NEON layout on the baseline");
  std::vector<Set> all{{&portableKernels(), 0}, {&unfused, 0}, {&split, 1}, {&quarters, 1}, {&wide, 2}};
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) all.push_back({&avx2Kernels(), 1});
  if (__builtin_cpu_supports("avx512f")) all.push_back({&avx512Kernels(), 2});
#endif
#if defined(__aarch64__)
  all.push_back({&neonKernels(), 1});  // AVX2's layout and terms in registers of four lanes
#endif
  return all;
}

// `count` zeroed floats starting `misalign` floats past a 64-byte boundary and ending where their
// heap allocation ends, so that a read or write past them is one past the allocation.
class Span {
 public:
  Span(std::size_t count, std::size_t misalign) : count_(count), misalign_(misalign) {
    storage_ = static_cast<float*>(::operator new ((misalign + count) * sizeof(float), std::align_val_t{64}));
    std::fill(storage_, storage_ + misalign + count, 0.0f);
  }
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;
  ~Span() { ::operator delete (storage_, std::align_val_t{64}); }
  float* data() { return storage_ + misalign_; }
  std::vector<float> values() const { return {storage_ + misalign_, storage_ + misalign_ + count_}; }

 private:
  float* storage_;
  std::size_t count_, misalign_;
};

std::mt19937 generator(42);
float uniform() { return std::uniform_real_distribution<float>(-1.0f, 1.0f)(generator); }

// One kernel call: `run` calls the set's kernel on inputs copied into spans at the alignment,
// and answers its output; `reference` is the same in double, with the sum of |terms| of each
// output for the tolerance.
struct Result {
  std::vector<float> out;
};
struct Reference {
  std::vector<double> out, magnitude;
};

void expectClose(const std::vector<float>& got, const Reference& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.out.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_NEAR(got[i], want.out[i], 1e-5 * want.magnitude[i]) << what << ", output " << i;
  }
}

// A blocked stage's windows over an input of `span` floats: `count` taps with `phases`
// coefficients each, at random offsets.
std::vector<BlockTap> randomTaps(std::size_t count, std::size_t phases, std::size_t span) {
  std::vector<BlockTap> taps(count);
  for (BlockTap& t : taps) {
    t.offset = static_cast<std::int32_t>(generator() % (span - kBlockGroups + 1));
    for (std::size_t s = 0; s < phases; ++s) t.coefficient[s] = uniform();
  }
  taps.front().offset = 0;  // the span's first and last floats are read
  taps.back().offset = static_cast<std::int32_t>(span - kBlockGroups);
  return taps;
}

Reference blockReference(const std::vector<BlockTap>& taps, std::size_t phases, const std::vector<float>& input) {
  Reference r{std::vector<double>(phases * kBlockGroups), std::vector<double>(phases * kBlockGroups)};
  for (std::size_t s = 0; s < phases; ++s) {
    for (std::size_t j = 0; j < kBlockGroups; ++j) {
      for (const BlockTap& t : taps) {
        const double term = double{t.coefficient[s]} * input[static_cast<std::size_t>(t.offset) + j];
        r.out[s * kBlockGroups + j] += term;
        r.magnitude[s * kBlockGroups + j] += std::fabs(term);
      }
    }
  }
  return r;
}

// Runs `call(kernels, input, output)` for every set at every alignment of input and output,
// checking each result against the reference and, within a layout, against the first set's bits.
template <typename Call>
void forEverySet(const char* what, const std::vector<float>& input, std::size_t outputs, const Reference& want,
                 Call call) {
  for (std::size_t misalign = 0; misalign < 16; ++misalign) {
    std::vector<float> first[3];
    for (const Set& set : sets()) {
      const std::string name = std::string(what) + " in the " + set.kernels->name + " set, " +
                               std::to_string(misalign) + " floats past a 64-byte boundary";
      Span in(input.size(), misalign), out(outputs, (misalign * 7) % 16);
      std::memcpy(in.data(), input.data(), input.size() * sizeof(float));
      call(*set.kernels, in.data(), out.data());
      const std::vector<float> got = out.values();
      expectClose(got, want, name);
      std::vector<float>& same = first[set.sameBitsAs];
      if (same.empty()) {
        same = got;
      } else {
        EXPECT_EQ(0, std::memcmp(same.data(), got.data(), got.size() * sizeof(float)))
            << name << ": not the bits of the other sets of its layout and arithmetic";
      }
    }
  }
}

TEST(PolyphaseKernels, BlocksOfEachPhaseCountAtEveryAlignment) {
  struct Case {
    std::size_t phases, taps, span;
  };
  // Tap counts as the plans make them (multiples of 4 / L for one and two phases), spans wider
  // than a block so that windows overlap and run to the last float.
  for (const Case c : {Case{1, 4, 40}, Case{1, 24, 300}, Case{2, 2, 33}, Case{2, 142, 400}, Case{5, 1, 32},
                       Case{5, 81, 200}, Case{8, 3, 35}, Case{8, 16, 64}}) {
    const std::vector<float> input = [&] {
      std::vector<float> v(c.span);
      for (float& x : v) x = uniform();
      return v;
    }();
    const std::vector<BlockTap> taps = randomTaps(c.taps, c.phases, c.span);
    const std::string what = std::to_string(c.phases) + " phase(s), " + std::to_string(c.taps) + " taps";
    forEverySet(
        what.c_str(), input, c.phases * kBlockGroups, blockReference(taps, c.phases, input),
        [&](const Kernels& k, const float* base, float* out) {
          const auto kernel = c.phases == 1 ? k.block1 : c.phases == 2 ? k.block2 : c.phases == 5 ? k.block5 : k.block8;
          kernel(taps.data(), taps.size(), base, out);
        });
  }
}

TEST(PolyphaseKernels, TwoPhaseRunsAtEveryAlignment) {
  // Runs of even and odd length, the shortest a plan makes (16 windows) and a long one.
  for (const std::vector<std::uint32_t>& lengths :
       {std::vector<std::uint32_t>{16}, std::vector<std::uint32_t>{17, 40}, std::vector<std::uint32_t>{141, 16, 23}}) {
    std::vector<BlockRun> runs;
    std::vector<float> coefficients;
    std::vector<BlockTap> taps;  // the same windows, for the reference
    std::int32_t offset = 0;
    for (const std::uint32_t n : lengths) {
      runs.push_back({offset, n, static_cast<std::uint32_t>(coefficients.size() / 2)});
      for (std::uint32_t i = 0; i < n; ++i) {
        BlockTap t;
        t.offset = offset + static_cast<std::int32_t>(i);
        t.coefficient[0] = uniform();
        t.coefficient[1] = uniform();
        coefficients.push_back(t.coefficient[0]);
        coefficients.push_back(t.coefficient[1]);
        taps.push_back(t);
      }
      offset += static_cast<std::int32_t>(n + kBlockGroups - 1);  // where its last window ends
    }
    std::vector<float> input(static_cast<std::size_t>(offset));
    for (float& x : input) x = uniform();
    forEverySet(("runs of " + std::to_string(lengths.front()) + "...").c_str(), input, 2 * kBlockGroups,
                blockReference(taps, 2, input), [&](const Kernels& k, const float* base, float* out) {
                  k.runs2(runs.data(), runs.size(), coefficients.data(), base, out);
                });
  }
}

TEST(PolyphaseKernels, DotProductPairsAtEveryAlignment) {
  for (const std::size_t count : {16, 32, 48, 272}) {
    // Input: the two rows, then the two windows, each `count` long.
    std::vector<float> input(4 * count);
    for (float& x : input) x = uniform();
    Reference want{{0.0, 0.0}, {0.0, 0.0}};
    for (std::size_t i = 0; i < 2; ++i) {
      for (std::size_t k = 0; k < count; ++k) {
        const double term = double{input[i * count + k]} * input[(2 + i) * count + k];
        want.out[i] += term;
        want.magnitude[i] += std::fabs(term);
      }
    }
    forEverySet(("dot2 of " + std::to_string(count)).c_str(), input, 2, want,
                [&](const Kernels& k, const float* in, float* out) {
                  const float* rows[2] = {in, in + count};
                  const float* windows[2] = {in + 2 * count, in + 3 * count};
                  k.dot2(rows, windows, count, out);
                });
  }
}

TEST(PolyphaseKernels, SplitsAndInterleavesAtEveryAlignment) {
  for (std::size_t m = 2; m < std::size(portableKernels().split); ++m) {
    if (portableKernels().split[m] == nullptr) continue;
    const std::size_t groups = 37, capacity = 41;
    std::vector<float> input(groups * m);
    for (float& x : input) x = uniform();
    Reference want{std::vector<double>((m - 1) * capacity + groups), std::vector<double>((m - 1) * capacity + groups)};
    for (std::size_t g = 0; g < groups; ++g) {
      for (std::size_t r = 0; r < m; ++r) want.out[r * capacity + g] = input[g * m + r];
    }
    forEverySet(("split into " + std::to_string(m)).c_str(), input, want.out.size(), want,
                [&](const Kernels& k, const float* from, float* rows) { k.split[m](from, groups, rows, capacity); });
  }
  for (std::size_t l = 2; l < std::size(portableKernels().interleave); ++l) {
    if (portableKernels().interleave[l] == nullptr) continue;
    std::vector<float> input(l * kBlockGroups);
    for (float& x : input) x = uniform();
    Reference want{std::vector<double>(input.size()), std::vector<double>(input.size())};
    for (std::size_t j = 0; j < kBlockGroups; ++j) {
      for (std::size_t s = 0; s < l; ++s) want.out[j * l + s] = input[s * kBlockGroups + j];
    }
    forEverySet(("interleave of " + std::to_string(l)).c_str(), input, input.size(), want,
                [&](const Kernels& k, const float* block, float* out) { k.interleave[l](block, out); });
  }
}

}  // namespace
}  // namespace kestrawl::resampling
