// Segment edits: what kestrawl-vad does to the node's segments before it reports them, with
// --min-speech-ms and --speech-pad-ms.
//
// Main idea, in this order:
//   1. a segment shorter than the minimum speech (end - start, as the node reported it) is dropped;
//   2. every remaining segment is widened by the padding on both sides, clamped to [0, the end of
//      the audio];
//   3. with a padding, segments that then touch or overlap are merged into one; the merged
//      segment is closedAtEnd when its last part is.
// With both at 0 the segments pass unchanged (two that touch stay two). A continued segment
// (Segment::continued) merged into its predecessor is part of it; one whose predecessor was
// dropped is no longer continued.
//
// SegmentEditor does the same as segments arrive (for jsonl): a segment is final once the next
// one starts beyond its padded end, or at finish(). editSegments() is the batch form, the editor
// run over a whole list.
//
// All indices are 16 kHz samples. Threads: one at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "vad_session.h"

namespace kestrawl::tools {

struct SegmentEdits {
  std::int64_t minSpeechSamples = 0;  // segments shorter than this are dropped
  std::int64_t padSamples = 0;        // added before and after each segment

  static SegmentEdits fromMs(int minSpeechMs, int speechPadMs);
  bool changesNothing() const { return minSpeechSamples <= 0 && padSamples <= 0; }
};

class SegmentEditor {
 public:
  explicit SegmentEditor(const SegmentEdits& edits) : edits_(edits) {}

  // Takes the next segment (in time order) and answers the segments that became final, if any.
  std::vector<Segment> push(const Segment& segment);
  // The input ended at `audioEnd`: the segment still held, clamped to it, if any.
  std::vector<Segment> finish(std::int64_t audioEnd);

 private:
  SegmentEdits edits_;
  std::optional<Segment> pending_;
  bool droppedLast_ = false;
};

// The segments as reported with `edits`, for audio that ends at `audioEnd`.
std::vector<Segment> editSegments(const std::vector<Segment>& segments, const SegmentEdits& edits,
                                  std::int64_t audioEnd);

}  // namespace kestrawl::tools
