// AudioGraphResampler: block shapes, timing and level for the usual host rates (the polyphase
// path) and others (soxr), the polyphase filter's measured response and its agreement with soxr,
// every kernel set the CPU runs against the process's own and KESTRAWL_SDK_SIMD's reading,
// bit-exact pass-through, streaming consistency, steady-state allocations, tables built from many
// threads, format changes, flush, reset and the callback's answers and exceptions.
#include <gtest/gtest.h>
#include <soxr.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <numbers>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "alloc_counter.h"
#include "kestrawl/audio_buffer.h"
#include "kestrawl/audio_bus.h"
#include "kestrawl/audio_graph_resampler.h"
#include "polyphase_kernels.h"
#include "polyphase_plan.h"
#include "polyphase_stream.h"

namespace kestrawl {
namespace {

constexpr int kRate = 16000;
constexpr int kFrames = 512;

using Storage = AudioBufferStorage<float>;

Storage makeSignal(std::uint32_t rate, std::uint32_t channels, std::uint32_t frames,
                   const std::function<float(std::uint32_t channel, std::uint32_t frame)>& sample) {
  Storage storage(channels, frames, rate);
  for (std::uint32_t c = 0; c < channels; ++c) {
    for (std::uint32_t i = 0; i < frames; ++i) storage.channel(c)[i] = sample(c, i);
  }
  return storage;
}

std::uint32_t seconds(std::uint32_t rate, double duration) {
  return static_cast<std::uint32_t>(std::lround(rate * duration));
}

std::size_t peakIndex(const std::vector<float>& samples) {
  const auto peak =
      std::max_element(samples.begin(), samples.end(), [](float a, float b) { return std::fabs(a) < std::fabs(b); });
  return static_cast<std::size_t>(peak - samples.begin());
}

struct Block {
  std::uint32_t channels = 0;
  std::vector<std::vector<float>> samples;
};

// Owns a resampler whose callback checks every block's shape and records it. `onBlock`, when set,
// decides the callback's answer (or throws) from the index of the block being delivered.
class Harness {
 public:
  explicit Harness(int frames = kFrames, int rate = kRate) : resampler(rate, frames), frames_(frames), rate_(rate) {
    resampler.setProcessCallback([this](AudioBusList& inputs, AudioBusList&) { return take(inputs); });
  }

  // Feeds `signal` in host buffers of the given sizes, cycled; one buffer when `chunks` is empty.
  bool feed(Storage& signal, const std::vector<std::uint32_t>& chunks = {}) {
    bool ok = true;
    const std::uint32_t total = signal.getNumberOfFrames();
    std::size_t next = 0;
    for (std::uint32_t offset = 0; offset < total;) {
      const std::uint32_t count = chunks.empty() ? total : std::min(chunks[next++ % chunks.size()], total - offset);
      AudioBuffer<float> view = signal.view(offset, count);
      AudioBusArray<1> inputs;
      inputs.getBus(0).setBuffer(&view);
      if (!resampler.process(inputs, outputs_)) ok = false;
      offset += count;
    }
    return ok;
  }

  bool flush(bool pad) { return resampler.flush(outputs_, pad); }

  // Channel `c` of every block from `first` on, joined.
  std::vector<float> joined(std::uint32_t c, std::size_t first = 0) const {
    std::vector<float> out;
    for (std::size_t b = first; b < blocks.size(); ++b) {
      out.insert(out.end(), blocks[b].samples.at(c).begin(), blocks[b].samples.at(c).end());
    }
    return out;
  }

  std::size_t deliveredFrames() const { return blocks.size() * static_cast<std::size_t>(frames_); }

  AudioGraphResampler resampler;
  std::vector<Block> blocks;
  std::function<bool(std::size_t)> onBlock;

 private:
  bool take(AudioBusList& inputs) {
    EXPECT_EQ(inputs.getNumberOfBuses(), 1u);
    const AudioBuffer<float>* buffer = inputs.getBus(0).getBuffer();
    EXPECT_NE(buffer, nullptr);
    if (buffer == nullptr) return false;
    EXPECT_EQ(buffer->getNumberOfFrames(), static_cast<std::uint32_t>(frames_));
    EXPECT_EQ(buffer->getSampleRate(), static_cast<std::uint32_t>(rate_));
    Block block;
    block.channels = buffer->getNumberOfChannels();
    for (std::uint32_t c = 0; c < block.channels; ++c) {
      const float* samples = buffer->getReadPointer(c);
      block.samples.emplace_back(samples, samples + buffer->getNumberOfFrames());
    }
    blocks.push_back(std::move(block));
    return onBlock ? onBlock(blocks.size() - 1) : true;
  }

