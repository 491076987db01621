// The node against the plain ONNX Runtime loop a user writes, on the same long recording, in one
// process:
//   plain   an Ort::Session driven frame by frame straight from the model's contract;
//   node    the node a host gets from the loaded extension, fed 10 ms buffers at 16 kHz;
//   node48  the same, fed the recording at 48 kHz, so the difference is the resampler;
//   node44  the same at 44.1 kHz;
//   static  the same node code linked from the static libraries, the one whose per-frame speech
//           probability can be read (the extension's node class is hidden inside its library).
// Timing is steady_clock, after a warm-up; each repeat feeds the whole recording to five fresh
// pipelines stretch by stretch (10.24 s), rotating their order, so that load from elsewhere on the
// machine falls on all five alike; medians over repeats and over paired stretches are reported.
// Then plain and node run frame by frame with the caches swept between frames (cache-cold).
// Allocations are counted in separate, untimed runs, because tracing each allocation to its
// caller costs a stack walk.
//
// `bench_compare --plain-process WAV` only runs the plain loop over a 16 kHz WAV file and prints
// its segments: the process scripts/bench times against `kestrawl-vad WAV`.
#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <unistd.h>

#include "alloc_probe.h"
#include "audio_file.h"
#include "bench_audio.h"
#include "kestrawl/audio_bus.h"
#include "kestrawl/audio_graph_resampler.h"
#include "kestrawl/extension.h"
#include "kestrawl/extension_loader.h"
#include "kestrawl/extension_manager.h"
#include "kestrawl/logger.h"
#include "kestrawl/node.h"
#include "kestrawl/node_factory.h"
#include "kestrawl/single_bus_audio_sink_node.h"
#include "silero_vad_node.h"
#include "speech_segmenter.h"

namespace {

using kestrawl::AudioBuffer;
using kestrawl::AudioBus;
using kestrawl::KWAny;
using kestrawl::KWAnyMap;
using kestrawl::SingleBusAudioSinkNode;
using kestrawl::bench::AllocationProbe;
using kestrawl::bench::AllocationTally;
using kestrawl::extensions::silerovad::SileroVADNode;
using kestrawl::extensions::silerovad::SpeechSegmenter;
using kestrawl::extensions::silerovad::VADStepResult;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kFrameSamples = 512;
constexpr std::size_t kContextSamples = 64;
constexpr std::size_t kStateValues = 256;
constexpr double kRateHz = 16000.0;
// What the node is created with ({} gives its defaults), and the model's fixed minimum speech and
// longest segment, so that the plain loop segments exactly as the node does.
constexpr float kThreshold = 0.5f;
constexpr int kMinSilenceMs = 100;
constexpr int kSpeechPadMs = 0;
constexpr int kMinSpeechMs = 250;
constexpr float kMaxSpeechSeconds = 30.0f;

// Defaults for a run without arguments; parse() overwrites them one by one. The two KESTRAWL_
// macros are paths that the build has to define.
struct Options {
  double minutes = 10.0;
  int repeats = 5;
  double warmUpSeconds = 30.0;
  double countMinutes = 3.0;  // of the recording, for the (slow) attributed allocation counts
  std::string extension = KESTRAWL_EXTENSION_FILE;
  std::string model = KESTRAWL_MODEL_V5;
  std::string writeWav;  // optional: the 16 kHz recording, for listening
  std::string summary;   // optional: the markdown table, for scripts/bench
  std::size_t coldFrames = 1000;
  std::string plainProcess;  // a 16 kHz WAV: run only the plain loop over it
};

// Bounds in samples at the analysis rate. The defaulted comparison lets run() test whole segment
// lists for exact equality.
struct Segment {
  int start = 0;
  int end = 0;
  bool operator==(const Segment&) const = default;
};

// What one run leaves behind besides its time.
struct RunRecord {
  std::size_t frames = 0;
  std::size_t starts = 0;
  std::vector<Segment> segments;
  std::vector<float> probabilities;  // plain and static only
  // Reserves up front so that growing a vector costs neither time in a timed call nor an
  // allocation in a counted one. For 600 s, 18750 frames are expected, which gives room for 18750
  // probabilities and 18750 / 8 + 16 = 2359 segments.
  void clear(std::size_t expectedFrames) {
    frames = 0;
    starts = 0;
    segments.clear();
    segments.reserve(expectedFrames / 8 + 16);
    probabilities.clear();
    probabilities.reserve(expectedFrames);
  }
};

// Steady-state allocations of one variant, split by whether a speech event left the call.
struct AllocationRecord {
  AllocationTally quiet;   // calls (frames, for plain) without an event
  AllocationTally events;  // calls with one
  std::size_t frames = 0;  // frames analysed while counting
  std::size_t eventCalls = 0;
  std::size_t engineRun = 0;  // plain: inside Session::Run alone
  std::vector<kestrawl::bench::AllocationSite> sites;
};

// Adds what happened between two peeks at a running probe: totals of 100 before and 107 after add
// 7. Both must come from the same probe, with `before` taken first, since the differences are
// unsigned.
void add(AllocationTally& sum, const AllocationTally& before, const AllocationTally& after) {
  sum.total += after.total - before.total;
  sum.engine += after.engine - before.engine;
  sum.ours += after.ours - before.ours;
  sum.otherThreads += after.otherThreads - before.otherThreads;
}

// ---- (a) the plain loop -----------------------------------------------------------------------

class PlainLoop {
 public:
  // The session starts empty because its options have to be filled in first. One thread within and
  // one across operators keeps the inference on the calling thread.
  PlainLoop(Ort::Env& env, const std::string& modelPath) : session_(nullptr) {
    Ort::SessionOptions options;
    options.SetIntraOpNumThreads(1);
    options.SetInterOpNumThreads(1);
    session_ = Ort::Session(env, modelPath.c_str(), options);
    reset();
  }

