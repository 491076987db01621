/*
 * Runs audio frames through a recurrent network and passes each frame's probability, with a
 * running sample count, to the segmenter. Construction loads the network, then sizes and binds its
 * tensors, then tries one prediction; each stage needs the one before. The steps of a frame share
 * one input buffer, laid out as context followed by new samples. A replacement network is loaded
 * and tried apart from the running one, then exchanged with it.
 */
#include "silero_vad_model.h"

#include <algorithm>
#include <cmath>

namespace kestrawl::extensions::silerovad {

namespace {
// Within a stream, a pause closes a segment only if its speech is longer than this: more than 4000
// samples at 16 kHz.
constexpr int kMinSpeechDurationMs = 250;
constexpr float kMaxSpeechDurationSeconds = 30.0f;
}  // namespace

SileroVADModel::SileroVADModel(int sampleRateHz, int frameDurationMs, float threshold, int minSilenceDurationMs,
                               int speechPadMs, const char* modelData, int modelDataSize)
    : SileroVADModel(sampleRateHz, frameDurationMs, threshold, minSilenceDurationMs, speechPadMs, modelData,
                     modelDataSize, Inference{}) {}

SileroVADModel::SileroVADModel(int sampleRateHz, int frameDurationMs, float threshold, int minSilenceDurationMs,
                               int speechPadMs, const char* modelData, int modelDataSize, const Inference& inference)
    : SileroVADModel(sampleRateHz, frameDurationMs, threshold, minSilenceDurationMs, speechPadMs, modelData,
                     modelDataSize, inference, kMaxSpeechDurationSeconds) {}

SileroVADModel::SileroVADModel(int sampleRateHz, int frameDurationMs, float threshold, int minSilenceDurationMs,
                               int speechPadMs, const char* modelData, int modelDataSize, const Inference& inference,
                               float maxSpeechDurationSeconds)
    : instance(onnx::CpuProvider{}) {
  instance.setExecutorPreference(inference.executor);
  instance.setKernelPreference(inference.kernels);
  instance.loadModelFromData(modelData, static_cast<unsigned int>(modelDataSize));
  configure(sampleRateHz, frameDurationMs, threshold, minSilenceDurationMs, speechPadMs, kMinSpeechDurationMs,
            maxSpeechDurationSeconds);
  // Has to follow configure, which sets the inputSize and sampleRate that trialSilence reads;
  // until then both are zero.
  instance.trialPrediction(trialSilence());
}

std::vector<onnx::ModelInstance::TrialInput> SileroVADModel::trialSilence() const {
  return {{"input", std::vector<float>(static_cast<std::size_t>(inputSize), 0.0f), {}}, {"sr", {}, {sampleRate}}};
}

void SileroVADModel::configure(int sampleRateHz, int frameDurationMs, float threshold, int minSilenceDurationMs,
                               int speechPadMs, int minSpeechDurationMs, float maxSpeechDurationSeconds) {
  sampleRate = sampleRateHz;
  samplesPerMs = static_cast<std::int32_t>(sampleRate / 1000);
  // The network's context is 4 ms: 64 samples at 16 kHz, 32 at 8 kHz.
  contextSize = std::max<std::int32_t>(1, static_cast<std::int32_t>(sampleRate * 64 / 16000));
  context.assign(static_cast<std::size_t>(contextSize), 0.0f);
  windowSize = static_cast<std::int64_t>(static_cast<std::int32_t>(static_cast<std::uint32_t>(frameDurationMs) *
                                                                   static_cast<std::uint32_t>(samplesPerMs)));

  // The network takes steps of 512 samples at 16 kHz (256 at 8 kHz). A frame that is a whole
  // number of such steps is analysed step by step; any other length goes in as one input.
  const std::int64_t native = sampleRate * 512 / 16000;
  // At 16 kHz a 64 ms frame has 1024 samples and runs as two steps of 512, while a 30 ms frame has
  // 480 and runs as one step of 480. Testing native first avoids a modulo by zero, which a rate
  // below 32 would cause.
  networkStepSize = (native > 0 && windowSize % native == 0) ? native : windowSize;
  inputSize = contextSize + networkStepSize;

  segmenter.configure(samplesPerMs, sampleRate, windowSize, threshold, minSilenceDurationMs, speechPadMs,
                      minSpeechDurationMs, maxSpeechDurationSeconds);

  // Gets its final size before it is bound below; later code writes elements only, because a
  // reallocation would move the storage.
  modelInput.assign(static_cast<std::size_t>(inputSize), 0.0f);
  instance.setDims("input", {1, inputSize});
  instance.setDims("state", stateShape);
  instance.resizeInput<float>("state", stateSize);
  srInput = {sampleRate};
  instance.setInputByRef<std::int64_t>("sr", srInput);
  // Read in place by every prediction, on every network loaded later too: bound once.
  instance.setInputByRef<float>("input", modelInput);
  instance.bindIO("stateN", "state");
}

VADStepResult SileroVADModel::process(const std::vector<float>& frame) {
  const auto frameLength = static_cast<std::size_t>(windowSize);
  const auto step = static_cast<std::size_t>(networkStepSize);
  const auto ctx = static_cast<std::size_t>(contextSize);
  const std::size_t available = std::min(frame.size(), frameLength);

  // The context of the first step is the last frame's tail; later steps take theirs from
  // modelInput itself, so `context` changes only once the whole frame has been analysed.
  float probability = NAN;
  for (std::size_t offset = 0; offset < frameLength; offset += step) {
    if (offset == 0) {
      std::copy(context.begin(), context.end(), modelInput.begin());
    } else {
      std::copy(modelInput.end() - static_cast<std::ptrdiff_t>(ctx), modelInput.end(), modelInput.begin());
    }
    // Both bounds stop at the samples present: given 700 samples for a 1024-sample frame, the
    // second step copies 512 to 700 and the fill adds 324 zeros.
    const std::size_t begin = std::min(offset, available);
    const std::size_t end = std::min(offset + step, available);
    auto tail =
        std::copy(frame.begin() + static_cast<std::ptrdiff_t>(begin), frame.begin() + static_cast<std::ptrdiff_t>(end),
                  modelInput.begin() + static_cast<std::ptrdiff_t>(ctx));
    std::fill(tail, modelInput.end(), 0.0f);

    instance.runPrediction();
    // fmax prefers a number to NaN, so the first real output replaces the initial NaN; steps of
    // 0.2 and 0.7 give 0.7. The result is NaN only if every step's output was.
    probability = std::fmax(probability, instance.getOutputValue<float>("output"));
  }

  speechProbability = probability;
  processedSamples += static_cast<std::uint32_t>(windowSize);
  std::copy(modelInput.end() - static_cast<std::ptrdiff_t>(ctx), modelInput.end(), context.begin());
  // The counter already includes this frame, and the segmenter subtracts windowSize to find its
  // start: a first frame of 512 samples passes 512, and speech starting there is reported at 0.
  return segmenter.step(speechProbability, processedSamples);
}

// Leaves processedSamples alone, so positions continue into the next stream. modelInput needs no
// clearing, since the next frame's first step overwrites all of it.
VADStepResult SileroVADModel::endStream(std::uint32_t audioEnd) {
  std::fill(context.begin(), context.end(), 0.0f);
  auto& state = instance.getOwnedInput<float>("state");
  std::fill(state.begin(), state.end(), 0.0f);
  return segmenter.endStream(audioEnd);
}

SileroVADModel::PreparedModel SileroVADModel::prepareModel(const std::string& path) const {
  PreparedModel prepared{instance.prepareModelFromPath(path), path};
  // If the trial throws, the new network goes away with the local and the running one is
  // untouched.
  instance.trialPrediction(prepared.network, trialSilence());
  return prepared;
}

void SileroVADModel::adoptModel(PreparedModel& prepared) noexcept {
  if (!prepared.network) return;
  instance.swapModel(prepared.network);
  // Path and network change hands together, so getModelPath keeps matching the running network.
  std::swap(sourcePath, prepared.path);
}

void SileroVADModel::loadModel(const std::string& path) {
  PreparedModel prepared = prepareModel(path);
  adoptModel(prepared);
}

}  // namespace kestrawl::extensions::silerovad