  int frames_;
  int rate_;
  AudioBusArray<0> outputs_;
};

// ---------------------------------------------------------------------------------------------
// Per input rate, channel count and block size.

struct RateCase {
  std::uint32_t inputRate;
  std::uint32_t channels;
  int frames;
  std::uint32_t outputRate = kRate;
};

std::string caseName(const ::testing::TestParamInfo<RateCase>& info) {
  return std::to_string(info.param.inputRate) + "Hz_" + std::to_string(info.param.channels) + "ch_" +
         std::to_string(info.param.frames) + "_to" + std::to_string(info.param.outputRate);
}

// Every input rate the polyphase path serves, to both analysis rates, and two that soxr serves
// (12000, 192000, and any rate to 12000).
std::vector<RateCase> rateCases() {
  std::vector<RateCase> cases;
  for (std::uint32_t rate : {8000u, 16000u, 22050u, 44100u, 48000u}) {
    for (std::uint32_t channels : {1u, 2u}) cases.push_back({rate, channels, kFrames});
  }
  cases.push_back({48000, 2, 1536});
  cases.push_back({22050, 1, 1536});
  for (std::uint32_t rate : {11025u, 24000u, 32000u, 88200u, 96000u, 12000u, 192000u})
    cases.push_back({rate, 1, kFrames});
  for (std::uint32_t rate : {8000u, 11025u, 16000u, 22050u, 24000u, 32000u, 44100u, 48000u, 88200u, 96000u}) {
    cases.push_back({rate, 1, 256, 8000});
  }
  cases.push_back({48000, 2, 256, 8000});
  cases.push_back({48000, 1, kFrames, 12000});
  return cases;
}

class ResamplerRates : public ::testing::TestWithParam<RateCase> {};

// Host buffer sizes that never line up with the blocks.
const std::vector<std::uint32_t> kOddChunks = {441, 1, 1000, 37, 4096};

TEST_P(ResamplerRates, BlocksTotalAndImpulseTiming) {
  const RateCase p = GetParam();
  const auto out = static_cast<double>(p.outputRate);
  Harness h(p.frames, static_cast<int>(p.outputRate));
  // Channel c has an impulse at 1 s + c / 4 s: a channel mix-up or a delay shows as a shift.
  const std::uint32_t total = seconds(p.inputRate, 2.0);
  std::vector<std::uint32_t> impulses;
  for (std::uint32_t c = 0; c < p.channels; ++c) impulses.push_back(seconds(p.inputRate, 1.0 + c * 0.25));
  Storage signal = makeSignal(p.inputRate, p.channels, total,
                              [&](std::uint32_t c, std::uint32_t i) { return i == impulses[c] ? 1.0f : 0.0f; });

  EXPECT_TRUE(h.feed(signal, kOddChunks));
  EXPECT_TRUE(h.flush(false));

  const double expectedTotal = std::round(total * out / p.inputRate);
  const double produced = static_cast<double>(h.deliveredFrames() + h.resampler.getPendingFrames());
  EXPECT_NEAR(produced, expectedTotal, 2.0);
  EXPECT_LT(h.resampler.getPendingFrames(), static_cast<std::uint32_t>(p.frames));
  for (const Block& block : h.blocks) EXPECT_EQ(block.channels, p.channels);

  for (std::uint32_t c = 0; c < p.channels; ++c) {
    const double expected = impulses[c] * out / p.inputRate;
    EXPECT_NEAR(static_cast<double>(peakIndex(h.joined(c))), expected, 1.0) << "channel " << c;
  }
}

TEST_P(ResamplerRates, ToneKeepsFrequencyAndLevel) {
  const RateCase p = GetParam();
  const auto rate = static_cast<std::size_t>(p.outputRate);
  Harness h(p.frames, static_cast<int>(p.outputRate));
  // Different tones per channel so that swapped or mixed channels fail.
  const double tone[] = {1000.0, 1500.0};
  const double amplitude = 0.5;
  Storage signal =
      makeSignal(p.inputRate, p.channels, seconds(p.inputRate, 2.0), [&](std::uint32_t c, std::uint32_t i) {
        return static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * tone[c] * i / p.inputRate));
      });
  ASSERT_TRUE(h.feed(signal, kOddChunks));

  for (std::uint32_t c = 0; c < p.channels; ++c) {
    const std::vector<float> out = h.joined(c);
    // 1.5 s in the middle: away from the filter's start-up, whole cycles of both tones.
    const std::size_t begin = rate / 4;
    const std::size_t length = rate * 3 / 2;
    ASSERT_GE(out.size(), begin + length);

    // Frequency from the first and last zero crossing (interpolated) and the count in between.
    double first = -1.0;
    double last = -1.0;
    int crossings = 0;
    for (std::size_t i = begin + 1; i < begin + length; ++i) {
      if ((out[i - 1] < 0.0f) != (out[i] < 0.0f)) {
        const double t = static_cast<double>(i - 1) + out[i - 1] / (out[i - 1] - out[i]);
        if (first < 0.0) first = t;
        last = t;
        ++crossings;
      }
    }
    ASSERT_GT(crossings, 2);
    const double measured = (crossings - 1) * static_cast<double>(rate) / (2.0 * (last - first));
    EXPECT_NEAR(measured, tone[c], 0.5) << "channel " << c;

    // Level and cleanliness from a least-squares fit at the tone: a dropped or repeated frame at a
    // block or buffer boundary leaves a residual far above the filter's own error.
    double sinSum = 0.0;
    double cosSum = 0.0;
    const double w = 2.0 * std::numbers::pi * tone[c] / static_cast<double>(rate);
    for (std::size_t i = begin; i < begin + length; ++i) {
      sinSum += out[i] * std::sin(w * static_cast<double>(i));
      cosSum += out[i] * std::cos(w * static_cast<double>(i));
    }
    const double a = 2.0 * sinSum / static_cast<double>(length);
    const double b = 2.0 * cosSum / static_cast<double>(length);
    EXPECT_NEAR(20.0 * std::log10(std::hypot(a, b) / amplitude), 0.0, 0.1) << "channel " << c;
    double residual = 0.0;
    for (std::size_t i = begin; i < begin + length; ++i) {
      const double fit = a * std::sin(w * static_cast<double>(i)) + b * std::cos(w * static_cast<double>(i));
      residual = std::max(residual, std::fabs(out[i] - fit));
    }
    EXPECT_LT(residual, 1e-3) << "channel " << c;
  }
}

TEST_P(ResamplerRates, OddHostBuffersGiveTheSameOutputAsOneBuffer) {
  const RateCase p = GetParam();
  std::mt19937 random(7);
  std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
  Storage signal = makeSignal(p.inputRate, p.channels, seconds(p.inputRate, 1.3),
                              [&](std::uint32_t, std::uint32_t) { return noise(random); });

  Harness whole(p.frames, static_cast<int>(p.outputRate));
  Harness pieces(p.frames, static_cast<int>(p.outputRate));
  ASSERT_TRUE(whole.feed(signal));
  ASSERT_TRUE(pieces.feed(signal, kOddChunks));
  ASSERT_TRUE(whole.flush(true));
  ASSERT_TRUE(pieces.flush(true));

  // Both converters compute each output the same way whatever the host's cuts: no bit changes.
  ASSERT_EQ(pieces.blocks.size(), whole.blocks.size());
  for (std::uint32_t c = 0; c < p.channels; ++c) {
    const std::vector<float> a = whole.joined(c);
    const std::vector<float> b = pieces.joined(c);
    for (std::size_t i = 0; i < a.size(); ++i) {
      ASSERT_EQ(b[i], a[i]) << "channel " << c << " frame " << i;
    }
  }
}

