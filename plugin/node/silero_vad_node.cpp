#include "silero_vad_node.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "embedded_model.h"
#include "kestrawl/constants.h"
#include "kestrawl/logger.h"

namespace kestrawl::extensions::silerovad {

namespace {

namespace schema = kestrawl::constants::schema;
namespace types = kestrawl::constants::types;

// The host has no constant for the type word of a bool entry.
constexpr const char* kBoolType = "bool";
// The model's segment limit, 30 s, which the padding shortens.
// The timeline events speak in, whatever the analysis rate.
constexpr std::uint32_t kTimelineRate = 16000;

KWAnyMap entrySchema(const char* name, const char* type, const char* description) {
  return KWAnyMap{
      {schema::kName, KWAny(name)}, {schema::kType, KWAny(type)}, {schema::kDescription, KWAny(description)}};
}

KWAnyMap sampleIndexSchema(const char* name, const char* description) {
  return entrySchema(name, types::kInt, description);
}

KWAnyMap speechStartedSchema() {
  return KWAnyMap{
      {schema::kName, KWAny("speechStarted")},
      {schema::kDescription, KWAny("Emitted when speech is detected.")},
      {schema::kData, KWAny(KWAnyMap{
                          {"start", KWAny(sampleIndexSchema("start", "Sample index of detected speech start."))},
                      })},
  };
}

KWAnyMap speechEndedSchema() {
  return KWAnyMap{
      {schema::kName, KWAny("speechEnded")},
      {schema::kDescription, KWAny("Emitted when speech ends.")},
      {schema::kData,
       KWAny(KWAnyMap{
           {"start", KWAny(sampleIndexSchema("start", "Sample index of detected speech start."))},
           {"end", KWAny(sampleIndexSchema("end", "Sample index of detected speech end."))},
           {"closedAtEnd", KWAny(entrySchema("closedAtEnd", kBoolType,
                                             "True when the end of the stream closed the segment at the end of "
                                             "the audio."))},
           {"cutByLimit", KWAny(entrySchema("cutByLimit", kBoolType,
                                            "True when the segment limit (maxSpeechDurationS) made this end."))},
       })},
  };
}

KWAnyMap speechProbabilitySchema() {
  return KWAnyMap{{schema::kName, KWAny("speechProbability")},
                  {schema::kDescription, KWAny("Emitted for every analysed frame with its speech probability.")},
                  {schema::kType, KWAny(types::kFloat)}};
}

void checkThreshold(float value) {
  if (!std::isfinite(value))
    throw std::runtime_error("SileroVADNode threshold must be a finite number, got " + std::to_string(value));
}

void checkMinSilenceDurationMs(std::int64_t ms) {
  if (ms < 0)
    throw std::runtime_error("SileroVADNode minSilenceDurationMs must not be negative, got " + std::to_string(ms));
  if (ms > SileroVADNode::kMaxMinSilenceDurationMs)
    throw std::runtime_error("SileroVADNode minSilenceDurationMs must be at most " +
                             std::to_string(SileroVADNode::kMaxMinSilenceDurationMs) +
                             " (its count of 16 kHz samples must fit in 32 bits), got " + std::to_string(ms));
}

// Seconds as people write them: "30", "2.5".
std::string secondsText(float seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", static_cast<double>(seconds));
  return text;
}

void checkSpeechPadMs(std::int64_t ms, std::uint32_t frameSize, std::uint32_t analysisRate, float maxSpeechSeconds) {
  const unsigned int largest = SileroVADNode::maxSpeechPadMs(frameSize, analysisRate, maxSpeechSeconds);
  if (ms < 0 || ms > largest)
    throw std::runtime_error("SileroVADNode speechPadMs must be between 0 and " + std::to_string(largest) +
                             " for frame size " + std::to_string(frameSize) + " (the " + secondsText(maxSpeechSeconds) +
                             " s segment limit, less a frame and twice the padding, must stay positive), got " +
                             std::to_string(ms));
}

void checkMaxSpeechDurationS(float seconds) {
  if (!(seconds >= SileroVADNode::kMinMaxSpeechDurationS && seconds <= SileroVADNode::kMaxMaxSpeechDurationS))
    throw std::runtime_error("SileroVADNode maxSpeechDurationS must be between 1 and 3600 seconds, got " +
                             secondsText(seconds));
}

// round(frames × analysisRate / rate), halves up.
std::uint64_t toModelSamples(std::uint64_t frames, std::uint32_t rate, std::uint32_t analysisRate) {
  if (rate == 0) return 0;
  return (frames * 2 * analysisRate + rate) / (std::uint64_t{2} * rate);
}

}  // namespace

bool SileroVADNode::isSupportedFrameSize(unsigned int size) { return size == 512 || size == 1024 || size == 1536; }

bool SileroVADNode::isSupportedAnalysisRate(unsigned int rate) { return rate == 16000 || rate == 8000; }

unsigned int SileroVADNode::maxSpeechPadMs(unsigned int size, unsigned int analysisRate, float maxSpeechSeconds) {
  // In samples at the analysis rate: the limit − a frame − 2 × padding > 0.
  const std::int64_t frame = static_cast<std::int64_t>(size) * analysisRate / kTimelineRate;
  const auto limit = static_cast<std::int64_t>(static_cast<double>(maxSpeechSeconds) * analysisRate);
  const std::int64_t room = limit - frame - 1;
  const std::int64_t perMs = 2 * static_cast<std::int64_t>(analysisRate / 1000);
  return room > 0 && perMs > 0 ? static_cast<unsigned int>(room / perMs) : 0;
}

std::int32_t SileroVADNode::toTimeline(std::int32_t index) const {
  // Unsigned, so that an index past 2^31 wraps as a 16 kHz counter would.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(index) * timelineScale);
}

SileroVADNode::SileroVADNode(const KWAnyMap& config) {
  name = "SileroVADNode";

  float configuredThreshold = threshold.load();
  std::int64_t configuredMinSilence = minSilenceDurationMs.load();
  std::int64_t configuredPad = speechPadMs;
  for (const auto& [key, value] : config) {
    if (key == "analysisRate") {
      sampleRate = static_cast<std::uint32_t>(value.convert<int>());
      if (!isSupportedAnalysisRate(sampleRate))
        throw std::runtime_error("SileroVAD does not support analysis rate: " + std::to_string(sampleRate));
    } else if (key == "frameSize") {
      frameSize = static_cast<std::uint32_t>(value.convert<int>());
      if (!isSupportedFrameSize(frameSize))
        throw std::runtime_error("SileroVAD does not support frame size: " + std::to_string(frameSize));
      frameDurationMs = frameSize >> 4;
    } else if (key == "threshold") {
      configuredThreshold = value.convert<float>();
    } else if (key == "minSilenceDurationMs") {
      configuredMinSilence = value.convert<int>();
    } else if (key == "maxSpeechDurationS") {
      maxSpeechDurationS = value.convert<float>();
    } else if (key == "speechPadMs") {
      configuredPad = value.convert<int>();
    } else if (key == "speechProbabilityEvents") {
      speechProbabilityEvents = value.convert<bool>();
    } else {
      Logger::error("[SileroVADNode] Unknown configuration key: " + key);
    }
  }
  // Checked once the whole map is read: the padding's limit depends on the frame size.
  checkThreshold(configuredThreshold);
  checkMinSilenceDurationMs(configuredMinSilence);
  checkMaxSpeechDurationS(maxSpeechDurationS);
  checkSpeechPadMs(configuredPad, frameSize, sampleRate, maxSpeechDurationS);
  threshold.store(configuredThreshold);
  minSilenceDurationMs.store(static_cast<std::uint32_t>(configuredMinSilence));
  speechPadMs = static_cast<std::uint32_t>(configuredPad);
  analysisFrameSize = frameSize * sampleRate / kTimelineRate;
  timelineScale = kTimelineRate / sampleRate;

  frameBuffer.assign(analysisFrameSize, 0.0f);

  Logger::info("[SileroVADNode] Loading embedded model file.");
  model = std::make_unique<SileroVADModel>(static_cast<int>(sampleRate), static_cast<int>(frameDurationMs),
                                           configuredThreshold, static_cast<int>(configuredMinSilence),
                                           static_cast<int>(speechPadMs), kestrawlSileroVadModelData,
                                           kestrawlSileroVadModelSize, SileroVADModel::Inference{}, maxSpeechDurationS);

  registerEvent("speechStarted", speechStartedSchema());
  registerEvent("speechEnded", speechEndedSchema());
  if (speechProbabilityEvents) registerEvent(speechProbabilityEvent, speechProbabilitySchema());

  resampler = std::make_unique<AudioGraphResampler>(static_cast<int>(sampleRate), static_cast<int>(analysisFrameSize));
  resampler->setNumberOfBuses(1, 0);
  resampler->setProcessCallback([this](AudioBusList& inputs, AudioBusList&) {
    processFrame(*inputs.getBus(0).getBuffer());
    return true;
  });
}

SileroVADNode::~SileroVADNode() {
  // No audio thread runs any more: both mailbox slots are ours to release.
  delete pendingModel.exchange(nullptr);
  delete retiredModel.exchange(nullptr);
}

// ---- audio path -------------------------------------------------------------------------------

bool SileroVADNode::setBusFormat(const AudioBusFormat& format) {
  if (format.getNumberOfChannels() == 1) {
    // What the first buffer at this rate would otherwise build on the audio thread.
    resampler->prepare(static_cast<int>(format.getSampleRate()), 1);
    return true;
  }
  Logger::error("SileroVADNode only supports mono audio.");
  return false;
}

namespace {
// A flag of the audio path that is true for one scope, also when an exception leaves it.
class ScopedFlag {
 public:
  explicit ScopedFlag(bool& flag) : flag_(flag) { flag_ = true; }
  ~ScopedFlag() { flag_ = false; }
  ScopedFlag(const ScopedFlag&) = delete;
  ScopedFlag& operator=(const ScopedFlag&) = delete;

