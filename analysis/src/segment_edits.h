// Segment edits: the segment rules every program applies to the node's segments before it reports
// them: the minimum speech (--min-speech-ms, min_speech_duration_ms), the padding
// (--speech-pad-ms, speech_pad_ms) and the segment limit (--max-speech-s, max_speech_duration_s).
// kestrawl-vad, analyze_file, the corpus runner, get_speech_timestamps and the Detector all run
// this one editor, so their segments agree.
//
// Main idea, in this order:
//   1. a segment shorter than the minimum speech (end - start, as the node reported it) is dropped;
//   2. every remaining segment is widened by the padding on both sides (not below 0);
//   3. with a padding, a segment that then touches or overlaps the one before merges into it,
//      unless the limit cut the one before (Segment::cutByLimit: pieces of one long stretch of
//      speech stay pieces) or the merged segment would be longer than the limit; the merged
//      segment is closedAtEnd and cutByLimit as its last part is;
//   4. two padded segments that overlap without merging share the gap between them: both end at
//      its middle (rounded down), so none overlaps another;
//   5. the last segment is clamped to the end of the audio.
// With both minimum and padding at 0 the segments pass unchanged (two that touch stay two). The
// limit holds after the edits because the node leaves room for the padding: its segments are at
// most the limit less twice the padding (the node's speechPadMs and maxSpeechDurationS must be
// the edits' padding and limit), and a merge is made only when it fits. A continued segment
// (Segment::continued) follows a piece the limit cut, so it never merges into it; one whose
// predecessor was dropped is no longer continued.
//
// SegmentEditor does the same as segments arrive, for live output: it holds the last segment
// until no later one can merge with it or change it, and answers each segment once, when it is
// final. It learns that from push() (the next segment) and from advance(), which says how far the
// node has decided (its "earliestNextStart"): a held segment is final once a later segment,
// padded, could not reach it: once the audio analysed is a padding past its padded end, or when
// the node reports it (a minimum silence after its unpadded end), whichever comes later. With a
// padding P and a minimum silence S that is within P + S and a frame of audio after its padded
// end, whatever follows; except when the next segment's padding reaches it: that one decides it
// (a merge, the gap they share, or nothing if it is dropped), and it is final with that one's end.
// editSegments() is the batch form, the editor run over a whole list; advance() changes when a
// segment is answered, never what it is, so the live and the batch segments are the same.
//
// All indices are 16 kHz samples. Threads: one at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vad_session.h"

namespace kestrawl::tools {

// The segment limits every program takes, in seconds (the node's "maxSpeechDurationS" range).
inline constexpr double kMinMaxSpeechDurationS = 1.0;
inline constexpr double kMaxMaxSpeechDurationS = 3600.0;

// Empty when `seconds` is a segment limit in that range; otherwise what is wrong with it, to follow
// the option's or argument's name: "must be from 1 to 3600 seconds, got 0.5".
std::string segmentLimitProblem(double seconds);

struct SegmentEdits {
  std::int64_t minSpeechSamples = 0;  // segments shorter than this are dropped
  std::int64_t padSamples = 0;        // added before and after each segment
  // No segment merges past this length (the node's segment limit; its segments are shorter).
  std::int64_t maxSpeechSamples = static_cast<std::int64_t>(kDefaultMaxSpeechDurationS * kVadRate);

  // The limit in samples is floor(maxSpeechS × 16000).
  static SegmentEdits fromMs(int minSpeechMs, int speechPadMs, double maxSpeechS);
  bool changesNothing() const { return minSpeechSamples <= 0 && padSamples <= 0; }
};

class SegmentEditor {
 public:
  explicit SegmentEditor(const SegmentEdits& edits) : edits_(edits) {}

  // Takes the node's next segment (in time order; Segment::cutByLimit and continued as the node
  // made them) and answers the segments that became final, if any.
  std::vector<Segment> push(const Segment& segment);
  // No segment pushed from now on starts before `earliestNextStart` (the node's value of that
  // name): answers the held segment if that makes it final. Not after the end of the input: the
  // node's last frame runs past the audio, and finish() clamps to it.
  std::vector<Segment> advance(std::int64_t earliestNextStart);
  // The input ended at `audioEnd`: the segment still held, clamped to it, if any.
  std::vector<Segment> finish(std::int64_t audioEnd);

  // A segment is held: advance() may answer it.
  bool holding() const { return pending_.has_value(); }

 private:
  struct Held {
    Segment segment;          // padded (merged, its end maybe shared)
    std::int64_t rawEnd = 0;  // its last part's end as the node reported it
  };
  // Whether a segment that starts at `start` (unpadded) or later could still change `held`.
  bool reachable(const Held& held, std::int64_t start) const;

  SegmentEdits edits_;
  std::optional<Held> pending_;
  bool droppedLast_ = false;
};

// The segments as reported with `edits`, for audio that ends at `audioEnd`.
std::vector<Segment> editSegments(const std::vector<Segment>& segments, const SegmentEdits& edits,
                                  std::int64_t audioEnd);

}  // namespace kestrawl::tools
