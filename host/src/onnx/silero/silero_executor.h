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

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>

#include "../aligned_array.h"
#include "kernels.h"
#include "real_fft.h"
#include "silero_graph.h"

namespace kestrawl::extensions::onnx::silero {

class SileroExecutor {
 public:
  // std::runtime_error when the network cannot be run by this executor (its time steps do not
  // fit the kernels, or its hidden size is not a multiple of 16).
  SileroExecutor(const SileroNetwork& network, const Kernels& kernels);

  bool supportsSamples(std::size_t samples) const { return samples >= minSamples_ && samples <= maxSamples_; }
  std::size_t minSamples() const { return minSamples_; }
  std::size_t maxSamples() const { return maxSamples_; }
  std::size_t stateSize() const { return 2 * hidden_; }
  const char* kernelName() const { return kernels_->name; }
  // "FFT" when the STFT basis is a windowed DFT (checked value by value), else "matrix".
  const char* stftMethod() const { return fft_ ? "FFT" : "matrix"; }

  // `samples` holds `count` values (supportsSamples(count)); `state` and `stateOut` stateSize()
  // values each and may not overlap.
  void run(const float* samples, std::size_t count, const float* state, float* probability, float* stateOut);

  // The same computation, adding the time each stage took to `times` (for profiles; the clock
  // reads cost about 20 ns per stage).
  enum Stage : std::size_t { kPad, kStft, kEncoder, kLstm = kEncoder + 16, kCell, kStages };
  struct StageTimes {
    std::array<std::chrono::nanoseconds, kStages> spent{};
  };
  void runProfiled(const float* samples, std::size_t count, const float* state, float* probability,
                   float* stateOut, StageTimes& times);
  std::size_t encoderLayers() const { return layers_; }

 private:
  template <typename Probe>
  void compute(const float* samples, std::size_t count, const float* state, float* probability, float* stateOut,
               Probe& probe);

  // A weight matrix in the kernels' panel layout, with its bias (zero beyond the real rows).
  struct Matrix {
    std::size_t panels = 0, len = 0;
    AlignedFloats weight, bias;
    std::size_t rows() const { return panels * kPanel; }
    std::size_t panelStride() const { return len * kPanel; }
  };
  template <typename Weight, typename Bias>
  static Matrix packMatrix(std::size_t rows, std::size_t len, Weight weight, Bias bias);

  // A convolution over time, fed from its own input rows: row r is padded position r (`pad` zero
  // rows first), each row `inStride` channels wide. Its weight columns are ordered tap-major
  // (column j * inStride + channel), so the taps that only ever meet padding can be skipped.
  struct Layer {
    std::size_t in = 0, out = 0, kernel = 0, stride = 1, pad = 0, inStride = 0;
    Matrix matrix;
    AlignedFloats input;
  };

  void stft(const float* padded, std::size_t frames, float* magnitudes, std::size_t stride);

  const Kernels* kernels_;
  std::size_t padLeft_ = 0, padRight_ = 0, bins_ = 0, window_ = 0, hop_ = 0, hidden_ = 0;
  std::size_t minSamples_ = 0, maxSamples_ = 0;

  // STFT, either by FFT of the windowed frames or as a product with the basis.
  std::unique_ptr<RealFft> fft_;
  AlignedFloats fftWindow_;
  Matrix basis_;
  AlignedFloats spectra_;  // [frames][basis_.rows()]

  Layer encoder_[16];
  std::size_t layers_ = 0;
  Matrix lstm_;           // rows: gates i, o, f, c; columns: the last layer's rows, then h
  AlignedFloats lstmIn_;  // [last layer's rows | h]
  AlignedFloats gates_;
  AlignedFloats decoder_;  // [H]
  float decoderBias_ = 0.0f;
  AlignedFloats padded_;
};

}  // namespace kestrawl::extensions::onnx::silero
