// Speech detection through the graph resampler's polyphase path against its former converter for
// every rate, libsoxr (AudioGraphResampler::Converter::Soxr): at 16 kHz the events are those of the untouched
// input; at every other rate every speech boundary stays within one frame, with the same number
// of segments, on the speech fixture (and at 48 and 44.1 kHz on a longer recording made of it).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "audio_file.h"
#include "fixtures.h"
#include "kestrawl/audio_graph_resampler.h"
#include "node_feeder.h"
#include "silero_vad_node.h"

namespace kestrawl::extensions::silerovad {
namespace {

using testing::SpeechSegment;

struct Detection {
  std::size_t starts = 0;
  std::vector<SpeechSegment> segments;
};

// A fresh node fed `audio` at `rate` in 10 ms buffers; with `soxr`, the frames come from a soxr
// resampler of our own, handed to the node's processFrame, in place of the node's resampler.
Detection detect(const std::vector<float>& audio, std::uint32_t rate, bool soxr) {
  SileroVADNode node{KWAnyMap{}};
  testing::EventLog log(node);
  if (!soxr) {
    EXPECT_TRUE(node.setBusFormats({AudioBusFormat{rate, 1, rate / 100}}));
    EXPECT_TRUE(testing::feedMono(node, audio, rate, rate / 100));
    return {log.starts(), log.segments()};
  }
  AudioGraphResampler resampler(16000, 512, AudioGraphResampler::Converter::Soxr);
  resampler.setProcessCallback([&](AudioBusList& in, AudioBusList&) {
    node.processFrame(*in.getBus(0).getBuffer());
    return true;
  });
  for (std::size_t offset = 0; offset < audio.size(); offset += rate / 100) {
    const std::size_t count = std::min<std::size_t>(rate / 100, audio.size() - offset);
    float* channels[1] = {const_cast<float*>(audio.data() + offset)};
    AudioBuffer<float> buffer(channels, 1, static_cast<std::uint32_t>(count), rate);
    AudioBusArray<1> inputs;
    AudioBusArray<0> outputs;
    inputs.getBus(0).setBuffer(&buffer);
    EXPECT_TRUE(resampler.process(inputs, outputs));
  }
  return {log.starts(), log.segments()};
}

// The fixture three times, softer each time, with a second of silence around each.
std::vector<float> threeUtterances(const std::vector<float>& speech, std::uint32_t rate) {
  std::vector<float> out(rate, 0.0f);
  for (float gain : {1.0f, 0.5f, 0.25f}) {
    for (float v : speech) out.push_back(gain * v);
    out.insert(out.end(), rate, 0.0f);
  }
  return out;
}

struct Case {
  const char* name;
  std::uint32_t rate;
  bool threeTimes;
};

TEST(ResampledDetection, BoundariesWithinOneFrameOfTheSoxrPath) {
  const std::vector<float> speech48 = testing::readMono(testing::dataPath("speech_48k.wav"));
  // Every input rate the polyphase path serves: each takes its own chain of stages and blocked
  // kernels, and the AVX-512 set once faulted at 11.025, 22.05, 44.1, 48 and 96 kHz in a clang
  // build (an aligned load of an unaligned window).
  const Case cases[] = {{"fixture at 48 kHz", 48000, false},         {"fixture at 44.1 kHz", 44100, false},
                        {"three utterances at 48 kHz", 48000, true}, {"three utterances at 44.1 kHz", 44100, true},
                        {"fixture at 8 kHz", 8000, false},           {"fixture at 11.025 kHz", 11025, false},
                        {"fixture at 22.05 kHz", 22050, false},      {"fixture at 24 kHz", 24000, false},
                        {"fixture at 32 kHz", 32000, false},         {"fixture at 88.2 kHz", 88200, false},
                        {"fixture at 96 kHz", 96000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> audio = c.rate == 48000 ? speech48 : testing::resampledWithSoxr(speech48, 48000.0, c.rate);
    if (c.threeTimes) audio = threeUtterances(audio, c.rate);
    const Detection polyphase = detect(audio, c.rate, false);
    const Detection soxr = detect(audio, c.rate, true);
    ASSERT_FALSE(soxr.segments.empty());
    EXPECT_EQ(polyphase.starts, soxr.starts);
    ASSERT_EQ(polyphase.segments.size(), soxr.segments.size());
    for (std::size_t i = 0; i < soxr.segments.size(); ++i) {
      EXPECT_NEAR(polyphase.segments[i].start, soxr.segments[i].start, 512) << "segment " << i;
      EXPECT_NEAR(polyphase.segments[i].end, soxr.segments[i].end, 512) << "segment " << i;
    }
  }
}

TEST(ResampledDetection, SixteenKilohertzPassesThroughOnBothPaths) {
  const std::vector<float> speech16 = testing::readMono(testing::dataPath("speech_16k.wav"));
  for (const std::vector<float>& audio : {speech16, threeUtterances(speech16, 16000)}) {
    const Detection polyphase = detect(audio, 16000, false);
    const Detection soxr = detect(audio, 16000, true);
    EXPECT_EQ(polyphase.segments, soxr.segments);
    EXPECT_EQ(polyphase.starts, soxr.starts);
    ASSERT_FALSE(polyphase.segments.empty());
  }
  // The fixture's one sentence, at the indices the README shows.
  EXPECT_EQ(detect(speech16, 16000, false).segments, (std::vector<SpeechSegment>{{16896, 66048}}));
}

}  // namespace
}  // namespace kestrawl::extensions::silerovad
