// AudioSinkNode: a node that consumes audio and produces none.
//
// Scenario: the host announces the formats of the input buses once with setBusFormats (a false
// answer means the node refuses them), then calls consume with one list of input buses per
// buffer on its audio thread.
//
// Threads: setBusFormats [main thread], before audio flows; consume [audio thread].
#pragma once

#include <vector>

#include "kestrawl/audio_bus.h"
#include "kestrawl/audio_node.h"

namespace kestrawl {

class AudioSinkNode : public AudioNode {
 public:
  AudioSinkNode();
  ~AudioSinkNode() override;

  virtual bool setBusFormats(const std::vector<AudioBusFormat>& inputFormats) = 0;
  virtual bool consume(AudioBusList& inputs) = 0;
};

}  // namespace kestrawl
