/*
 * Feeds the same generated frames to an ONNX Runtime session and to the Silero executor, and
 * removes from the model each branch whose results disagree. crossCheck() goes through the rates
 * and compareBranch() answers with a reason, where an empty string means agreement. Each side
 * carries its own state forward, so small errors can build up over the frames and show.
 */
#include "silero_cross_check.h"

#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "model_interface.h"
#include "runtime_environment.h"
#include "silero_binding.h"

namespace kestrawl::extensions::onnx::silero {

namespace {

// Must stay in step with the ranges in checkFrame(): fewer frames would lose the loud ones, and
// more would only add noise.
constexpr int kFrames = 10;

// Frame `k` of the check at `rate`: speech-like for 0..3, silence for 4..6, loud for 7..9.
std::vector<float> checkFrame(int k, std::size_t length, int64_t rate) {
  std::vector<float> x(length, 0.0f);
  // A fixed seed per frame makes the check repeatable. It must not be zero, since this xorshift
  // would then yield zeros forever; for k up to 9 the sum stays below 2^32.
  std::uint32_t noise = 2463534242u + static_cast<std::uint32_t>(k) * 7919u;
  const auto next = [&] {
    noise ^= noise << 13;
    noise ^= noise >> 17;
    noise ^= noise << 5;
    // Scales to -1..1: 2147483648 becomes 0.5 * 2 - 1 = 0.
    return static_cast<float>(noise) / 4294967296.0f * 2.0f - 1.0f;
  };
  for (std::size_t i = 0; i < length; ++i) {
    const double t = static_cast<double>(i) / static_cast<double>(rate);
    double v = 0.0;
    if (k < 4) {
      // Fundamentals of 110, 150, 190 and 230 Hz. The highest harmonic is 8 * 230 = 1840 Hz, below
      // the 4000 Hz limit of 8 kHz audio.
      const double f0 = 110.0 + 40.0 * k;
      for (int h = 1; h <= 8; ++h) v += 0.3 / h * std::sin(2.0 * std::numbers::pi * f0 * h * t);
      v += 0.01 * next();
    } else if (k < 7) {
      // Frame 4 is exact zero; frames 5 and 6 carry noise of amplitude 1e-4.
      v = k == 4 ? 0.0 : 1e-4 * next();
    } else if (k < 9) {
      // A square wave, at 300 Hz for frame 7 and 500 Hz for frame 8.
      v = 0.95 * (std::sin(2.0 * std::numbers::pi * (300.0 + 200.0 * (k - 7)) * t) >= 0.0 ? 1.0 : -1.0);
    } else {
      v = next();
    }
    x[i] = static_cast<float>(v);
  }
  return x;
}

// The first difference beyond the tolerance, or an empty string.
std::string compareBranch(const SileroModel& model, const SileroWeights& branch, OrtSession* session,
                          const ModelInterface& interface) {
  const SileroTensors& t = model.tensors();
  const std::size_t stateSize = model.stateSize();
  const int64_t rate = branch.sampleRate();
  std::vector<std::size_t> lengths{branch.minSamples(), branch.maxSamples()};
  // At 8000 Hz this gives 8000 * 36 / 1000 = 288 samples.
  const std::size_t usual = static_cast<std::size_t>(rate) * 36 / 1000;  // 32 ms and 64 samples of context at 16 kHz
  if (branch.supportsSamples(usual)) lengths.push_back(usual);
  std::vector<const char*> inputNames, outputNames;
  for (const TensorInfo& i : interface.inputs) inputNames.push_back(i.name.c_str());
  for (const TensorInfo& o : interface.outputs) outputNames.push_back(o.name.c_str());
  const SileroWeights* only[] = {&branch};
  SileroExecutor executor(only, bestKernels());
  std::vector<float> stateOut(stateSize);
  for (const std::size_t length : lengths) {
    std::vector<float> state(stateSize, 0.0f), reference(stateSize, 0.0f);
    int64_t sr = rate;
    const std::array<int64_t, 2> inputShape{1, static_cast<int64_t>(length)};
    const std::array<int64_t, 3> stateShape{2, 1, static_cast<int64_t>(stateSize / 2)};
    for (int k = 0; k < kFrames; ++k) {
      std::vector<float> samples = checkFrame(k, length, rate);
      std::vector<Ort::Value> values;
      // Null placeholders let the tensors below be placed by their position in the interface,
      // which is also the order of inputNames.
      for (std::size_t i = 0; i < interface.inputs.size(); ++i) values.emplace_back(nullptr);
      // These tensors wrap the vectors' memory without copying it, so samples, reference and sr
      // must stay alive and unmoved until Run returns.
      values[t.input] = Ort::Value::CreateTensor<float>(cpuMemory(), samples.data(), length, inputShape.data(), 2);
      values[t.state] = Ort::Value::CreateTensor<float>(cpuMemory(), reference.data(), stateSize, stateShape.data(), 3);
      // No shape and rank 0 make a scalar, which holds one value.
      values[t.rate] = Ort::Value::CreateTensor<int64_t>(cpuMemory(), &sr, 1, nullptr, 0);
      std::vector<Ort::Value> out;
      for (std::size_t o = 0; o < interface.outputs.size(); ++o) out.emplace_back(nullptr);
      // The casts rely on Ort::Value being a plain wrapper around one OrtValue pointer. Null
      // outputs ask ONNX Runtime to allocate them, and the wrappers release them.
      Ort::ThrowOnError(Ort::GetApi().Run(
          session, nullptr, inputNames.data(), reinterpret_cast<const OrtValue* const*>(values.data()), values.size(),
          outputNames.data(), outputNames.size(), reinterpret_cast<OrtValue**>(out.data())));
      // Checked before the data is read, because the comparison below reads stateSize floats from
      // the reference.
      if (out[t.output].GetTensorTypeAndShapeInfo().GetElementCount() != 1 ||
          out[t.stateN].GetTensorTypeAndShapeInfo().GetElementCount() != stateSize) {
        return "ONNX Runtime's outputs do not have the sizes the executor gives";
      }
      const float refProbability = *out[t.output].GetTensorData<float>();
      const float* refState = out[t.stateN].GetTensorData<float>();
      float probability = 0.0f;
      executor.run(branch, samples.data(), length, state.data(), &probability, stateOut.data());
      const std::string where = "at " + std::to_string(rate) + " Hz, on frame " + std::to_string(k) + " of " +
                                std::to_string(length) + " samples";
      // Written as a negated <= so that a NaN on either side counts as a difference.
      if (!(std::fabs(probability - refProbability) <= 1e-4f)) {
        return "its probability differs from ONNX Runtime's by " +
               std::to_string(std::fabs(probability - refProbability)) + " " + where;
      }
      for (std::size_t s = 0; s < stateSize; ++s) {
        // A reference value of 5 allows a difference of 5e-4, one of 0.2 allows 1e-4.
        if (!(std::fabs(stateOut[s] - refState[s]) <= 1e-4f * std::max(1.0f, std::fabs(refState[s])))) {
          return "its state differs from ONNX Runtime's by " + std::to_string(std::fabs(stateOut[s] - refState[s])) +
                 " " + where;
        }
      }
      // Copied because the output tensors are released at the end of this iteration.
      std::copy_n(refState, stateSize, reference.begin());
      state = stateOut;
    }
  }
  return {};
}

}  // namespace

// May leave the model without branches. A session that fails to run costs the branch its place
// just as a difference does; exceptions other than Ort::Exception pass through to the caller.
void crossCheck(SileroModel& model, OrtSession* session, const ModelInterface& interface) {
  // The rates are copied first, since drop() erases from the vector that branches() views.
  std::vector<int64_t> rates;
  for (const SileroWeights* b : model.branches()) rates.push_back(b->sampleRate());
  for (const int64_t rate : rates) {
    std::string why;
    try {
      why = compareBranch(model, *model.branchFor(rate), session, interface);
    } catch (const Ort::Exception& e) {
      why = std::string("ONNX Runtime could not run the check: ") + e.what();
    }
    if (!why.empty()) model.drop(rate, why);
  }
}

}  // namespace kestrawl::extensions::onnx::silero