  void reset() {
    std::fill(input_.begin(), input_.end(), 0.0f);
    std::fill(state_.begin(), state_.end(), 0.0f);
    segmenter_ = SpeechSegmenter{};
    segmenter_.configure(16, 16000, kFrameSamples, kThreshold, kMinSilenceMs, kSpeechPadMs, kMinSpeechMs,
                         kMaxSpeechSeconds);
    processed_ = 0;
  }

  // One 512-sample frame, built exactly as the model's contract says.
  template <typename AroundRun>
  VADStepResult step(const float* samples, float& probability, AroundRun&& aroundRun) {
    std::copy(input_.end() - kContextSamples, input_.end(), input_.begin());
    std::copy(samples, samples + kFrameSamples, input_.begin() + kContextSamples);
    std::array<Ort::Value, 3> inputs{
        Ort::Value::CreateTensor<float>(memory_, input_.data(), input_.size(), inputShape_.data(), inputShape_.size()),
        Ort::Value::CreateTensor<float>(memory_, state_.data(), state_.size(), stateShape_.data(), stateShape_.size()),
        Ort::Value::CreateTensor<std::int64_t>(memory_, &sampleRate_, 1, nullptr, 0)};
    std::vector<Ort::Value> outputs;
    aroundRun([&] {
      outputs = session_.Run(Ort::RunOptions{nullptr}, inputNames_.data(), inputs.data(), inputs.size(),
                             outputNames_.data(), outputNames_.size());
    });
    probability = outputs[0].GetTensorData<float>()[0];
    const float* next = outputs[1].GetTensorData<float>();
    std::copy(next, next + kStateValues, state_.begin());
    processed_ += kFrameSamples;
    return segmenter_.step(probability, processed_);
  }

 private:
  Ort::Session session_;
  Ort::MemoryInfo memory_ = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  std::array<float, kContextSamples + kFrameSamples> input_{};
  std::array<float, kStateValues> state_{};
  std::int64_t sampleRate_ = 16000;
  std::array<std::int64_t, 2> inputShape_{1, static_cast<std::int64_t>(kContextSamples + kFrameSamples)};
  std::array<std::int64_t, 3> stateShape_{2, 1, 128};
  std::array<const char*, 3> inputNames_{"input", "state", "sr"};
  std::array<const char*, 2> outputNames_{"output", "stateN"};
  SpeechSegmenter segmenter_;
  std::uint32_t processed_ = 0;
};

// Does for the plain loop what the listeners in listen() do for a node, so that both variants
// leave comparable records.
void note(RunRecord& record, const VADStepResult& result) {
  if (result.kind == VADStepResult::kSpeechStarted) ++record.starts;
  if (result.kind == VADStepResult::kSpeechEnded) record.segments.push_back({result.start, result.end});
}

AllocationRecord countPlain(PlainLoop& plain, const std::vector<float>& audio, std::size_t warmUpSamples) {
  plain.reset();
  AllocationRecord out;
  float probability = 0.0f;
  const auto plainRun = [](auto&& run) { run(); };
  std::size_t offset = 0;
  for (; offset + kFrameSamples <= warmUpSamples; offset += kFrameSamples)
    plain.step(audio.data() + offset, probability, plainRun);
  AllocationProbe::clearSites();
  AllocationProbe::start(true);
  std::size_t inRun = 0;
  const auto countedRun = [&inRun](auto&& run) {
    const std::size_t before = AllocationProbe::peek().total;
    run();
    inRun += AllocationProbe::peek().total - before;
  };
  for (; offset + kFrameSamples <= audio.size(); offset += kFrameSamples) {
    const AllocationTally before = AllocationProbe::peek();
    const VADStepResult result = plain.step(audio.data() + offset, probability, countedRun);
    const AllocationTally after = AllocationProbe::peek();
    if (result.kind != VADStepResult::kNone) {
      add(out.events, before, after);
      ++out.eventCalls;
    } else {
      add(out.quiet, before, after);
    }
    ++out.frames;
  }
  AllocationProbe::stop();
  out.engineRun = inRun;
  return out;
}

// ---- (b), (c), (d): nodes ---------------------------------------------------------------------

struct NodeHandle {
  // Owns the node; the two pointers below refer to the same object. Moving the handle moves only
  // pointers, so they remain valid.
  std::unique_ptr<kestrawl::Node> owner;
  SingleBusAudioSinkNode* sink = nullptr;
  const SileroVADNode* readable = nullptr;  // set for the static build only
};

// Feeds `audio` at `rateHz` in 10 ms buffers; `afterCall(eventFired)` runs after each consume.
template <typename AfterCall>
void feed(NodeHandle& node, const std::vector<float>& audio, std::uint32_t rateHz, std::size_t begin, std::size_t end,
          bool& eventFired, AfterCall&& afterCall) {
  const std::size_t blockSamples = rateHz / 100;
  for (std::size_t offset = begin; offset + blockSamples <= end; offset += blockSamples) {
    float* channels[1] = {const_cast<float*>(audio.data() + offset)};
    AudioBuffer<float> buffer(channels, 1, static_cast<std::uint32_t>(blockSamples), rateHz);
    AudioBus bus(&buffer);
    eventFired = false;
    if (!node.sink->consume(bus)) throw std::runtime_error("consume answered false");
    afterCall(eventFired);
  }
}

class NodeMaker {
 public:
  NodeMaker(std::shared_ptr<kestrawl::NodeFactory> factory) : factory_(std::move(factory)) {}

