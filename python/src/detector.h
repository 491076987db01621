// Detector: the streaming door for Python, a SpeechStream (speech_stream.h) of the analysis
// library fed chunk by chunk from numpy arrays.
//
// Main idea: push() hands a chunk (any length, mono or frames × channels) to the stream and
// answers the events it completed; end() ends the stream and answers the last events; the next
// push() starts a new stream from sample 0, as reset() does at once. The events and the edits are
// the stream's: the node's own without edits, the CLI's jsonl with a minimum speech or a padding.
//
// A long chunk goes to the stream in pieces of a quarter of a second, with a stop request asked
// between them (Ctrl-C, signal_watch.h). A push that a stop ends keeps what it fed: framesFed()
// says how far it got, and the events it completed come first in the answer of the next push() or
// end() (reset() drops them with the stream).
//
// Values: setThreshold, setMinSilenceDurationMs and loadModel go to the running node and are in
// force from its next frame; a refused value throws std::invalid_argument and changes nothing.
//
// Threads: one thread at a time per Detector (a second thread that enters while one is inside
// gets std::logic_error, never a data race); Detectors on different threads run in parallel. The
// readers (framesFed, threshold, minSilenceDurationMs, modelPath) may be called on any thread at
// any time. In a child of fork(2), a Detector that another thread was inside when the process
// forked refuses every call but reset() (that thread and the rest of its chunk did not come along).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "speech_stream.h"

namespace kestrawl::python {

class Detector {
 public:
  Detector(std::uint32_t inputRate, const tools::SpeechStreamOptions& options);

  // `samples`: frames × channels, interleaved. The channel count may change between chunks.
  // `stopRequested` (none: never) is asked between the pieces of a long chunk.
  std::vector<tools::LaneEvent> push(const float* samples, std::size_t frames, unsigned channels,
                                     const std::function<bool()>& stopRequested = {});
  std::vector<tools::LaneEvent> end();
  void reset();

  void setThreshold(float threshold);
  void setMinSilenceDurationMs(int ms);
  // `path`: the node's model path (empty: back to the embedded network, through `embeddedPath`).
  void loadModel(const std::string& path, const std::string& embeddedPath);

  std::uint32_t inputRate() const { return inputRate_; }
  int analysisRate() const { return analysisRate_; }

  // [any thread]
  double threshold() const { return threshold_.load(); }
  int minSilenceDurationMs() const { return minSilenceMs_.load(); }
  // The model path last loaded (empty: the embedded network).
  std::string modelPath() const;
  // Input frames of the current stream so far.
  std::int64_t framesFed() const { return framesFed_.load(std::memory_order_relaxed); }

 private:
  // Marks the Detector in use for one call; another thread gets std::logic_error.
  class Entry;

  std::uint32_t inputRate_;
  int analysisRate_;
  tools::SpeechStream stream_;
  std::vector<tools::LaneEvent> pending_;  // completed by a push that a stop request ended
  // 0 when free; else the fork generation (ForkGate::generation) of the process it was taken in, + 1.
  std::atomic<std::uint64_t> busy_{0};
  std::atomic<std::int64_t> framesFed_{0};
  std::atomic<double> threshold_;
  std::atomic<int> minSilenceMs_;
  mutable std::mutex modelMutex_;  // guards modelPath_, for readers on other threads
  std::string modelPath_;
};

}  // namespace kestrawl::python
