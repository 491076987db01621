// SpeechStream: live detection on pushed audio, one VAD node fed chunk by chunk, with the segment
// edits of the files' analysis. The streaming door of every program: the Python Detector, and any
// host that receives audio as it comes.
//
// Main idea: push() hands a chunk (any length, mono or frames × channels, mixed to mono or one
// channel picked as a file's channels are) to the node and answers the events it completed; end()
// ends the stream (the node's "endOfStream") and answers the last events; the next push() starts
// a new stream from sample 0 on a new node, as reset() does at once. Without segment edits the
// events are the node's own, as soon as it decides them. With edits (minimum speech, padding) they
// are those of the CLI's jsonl: a segment's start and end come together as soon as it is final,
// with the push that decided it (segment_edits.h: within the padding, the minimum silence and a
// frame of audio after its padded end), so the offline result and the events agree.
//
// Values: setThreshold, setMinSilenceDurationMs and setModelPath go to the running node and are
// in force from its next frame; a refused value throws std::invalid_argument and changes nothing
// (the node, its settings and what reset() rebuilds stay as they were).
//
// Units: event indices are 16 kHz samples from the stream's first sample, ends exclusive.
// Threads: one thread at a time per stream; streams on different threads run in parallel.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "node_lane.h"
#include "node_source.h"
#include "segment_edits.h"
#include "vad_session.h"

namespace kestrawl::tools {

struct SpeechStreamOptions {
  VadSettings node;                 // analysisRate 0: auto, by the input rate
  std::optional<unsigned> channel;  // none: the mix of a chunk's channels
  int minSpeechMs = 0;
  int speechPadMs = 0;  // the node's and the edit's, as --speech-pad-ms
  // The node's per-frame probabilities ("speechProbabilityEvents"), for takeProbabilities().
  bool probabilities = false;
};

class SpeechStream {
 public:
  // NodeError when the node refuses the settings.
  SpeechStream(NodeSource& source, std::uint32_t inputRate, const SpeechStreamOptions& options);

  // `samples`: frames × channels, interleaved. The channel count may change between chunks;
  // std::invalid_argument for a channel the chunk lacks.
  std::vector<LaneEvent> push(const float* samples, std::size_t frames, unsigned channels);
  std::vector<LaneEvent> end();
  void reset();

  void setThreshold(float threshold);
  void setMinSilenceDurationMs(int ms);
  // The node's "modelFilePath": a network file (its bytes are the embedded one's for v5).
  void setModelPath(const std::string& path);

  std::uint32_t inputRate() const { return rate_; }
  const SpeechStreamOptions& options() const { return options_; }
  int analysisRate() const { return options_.node.analysisRate; }
  // With SpeechStreamOptions::probabilities: the probabilities of the frames analysed since the
  // last call, in order (frame n covers 16 kHz samples [n * frameSize, (n + 1) * frameSize) of
  // the current stream). Those end() analyses are not kept.
  std::vector<float> takeProbabilities();
  // Input frames of the current stream so far.
  std::int64_t framesFed() const { return lane_ ? lane_->framesFed() : 0; }

 private:
  // A new node with the current settings; the old one stays when that fails.
  void restart();
  std::vector<LaneEvent> edited(std::vector<LaneEvent> events, bool final);

  NodeSource& source_;
  std::uint32_t rate_;
  SpeechStreamOptions options_;
  SegmentEdits edits_;
  std::unique_ptr<NodeLane> lane_;  // null after end(): the next push starts a stream
  std::optional<SegmentEditor> editor_;
  bool open_ = false;  // the node reported a speechStarted it has not ended yet
  std::vector<float> mono_;
};

}  // namespace kestrawl::tools
