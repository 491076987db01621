#include "array_analysis.h"

#include <algorithm>
#include <map>
#include <memory>

#include "audio_source.h"
#include "node_lane.h"
#include "segment_edits.h"

namespace kestrawl::python {

namespace {

// Frames mixed or picked at a time, before they go to the lanes in 10 ms buffers: at most about a
// second of audio, so that a stop request is looked at every few milliseconds of work even at the
// lowest rates.
constexpr std::size_t kChunkFrames = 1 << 14;

}  // namespace

int autoAnalysisRate(std::uint32_t rate) {
  tools::VadSettings settings;
  settings.analysisRate = 0;
  return tools::analysisRateFor(settings, rate);
}

ArrayResult analyseArray(const ArrayLayout& audio, const ArrayOptions& options) {
  tools::VadSettings node = options.node;
  if (node.analysisRate == 0) node.analysisRate = autoAnalysisRate(audio.rate);
  node.speechPadMs = options.speechPadMs;
  const std::size_t laneCount = options.eachChannel ? audio.channels : 1;
  std::vector<std::unique_ptr<tools::NodeLane>> lanes;
  for (std::size_t l = 0; l < laneCount; ++l)
    lanes.push_back(std::make_unique<tools::NodeLane>(Engine::instance(), node, options.probabilities, audio.rate));

  const std::size_t channels = audio.channels;
  const std::size_t chunkFrames = std::clamp<std::size_t>(audio.rate, 1, kChunkFrames);
  std::vector<float> mono(std::min(chunkFrames, std::max<std::size_t>(audio.frames, 1)));
  for (std::size_t offset = 0; offset < audio.frames; offset += chunkFrames) {
    if (options.stopRequested && options.stopRequested()) break;
    const std::size_t count = std::min(chunkFrames, audio.frames - offset);
    const float* chunk = audio.samples + offset * channels;
    if (channels == 1) {
      lanes.front()->feed(chunk, count);
      continue;
    }
    for (std::size_t l = 0; l < laneCount; ++l) {
      // As AudioSource mixes a file's channels, so that an array and its file agree bit for bit.
      const std::optional<std::uint32_t> pick =
          options.eachChannel ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(l)) : options.channel;
      tools::mixToMono(chunk, count, channels, pick, mono.data());
      lanes[l]->feed(mono.data(), count);
    }
  }

  ArrayResult result;
  result.analysisRate = node.analysisRate;
  result.end16k = lanes.front()->end16k();
  const std::int64_t frameSize = node.frameSize;
  for (std::size_t l = 0; l < laneCount; ++l) {
    tools::NodeLane& lane = *lanes[l];
    lane.endOfStream();
    const int channel = options.eachChannel ? static_cast<int>(l) : -1;
    std::vector<tools::Segment> segments;
    for (const tools::LaneEvent& event : lane.takeEvents()) {
      if (event.started) continue;
      tools::Segment segment{event.start, event.end, event.closedAtEnd, channel};
      segment.cutByLimit = event.cutByLimit;
      segments.push_back(segment);
    }
    // Each channel's edits apart: one channel's padding never merges with another's.
    const tools::SegmentEdits edits =
        tools::SegmentEdits::fromMs(options.minSpeechMs, options.speechPadMs, node.maxSpeechDurationS);
    if (!edits.changesNothing()) segments = tools::editSegments(segments, edits, result.end16k);
    result.segments.insert(result.segments.end(), segments.begin(), segments.end());
    if (options.probabilities) {
      // Frames of the real audio only: the end of the stream may pad the last one's successors.
      std::vector<float> probabilities = lane.probabilities();
      std::size_t real = 0;
      while (real < probabilities.size() && static_cast<std::int64_t>(real) * frameSize < result.end16k) ++real;
      probabilities.resize(real);
      result.probabilities.push_back(std::move(probabilities));
    }
  }
  std::stable_sort(result.segments.begin(), result.segments.end(),
                   [](const tools::Segment& a, const tools::Segment& b) {
                     return a.startSample != b.startSample ? a.startSample < b.startSample : a.channel < b.channel;
                   });
  return result;
}

}  // namespace kestrawl::python
