// Detector: the streaming door for Python, a SpeechStream (speech_stream.h) of the analysis
// library fed chunk by chunk from numpy arrays.
//
// Main idea: push() hands a chunk (any length, mono or frames × channels) to the stream and
// answers the events it completed; end() ends the stream and answers the last events; the next
// push() starts a new stream from sample 0, as reset() does at once. The events and the edits are
// the stream's: the node's own without edits, the CLI's jsonl with a minimum speech or a padding.
//
// Values: setThreshold, setMinSilenceDurationMs and loadModel go to the running node and are in
// force from its next frame; a refused value throws std::invalid_argument and changes nothing.
//
// Threads: one thread at a time per Detector (a second thread that enters while one is inside
// gets std::logic_error, never a data race); Detectors on different threads run in parallel.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "speech_stream.h"

namespace kestrawl::python {

class Detector {
 public:
  Detector(std::uint32_t inputRate, const tools::SpeechStreamOptions& options);

  // `samples`: frames × channels, interleaved. The channel count may change between chunks.
  std::vector<tools::LaneEvent> push(const float* samples, std::size_t frames, unsigned channels);
  std::vector<tools::LaneEvent> end();
  void reset();

  void setThreshold(float threshold);
  void setMinSilenceDurationMs(int ms);
  // `path`: the node's model path (empty: back to the embedded network, through `embeddedPath`).
  void loadModel(const std::string& path, const std::string& embeddedPath);

  std::uint32_t inputRate() const { return stream_.inputRate(); }
  const tools::VadSettings& settings() const { return stream_.options().node; }
  int analysisRate() const { return stream_.analysisRate(); }
  // The model path last loaded (empty: the embedded network).
  const std::string& modelPath() const { return modelPath_; }
  // Input frames of the current stream so far.
  std::int64_t framesFed() const { return stream_.framesFed(); }

 private:
  // Marks the Detector in use for one call; a second thread gets std::logic_error.
  class Entry;

  tools::SpeechStream stream_;
  std::string modelPath_;
  std::atomic<bool> busy_{false};
};

}  // namespace kestrawl::python