  // The handle takes ownership before the cast is checked, so a node of the wrong type is freed
  // when this throws. `readable` stays null, and the probabilities are not collected for such a
  // node.
  NodeHandle fromExtension(const KWAnyMap& config = {}) const {
    NodeHandle node;
    node.owner.reset(factory_->createNode("VAD", config));
    node.sink = dynamic_cast<SingleBusAudioSinkNode*>(node.owner.get());
    if (node.sink == nullptr) throw std::runtime_error("the VAD node is not a SingleBusAudioSinkNode");
    return node;
  }
  // Here the concrete class is known, so no cast is needed, and `readable` gives NodePipeline
  // access to the model behind the node.
  static NodeHandle fromStaticLibraries() {
    auto* vad = new SileroVADNode(KWAnyMap{});
    NodeHandle node;
    node.owner.reset(vad);
    node.sink = vad;
    node.readable = vad;
    return node;
  }

 private:
  std::shared_ptr<kestrawl::NodeFactory> factory_;
};

// Both listeners keep references to `record` and `eventFired`. The two must stay at the same
// address for as long as the node can emit events.
void listen(NodeHandle& node, RunRecord& record, bool& eventFired) {
  node.sink->addEventListener("speechStarted", [&record, &eventFired](const std::string&, const KWAny&) {
    ++record.starts;
    eventFired = true;
  });
  node.sink->addEventListener("speechEnded", [&record, &eventFired](const std::string&, const KWAny& data) {
    // The event carries a map with integer "start" and "end"; a missing key throws from at().
    const KWAnyMap& segment = data.get<KWAnyMap>();
    record.segments.push_back({segment.at("start").get<int>(), segment.at("end").get<int>()});
    eventFired = true;
  });
}

// ---- the variants as pipelines, fed stretch by stretch so that they interleave finely ----------

class Pipeline {
 public:
  virtual ~Pipeline() = default;
  // Analyses the stretch [begin, end) of the recording, in 16 kHz samples (multiples of 2560).
  virtual void feed(std::size_t begin, std::size_t end) = 0;
  // Filled by feed() and, in nodes, by the listeners. run() moves it out once the whole recording
  // has been fed.
  RunRecord record;
};

class PlainPipeline final : public Pipeline {
 public:
  PlainPipeline(PlainLoop& plain, const std::vector<float>& audio) : plain_(plain), audio_(audio) {
    plain_.reset();
    record.clear(audio.size() / kFrameSamples);
  }
  void feed(std::size_t begin, std::size_t end) override {
    const auto plainRun = [](auto&& run) { run(); };
    for (std::size_t offset = begin; offset + kFrameSamples <= end; offset += kFrameSamples) {
      float probability = 0.0f;
      note(record, plain_.step(audio_.data() + offset, probability, plainRun));
      record.probabilities.push_back(probability);
      ++record.frames;
    }
  }

 private:
  PlainLoop& plain_;
  const std::vector<float>& audio_;
};

class NodePipeline final : public Pipeline {
 public:
  NodePipeline(NodeHandle node, const std::vector<float>& audio, std::uint32_t rateHz)
      : node_(std::move(node)), audio_(audio), rateHz_(rateHz) {
    record.clear(audio.size() * 16000 / rateHz / kFrameSamples);
    listen(node_, record, eventFired_);
    if (!node_.sink->setBusFormats({kestrawl::AudioBusFormat{rateHz, 1, rateHz / 100}}))
      throw std::runtime_error("setBusFormats refused");
  }
  void feed(std::size_t begin, std::size_t end) override {
    // Stretch edges are multiples of 2560 samples at 16 kHz: whole 10 ms buffers at every rateHz.
    const std::size_t from = begin * rateHz_ / 16000;
    const std::size_t to = end * rateHz_ / 16000;
    const SileroVADNode* vad = node_.readable;
    if (vad != nullptr) {
      // One frame at most per 10 ms buffer: a frame is new exactly when the counter moved.
      ::feed(node_, audio_, rateHz_, from, to, eventFired_, [&](bool) {
        const std::uint32_t processed = vad->getModel().getProcessedSamples();
        if (processed != seen_) {
          seen_ = processed;
          record.probabilities.push_back(vad->getModel().getSpeechProbability());
          ++record.frames;
        }
      });
    } else {
      ::feed(node_, audio_, rateHz_, from, to, eventFired_, [](bool) {});
    }
  }

