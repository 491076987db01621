#include "vad_session.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <utility>

#include "kestrawl/audio_buffer.h"
#include "kestrawl/audio_bus.h"
#include "kestrawl/extension.h"
#include "kestrawl/extension_loader.h"
#include "kestrawl/extension_manager.h"
#include "kestrawl/node.h"
#include "kestrawl/node_factory.h"
#include "kestrawl/single_bus_audio_sink_node.h"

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
  SourcedNode node;
  SingleBusAudioSinkNode* sink = nullptr;
  std::int64_t fed = 0;  // input frames handed to the node
  std::vector<Segment> segments;
};
using Lanes = std::vector<std::unique_ptr<Lane>>;

Lanes openLanes(NodeSource& source, const VadSettings& settings, bool probabilities, std::size_t laneCount,
                bool eachChannel, std::uint32_t rateHz, std::uint32_t blockFrames) {
  Lanes lanes;
  for (std::size_t l = 0; l < laneCount; ++l) {
    auto lane = std::make_unique<Lane>(
        Lane{eachChannel ? static_cast<int>(l) : -1,
             SourcedNode(source.createNode(settings, probabilities).release(), NodeReturn{&source}),
             nullptr,
             0,
             {}});
    lane->sink = dynamic_cast<SingleBusAudioSinkNode*>(lane->node.get());
    if (!lane->sink) throw NodeError("the extension's VAD node is not a single-bus audio sink");
    if (!lane->sink->setBusFormats({AudioBusFormat{rateHz, 1, blockFrames}})) {
      throw InputError("the VAD node refuses mono audio at " + std::to_string(rateHz) + " Hz");
    }
    lanes.push_back(std::move(lane));
  }
  return lanes;
}

// The node's events, turned into the session's callbacks and each lane's segments. `end16k` is
// the end of the real audio once it is known (-1 before).
void listen(Lanes& lanes, const SessionCallbacks& callbacks, std::uint32_t rateHz, std::int64_t frameSize,
            const std::int64_t& end16k) {
  for (const auto& lanePointer : lanes) {
    Lane& lane = *lanePointer;
    const int channel = lane.channel;
    lane.sink->addEventListener(
        "speechStarted", [&lane, &callbacks, rateHz, channel](const std::string&, const KWAny& data) {
          const std::int64_t start = VadSession::widenSampleIndex(data.get<KWAnyMap>().at("start").convert<int>(),
                                                                  VadSession::toVadSamples(lane.fed, rateHz));
          if (callbacks.speechStarted) callbacks.speechStarted(start, channel);
        });
    lane.sink->addEventListener(
        "speechEnded", [&lane, &callbacks, rateHz, channel](const std::string&, const KWAny& data) {
          const auto& payload = data.get<KWAnyMap>();
          const std::int64_t near = VadSession::toVadSamples(lane.fed, rateHz);
          const Segment segment{VadSession::widenSampleIndex(payload.at("start").convert<int>(), near),
                                VadSession::widenSampleIndex(payload.at("end").convert<int>(), near),
                                payload.at("closedAtEnd").convert<bool>(), channel};
          lane.segments.push_back(segment);
          if (callbacks.speechEnded) callbacks.speechEnded(segment);
        });
    if (callbacks.speechProbability) {
      // Frames of the real audio only: the end of the stream may pad the last one's successors.
      lane.sink->addEventListener("speechProbability",
                                  [&callbacks, &end16k, frameSize, channel, frame = std::int64_t{0}](
                                      const std::string&, const KWAny& data) mutable {
                                    const std::int64_t frameStart = frame * frameSize;
                                    if (end16k < 0 || frameStart < end16k) {
                                      callbacks.speechProbability(frame, frameStart, data.convert<float>(), channel);
                                    }
                                    ++frame;
                                  });
    }
  }
}

// Reads the input to its end (or a stop request) and hands it to every lane's node in buffers
// of `blockFrames`. True when a stop request cut it short.
bool feedInput(Lanes& lanes, AudioSource& source, const FeedOptions& options, const SessionCallbacks& callbacks,
               std::uint32_t blockFrames) {
  const std::uint32_t rateHz = source.sampleRate();
  float* channelPointer = nullptr;
  AudioBus bus;
  auto feed = [&](Lane& lane, float* samples, std::size_t frames) {
    channelPointer = samples;
    AudioBuffer<float> buffer(&channelPointer, 1, static_cast<std::uint32_t>(frames), rateHz);
    bus.setBuffer(&buffer);
    lane.fed += static_cast<std::int64_t>(frames);  // before consume: the listeners read it
    if (!lane.sink->consume(bus)) throw InputError("the VAD node rejected the audio");
    bus.setBuffer(nullptr);
  };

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
        feed(*lanes[l], mono[l].data() + offset, std::min<std::size_t>(blockFrames, got - offset));
    }
    if (callbacks.progress) callbacks.progress(lanes.front()->fed);
  }
  // A stream that a stop request cut short ends in the reader, not here.
  return options.stopRequested && options.stopRequested();
}

// Each node analyses what its resampler holds and the last partial frame, and closes the segment
// still open. The segments of every lane, by start, then channel: one timeline of who spoke when.
std::vector<Segment> endLanes(Lanes& lanes) {
  std::vector<Segment> segments;
  for (const auto& lane : lanes) {
    const Result<KWAny> ended = lane->node->callAction("endOfStream", KWAnyMap{});
    if (!ended) throw InputError("the VAD node cannot end the stream: " + ended.error());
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
  Lanes lanes = openLanes(*this, settings, static_cast<bool>(callbacks.speechProbability), laneCount,
                          options.eachChannel, rate, blockFrames);
  std::int64_t end16k = -1;  // the end of the real audio, once it is known
  listen(lanes, callbacks, rate, settings.frameSize, end16k);
  const bool interrupted = feedInput(lanes, source, options, callbacks, blockFrames);
  const std::int64_t realFrames = lanes.front()->fed;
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
