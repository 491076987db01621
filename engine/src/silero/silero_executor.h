// SileroExecutor: one stream's working memory for the branches of a recognised Silero network,
// and the computation of a frame on it, in fp32 with the CPU's vector kernels.
//
// Contract: run() computes what the ONNX graph's branch computes for one batch row, "input" of
// shape [1, samples] and "state" [2, 1, H] (h, then c), giving "output" [1, 1] and "stateN"
// [2, 1, H], for the sample counts the branch supports (SileroWeights::supportsSamples). The
// weights are shared (silero_weights.h); this object holds only scratch, sized at construction
// for every branch it is given. run() allocates nothing, takes no lock and touches only this
// executor's scratch, so each executor serves one thread at a time. Non-finite samples give
// non-finite or saturated values, never a fault.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <span>
#include <utility>

#include "../aligned_array.h"
#include "kernels.h"
#include "silero_weights.h"

namespace kestrawl::extensions::onnx::silero {

class SileroExecutor {
 public:
  // Scratch for running any of `branches`.
  SileroExecutor(std::span<const SileroWeights* const> branches, const Kernels& kernels);

  const char* kernelName() const { return kernels_->name; }

  // `samples` holds `count` values (weights.supportsSamples(count)); `state` and `stateOut`
  // weights.stateSize() values each and may not overlap. `weights` is one of the branches given
  // at construction.
  void run(const SileroWeights& weights, const float* samples, std::size_t count, const float* state,
           float* probability, float* stateOut);

  // The same computation, adding the time each stage took to `times` (for profiles; the clock
  // reads cost about 20 ns per stage).
  enum Stage : std::size_t { kPad, kStft, kEncoder, kLstm = kEncoder + kMaxEncoderLayers, kCell, kStages };
  struct StageTimes {
    std::array<std::chrono::nanoseconds, kStages> spent{};
  };
  void runProfiled(const SileroWeights& weights, const float* samples, std::size_t count, const float* state,
                   float* probability, float* stateOut, StageTimes& times);

 private:
  template <typename Probe>
  void compute(const SileroWeights& w, const float* samples, std::size_t count, const float* state, float* probability,
               float* stateOut, Probe& probe);
  void stft(const SileroWeights& w, const float* padded, std::size_t frames, float* magnitudes, std::size_t stride);

  const Kernels* kernels_;
  // The FFT plan of each branch given that needs one with these kernels (SileroWeights::fft).
  std::array<std::pair<const SileroWeights*, const RealFft*>, std::size(kSileroRates)> ffts_{};
  AlignedFloats padded_, spectra_, fftInput_, fftOutput_, lstmInput_, gates_;
  std::array<AlignedFloats, kMaxEncoderLayers> layerInputs_;
};

}  // namespace kestrawl::extensions::onnx::silero
