// PolyphaseStream: one channel of audio through a PolyphasePlan, streaming. Its state is the
// history each stage keeps (about one filter length) and the outputs between stages; the tables
// stay in the shared plan.
//
//   stream.start(plan);                          // a new stream at time 0 (allocates)
//   n = stream.push(input, count, out);          // count <= kMaxPush; out room maxOutput()
//   n = stream.push(nullptr, count, out);        // zeros, to drain what the filters hold
//
// Output frame n stands for input time n / outputRate. A stream makes an output as soon as the
// input it reads (half a filter length ahead of it, and whole blocks of it for the blocked
// stages) has arrived. Not thread-safe; push never allocates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "polyphase_plan.h"

namespace kestrawl::resampling {

struct Kernels;  // the vector kernels chosen for the CPU

class PolyphaseStream {
 public:
  // Input frames per push, at most.
  static constexpr std::size_t kMaxPush = kMaxPushFrames;

  // Restarts at time 0 with silent history; allocates only the first time or for a larger plan.
  // With the process's kernel set (selectedKernels()), or the one given.
  void start(const PolyphasePlan& plan);
  void start(const PolyphasePlan& plan, const Kernels& kernels);
  bool started() const { return plan_ != nullptr; }
  // Output frames one push can make, at most.
  std::size_t maxOutput() const { return maxOutput_; }

  // Feeds `count` (<= kMaxPush) input frames, zeros when `input` is null; writes the outputs
  // they complete to `output` and answers how many.
  std::size_t push(const float* input, std::size_t count, float* output);

  std::uint64_t inputFrames() const { return inputFrames_; }
  std::uint64_t outputFrames() const { return outputFrames_; }

 private:
  struct StageState {
    const Stage* stage = nullptr;
    std::vector<float> buffer;  // blocked: `streams` rows of rowCapacity; dot: one row
    std::int64_t origin = 0;    // absolute index (group for blocked, input for dot) of column 0
    std::int64_t written = 0;   // input frames taken
    std::int64_t next = 0;      // next output (group for blocked, frame for dot)
    std::int64_t newest = 0;    // dot: the newest input the next output reads
    std::uint32_t phase = 0;    // dot: its table row
    std::vector<float> output;  // what the stage made in this push (not for the last stage)
  };

  std::size_t runBlocked(StageState& s, const float* input, std::size_t count, float* output);
  std::size_t runDot(StageState& s, const float* input, std::size_t count, float* output);

  const PolyphasePlan* plan_ = nullptr;
  const Kernels* kernels_ = nullptr;
  std::vector<StageState> stages_;
  std::size_t maxOutput_ = 0;
  std::uint64_t inputFrames_ = 0;
  std::uint64_t outputFrames_ = 0;
};

}  // namespace kestrawl::resampling
