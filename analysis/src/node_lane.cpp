#include "node_lane.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "kestrawl/audio_buffer.h"
#include "kestrawl/audio_bus.h"
#include "kestrawl/node.h"
#include "kestrawl/single_bus_audio_sink_node.h"

namespace kestrawl::tools {

namespace {

// The CLI's default --block-ms: the buffers a live host would hand over.
constexpr double kBlockMs = 10.0;

}  // namespace

NodeLane::NodeLane(NodeSource& source, const VadSettings& settings, bool probabilities, std::uint32_t inputRate)
    : node_(source.createNode(settings, probabilities).release(), NodeReturn{&source}),
      rate_(inputRate),
      blockFrames_(static_cast<std::uint32_t>(std::max<long long>(1, std::llround(inputRate * kBlockMs / 1000.0)))) {
  sink_ = dynamic_cast<SingleBusAudioSinkNode*>(node_.get());
  if (!sink_) throw NodeError("the extension's VAD node is not a single-bus audio sink");
  if (!sink_->setBusFormats({AudioBusFormat{rate_, 1, blockFrames_}})) {
    throw NodeError("the VAD node refuses mono audio at " + std::to_string(rate_) + " Hz");
  }
  sink_->addEventListener("speechStarted", [this](const std::string&, const KWAny& data) {
    const std::int64_t near = end16k();
    events_.push_back(LaneEvent{
        true, VadSession::widenSampleIndex(data.get<KWAnyMap>().at("start").convert<int>(), near), -1, false});
  });
  sink_->addEventListener("speechEnded", [this](const std::string&, const KWAny& data) {
    const auto& payload = data.get<KWAnyMap>();
    const std::int64_t near = end16k();
    events_.push_back(LaneEvent{false, VadSession::widenSampleIndex(payload.at("start").convert<int>(), near),
                                VadSession::widenSampleIndex(payload.at("end").convert<int>(), near),
                                payload.at("closedAtEnd").convert<bool>()});
  });
  if (probabilities) {
    sink_->addEventListener("speechProbability", [this](const std::string&, const KWAny& data) {
      probabilities_.push_back(data.convert<float>());
    });
  }
}

void NodeLane::feed(const float* samples, std::size_t frames) {
  AudioBus bus;
  for (std::size_t offset = 0; offset < frames; offset += blockFrames_) {
    const auto count = static_cast<std::uint32_t>(std::min<std::size_t>(blockFrames_, frames - offset));
    // The node reads the buffer and never writes it.
    float* channel = const_cast<float*>(samples + offset);
    AudioBuffer<float> buffer(&channel, 1, count, rate_);
    bus.setBuffer(&buffer);
    fed_ += count;  // before consume: the listeners widen indices next to it
    const bool taken = sink_->consume(bus);
    bus.setBuffer(nullptr);
    if (!taken) throw std::runtime_error("the VAD node rejected the audio");
  }
}

void NodeLane::endOfStream() {
  const Result<KWAny> ended = node_->callAction("endOfStream", KWAnyMap{});
  if (!ended) throw std::runtime_error("the VAD node cannot end the stream: " + ended.error());
}

std::vector<LaneEvent> NodeLane::takeEvents() {
  std::vector<LaneEvent> taken;
  taken.swap(events_);
  return taken;
}

std::vector<float> NodeLane::takeProbabilities() {
  std::vector<float> taken;
  taken.swap(probabilities_);
  return taken;
}

std::int64_t NodeLane::end16k() const { return VadSession::toVadSamples(fed_, rate_); }

void NodeLane::setValue(const std::string& name, const KWAny& value) {
  const Result<void> result = node_->setValue(name, value);
  if (!result) throw std::runtime_error(result.error());
}

}  // namespace kestrawl::tools
