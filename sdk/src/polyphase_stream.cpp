#include "polyphase_stream.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "polyphase_kernels.h"

namespace kestrawl::resampling {

const Kernels* kernelsNamed(const char* name) {
  if (name == nullptr) return nullptr;
  if (std::strcmp(name, "portable") == 0) return &portableKernels();
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  if (std::strcmp(name, "avx2") == 0) {
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") ? &avx2Kernels() : nullptr;
  }
  if (std::strcmp(name, "avx512") == 0) return __builtin_cpu_supports("avx512f") ? &avx512Kernels() : nullptr;
#endif
#if defined(__aarch64__)
  if (std::strcmp(name, "neon") == 0) return &neonKernels();  // NEON is the AArch64 baseline
#endif
  return nullptr;
}

KernelChoice chooseKernels(const char* value) {
  KernelChoice choice;
  if (value == nullptr || *value == '\0') {
    for (const char* best : {"avx512", "avx2", "neon", "portable"}) {
      if ((choice.kernels = kernelsNamed(best)) != nullptr) break;
    }
  } else if (std::strcmp(value, "portable") != 0 && std::strcmp(value, "avx2") != 0 &&
             std::strcmp(value, "avx512") != 0 && std::strcmp(value, "neon") != 0) {
    choice.error = std::string("KESTRAWL_SDK_SIMD is \"") + value + "\"; it must be portable, avx2, avx512 or neon";
  } else if ((choice.kernels = kernelsNamed(value)) == nullptr) {
    choice.error = std::string("KESTRAWL_SDK_SIMD is \"") + value + "\", which this CPU does not run";
  }
  return choice;
}

// Decided once: within one process every output is then computed by the same code in the same
// order. (A run-time choice, not the compiler's target_clones: its ifunc resolvers run before a
// sanitizer's runtime is up.) The variable is read here, not in a kernel file: those hold no
// static initialiser.
const Kernels& selectedKernels() {
  static const KernelChoice choice = chooseKernels(std::getenv("KESTRAWL_SDK_SIMD"));
  if (choice.kernels == nullptr) throw std::runtime_error(choice.error);
  return *choice.kernels;
}

namespace {

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace

void PolyphaseStream::start(const PolyphasePlan& plan) { start(plan, selectedKernels()); }

void PolyphaseStream::start(const PolyphasePlan& plan, const Kernels& kernels) {
  plan_ = &plan;
  kernels_ = &kernels;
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
      for (std::size_t r = 0; r < b.streams; ++r)
        std::fill(column + r * capacity, column + r * capacity + groups, 0.0f);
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
