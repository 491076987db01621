// NodeLane: one VAD node fed mono audio at one input rate, and what the node reported. The one
// place where the programs feed a node: VadSession's lanes (files and streams in kestrawl-vad and
// analyze_file), SpeechStream (pushed audio) and the Python module's arrays.
//
// Main idea: the node is fed the way a live host feeds it: announced a mono bus at the input's
// rate, handed buffers of `blockMs` (10 ms, kestrawl-vad's --block-ms), and at the end asked for
// "endOfStream", which analyses what its resampler still holds and the last partial frame and
// closes a segment still open. Its 32-bit event indices are widened to 64 bits next to the count
// of samples fed, so that indices keep increasing past 2^31 samples at 16 kHz. What the node
// reports is kept (takeEvents, probabilities) or, with a Listener, handed on as it comes.
//
// Units: segment indices are 16 kHz samples from the lane's first sample, ends exclusive;
// framesFed() counts input frames. Probabilities (with `probabilities`) are one per analysed
// frame, frame n covering 16 kHz samples [n * frameSize, (n + 1) * frameSize).
//
// Errors: NodeError from the constructor when the node refuses the settings; InputError
// (audio_source.h) when it refuses the input's rate or its audio; a refused value (setValue)
// throws std::runtime_error and changes nothing.
// Threads: one thread at a time per lane; lanes on different threads run in parallel. The
// listener runs on the lane's thread, inside feed() and endOfStream().
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kestrawl/any.h"
#include "node_source.h"
#include "vad_session.h"

namespace kestrawl {
class SingleBusAudioSinkNode;
}

namespace kestrawl::tools {

struct LaneEvent {
  bool started = false;    // speechStarted; otherwise speechEnded
  std::int64_t start = 0;  // 16 kHz
  std::int64_t end = -1;   // 16 kHz, speechEnded only
  bool closedAtEnd = false;
  bool cutByLimit = false;  // speechEnded only: the segment limit made the end (the node's "cutByLimit")
};

class NodeLane {
 public:
  // Handed what the node reports as it reports it, instead of keeping it.
  struct Listener {
    std::function<void(const LaneEvent&)> event;
    std::function<void(float probability)> probability;  // with `probabilities`
  };

  NodeLane(NodeSource& source, const VadSettings& settings, bool probabilities, std::uint32_t inputRate,
           double blockMs = 10.0, Listener listener = {});
  NodeLane(const NodeLane&) = delete;
  NodeLane& operator=(const NodeLane&) = delete;

  void feed(const float* samples, std::size_t frames);
  // The end of the stream: the node's "endOfStream". The lane takes no audio afterwards.
  void endOfStream();

  // What the node reported since the last call, in order (none with a Listener's `event`).
  std::vector<LaneEvent> takeEvents();
  const std::vector<float>& probabilities() const { return probabilities_; }
  // The probabilities since the last call, handed over: a live lane holds none for long.
  std::vector<float> takeProbabilities();

  // The node's "earliestNextStart", widened: no speechEnded still to come starts before it (the
  // open segment's start, or with none open the end of the audio analysed so far). Before the end
  // of the stream only: its last frame runs past the audio.
  std::int64_t earliestNextStart();

  std::int64_t framesFed() const { return fed_; }
  // The end of the audio fed so far in 16 kHz samples, round(framesFed * 16000 / rate).
  std::int64_t end16k() const;
  std::uint32_t inputRate() const { return rate_; }

  // The node's values; std::runtime_error with the node's message, nothing changed, on a refusal.
  void setValue(const std::string& name, const KWAny& value);

 private:
  SourcedNode node_;
  SingleBusAudioSinkNode* sink_ = nullptr;
  std::uint32_t rate_;
  std::uint32_t blockFrames_;
  Listener listener_;
  std::int64_t fed_ = 0;
  std::vector<LaneEvent> events_;
  std::vector<float> probabilities_;
};

}  // namespace kestrawl::tools
