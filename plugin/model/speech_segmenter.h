// SpeechSegmenter: turns one speech probability per frame into speech segments.
//
// Main idea: a threshold with hysteresis opens and closes segments. A frame with probability at or
// above `threshold` is speech; one below the lower threshold, `threshold - hysteresis` but never
// below kLowestSilenceThreshold (0.01) unless the threshold is, is silence; one in between (the band, NaN too) changes
// nothing. A segment ends on a silence of `minSilenceSamples`, provided it
// held more than `minSpeechSamples` of speech (a shorter burst stays open and merges with the next
// one), and is cut when it grows past `maxSpeechSamples`: at the start of a silence longer than
// `splitSilenceSamples` (kSplitSilenceMs) seen inside it, if any, otherwise at the current frame
// (the result says cutByLimit).
//
// Units: every count and index is in samples at the model's rate and counts only frame samples
// from 0, the first sample analysed. A start is the first sample of the frame where speech was
// detected; an end is one past the last sample it covers. The arithmetic is that of the fields:
// unsigned 32-bit counters and lengths, signed 32-bit indices, single-precision probabilities, so
// indices turn negative after 2^31 samples and the counter wraps after 2^32.
//
// Threads: one caller at a time, through the owning model: configure on its [main thread], step,
// endStream and the setters on its [audio thread]; the model serialises them.
#pragma once

#include <cstdint>

#include "vad_step_result.h"

namespace kestrawl::extensions::silerovad {

class SpeechSegmenter {
 public:
  // A segment that outgrows the 30 s limit is cut at the start of the last silence longer than
  // this inside it.
  static constexpr int kSplitSilenceMs = 98;
  // The floor of the lower threshold, so that a threshold below 0.16 still ends speech (without it
  // a threshold at or below the hysteresis would leave no probability that counts as silence). It
  // is the lower threshold of 0.16 as single precision computes it (0.16 - 0.15, 0.01 less 1e-8):
  // every threshold from 0.16 up keeps its own lower threshold exactly.
  static constexpr float kLowestSilenceThreshold = 0.16f - 0.15f;

  // Derives the sample counts from milliseconds at `samplesPerMs`; every product is a 32-bit
  // product. `maxSpeechSamples` = sampleRate × maxSpeechDurationSeconds − windowSize −
  // 2 × speechPadSamples, in single precision.
  void configure(std::int32_t samplesPerMs, std::int64_t sampleRate, std::int64_t windowSize, float threshold,
                 int minSilenceDurationMs, int speechPadMs, int minSpeechDurationMs, float maxSpeechDurationSeconds);

  // One frame: `speechProbability` of the frame just analysed, `processedSamples` the sample
  // counter after the frame's advance. Never throws.
  VADStepResult step(float speechProbability, std::uint32_t processedSamples);

  // The stream ended at counter value `audioEnd`: the real audio stopped there, and the frame
  // that covers it (completed with silence) has been stepped. A segment still open is closed
  // where more silence would have closed it: at the start of the silence running inside it, when
  // that silence began within the audio and the speech before it is longer than
  // `minSpeechSamples`; otherwise at `audioEnd`, the end of the audio. Answers kind 2 with the
  // segment's start and that end, or kind 0 when no segment was open, or when the open one began
  // at or after `audioEnd` (opened by the padding alone: it is dropped, and the start held
  // before it restored). Afterwards the machine is idle with the silence bookkeeping cleared;
  // the next start reports this segment's start as its previous start. Never throws.
  VADStepResult endStream(std::uint32_t audioEnd);

  // Effective from the next step; the state is kept.
  void setThreshold(float value) { threshold = value; }
  void setMinSilenceDurationMs(int ms);

  float getThreshold() const { return threshold; }
  float getHysteresis() const { return hysteresis; }
  // Below this a frame is silence: threshold - hysteresis, floored at kLowestSilenceThreshold but
  // never above the threshold (a frame is speech or silence, never both).
  float getSilenceThreshold() const;
  std::uint32_t getMinSilenceSamples() const { return minSilenceSamples; }
  std::uint32_t getSplitSilenceSamples() const { return splitSilenceSamples; }
  std::uint32_t getMinSpeechSamples() const { return minSpeechSamples; }
  float getMaxSpeechSamples() const { return maxSpeechSamples; }
  std::int32_t getSpeechPadSamples() const { return speechPadSamples; }
  bool isInSpeech() const { return inSpeech; }
  std::int32_t getSpeechStart() const { return speechStart; }
  std::int32_t getSpeechEnd() const { return speechEnd; }
  std::uint32_t getSilenceStart() const { return silenceStart; }
  std::int32_t getCandidateEnd() const { return candidateEnd; }
  std::int32_t getResumeStart() const { return resumeStart; }

 private:
  void clearSilenceBookkeeping() {
    candidateEnd = 0;
    resumeStart = 0;
    silenceStart = 0;
  }

  // Parameters.
  std::int32_t samplesPerMs = 0;
  std::int64_t windowSize = 0;
  float threshold = 0.0f;
  float hysteresis = 0.15f;
  std::uint32_t minSilenceSamples = 0;
  std::uint32_t splitSilenceSamples = 0;
  std::uint32_t minSpeechSamples = 0;
  float maxSpeechSamples = 0.0f;
  std::int32_t speechPadSamples = 0;

  // State; all zero before the first frame.
  bool inSpeech = false;
  std::uint32_t silenceStart = 0;
  std::int32_t candidateEnd = 0;
  std::int32_t resumeStart = 0;
  std::int32_t previousSpeechStart = 0;
  std::int32_t speechStart = 0;
  std::int32_t speechEnd = 0;
};

}  // namespace kestrawl::extensions::silerovad
