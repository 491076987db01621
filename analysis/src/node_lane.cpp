/*
 * Cuts mono samples into blocks, passes each to the VAD node and turns the node's events into
 * LaneEvents with 64-bit positions. The constructor announces the format and subscribes before any
 * audio flows; feed() then drives the node, and endOfStream() draws out what is left. The running
 * count fed_ ties these together, since each index is widened against it.
 */
#include "node_lane.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "audio_source.h"
#include "kestrawl/audio_buffer.h"
#include "kestrawl/audio_bus.h"
#include "kestrawl/node.h"
#include "kestrawl/single_bus_audio_sink_node.h"

namespace kestrawl::tools {

// The node is wrapped again so that it goes back to its source, also when a check below throws;
// the source must therefore outlive the lane. At 11025 Hz a 10 ms block is 110.25 frames, rounded
// to 110, and the minimum of 1 keeps feed() advancing.
NodeLane::NodeLane(NodeSource& source, const VadSettings& settings, bool probabilities, std::uint32_t inputRate,
                   double blockMs, Listener listener)
    : node_(source.createNode(settings, probabilities).release(), NodeReturn{&source}),
      rate_(inputRate),
      blockFrames_(static_cast<std::uint32_t>(std::max<long long>(1, std::llround(inputRate * blockMs / 1000.0)))),
      listener_(std::move(listener)) {
  sink_ = dynamic_cast<SingleBusAudioSinkNode*>(node_.get());
  if (!sink_) throw NodeError("the extension's VAD node is not a single-bus audio sink");
  if (!sink_->setBusFormats({AudioBusFormat{rate_, 1, blockFrames_}})) {
    throw InputError("the VAD node refuses mono audio at " + std::to_string(rate_) + " Hz");
  }
  // The subscriptions outlive this constructor, so they copy this lambda; they also hold `this`,
  // which ties them to the lane's address.
  const auto keep = [this](const LaneEvent& event) {
    if (listener_.event) {
      listener_.event(event);
    } else {
      events_.push_back(event);
    }
  };
  sink_->addEventListener("speechStarted", [this, keep](const std::string&, const KWAny& data) {
    keep(LaneEvent{true, VadSession::widenSampleIndex(data.get<KWAnyMap>().at("start").convert<int>(), end16k()), -1,
                   false});
  });
  sink_->addEventListener("speechEnded", [this, keep](const std::string&, const KWAny& data) {
    const auto& payload = data.get<KWAnyMap>();
    // Read once, so that both ends of the segment are widened against the same position.
    const std::int64_t near = end16k();
    keep(LaneEvent{false, VadSession::widenSampleIndex(payload.at("start").convert<int>(), near),
                   VadSession::widenSampleIndex(payload.at("end").convert<int>(), near),
                   payload.at("closedAtEnd").convert<bool>(), payload.at("cutByLimit").convert<bool>()});
  });
  if (probabilities) {
    sink_->addEventListener("speechProbability", [this](const std::string&, const KWAny& data) {
      if (listener_.probability) {
        listener_.probability(data.convert<float>());
      } else {
        probabilities_.push_back(data.convert<float>());
      }
    });
  }
}

// The last block may be short: 400 frames in blocks of 160 go out as 160, 160 and 80. Zero frames
// reach the node not at all.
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
    // The bus outlives this iteration's buffer, so it lets go of the pointer before the buffer is
    // destroyed or the throw leaves the loop.
    bus.setBuffer(nullptr);
    if (!taken) throw InputError("the VAD node rejected the audio");
  }
}

void NodeLane::endOfStream() {
  const Result<KWAny> ended = node_->callAction("endOfStream", KWAnyMap{});
  if (!ended) throw InputError("the VAD node cannot end the stream: " + ended.error());
}

std::vector<LaneEvent> NodeLane::takeEvents() {
  std::vector<LaneEvent> taken;
  // The swap leaves the member empty, so no event is handed out twice.
  taken.swap(events_);
  return taken;
}

std::int64_t NodeLane::earliestNextStart() {
  static const std::string kName = "earliestNextStart";  // built once: a push may ask every time
  const Result<KWAny> value = node_->getValue(kName);
  // A node without the value: every start is at 0 or later, so nothing is final before it ends.
  if (!value) return 0;
  return VadSession::widenSampleIndex(value.value().convert<int>(), end16k());
}

std::vector<float> NodeLane::takeProbabilities() {
  std::vector<float> taken;
  taken.swap(probabilities_);
  return taken;
}

// For example, 441 frames fed at 44100 Hz end at sample 160.
std::int64_t NodeLane::end16k() const { return VadSession::toVadSamples(fed_, rate_); }

void NodeLane::setValue(const std::string& name, const KWAny& value) {
  const Result<void> result = node_->setValue(name, value);
  if (!result) throw std::runtime_error(result.error());
}

}  // namespace kestrawl::tools
