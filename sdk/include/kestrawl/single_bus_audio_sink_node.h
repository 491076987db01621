// SingleBusAudioSinkNode: a sink with exactly one input bus. The list forms hand that bus to
// setBusFormat and consume(AudioBus&), which the node implements.
//
// Threads: setBusFormats/setBusFormat [main thread]; consume [audio thread].
#pragma once

#include <vector>

#include "kestrawl/audio_sink_node.h"

namespace kestrawl {

class SingleBusAudioSinkNode : public AudioSinkNode {
 public:
  SingleBusAudioSinkNode();
  ~SingleBusAudioSinkNode() override;

  // Hands the one format to setBusFormat. Any other number of formats writes an error line and
  // answers false.
  bool setBusFormats(const std::vector<AudioBusFormat>& inputFormats) override;
  // Hands bus 0 to consume(AudioBus&). A list without buses answers false.
  bool consume(AudioBusList& inputs) override;

  virtual bool setBusFormat(const AudioBusFormat& format) = 0;
  virtual bool consume(AudioBus& input) = 0;
};

}  // namespace kestrawl
