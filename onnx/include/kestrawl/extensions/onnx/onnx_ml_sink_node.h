// OnnxMLSinkNode: the base of sink nodes driven by a model, one analysis frame at a time. The
// node cuts its input into frames (usually with an AudioGraphResampler) and implements
// processFrame.
//
// Threads: processFrame [audio thread], from within consume.
#pragma once

#include "kestrawl/audio_buffer.h"
#include "kestrawl/single_bus_audio_sink_node.h"

namespace kestrawl::extensions::onnx {

class OnnxMLSinkNode : public kestrawl::SingleBusAudioSinkNode {
 public:
  // Analyses one frame.
  virtual void processFrame(kestrawl::AudioBuffer<float>& frame) = 0;

 protected:
  OnnxMLSinkNode();
  ~OnnxMLSinkNode() override;
};

}  // namespace kestrawl::extensions::onnx