 private:
  NodeHandle node_;
  const std::vector<float>& audio_;
  std::uint32_t rateHz_;
  bool eventFired_ = false;
  // Kept across stretches, so that the first buffer of a new stretch is not mistaken for a new
  // frame.
  std::uint32_t seen_ = 0;
};

AllocationRecord countNode(NodeHandle node, const std::vector<float>& audio, std::uint32_t rateHz,
                           std::size_t warmUpSamples) {
  RunRecord record;
  record.clear(audio.size() * 16000 / rateHz / kFrameSamples);
  bool eventFired = false;
  listen(node, record, eventFired);
  node.sink->setBusFormats({kestrawl::AudioBusFormat{rateHz, 1, rateHz / 100}});
  feed(node, audio, rateHz, 0, warmUpSamples, eventFired, [](bool) {});
  AllocationRecord out;
  AllocationProbe::clearSites();
  AllocationProbe::start(true);
  AllocationTally before = AllocationProbe::peek();
  feed(node, audio, rateHz, warmUpSamples, audio.size(), eventFired, [&](bool fired) {
    const AllocationTally after = AllocationProbe::peek();
    add(fired ? out.events : out.quiet, before, after);
    out.eventCalls += fired ? 1 : 0;
    before = AllocationProbe::peek();
  });
  AllocationProbe::stop();
  out.frames = (audio.size() - warmUpSamples) * 16000 / rateHz / kFrameSamples;
  out.sites = AllocationProbe::ourSites(8);
  return out;
}

// ---- cache-cold frames ---------------------------------------------------------------------------

// Before every frame a sweep writes one word per cache line of a buffer twice the size of the
// last-level cache (64 MiB at least), so each frame finds its weights and code's data in memory,
// as a host that does other work between audio callbacks would. Only the frame is timed; plain
// and node alternate frame by frame.
struct ColdRecord {
  // Entry i of both vectors belongs to the same frame of the recording.
  std::vector<double> plainUs, nodeUs;
};

ColdRecord coldFrames(PlainLoop& plain, const NodeMaker& maker, const std::vector<float>& audio, std::size_t frames) {
  const long l3 = ::sysconf(_SC_LEVEL3_CACHE_SIZE);
  const std::size_t sweepBytes =
      std::max<std::size_t>(std::size_t{64} << 20, l3 > 0 ? 2 * static_cast<std::size_t>(l3) : 0);
  std::vector<std::uint64_t> sweep(sweepBytes / sizeof(std::uint64_t), 0);
  const auto evict = [&sweep] {
    for (std::size_t i = 0; i < sweep.size(); i += 64 / sizeof(std::uint64_t)) sweep[i] += 1;
  };

  plain.reset();
  NodeHandle node = maker.fromExtension();
  if (!node.sink->setBusFormats({kestrawl::AudioBusFormat{16000, 1, static_cast<std::uint32_t>(kFrameSamples)}}))
    throw std::runtime_error("setBusFormats refused");
  const auto plainRun = [](auto&& run) { run(); };
  ColdRecord record;
  frames = std::min(frames, audio.size() / kFrameSamples);
  record.plainUs.reserve(frames);
  record.nodeUs.reserve(frames);
  for (std::size_t f = 0; f < frames; ++f) {
    const float* samples = audio.data() + f * kFrameSamples;
    float probability = 0.0f;
    evict();
    auto t0 = Clock::now();
    plain.step(samples, probability, plainRun);
    auto t1 = Clock::now();
    record.plainUs.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());

    float* channels[1] = {const_cast<float*>(samples)};
    AudioBuffer<float> buffer(channels, 1, static_cast<std::uint32_t>(kFrameSamples), 16000);
    AudioBus bus(&buffer);
    evict();
    t0 = Clock::now();
    if (!node.sink->consume(bus)) throw std::runtime_error("consume answered false");
    t1 = Clock::now();
    record.nodeUs.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  return record;
}

// The plain loop alone over a WAV file, as a process of its own.
int runPlainProcess(const Options& options) {
  std::uint32_t rateHz = 0;
  const std::vector<float> audio = kestrawl::testing::readMono(options.plainProcess, &rateHz);
  if (rateHz != 16000) {
    throw std::runtime_error(options.plainProcess + " is at " + std::to_string(rateHz) +
                             " Hz; the plain loop takes 16000 Hz");
  }
  Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "bench-plain");
  PlainLoop plain(env, options.model);
  RunRecord record;
  record.clear(audio.size() / kFrameSamples);
  const auto plainRun = [](auto&& run) { run(); };
  for (std::size_t offset = 0; offset + kFrameSamples <= audio.size(); offset += kFrameSamples) {
    float probability = 0.0f;
    note(record, plain.step(audio.data() + offset, probability, plainRun));
  }
  for (const Segment& s : record.segments) std::printf("%d %d\n", s.start, s.end);
  std::fprintf(stderr, "plain loop: %zu frames, %zu segments\n", audio.size() / kFrameSamples, record.segments.size());
  return 0;
}

// ---- reporting ----------------------------------------------------------------------------------

double median(std::vector<double> values) {
  // Sorts its own copy, so the caller's order survives. An even count averages the two middle
  // values: 1, 2, 4, 9 gives 3. The list must not be empty.
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

// `pattern` must hold exactly one conversion for a double. Text beyond 63 characters is cut off.
std::string format(const char* pattern, double value) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::invalid_argument(std::string(arg) + " needs a value");
      return argv[++i];
    };
    if (arg == "--minutes") options.minutes = std::stod(value());
    else if (arg == "--repeats") options.repeats = std::max(1, std::stoi(value()));
    else if (arg == "--warm-up-seconds") options.warmUpSeconds = std::stod(value());
    else if (arg == "--count-minutes") options.countMinutes = std::stod(value());
    else if (arg == "--extension") options.extension = value();
    else if (arg == "--model") options.model = value();
    else if (arg == "--write-wav") options.writeWav = value();
    else if (arg == "--summary") options.summary = value();
    else if (arg == "--cold-frames") options.coldFrames = static_cast<std::size_t>(std::max(0, std::stoi(value())));
    else if (arg == "--plain-process") options.plainProcess = value();
    else
      throw std::invalid_argument(
          "unknown option " + std::string(arg) +
          " (--minutes M --repeats N --warm-up-seconds S --count-minutes M --extension SO --model ONNX"
          " --write-wav PATH --summary PATH --cold-frames N --plain-process WAV)");
  }
  return options;
}

