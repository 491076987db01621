#include "segment_edits.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace kestrawl::tools {

std::string segmentLimitProblem(double seconds) {
  if (seconds >= kMinMaxSpeechDurationS && seconds <= kMaxMaxSpeechDurationS) return "";
  char text[96];
  std::snprintf(text, sizeof text, "must be from %g to %g seconds, got %g", kMinMaxSpeechDurationS,
                kMaxMaxSpeechDurationS, seconds);
  return text;
}

SegmentEdits SegmentEdits::fromMs(int minSpeechMs, int speechPadMs, double maxSpeechS) {
  constexpr std::int64_t kSamplesPerMs = kVadRate / 1000;
  return {std::max(0, minSpeechMs) * kSamplesPerMs, std::max(0, speechPadMs) * kSamplesPerMs,
          static_cast<std::int64_t>(std::floor(maxSpeechS * kVadRate))};
}

bool SegmentEditor::reachable(const Held& held, std::int64_t start) const {
  // Without padding no segment changes another. A later one, padded, starts at start - pad at the
  // earliest: touching is enough for a merge, which a piece the limit cut never takes; only an
  // overlap makes it share its end.
  if (edits_.padSamples <= 0) return false;
  const std::int64_t paddedStart = std::max<std::int64_t>(0, start - edits_.padSamples);
  return held.segment.cutByLimit ? paddedStart < held.segment.endSample : paddedStart <= held.segment.endSample;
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
  std::vector<Segment> ready;
  if (pending_ && reachable(*pending_, segment.startSample)) {
    Segment& held = pending_->segment;
    if (!held.cutByLimit && padded.endSample - held.startSample <= edits_.maxSpeechSamples) {
      held.endSample = std::max(held.endSample, padded.endSample);
      held.closedAtEnd = padded.closedAtEnd;
      held.cutByLimit = padded.cutByLimit;
      pending_->rawEnd = segment.endSample;
      return {};
    }
    if (padded.startSample < held.endSample) {
      // Node segments never overlap: the gap is at least 0, and shorter than two paddings.
      const std::int64_t middle = pending_->rawEnd + (segment.startSample - pending_->rawEnd) / 2;
      held.endSample = middle;
      padded.startSample = middle;
    }
  }
  if (pending_) ready.push_back(pending_->segment);
  pending_ = Held{padded, segment.endSample};
  return ready;
}

std::vector<Segment> SegmentEditor::advance(std::int64_t earliestNextStart) {
  if (!pending_ || reachable(*pending_, earliestNextStart)) return {};
  std::vector<Segment> ready{pending_->segment};
  pending_.reset();
  return ready;
}

std::vector<Segment> SegmentEditor::finish(std::int64_t audioEnd) {
  if (!pending_) return {};
  Segment last = pending_->segment;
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
