/*
 * Runs audio through a VAD node from a loaded extension and turns the node's events into segments
 * counted in 16 kHz samples. The constructor loads the extension and keeps its node factory;
 * analyse then creates a node for each lane, registers listeners, feeds mono blocks and ends with
 * silence that makes the node close an open segment. Listeners and feeding loop share one Run per
 * lane, whose fields must be up to date before samples reach the node. nodesMutex_ covers creating
 * and destroying nodes, not feeding them.
 */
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

// The node reports sample indices as int, which at 16 kHz runs out after about 37 hours; the
// indices then repeat with this period, and widenSampleIndex undoes that.
constexpr std::int64_t kIndexPeriod = std::int64_t{1} << 32;
// With the default 10 ms blocks, one file read fetches 0.64 s.
constexpr std::size_t kBuffersPerFileRead = 64;

// What the node's listeners and the feeding loop share while one input runs.
struct Run {
  std::uint32_t rate = 0;
  std::int64_t fed = 0;           // input frames handed to the node, silence included
  bool realAudioEnded = false;
  std::int64_t end16k = 0;        // valid once realAudioEnded
  bool open = false;
  // Needed only if the node never reports the end of the segment.
  std::int64_t openStart = 0;
  std::vector<Segment> segments;
};

// Failures leave as NodeError, the type main takes as a reason to stop the whole run rather than
// skip one input. An empty model path leaves the node's own model in place.
std::unique_ptr<Node> createNode(NodeFactory& factory, const VadSettings& settings, bool probabilities) {
  KWAnyMap config{
      {"frameSize", KWAny(settings.frameSize)},
      {"threshold", KWAny(static_cast<float>(settings.threshold))},
      {"minSilenceDurationMs", KWAny(settings.minSilenceDurationMs)},
      {"speechPadMs", KWAny(settings.speechPadMs)},
  };
  // Requested only when a callback wants them, which spares an event per frame otherwise.
  if (probabilities) config.set("speechProbabilityEvents", KWAny(true));
  std::unique_ptr<Node> node;
  try {
    node.reset(factory.createNode(VadSession::kNodeType, config));
    if (!settings.modelPath.empty()) {
      const Result<void> result = node->setValue("modelFilePath", KWAny(settings.modelPath));
      if (!result) throw NodeError(result.error());
    }
  } catch (const NodeError&) {
    throw;
  } catch (const std::exception& e) {
    // The node's contract: configuration and model errors are exceptions carrying its message.
    throw NodeError(e.what());
  }
  if (!node) throw NodeError("the extension created no VAD node");
  return node;
}

}  // namespace

// The order matters: loading comes before the lookup by name, and the extension is initialised
// before it is asked for its factory. Any failure throws, so a session that exists has a factory.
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

// Returns the index nearest to near that equals value modulo 2^32. With value 500 and near
// 4294968000, the candidate is 4294968000 - 204 = 4294967796, which is 2^32 + 500.
std::int64_t VadSession::widenSampleIndex(std::int64_t value, std::int64_t near) {
  // In C++ the remainder takes the sign of the dividend; adding the period and reducing again maps
  // -1 to 4294967295.
  const std::int64_t residue = ((value % kIndexPeriod) + kIndexPeriod) % kIndexPeriod;
  std::int64_t candidate = near - (((near - residue) % kIndexPeriod) + kIndexPeriod) % kIndexPeriod;
  // The candidate so far is never above near. An index slightly ahead of it, such as 1200 with
  // near 1000, comes out a whole period too low and is lifted here.
  if (near - candidate > kIndexPeriod / 2) candidate += kIndexPeriod;
  return candidate;
}

// Rounds to the nearest sample in integers, by doubling both sides and adding half the divisor:
// 101 frames at 44100 Hz are 36.64 samples and give 37. A zero rate gives 0 instead of a division
// by zero.
std::int64_t VadSession::toVadSamples(std::int64_t frames, std::uint32_t rate) {
  if (rate == 0) return 0;
  const std::int64_t r = rate;
  return (frames * kVadRate * 2 + r) / (2 * r);
}