enum Variant { kPlain = 0, kNode = 1, kNode48 = 2, kStatic = 3, kNode44 = 4, kNode8 = 5, kVariants = 6 };
const char* const kVariantNames[kVariants] = {"plain", "node", "node48", "static", "node44", "node8"};
const char* const kVariantLabels[kVariants] = {
    "(a) plain ORT loop, 16 kHz",       "(b) node via extension, 16 kHz",
    "(c) node via extension, 48 kHz",   "(d) node from static libs, 16 kHz",
    "(e) node via extension, 44.1 kHz", "(f) node via extension, 8 kHz on the 8 kHz branch"};

// The node's segments at a host rate against those of the graph resampler's former converter
// for every rate, libsoxr (high quality, linear phase; AudioGraphResampler::Converter::Soxr), pairing the
// segments in order.
struct BoundaryCheck {
  std::size_t segments = 0;
  std::size_t referenceSegments = 0;
  int maxShift = 0;  // largest |start| or |end| difference, in 16 kHz samples, pairing in order
};

BoundaryCheck checkBoundaries(const std::vector<Segment>& got, const std::vector<Segment>& reference) {
  BoundaryCheck check;
  check.segments = got.size();
  check.referenceSegments = reference.size();
  for (std::size_t i = 0; i < std::min(got.size(), reference.size()); ++i) {
    check.maxShift = std::max(
        {check.maxShift, std::abs(got[i].start - reference[i].start), std::abs(got[i].end - reference[i].end)});
  }
  return check;
}

struct MemoryRecord {
  // Signed, because the resident size can also shrink between two readings.
  long long createKiB = 0;  // RSS growth while the variant was set up
  long long runKiB = 0;     // RSS growth while it was fed, first repeat
};

// The long recording at every rate a variant is fed.
struct Recordings {
  kestrawl::bench::LongSpeech speech;
  unsigned seed = 0;
  std::vector<float> audio48, audio44, audio8;
  const std::vector<float>& audio16() const { return speech.samples; }
  double seconds() const { return static_cast<double>(audio16().size()) / kRateHz; }
  std::size_t totalFrames() const { return audio16().size() / kFrameSamples; }
};

Recordings makeRecordings(const Options& options) {
  kestrawl::bench::LongSpeechRecipe recipe;
  recipe.minSeconds = options.minutes * 60.0;
  Recordings r;
  r.seed = recipe.seed;
  r.speech = kestrawl::bench::makeLongSpeech(kestrawl::bench::loadSpeech16k(), recipe);
  r.audio48 = kestrawl::bench::convertRate(r.audio16(), 16000.0, 48000.0);
  r.audio44 = kestrawl::bench::convertRate(r.audio16(), 16000.0, 44100.0);
  r.audio8 = kestrawl::bench::convertRate(r.audio16(), 16000.0, 8000.0);
  if (!options.writeWav.empty()) kestrawl::bench::writeMonoWav(options.writeWav, r.audio16(), 16000);
  std::printf("recording: %.1f s at 16 kHz (%zu utterances, %.1f s of speech), %zu frames of 512; seed %u\n",
              r.seconds(), r.speech.utterances, r.speech.speechSeconds, r.totalFrames(), r.seed);
  return r;
}

const KWAnyMap& at8k() {
  static const KWAnyMap options{{"analysisRate", KWAny(8000)}};
  return options;
}

using Pipelines = std::array<std::unique_ptr<Pipeline>, kVariants>;

Pipelines makePipelines(PlainLoop& plain, const NodeMaker& maker, const Recordings& r) {
  Pipelines p;
  p[kPlain] = std::make_unique<PlainPipeline>(plain, r.audio16());
  p[kNode] = std::make_unique<NodePipeline>(maker.fromExtension(), r.audio16(), 16000);
  p[kNode48] = std::make_unique<NodePipeline>(maker.fromExtension(), r.audio48, 48000);
  p[kStatic] = std::make_unique<NodePipeline>(NodeMaker::fromStaticLibraries(), r.audio16(), 16000);
  p[kNode44] = std::make_unique<NodePipeline>(maker.fromExtension(), r.audio44, 44100);
  p[kNode8] = std::make_unique<NodePipeline>(maker.fromExtension(at8k()), r.audio8, 8000);
  return p;
}

// What the timed repeats measured: per variant the time per frame of each repeat and the first
// repeat's record, and per paired stretch the ratios the report gives.
struct TimingRecord {
  std::array<std::vector<double>, kVariants> usPerFrame;
  std::array<RunRecord, kVariants> first;
  std::vector<double> ratioNode, ratioResampler, ratioResampler44, ratioStatic, ratio8k;
};

