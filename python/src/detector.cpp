#include "detector.h"

#include <algorithm>
#include <stdexcept>

#include "array_analysis.h"
#include "audio_source.h"

namespace kestrawl::python {

class Detector::Entry {
 public:
  explicit Entry(std::atomic<bool>& busy) : busy_(busy) {
    if (busy_.exchange(true)) {
      throw std::logic_error("this Detector is in use by another thread: use one Detector per thread");
    }
  }
  ~Entry() { busy_.store(false); }
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;

 private:
  std::atomic<bool>& busy_;
};

Detector::Detector(std::uint32_t inputRate, const DetectorOptions& options)
    : rate_(inputRate),
      options_(options),
      edits_(tools::SegmentEdits::fromMs(options.minSpeechMs, options.speechPadMs)) {
  if (options_.node.analysisRate == 0) options_.node.analysisRate = autoAnalysisRate(inputRate);
  options_.node.speechPadMs = options.speechPadMs;
  options_.node.probabilities = false;
  restart();
}

std::int64_t Detector::framesFed() const { return lane_ ? lane_->framesFed() : 0; }

std::vector<LaneEvent> Detector::edited(std::vector<LaneEvent> events, bool final) {
  if (edits_.changesNothing()) return events;
  std::vector<LaneEvent> out;
  // As the CLI's edited jsonl: a segment that goes on after the segment limit cut the one before
  // it (an end without a start) keeps having no speechStarted.
  auto emit = [&out](const std::vector<tools::Segment>& ready) {
    for (const tools::Segment& s : ready) {
      if (!s.continued) out.push_back(LaneEvent{true, s.startSample, -1, false});
      out.push_back(LaneEvent{false, s.startSample, s.endSample, s.closedAtEnd});
    }
  };
  for (const LaneEvent& event : events) {
    if (event.started) {
      open_ = true;
      continue;
    }
    tools::Segment segment{event.start, event.end, event.closedAtEnd, -1};
    segment.continued = !open_;
    open_ = false;
    emit(editor_->push(segment));
  }
  if (final) emit(editor_->finish(lane_->end16k()));
  return out;
}

std::vector<LaneEvent> Detector::push(const float* samples, std::size_t frames, unsigned channels) {
  const Entry entry(busy_);
  if (options_.channel && *options_.channel >= channels) {
    throw std::invalid_argument("channel " + std::to_string(*options_.channel) + " is out of range: the chunk has " +
                                std::to_string(channels) + " channel(s)");
  }
  if (!lane_) restart();
  if (channels == 1) {
    lane_->feed(samples, frames);
  } else {
    mono_.resize(frames);
    tools::mixToMono(samples, frames, channels, options_.channel, mono_.data());
    lane_->feed(mono_.data(), frames);
  }
  return edited(lane_->takeEvents(), false);
}

std::vector<LaneEvent> Detector::end() {
  const Entry entry(busy_);
  if (!lane_) return {};
  lane_->endOfStream();
  std::vector<LaneEvent> events = edited(lane_->takeEvents(), true);
  lane_.reset();
  editor_.reset();
  return events;
}

void Detector::reset() {
  const Entry entry(busy_);
  restart();
}

void Detector::restart() {
  // The new node first: should it fail, the Detector keeps the one it has.
  auto lane = std::make_unique<StreamLane>(options_.node, rate_);
  lane_ = std::move(lane);
  editor_.emplace(edits_);
  open_ = false;
}

void Detector::setThreshold(float threshold) {
  const Entry entry(busy_);
  try {
    if (!lane_) restart();
    lane_->setValue("threshold", KWAny(threshold));
  } catch (const std::exception& e) {
    throw std::invalid_argument(e.what());
  }
  options_.node.threshold = threshold;
}

void Detector::setMinSilenceDurationMs(int ms) {
  const Entry entry(busy_);
  try {
    if (!lane_) restart();
    lane_->setValue("minSilenceDurationMs", KWAny(ms));
  } catch (const std::exception& e) {
    throw std::invalid_argument(e.what());
  }
  options_.node.minSilenceDurationMs = ms;
}

void Detector::loadModel(const std::string& path, const std::string& embeddedPath) {
  const Entry entry(busy_);
  try {
    // The node has no way back to its embedded network but the same bytes from a file, which the
    // shared registry knows as the same network.
    if (!lane_) restart();
    lane_->setValue("modelFilePath", KWAny(path.empty() ? embeddedPath : path));
  } catch (const std::exception& e) {
    throw std::invalid_argument(e.what());
  }
  options_.node.modelPath = path;
}

}  // namespace kestrawl::python
