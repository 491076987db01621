#include "vad_session.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <utility>

#include "kestrawl/extension.h"
#include "kestrawl/extension_loader.h"
#include "kestrawl/extension_manager.h"
#include "kestrawl/node.h"
#include "kestrawl/node_factory.h"
#include "node_lane.h"

namespace kestrawl::tools {

namespace {

constexpr std::int64_t kIndexPeriod = std::int64_t{1} << 32;
constexpr std::size_t kBuffersPerFileRead = 64;
// The most frames one file read asks for, unless a single buffer is longer.
constexpr std::size_t kMaxFramesPerFileRead = std::size_t{1} << 20;

}  // namespace

VadSession::VadSession(const std::string& extensionPath, VadSettings settings) : settings_(std::move(settings)) {
  ExtensionLoader::load(extensionPath, kEntryPoint);
  auto extension = ExtensionManager::getInstance().findExtension(kExtensionName);
  if (!extension) throw std::runtime_error(extensionPath + " registered no extension named " + kExtensionName);
  const Result<void> initialized = extension->initialize(KWAnyMap{});
  if (!initialized) throw std::runtime_error("the extension failed to initialise: " + initialized.error());
  factory_ = extension->getNodeFactory();
  if (!factory_) throw std::runtime_error("the extension has no node factory");
}

VadSession::~VadSession() = default;

std::unique_ptr<Node> VadSession::createNode(const VadSettings& settings, bool probabilities) {
  const std::lock_guard lock(nodesMutex_);
  std::unique_ptr<Node> node = makeVadNode(*factory_, settings, probabilities);
  if (!networkHolder_) networkHolder_ = makeVadNode(*factory_, settings, false);
  return node;
}

void VadSession::destroyNode(Node* node) noexcept {
  const std::lock_guard lock(nodesMutex_);
  delete node;
}

std::int64_t VadSession::widenSampleIndex(std::int64_t value, std::int64_t near) {
  const std::int64_t residue = ((value % kIndexPeriod) + kIndexPeriod) % kIndexPeriod;
  std::int64_t candidate = near - (((near - residue) % kIndexPeriod) + kIndexPeriod) % kIndexPeriod;
  if (near - candidate > kIndexPeriod / 2) candidate += kIndexPeriod;
  return candidate;
}

std::int64_t VadSession::toVadSamples(std::int64_t frames, std::uint32_t rate) {
  if (rate == 0) return 0;
  const std::int64_t r = rate;
  return (frames * kVadRate * 2 + r) / (2 * r);
}

int analysisRateFor(const VadSettings& settings, std::uint32_t inputRate) {
  if (settings.analysisRate != 0) return settings.analysisRate;
  return inputRate <= 8000 ? 8000 : 16000;
}

namespace {

// One node per lane: the mix (or --channel), or each channel with eachChannel; all are fed in the
// same pass over the input.
struct Lane {
  int channel = -1;  // -1: the mix
  std::unique_ptr<NodeLane> node;
  std::vector<Segment> segments;
};
using Lanes = std::vector<std::unique_ptr<Lane>>;

// Each lane's node, its events turned into the session's callbacks and the lane's segments.
// `end16k` is the end of the real audio once it is known (-1 before).
Lanes openLanes(NodeSource& source, const VadSettings& settings, const SessionCallbacks& callbacks,
                std::size_t laneCount, bool eachChannel, std::uint32_t rateHz, double blockMs,
                const std::int64_t& end16k) {
  Lanes lanes;
  for (std::size_t l = 0; l < laneCount; ++l) {
    auto lane = std::make_unique<Lane>();
    lane->channel = eachChannel ? static_cast<int>(l) : -1;
    NodeLane::Listener listener;
    listener.event = [&callbacks, laneAt = lane.get()](const LaneEvent& event) {
      if (event.started) {
        if (callbacks.speechStarted) callbacks.speechStarted(event.start, laneAt->channel);
        return;
      }
      Segment segment{event.start, event.end, event.closedAtEnd, laneAt->channel};
      segment.cutByLimit = event.cutByLimit;
      laneAt->segments.push_back(segment);
      if (callbacks.speechEnded) callbacks.speechEnded(segment);
    };
    if (callbacks.speechProbability) {
      // Frames of the real audio only: the end of the stream may pad the last one's successors.
      listener.probability = [&callbacks, &end16k, frameSize = std::int64_t{settings.frameSize},
                              channel = lane->channel, frame = std::int64_t{0}](float probability) mutable {
        const std::int64_t frameStart = frame * frameSize;
        if (end16k < 0 || frameStart < end16k) callbacks.speechProbability(frame, frameStart, probability, channel);
        ++frame;
      };
    }
    lane->node = std::make_unique<NodeLane>(source, settings, static_cast<bool>(callbacks.speechProbability), rateHz,
                                            blockMs, std::move(listener));
    lanes.push_back(std::move(lane));
  }
  return lanes;
}

// Reads the input to its end (or a stop request) and hands it to every lane's node in buffers
// of `blockFrames`. True when a stop request cut it short.
bool feedInput(Lanes& lanes, AudioSource& source, const FeedOptions& options, const SessionCallbacks& callbacks,
               std::uint32_t blockFrames) {
  // A file is read many buffers at a time (one read call per buffer would be most of the cost
  // besides the network); a stream one buffer at a time, so that events follow the audio.
  const std::size_t readFrames =
      source.frames()
          ? std::max<std::size_t>(blockFrames, std::min(blockFrames * kBuffersPerFileRead, kMaxFramesPerFileRead))
          : blockFrames;
  // One buffer per lane: the mix (or the chosen channel) read straight, or each channel taken
  // from the interleaved frames.
  std::vector<std::vector<float>> mono(lanes.size(), std::vector<float>(readFrames));
  std::vector<float> interleaved;
  const std::size_t channelCount = source.channels();
  for (;;) {
    if (options.stopRequested && options.stopRequested()) return true;
    std::size_t got = 0;
    if (options.eachChannel) {
      got = source.readInterleaved(interleaved, readFrames);
      for (std::size_t l = 0; l < lanes.size(); ++l)
        for (std::size_t i = 0; i < got; ++i) mono[l][i] = interleaved[i * channelCount + l];
    } else {
      got = source.readMono(mono[0], options.channel);
    }
    if (got == 0) break;
    if (callbacks.audio)
      for (std::size_t l = 0; l < lanes.size(); ++l) callbacks.audio(mono[l].data(), got, lanes[l]->channel);
    // Buffer by buffer, lane after lane, so that live events of the lanes keep to the audio.
    for (std::size_t offset = 0; offset < got; offset += blockFrames) {
      for (std::size_t l = 0; l < lanes.size(); ++l)
        lanes[l]->node->feed(mono[l].data() + offset, std::min<std::size_t>(blockFrames, got - offset));
    }
    if (callbacks.afterRead)
      for (const auto& lane : lanes) callbacks.afterRead(*lane->node, lane->channel);
    if (callbacks.progress) callbacks.progress(lanes.front()->node->framesFed());
  }
  // A stream that a stop request cut short ends in the reader, not here.
  return options.stopRequested && options.stopRequested();
}

// Each node analyses what its resampler holds and the last partial frame, and closes the segment
// still open. The segments of every lane, by start, then channel: one timeline of who spoke when.
std::vector<Segment> endLanes(Lanes& lanes) {
  std::vector<Segment> segments;
  for (const auto& lane : lanes) {
    lane->node->endOfStream();
    segments.insert(segments.end(), lane->segments.begin(), lane->segments.end());
  }
  std::stable_sort(segments.begin(), segments.end(), [](const Segment& a, const Segment& b) {
    return a.startSample != b.startSample ? a.startSample < b.startSample : a.channel < b.channel;
  });
  return segments;
}

}  // namespace

FileReport VadSession::analyse(AudioSource& source, const std::string& file, const FeedOptions& options,
                               const SessionCallbacks& callbacks) {
  return analyse(source, file, options, callbacks, settings_);
}

FileReport VadSession::analyse(AudioSource& source, const std::string& file, const FeedOptions& options,
                               const SessionCallbacks& callbacks, const VadSettings& given) {
  VadSettings settings = given;
  settings.analysisRate = analysisRateFor(given, source.sampleRate());
  const std::uint32_t rate = source.sampleRate();
  if (options.channel && *options.channel >= source.channels()) {
    throw InputError("--channel " + std::to_string(*options.channel) + " is out of range: it has " +
                     std::to_string(source.channels()) + " channel(s)");
  }
  const auto blockFrames =
      static_cast<std::uint32_t>(std::max<long long>(1, std::llround(rate * options.blockMs / 1000.0)));

  const std::size_t laneCount = options.eachChannel ? source.channels() : 1;
  std::int64_t end16k = -1;  // the end of the real audio, once it is known
  Lanes lanes = openLanes(*this, settings, callbacks, laneCount, options.eachChannel, rate, options.blockMs, end16k);
  const bool interrupted = feedInput(lanes, source, options, callbacks, blockFrames);
  const std::int64_t realFrames = lanes.front()->node->framesFed();
  end16k = toVadSamples(realFrames, rate);

  FileReport report;
  report.segments = endLanes(lanes);
  report.file = file;
  report.sampleRate = rate;
  report.channels = source.channels();
  report.frames = realFrames;
  report.samples16k = end16k;
  report.settings = settings;
  report.perChannel = options.eachChannel;
  report.interrupted = interrupted;
  if (!interrupted) report.shortfall = source.shortfall().value_or("");
  if (interrupted) {
    report.incomplete = "interrupted";
  } else if (!report.shortfall.empty()) {
    report.incomplete = source.readFailed() ? "read error" : "truncated";
  }
  return report;
}

std::string defaultExtensionPath() {
  std::error_code error;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
  const std::filesystem::path dir = error ? std::filesystem::current_path() : exe.parent_path();
  return (dir / ".." / "lib" / "libKestrawlSileroVAD.so").lexically_normal().string();
}

}  // namespace kestrawl::tools