// Every repeat feeds fresh pipelines the whole recording stretch by stretch, rotating their order;
// the first repeat's RSS growth per variant goes to `memory`.
TimingRecord timeVariants(const Options& options, PlainLoop& plain, const NodeMaker& maker, const Recordings& r,
                          std::array<MemoryRecord, kVariants>& memory) {
  const std::vector<float>& audio16 = r.audio16();
  // 10.24 s: whole 10 ms buffers and whole 512-sample frames, short enough that a change of load
  // on the machine hits all variants of a stretch alike.
  constexpr std::size_t kStretchSamples = 2560 * 64;
  TimingRecord t;
  for (int repeat = 0; repeat < options.repeats; ++repeat) {
    auto pipelines = makePipelines(plain, maker, r);
    std::array<double, kVariants> total{};
    std::size_t stretch = 0;
    for (std::size_t begin = 0; begin < audio16.size(); begin += kStretchSamples, ++stretch) {
      const std::size_t end = std::min(audio16.size(), begin + kStretchSamples);
      std::array<double, kVariants> elapsed{};
      for (int k = 0; k < kVariants; ++k) {
        const auto v = static_cast<std::size_t>((static_cast<int>(stretch) + repeat + k) % kVariants);
        const auto rssBefore = static_cast<long long>(kestrawl::bench::readMemoryStatus().rssKiB);
        const auto t0 = Clock::now();
        pipelines[v]->feed(begin, end);
        const auto t1 = Clock::now();
        if (repeat == 0)
          memory[v].runKiB += static_cast<long long>(kestrawl::bench::readMemoryStatus().rssKiB) - rssBefore;
        elapsed[v] = std::chrono::duration<double>(t1 - t0).count();
        total[v] += elapsed[v];
      }
      t.ratioNode.push_back(elapsed[kNode] / elapsed[kPlain]);
      t.ratioResampler.push_back(elapsed[kNode48] / elapsed[kNode]);
      t.ratioResampler44.push_back(elapsed[kNode44] / elapsed[kNode]);
      t.ratioStatic.push_back(elapsed[kStatic] / elapsed[kPlain]);
      t.ratio8k.push_back(elapsed[kNode8] / elapsed[kNode]);
    }
    std::array<double, kVariants> us{};
    for (std::size_t v = 0; v < kVariants; ++v) {
      us[v] = total[v] * 1e6 / static_cast<double>(r.totalFrames());
      t.usPerFrame[v].push_back(us[v]);
      if (repeat == 0) {
        t.first[v] = std::move(pipelines[v]->record);
      }
    }
    std::printf("repeat %d: plain %.2f  node %.2f  node48 %.2f  node44 %.2f  static %.2f  node8 %.2f  us/frame\n",
                repeat + 1, us[kPlain], us[kNode], us[kNode48], us[kNode44], us[kStatic], us[kNode8]);
    std::fflush(stdout);
  }
  return t;
}

// Probabilities of the same frames: the plain loop against the node's code.
struct ProbabilityCheck {
  std::size_t compared = 0;
  std::size_t unequal = 0;  // frames whose probabilities are not bit-equal
  double maxDiff = 0.0;
  bool sameFrameCount = true;
  bool segmentsEqual = true;  // (a), (b) and (d)
};

ProbabilityCheck compareProbabilities(const std::array<RunRecord, kVariants>& first) {
  const std::vector<float>& pPlain = first[kPlain].probabilities;
  const std::vector<float>& pStatic = first[kStatic].probabilities;
  ProbabilityCheck check;
  check.compared = std::min(pPlain.size(), pStatic.size());
  for (std::size_t i = 0; i < check.compared; ++i) {
    check.maxDiff = std::max(check.maxDiff, std::fabs(static_cast<double>(pPlain[i]) - pStatic[i]));
    if (std::memcmp(&pPlain[i], &pStatic[i], sizeof(float)) != 0) ++check.unequal;
  }
  check.sameFrameCount = pPlain.size() == pStatic.size();
  check.segmentsEqual =
      first[kPlain].segments == first[kNode].segments && first[kPlain].segments == first[kStatic].segments;
  return check;
}

// The node's own code on frames from a soxr resampler of ours, in place of its resampler: the
// reference for the speech boundaries at 48 and 44.1 kHz, untimed.
std::vector<Segment> referenceSegments(const std::vector<float>& audio, std::uint32_t rateHz) {
  NodeHandle node = NodeMaker::fromStaticLibraries();
  RunRecord record;
  bool eventFired = false;
  listen(node, record, eventFired);
  auto* vad = const_cast<SileroVADNode*>(node.readable);
  kestrawl::AudioGraphResampler resampler(16000, 512, kestrawl::AudioGraphResampler::Converter::Soxr);
  resampler.setProcessCallback([&](kestrawl::AudioBusList& in, kestrawl::AudioBusList&) {
    vad->processFrame(*in.getBus(0).getBuffer());
    return true;
  });
  for (std::size_t offset = 0; offset + rateHz / 100 <= audio.size(); offset += rateHz / 100) {
    float* channels[1] = {const_cast<float*>(audio.data() + offset)};
    AudioBuffer<float> buffer(channels, 1, rateHz / 100, rateHz);
    kestrawl::AudioBusArray<1> inputs;
    kestrawl::AudioBusArray<0> outputs;
    inputs.getBus(0).setBuffer(&buffer);
    resampler.process(inputs, outputs);
  }
  return record.segments;
}

// The first `samples16` (in 16 kHz samples) of a recording at `rateHz`.
std::vector<float> head(const std::vector<float>& audio, std::size_t samples16, std::uint32_t rateHz) {
  return {audio.begin(), audio.begin() + static_cast<std::ptrdiff_t>(samples16 * rateHz / 16000)};
}

