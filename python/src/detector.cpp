#include "detector.h"

#include <algorithm>
#include <stdexcept>

#include "engine.h"
#include "fork_gate.h"

namespace kestrawl::python {

namespace {

// A long chunk goes to the stream in pieces of this many seconds, a stop request asked between.
constexpr std::uint32_t kPiecesPerSecond = 4;

}  // namespace

class Detector::Entry {
 public:
  // `takeOver`: a Detector left in use by a thread that did not come with a fork is free again.
  explicit Entry(std::atomic<std::uint64_t>& busy, bool takeOver = false) : busy_(busy) {
    const std::uint64_t mine = ForkGate::generation() + 1;
    std::uint64_t holder = 0;
    if (busy_.compare_exchange_strong(holder, mine)) return;
    if (holder != mine) {
      if (takeOver && busy_.compare_exchange_strong(holder, mine)) return;
      throw std::logic_error(
          "this Detector was in use by another thread when the process forked, and that thread did not come "
          "with the fork: reset() starts its stream over");
    }
    throw std::logic_error("this Detector is in use by another thread: use one Detector per thread");
  }
  ~Entry() { busy_.store(0); }
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;

 private:
  std::atomic<std::uint64_t>& busy_;
};

Detector::Detector(std::uint32_t inputRate, const tools::SpeechStreamOptions& options)
    : inputRate_(inputRate),
      stream_(Engine::instance(), inputRate, options),
      threshold_(options.node.threshold),
      minSilenceMs_(options.node.minSilenceDurationMs),
      modelPath_(options.node.modelPath) {
  analysisRate_ = stream_.analysisRate();
}

std::vector<tools::LaneEvent> Detector::push(const float* samples, std::size_t frames, unsigned channels,
                                             const std::function<bool()>& stopRequested) {
  const Entry entry(busy_);
  std::vector<tools::LaneEvent> events;
  events.swap(pending_);
  const std::size_t piece = std::max<std::size_t>(1, inputRate_ / kPiecesPerSecond);
  for (std::size_t done = 0; done < frames;) {
    const std::size_t count = std::min(piece, frames - done);
    std::vector<tools::LaneEvent> more = stream_.push(samples + done * channels, count, channels);
    if (events.empty()) {
      events.swap(more);
    } else {
      events.insert(events.end(), more.begin(), more.end());
    }
    done += count;
    framesFed_.store(stream_.framesFed(), std::memory_order_relaxed);
    if (done < frames && stopRequested && stopRequested()) {
      pending_.swap(events);  // for the next call: the caller raises instead of answering
      return {};
    }
  }
  // An empty chunk still checks the channel it asks for, as a chunk with frames would.
  if (frames == 0) stream_.push(samples, 0, channels);
  return events;
}

std::vector<tools::LaneEvent> Detector::end() {
  const Entry entry(busy_);
  std::vector<tools::LaneEvent> events;
  events.swap(pending_);
  std::vector<tools::LaneEvent> last = stream_.end();
  events.insert(events.end(), last.begin(), last.end());
  framesFed_.store(stream_.framesFed(), std::memory_order_relaxed);
  return events;
}

void Detector::reset() {
  const Entry entry(busy_, true);
  stream_.reset();
  pending_.clear();
  framesFed_.store(stream_.framesFed(), std::memory_order_relaxed);
}

void Detector::setThreshold(float threshold) {
  const Entry entry(busy_);
  stream_.setThreshold(threshold);
  threshold_.store(stream_.options().node.threshold);
}

void Detector::setMinSilenceDurationMs(int ms) {
  const Entry entry(busy_);
  stream_.setMinSilenceDurationMs(ms);
  minSilenceMs_.store(stream_.options().node.minSilenceDurationMs);
}

void Detector::loadModel(const std::string& path, const std::string& embeddedPath) {
  const Entry entry(busy_);
  // The node has no way back to its embedded network but the same bytes from a file, which the
  // shared registry knows as the same network.
  try {
    stream_.setModelPath(path.empty() ? embeddedPath : path);
  } catch (const std::invalid_argument& e) {
    throw std::invalid_argument(std::string("model: ") + e.what());
  }
  const std::lock_guard lock(modelMutex_);
  modelPath_ = path;
}

std::string Detector::modelPath() const {
  const std::lock_guard lock(modelMutex_);
  return modelPath_;
}

}  // namespace kestrawl::python
