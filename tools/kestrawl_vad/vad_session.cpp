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

std::unique_ptr<Node> createNode(NodeFactory& factory, const VadSettings& settings) {
  const KWAnyMap config{
      {"frameSize", KWAny(settings.frameSize)},
      {"threshold", KWAny(static_cast<float>(settings.threshold))},
      {"minSilenceDurationMs", KWAny(settings.minSilenceDurationMs)},
      {"speechPadMs", KWAny(settings.speechPadMs)},
      {"analysisRate", KWAny(settings.analysisRate)},
  };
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

FileReport VadSession::analyse(AudioSource& source, const std::string& file, const FeedOptions& options,
                               const SessionCallbacks& callbacks) {
  VadSettings settings = settings_;
  settings.analysisRate = analysisRateFor(settings_, source.sampleRate());
  std::unique_ptr<Node> node = createNode(*factory_, settings);
  auto* sink = dynamic_cast<SingleBusAudioSinkNode*>(node.get());
  if (!sink) throw NodeError("the extension's VAD node is not a single-bus audio sink");

  const std::uint32_t rate = source.sampleRate();
  if (options.channel && *options.channel >= source.channels()) {
    throw InputError("--channel " + std::to_string(*options.channel) + " is out of range: it has " +
                     std::to_string(source.channels()) + " channel(s)");
  }
  const auto blockFrames =
      static_cast<std::uint32_t>(std::max<long long>(1, std::llround(rate * options.blockMs / 1000.0)));
  if (!sink->setBusFormats({AudioBusFormat{rate, 1, blockFrames}})) {
    throw InputError("the VAD node refuses mono audio at " + std::to_string(rate) + " Hz");
  }

  std::int64_t fed = 0;  // input frames handed to the node
  std::vector<Segment> segments;
  sink->addEventListener("speechStarted", [&](const std::string&, const KWAny& data) {
    const std::int64_t start =
        widenSampleIndex(data.get<KWAnyMap>().at("start").convert<int>(), toVadSamples(fed, rate));
    if (callbacks.speechStarted) callbacks.speechStarted(start);
  });
  sink->addEventListener("speechEnded", [&](const std::string&, const KWAny& data) {
    const auto& payload = data.get<KWAnyMap>();
    const std::int64_t near = toVadSamples(fed, rate);
    const Segment segment{widenSampleIndex(payload.at("start").convert<int>(), near),
                          widenSampleIndex(payload.at("end").convert<int>(), near),
                          payload.at("closedAtEnd").convert<bool>()};
    segments.push_back(segment);
    if (callbacks.speechEnded) callbacks.speechEnded(segment);
  });

  float* channelPointer = nullptr;
  AudioBus bus;
  auto feed = [&](float* samples, std::size_t frames) {
    channelPointer = samples;
    AudioBuffer<float> buffer(&channelPointer, 1, static_cast<std::uint32_t>(frames), rate);
    bus.setBuffer(&buffer);
    fed += static_cast<std::int64_t>(frames);  // before consume: the listeners read it
    if (!sink->consume(bus)) throw InputError("the VAD node rejected the audio");
    bus.setBuffer(nullptr);
  };

  // A file is read many buffers at a time (one read call per buffer would be most of the cost
  // besides the network); a stream one buffer at a time, so that events follow the audio.
  const std::size_t readFrames =
      source.frames() ? std::max<std::size_t>(blockFrames, std::min(blockFrames * kBuffersPerFileRead, kMaxFramesPerFileRead))
                      : blockFrames;
  std::vector<float> mono(readFrames);
  bool interrupted = false;
  for (;;) {
    if (options.stopRequested && options.stopRequested()) {
      interrupted = true;
      break;
    }
    const std::size_t got = source.readMono(mono, options.channel);
    if (got == 0) break;
    for (std::size_t offset = 0; offset < got; offset += blockFrames) {
      feed(mono.data() + offset, std::min<std::size_t>(blockFrames, got - offset));
    }
    if (callbacks.progress) callbacks.progress(fed);
  }
  // A stream that a stop request cut short ends in the reader, not here.
  if (!interrupted && options.stopRequested && options.stopRequested()) interrupted = true;
  // The node analyses what its resampler holds and the last partial frame, and closes the
  // segment still open.
  const Result<KWAny> ended = node->callAction("endOfStream", KWAnyMap{});
  if (!ended) throw InputError("the VAD node cannot end the stream: " + ended.error());

  FileReport report;
  report.file = file;
  report.sampleRate = rate;
  report.channels = source.channels();
  report.frames = fed;
  report.samples16k = toVadSamples(fed, rate);
  report.settings = settings;
  report.segments = std::move(segments);
  report.interrupted = interrupted;
  if (!interrupted) report.shortfall = source.shortfall().value_or("");
  // Kept until the next input's node exists: nodes that load the same model share one network,
  // so it is loaded once for all the inputs. Its listeners are never called again.
  lastNode_ = std::move(node);
  return report;
}

std::string defaultExtensionPath() {
  std::error_code error;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
  const std::filesystem::path dir = error ? std::filesystem::current_path() : exe.parent_path();
  return (dir / ".." / "lib" / "libKestrawlSileroVAD.so").lexically_normal().string();
}

}  // namespace kestrawl::tools