// Allocations per variant, untimed, over the first --count-minutes after a 5 s warm-up.
std::array<AllocationRecord, kVariants> countAllocations(const Options& options, PlainLoop& plain,
                                                         const NodeMaker& maker, const Recordings& r) {
  const auto warmUpSamples16 = static_cast<std::size_t>(5 * kRateHz);
  const std::size_t countedSamples16 = std::max(
      warmUpSamples16 + 2560,
      std::min(r.audio16().size(), static_cast<std::size_t>(options.countMinutes * 60.0 * kRateHz) / 2560 * 2560));
  const std::vector<float> count16 = head(r.audio16(), countedSamples16, 16000);
  const std::vector<float> count48 = head(r.audio48, countedSamples16, 48000);
  std::array<AllocationRecord, kVariants> allocations;
  allocations[kPlain] = countPlain(plain, count16, warmUpSamples16);
  allocations[kNode] = countNode(maker.fromExtension(), count16, 16000, warmUpSamples16);
  allocations[kNode48] = countNode(maker.fromExtension(), count48, 48000, warmUpSamples16 * 3);
  allocations[kStatic] = countNode(NodeMaker::fromStaticLibraries(), count16, 16000, warmUpSamples16);
  allocations[kNode44] = countNode(maker.fromExtension(), head(r.audio44, countedSamples16, 44100), 44100,
                                   warmUpSamples16 * 44100 / 16000);
  allocations[kNode8] =
      countNode(maker.fromExtension(at8k()), head(r.audio8, countedSamples16, 8000), 8000, warmUpSamples16 / 2);
  return allocations;
}

// ---- the report ----

// Everything one run measured, in the order it was measured.
struct Measurements {
  std::size_t logLines = 0;  // written by the nodes, counted by the sink
  kestrawl::bench::MemoryStatus atStart, atEnd;
  std::array<MemoryRecord, kVariants> memory{};
  TimingRecord timing;
  ProbabilityCheck probabilities;
  BoundaryCheck boundaries48, boundaries44;
  ColdRecord cold;
  std::array<AllocationRecord, kVariants> allocations;
};

std::string variantTable(const Measurements& m) {
  const TimingRecord& t = m.timing;
  const std::array<AllocationRecord, kVariants>& allocations = m.allocations;
  const std::array<MemoryRecord, kVariants>& memory = m.memory;
  std::ostringstream table;
  table << "| variant | us/frame (median) | RTF | vs plain | events (start/end) | RSS during run | "
           "allocs/frame: total | engine | ours | ours per event call |\n";
  table << "|---|---|---|---|---|---|---|---|---|---|\n";
  for (int v = 0; v < kVariants; ++v) {
    const auto i = static_cast<std::size_t>(v);
    const double us = median(t.usPerFrame[i]);
    const AllocationRecord& a = allocations[i];
    const double frames = static_cast<double>(std::max<std::size_t>(a.frames, 1));
    const double total = static_cast<double>(a.quiet.total + a.events.total);
    std::string engine, ours;
    if (v == kPlain) {
      engine = format("%.1f", static_cast<double>(a.engineRun) / frames) + " in Run";
      ours = format("%.1f", (total - static_cast<double>(a.engineRun)) / frames) + " around Run";
    } else {
      engine = format("%.1f", static_cast<double>(a.quiet.engine + a.events.engine) / frames);
      ours = format("%.2f", static_cast<double>(a.quiet.ours) / frames) + " (no event)";
    }
    const std::string perEvent =
        a.eventCalls == 0 ? "-"
                          : format("%.1f", static_cast<double>(a.events.ours) / static_cast<double>(a.eventCalls));
    table << "| " << kVariantLabels[i] << " | " << format("%.2f", us) << " | "
          << format("%.5f", us * 1e-6 / (kFrameSamples / kRateHz)) << " | "
          << (v == kPlain ? std::string("1.000") : format("%.3f", us / median(t.usPerFrame[kPlain]))) << " | "
          << t.first[i].starts << "/" << t.first[i].segments.size() << " | " << memory[i].runKiB << " KiB | "
          << format("%.1f", total / frames) << " | " << engine << " | " << ours << " | "
          << (v == kPlain ? std::string("-") : perEvent) << " |\n";
  }
  return table.str();
}

// The measured facts besides the table, one line each.
std::string factLines(const Options& options, const Recordings& r, const Measurements& m) {
  const TimingRecord& t = m.timing;
  std::ostringstream facts;
  facts << "- ratio node/plain at 16 kHz (median over paired 10 s stretches): " << format("%.3f", median(t.ratioNode))
        << " (" << format("%.1f", 1.0 / median(t.ratioNode)) << "x faster; target >= 8x)\n";
  if (!m.cold.plainUs.empty()) {
    const double coldPlain = median(m.cold.plainUs), coldNode = median(m.cold.nodeUs);
    facts << "- cache-cold frames (caches swept before each), " << m.cold.plainUs.size() << " frames: plain "
          << format("%.1f", coldPlain) << " us, node " << format("%.1f", coldNode) << " us per frame (medians), "
          << format("%.1f", coldPlain / coldNode) << "x faster (target >= 3x)\n";
  }
  facts << "- ratio node48/node (the resampler's share at 48 kHz): " << format("%.3f", median(t.ratioResampler))
        << " (target <= 1.10)\n";
  facts << "- ratio node44/node (at 44.1 kHz): " << format("%.3f", median(t.ratioResampler44)) << " (target <= 1.25)\n";
  facts << "- ratio node8/node (8 kHz input on the 8 kHz branch): " << format("%.3f", median(t.ratio8k))
        << " (expected < 1: the 8 kHz branch is the smaller)\n";
  for (const auto& [rateKHz, check] : {std::pair{"48", m.boundaries48}, std::pair{"44.1", m.boundaries44}}) {
    facts << "- segments at " << rateKHz << " kHz, polyphase against soxr (HQ): " << check.segments << " vs "
          << check.referenceSegments << ", boundaries within " << check.maxShift << " samples"
          << (check.segments == check.referenceSegments && check.maxShift <= 512 ? "" : " (DIFFERENT)")
          << " (target: the same count, within 512)\n";
  }
  facts << "- ratio static/plain: " << format("%.3f", median(t.ratioStatic)) << "\n";
  const ProbabilityCheck& p = m.probabilities;
  facts << "- speech probability, (d) vs (a), " << p.compared << " frames: max |diff| " << format("%.3g", p.maxDiff)
        << ", " << p.unequal << " frames not bit-equal" << (p.sameFrameCount ? "" : " (frame counts differ!)") << "\n";
  facts << "- segments (start,end) of (a), (b), (d): " << (p.segmentsEqual ? "identical" : "DIFFERENT") << "\n";
  facts << "- peak RSS (VmHWM) at the end: " << m.atEnd.peakRssKiB << " KiB (" << m.atStart.peakRssKiB
        << " KiB at start); the recording at 16, 48, 44.1 and 8 kHz takes "
        << (r.audio16().size() + r.audio48.size() + r.audio44.size() + r.audio8.size()) * sizeof(float) / 1024
        << " KiB\n";
  facts << "- RSS growth while creating the plain session: " << m.memory[kPlain].createKiB << " KiB\n";
  facts << "- log lines written by the nodes (sink counting only): " << m.logLines << "\n";
  facts << "- recording: " << format("%.1f", r.seconds()) << " s, " << r.totalFrames() << " frames, " << options.repeats
        << " repeats\n";
  return facts.str();
}

