// SileroWeights: one sample-rate branch of a recognised Silero network, laid out once for the
// vector kernels. Immutable and shared: every stream that runs the branch reads the same
// weights (and the same FFT plan) with working memory of its own (silero_executor.h).
//
// Layout: every matrix is stored in panels of kPanel rows, column after column (kernels.h), its
// bias zero beyond the real rows. A convolution's weight columns are ordered tap-major (column
// tap * inStride + channel), so the taps that only ever meet padding can be skipped; inStride is
// the width of the rows the layer reads (the previous layer's rows, rounded up to a panel).
//
// The FFT plan of a windowed-DFT basis is made the first time an executor needs it (one whose
// kernel set has no transform of its own for the window): FFTW's planner costs a process about half
// a millisecond, and with AVX2 or AVX-512 the 16 kHz branch never calls FFTW.
//
// Threads: built on any thread; then read-only, [any thread] (fft() makes the plan once, whichever
// threads ask).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "../aligned_array.h"
#include "kernels.h"
#include "real_fft.h"
#include "silero_network.h"

namespace kestrawl::extensions::onnx::silero {

class SileroWeights {
 public:
  // std::runtime_error with the reason when the executor cannot run the branch (its hidden size
  // is not a multiple of 16, its encoder does not reduce the frame counts it takes to one step
  // within the kernels' column limit, its weights are incomplete).
  explicit SileroWeights(const SileroBranch& branch);
  SileroWeights(const SileroWeights&) = delete;
  SileroWeights& operator=(const SileroWeights&) = delete;

  int64_t sampleRate() const { return sampleRate_; }
  bool supportsSamples(std::size_t samples) const { return samples >= minSamples_ && samples <= maxSamples_; }
  std::size_t minSamples() const { return minSamples_; }
  std::size_t maxSamples() const { return maxSamples_; }
  std::size_t hidden() const { return hidden_; }
  std::size_t stateSize() const { return 2 * hidden_; }
  std::size_t encoderLayers() const { return layers_; }
  // "FFT" when the STFT basis is a windowed DFT (checked value by value), else "matrix".
  const char* stftMethod() const { return windowedDft_ ? "FFT" : "matrix"; }
  // Whether the STFT is an FFT of the windowed frames that a kernel set without its own transform
  // for this window runs through FFTW.
  bool needsFft(const Kernels& kernels) const {
    return windowedDft_ && !(window_ == 256 && kernels.stft256 != nullptr);
  }
  // FFTW's plan for the windowed DFT (windowedDft_), made on the first call; std::runtime_error
  // when FFTW cannot plan it. [not the audio thread: the first call plans]
  const RealFft& fft() const;

  // The working memory one stream needs to run this branch, in floats per array.
  struct ScratchSizes {
    std::size_t padded = 0, spectra = 0, fftInput = 0, fftOutput = 0, lstmInput = 0, gates = 0;
    std::array<std::size_t, kMaxEncoderLayers> layerInputs{};
  };
  const ScratchSizes& scratchSizes() const { return scratch_; }

 private:
  friend class SileroExecutor;

  // A weight matrix in the kernels' panel layout, with its bias.
  struct Matrix {
    std::size_t panels = 0, len = 0;
    AlignedFloats weight, bias;
    std::size_t rows() const { return panels * kPanel; }
    std::size_t panelStride() const { return len * kPanel; }
  };
  template <typename Weight, typename Bias>
  static Matrix packMatrix(std::size_t rows, std::size_t len, Weight weight, Bias bias, std::size_t& budget);

  // A convolution over time reading rows of `inStride` channels: `padBegin` zero rows, the data,
  // `padEnd` zero rows.
  struct Layer {
    std::size_t in = 0, out = 0, kernel = 0, stride = 1, padBegin = 0, padEnd = 0, inStride = 0;
    Matrix matrix;
  };

  int64_t sampleRate_ = 0;
  std::size_t padLeft_ = 0, padRight_ = 0, bins_ = 0, window_ = 0, hop_ = 0, hidden_ = 0;
  std::size_t minSamples_ = 0, maxSamples_ = 0;

  // STFT, either by FFT of the windowed frames or as a product with the basis.
  bool windowedDft_ = false;
  mutable std::once_flag fftPlanned_;
  mutable std::unique_ptr<RealFft> fft_;  // made by fft()
  AlignedFloats fftWindow_;
  Matrix basis_;

  std::array<Layer, kMaxEncoderLayers> encoder_;
  std::size_t layers_ = 0;
  Matrix lstm_;            // rows: gates i, o, f, c; columns: the last layer's rows, then h
  AlignedFloats decoder_;  // [H]
  float decoderBias_ = 0.0f;
  ScratchSizes scratch_;
};

}  // namespace kestrawl::extensions::onnx::silero
