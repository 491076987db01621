// One part of the audio path at a time, on real speech: the segmentation step, the network
// (SileroVADModel::process) per frame size and stage by stage, the whole node per 32 ms of audio
// at 16 and 48 kHz, and the resampler alone.
#include <benchmark/benchmark.h>
#include <soxr.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "bench_audio.h"
#include "embedded_model.h"
#include "graph/silero_graph.h"
#include "kestrawl/audio_bus.h"
#include "kestrawl/audio_graph_resampler.h"
#include "kestrawl/logger.h"
#include "resampler_candidates.h"
#include "silero/kernels.h"
#include "silero/silero_executor.h"
#include "silero_vad_model.h"
#include "silero_vad_node.h"
#include "speech_segmenter.h"

namespace {

using kestrawl::AudioBuffer;
using kestrawl::AudioBus;
using kestrawl::AudioBusArray;
using kestrawl::AudioBusList;
using kestrawl::bench::loadSpeech16k;
using kestrawl::bench::tileSpeech;
using kestrawl::extensions::silerovad::SileroVADModel;
using kestrawl::extensions::silerovad::SileroVADNode;
using kestrawl::extensions::silerovad::SpeechSegmenter;

// The node's defaults; the model's own minimum speech and maximum segment length.
constexpr float kThreshold = 0.5f;
constexpr int kMinSilenceMs = 100;
constexpr int kSpeechPadMs = 0;
constexpr int kMinSpeechMs = 250;
constexpr float kMaxSpeechSeconds = 30.0f;

// A counter that Google Benchmark turns into seconds per `unitsPerIteration`-th of an iteration.
benchmark::Counter perUnit(double unitsPerIteration) {
  return benchmark::Counter(unitsPerIteration,
                            benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The network's verdicts on the long recording, for a segmenter input with realistic runs of
// speech and silence.
const std::vector<float>& recordedProbabilities() {
  static const std::vector<float> probabilities = [] {
    kestrawl::bench::LongSpeechRecipe recipe;
    recipe.minSeconds = 60.0;
    const std::vector<float> audio = kestrawl::bench::makeLongSpeech(loadSpeech16k(), recipe).samples;
    SileroVADModel model(16000, 32, kThreshold, kMinSilenceMs, kSpeechPadMs, kestrawlSileroVadModelData,
                         kestrawlSileroVadModelSize);
    std::vector<float> frame(512);
    std::vector<float> out;
    for (std::size_t offset = 0; offset + 512 <= audio.size(); offset += 512) {
      frame.assign(audio.begin() + static_cast<std::ptrdiff_t>(offset),
                   audio.begin() + static_cast<std::ptrdiff_t>(offset + 512));
      model.process(frame);
      out.push_back(model.getSpeechProbability());
    }
    return out;
  }();
  return probabilities;
}

void BM_SegmenterStep(benchmark::State& state) {
  const std::vector<float>& probabilities = recordedProbabilities();
  SpeechSegmenter segmenter;
  segmenter.configure(16, 16000, 512, kThreshold, kMinSilenceMs, kSpeechPadMs, kMinSpeechMs, kMaxSpeechSeconds);
  std::uint32_t processed = 0;
  std::size_t i = 0;
  std::int64_t events = 0;
  for (auto _ : state) {
    processed += 512;
    const auto result = segmenter.step(probabilities[i], processed);
    events += result.kind != 0;
    benchmark::DoNotOptimize(result);
    if (++i == probabilities.size()) i = 0;
  }
  state.counters["events"] = static_cast<double>(events);
}
BENCHMARK(BM_SegmenterStep)->Unit(benchmark::kNanosecond)->UseRealTime();

void BM_ModelProcess(benchmark::State& state) {
  const auto frameSize = static_cast<std::size_t>(state.range(0));
  const std::vector<float> speech = tileSpeech(loadSpeech16k(), 16000 * 20);
  std::vector<std::vector<float>> frames;
  for (std::size_t offset = 0; offset + frameSize <= speech.size(); offset += frameSize)
    frames.emplace_back(speech.begin() + static_cast<std::ptrdiff_t>(offset),
                        speech.begin() + static_cast<std::ptrdiff_t>(offset + frameSize));
  SileroVADModel model(16000, static_cast<int>(frameSize / 16), kThreshold, kMinSilenceMs, kSpeechPadMs,
                       kestrawlSileroVadModelData, kestrawlSileroVadModelSize);
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(model.process(frames[i]));
    if (++i == frames.size()) i = 0;
  }
  state.counters["per_window"] = perUnit(static_cast<double>(frameSize / 512));
}
BENCHMARK(BM_ModelProcess)->Arg(512)->Arg(1024)->Arg(1536)->Unit(benchmark::kMicrosecond)->UseRealTime();

// What a process pays the first time it loads the embedded network, step by step: the model
// instance as a whole (copy, hash, parse, recognition, weight layout, a trial prediction), then
// the graph's parse and recognition alone, then the weight layout of both branches alone. Each
// iteration starts with no network alive, so nothing is found already loaded.
void BM_NetworkFirstLoad(benchmark::State& state) {
  namespace silero = kestrawl::extensions::onnx::silero;
  const int step = static_cast<int>(state.range(0));
  std::string why;
  const auto network = silero::recogniseSileroNetwork(kestrawlSileroVadModelData, kestrawlSileroVadModelSize, why);
  if (!network) {
    state.SkipWithError(("the embedded network is not recognised: " + why).c_str());
    return;
  }
  for (auto _ : state) {
    if (step == 0) {
      SileroVADModel model(16000, 32, kThreshold, kMinSilenceMs, kSpeechPadMs, kestrawlSileroVadModelData,
                           kestrawlSileroVadModelSize);
      benchmark::DoNotOptimize(&model);
    } else if (step == 1) {
      benchmark::DoNotOptimize(
          silero::recogniseSileroNetwork(kestrawlSileroVadModelData, kestrawlSileroVadModelSize, why));
    } else {
      for (const silero::SileroBranch& branch : network->branches) {
        const silero::SileroWeights weights(branch);
        benchmark::DoNotOptimize(&weights);
      }
    }
  }
  static const char* const kSteps[] = {"model instance", "parse and recognise", "weight layout"};
  state.SetLabel(kSteps[step]);
}
BENCHMARK(BM_NetworkFirstLoad)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();

// The dedicated executor alone on the embedded network, 576-sample inputs (512 new samples after
// 64 of context), with the time of each stage per frame as counters. The stages run in the
// frame's sequence, so each sees the caches the previous ones left.
void BM_ExecutorStages(benchmark::State& state) {
  namespace silero = kestrawl::extensions::onnx::silero;
  std::string why;
  const auto network = silero::recogniseSileroNetwork(kestrawlSileroVadModelData, kestrawlSileroVadModelSize, why);
  if (!network) {
    state.SkipWithError(("the embedded network is not recognised: " + why).c_str());
    return;
  }
  const silero::SileroWeights weights(*network->branchFor(16000));
  const silero::SileroWeights* branches[] = {&weights};
  silero::SileroExecutor executor(branches, silero::bestKernels());
  const std::vector<float> speech = tileSpeech(loadSpeech16k(), 16000 * 20);
  std::vector<float> stateIn(weights.stateSize(), 0.0f), stateOut(weights.stateSize(), 0.0f);
  silero::SileroExecutor::StageTimes times;
  float probability = 0.0f;
  std::size_t offset = 0;
  for (auto _ : state) {
    if (offset + 576 > speech.size()) offset = 0;
    executor.runProfiled(weights, speech.data() + offset, 576, stateIn.data(), &probability, stateOut.data(), times);
    stateIn.swap(stateOut);
    offset += 512;
  }
  const auto perFrame = [&](std::size_t stage) {
    return static_cast<double>(times.spent[stage].count()) / 1e3 / static_cast<double>(state.iterations());
  };
  using Stage = silero::SileroExecutor::Stage;
  state.counters["pad_us"] = perFrame(Stage::kPad);
  state.counters["stft_us"] = perFrame(Stage::kStft);
  for (std::size_t k = 0; k < weights.encoderLayers(); ++k) {
    state.counters["conv" + std::to_string(k + 1) + "_us"] = perFrame(Stage::kEncoder + k);
  }
  state.counters["lstm_us"] = perFrame(Stage::kLstm);
  state.counters["cell_decoder_us"] = perFrame(Stage::kCell);
  state.SetLabel(std::string(executor.kernelName()) + " kernels, " + weights.stftMethod() + " STFT");
}
BENCHMARK(BM_ExecutorStages)->Unit(benchmark::kMicrosecond)->UseRealTime();

// One iteration is one 10 ms host buffer; per_32ms is the cost of one 512-sample frame's worth
// of audio, whatever the input rate.
void BM_NodeConsume(benchmark::State& state) {
  const auto rate = static_cast<std::uint32_t>(state.range(0));
  const std::uint32_t block = rate / 100;
  const std::vector<float> fixture = rate == 48000   ? kestrawl::bench::loadSpeech48k()
                                     : rate == 16000 ? loadSpeech16k()
                                                     : kestrawl::bench::convertRate(loadSpeech16k(), 16000.0, rate);
  const std::vector<float> audio = tileSpeech(fixture, static_cast<std::size_t>(rate) * 20 / block * block);

  SileroVADNode node{kestrawl::KWAnyMap{}};
  node.setBusFormats({kestrawl::AudioBusFormat{rate, 1, block}});
  std::size_t offset = 0;
  for (auto _ : state) {
    float* channels[1] = {const_cast<float*>(audio.data() + offset)};
    AudioBuffer<float> buffer(channels, 1, block, rate);
    AudioBus bus(&buffer);
    benchmark::DoNotOptimize(node.consume(bus));
    offset += block;
    if (offset == audio.size()) offset = 0;
  }
  state.counters["per_32ms"] = perUnit(10.0 / 32.0);
}
BENCHMARK(BM_NodeConsume)->Arg(16000)->Arg(48000)->Arg(44100)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_Resampler48kTo16k(benchmark::State& state) {
  constexpr std::uint32_t kBlock = 480;
  const std::vector<float> fixture = kestrawl::bench::loadSpeech48k();
  const std::vector<float> audio = tileSpeech(fixture, 48000 * 20 / kBlock * kBlock);
  kestrawl::AudioGraphResampler resampler(16000, 512);
  resampler.setNumberOfBuses(1, 0);
  std::int64_t blocks = 0;
  resampler.setProcessCallback([&](AudioBusList& inputs, AudioBusList&) {
    benchmark::DoNotOptimize(inputs.getBus(0).getBuffer()->getReadPointer(0));
    ++blocks;
    return true;
  });
  AudioBusArray<1> inputs;
  AudioBusArray<0> outputs;
  std::size_t offset = 0;
  for (auto _ : state) {
    float* channels[1] = {const_cast<float*>(audio.data() + offset)};
    AudioBuffer<float> buffer(channels, 1, kBlock, 48000);
    inputs.getBus(0).setBuffer(&buffer);
    benchmark::DoNotOptimize(resampler.process(inputs, outputs));
    offset += kBlock;
    if (offset == audio.size()) offset = 0;
  }
  state.SetItemsProcessed(state.iterations() * kBlock);
  state.counters["per_sample"] = perUnit(kBlock);
  state.counters["blocks"] = static_cast<double>(blocks);
}
BENCHMARK(BM_Resampler48kTo16k)->Unit(benchmark::kMicrosecond)->UseRealTime();

// What a host pays to create a resampler and start a stream: the constructor, then the first
// 10 ms buffer (the converter's start, and one push through it). The tables of 44.1 and 48 kHz
// exist by then (the first resampler of the process designs them); the second argument 1
// measures soxr's start (its converter and the priming) instead.
void BM_ResamplerStart(benchmark::State& state) {
  const auto rate = static_cast<std::uint32_t>(state.range(0));
  const auto converter = state.range(1) != 0 ? kestrawl::AudioGraphResampler::Converter::Soxr
                                             : kestrawl::AudioGraphResampler::Converter::Automatic;
  std::vector<float> audio(rate / 100, 0.1f);
  { kestrawl::AudioGraphResampler warm(16000, 512); }
  for (auto _ : state) {
    kestrawl::AudioGraphResampler resampler(16000, 512, converter);
    resampler.setProcessCallback([](AudioBusList&, AudioBusList&) { return true; });
    float* channels[1] = {audio.data()};
    AudioBuffer<float> buffer(channels, 1, rate / 100, rate);
    AudioBusArray<1> inputs;
    AudioBusArray<0> outputs;
    inputs.getBus(0).setBuffer(&buffer);
    benchmark::DoNotOptimize(resampler.process(inputs, outputs));
  }
}
BENCHMARK(BM_ResamplerStart)
    ->Args({48000, 0})
    ->Args({44100, 0})
    ->Args({48000, 1})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// libsoxr alone at its defaults (high quality, linear phase, float, one thread), streaming 48 kHz
// to 16 kHz: the floor under the resampler, and whether the cost is per call or per sample.
void BM_Soxr48kTo16k(benchmark::State& state) {
  const auto block = static_cast<std::size_t>(state.range(0));
  const std::vector<float> audio = tileSpeech(kestrawl::bench::loadSpeech48k(), 48000 * 20 / block * block);
  soxr_error_t error = nullptr;
  soxr_t converter = soxr_create(48000, 16000, 1, &error, nullptr, nullptr, nullptr);
  if (error != nullptr) {
    state.SkipWithError(error);
    return;
  }
  std::vector<float> out(block);
  std::size_t offset = 0;
  for (auto _ : state) {
    std::size_t used = 0;
    std::size_t written = 0;
    soxr_process(converter, audio.data() + offset, block, &used, out.data(), out.size(), &written);
    benchmark::DoNotOptimize(out.data());
    offset += block;
    if (offset == audio.size()) offset = 0;
  }
  soxr_delete(converter);
  state.counters["per_sample"] = perUnit(static_cast<double>(block));
}
BENCHMARK(BM_Soxr48kTo16k)->ArgName("block")->Arg(480)->Arg(4800)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Each streaming resampler Debian ships, beside the graph resampler, on speech in 10 ms calls: its
// cost per 32 ms of audio (per_32ms), and its response, measured tone by tone through the
// converter (resampler_candidates.h): pass_dev_dB, the largest deviation from 0 dB up to 15/32 of
// the lower rate, and stop_dB, the smallest rejection of what a tone leaves besides itself (its
// alias above half the output rate). Arguments: candidate, input rate, output rate.
void BM_Candidate(benchmark::State& state) {
  using kestrawl::bench::Candidate;
  const auto candidate = static_cast<Candidate>(state.range(0));
  const auto inRate = static_cast<std::uint32_t>(state.range(1));
  const auto outRate = static_cast<std::uint32_t>(state.range(2));
  auto converter = kestrawl::bench::makeConverter(candidate, inRate, outRate);
  if (!converter) {
    state.SkipWithError("not built in");
    return;
  }
  const std::size_t call = inRate / 100;
  const std::vector<float> fixture =
      inRate == 16000 ? loadSpeech16k() : kestrawl::bench::convertRate(loadSpeech16k(), 16000.0, inRate);
  const std::vector<float> audio = tileSpeech(fixture, inRate * 20 / call * call);
  std::vector<float> out(call * outRate / inRate + 1024);
  std::size_t offset = 0;
  std::int64_t produced = 0;
  for (auto _ : state) {
    produced += static_cast<std::int64_t>(converter->convert(audio.data() + offset, call, out.data(), out.size()));
    benchmark::DoNotOptimize(out.data());
    offset += call;
    if (offset == audio.size()) offset = 0;
  }
  state.counters["per_32ms"] = perUnit(10.0 / 32.0);
  state.counters["out_per_in"] =
      static_cast<double>(produced) / static_cast<double>(state.iterations() * static_cast<std::int64_t>(call));
  // The response once per process and configuration (Google Benchmark may run this repeatedly).
  static std::map<std::tuple<std::int64_t, std::int64_t, std::int64_t>, kestrawl::bench::Response> responses;
  const auto key = std::make_tuple(state.range(0), state.range(1), state.range(2));
  auto found = responses.find(key);
  if (found == responses.end()) {
    found = responses.emplace(key, kestrawl::bench::measureResponse(candidate, inRate, outRate)).first;
  }
  state.counters["pass_dev_dB"] = found->second.passbandMaxDeviationDb;
  state.counters["stop_dB"] = found->second.stopbandRejectionDb;
  state.counters["worst_Hz"] = found->second.worstStopbandHz;
  state.SetLabel(kestrawl::bench::candidateName(candidate));
}
void candidateArguments(benchmark::internal::Benchmark* b) {
  for (kestrawl::bench::Candidate candidate : kestrawl::bench::availableCandidates()) {
    for (auto [in, out] : {std::pair{48000, 16000}, std::pair{44100, 16000}, std::pair{48000, 8000}}) {
      b->Args({static_cast<std::int64_t>(candidate), in, out});
    }
  }
  b->ArgNames({"candidate", "in", "out"});
}
BENCHMARK(BM_Candidate)->Apply(candidateArguments)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The node logs a line per speech end; on the console it would interleave with the results.
[[maybe_unused]] const bool quietLog = [] {
  kestrawl::Logger::setSink([](kestrawl::Logger::Level, std::string_view) {});
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