TEST_P(ResamplerRates, SteadyStateAllocatesNothing) {
  if (!testing::AllocationCounter::available()) GTEST_SKIP() << "allocation counting unavailable";
  const RateCase p = GetParam();
  for (std::uint32_t hostFrames : {1u, 441u, 4096u}) {
    SCOPED_TRACE("host buffer " + std::to_string(hostFrames));
    AudioGraphResampler resampler(static_cast<int>(p.outputRate), p.frames);
    std::size_t blocks = 0;
    double sum = 0.0;
    // Reads every sample but stores nothing, so the count is the resampler's alone.
    resampler.setProcessCallback([&](AudioBusList& inputs, AudioBusList&) {
      const AudioBuffer<float>& block = *inputs.getBus(0).getBuffer();
      for (std::uint32_t c = 0; c < block.getNumberOfChannels(); ++c) {
        for (std::uint32_t i = 0; i < block.getNumberOfFrames(); ++i) sum += block.getReadPointer(c)[i];
      }
      ++blocks;
      return true;
    });
    Storage buffer = makeSignal(p.inputRate, p.channels, hostFrames, [&](std::uint32_t c, std::uint32_t i) {
      return static_cast<float>(0.3 * std::sin(0.05 * (i + 1) * (c + 1)));
    });
    AudioBuffer<float> view = buffer.view();
    AudioBusArray<1> inputs;
    inputs.getBus(0).setBuffer(&view);
    AudioBusArray<0> outputs;

    for (int i = 0; i < 4; ++i) ASSERT_TRUE(resampler.process(inputs, outputs));
    // A second of audio at least: several blocks even with one-frame host buffers.
    const std::size_t calls = std::max<std::size_t>(300, p.inputRate / hostFrames);
    const std::size_t blocksBefore = blocks;
    std::size_t allocations = 0;
    {
      testing::AllocationCounter counter;
      for (std::size_t i = 0; i < calls; ++i) resampler.process(inputs, outputs);
      allocations = counter.count();
    }
    EXPECT_EQ(allocations, 0u);
    EXPECT_GE(blocks - blocksBefore, 3u);
  }
}

INSTANTIATE_TEST_SUITE_P(AudioGraphResampler, ResamplerRates, ::testing::ValuesIn(rateCases()), caseName);

// ---------------------------------------------------------------------------------------------
// The polyphase path's filter, measured through the resampler.

struct ResponseCase {
  std::uint32_t inputRate;
  std::uint32_t outputRate;
};

std::string responseName(const ::testing::TestParamInfo<ResponseCase>& info) {
  return std::to_string(info.param.inputRate) + "_to_" + std::to_string(info.param.outputRate);
}

// One tone through a fresh resampler, in 10 ms host buffers: its gain when the output can hold
// it, and the level of everything else in the output (aliases, images), both against the input.
struct ToneResponse {
  double gain = 0.0;
  double spurious = 0.0;
};

ToneResponse toneResponse(std::uint32_t inputRate, std::uint32_t outputRate, double hz) {
  Harness h(kFrames, static_cast<int>(outputRate));
  constexpr double kAmplitude = 0.5;
  Storage signal = makeSignal(inputRate, 1, seconds(inputRate, 0.3), [&](std::uint32_t, std::uint32_t i) {
    return static_cast<float>(kAmplitude * std::sin(2.0 * std::numbers::pi * hz * i / inputRate));
  });
  EXPECT_TRUE(h.feed(signal, {inputRate / 100}));
  EXPECT_TRUE(h.flush(true));
  std::vector<float> out = h.joined(0);
  // The middle: away from both ends, where the tone starts and stops.
  const std::size_t begin = outputRate / 20;
  const std::size_t end = seconds(outputRate, 0.3) - outputRate / 20;
  std::vector<double> y(out.begin() + static_cast<std::ptrdiff_t>(begin),
                        out.begin() + static_cast<std::ptrdiff_t>(end));
  ToneResponse r;
  if (hz < outputRate / 2.0) {
    // Least squares for a sin + b cos at the tone, so that no leakage biases the gain.
    const double w = 2.0 * std::numbers::pi * hz / outputRate;
    double ss = 0, cc = 0, sc = 0, ys = 0, yc = 0;
    for (std::size_t i = 0; i < y.size(); ++i) {
      const double t = static_cast<double>(i + begin);
      ss += std::sin(w * t) * std::sin(w * t);
      cc += std::cos(w * t) * std::cos(w * t);
      sc += std::sin(w * t) * std::cos(w * t);
      ys += y[i] * std::sin(w * t);
      yc += y[i] * std::cos(w * t);
    }
    const double a = (ys * cc - yc * sc) / (ss * cc - sc * sc);
    const double b = (yc * ss - ys * sc) / (ss * cc - sc * sc);
    r.gain = std::hypot(a, b) / kAmplitude;
    for (std::size_t i = 0; i < y.size(); ++i) {
      const double t = static_cast<double>(i + begin);
      y[i] -= a * std::sin(w * t) + b * std::cos(w * t);
    }
  }
  double energy = 0.0;
  for (double v : y) energy += v * v;
  r.spurious = std::sqrt(energy / static_cast<double>(y.size())) / (kAmplitude / std::numbers::sqrt2);
  return r;
}

class PolyphaseResponse : public ::testing::TestWithParam<ResponseCase> {};

// Passband flat within 0.1 dB up to 15/32 of the lower rate; everything a tone leaves besides
// itself at least 90 dB down, for every tone from the stopband edge (half the lower rate) to the
// input's Nyquist when downsampling, and for every tone's image when upsampling.
TEST_P(PolyphaseResponse, PassbandWithin0p1DbStopbandBelow90Db) {
  const ResponseCase p = GetParam();
  const double lower = std::min(p.inputRate, p.outputRate);
  const double passEdge = lower * 15.0 / 32.0;
  const double stopEdge = lower / 2.0;
  std::vector<double> tones;
  for (double hz = 100.0; hz < passEdge; hz += 300.0) tones.push_back(hz);
  tones.push_back(passEdge);
  if (p.inputRate > p.outputRate) {
    for (double hz : {stopEdge, stopEdge + 10.0, stopEdge + 40.0, stopEdge + 100.0}) tones.push_back(hz);
    for (double hz = stopEdge + 250.0; hz < p.inputRate / 2.0; hz += 250.0) tones.push_back(hz);
  } else {
    // The transition band: images of these land just above the input's Nyquist.
    for (double hz = passEdge + 20.0; hz < p.inputRate / 2.0; hz += 40.0) tones.push_back(hz);
  }
  double worstPassband = 0.0, worstPassbandHz = 0.0;
  double worstSpurious = 0.0, worstSpuriousHz = 0.0;
  for (double hz : tones) {
    const ToneResponse r = toneResponse(p.inputRate, p.outputRate, hz);
    if (hz <= passEdge) {
      const double deviation = std::fabs(20.0 * std::log10(r.gain));
      if (deviation > worstPassband) {
        worstPassband = deviation;
        worstPassbandHz = hz;
      }
    }
    if (r.spurious > worstSpurious) {
      worstSpurious = r.spurious;
      worstSpuriousHz = hz;
    }
  }
  EXPECT_LE(worstPassband, 0.1) << "at " << worstPassbandHz << " Hz";
  EXPECT_GE(-20.0 * std::log10(worstSpurious), 90.0) << "at " << worstSpuriousHz << " Hz";
}