// An unusable channel or sample rate throws InputError, which costs the caller this input alone.
FileReport VadSession::analyse(AudioSource& source, const std::string& file, const FeedOptions& options,
                               const SessionCallbacks& callbacks) {
  const std::uint32_t rate = source.sampleRate();
  if (options.channel && *options.channel >= source.channels()) {
    throw InputError("--channel " + std::to_string(*options.channel) + " is out of range: it has " +
                     std::to_string(source.channels()) + " channel(s)");
  }
  // 10 ms at 44100 Hz make 441 frames. The lower bound of 1 matters for tiny blocks: 0.01 ms at
  // 8000 Hz rounds to 0, and the feeding loop would never advance.
  const auto blockFrames =
      static_cast<std::uint32_t>(std::max<long long>(1, std::llround(rate * options.blockMs / 1000.0)));
  const std::int64_t frameSize = settings_.frameSize;

  // Destroyed under the lock too, however analyse ends.
  auto destroy = [this](Node* n) {
    const std::lock_guard lock(nodesMutex_);
    delete n;
  };
  // One node per lane: the mix (or --channel), or each channel with eachChannel; all are fed in
  // the same pass over the input.
  struct Lane {
    int channel = -1;  // -1: the mix
    std::unique_ptr<Node, decltype(destroy)> node;
    SingleBusAudioSinkNode* sink = nullptr;
    Run run;
    std::vector<float> mono;
  };
  const std::size_t laneCount = options.eachChannel ? source.channels() : 1;
  // Held by pointer because the listeners keep references to each lane's Run, which must not move.
  std::vector<std::unique_ptr<Lane>> lanes;
  for (std::size_t l = 0; l < laneCount; ++l) {
    std::unique_ptr<Node> created;
    {
      const std::lock_guard lock(nodesMutex_);
      created = createNode(*factory_, settings_, static_cast<bool>(callbacks.speechProbability));
    }
    auto lane = std::make_unique<Lane>(Lane{options.eachChannel ? static_cast<int>(l) : -1,
                                            std::unique_ptr<Node, decltype(destroy)>(created.release(), destroy),
                                            nullptr, Run{}, std::vector<float>(blockFrames)});
    lane->sink = dynamic_cast<SingleBusAudioSinkNode*>(lane->node.get());
    if (!lane->sink) throw NodeError("the extension's VAD node is not a single-bus audio sink");
    if (!lane->sink->setBusFormats({AudioBusFormat{rate, 1, blockFrames}})) {
      throw InputError("the VAD node refuses mono audio at " + std::to_string(rate) + " Hz");
    }
    lane->run.rate = rate;
    lanes.push_back(std::move(lane));
  }

  for (const auto& lanePointer : lanes) {
    Lane& lane = *lanePointer;
    Run& run = lane.run;
    const int channel = lane.channel;
    lane.sink->addEventListener("speechStarted", [&, channel](const std::string&, const KWAny&) {
      // The event's payload is not used; the start is taken as that of the last whole frame fed.
      // With 512-sample frames and 1600 samples fed, three frames are complete and the estimate is
      // 1024.
      const std::int64_t completedFrames = toVadSamples(run.fed, rate) / frameSize;
      const std::int64_t estimate = std::max<std::int64_t>(0, (completedFrames - 1) * frameSize);
      if (run.realAudioEnded && estimate >= run.end16k) return;  // opened by the closing silence
      run.open = true;
      run.openStart = estimate;
      if (callbacks.speechStarted) callbacks.speechStarted(estimate, channel);
    });
    lane.sink->addEventListener("speechEnded", [&, channel](const std::string&, const KWAny& data) {
      const auto& payload = data.get<KWAnyMap>();
      const std::int64_t near = toVadSamples(run.fed, rate);
      Segment segment{widenSampleIndex(payload.at("start").convert<int>(), near),
                      widenSampleIndex(payload.at("end").convert<int>(), near), false, channel};
      // Cleared before the early return below; otherwise the check after the closing silence would
      // add the segment a second time.
      run.open = false;
      if (run.realAudioEnded) {
        // A segment lying wholly in the closing silence is dropped, and one that reaches into it
        // is cut at the end of the audio.
        if (segment.startSample >= run.end16k) return;
        if (segment.endSample >= run.end16k) {
          segment.endSample = run.end16k;
          segment.closedAtEnd = true;
        }
      }
      run.segments.push_back(segment);
      if (callbacks.speechEnded) callbacks.speechEnded(segment);
    });

    if (callbacks.speechProbability) {
      // The frame number lives in the listener itself, so each lane counts its own. It advances
      // for frames of the closing silence too, though these are not passed on.
      lane.sink->addEventListener("speechProbability", [&, channel, frame = std::int64_t{0}](
                                                           const std::string&, const KWAny& data) mutable {
        const std::int64_t frameStart = frame * frameSize;
        if (!run.realAudioEnded || frameStart < run.end16k) {
          callbacks.speechProbability(frame, frameStart, data.convert<float>(), channel);
        }
        ++frame;
      });
    }
  }

  float* channelPointer = nullptr;
  AudioBus bus;
  auto feed = [&](Lane& lane, float* samples, std::size_t frames) {
    channelPointer = samples;
    AudioBuffer<float> buffer(&channelPointer, 1, static_cast<std::uint32_t>(frames), rate);
    bus.setBuffer(&buffer);
    lane.run.fed += static_cast<std::int64_t>(frames);  // before consume: the listeners read it
    if (!lane.sink->consume(bus)) throw InputError("the VAD node rejected the audio");
    // buffer ends with this call, so the bus must not keep pointing at it.
    bus.setBuffer(nullptr);
  };

  // A file is read many buffers at a time (one read call per buffer would be most of the cost
  // besides the network); a stream one buffer at a time, so that events follow the audio.
  const std::size_t readFrames = source.frames() ? blockFrames * kBuffersPerFileRead : blockFrames;
  PlanarChunk chunk;
  while (const std::size_t got = source.read(chunk, readFrames)) {
    for (const auto& lane : lanes) {
      // A lane's own channel takes precedence; the mix lane uses --channel if given.
      const auto channel = lane->channel >= 0 ? std::optional<std::uint32_t>(lane->channel) : options.channel;
      mixToMono(chunk, channel, lane->mono);
      if (callbacks.audio) callbacks.audio(lane->mono.data(), got, lane->channel);
    }
    // Buffer by buffer, lane after lane, so that live events of the lanes keep to the audio.
    for (std::size_t offset = 0; offset < got; offset += blockFrames) {
      for (const auto& lane : lanes) feed(*lane, lane->mono.data() + offset, std::min<std::size_t>(blockFrames, got - offset));
    }
    if (callbacks.progress) callbacks.progress(lanes.front()->run.fed);
  }

  // Read before the closing silence, which feed would add to the count. Every lane has received
  // the same number of frames, so the first one speaks for all.
  const std::int64_t realFrames = lanes.front()->run.fed;
  const std::int64_t end16k = toVadSamples(realFrames, rate);
  // Enough silence for the last partial frame, one more frame, the minimum silence that closes a
  // segment, the padding added to its end, and 0.1 s for the resampler's delay.
  const double closingSeconds = 2.0 * static_cast<double>(frameSize) / kVadRate +
                                (settings_.minSilenceDurationMs + settings_.speechPadMs) / 1000.0 + 0.1;
  std::vector<Segment> segments;
  for (const auto& lanePointer : lanes) {
    Lane& lane = *lanePointer;
    Run& run = lane.run;
    // Both fields are set before any silence is fed, since the listeners use them to tell real
    // audio from padding.
    run.end16k = end16k;
    run.realAudioEnded = true;
    // With 512-sample frames, 100 ms minimum silence and 30 ms padding this is 0.294 s, or 12966
    // frames at 44100 Hz.
    auto silence = static_cast<std::int64_t>(std::ceil(closingSeconds * rate));
    // The vector still holds the last chunk read; assign sets both its size and its content.
    lane.mono.assign(blockFrames, 0.0f);
    while (silence > 0) {
      const auto frames = static_cast<std::size_t>(std::min<std::int64_t>(silence, blockFrames));
      feed(lane, lane.mono.data(), frames);
      silence -= static_cast<std::int64_t>(frames);
    }
    // If even the silence brought no end event, the segment is closed here from the estimated
    // start, which is clamped so that it cannot lie after the end.
    if (run.open) {
      const Segment segment{std::min(run.openStart, run.end16k), run.end16k, true, lane.channel};
      run.segments.push_back(segment);
      run.open = false;
      if (callbacks.speechEnded) callbacks.speechEnded(segment);
    }
    segments.insert(segments.end(), run.segments.begin(), run.segments.end());
  }
  // By start, then channel: one timeline of who spoke when.
  std::stable_sort(segments.begin(), segments.end(), [](const Segment& a, const Segment& b) {
    return a.startSample != b.startSample ? a.startSample < b.startSample : a.channel < b.channel;
  });

  FileReport report;
  report.file = file;
  report.sampleRate = rate;
  report.channels = source.channels();
  report.frames = realFrames;
  report.samples16k = end16k;
  report.settings = settings_;
  report.perChannel = options.eachChannel;
  report.segments = std::move(segments);
  return report;
}

// Follows the Linux link to the running executable, so the result depends neither on the working
// directory nor on how the program was called: /opt/x/bin/kestrawl-vad leads to /opt/x/lib. The
// current directory stands in if the link cannot be read.
std::string defaultExtensionPath() {
  std::error_code error;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
  const std::filesystem::path dir = error ? std::filesystem::current_path() : exe.parent_path();
  return (dir / ".." / "lib" / "libKestrawlSileroVAD.so").lexically_normal().string();
}

}  // namespace kestrawl::tools
