// Detector: the streaming door for Python, one VAD node fed chunk by chunk.
//
// Main idea: push() hands a chunk (any length, mono or frames × channels, mixed or one channel
// picked as the offline functions do) to the node and answers the events it completed; end()
// ends the stream (the node's "endOfStream") and answers the last events; the next push() starts
// a new stream from sample 0 on a new node, as reset() does at once. With segment edits (minimum
// speech, padding) the events are those of the CLI's jsonl: a segment's start and end come
// together once it is final (segment_edits.h), so the offline result and the events agree.
//
// Values: setThreshold, setMinSilenceDurationMs and loadModel go to the running node and are in
// force from its next frame; a refused value throws std::invalid_argument and changes nothing (the
// node, its settings and what reset() rebuilds stay as they were).
//
// Threads: one thread at a time per Detector (a second thread that enters while one is inside
// gets std::logic_error, never a data race); Detectors on different threads run in parallel.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine.h"
#include "segment_edits.h"
#include "stream_lane.h"

namespace kestrawl::python {

struct DetectorOptions {
  NodeSettings node;  // analysisRate 0: auto, by the input rate
  std::optional<unsigned> channel;
  int minSpeechMs = 0;
  int speechPadMs = 0;
};

class Detector {
 public:
  Detector(std::uint32_t inputRate, const DetectorOptions& options);

  // `samples`: frames × channels, interleaved. The channel count may change between chunks.
  std::vector<LaneEvent> push(const float* samples, std::size_t frames, unsigned channels);
  std::vector<LaneEvent> end();
  void reset();

  void setThreshold(float threshold);
  void setMinSilenceDurationMs(int ms);
  // `path`: the node's model path (empty: back to the embedded network, through `embeddedPath`).
  void loadModel(const std::string& path, const std::string& embeddedPath);

  std::uint32_t inputRate() const { return rate_; }
  const DetectorOptions& options() const { return options_; }
  int analysisRate() const { return options_.node.analysisRate; }
  // Input frames of the current stream so far.
  std::int64_t framesFed() const;

 private:
  // Marks the Detector in use for one call; a second thread gets std::logic_error.
  class Entry;
  // A new node with the current settings; the old one stays when that fails.
  void restart();
  std::vector<LaneEvent> edited(std::vector<LaneEvent> events, bool final);

  std::uint32_t rate_;
  DetectorOptions options_;
  tools::SegmentEdits edits_;
  std::unique_ptr<StreamLane> lane_;  // null after end(): the next push starts a stream
  std::optional<tools::SegmentEditor> editor_;
  bool open_ = false;  // the node reported a speechStarted it has not ended yet
  std::vector<float> mono_;
  std::atomic<bool> busy_{false};
};

}  // namespace kestrawl::python
