// Where speech started, and the end of a stream: the "start" that speechStarted carries, the
// action "endOfStream" that analyses what the resampler holds and closes the open segment, and a
// new stream on the same node afterwards.
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio_file.h"
#include "fixtures.h"
#include "kestrawl/audio_graph_resampler.h"
#include "node_feeder.h"
#include "silero_vad_node.h"

namespace kestrawl::extensions::silerovad {
namespace {

using testing::dataPath;

// What a node emitted, in order, payloads included.
struct Event {
  std::string name;
  int start = -1;
  int end = -1;
  bool closedAtEnd = false;
  bool operator==(const Event&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Event& e) {
  return os << e.name << " " << e.start << " " << e.end << (e.closedAtEnd ? " closedAtEnd" : "");
}
Event started(int start) { return {"speechStarted", start, -1, false}; }
Event ended(int start, int end, bool closedAtEnd = false) { return {"speechEnded", start, end, closedAtEnd}; }

struct Recorder {
  explicit Recorder(SileroVADNode& node) {
    node.addEventListener("speechStarted", [this](const std::string& name, const KWAny& data) {
      events.push_back({name, data.get<KWAnyMap>().at("start").get<int>()});
    });
    node.addEventListener("speechEnded", [this](const std::string& name, const KWAny& data) {
      const auto& map = data.get<KWAnyMap>();
      events.push_back({name, map.at("start").get<int>(), map.at("end").get<int>(), map.at("closedAtEnd").get<bool>()});
    });
  }
  std::vector<Event> events;
};

// The speech fixture (16 kHz) brought to `rate` with the host's resampler, through libsoxr: the
// input is prepared apart from the path under test.
std::vector<float> fixtureAt(std::uint32_t rate) {
  const auto speech = testing::readMono(dataPath("speech_16k.wav"));
  if (rate == 16000) return speech;
  std::vector<float> out;
  AudioGraphResampler resampler(static_cast<int>(rate), 1024, AudioGraphResampler::Converter::Soxr);
  resampler.setProcessCallback([&](AudioBusList& inputs, AudioBusList&) {
    const auto* block = inputs.getBus(0).getBuffer();
    out.insert(out.end(), block->getReadPointer(0), block->getReadPointer(0) + block->getNumberOfFrames());
    return true;
  });
  AudioBusArray<0> outputs;
  float* channels[1] = {const_cast<float*>(speech.data())};
  AudioBuffer<float> buffer(channels, 1, static_cast<std::uint32_t>(speech.size()), 16000);
  AudioBusArray<1> inputs;
  inputs.getBus(0).setBuffer(&buffer);
  resampler.process(inputs, outputs);
  resampler.flush(outputs, true);
  out.resize(speech.size() * rate / 16000);
  return out;
}

std::vector<float> head(const std::vector<float>& audio, std::size_t frames) {
  return {audio.begin(), audio.begin() + static_cast<std::ptrdiff_t>(std::min(frames, audio.size()))};
}

int audioEnd(std::size_t frames, std::uint32_t rate) {
  return static_cast<int>((std::uint64_t{frames} * 32000 + rate) / (std::uint64_t{2} * rate));
}

// A sentence, then the same sentence cut mid-word: the second segment is still open when the
// stream ends. Whatever the rate and the host buffers, each speechStarted carries the start its
// speechEnded repeats, and the last segment ends at the end of the audio.
TEST(NodeStreamEnd, EachStartIsTheStartItsEndCarriesAtEveryRateAndBuffer) {
  for (const std::uint32_t rate : {8000u, 16000u, 22050u, 44100u, 48000u}) {
    const std::vector<float> sentence = fixtureAt(rate);
    std::vector<float> stream = sentence;
    const std::vector<float> cut = head(sentence, std::size_t{40000} * rate / 16000);
    stream.insert(stream.end(), cut.begin(), cut.end());
    for (const std::size_t block :
         {std::size_t{1}, std::size_t{7}, std::size_t{441}, std::size_t{4096}, std::size_t{rate}}) {
      SCOPED_TRACE(std::to_string(rate) + " Hz, buffers of " + std::to_string(block));
      SileroVADNode node(KWAnyMap{});
      Recorder recorder(node);
      std::vector<int> callbackStarts;
      node.onSpeechStarted = [&](int&, int& start) { callbackStarts.push_back(start); };
      ASSERT_TRUE(testing::feedMono(node, stream, rate, block));
      node.endOfStream();

      const auto& e = recorder.events;
      ASSERT_EQ(e.size(), 4u) << ::testing::PrintToString(e);
      EXPECT_EQ(e[0], started(e[1].start));
      EXPECT_EQ(e[2], started(e[3].start));
      EXPECT_EQ(callbackStarts, (std::vector<int>{e[0].start, e[2].start}));
      EXPECT_FALSE(e[1].closedAtEnd);
      EXPECT_EQ(e[3], ended(e[3].start, audioEnd(stream.size(), rate), true));
      EXPECT_NEAR(e[1].start, testing::kSpeechFixtureStart, 512);
      EXPECT_NEAR(e[1].end, testing::kSpeechFixtureEnd, 512);
    }
  }
}

struct EndCase {
  const char* name;
  std::uint32_t rate;
  std::size_t frames;               // of the fixture, at `rate`
  std::vector<Event> beforeTheEnd;  // emitted while the audio is fed
  std::vector<Event> byTheEnd;      // emitted by endOfStream
};
void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

constexpr int kStart = testing::kSpeechFixtureStart;
constexpr int kEnd = testing::kSpeechFixtureEnd;

const EndCase kEnds[] = {
    {"SpeechRunningAtTheEndIsClosedThere", 16000, 40000, {started(kStart)}, {ended(kStart, 40000, true)}},
    {"APartialLastFrameIsAnalysed", 16000, 40100, {started(kStart)}, {ended(kStart, 40100, true)}},
    // 120002 frames at 48 kHz are 40000.67 samples at 16 kHz: the nearest is 40001.
    {"ResampledAudioEndsAtItsLengthAt16kHz", 48000, 120002, {started(kStart)}, {ended(kStart, 40001, true)}},
    // The sentence is over and 800 samples of its silence are there: it ends where the silence
    // began, as more silence would have ended it.
    {"ASilenceAlreadyRunningEndsItWhereItBegan", 16000, 66848, {started(kStart)}, {ended(kStart, kEnd)}},
    {"TheWholeFixtureLeavesNothingOpen", 16000, 87040, {started(kStart), ended(kStart, kEnd)}, {}},
    {"NothingFed", 16000, 0, {}, {}},
};

class NodeStreamEnds : public ::testing::TestWithParam<EndCase> {};

TEST_P(NodeStreamEnds, CloseTheOpenSegmentAndLeaveTheNodeIdle) {
  const EndCase& c = GetParam();
  const std::vector<float> audio = head(fixtureAt(c.rate), c.frames);
  SileroVADNode node(KWAnyMap{});
  Recorder recorder(node);
  testing::feedMono(node, audio, c.rate, c.rate / 100);
  EXPECT_EQ(recorder.events, c.beforeTheEnd);
  recorder.events.clear();

  const Result<KWAny> answer = node.callAction("endOfStream", KWAnyMap{});
  ASSERT_TRUE(answer.ok());
  EXPECT_TRUE(answer.value().isEmpty());
  EXPECT_EQ(recorder.events, c.byTheEnd);
  EXPECT_FALSE(node.getModel().getSegmenter().isInSpeech());
  EXPECT_EQ(node.getModel().getProcessedSamples() % 512, 0u);
  EXPECT_GE(static_cast<int>(node.getModel().getProcessedSamples()), audioEnd(audio.size(), c.rate));

  recorder.events.clear();
  node.endOfStream();
  EXPECT_TRUE(recorder.events.empty()) << "a second end has nothing left to close";
}

INSTANTIATE_TEST_SUITE_P(Node, NodeStreamEnds, ::testing::ValuesIn(kEnds),
                         [](const auto& test) { return std::string(test.param.name); });

// After endOfStream the node analyses the next stream as a new node would: the same probability
// for every frame (recurrent state, context and resampler start afresh), the same segments, on a
// timeline that goes on where the padded last frame ended. The first stream ends on a frame
// boundary at 16 kHz, in speech, so that its last frame leaves a context that is not silence.
TEST(NodeStreamEnd, TheNextStreamIsAnalysedAsOnANewNode) {
  for (const std::uint32_t rate : {16000u, 48000u}) {
    SCOPED_TRACE(std::to_string(rate) + " Hz");
    const std::vector<float> sentence = fixtureAt(rate);
    std::vector<float> stream = sentence;  // a closed segment, then one open at the end
    const std::vector<float> cut = head(sentence, std::size_t{40000} * rate / 16000);
    stream.insert(stream.end(), cut.begin(), cut.end());
    const std::size_t block = rate / 100;

    struct Frames {
      std::vector<int> starts;
      std::vector<float> probabilities;
    };
    auto listen = [](SileroVADNode& node, Frames& frames) {
      node.onSpeechProbability = [&frames](int start, float p) {
        frames.starts.push_back(start);
        frames.probabilities.push_back(p);
      };
    };

    SileroVADNode fresh(KWAnyMap{});
    Recorder freshEvents(fresh);
    Frames freshFrames;
    listen(fresh, freshFrames);
    testing::feedMono(fresh, stream, rate, block);
    fresh.endOfStream();

    SileroVADNode reused(KWAnyMap{});
    Recorder reusedEvents(reused);
    Frames first;
    listen(reused, first);
    testing::feedMono(reused, head(sentence, std::size_t{79 * 512} * rate / 16000), rate, block);
    reused.endOfStream();
    ASSERT_EQ(freshEvents.events.size(), 4u);
    // Twice: the second time after a stream whose last frame was padded.
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE("stream " + std::to_string(round + 2));
      const int origin = static_cast<int>(reused.getModel().getProcessedSamples());
      Frames next;
      listen(reused, next);
      const std::size_t eventsBefore = reusedEvents.events.size();
      testing::feedMono(reused, stream, rate, block);
      reused.endOfStream();

      EXPECT_EQ(next.probabilities, freshFrames.probabilities);
      ASSERT_FALSE(next.starts.empty());
      EXPECT_EQ(next.starts.front(), origin) << "the timeline goes on after the padded last frame";
      const std::vector<Event> later(reusedEvents.events.begin() + static_cast<std::ptrdiff_t>(eventsBefore),
                                     reusedEvents.events.end());
      ASSERT_EQ(later.size(), freshEvents.events.size());
      for (std::size_t i = 0; i < later.size(); ++i) {
        Event shifted = freshEvents.events[i];
        shifted.start += origin;
        if (shifted.end >= 0) shifted.end += origin;
        EXPECT_EQ(later[i], shifted) << i;
      }
    }
    EXPECT_EQ(first.starts.back() + 512, first.starts.size() * 512);
  }
}

// A host that hands frames to processFrame itself, without consume: they count whole.
TEST(NodeStreamEnd, FramesHandedToProcessFrameCountTowardsTheEnd) {
  const auto audio = testing::readMono(dataPath("speech_16k.wav"));
  SileroVADNode node(KWAnyMap{});
  Recorder recorder(node);
  for (std::size_t frame = 0; frame < 79; ++frame) {
    AudioBufferStorage<float> storage(1, 512, 16000);
    std::copy_n(audio.begin() + static_cast<std::ptrdiff_t>(frame * 512), 512, storage.channel(0).begin());
    auto view = storage.view();
    node.processFrame(view);
  }
  node.endOfStream();
  EXPECT_EQ(recorder.events, (std::vector<Event>{started(kStart), ended(kStart, 79 * 512, true)}));
}

// What a listener throws leaves endOfStream; the stream is over all the same, and the node takes
// the next one.
TEST(NodeStreamEnd, AListenerThatThrowsOnTheLastEventLeavesTheNodeReady) {
  const auto audio = testing::readMono(dataPath("speech_16k.wav"));
  SileroVADNode node(KWAnyMap{});
  Recorder recorder(node);
  bool thrown = false;
  node.addEventListener("speechEnded", [&](const std::string&, const KWAny&) {
    if (!thrown) {
      thrown = true;
      throw std::runtime_error("listener failed");
    }
  });
  testing::feedMono(node, head(audio, 40000), 16000, 160);
  EXPECT_THROW(node.endOfStream(), std::runtime_error);
  node.endOfStream();
  EXPECT_EQ(recorder.events, (std::vector<Event>{started(kStart), ended(kStart, 40000, true)}));

  recorder.events.clear();
  testing::feedMono(node, audio, 16000, 160);
  node.endOfStream();
  ASSERT_EQ(recorder.events.size(), 2u);
  EXPECT_FALSE(recorder.events[1].closedAtEnd);
  EXPECT_EQ(recorder.events[1].end - recorder.events[1].start, kEnd - kStart);
}

// A listener that throws inside consume makes the resampler drop the rest of that buffer: audio
// the model never heard cannot make the stream end later than what it analysed.
TEST(NodeStreamEnd, AudioDroppedByAThrowDoesNotLengthenTheStream) {
  const auto audio = testing::readMono(dataPath("speech_16k.wav"));
  SileroVADNode node(KWAnyMap{});
  Recorder recorder(node);
  bool thrown = false;
  node.addEventListener("speechStarted", [&](const std::string&, const KWAny&) {
    if (!thrown) {
      thrown = true;
      throw std::runtime_error("listener failed");
    }
  });
  const std::vector<float> cut = head(audio, 40000);
  for (std::size_t offset = 0; offset < cut.size(); offset += 4096) {
    try {
      testing::feedMono(
          node,
          std::vector<float>(cut.begin() + static_cast<std::ptrdiff_t>(offset),
                             cut.begin() + static_cast<std::ptrdiff_t>(std::min(offset + 4096, cut.size()))),
          16000, 4096);
    } catch (const std::runtime_error&) {
    }
  }
  ASSERT_TRUE(thrown);
  node.endOfStream();
  ASSERT_EQ(recorder.events.size(), 2u) << ::testing::PrintToString(recorder.events);
  EXPECT_TRUE(recorder.events[1].closedAtEnd);
  EXPECT_LE(recorder.events[1].end, static_cast<int>(node.getModel().getProcessedSamples()));
  EXPECT_LT(recorder.events[1].end, 40000) << "the dropped samples are not in the stream";
}

}  // namespace
}  // namespace kestrawl::extensions::silerovad
