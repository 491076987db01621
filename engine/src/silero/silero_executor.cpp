// A branch of the Silero network, layer by layer, under ONNX operator semantics:
//   Pad(reflect) -> Conv(basis, stride hop) -> sqrt(re^2 + im^2) -> [Conv + Relu] x layers ->
//   LSTM step (gates i, o, f, c; C' = f*C + i*tanh(c); H' = o*tanh(C')) -> Relu -> Conv 1x1 ->
//   Sigmoid (the mean over the single remaining time step is the value itself).
// The basis of the Silero files is a Hann-windowed DFT, so the STFT runs as one real FFT per
// frame (a kernel set's own 256-point transform where it has one, else FFTW); any other basis is
// a product with the matrix. Each convolution and the LSTM are one panel product each
// (kernels.h), reading their input rows in place.
#include "silero_executor.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "conv_steps.h"

namespace kestrawl::extensions::onnx::silero {

namespace {

AlignedFloats largest(std::span<const SileroWeights* const> branches, std::size_t (*of)(const SileroWeights&)) {
  std::size_t n = 0;
  for (const SileroWeights* w : branches) n = std::max(n, of(*w));
  return AlignedFloats(n);
}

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

SileroExecutor::SileroExecutor(std::span<const SileroWeights* const> branches, const Kernels& kernels)
    : kernels_(&kernels) {
  padded_ = largest(branches, [](const SileroWeights& w) { return w.scratchSizes().padded; });
  spectra_ = largest(branches, [](const SileroWeights& w) { return w.scratchSizes().spectra; });
  fftInput_ = largest(branches, [](const SileroWeights& w) { return w.scratchSizes().fftInput; });
  fftOutput_ = largest(branches, [](const SileroWeights& w) { return w.scratchSizes().fftOutput; });
  lstmInput_ = largest(branches, [](const SileroWeights& w) { return w.scratchSizes().lstmInput; });
  gates_ = largest(branches, [](const SileroWeights& w) { return w.scratchSizes().gates; });
  for (std::size_t k = 0; k < kMaxEncoderLayers; ++k) {
    std::size_t n = 0;
    for (const SileroWeights* w : branches) n = std::max(n, w->scratchSizes().layerInputs[k]);
    layerInputs_[k] = AlignedFloats(n);
  }
  // The FFT plans these kernels need, made here (on the loading thread), never on the audio thread.
  if (branches.size() > ffts_.size()) throw std::runtime_error("a Silero network has at most two branches");
  for (std::size_t b = 0; b < branches.size(); ++b) {
    if (branches[b]->needsFft(kernels)) ffts_[b] = {branches[b], &branches[b]->fft()};
  }
}

void SileroExecutor::stft(const SileroWeights& w, const float* x, std::size_t frames, float* magnitudes,
                          std::size_t stride) {
  if (w.windowedDft_ && !w.needsFft(*kernels_)) {
    kernels_->stft256(x, frames, w.hop_, w.fftWindow_.data(), w.bins_, magnitudes, stride);
    return;
  }
  if (w.windowedDft_) {
    const RealFft* fft = nullptr;
    for (const auto& [branch, plan] : ffts_)
      if (branch == &w) fft = plan;
    float* in = fftInput_.data();
    const float* spectrum = fftOutput_.data();
    const float* window = w.fftWindow_.data();
    for (std::size_t t = 0; t < frames; ++t) {
      const float* frame = x + t * w.hop_;
      for (std::size_t k = 0; k < w.window_; ++k) in[k] = window[k] * frame[k];
      fft->transform(in, fftOutput_.data());
      float* m = magnitudes + t * stride;
      for (std::size_t f = 0; f < w.bins_; ++f) {
        const float re = spectrum[2 * f], im = spectrum[2 * f + 1];
        m[f] = std::sqrt(re * re + im * im);
      }
    }
    return;
  }
  const SileroWeights::Matrix& basis = w.basis_;
  kernels_->product(basis.weight.data(), basis.panels, basis.panelStride(), w.window_, x, frames, w.hop_,
                    basis.bias.data(), false, spectra_.data(), basis.rows());
  for (std::size_t t = 0; t < frames; ++t) {
    const float* re = spectra_.data() + t * basis.rows();
    const float* im = re + w.bins_;
    float* m = magnitudes + t * stride;
    for (std::size_t f = 0; f < w.bins_; ++f) m[f] = std::sqrt(re[f] * re[f] + im[f] * im[f]);
  }
}

void SileroExecutor::run(const SileroWeights& weights, const float* samples, std::size_t count, const float* state,
                         float* probability, float* stateOut) {
  NoProbe probe;
  compute(weights, samples, count, state, probability, stateOut, probe);
}

void SileroExecutor::runProfiled(const SileroWeights& weights, const float* samples, std::size_t count,
                                 const float* state, float* probability, float* stateOut, StageTimes& times) {
  ClockProbe probe{times};
  compute(weights, samples, count, state, probability, stateOut, probe);
}

template <typename Probe>
void SileroExecutor::compute(const SileroWeights& w, const float* samples, std::size_t count, const float* state,
                             float* probability, float* stateOut, Probe& probe) {
  const PanelProduct product = kernels_->product;

  // Pad(mode=reflect): the edge sample is not repeated. count > both pads (supportsSamples).
  float* x = padded_.data();
  for (std::size_t k = 0; k < w.padLeft_; ++k) x[k] = samples[w.padLeft_ - k];
  std::copy_n(samples, count, x + w.padLeft_);
  for (std::size_t k = 0; k < w.padRight_; ++k) x[w.padLeft_ + count + k] = samples[count - 2 - k];
  std::size_t steps = (count + w.padLeft_ + w.padRight_ - w.window_) / w.hop_ + 1;
  probe(kPad);

  const SileroWeights::Layer& first = w.encoder_[0];
  stft(w, x, steps, layerInputs_[0].data() + first.padBegin * first.inStride, first.inStride);
  probe(kStft);

  // Encoder. Each layer reads its padding rows, the data, then more padding rows: the padding is
  // cleared each time, since another branch or a longer input may have left values there.
  for (std::size_t k = 0; k < w.layers_; ++k) {
    const SileroWeights::Layer& l = w.encoder_[k];
    float* input = layerInputs_[k].data();
    std::fill_n(input, l.padBegin * l.inStride, 0.0f);
    std::fill_n(input + (l.padBegin + steps) * l.inStride, l.padEnd * l.inStride, 0.0f);
    const std::size_t outSteps = convSteps(steps, l.kernel, l.stride, l.padBegin + l.padEnd);
    // Output step t reads padded rows [t * stride, t * stride + kernel): the taps outside
    // [firstTap, lastTap) meet only padding at every step, so they are not read at all.
    const std::size_t reach = (outSteps - 1) * l.stride;
    const std::size_t firstTap = l.padBegin > reach ? l.padBegin - reach : 0;
    const std::size_t lastTap = std::min(l.kernel, l.padBegin + steps);
    float* y = lstmInput_.data();
    if (k + 1 < w.layers_) {
      const SileroWeights::Layer& next = w.encoder_[k + 1];
      y = layerInputs_[k + 1].data() + next.padBegin * next.inStride;
    }
    const SileroWeights::Matrix& m = l.matrix;
    if (firstTap < lastTap) {
      // The data rows, counted from the first row read.
      const std::size_t dataBegin = (l.padBegin - firstTap) * l.inStride;
      kernels_->paddedProduct(m.weight.data() + firstTap * l.inStride * kPanel, m.panels, m.panelStride(),
                              (lastTap - firstTap) * l.inStride, input + firstTap * l.inStride, outSteps,
                              l.stride * l.inStride, dataBegin, dataBegin + steps * l.inStride, m.bias.data(), true, y,
                              m.rows());
    } else {
      // Every tap meets padding: each output step is the bias alone.
      for (std::size_t t = 0; t < outSteps; ++t) {
        for (std::size_t r = 0; r < m.rows(); ++r) {
          const float v = m.bias.data()[r];
          y[t * m.rows() + r] = v < 0.0f ? 0.0f : v;
        }
      }
    }
    steps = outSteps;
    probe(kEncoder + k);
  }

  // LSTM step on the single remaining time step, then Relu, the 1x1 decoder and the sigmoid.
  const std::size_t h = w.hidden_;
  const SileroWeights::Matrix& lstm = w.lstm_;
  std::copy_n(state, h, lstmInput_.data() + lstm.len - h);
  product(lstm.weight.data(), lstm.panels, lstm.panelStride(), lstm.len, lstmInput_.data(), 1, 0, lstm.bias.data(),
          false, gates_.data(), 0);
  probe(kLstm);
  kernels_->lstmCell(gates_.data(), state + h, h, stateOut, stateOut + h);
  float logit = w.decoderBias_;
  for (std::size_t k = 0; k < h; ++k) {
    const float v = stateOut[k];
    logit += w.decoder_.data()[k] * (v < 0.0f ? 0.0f : v);  // Relu, NaN stays NaN
  }
  *probability = sigmoidScalar(logit);
  probe(kCell);
}

}  // namespace kestrawl::extensions::onnx::silero
