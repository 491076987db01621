#include "segment_edits.h"

#include <algorithm>

namespace kestrawl::tools {

SegmentEdits SegmentEdits::fromMs(int minSpeechMs, int speechPadMs) {
  constexpr std::int64_t kSamplesPerMs = kVadRate / 1000;
  return {std::max(0, minSpeechMs) * kSamplesPerMs, std::max(0, speechPadMs) * kSamplesPerMs};
}

std::vector<Segment> SegmentEditor::push(const Segment& segment) {
  if (segment.endSample - segment.startSample < edits_.minSpeechSamples) {
    droppedLast_ = true;
    return {};
  }
  Segment padded = segment;
  // What a dropped segment's continuation goes on from is not reported: it stands alone.
  if (droppedLast_) padded.continued = false;
  droppedLast_ = false;
  padded.startSample = std::max<std::int64_t>(0, segment.startSample - edits_.padSamples);
  padded.endSample = segment.endSample + edits_.padSamples;
  // Without padding nothing is merged: the node's own segments stay as they are, touching or not.
  if (pending_ && edits_.padSamples > 0 && padded.startSample <= pending_->endSample) {
    pending_->endSample = std::max(pending_->endSample, padded.endSample);
    pending_->closedAtEnd = padded.closedAtEnd;
    return {};
  }
  std::vector<Segment> ready;
  if (pending_) ready.push_back(*pending_);
  pending_ = padded;
  return ready;
}

std::vector<Segment> SegmentEditor::finish(std::int64_t audioEnd) {
  if (!pending_) return {};
  Segment last = *pending_;
  pending_.reset();
  last.endSample = std::min(last.endSample, audioEnd);
  last.startSample = std::min(last.startSample, last.endSample);
  return {last};
}

std::vector<Segment> editSegments(const std::vector<Segment>& segments, const SegmentEdits& edits,
                                  std::int64_t audioEnd) {
  SegmentEditor editor(edits);
  std::vector<Segment> out;
  for (const Segment& s : segments) {
    for (const Segment& ready : editor.push(s)) out.push_back(ready);
  }
  for (const Segment& ready : editor.finish(audioEnd)) out.push_back(ready);
  return out;
}

}  // namespace kestrawl::tools