INSTANTIATE_TEST_SUITE_P(AudioGraphResampler, PolyphaseResponse,
                         ::testing::Values(ResponseCase{48000, 16000}, ResponseCase{44100, 16000},
                                           ResponseCase{48000, 8000}, ResponseCase{44100, 8000},
                                           ResponseCase{96000, 16000}, ResponseCase{88200, 16000},
                                           ResponseCase{32000, 16000}, ResponseCase{24000, 16000},
                                           ResponseCase{22050, 16000}, ResponseCase{16000, 8000},
                                           ResponseCase{11025, 8000}, ResponseCase{8000, 16000},
                                           ResponseCase{11025, 16000}),
                         responseName);

// An impulse on an output instant lands on exactly that output frame, and the response around it
// is symmetric: the delay is compensated exactly and the phase is linear.
TEST(AudioGraphResamplerPolyphase, ImpulseLandsExactlyWithASymmetricResponse) {
  for (const ResponseCase c : {ResponseCase{48000, 16000}, ResponseCase{44100, 16000}, ResponseCase{96000, 16000},
                               ResponseCase{48000, 8000}, ResponseCase{32000, 16000}, ResponseCase{8000, 16000}}) {
    SCOPED_TRACE(std::to_string(c.inputRate) + " -> " + std::to_string(c.outputRate));
    Harness h(kFrames, static_cast<int>(c.outputRate));
    Storage signal = makeSignal(c.inputRate, 1, 2 * c.inputRate,
                                [&](std::uint32_t, std::uint32_t i) { return i == c.inputRate ? 1.0f : 0.0f; });
    ASSERT_TRUE(h.feed(signal, {c.inputRate / 100}));
    ASSERT_TRUE(h.flush(true));
    const std::vector<float> out = h.joined(0);
    ASSERT_EQ(peakIndex(out), c.outputRate);
    for (std::size_t k = 1; k < c.outputRate / 20; ++k) {
      ASSERT_NEAR(out[c.outputRate - k], out[c.outputRate + k], 1e-7) << "offset " << k;
    }
    // Unit gain at DC: the impulse's response sums to the rate ratio.
    double sum = 0.0;
    for (float v : out) sum += v;
    EXPECT_NEAR(sum, static_cast<double>(c.outputRate) / c.inputRate, 1e-5);
  }
}

// Speech-band audio comes out of the polyphase path as it comes out of soxr (high quality,
// linear phase, whole buffer at once), the converter this class used for every rate before:
// the same time line and level, sample by sample.
TEST(AudioGraphResamplerPolyphase, AgreesWithSoxrInTheSpeechBand) {
  for (const ResponseCase c : {ResponseCase{48000, 16000}, ResponseCase{44100, 16000}, ResponseCase{48000, 8000},
                               ResponseCase{22050, 16000}, ResponseCase{8000, 16000}}) {
    SCOPED_TRACE(std::to_string(c.inputRate) + " -> " + std::to_string(c.outputRate));
    // Twenty tones of random frequency, phase and level, below 30% of the lower rate: above it
    // soxr's own filter starts its roll-off (at 91% of the Nyquist) and differs from ours by up
    // to 1e-3 at 40%.
    std::mt19937 random(11);
    const double top = 0.3 * std::min(c.inputRate, c.outputRate);
    std::uniform_real_distribution<double> frequency(50.0, top), phase(0.0, 6.283), level(0.01, 0.04);
    struct Tone {
      double hz, phase, level;
    };
    std::vector<Tone> tones;
    for (int k = 0; k < 20; ++k) tones.push_back({frequency(random), phase(random), level(random)});
    Storage signal = makeSignal(c.inputRate, 1, seconds(c.inputRate, 1.0), [&](std::uint32_t, std::uint32_t i) {
      double v = 0.0;
      for (const Tone& t : tones) v += t.level * std::sin(2.0 * std::numbers::pi * t.hz * i / c.inputRate + t.phase);
      return static_cast<float>(v);
    });
    Harness h(kFrames, static_cast<int>(c.outputRate));
    ASSERT_TRUE(h.feed(signal, {441, 1, 1000}));
    ASSERT_TRUE(h.flush(true));
    const std::vector<float> ours = h.joined(0);

    std::vector<float> reference(seconds(c.outputRate, 1.0) + 16);
    std::size_t written = 0;
    ASSERT_EQ(soxr_oneshot(c.inputRate, c.outputRate, 1, signal.channel(0).data(), signal.getNumberOfFrames(), nullptr,
                           reference.data(), reference.size(), &written, nullptr, nullptr, nullptr),
              nullptr);
    double worst = 0.0;
    // Away from both ends, where the two treat the edges of the buffer differently.
    for (std::size_t i = c.outputRate / 10; i < written - c.outputRate / 10; ++i) {
      worst = std::max(worst, std::fabs(static_cast<double>(ours[i]) - reference[i]));
    }
    EXPECT_LT(worst, 1e-4) << "peak level of the signal is about 0.5";
  }
}

