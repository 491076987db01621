#include "silero_weights.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

#include "conv_steps.h"

namespace kestrawl::extensions::onnx::silero {
namespace {

constexpr std::size_t roundUpToPanel(std::size_t n) { return (n + kPanel - 1) / kPanel * kPanel; }

// What one branch may take, whatever its file holds: the real networks need about 1 M floats of
// weights and a few thousand of scratch.
constexpr std::size_t kMaxWeightFloats = std::size_t{1} << 23;
constexpr std::size_t kMaxScratchFloats = std::size_t{1} << 20;

[[noreturn]] void cannotRun(const std::string& why) { throw std::runtime_error(why); }

// Whether basis row f is window * cos(2 pi f k / N) and row F + f is window * sin(...) with one
// sign throughout, to within fp32 rounding of the stored values; the window is row 0 (cos 0 = 1).
// Either sign serves: only magnitudes are used.
bool isWindowedDft(const SileroBranch& n) {
  const std::size_t window = static_cast<std::size_t>(n.window), bins = static_cast<std::size_t>(n.bins);
  if (window < 2 || bins > window / 2 + 1) return false;
  const float* w = n.basis.data();
  double scale = 0.0;
  for (std::size_t k = 0; k < window; ++k) scale = std::max(scale, std::fabs(static_cast<double>(w[k])));
  if (!(scale > 0.0 && std::isfinite(scale))) return false;
  const double tolerance = 1e-6 * scale;
  // cos and sin of 2 pi j / N, j < N: every (f k) mod N is one of them.
  std::vector<double> cosines(window), sines(window);
  for (std::size_t j = 0; j < window; ++j) {
    const double angle = 2.0 * std::numbers::pi * static_cast<double>(j) / static_cast<double>(window);
    cosines[j] = std::cos(angle);
    sines[j] = std::sin(angle);
  }
  bool minusSine = true, plusSine = true;
  for (std::size_t f = 0; f < bins; ++f) {
    const float* re = n.basis.data() + f * window;
    const float* im = n.basis.data() + (bins + f) * window;
    for (std::size_t k = 0; k < window; ++k) {
      const std::size_t j = (f * k) % window;
      const double c = w[k] * cosines[j], s = w[k] * sines[j];
      if (!(std::fabs(re[k] - c) <= tolerance)) return false;
      minusSine = minusSine && std::fabs(im[k] + s) <= tolerance;
      plusSine = plusSine && std::fabs(im[k] - s) <= tolerance;
    }
  }
  return minusSine || plusSine;
}

}  // namespace

template <typename Weight, typename Bias>
SileroWeights::Matrix SileroWeights::packMatrix(std::size_t rows, std::size_t len, Weight weight, Bias bias,
                                                std::size_t& budget) {
  const std::size_t floats = roundUpToPanel(rows) * (len + 1);
  if (floats > budget) cannotRun("its weights take more than the executor holds");
  budget -= floats;
  Matrix m;
  m.panels = roundUpToPanel(rows) / kPanel;
  m.len = len;
  m.weight = AlignedFloats(m.panels * m.panelStride());
  m.bias = AlignedFloats(m.rows());
  // Panel by panel, column by column: the writes run front to back, and the panel's rows being
  // read stay in the cache from one column to the next.
  for (std::size_t p = 0; p < m.panels; ++p) {
    float* group = m.weight.data() + p * m.panelStride();
    const std::size_t first = p * kPanel, last = std::min(rows, first + kPanel);
    for (std::size_t k = 0; k < len; ++k, group += kPanel) {
      for (std::size_t r = first; r < last; ++r) group[r - first] = weight(r, k);
    }
  }
  for (std::size_t r = 0; r < rows; ++r) m.bias.data()[r] = bias(r);
  return m;
}

const RealFft& SileroWeights::fft() const {
  std::call_once(fftPlanned_, [this] { fft_ = std::make_unique<RealFft>(window_); });
  return *fft_;
}

SileroWeights::SileroWeights(const SileroBranch& n) {
  // The recogniser bounds every size (channels, taps and hidden cells to 4096, strides and pads
  // likewise), so the products below cannot overflow; what remains is what the kernels need.
  const auto size = [](int64_t v) { return static_cast<std::size_t>(v); };
  sampleRate_ = n.sampleRate;
  padLeft_ = size(n.padLeft);
  padRight_ = size(n.padRight);
  bins_ = size(n.bins);
  window_ = size(n.window);
  hop_ = size(n.hop);
  hidden_ = size(n.hidden);
  minSamples_ = n.minSamples;
  maxSamples_ = n.maxSamples;
  layers_ = n.encoder.size();
  std::size_t budget = kMaxWeightFloats;
  if (layers_ == 0 || layers_ > kMaxEncoderLayers) cannotRun("an encoder of " + std::to_string(layers_) + " layers");
  if (hidden_ == 0 || hidden_ % 16 != 0)
    cannotRun("the hidden size " + std::to_string(hidden_) + " is not a multiple of 16");
  if (n.basis.size() != 2 * bins_ * window_ || window_ == 0 || hop_ == 0) cannotRun("the STFT basis is incomplete");

  // Every frame count the branch takes must reach one step within the kernels' column limit.
  for (int64_t frames = n.minFrames; frames <= n.maxFrames; ++frames) {
    std::size_t t = static_cast<std::size_t>(frames);
    for (const ConvLayer& l : n.encoder) {
      if (t < 1 || t > kMaxColumns) break;
      t = convSteps(t, size(l.kernel), size(l.stride), size(l.padBegin + l.padEnd));
    }
    if (frames < 1 || t != 1)
      cannotRun("the encoder does not reduce " + std::to_string(frames) + " frames to one step");
  }
  if (maxSamples_ < minSamples_ || minSamples_ <= std::max(padLeft_, padRight_))
    cannotRun("no input length fits the padding");
  scratch_.padded = maxSamples_ + padLeft_ + padRight_;

  if (isWindowedDft(n)) {
    windowedDft_ = true;
    fftWindow_ = AlignedFloats(window_);
    std::copy_n(n.basis.data(), window_, fftWindow_.data());
    scratch_.fftInput = window_;
    scratch_.fftOutput = RealFft::outputFloats(window_);
  } else {
    basis_ = packMatrix(
        2 * bins_, window_, [&](std::size_t r, std::size_t k) { return n.basis[r * window_ + k]; },
        [](std::size_t) { return 0.0f; }, budget);
    scratch_.spectra = kMaxColumns * basis_.rows();
  }

  std::size_t inStride = bins_;  // the magnitudes are packed, bins_ per frame
  std::size_t channels = bins_;
  for (std::size_t k = 0; k < layers_; ++k) {
    const ConvLayer& src = n.encoder[k];
    Layer& l = encoder_[k];
    l.in = size(src.inChannels);
    l.out = size(src.outChannels);
    l.kernel = size(src.kernel);
    l.stride = size(src.stride);
    l.padBegin = size(src.padBegin);
    l.padEnd = size(src.padEnd);
    l.inStride = inStride;
    if (l.in != channels || src.weight.size() != l.out * l.in * l.kernel || src.bias.size() != l.out || l.stride == 0) {
      cannotRun("encoder layer " + std::to_string(k) + " does not fit the layer before it");
    }
    l.matrix = packMatrix(
        l.out, l.kernel * inStride,
        [&](std::size_t o, std::size_t column) {
          const std::size_t tap = column / inStride, channel = column % inStride;
          return channel < l.in ? src.weight[(o * l.in + channel) * l.kernel + tap] : 0.0f;
        },
        [&](std::size_t o) { return src.bias[o]; }, budget);
    scratch_.layerInputs[k] = (l.padBegin + kMaxColumns + l.padEnd) * inStride;
    inStride = l.matrix.rows();
    channels = l.out;
  }

  const std::size_t h = hidden_;
  const std::size_t in = channels;
  if (n.lstmW.size() != 4 * h * in || n.lstmR.size() != 4 * h * h || n.lstmB.size() != 8 * h ||
      n.decoderWeight.size() != h) {
    cannotRun("the LSTM or the decoder weights are incomplete");
  }
  const std::size_t xWidth = inStride;  // the last layer's rows, then h
  lstm_ = packMatrix(
      4 * h, xWidth + h,
      [&](std::size_t g, std::size_t column) {
        if (column >= xWidth) return n.lstmR[g * h + column - xWidth];
        return column < in ? n.lstmW[g * in + column] : 0.0f;
      },
      [&](std::size_t g) { return n.lstmB[g] + n.lstmB[4 * h + g]; }, budget);
  scratch_.lstmInput = xWidth + h;
  scratch_.gates = lstm_.rows();
  decoder_ = AlignedFloats(h);
  std::copy_n(n.decoderWeight.data(), h, decoder_.data());
  decoderBias_ = n.decoderBias;

  std::size_t scratch =
      scratch_.padded + scratch_.spectra + scratch_.fftInput + scratch_.fftOutput + scratch_.lstmInput + scratch_.gates;
  for (const std::size_t l : scratch_.layerInputs) scratch += l;
  if (scratch > kMaxScratchFloats) cannotRun("a frame needs more working memory than the executor holds");
}

}  // namespace kestrawl::extensions::onnx::silero
