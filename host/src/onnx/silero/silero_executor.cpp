// The Silero network's 16 kHz branch, layer by layer, under ONNX operator semantics:
//   Pad(reflect) -> Conv(basis, stride hop) -> sqrt(re^2 + im^2) -> [Conv + Relu] x layers ->
//   LSTM step (gates i, o, f, c; C' = f*C + i*tanh(c); H' = o*tanh(C')) -> Relu -> Conv 1x1 ->
//   Sigmoid -> mean over the single remaining time step.
// The basis of the Silero files is a Hann-windowed DFT, so the STFT runs as one real FFT per
// frame; any other basis is a product with the matrix. Each convolution and the LSTM are one
// panel product each (kernels.h), reading their input rows in place.
#include "silero_executor.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <string>

namespace kestrawl::extensions::onnx::silero {
namespace {

constexpr std::size_t roundUpToPanel(std::size_t n) { return (n + kPanel - 1) / kPanel * kPanel; }

std::size_t convSteps(std::size_t in, std::size_t kernel, std::size_t stride, std::size_t pad) {
  if (in + 2 * pad < kernel) return 0;
  return (in + 2 * pad - kernel) / stride + 1;
}

// Whether basis row f is window * cos(2 pi f k / N) and row F + f is window * sin(...) with one
// sign throughout, to within fp32 rounding of the stored values; the window is row 0 (cos 0 = 1).
// Either sign serves: only magnitudes are used.
bool isWindowedDft(const SileroNetwork& n) {
  const std::size_t window = static_cast<std::size_t>(n.window), bins = static_cast<std::size_t>(n.bins);
  if (window < 2 || bins > window / 2 + 1) return false;
  const float* w = n.basis.data();
  double scale = 0.0;
  for (std::size_t k = 0; k < window; ++k) scale = std::max(scale, std::fabs(static_cast<double>(w[k])));
  if (!(scale > 0.0 && std::isfinite(scale))) return false;
  const double tolerance = 1e-6 * scale;
  bool minusSine = true, plusSine = true;
  for (std::size_t f = 0; f < bins; ++f) {
    const float* re = n.basis.data() + f * window;
    const float* im = n.basis.data() + (bins + f) * window;
    for (std::size_t k = 0; k < window; ++k) {
      const double angle = 2.0 * std::numbers::pi * static_cast<double>((f * k) % window) / static_cast<double>(window);
      const double c = w[k] * std::cos(angle), s = w[k] * std::sin(angle);
      if (!(std::fabs(re[k] - c) <= tolerance)) return false;
      minusSine = minusSine && std::fabs(im[k] + s) <= tolerance;
      plusSine = plusSine && std::fabs(im[k] - s) <= tolerance;
    }
  }
  return minusSine || plusSine;
}

}  // namespace

template <typename Weight, typename Bias>
SileroExecutor::Matrix SileroExecutor::packMatrix(std::size_t rows, std::size_t len, Weight weight, Bias bias) {
  Matrix m;
  m.panels = roundUpToPanel(rows) / kPanel;
  m.len = len;
  m.weight = AlignedFloats(m.panels * m.panelStride());
  m.bias = AlignedFloats(m.rows());
  for (std::size_t r = 0; r < rows; ++r) {
    float* column = m.weight.data() + (r / kPanel) * m.panelStride() + r % kPanel;
    for (std::size_t k = 0; k < len; ++k) column[k * kPanel] = weight(r, k);
    m.bias.data()[r] = bias(r);
  }
  return m;
}

SileroExecutor::SileroExecutor(const SileroNetwork& n, const Kernels& kernels) : kernels_(&kernels) {
  const auto size = [](int64_t v) { return static_cast<std::size_t>(v); };
  padLeft_ = size(n.padLeft);
  padRight_ = size(n.padRight);
  bins_ = size(n.bins);
  window_ = size(n.window);
  hop_ = size(n.hop);
  hidden_ = size(n.hidden);
  if (n.encoder.size() > 16 || n.encoder.empty()) throw std::runtime_error("unsupported encoder depth");
  if (hidden_ == 0 || hidden_ % 16 != 0) {
    throw std::runtime_error("the hidden size " + std::to_string(hidden_) + " is not a multiple of 16");
  }
  layers_ = n.encoder.size();

  // Which STFT frame counts end the encoder with one time step, all within kMaxColumns.
  std::size_t minFrames = 0, maxFrames = 0;
  for (std::size_t frames = 1; frames <= kMaxColumns; ++frames) {
    std::size_t t = frames;
    bool fits = true;
    for (const ConvLayer& l : n.encoder) {
      t = convSteps(t, size(l.kernel), size(l.stride), size(l.pad));
      fits = fits && t >= 1 && t <= kMaxColumns;
    }
    if (fits && t == 1) {
      if (minFrames == 0) minFrames = frames;
      maxFrames = frames;
    } else if (minFrames != 0) {
      break;
    }
  }
  if (minFrames == 0) throw std::runtime_error("no input length ends the encoder with one time step");
  const std::size_t pads = padLeft_ + padRight_;
  // frames = (samples + pads - window) / hop + 1; reflection needs pad < samples.
  const std::size_t lowest = window_ + (minFrames - 1) * hop_;
  minSamples_ = std::max(lowest > pads ? lowest - pads : 1, std::max(padLeft_, padRight_) + 1);
  maxSamples_ = window_ + maxFrames * hop_ - 1 - pads;
  if (maxSamples_ < minSamples_) throw std::runtime_error("no input length fits the padding");
  padded_ = AlignedFloats(maxSamples_ + pads);

  if (isWindowedDft(n)) {
    fft_ = std::make_unique<RealFft>(window_);
    fftWindow_ = AlignedFloats(window_);
    std::copy_n(n.basis.data(), window_, fftWindow_.data());
  } else {
    basis_ = packMatrix(2 * bins_, window_, [&](std::size_t r, std::size_t k) { return n.basis[r * window_ + k]; },
                        [](std::size_t) { return 0.0f; });
    spectra_ = AlignedFloats(kMaxColumns * basis_.rows());
  }

  std::size_t inStride = bins_;  // the magnitudes are packed, bins_ per frame
  for (std::size_t k = 0; k < layers_; ++k) {
    const ConvLayer& src = n.encoder[k];
    Layer& l = encoder_[k];
    l.in = size(src.inChannels);
    l.out = size(src.outChannels);
    l.kernel = size(src.kernel);
    l.stride = size(src.stride);
    l.pad = size(src.pad);
    l.inStride = inStride;
    l.matrix = packMatrix(
        l.out, l.kernel * inStride,
        [&](std::size_t o, std::size_t column) {
          const std::size_t tap = column / inStride, channel = column % inStride;
          return channel < l.in ? src.weight[(o * l.in + channel) * l.kernel + tap] : 0.0f;
        },
        [&](std::size_t o) { return src.bias[o]; });
    l.input = AlignedFloats((kMaxColumns + 2 * l.pad) * inStride);
    inStride = l.matrix.rows();
  }

  const std::size_t h = hidden_;
  const std::size_t in = size(n.encoder.back().outChannels);
  const std::size_t xWidth = inStride;  // the last layer's rows, then h
  lstm_ = packMatrix(
      4 * h, xWidth + h,
      [&](std::size_t g, std::size_t column) {
        if (column >= xWidth) return n.lstmR[g * h + column - xWidth];
        return column < in ? n.lstmW[g * in + column] : 0.0f;
      },
      [&](std::size_t g) { return n.lstmB[g] + n.lstmB[4 * h + g]; });
  lstmIn_ = AlignedFloats(xWidth + h);
  gates_ = AlignedFloats(lstm_.rows());
  decoder_ = AlignedFloats(h);
  std::copy_n(n.decoderWeight.data(), h, decoder_.data());
  decoderBias_ = n.decoderBias;
}

void SileroExecutor::stft(const float* x, std::size_t frames, float* magnitudes, std::size_t stride) {
  if (fft_) {
    float* in = fft_->input();
    const float* spectrum = fft_->output();
    const float* w = fftWindow_.data();
    for (std::size_t t = 0; t < frames; ++t) {
      const float* frame = x + t * hop_;
      for (std::size_t k = 0; k < window_; ++k) in[k] = w[k] * frame[k];
      fft_->transform();
      float* m = magnitudes + t * stride;
      for (std::size_t f = 0; f < bins_; ++f) {
        const float re = spectrum[2 * f], im = spectrum[2 * f + 1];
        m[f] = std::sqrt(re * re + im * im);
      }
    }
    return;
  }
  kernels_->product(basis_.weight.data(), basis_.panels, basis_.panelStride(), window_, x, frames, hop_,
                    basis_.bias.data(), false, spectra_.data(), basis_.rows());
  for (std::size_t t = 0; t < frames; ++t) {
    const float* re = spectra_.data() + t * basis_.rows();
    const float* im = re + bins_;
    float* m = magnitudes + t * stride;
    for (std::size_t f = 0; f < bins_; ++f) m[f] = std::sqrt(re[f] * re[f] + im[f] * im[f]);
  }
}

namespace {

// Probes for compute(): none for run(), a clock per stage for runProfiled().
struct NoProbe {
  void operator()(std::size_t) {}
};

struct ClockProbe {
  SileroExecutor::StageTimes& times;
  std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
  void operator()(std::size_t stage) {
    const auto now = std::chrono::steady_clock::now();
    times.spent[stage] += now - last;
    last = now;
  }
};

}  // namespace

void SileroExecutor::run(const float* samples, std::size_t count, const float* state, float* probability,
                         float* stateOut) {
  NoProbe probe;
  compute(samples, count, state, probability, stateOut, probe);
}

void SileroExecutor::runProfiled(const float* samples, std::size_t count, const float* state, float* probability,
                                 float* stateOut, StageTimes& times) {
  ClockProbe probe{times};
  compute(samples, count, state, probability, stateOut, probe);
}

template <typename Probe>
void SileroExecutor::compute(const float* samples, std::size_t count, const float* state, float* probability,
                             float* stateOut, Probe& probe) {
  const PanelProduct product = kernels_->product;

  // Pad(mode=reflect): the edge sample is not repeated.
  float* x = padded_.data();
  for (std::size_t k = 0; k < padLeft_; ++k) x[k] = samples[padLeft_ - k];
  std::copy_n(samples, count, x + padLeft_);
  for (std::size_t k = 0; k < padRight_; ++k) x[padLeft_ + count + k] = samples[count - 2 - k];
  std::size_t steps = (count + padLeft_ + padRight_ - window_) / hop_ + 1;
  probe(kPad);

  Layer* first = &encoder_[0];
  stft(x, steps, first->input.data() + first->pad * first->inStride, first->inStride);
  probe(kStft);

  // Encoder. The rows after the data are the right padding; a longer input before may have
  // left values there, so they are cleared.
  for (std::size_t k = 0; k < layers_; ++k) {
    Layer& l = encoder_[k];
    std::fill_n(l.input.data() + (l.pad + steps) * l.inStride, l.pad * l.inStride, 0.0f);
    const std::size_t outSteps = convSteps(steps, l.kernel, l.stride, l.pad);
    // Taps outside [first, last) meet only padding at every output step.
    const std::size_t reach = (outSteps - 1) * l.stride;
    const std::size_t firstTap = l.pad > reach ? l.pad - reach : 0;
    const std::size_t lastTap = std::min(l.kernel, steps + l.pad);
    float* y = k + 1 < layers_ ? encoder_[k + 1].input.data() + encoder_[k + 1].pad * encoder_[k + 1].inStride
                               : lstmIn_.data();
    product(l.matrix.weight.data() + firstTap * l.inStride * kPanel, l.matrix.panels, l.matrix.panelStride(),
            (lastTap - firstTap) * l.inStride, l.input.data() + firstTap * l.inStride, outSteps,
            l.stride * l.inStride, l.matrix.bias.data(), true, y, l.matrix.rows());
    steps = outSteps;
    probe(kEncoder + k);
  }

  // LSTM step on the single remaining time step, then Relu, the 1x1 decoder and the sigmoid.
  const std::size_t h = hidden_;
  std::copy_n(state, h, lstmIn_.data() + lstm_.len - h);
  product(lstm_.weight.data(), lstm_.panels, lstm_.panelStride(), lstm_.len, lstmIn_.data(), 1, 0,
          lstm_.bias.data(), false, gates_.data(), 0);
  probe(kLstm);
  kernels_->lstmCell(gates_.data(), state + h, h, stateOut, stateOut + h);
  float logit = decoderBias_;
  for (std::size_t k = 0; k < h; ++k) {
    const float v = stateOut[k];
    logit += decoder_.data()[k] * (v < 0.0f ? 0.0f : v);  // Relu, NaN stays NaN
  }
  *probability = sigmoidScalar(logit);
  probe(kCell);
}

}  // namespace kestrawl::extensions::onnx::silero
