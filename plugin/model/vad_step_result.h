// VADStepResult: what one analysis frame did to the speech segmentation.
#pragma once

#include <cstdint>

namespace kestrawl::extensions::silerovad {

struct VADStepResult {
  enum Kind : std::int32_t { kNone = 0, kSpeechStarted = 1, kSpeechEnded = 2 };

  // kNone, kSpeechStarted or kSpeechEnded.
  std::int32_t kind = kNone;
  // kSpeechStarted: the segment start held before this start (0 for the first segment).
  std::int32_t previousStart = -1;
  // kSpeechStarted: first sample of the new segment; kSpeechEnded: first sample of the segment
  // that ended.
  std::int32_t start = -1;
  // kSpeechEnded: one past the last sample of the segment that ended.
  std::int32_t end = -1;
  // kSpeechEnded: the segment limit (maxSpeechSamples) made this end, not a silence or the end of
  // the stream. The speech may go on from a pause inside the segment without a new start.
  bool cutByLimit = false;

  bool operator==(const VADStepResult&) const = default;
};

}  // namespace kestrawl::extensions::silerovad
