// SileroExecutor: the 16 kHz branch of a recognised Silero VAD network, computed directly in
// fp32 with the CPU's vector kernels.
//
// Contract: run() computes what the ONNX graph's 16 kHz branch computes for one batch row,
// "input" of shape [1, samples] and "state" [2, 1, H] (h, then c), giving "output" [1, 1] and
// "stateN" [2, 1, H]. It handles the sample counts for which the encoder ends with a single time
// step (supportsSamples); other counts stay with ONNX Runtime. Weights are laid out once in the
// constructor; run() allocates nothing, takes no lock and only touches this executor's scratch
// memory, so each executor serves one thread at a time. Non-finite samples give non-finite or
// saturated values, never a fault.
#pragma once

#include <cstddef>

#include "kernels.h"
#include "silero_graph.h"

namespace kestrawl::extensions::onnx::silero {

class SileroExecutor {
 public:
  // std::runtime_error when the network cannot be run by this executor (its time steps do not
  // fit the kernels).
  SileroExecutor(const SileroNetwork& network, const Kernels& kernels);

  bool supportsSamples(std::size_t samples) const { return samples >= minSamples_ && samples <= maxSamples_; }
  std::size_t minSamples() const { return minSamples_; }
  std::size_t maxSamples() const { return maxSamples_; }
  std::size_t stateSize() const { return 2 * hidden_; }
  const char* kernelName() const { return kernels_->name; }

  // `samples` holds `count` values (supportsSamples(count)); `state` and `stateOut` stateSize()
  // values each and may not overlap.
  void run(const float* samples, std::size_t count, const float* state, float* probability, float* stateOut);

 private:
  struct Layer {
    std::size_t in = 0, out = 0, kernel = 0, stride = 1, pad = 0, len = 0, stride16 = 0;
    AlignedFloats weight;  // [out][stride16]: [in][kernel] then zeros
    AlignedFloats bias;
  };

  const Kernels* kernels_;
  std::size_t padLeft_ = 0, padRight_ = 0, bins_ = 0, window_ = 0, hop_ = 0, hidden_ = 0;
  std::size_t minSamples_ = 0, maxSamples_ = 0;
  std::size_t basisStride_ = 0;
  AlignedFloats basis_;  // [2F][basisStride_]
  Layer encoder_[16];
  std::size_t layers_ = 0;
  std::size_t lstmStride_ = 0;
  AlignedFloats lstm_;      // [4H][lstmStride_]: W row then R row (gate order i, o, f, c)
  AlignedFloats lstmBias_;  // [4H]: Wb + Rb
  AlignedFloats decoder_;   // [H]
  float decoderBias_ = 0.0f;

  // Scratch, sized for maxSamples_.
  AlignedFloats padded_;
  AlignedFloats columns_;  // [kMaxColumns][widest row]
  std::size_t columnStride_ = 0;
  AlignedFloats products_;  // kernel output [columns][rows]
  AlignedFloats actA_, actB_;  // activations [time][channels]
};

}  // namespace kestrawl::extensions::onnx::silero
