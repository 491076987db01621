// The Silero network's 16 kHz branch, layer by layer, under ONNX operator semantics:
//   Pad(reflect) -> Conv(basis, stride hop) -> sqrt(re^2 + im^2) -> [Conv + Relu] x layers ->
//   LSTM step (gates i, o, f, c; C' = f*C + i*tanh(c); H' = o*tanh(C')) -> Relu -> Conv 1x1 ->
//   Sigmoid -> mean over the single remaining time step.
// Every product is one call of the kernel set's rowsTimesColumns: convolutions as im2col rows
// (at most kMaxColumns time steps), the LSTM as one product of [W | R] with [x ; h].
#include "silero_executor.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace kestrawl::extensions::onnx::silero {
namespace {

std::size_t convSteps(std::size_t in, std::size_t kernel, std::size_t stride, std::size_t pad) {
  if (in + 2 * pad < kernel) return 0;
  return (in + 2 * pad - kernel) / stride + 1;
}

inline float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }
// tanh through exp: libm's tanhf costs several times an expf, and the absolute error of this
// form (about 1e-7) is far inside the agreement with ONNX Runtime this executor keeps. Saturates
// to +-1 for large |x| (exp gives inf or 0), NaN stays NaN.
inline float tanhFast(float x) { return 1.0f - 2.0f / (std::exp(2.0f * x) + 1.0f); }

}  // namespace

SileroExecutor::SileroExecutor(const SileroNetwork& n, const Kernels& kernels) : kernels_(&kernels) {
  const auto size = [](int64_t v) { return static_cast<std::size_t>(v); };
  padLeft_ = size(n.padLeft);
  padRight_ = size(n.padRight);
  bins_ = size(n.bins);
  window_ = size(n.window);
  hop_ = size(n.hop);
  hidden_ = size(n.hidden);
  if (n.encoder.size() > 16 || n.encoder.empty()) throw std::runtime_error("unsupported encoder depth");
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

  std::size_t widest = roundUpToLanes(window_);
  std::size_t channels = 2 * bins_;

  basisStride_ = roundUpToLanes(window_);
  basis_ = AlignedFloats(2 * bins_ * basisStride_);
  for (std::size_t r = 0; r < 2 * bins_; ++r) {
    std::copy_n(n.basis.data() + r * window_, window_, basis_.data() + r * basisStride_);
  }
  for (std::size_t k = 0; k < layers_; ++k) {
    const ConvLayer& src = n.encoder[k];
    Layer& l = encoder_[k];
    l.in = size(src.inChannels);
    l.out = size(src.outChannels);
    l.kernel = size(src.kernel);
    l.stride = size(src.stride);
    l.pad = size(src.pad);
    l.len = l.in * l.kernel;
    l.stride16 = roundUpToLanes(l.len);
    l.weight = AlignedFloats(l.out * l.stride16);
    l.bias = AlignedFloats(l.out);
    for (std::size_t o = 0; o < l.out; ++o) std::copy_n(src.weight.data() + o * l.len, l.len, l.weight.data() + o * l.stride16);
    std::copy_n(src.bias.data(), l.out, l.bias.data());
    widest = std::max(widest, l.stride16);
    channels = std::max(channels, l.out);
  }
  const std::size_t in = encoder_[layers_ - 1].out;
  const std::size_t h = hidden_;
  lstmStride_ = roundUpToLanes(in + h);
  lstm_ = AlignedFloats(4 * h * lstmStride_);
  lstmBias_ = AlignedFloats(4 * h);
  for (std::size_t g = 0; g < 4 * h; ++g) {
    std::copy_n(n.lstmW.data() + g * in, in, lstm_.data() + g * lstmStride_);
    std::copy_n(n.lstmR.data() + g * h, h, lstm_.data() + g * lstmStride_ + in);
    lstmBias_.data()[g] = n.lstmB[g] + n.lstmB[4 * h + g];
  }
  decoder_ = AlignedFloats(h);
  std::copy_n(n.decoderWeight.data(), h, decoder_.data());
  decoderBias_ = n.decoderBias;
  widest = std::max(widest, lstmStride_);
  channels = std::max(channels, 4 * h);

  padded_ = AlignedFloats(roundUpToLanes(maxSamples_ + pads) + kLanes);
  columnStride_ = widest;
  columns_ = AlignedFloats(kMaxColumns * columnStride_);
  products_ = AlignedFloats(kMaxColumns * channels);
  actA_ = AlignedFloats(kMaxColumns * channels);
  actB_ = AlignedFloats(kMaxColumns * channels);
}