// Many streams at once: resamplers created and run on eight threads, all starting at the same
// time at the same rates, so that the shared tables are designed while other threads wait for
// them, give exactly what one resampler gives alone.
TEST(AudioGraphResamplerPolyphase, TablesBuiltFromManyThreadsGiveTheSameOutput) {
  const std::vector<ResponseCase> cases = {{44100, 8000}, {22050, 16000}, {96000, 16000},
                                           {32000, 8000}, {88200, 16000}, {24000, 8000}};
  auto run = [](const ResponseCase& c) {
    std::mt19937 random(c.inputRate + c.outputRate);
    std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
    Storage signal = makeSignal(c.inputRate, 1, seconds(c.inputRate, 0.3),
                                [&](std::uint32_t, std::uint32_t) { return noise(random); });
    std::vector<float> out;
    AudioGraphResampler resampler(static_cast<int>(c.outputRate), kFrames);
    resampler.setProcessCallback([&out](AudioBusList& inputs, AudioBusList&) {
      const AudioBuffer<float>& block = *inputs.getBus(0).getBuffer();
      out.insert(out.end(), block.getReadPointer(0), block.getReadPointer(0) + block.getNumberOfFrames());
      return true;
    });
    AudioBuffer<float> view = signal.view();
    AudioBusArray<1> inputs;
    inputs.getBus(0).setBuffer(&view);
    AudioBusArray<0> outputs;
    resampler.process(inputs, outputs);
    resampler.flush(outputs, true);
    return out;
  };
  std::vector<std::vector<std::vector<float>>> results(8);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < results.size(); ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < static_cast<int>(results.size())) std::this_thread::yield();
      for (const ResponseCase& c : cases) results[t].push_back(run(c));
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const std::vector<float> alone = run(cases[k]);
    ASSERT_FALSE(alone.empty());
    for (std::size_t t = 0; t < results.size(); ++t) {
      ASSERT_EQ(results[t][k], alone) << "thread " << t << ", " << cases[k].inputRate << " -> " << cases[k].outputRate;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Kernel sets. The process runs one set (selectedKernels(): KESTRAWL_SDK_SIMD's or the best this
// CPU has); the others are reached through the streams directly.

// Every polyphase pair of rates, through each set this CPU runs, gives the process's output to
// within fp32 rounding: the sets differ only in the order and fusing of each sum's terms (the
// kernels' own tests hold each sum to 1e-5 of the sum of its terms' magnitudes; noise of peak 0.5
// through stages of gain about 1 keeps that sum below 1). Run with KESTRAWL_SDK_SIMD set to
// another set, the same table compares every set against that one.
TEST(AudioGraphResamplerKernelSets, EverySetTheCpuRunsGivesTheProcessesOutput) {
  std::vector<const resampling::Kernels*> sets;
  std::string missing;
  for (const char* name : {"portable", "avx2", "avx512", "neon"}) {
    if (const resampling::Kernels* k = resampling::kernelsNamed(name)) {
      sets.push_back(k);
    } else {
      missing += std::string(" ") + name;
    }
  }
  ASSERT_FALSE(sets.empty());
  if (!missing.empty()) std::printf("kernel sets this CPU does not run, not compared:%s\n", missing.c_str());
  const resampling::Kernels& process = resampling::selectedKernels();
  for (std::uint32_t outputRate : {16000u, 8000u}) {
    for (std::uint32_t inputRate : {8000u, 11025u, 16000u, 22050u, 24000u, 32000u, 44100u, 48000u, 88200u, 96000u}) {
      if (inputRate == outputRate) continue;
      const resampling::PolyphasePlan* plan = resampling::findPolyphasePlan(inputRate, outputRate);
      ASSERT_NE(plan, nullptr) << inputRate << " -> " << outputRate;
      std::mt19937 random(inputRate + outputRate);
      std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
      std::vector<float> input(seconds(inputRate, 0.25));
      for (float& v : input) v = noise(random);
      auto run = [&](const resampling::Kernels& kernels) {
        resampling::PolyphaseStream stream;
        stream.start(*plan, kernels);
        std::vector<float> out, chunk(stream.maxOutput());
        // Odd pushes, then zeros to drain the filters' tails.
        for (std::size_t at = 0, k = 0; at < input.size(); ++k) {
          const std::size_t count = std::min<std::size_t>({std::size_t{1} + (k * 157) % 512, input.size() - at});
          const std::size_t n = stream.push(input.data() + at, count, chunk.data());
          out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
          at += count;
        }
        for (int k = 0; k < 8; ++k) {
          const std::size_t n = stream.push(nullptr, resampling::PolyphaseStream::kMaxPush, chunk.data());
          out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
        }
        return out;
      };
      const std::vector<float> want = run(process);
      for (const resampling::Kernels* set : sets) {
        const std::vector<float> got = run(*set);
        ASSERT_EQ(got.size(), want.size()) << set->name << " against " << process.name;
        double worst = 0.0;
        for (std::size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::fabs(double{got[i]} - want[i]));
        EXPECT_LE(worst, 1e-5) << set->name << " against " << process.name << ", " << inputRate << " -> " << outputRate;
      }
    }
  }
}

// KESTRAWL_SDK_SIMD's values, and this process's own: a set this CPU runs is used, anything else
// fails every construction with the variable and its value named. (ctest also runs this case
// with the variable set to a value that is no set.)
TEST(AudioGraphResamplerKernelSets, TheEnvironmentNamesASetOrFailsConstruction) {
  const resampling::Kernels* best = resampling::kernelsNamed("portable");
  for (const char* name : {"neon", "avx2", "avx512"}) {
    if (const resampling::Kernels* k = resampling::kernelsNamed(name)) best = k;
  }
  struct Case {
    const char* value;
    const resampling::Kernels* kernels;  // null: an error
    const char* error;
  } cases[] = {
      {nullptr, best, ""},
      {"", best, ""},
      {"portable", resampling::kernelsNamed("portable"), ""},
      {"avx2", resampling::kernelsNamed("avx2"), "KESTRAWL_SDK_SIMD is \"avx2\", which this CPU does not run"},
      {"avx512", resampling::kernelsNamed("avx512"), "KESTRAWL_SDK_SIMD is \"avx512\", which this CPU does not run"},
      {"neon", resampling::kernelsNamed("neon"), "KESTRAWL_SDK_SIMD is \"neon\", which this CPU does not run"},
      {"AVX2", nullptr, "KESTRAWL_SDK_SIMD is \"AVX2\"; it must be portable, avx2, avx512 or neon"},
      {"auto", nullptr, "KESTRAWL_SDK_SIMD is \"auto\"; it must be portable, avx2, avx512 or neon"},
      {"avx512 ", nullptr, "KESTRAWL_SDK_SIMD is \"avx512 \"; it must be portable, avx2, avx512 or neon"},
  };
  for (const Case& c : cases) {
    const resampling::KernelChoice choice = resampling::chooseKernels(c.value);
    EXPECT_EQ(choice.kernels, c.kernels) << (c.value ? c.value : "(unset)");
    EXPECT_EQ(choice.error, c.kernels ? "" : c.error) << (c.value ? c.value : "(unset)");
  }

  const char* value = std::getenv("KESTRAWL_SDK_SIMD");
  const resampling::KernelChoice own = resampling::chooseKernels(value);
  for (int attempt = 0; attempt < 2; ++attempt) {
    for (auto converter : {AudioGraphResampler::Converter::Automatic, AudioGraphResampler::Converter::Soxr}) {
      if (own.kernels != nullptr) {
        EXPECT_NO_THROW(AudioGraphResampler(kRate, kFrames, converter));
        EXPECT_EQ(&resampling::selectedKernels(), own.kernels);
        continue;
      }
      try {
        AudioGraphResampler resampler(kRate, kFrames, converter);
        ADD_FAILURE() << "constructed with KESTRAWL_SDK_SIMD=" << value;
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), own.error);
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Pass-through at the output rate.

TEST(AudioGraphResamplerPassThrough, BitExactWithOddHostBuffers) {
  // Random bit patterns of finite floats, tiny and denormal ones among them: any arithmetic on
  // the way (a gain of 1, a filter with a unit tap) would change some of them.
  std::mt19937 random(3);
  Storage signal = makeSignal(kRate, 2, 5000, [&](std::uint32_t, std::uint32_t) {
    float value = 0.0f;
    do {
      value = std::bit_cast<float>(static_cast<std::uint32_t>(random()));
    } while (!std::isfinite(value));
    return value;
  });
  for (const std::vector<std::uint32_t>& chunks :
       std::vector<std::vector<std::uint32_t>>{{441}, {1}, {1000}, {512}, {441, 1, 1000}, {5000}}) {
    Harness h;
    ASSERT_TRUE(h.feed(signal, chunks));
    ASSERT_TRUE(h.flush(true));
    ASSERT_EQ(h.blocks.size(), 10u);  // 5000 frames: 9 whole blocks and one padded
    for (std::uint32_t c = 0; c < 2; ++c) {
      const std::vector<float> out = h.joined(c);
      for (std::uint32_t i = 0; i < out.size(); ++i) {
        const float expected = i < 5000 ? signal.channel(c)[i] : 0.0f;
        ASSERT_EQ(std::bit_cast<std::uint32_t>(out[i]), std::bit_cast<std::uint32_t>(expected))
            << "chunk " << chunks.front() << " channel " << c << " frame " << i;
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Format changes mid-stream.

TEST(AudioGraphResamplerFormat, RateChangesLoseNoTime) {
  // Segments at several rates, each with an impulse half-way; every impulse must land at its
  // time on the one output time line, so a segment that loses or gains frames shifts the rest.
  struct Segment {
    std::uint32_t rate;
    double duration;
  };
  // 12000 and 37800 go through soxr, the others through the polyphase path or pass through.
  const Segment segments[] = {{44100, 0.7}, {48000, 0.9}, {16000, 0.5}, {12000, 0.5}, {22050, 0.6},
                              {8000, 0.4},  {37800, 0.4}, {96000, 0.5}, {16000, 0.3}};
  Harness h;
  double start = 0.0;
  std::vector<double> expectedPeaks;
  for (const Segment& s : segments) {
    const std::uint32_t impulse = seconds(s.rate, s.duration / 2);
    Storage signal = makeSignal(s.rate, 1, seconds(s.rate, s.duration),
                                [&](std::uint32_t, std::uint32_t i) { return i == impulse ? 1.0f : 0.0f; });
    ASSERT_TRUE(h.feed(signal, {441, 1000}));
    expectedPeaks.push_back((start + s.duration / 2) * kRate);
    start += s.duration;
  }
  ASSERT_TRUE(h.flush(false));

  const double produced = static_cast<double>(h.deliveredFrames() + h.resampler.getPendingFrames());
  EXPECT_NEAR(produced, start * kRate, 3.0);
  const std::vector<float> out = h.joined(0);
  for (std::size_t k = 0; k < expectedPeaks.size(); ++k) {
    const std::size_t window = kRate / 10;  // each impulse is alone within ±0.1 s
    const auto from = static_cast<std::size_t>(expectedPeaks[k]) - window;
    std::vector<float> around(out.begin() + static_cast<std::ptrdiff_t>(from),
                              out.begin() + static_cast<std::ptrdiff_t>(from + 2 * window));
    EXPECT_NEAR(static_cast<double>(from + peakIndex(around)), expectedPeaks[k], 1.0) << "segment " << k;
  }
}

TEST(AudioGraphResamplerFormat, ChannelChangeDrainsThenDropsThePartialBlock) {
  struct Case {
    std::uint32_t rate;
  } cases[] = {{16000}, {48000}};
  for (const Case& c : cases) {
    SCOPED_TRACE("rate " + std::to_string(c.rate));
    Harness h;
    // Stereo, 1 s: every complete block of it arrives in stereo, the converter's tail included.
    Storage stereo = makeSignal(c.rate, 2, c.rate, [](std::uint32_t, std::uint32_t) { return 0.25f; });
    ASSERT_TRUE(h.feed(stereo, {441}));
    // Mono with an impulse 0.5 s in: it starts a fresh time line at a block boundary.
    const std::uint32_t impulse = c.rate / 2;
    Storage mono =
        makeSignal(c.rate, 1, c.rate, [&](std::uint32_t, std::uint32_t i) { return i == impulse ? 1.0f : 0.0f; });
    ASSERT_TRUE(h.feed(mono, {441}));
    ASSERT_TRUE(h.flush(false));

    std::size_t stereoBlocks = 0;
    while (stereoBlocks < h.blocks.size() && h.blocks[stereoBlocks].channels == 2) ++stereoBlocks;
    EXPECT_EQ(stereoBlocks, static_cast<std::size_t>(kRate / kFrames));  // 31 blocks, 128 dropped
    for (std::size_t b = stereoBlocks; b < h.blocks.size(); ++b) ASSERT_EQ(h.blocks[b].channels, 1u);
    const std::vector<float> out = h.joined(0, stereoBlocks);
    EXPECT_NEAR(static_cast<double>(peakIndex(out)), kRate / 2.0, 1.0);
    EXPECT_NEAR(static_cast<double>(out.size() + h.resampler.getPendingFrames()), double{kRate}, 2.0);
  }
}

// ---------------------------------------------------------------------------------------------
// End of stream and reset.

TEST(AudioGraphResamplerFlush, PaddingAndTheNextStream) {
  struct Case {
    std::uint32_t rate;
    bool pad;
  } cases[] = {{16000, false}, {16000, true}, {44100, false}, {44100, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE("rate " + std::to_string(c.rate) + (c.pad ? " padded" : " kept"));
    Harness h;
    // 0.3 s of a constant: 4800 frames at 16 kHz, 9 blocks and 192 over.
    Storage first = makeSignal(c.rate, 1, seconds(c.rate, 0.3), [](std::uint32_t, std::uint32_t) { return 0.5f; });
    ASSERT_TRUE(h.feed(first, {1000}));
    ASSERT_TRUE(h.flush(c.pad));
    const std::size_t firstFrames = 4800;
    if (c.pad) {
      ASSERT_EQ(h.blocks.size(), 10u);
      EXPECT_EQ(h.resampler.getPendingFrames(), 0u);
      const std::vector<float> out = h.joined(0);
      for (std::size_t i = firstFrames + 2; i < out.size(); ++i) ASSERT_EQ(out[i], 0.0f) << "frame " << i;
      EXPECT_NEAR(out[firstFrames / 2], 0.5f, 1e-3f);
    } else {
      EXPECT_EQ(h.blocks.size(), 9u);
      EXPECT_NEAR(h.resampler.getPendingFrames(), firstFrames - 9 * kFrames, 1.0);
    }

    // The next stream is aligned at its own time 0, right after what the first one left.
    const std::size_t base = h.deliveredFrames() + h.resampler.getPendingFrames();
    const std::uint32_t impulse = c.rate / 2;
    Storage second =
        makeSignal(c.rate, 1, c.rate, [&](std::uint32_t, std::uint32_t i) { return i == impulse ? 1.0f : 0.0f; });
    ASSERT_TRUE(h.feed(second, {441}));
    ASSERT_TRUE(h.flush(true));
    const std::vector<float> out = h.joined(0);
    std::vector<float> tail(out.begin() + static_cast<std::ptrdiff_t>(base), out.end());
    EXPECT_NEAR(static_cast<double>(peakIndex(tail)), kRate / 2.0, 1.0);
    EXPECT_NEAR(static_cast<double>(tail.size()), kRate, static_cast<double>(kFrames));
  }
}

// On the polyphase path the end of a stream yields as many output frames as the input spans,
// rounded up: the last output, which the input reaches only in part, is delivered, not dropped.
TEST(AudioGraphResamplerFlush, TheDrainYieldsTheInputsSpanRoundedUp) {
  struct Case {
    std::uint32_t rate, frames;
    std::size_t expected;
  } cases[] = {{48000, 999, 333}, {48000, 1000, 334}, {44100, 1000, 363}, {22050, 1001, 727}, {96000, 1543, 258}};
  for (const Case& c : cases) {
    Harness h;
    Storage signal = makeSignal(c.rate, 1, c.frames, [](std::uint32_t, std::uint32_t) { return 0.5f; });
    ASSERT_TRUE(h.feed(signal));
    ASSERT_TRUE(h.flush(false));
    EXPECT_EQ(h.deliveredFrames() + h.resampler.getPendingFrames(), c.expected) << c.rate << " Hz, " << c.frames;
  }
}

TEST(AudioGraphResamplerReset, DropsPendingFramesAndConverterState) {
  for (std::uint32_t rate : {16000u, 48000u}) {
    SCOPED_TRACE("rate " + std::to_string(rate));
    Harness h;
    Storage loud = makeSignal(rate, 1, seconds(rate, 0.4), [&](std::uint32_t, std::uint32_t i) {
      return static_cast<float>(0.9 * std::sin(2.0 * std::numbers::pi * 440.0 * i / rate));
    });
    ASSERT_TRUE(h.feed(loud, {441}));
    ASSERT_GT(h.resampler.getPendingFrames(), 0u);
    h.resampler.reset();
    EXPECT_EQ(h.resampler.getPendingFrames(), 0u);

    // Silence with an impulse at 0.5 s: nothing of the tone may leak out ahead of it.
    const std::size_t before = h.blocks.size();
    const std::uint32_t impulse = rate / 2;
    Storage quiet =
        makeSignal(rate, 1, rate, [&](std::uint32_t, std::uint32_t i) { return i == impulse ? 1.0f : 0.0f; });
    ASSERT_TRUE(h.feed(quiet, {441}));
    const std::vector<float> out = h.joined(0, before);
    EXPECT_NEAR(static_cast<double>(peakIndex(out)), kRate / 2.0, 1.0);
    float leak = 0.0f;
    for (std::size_t i = 0; i < std::size_t{kRate / 4}; ++i) leak = std::max(leak, std::fabs(out[i]));
    EXPECT_LT(leak, 1e-6f);
  }
}

// ---------------------------------------------------------------------------------------------
// The callback's answers and exceptions, and inputs that cannot be processed.

TEST(AudioGraphResamplerCallback, FalseIsReportedButLaterBlocksStillArrive) {
  for (std::uint32_t rate : {16000u, 48000u}) {
    SCOPED_TRACE("rate " + std::to_string(rate));
    Harness h;
    h.onBlock = [](std::size_t index) { return index != 1; };
    // One second: 31 blocks and 128 frames of output.
    Storage signal = makeSignal(rate, 1, rate, [](std::uint32_t, std::uint32_t) { return 0.1f; });
    EXPECT_FALSE(h.feed(signal));
    EXPECT_GE(h.blocks.size(), 30u);
    h.onBlock = [](std::size_t) { return false; };
    EXPECT_FALSE(h.flush(true));
    EXPECT_EQ(h.blocks.size(), 32u);
    h.onBlock = nullptr;
    EXPECT_TRUE(h.feed(signal));
    EXPECT_TRUE(h.flush(true));
  }
}

// Pass-through makes the frames after a throw predictable: a ramp shows which frames went.
TEST(AudioGraphResamplerCallback, ThrowDeliversTheBlockAndDropsTheRestOfTheBuffer) {
  Harness h;
  h.onBlock = [](std::size_t index) -> bool {
    if (index == 1) throw std::runtime_error("analysis failed");
    return true;
  };
  Storage ramp = makeSignal(kRate, 1, 3000, [](std::uint32_t, std::uint32_t i) { return static_cast<float>(i); });
  AudioBuffer<float> first = ramp.view(0, 2000);
  AudioBusArray<1> inputs;
  inputs.getBus(0).setBuffer(&first);
  AudioBusArray<0> outputs;
  EXPECT_THROW(h.resampler.process(inputs, outputs), std::runtime_error);
  EXPECT_EQ(h.blocks.size(), 2u);
  EXPECT_EQ(h.resampler.getPendingFrames(), 0u);

  AudioBuffer<float> second = ramp.view(2000, 600);
  inputs.getBus(0).setBuffer(&second);
  EXPECT_TRUE(h.resampler.process(inputs, outputs));
  ASSERT_EQ(h.blocks.size(), 3u);
  EXPECT_EQ(h.blocks[2].samples[0].front(), 2000.0f);
  EXPECT_EQ(h.blocks[2].samples[0].back(), 2511.0f);
  EXPECT_EQ(h.resampler.getPendingFrames(), 88u);
}

TEST(AudioGraphResamplerCallback, ThrowWhileConvertingOrDrainingLeavesAWorkingResampler) {
  struct Case {
    const char* name;
    std::uint32_t firstRate;   // the stream before the throw
    std::uint32_t secondRate;  // the buffer whose processing throws
    bool throwsInDrain;        // a rate change drains the old converter, completing a block
  } cases[] = {{"converting", 48000, 48000, false},
               {"draining before a new rate", 48000, 22050, true},
               {"draining before pass-through", 44100, 16000, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    // 8 blocks and 10 frames of output: the converter still holds the end of block 8.
    const std::uint32_t firstFrames = seconds(c.firstRate, (8.0 * kFrames + 10) / kRate);
    Storage first = makeSignal(c.firstRate, 1, firstFrames, [](std::uint32_t, std::uint32_t) { return 0.2f; });
    ASSERT_TRUE(h.feed(first, {441}));
    const std::size_t before = h.blocks.size();
    ASSERT_EQ(before, 7u);
    h.onBlock = [before](std::size_t index) -> bool {
      if (index == before) throw std::runtime_error("analysis failed");
      return true;
    };
    Storage throwing =
        makeSignal(c.secondRate, 1, seconds(c.secondRate, 0.25), [](std::uint32_t, std::uint32_t) { return 0.7f; });
    EXPECT_THROW(h.feed(throwing), std::runtime_error);
    ASSERT_EQ(h.blocks.size(), before + 1);
    EXPECT_EQ(h.resampler.getPendingFrames(), 0u);
    if (c.throwsInDrain) {
      const std::vector<float>& thrown = h.blocks.back().samples[0];
      EXPECT_LT(*std::max_element(thrown.begin(), thrown.end()), 0.5f) << "the new buffer leaked in";
    }

    // Afterwards the stream goes on as usual, the throwing buffer left out.
    h.onBlock = nullptr;
    Storage more =
        makeSignal(c.secondRate, 1, seconds(c.secondRate, 0.5), [](std::uint32_t, std::uint32_t) { return 0.4f; });
    EXPECT_TRUE(h.feed(more, {441}));
    ASSERT_GT(h.blocks.size(), before + 1);
    if (c.secondRate == kRate) {
      EXPECT_EQ(h.blocks[before + 1].samples[0].front(), 0.4f);
    }
    // And a stream after a flush is aligned at its own start.
    EXPECT_TRUE(h.flush(true));
    const std::size_t next = h.blocks.size();
    const std::uint32_t impulse = c.secondRate / 2;
    Storage probe = makeSignal(c.secondRate, 1, c.secondRate,
                               [&](std::uint32_t, std::uint32_t i) { return i == impulse ? 1.0f : 0.0f; });
    EXPECT_TRUE(h.feed(probe, {441}));
    EXPECT_NEAR(static_cast<double>(peakIndex(h.joined(0, next))), kRate / 2.0, 1.0);
  }
}

TEST(AudioGraphResamplerCallback, UnusableInputs) {
  Storage signal(1, 1000, kRate);
  AudioBuffer<float> good = signal.view();
  AudioBusArray<0> outputs;

  {
    AudioGraphResampler noCallback(kRate, kFrames);
    AudioBusArray<1> inputs;
    inputs.getBus(0).setBuffer(&good);
    EXPECT_FALSE(noCallback.process(inputs, outputs));
    EXPECT_EQ(noCallback.getPendingFrames(), 0u);
  }

  Harness h;
  AudioBusArray<0> noBus;
  EXPECT_FALSE(h.resampler.process(noBus, outputs));
  AudioBusArray<1> emptyBus;
  EXPECT_FALSE(h.resampler.process(emptyBus, outputs));

  // Buffers with nothing in them are ignored, whatever they claim.
  float* channel = signal.channel(0).data();
  const AudioBuffer<float> ignored[] = {AudioBuffer<float>(&channel, 1, 0, 48000),
                                        AudioBuffer<float>(&channel, 0, 1000, 48000),
                                        AudioBuffer<float>(&channel, 1, 1000, 0)};
  for (AudioBuffer<float> buffer : ignored) {
    AudioBusArray<1> inputs;
    inputs.getBus(0).setBuffer(&buffer);
    EXPECT_TRUE(h.resampler.process(inputs, outputs));
  }
  EXPECT_EQ(h.resampler.getPendingFrames(), 0u);
  EXPECT_TRUE(h.blocks.empty());
  EXPECT_TRUE(h.feed(signal));
  EXPECT_EQ(h.blocks.size(), 1u);
}

TEST(AudioGraphResamplerSetup, ArgumentsAndBusLayout) {
  EXPECT_THROW(AudioGraphResampler(0, kFrames), std::invalid_argument);
  EXPECT_THROW(AudioGraphResampler(-16000, kFrames), std::invalid_argument);
  EXPECT_THROW(AudioGraphResampler(kRate, 0), std::invalid_argument);

  AudioGraphResampler resampler(kRate, kFrames);
  struct Case {
    int inputs;
    int outputs;
    bool accepted;
  } cases[] = {{1, 0, true}, {0, 0, false}, {2, 0, false}, {1, 1, false}, {-1, 0, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(resampler.setNumberOfBuses(c.inputs, c.outputs), c.accepted) << c.inputs << ", " << c.outputs;
  }
}

}  // namespace
}  // namespace kestrawl