// Per node variant: allocations on other threads (a fact line) and our allocation sites (a fact
// line, and the stacks for the full output).
void allocationSites(const std::array<AllocationRecord, kVariants>& allocations, std::ostringstream& facts,
                     std::ostringstream& sites) {
  for (int v = 1; v < kVariants; ++v) {
    const AllocationRecord& a = allocations[static_cast<std::size_t>(v)];
    if (a.quiet.otherThreads + a.events.otherThreads != 0)
      facts << "- " << kVariantNames[v] << ": " << a.quiet.otherThreads + a.events.otherThreads
            << " allocations on other threads of the process meanwhile (not on the audio path)\n";
    if (a.sites.empty()) continue;
    facts << "- " << kVariantNames[v] << ": " << a.events.ours << " of our allocations in " << a.eventCalls
          << " consume calls that emitted an event, " << a.quiet.ours << " in the other calls; " << a.sites.size()
          << " call sites (listed in the full output)\n";
    sites << kVariantNames[v] << ": our allocation sites (count, then the stack, innermost first):\n";
    for (const auto& site : a.sites) {
      sites << "  " << site.count << "x";
      for (const auto& frame : site.frames) sites << "\n      " << frame;
      sites << "\n";
    }
  }
}

void report(const Options& options, const Recordings& recordings, const Measurements& m) {
  const std::string table = variantTable(m);
  std::ostringstream facts, sites;
  facts << factLines(options, recordings, m);
  allocationSites(m.allocations, facts, sites);
  std::printf("\n%s\n%s\n%s", sites.str().c_str(), table.c_str(), facts.str().c_str());
  if (!options.summary.empty()) {
    std::ofstream out(options.summary);
    out << table << "\n" << facts.str();
  }
}

int run(const Options& options) {
  if (!options.plainProcess.empty()) return runPlainProcess(options);
  Measurements m;
  kestrawl::Logger::setSink([&m](kestrawl::Logger::Level, std::string_view) { ++m.logLines; });

  m.atStart = kestrawl::bench::readMemoryStatus();
  const Recordings recordings = makeRecordings(options);

  const auto rssBefore = static_cast<long long>(kestrawl::bench::readMemoryStatus().rssKiB);
  Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "bench-plain");
  PlainLoop plain(env, options.model);
  m.memory[kPlain].createKiB = static_cast<long long>(kestrawl::bench::readMemoryStatus().rssKiB) - rssBefore;

  kestrawl::ExtensionLoader::load(options.extension, "kestrawl::extensions::silerovad::SileroVADExtension::load");
  auto extension = kestrawl::ExtensionManager::getInstance().findExtension("SileroVAD");
  if (!extension) throw std::runtime_error("the extension did not register \"SileroVAD\"");
  const NodeMaker maker(extension->getNodeFactory());
  std::printf("extension: %s\n", options.extension.c_str());

  // Warm-up: code paths, caches, the allocator's free lists, the CPU's clock.
  {
    auto warm = makePipelines(plain, maker, recordings);
    const auto end =
        std::min(recordings.audio16().size(), static_cast<std::size_t>(options.warmUpSeconds * kRateHz) / 2560 * 2560);
    for (auto& p : warm) p->feed(0, end);
  }
  m.timing = timeVariants(options, plain, maker, recordings, m.memory);
  m.probabilities = compareProbabilities(m.timing.first);
  m.boundaries48 = checkBoundaries(m.timing.first[kNode48].segments, referenceSegments(recordings.audio48, 48000));
  m.boundaries44 = checkBoundaries(m.timing.first[kNode44].segments, referenceSegments(recordings.audio44, 44100));
  m.cold = coldFrames(plain, maker, recordings.audio16(), options.coldFrames);
  m.allocations = countAllocations(options, plain, maker, recordings);
  m.atEnd = kestrawl::bench::readMemoryStatus();
  report(options, recordings, m);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    // Bad options, missing files and refused formats all arrive here as exceptions and end the
    // program with status 1 and one line on standard error.
    return run(parse(argc, argv));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_compare: %s\n", e.what());
    return 1;
  }
}