void SileroExecutor::run(const float* samples, std::size_t count, const float* state, float* probability,
                         float* stateOut) {
  const RowsTimesColumns product = kernels_->rowsTimesColumns;

  // Pad(mode=reflect): the edge sample is not repeated.
  float* x = padded_.data();
  for (std::size_t k = 0; k < padLeft_; ++k) x[k] = samples[padLeft_ - k];
  std::copy_n(samples, count, x + padLeft_);
  for (std::size_t k = 0; k < padRight_; ++k) x[padLeft_ + count + k] = samples[count - 2 - k];
  const std::size_t total = count + padLeft_ + padRight_;

  // STFT: one column per frame, then the magnitude per bin.
  std::size_t steps = (total - window_) / hop_ + 1;
  float* cols = columns_.data();
  for (std::size_t t = 0; t < steps; ++t) {
    float* c = cols + t * columnStride_;
    std::copy_n(x + t * hop_, window_, c);
    std::fill(c + window_, c + basisStride_, 0.0f);
  }
  float* y = products_.data();
  product(basis_.data(), 2 * bins_, basisStride_, basisStride_, cols, steps, columnStride_, y);
  float* act = actA_.data();
  float* next = actB_.data();
  for (std::size_t t = 0; t < steps; ++t) {
    const float* re = y + t * 2 * bins_;
    const float* im = re + bins_;
    for (std::size_t f = 0; f < bins_; ++f) act[t * bins_ + f] = std::sqrt(re[f] * re[f] + im[f] * im[f]);
  }

  // Encoder: im2col rows (zero outside the sequence: the Conv's pads), product, bias, Relu.
  for (std::size_t k = 0; k < layers_; ++k) {
    const Layer& l = encoder_[k];
    const std::size_t outSteps = convSteps(steps, l.kernel, l.stride, l.pad);
    for (std::size_t t = 0; t < outSteps; ++t) {
      float* c = cols + t * columnStride_;
      for (std::size_t i = 0; i < l.in; ++i) {
        for (std::size_t j = 0; j < l.kernel; ++j) {
          const std::size_t pos = t * l.stride + j;  // in padded coordinates
          c[i * l.kernel + j] = pos < l.pad || pos - l.pad >= steps ? 0.0f : act[(pos - l.pad) * l.in + i];
        }
      }
      std::fill(c + l.len, c + l.stride16, 0.0f);
    }
    product(l.weight.data(), l.out, l.stride16, l.stride16, cols, outSteps, columnStride_, y);
    for (std::size_t t = 0; t < outSteps; ++t) {
      for (std::size_t o = 0; o < l.out; ++o) {
        const float v = y[t * l.out + o] + l.bias.data()[o];
        next[t * l.out + o] = v > 0.0f ? v : (v == v ? 0.0f : v);  // Relu, NaN stays NaN
      }
    }
    std::swap(act, next);
    steps = outSteps;
  }

  // LSTM step on the single remaining time step.
  const std::size_t h = hidden_;
  const std::size_t in = encoder_[layers_ - 1].out;
  float* c = cols;
  std::copy_n(act, in, c);
  std::copy_n(state, h, c + in);
  std::fill(c + in + h, c + lstmStride_, 0.0f);
  product(lstm_.data(), 4 * h, lstmStride_, lstmStride_, c, 1, columnStride_, y);
  const float* bias = lstmBias_.data();
  const float* cPrev = state + h;
  float* hOut = stateOut;
  float* cOut = stateOut + h;
  float logit = decoderBias_;
  for (std::size_t k = 0; k < h; ++k) {
    const float ig = sigmoid(y[k] + bias[k]);
    const float og = sigmoid(y[h + k] + bias[h + k]);
    const float fg = sigmoid(y[2 * h + k] + bias[2 * h + k]);
    const float cg = tanhFast(y[3 * h + k] + bias[3 * h + k]);
    const float cNew = fg * cPrev[k] + ig * cg;
    const float hNew = og * tanhFast(cNew);
    cOut[k] = cNew;
    hOut[k] = hNew;
    logit += decoder_.data()[k] * (hNew > 0.0f ? hNew : (hNew == hNew ? 0.0f : hNew));
  }
  *probability = sigmoid(logit);
}

}  // namespace kestrawl::extensions::onnx::silero