 private:
  bool& flag_;
};
}  // namespace

bool SileroVADNode::consume(AudioBus& input) {
  // Counted as the resampler will take it (it ignores a buffer without frames, channels or rate);
  // audio that a throwing listener makes it drop is taken off again at endOfStream.
  if (const AudioBuffer<float>* buffer = input.getBuffer();
      buffer && buffer->getNumberOfFrames() > 0 && buffer->getNumberOfChannels() > 0 && buffer->getSampleRate() > 0) {
    if (buffer->getSampleRate() != streamRate) {
      streamEarlierSamples += toModelSamples(streamRateFrames, streamRate, sampleRate);
      streamRateFrames = 0;
      streamRate = buffer->getSampleRate();
    }
    streamRateFrames += buffer->getNumberOfFrames();
  }
  AudioBusArray<1> inputs;
  AudioBusArray<0> outputs;
  inputs.getBus(0).setBuffer(input.getBuffer());
  // Frames that reach processFrame from here are counted by the input above, not as frames.
  ScopedFlag delivery(resamplerDelivering);
  return resampler->process(inputs, outputs);
}

void SileroVADNode::processFrame(AudioBuffer<float>& frame) {
  if (frame.getSampleRate() != sampleRate)
    throw std::runtime_error("SileroVADNode only supports sample rate: " + std::to_string(sampleRate));
  if (frame.getNumberOfChannels() != 1) throw std::runtime_error("SileroVADNode only supports mono audio.");
  if (frame.getNumberOfFrames() != analysisFrameSize)
    throw std::runtime_error("SileroVADNode did not receive expected frame size: " + std::to_string(analysisFrameSize));

  // Samples are clipped to full scale and non-finite ones (a glitching driver, an uninitialised
  // buffer) become silence: either would throw the network's recurrent state off for seconds,
  // moving and splitting later segments, and samples far beyond full scale overflow it to NaN
  // for good.
  const float* samples = frame.getReadPointer(0);
  std::transform(samples, samples + analysisFrameSize, frameBuffer.begin(),
                 [](float x) { return std::isfinite(x) ? std::clamp(x, -1.0f, 1.0f) : 0.0f; });
  applyPendingChanges();
  VADStepResult result = model->process(frameBuffer);
  if (!resamplerDelivering) streamDirectSamples += analysisFrameSize;
  publishEarliestNextStart();

  if (onSpeechProbability || speechProbabilityEvents) {
    const float probability = model->getSpeechProbability();
    if (onSpeechProbability)
      onSpeechProbability(toTimeline(static_cast<std::int32_t>(model->getProcessedSamples() - analysisFrameSize)),
                          probability);
    if (speechProbabilityEvents) emitEvent(speechProbabilityEvent, KWAny(probability));
  }

  if (result.kind == VADStepResult::kSpeechStarted) {
    // At the end of a stream, a start in the padding alone is no speech of the stream.
    if (endingStream && pastStreamEnd(result.start)) return;
    result.previousStart = toTimeline(result.previousStart);
    result.start = toTimeline(result.start);
    if (onSpeechStarted) onSpeechStarted(result.previousStart, result.start);
    startedPayload.set("start", KWAny(result.start));
    emitEvent(speechStartedEvent, startedPayload.data());
  } else if (result.kind == VADStepResult::kSpeechEnded) {
    bool closedAtEnd = false;
    if (endingStream) {
      if (pastStreamEnd(result.start)) return;
      if (pastStreamEnd(result.end)) {
        result.end = static_cast<std::int32_t>(streamEnd);
        closedAtEnd = true;
      }
    }
    emitSpeechEnded(result, closedAtEnd);
  }
}

void SileroVADNode::emitSpeechEnded(VADStepResult& result, bool closedAtEnd) {
  result.start = toTimeline(result.start);
  result.end = toTimeline(result.end);
  if (onSpeechEnded) onSpeechEnded(result.start, result.end);
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  const std::int64_t timestampMs = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() / 1000000;
  // Formatted on the stack: the audio thread builds no string for the line.
  char line[96];
  const int length = std::snprintf(line, sizeof line, "[LATENCY][VAD_SPEECH_ENDED] timestamp=%lld start=%d end=%d",
                                   static_cast<long long>(timestampMs), result.start, result.end);
  Logger::info(
      std::string_view(line, static_cast<std::size_t>(std::clamp(length, 0, static_cast<int>(sizeof line) - 1))));
  endedPayload.set("start", KWAny(result.start));
  endedPayload.set("end", KWAny(result.end));
  endedPayload.set("closedAtEnd", KWAny(closedAtEnd));
  endedPayload.set("cutByLimit", KWAny(result.cutByLimit));
  emitEvent(speechEndedEvent, endedPayload.data());
}

std::uint64_t SileroVADNode::streamSamples() const {
  return streamEarlierSamples + toModelSamples(streamRateFrames, streamRate, sampleRate) + streamDirectSamples;
}

bool SileroVADNode::pastStreamEnd(std::int32_t index) const {
  // Relative to the stream's origin, so that a counter that wrapped compares right.
  return static_cast<std::uint32_t>(index) - streamOrigin >= streamEnd - streamOrigin;
}

void SileroVADNode::startStream() {
  streamOrigin = model->getProcessedSamples();
  streamEarlierSamples = 0;
  streamRateFrames = 0;
  streamRate = 0;
  streamDirectSamples = 0;
  publishEarliestNextStart();  // nothing is open when a stream begins
}

void SileroVADNode::endOfStream() {
  const ScopedFlag ending(endingStream);
  // Lengths beyond 2^32 samples wrap like the counter itself.
  streamEnd = streamOrigin + static_cast<std::uint32_t>(streamSamples());
  {
    AudioBusArray<0> outputs;
    const ScopedFlag delivery(resamplerDelivering);
    resampler->flush(outputs, true);
  }
  // The model cannot have heard more than it analysed: a listener that threw made the resampler
  // drop the rest of its buffer.
  const std::uint32_t analysed = model->getProcessedSamples() - streamOrigin;
  if (streamEnd - streamOrigin > analysed) streamEnd = model->getProcessedSamples();

  VADStepResult closing = model->endStream(streamEnd);
  // The stream is over before its last event leaves: a listener that throws leaves a node ready
  // for the next stream.
  startStream();
  if (closing.kind == VADStepResult::kSpeechEnded)
    emitSpeechEnded(closing, closing.end == static_cast<std::int32_t>(streamEnd));
}

void SileroVADNode::publishEarliestNextStart() noexcept {
  const SpeechSegmenter& segmenter = model->getSegmenter();
  const std::int32_t index =
      segmenter.isInSpeech() ? segmenter.getSpeechStart() : static_cast<std::int32_t>(model->getProcessedSamples());
  earliestNextStart.store(toTimeline(index), std::memory_order_relaxed);
}

void SileroVADNode::applyPendingChanges() noexcept {
  if (parametersChanged.exchange(false, std::memory_order_acq_rel)) {
    model->setThreshold(threshold.load(std::memory_order_relaxed));
    model->setMinSilenceDurationMs(static_cast<int>(minSilenceDurationMs.load(std::memory_order_relaxed)));
  }
  // The old network goes to the retired slot; while that is still occupied the switch waits a
  // frame, so the audio thread never has to destroy anything itself.
  if (retiredModel.load(std::memory_order_acquire) == nullptr) {
    if (auto* prepared = pendingModel.exchange(nullptr, std::memory_order_acq_rel)) {
      model->adoptModel(*prepared);
      retiredModel.store(prepared, std::memory_order_release);
    }
  }
}

// ---- values and actions -----------------------------------------------------------------------

void SileroVADNode::releaseRetiredModel() { delete retiredModel.exchange(nullptr, std::memory_order_acq_rel); }

void SileroVADNode::setModelFilePath(const std::string& path) {
  std::lock_guard lock(controlMutex);
  releaseRetiredModel();
  if (!std::filesystem::exists(path)) {
    Logger::error("[SileroVADNode] Model file does not exist: " + path);
    throw std::runtime_error("SileroVADNode model file does not exist: " + path);
  }
  Logger::info("[SileroVADNode] Setting model file path: " + path);
  // Loading happens here, on the caller's thread; a failure leaves with nothing changed.
  auto prepared = std::make_unique<SileroVADModel::PreparedModel>(model->prepareModel(path));
  modelFilePath = path;
  // A network that was waiting and never switched in is replaced by this one.
  delete pendingModel.exchange(prepared.release(), std::memory_order_acq_rel);
}

std::string SileroVADNode::getModelFilePath() const {
  std::lock_guard lock(controlMutex);
  return modelFilePath;
}

void SileroVADNode::setMinSilenceDurationMs(unsigned int ms) {
  checkMinSilenceDurationMs(ms);
  std::lock_guard lock(controlMutex);
  releaseRetiredModel();
  minSilenceDurationMs.store(ms, std::memory_order_relaxed);
  parametersChanged.store(true, std::memory_order_release);
}

unsigned int SileroVADNode::getMinSilenceDurationMs() const { return minSilenceDurationMs.load(); }

void SileroVADNode::setThreshold(float value) {
  checkThreshold(value);
  std::lock_guard lock(controlMutex);
  releaseRetiredModel();
  threshold.store(value, std::memory_order_relaxed);
  parametersChanged.store(true, std::memory_order_release);
}

float SileroVADNode::getThreshold() const { return threshold.load(); }

Result<void> SileroVADNode::setValue(const std::string& valueName, const KWAny& value) {
  if (valueName == "modelFilePath") {
    setModelFilePath(value.convert<std::string>());
    return {};
  }
  if (valueName == "minSilenceDurationMs") {
    setMinSilenceDurationMs(value.convert<unsigned int>());
    return {};
  }
  if (valueName == "threshold") {
    setThreshold(value.convert<float>());
    return {};
  }
  if (valueName == "earliestNextStart") throw std::runtime_error("SileroVADNode earliestNextStart is read-only");
  return OnnxMLSinkNode::setValue(valueName, value);
}

Result<KWAny> SileroVADNode::getValue(const std::string& valueName) {
  if (valueName == "earliestNextStart") return KWAny(getEarliestNextStart());
  if (valueName == "modelFilePath") return KWAny(getModelFilePath());
  if (valueName == "minSilenceDurationMs") return KWAny(getMinSilenceDurationMs());
  if (valueName == "threshold") return KWAny(getThreshold());
  return OnnxMLSinkNode::getValue(valueName);
}

Result<KWAny> SileroVADNode::callAction(const std::string& actionName, const KWAnyMap& parameters) {
  if (actionName == "loadModel") {
    setModelFilePath(parameters.at("modelPath").convert<std::string>());
    return KWAny();
  }
  if (actionName == "endOfStream") {
    endOfStream();
    return KWAny();
  }
  return OnnxMLSinkNode::callAction(actionName, parameters);
}

}  // namespace kestrawl::extensions::silerovad
