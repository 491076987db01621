// The host's node classes: Node, AudioNode, AudioSinkNode, SingleBusAudioSinkNode, and Extension.
#include <string>

#include "kestrawl/audio_node.h"
#include "kestrawl/audio_sink_node.h"
#include "kestrawl/extension.h"
#include "kestrawl/logger.h"
#include "kestrawl/node.h"
#include "kestrawl/single_bus_audio_sink_node.h"

namespace kestrawl {

Node::Node() = default;
Node::~Node() = default;

AudioNode::AudioNode() = default;
AudioNode::~AudioNode() = default;
// The display name is the node's own name unless a derived class supplies another.
std::string AudioNode::getDisplayName() const { return name; }
void AudioNode::onGraphStart() {}
void AudioNode::onGraphStop() {}

AudioSinkNode::AudioSinkNode() = default;
AudioSinkNode::~AudioSinkNode() = default;

SingleBusAudioSinkNode::SingleBusAudioSinkNode() = default;
SingleBusAudioSinkNode::~SingleBusAudioSinkNode() = default;

// Narrows the bus list to the one format setBusFormat takes. Zero formats or two are logged and
// refused before setBusFormat is called, so front() always has an element to return.
bool SingleBusAudioSinkNode::setBusFormats(const std::vector<AudioBusFormat>& inputFormats) {
  if (inputFormats.size() != 1) {
    Logger::error(name + " takes exactly one input bus, not " + std::to_string(inputFormats.size()));
    return false;
  }
  return setBusFormat(inputFormats.front());
}

bool SingleBusAudioSinkNode::consume(AudioBusList& inputs) {
  // An empty list gives false without reaching the single-bus overload; buses after the first are
  // ignored.
  if (inputs.getNumberOfBuses() == 0) return false;
  return consume(inputs.getBus(0));
}

Extension::Extension() = default;
Extension::~Extension() = default;
// Ignores its configuration and returns a default-constructed Result, as deinitialize does.
Result<void> Extension::initialize(const KWAnyMap&) { return {}; }
Result<void> Extension::deinitialize() { return {}; }

}  // namespace kestrawl
