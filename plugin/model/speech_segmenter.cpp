#include "speech_segmenter.h"

#include <algorithm>

namespace kestrawl::extensions::silerovad {

namespace {

// A 32-bit product with wrap-around, as the configuration's arithmetic is defined (a signed
// overflow would be undefined behaviour).
std::uint32_t product32(std::int32_t a, std::int32_t b) {
  return static_cast<std::uint32_t>(a) * static_cast<std::uint32_t>(b);
}

// The first sample of the frame that ends at counter value `n`, as a signed 32-bit index.
std::int32_t frameStart(std::uint32_t n, std::int64_t windowSize) {
  return static_cast<std::int32_t>(n - static_cast<std::uint32_t>(windowSize));
}

}  // namespace

void SpeechSegmenter::configure(std::int32_t samplesPerMsValue, std::int64_t sampleRate, std::int64_t windowSizeValue,
                                float thresholdValue, int minSilenceDurationMs, int speechPadMs,
                                int minSpeechDurationMs, float maxSpeechDurationSeconds) {
  samplesPerMs = samplesPerMsValue;
  windowSize = windowSizeValue;
  threshold = thresholdValue;
  minSpeechSamples = product32(samplesPerMs, minSpeechDurationMs);
  minSilenceSamples = product32(samplesPerMs, minSilenceDurationMs);
  splitSilenceSamples = product32(samplesPerMs, kSplitSilenceMs);
  speechPadSamples = static_cast<std::int32_t>(product32(samplesPerMs, speechPadMs));
  const float padding = static_cast<float>(static_cast<std::int32_t>(product32(2, speechPadSamples)));
  maxSpeechSamples =
      static_cast<float>(sampleRate) * maxSpeechDurationSeconds - static_cast<float>(windowSize) - padding;
}

void SpeechSegmenter::setMinSilenceDurationMs(int ms) { minSilenceSamples = product32(ms, samplesPerMs); }

float SpeechSegmenter::getSilenceThreshold() const {
  return std::min(threshold, std::max(threshold - hysteresis, kLowestSilenceThreshold));
}

VADStepResult SpeechSegmenter::step(float p, std::uint32_t n) {
  const float low = getSilenceThreshold();

  // Speech frame.
  if (p >= threshold) {
    if (silenceStart != 0) {
      silenceStart = 0;
      if (resumeStart < candidateEnd) resumeStart = frameStart(n, windowSize);
    }
    if (!inSpeech) {
      inSpeech = true;
      previousSpeechStart = speechStart;
      speechStart = frameStart(n, windowSize);
      return {VADStepResult::kSpeechStarted, previousSpeechStart, speechStart, -1};
    }
  }

  // Maximum length: checked on every frame of an open segment, whatever its probability.
  if (inSpeech && static_cast<float>(n - static_cast<std::uint32_t>(speechStart)) > maxSpeechSamples) {
    const std::int32_t start = speechStart;
    if (candidateEnd > 0) {
      speechEnd = candidateEnd;
      if (resumeStart < candidateEnd) {
        inSpeech = false;
      } else {
        // Speech resumed after the recorded silence: the segment goes on from there, without a
        // new start result.
        speechStart = resumeStart;
      }
    } else {
      speechEnd = static_cast<std::int32_t>(n);
      inSpeech = false;
    }
    clearSilenceBookkeeping();
    return {VADStepResult::kSpeechEnded, -1, start, speechEnd, true};
  }

  // Band: neither starts nor ends a silence (NaN lands here too: both comparisons are false).
  if (p >= low && p < threshold) return {};

  // Silence frame inside a segment.
  if (p < low && inSpeech) {
    if (silenceStart == 0) silenceStart = n;
    const std::uint32_t silenceLength = n - silenceStart;
    if (silenceLength > splitSilenceSamples) candidateEnd = static_cast<std::int32_t>(silenceStart);
    if (silenceLength >= minSilenceSamples) {
      speechEnd = static_cast<std::int32_t>(silenceStart);
      if (static_cast<std::uint32_t>(speechEnd) - static_cast<std::uint32_t>(speechStart) > minSpeechSamples) {
        clearSilenceBookkeeping();
        inSpeech = false;
        return {VADStepResult::kSpeechEnded, -1, speechStart, speechEnd};
      }
    }
  }
  return {};
}

VADStepResult SpeechSegmenter::endStream(std::uint32_t audioEnd) {
  const bool open = inSpeech;
  inSpeech = false;
  const std::uint32_t silence = silenceStart;
  clearSilenceBookkeeping();
  if (!open) return {};
  // Positions relative to the segment's start, so that a counter that wrapped compares right.
  const std::uint32_t start = static_cast<std::uint32_t>(speechStart);
  const std::uint32_t audioLength = audioEnd - start;
  if (static_cast<std::int32_t>(audioLength) <= 0) {
    speechStart = previousSpeechStart;
    return {};
  }
  std::uint32_t end = audioEnd;
  if (silence != 0 && silence - start <= audioLength && silence - start > minSpeechSamples) end = silence;
  speechEnd = static_cast<std::int32_t>(end);
  return {VADStepResult::kSpeechEnded, -1, speechStart, speechEnd};
}

}  // namespace kestrawl::extensions::silerovad
