/*
 * Feeds pushed chunks to one node lane and turns the lane's events into the caller's. Each push
 * mixes the chunk to mono if needed, feeds the lane, takes its events and passes them through
 * edited(), which rebuilds segments for the editor and turns the final ones back into events.
 * Lane, editor and open_ belong to one stream and are renewed together by restart(); options_
 * outlives them and holds what the next node is built from.
 */
#include "speech_stream.h"

#include <stdexcept>

#include "audio_source.h"

namespace kestrawl::tools {

SpeechStream::SpeechStream(NodeSource& source, std::uint32_t inputRate, const SpeechStreamOptions& options)
    : source_(source),
      rate_(inputRate),
      options_(options),
      edits_(SegmentEdits::fromMs(options.minSpeechMs, options.speechPadMs, options.node.maxSpeechDurationS)) {
  // The rate and the padding must be settled before restart(), which builds the node from
  // options_.node.
  options_.node.analysisRate = analysisRateFor(options_.node, inputRate);
  options_.node.speechPadMs = options.speechPadMs;
  restart();
}

std::vector<LaneEvent> SpeechStream::edited(std::vector<LaneEvent> events, bool final) {
  if (edits_.changesNothing()) return events;
  std::vector<LaneEvent> out;
  // As the CLI's edited jsonl: a segment that goes on after the segment limit cut the one before
  // it (an end without a start) keeps having no speechStarted.
  auto emit = [&out](const std::vector<Segment>& ready) {
    for (const Segment& s : ready) {
      if (!s.continued) out.push_back(LaneEvent{true, s.startSample, -1, false});
      out.push_back(LaneEvent{false, s.startSample, s.endSample, s.closedAtEnd, s.cutByLimit});
    }
  };
  for (const LaneEvent& event : events) {
    if (event.started) {
      open_ = true;
      continue;
    }
    Segment segment{event.start, event.end, event.closedAtEnd, -1};
    // An end with no start since the last end continues a piece the limit cut. open_ is a member
    // because a start and its end may come in different pushes.
    segment.continued = !open_;
    segment.cutByLimit = event.cutByLimit;
    open_ = false;
    emit(editor_->push(segment));
  }
  // A segment held is answered as soon as no later one can change it; the stream's end answers
  // the last one.
  if (final) {
    emit(editor_->finish(lane_->end16k()));
  } else if (editor_->holding()) {
    emit(editor_->advance(lane_->earliestNextStart()));
  }
  return out;
}

std::vector<LaneEvent> SpeechStream::push(const float* samples, std::size_t frames, unsigned channels) {
  // Checked before anything else, so a refused chunk neither starts a stream nor feeds one.
  if (options_.channel && *options_.channel >= channels) {
    throw std::invalid_argument("channel " + std::to_string(*options_.channel) + " is out of range: the chunk has " +
                                std::to_string(channels) + " channel(s)");
  }
  if (!lane_) restart();
  // A chosen channel can only be 0 here, so the samples go in without a copy.
  if (channels == 1) {
    lane_->feed(samples, frames);
  } else {
    mono_.resize(frames);
    mixToMono(samples, frames, channels, options_.channel, mono_.data());
    lane_->feed(mono_.data(), frames);
  }
  return edited(lane_->takeEvents(), false);
}

std::vector<LaneEvent> SpeechStream::end() {
  if (!lane_) return {};
  lane_->endOfStream();
  // The edits need the lane's end position and the editor's held segment, so both are released
  // only afterwards. A second end() finds no lane and answers nothing.
  std::vector<LaneEvent> events = edited(lane_->takeEvents(), true);
  lane_.reset();
  editor_.reset();
  return events;
}

void SpeechStream::reset() { restart(); }

std::vector<float> SpeechStream::takeProbabilities() {
  return lane_ ? lane_->takeProbabilities() : std::vector<float>();
}

void SpeechStream::restart() {
  // The new node first: should it fail, the stream keeps the one it has.
  auto lane = std::make_unique<NodeLane>(source_, options_.node, options_.probabilities, rate_);
  lane_ = std::move(lane);
  // A fresh editor and a cleared open_ keep a segment of the old stream from merging into the new
  // one.
  editor_.emplace(edits_);
  open_ = false;
}

// After end() this starts a new stream, so that a node can judge the value. The setting is stored
// only once the node has taken it; the other two setters work alike.
void SpeechStream::setThreshold(float threshold) {
  try {
    if (!lane_) restart();
    lane_->setValue("threshold", KWAny(threshold));
  } catch (const std::exception& e) {
    throw std::invalid_argument(e.what());
  }
  options_.node.threshold = threshold;
}

void SpeechStream::setMinSilenceDurationMs(int ms) {
  try {
    if (!lane_) restart();
    lane_->setValue("minSilenceDurationMs", KWAny(ms));
  } catch (const std::exception& e) {
    throw std::invalid_argument(e.what());
  }
  options_.node.minSilenceDurationMs = ms;
}

void SpeechStream::setModelPath(const std::string& path) {
  try {
    if (!lane_) restart();
    lane_->setValue("modelFilePath", KWAny(path));
  } catch (const std::exception& e) {
    throw std::invalid_argument(e.what());
  }
  options_.node.modelPath = path;
}

}  // namespace kestrawl::tools
