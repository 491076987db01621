// ArrayAnalysis: a whole array of samples through the VAD, as kestrawl-vad analyses a file with
// the same rate and channels: one lane for the mix (the average of the channels, as AudioSource
// mixes them) or one chosen channel, or one lane per channel fed in the same pass; then the
// CLI's segment edits (minimum speech, padding; segment_edits.h), channel by channel.
//
// Units: 16 kHz sample indices (the node's timeline), ends exclusive; the caller converts them to
// its own rate. Threads: [any thread]; the caller may release the GIL around analyseArray.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "engine.h"
#include "vad_session.h"

namespace kestrawl::python {

struct ArrayLayout {
  const float* samples = nullptr;  // frames × channels, interleaved
  std::size_t frames = 0;
  unsigned channels = 1;
  std::uint32_t rate = 16000;
};

struct ArrayOptions {
  tools::VadSettings node;          // analysisRate 0: auto, by the rate as the CLI picks it
  bool probabilities = false;       // each lane's per-frame probabilities
  std::optional<unsigned> channel;  // none: the mix
  bool eachChannel = false;
  int minSpeechMs = 0;
  int speechPadMs = 0;  // the CLI's --speech-pad-ms: the node's and the edit's
  // Asked between blocks of about a second of audio: true stops the analysis there, and its
  // result is then partial (the caller discards it).
  std::function<bool()> stopRequested;
};

struct ArrayResult {
  std::vector<tools::Segment> segments;           // by start, then channel; channel -1 for one lane
  std::vector<std::vector<float>> probabilities;  // per lane, the frames of the real audio
  std::int64_t end16k = 0;
  int analysisRate = 16000;
};

ArrayResult analyseArray(const ArrayLayout& audio, const ArrayOptions& options);

// The analysis rate "auto" picks for an input at `rate`: 8000 up to 8 kHz, 16000 above.
int autoAnalysisRate(std::uint32_t rate);

}  // namespace kestrawl::python
