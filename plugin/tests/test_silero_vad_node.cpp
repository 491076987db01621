// The node: construction from configuration, the audio path to the events, values and actions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <regex>

#include "alloc_counter.h"
#include "audio_file.h"
#include "embedded_model.h"
#include "fixtures.h"
#include "log_capture.h"
#include "node_feeder.h"
#include "silero_vad_node.h"

namespace kestrawl::extensions::silerovad {
namespace {

using ::testing::Contains;
using testing::dataPath;
using ::testing::ElementsAre;
using testing::LogCapture;
using Level = Logger::Level;
using Line = LogCapture::Line;

// The one line that building a node with an accepted configuration logs. Tests compare whole
// lines, level included.
const Line kLoadingLine{Level::Info, "[SileroVADNode] Loading embedded model file."};

// Builds a node and returns the refusal's message, or an empty string when construction succeeds.
// Only std::runtime_error is caught: a failed conversion throws std::invalid_argument, a logic
// error, which passes through and fails the calling test.
std::string constructionError(const KWAnyMap& config) {
  try {
    SileroVADNode node(config);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

TEST(NodeConstruction, EmptyConfigurationGivesTheDefaults) {
  // Opened before the node, so that it captures what the constructor logs.
  LogCapture log;
  SileroVADNode node(KWAnyMap{});
  EXPECT_THAT(log.lines(), ElementsAre(kLoadingLine));
  EXPECT_EQ(node.getFrameSize(), 512u);
  EXPECT_EQ(node.getFrameDurationMs(), 32u);
  EXPECT_EQ(node.getThreshold(), 0.5f);
  EXPECT_EQ(node.getMinSilenceDurationMs(), 100u);
  EXPECT_EQ(node.getSpeechPadMs(), 0u);
  EXPECT_EQ(node.getSampleRate(), 16000u);
  EXPECT_EQ(node.getDisplayName(), "SileroVADNode");
  EXPECT_EQ(node.getFrameBuffer(), std::vector<float>(512, 0.0f));
  const auto& model = node.getModel();
  EXPECT_EQ(model.getSampleRate(), 16000);
  EXPECT_EQ(model.getWindowSize(), 512);
  EXPECT_EQ(model.getSegmenter().getThreshold(), 0.5f);
  // 100 ms at 16 samples per millisecond.
  EXPECT_EQ(model.getSegmenter().getMinSilenceSamples(), 1600u);
  EXPECT_EQ(model.getSegmenter().getSpeechPadSamples(), 0);
  // An empty path stands for the embedded network.
  EXPECT_EQ(model.getModelPath(), "");
  EXPECT_THAT(node.getEventNames(), ElementsAre("speechStarted", "speechEnded"));
}

TEST(NodeConstruction, EachFrameSize) {
  struct Case {
    int frameSize;
    unsigned durationMs;
  } cases[] = {{512, 32}, {1024, 64}, {1536, 96}};
  for (const auto& c : cases) {
    SileroVADNode node(KWAnyMap{{"frameSize", KWAny(c.frameSize)}});
    EXPECT_EQ(node.getFrameSize(), static_cast<unsigned>(c.frameSize));
    EXPECT_EQ(node.getFrameDurationMs(), c.durationMs);
    EXPECT_EQ(node.getFrameBuffer().size(), static_cast<std::size_t>(c.frameSize));
    EXPECT_EQ(node.getModel().getWindowSize(), c.frameSize);
    // The same 512 + 64 samples for all three sizes: a longer frame is analysed in several
    // windows, not by a wider input.
    EXPECT_EQ(node.getModel().getInputSize(), 576);
    // The 30 s limit is 480000 samples at 16 kHz, less one frame: 479488, 478976 and 478464 for
    // the three sizes.
    EXPECT_EQ(node.getModel().getSegmenter().getMaxSpeechSamples(), 480000.0f - static_cast<float>(c.frameSize));
  }
}

// The size is read as unsigned before it is checked, so -1 appears in the message as 4294967295.
TEST(NodeConstruction, RefusedFrameSizes) {
  struct Case {
    KWAny value;
    const char* message;
  } cases[] = {
      {KWAny(256), "SileroVAD does not support frame size: 256"},
      {KWAny(0), "SileroVAD does not support frame size: 0"},
      {KWAny(2048), "SileroVAD does not support frame size: 2048"},
      {KWAny(-1), "SileroVAD does not support frame size: 4294967295"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    EXPECT_EQ(constructionError(KWAnyMap{{"frameSize", c.value}}), c.message);
    EXPECT_TRUE(log.lines().empty()) << "no model is loaded before the refusal";
  }
}

// Keys are handled in sorted order and a refused frame size ends the walk. "abc" comes before
// "frameSize" and is logged; "modelFilePath" comes after it and is not. Uppercase sorts first,
// which puts "FrameSize" ahead of the others in the third case.
TEST(NodeConstruction, UnknownKeysAreLoggedInKeyOrder) {
  struct Case {
    KWAnyMap config;
    std::string error;
    std::vector<Line> lines;
  } cases[] = {
      {KWAnyMap{{"abc", KWAny(1)}, {"frameSize", KWAny(100)}},
       "SileroVAD does not support frame size: 100",
       {{Level::Error, "[SileroVADNode] Unknown configuration key: abc"}}},
      {KWAnyMap{{"frameSize", KWAny(100)}, {"modelFilePath", KWAny("/x.onnx")}},
       "SileroVAD does not support frame size: 100",
       {}},
      {KWAnyMap{{"sampleRate", KWAny(48000)}, {"FrameSize", KWAny(1024)}, {"modelFilePath", KWAny("/x.onnx")}},
       "",
       {{Level::Error, "[SileroVADNode] Unknown configuration key: FrameSize"},
        {Level::Error, "[SileroVADNode] Unknown configuration key: modelFilePath"},
        {Level::Error, "[SileroVADNode] Unknown configuration key: sampleRate"},
        kLoadingLine}},
  };
  for (const auto& c : cases) {
    LogCapture log;
    EXPECT_EQ(constructionError(c.config), c.error);
    // Equality of the whole list checks the order as well, and that the loading line comes last
    // or, after a refusal, not at all.
    EXPECT_EQ(log.lines(), c.lines);
  }
  // Unknown keys are reported but have no effect: key names are case-sensitive, and the sample
  // rate cannot be configured.
  SileroVADNode node(KWAnyMap{{"sampleRate", KWAny(48000)}, {"FrameSize", KWAny(1024)}});
  EXPECT_EQ(node.getSampleRate(), 16000u);
  EXPECT_EQ(node.getFrameSize(), 512u);
}

TEST(NodeConstruction, ParametersWithinTheirLimitsGoToTheModel) {
  // Finite thresholds outside [0, 1] are accepted without a log line, on both sides of the range.
  for (float t : {1.5f, -0.2f}) {
    LogCapture log;
    SileroVADNode node(
        KWAnyMap{{"threshold", KWAny(t)}, {"minSilenceDurationMs", KWAny(300)}, {"speechPadMs", KWAny(30)}});
    EXPECT_THAT(log.lines(), ElementsAre(kLoadingLine));
    EXPECT_EQ(node.getThreshold(), t);
    EXPECT_EQ(node.getModel().getSegmenter().getThreshold(), t);
    // In samples at 16 kHz: 300 ms is 4800 and 30 ms of padding is 480. The segment limit then
    // loses a frame and the padding on both sides: 480000 - 512 - 2 * 480 = 478528.
    EXPECT_EQ(node.getModel().getSegmenter().getMinSilenceSamples(), 4800u);
    EXPECT_EQ(node.getModel().getSegmenter().getSpeechPadSamples(), 480);
    EXPECT_EQ(node.getModel().getSegmenter().getMaxSpeechSamples(), 478528.0f);
  }
}

TEST(NodeConstruction, TheLargestValuesTheLimitsAllow) {
  struct Case {
    int frameSize, minSilenceMs, padMs;
    std::uint32_t minSilenceSamples;
    // For 512-sample frames, 480000 - 512 - 32 * 14983 leaves 32. One more millisecond of padding
    // takes another 32 and leaves 0, which is no longer positive.
    float maxSpeechSamples;  // 480000 - frame - 2 x 16 x pad: still positive
  } cases[] = {
      {512, 268435455, 14983, 4294967280u, 32.0f},
      {1024, 0, 14967, 0u, 32.0f},
      {1536, 0, 14951, 0u, 32.0f},
  };
  for (const auto& c : cases) {
    SileroVADNode node(KWAnyMap{{"frameSize", KWAny(c.frameSize)},
                                {"minSilenceDurationMs", KWAny(c.minSilenceMs)},
                                {"speechPadMs", KWAny(c.padMs)}});
    // 268435455 * 16 = 4294967280, the largest multiple of 16 that fits in 32 bits; one more
    // millisecond would wrap to 0.
    EXPECT_EQ(node.getModel().getSegmenter().getMinSilenceSamples(), c.minSilenceSamples);
    EXPECT_EQ(node.getModel().getSegmenter().getMaxSpeechSamples(), c.maxSpeechSamples);
    // Ties the published helper to the limit the constructor enforces, so the two cannot drift
    // apart.
    EXPECT_EQ(SileroVADNode::maxSpeechPadMs(static_cast<unsigned>(c.frameSize)), static_cast<unsigned>(c.padMs));
  }
}

// A value the node cannot work with is refused with its name and the limit; nothing is built.
// "maxSpeechDurationS" sets the segmenter's limit as 30 s sets it; without the key nothing changes.
TEST(NodeConstruction, TheSegmentLimitFollowsMaxSpeechDurationS) {
  const struct {
    KWAnyMap config;
    // Seconds times 16000, less a frame and twice the padding: 5 s with 30 ms of padding gives
    // 80000 - 512 - 960 = 78528. The values are whole numbers a float holds exactly, so they are
    // compared with ==.
    float maxSpeechSamples;
  } cases[] = {
      {{}, 479488.0f},
      {{{"maxSpeechDurationS", KWAny(30.0f)}}, 479488.0f},
      {{{"maxSpeechDurationS", KWAny(5.0f)}}, 80000.0f - 512.0f},
      {{{"maxSpeechDurationS", KWAny(5.0f)}, {"speechPadMs", KWAny(30)}}, 80000.0f - 512.0f - 960.0f},
      {{{"maxSpeechDurationS", KWAny(3600.0f)}, {"frameSize", KWAny(1024)}}, 57600000.0f - 1024.0f},
  };
  for (const auto& c : cases) {
    SileroVADNode node(c.config);
    EXPECT_EQ(node.getModel().getSegmenter().getMaxSpeechSamples(), c.maxSpeechSamples);
  }
}

TEST(NodeConstruction, RefusedValues) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // The limits are inclusive, so the table tries values just past them: 14984 where 14983 is
  // allowed, 268435456 where 268435455 is. The padding limit in the message depends on the frame
  // size and on the segment limit in force.
  struct Case {
    KWAnyMap config;
    const char* message;
  } cases[] = {
      {{{"threshold", KWAny(nan)}}, "SileroVADNode threshold must be a finite number, got nan"},
      {{{"threshold", KWAny(inf)}}, "SileroVADNode threshold must be a finite number, got inf"},
      {{{"threshold", KWAny(-static_cast<double>(inf))}}, "SileroVADNode threshold must be a finite number, got -inf"},
      {{{"minSilenceDurationMs", KWAny(268435456)}},
       "SileroVADNode minSilenceDurationMs must be at most 268435455 (its count of 16 kHz samples must fit in 32 "
       "bits), got 268435456"},
      // Read as int: a negative value would wrap to a huge unsigned one.
      {{{"minSilenceDurationMs", KWAny(-1)}}, "SileroVADNode minSilenceDurationMs must not be negative, got -1"},
      {{{"speechPadMs", KWAny(15000)}},
       "SileroVADNode speechPadMs must be between 0 and 14983 for frame size 512 (the 30 s segment limit, less a "
       "frame and twice the padding, must stay positive), got 15000"},
      {{{"speechPadMs", KWAny(14984)}},
       "SileroVADNode speechPadMs must be between 0 and 14983 for frame size 512 "
       "(the 30 s segment limit, less a frame and twice the padding, must stay "
       "positive), got 14984"},
      {{{"frameSize", KWAny(1536)}, {"speechPadMs", KWAny(14952)}},
       "SileroVADNode speechPadMs must be between 0 and 14951 for frame size 1536 (the 30 s segment limit, less a "
       "frame and twice the padding, must stay positive), got 14952"},
      {{{"maxSpeechDurationS", KWAny(0.5f)}},
       "SileroVADNode maxSpeechDurationS must be between 1 and 3600 seconds, got 0.5"},
      {{{"maxSpeechDurationS", KWAny(nan)}},
       "SileroVADNode maxSpeechDurationS must be between 1 and 3600 seconds, got nan"},
      // A shorter limit leaves less room for the padding: (2 × 16000 − 512 − 1) / 32.
      {{{"maxSpeechDurationS", KWAny(2.0f)}, {"speechPadMs", KWAny(984)}},
       "SileroVADNode speechPadMs must be between 0 and 983 for frame size 512 (the 2 s segment limit, less a frame "
       "and twice the padding, must stay positive), got 984"},
      {{{"speechPadMs", KWAny(-30)}},
       "SileroVADNode speechPadMs must be between 0 and 14983 for frame size 512 (the "
       "30 s segment limit, less a frame and twice the padding, must stay positive), "
       "got -30"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    // The whole text is compared, so the key's name, the range and the offending value as printed
    // are all part of what hosts can rely on.
    EXPECT_EQ(constructionError(c.config), c.message);
    EXPECT_TRUE(log.lines().empty()) << "no model is loaded before the refusal";
  }
}

TEST(NodeConstruction, AValueTheConversionRefusesFailsTheConstruction) {
  // Text is not parsed as a number, even when it spells a valid frame size. The exception is the
  // conversion's own, not the std::runtime_error of a value out of range.
  EXPECT_THROW(SileroVADNode(KWAnyMap{{"frameSize", KWAny("512")}}), std::invalid_argument);
  EXPECT_THROW(SileroVADNode(KWAnyMap{{"threshold", KWAny(KWAnyMap{})}}), std::invalid_argument);
}

TEST(NodeConstruction, EventSchemas) {
  SileroVADNode node(KWAnyMap{});
  // The description of "start" is the same map in both events, so it is written once and used in
  // both expected schemas.
  const KWAnyMap start{{"name", KWAny("start")},
                       {"type", KWAny("int")},
                       {"description", KWAny("Sample index of detected speech start.")}};
  const KWAnyMap end{
      {"name", KWAny("end")}, {"type", KWAny("int")}, {"description", KWAny("Sample index of detected speech end.")}};
  const KWAnyMap closedAtEnd{
      {"name", KWAny("closedAtEnd")},
      {"type", KWAny("bool")},
      {"description", KWAny("True when the end of the stream closed the segment at the end of the audio.")}};
  const KWAnyMap cutByLimit{{"name", KWAny("cutByLimit")},
                            {"type", KWAny("bool")},
                            {"description", KWAny("True when the segment limit (maxSpeechDurationS) made this end.")}};
  // Equality of the nested maps covers the key names, the types and the descriptions, and fails on
  // an extra field too.
  EXPECT_EQ(node.getEventSchema("speechStarted"), (KWAnyMap{{"name", KWAny("speechStarted")},
                                                            {"description", KWAny("Emitted when speech is detected.")},
                                                            {"data", KWAny(KWAnyMap{{"start", KWAny(start)}})}}));
  EXPECT_EQ(node.getEventSchema("speechEnded"),
            (KWAnyMap{{"name", KWAny("speechEnded")},
                      {"description", KWAny("Emitted when speech ends.")},
                      {"data", KWAny(KWAnyMap{{"start", KWAny(start)},
                                              {"end", KWAny(end)},
                                              {"closedAtEnd", KWAny(closedAtEnd)},
                                              {"cutByLimit", KWAny(cutByLimit)}})}}));
  EXPECT_FALSE(node.hasEvent("speechProbability")) << "the per-frame event is opt-in";

  SileroVADNode withProbabilities(KWAnyMap{{"speechProbabilityEvents", KWAny(true)}});
  EXPECT_THAT(withProbabilities.getEventNames(), ElementsAre("speechStarted", "speechEnded", "speechProbability"));
  // The payload is a bare float, so the schema gives a type where the other two events have a map
  // of fields under "data".
  EXPECT_EQ(withProbabilities.getEventSchema("speechProbability"),
            (KWAnyMap{{"name", KWAny("speechProbability")},
                      {"description", KWAny("Emitted for every analysed frame with its speech probability.")},
                      {"type", KWAny("float")}}));
}

// ---- audio path -------------------------------------------------------------------------------

TEST(NodeAudio, BusFormats) {
  SileroVADNode node(KWAnyMap{});
  // Opened after the node, so the constructor's loading line is not among the captured ones.
  LogCapture log;
  // A rate other than 16 kHz is accepted here because the node resamples its input; the channel
  // count is what decides.
  EXPECT_TRUE(node.setBusFormat(AudioBusFormat{48000, 1, 480}));
  EXPECT_TRUE(log.lines().empty());
  EXPECT_FALSE(node.setBusFormat(AudioBusFormat{16000, 2, 512}));
  EXPECT_TRUE(node.setBusFormats({AudioBusFormat{16000, 1, 160}}));
  // One line for three calls: the stereo format logged its refusal, and the two mono formats
  // logged nothing.
  EXPECT_THAT(log.lines(), ElementsAre(Line{Level::Error, "SileroVADNode only supports mono audio."}));
}

// A frame handed over directly must be one 16 kHz mono frame of frameSize samples; anything else
// is refused with a message naming what is wrong (one of the faults, when there are several) and
// analyses nothing.
TEST(NodeAudio, WrongFramesAreRefusedAndChangeNothing) {
  const char* const kRate = "SileroVADNode only supports sample rate: 16000";
  const char* const kMono = "SileroVADNode only supports mono audio.";
  const char* const kSize = "SileroVADNode did not receive expected frame size: 512";
  struct Case {
    std::uint32_t rate, channels, frames;
    // Where several things are wrong at once, the test leaves open which check comes first and
    // accepts the message of any of them.
    std::vector<std::string> messages;  // any one of them
  } cases[] = {
      {48000, 1, 512, {kRate}},        {8000, 1, 512, {kRate}},
      {16000, 2, 512, {kMono}},        {16000, 1, 256, {kSize}},
      {16000, 1, 1024, {kSize}},       {16000, 1, 0, {kSize}},
      {48000, 2, 512, {kRate, kMono}}, {48000, 2, 100, {kRate, kMono, kSize}},
  };
  // One node for all the cases, so anything a refused frame left behind would show in a later case
  // as well.
  SileroVADNode node(KWAnyMap{});
  testing::EventLog events(node);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.rate << " Hz, " << c.channels << " channels, " << c.frames << " frames");
    AudioBufferStorage<float> storage(c.channels, c.frames, c.rate);
    // Filled with 0.5 rather than zeros: a refused frame that was copied into the node's buffer
    // would then differ from the silence expected below.
    for (std::uint32_t ch = 0; ch < c.channels; ++ch)
      std::fill(storage.channel(ch).begin(), storage.channel(ch).end(), 0.5f);
    auto view = storage.view();
    try {
      node.processFrame(view);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(c.messages, Contains(std::string(e.what())));
    }
    // Neither counted nor stored: a sample counter that moved would shift the position of later
    // events.
    EXPECT_EQ(node.getModel().getProcessedSamples(), 0u);
    EXPECT_EQ(node.getFrameBuffer(), std::vector<float>(512, 0.0f));
  }
  EXPECT_TRUE(events.names().empty());
}

TEST(NodeAudio, QuietAudioGivesNoEvent) {
  SileroVADNode node(KWAnyMap{});
  testing::EventLog events(node);
  LogCapture log;
  EXPECT_TRUE(testing::feedMono(node, std::vector<float>(16000 * 3, 0.0f), 16000, 160));
  EXPECT_TRUE(events.names().empty());
  EXPECT_TRUE(log.lines().empty());
  // 48000 / 512 is 93.75. The 384 samples left over wait in the partial frame and are not counted
  // until it is full.
  EXPECT_EQ(node.getModel().getProcessedSamples(), 47616u);  // 93 whole frames
}

TEST(NodeAudio, CallbacksRunBeforeEventsAndTheLatencyLineHasItsShape) {
  const auto audio = testing::readMono(dataPath("speech_16k.wav"));
  SileroVADNode node(KWAnyMap{});
  std::vector<std::string> order;
  // Callbacks take references, here to the previous and the new start. This one only reads them,
  // so the events carry the model's own values.
  node.onSpeechStarted = [&](int& previous, int& start) {
    order.push_back("callback started " + std::to_string(previous) + " " + std::to_string(start));
  };
  node.onSpeechEnded = [&](int& start, int& end) {
    order.push_back("callback ended " + std::to_string(start) + " " + std::to_string(end));
  };
  node.addEventListener("speechStarted", [&](const std::string& e, const KWAny& data) {
    const auto& map = data.get<KWAnyMap>();
    // A failed ASSERT leaves the listener, not the test, and then no entry is added, so the count
    // of four below fails as well.
    ASSERT_EQ(map.size(), 1u);
    order.push_back("event " + e + " " + std::to_string(map.at("start").get<int>()));
  });
  node.addEventListener("speechEnded", [&](const std::string& e, const KWAny& data) {
    const auto& map = data.get<KWAnyMap>();
    ASSERT_EQ(map.size(), 4u);
    // The two flags add a suffix only when true, so the plain text expected below also says that
    // this end came from silence and not from the limit or the end of the stream.
    order.push_back("event " + e + " " + std::to_string(map.at("start").get<int>()) + " " +
                    std::to_string(map.at("end").get<int>()) +
                    (map.at("closedAtEnd").get<bool>() ? " closedAtEnd" : "") +
                    (map.at("cutByLimit").get<bool>() ? " cutByLimit" : ""));
  });
  LogCapture log;
  testing::feedMono(node, audio, 16000, 512);

  ASSERT_EQ(order.size(), 4u);
  const std::string start = std::to_string(testing::kSpeechFixtureStart);
  const std::string end = std::to_string(testing::kSpeechFixtureEnd);
  // The callback comes before the event on both boundaries. The first segment has no predecessor,
  // so its previous start is 0.
  EXPECT_THAT(order, ElementsAre("callback started 0 " + start, "event speechStarted " + start,
                                 "callback ended " + start + " " + end, "event speechEnded " + start + " " + end));
  const auto lines = log.lines();
  // One line for the whole run: the end of speech is logged, the start is not.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, Level::Info);
  // The timestamp varies from run to run, so it is matched as a positive integer; start and end
  // must be the exact indices.
  EXPECT_TRUE(std::regex_match(
      lines[0].text,
      std::regex("\\[LATENCY\\]\\[VAD_SPEECH_ENDED\\] timestamp=[1-9][0-9]* start=" + start + " end=" + end)))
      << lines[0].text;
}

TEST(NodeAudio, ACallbackCanChangeWhatTheEventCarries) {
  const auto audio = testing::readMono(dataPath("speech_16k.wav"));
  SileroVADNode node(KWAnyMap{});
  // Written through the reference before the event is built, so the listeners receive 7.
  node.onSpeechStarted = [](int&, int& start) { start = 7; };
  node.onSpeechEnded = [](int& start, int& end) {
    start = 1;
    end = 2;
  };
  testing::EventLog events(node);
  std::vector<int> starts;
  node.addEventListener("speechStarted", [&](const std::string&, const KWAny& data) {
    starts.push_back(data.get<KWAnyMap>().at("start").get<int>());
  });
  LogCapture log;
  // Buffers of 1000 samples do not line up with 512-sample frames, so the node has to collect
  // frames across buffers.
  testing::feedMono(node, audio, 16000, 1000);
  EXPECT_THAT(starts, ElementsAre(7));
  // The start set in onSpeechEnded is the one reported. The 7 written earlier belonged to the
  // start event alone.
  EXPECT_THAT(events.segments(), ElementsAre(testing::SpeechSegment{1, 2}));
  // The latency line is written after the callback too, with the changed indices.
  EXPECT_THAT(log.texts()[0], ::testing::EndsWith(" start=1 end=2"));
}

// The per-frame probability, for hosts that plot or log it: one event per analysed frame (when
// configured) and the callback, in frame order, before the frame's speech events.
TEST(NodeAudio, SpeechProbabilityForEveryFrameWhenAskedFor) {
  const auto audio = testing::readMono(dataPath("speech_16k.wav"));
  SileroVADNode node(KWAnyMap{{"speechProbabilityEvents", KWAny(true)}});
  std::vector<std::string> order;
  std::vector<float> fromEvents;
  std::vector<std::pair<int, float>> fromCallback;
  node.addEventListener("speechProbability", [&](const std::string&, const KWAny& data) {
    // The payload is the float itself, not a map, unlike the two speech events.
    fromEvents.push_back(data.get<float>());
    order.push_back("probability");
  });
  node.onSpeechProbability = [&](int frameStart, float p) { fromCallback.emplace_back(frameStart, p); };
  node.addEventListener("speechStarted", [&](const std::string&, const KWAny&) { order.push_back("started"); });
  std::vector<float> seen;  // the model's probability after each 512-sample buffer
  // One buffer fills one frame exactly, so the model's probability read after each feed is that
  // frame's. A tail under 512 samples is not fed.
  for (std::size_t offset = 0; offset + 512 <= audio.size(); offset += 512) {
    testing::feedMono(node,
                      std::vector<float>(audio.begin() + static_cast<std::ptrdiff_t>(offset),
                                         audio.begin() + static_cast<std::ptrdiff_t>(offset + 512)),
                      16000, 512);
    seen.push_back(node.getModel().getSpeechProbability());
  }

  ASSERT_EQ(fromEvents.size(), audio.size() / 512);
  // Exact equality: the event hands on the model's value unrounded, once per frame and in order.
  EXPECT_EQ(fromEvents, seen);
  ASSERT_EQ(fromCallback.size(), fromEvents.size());
  for (std::size_t k = 0; k < fromCallback.size(); ++k) {
    // The callback gets the index of the frame's first sample, so frame 2 is reported at 1024.
    EXPECT_EQ(fromCallback[k], std::make_pair(static_cast<int>(k * 512), fromEvents[k])) << k;
  }
  // The frame that opened the segment: its probability comes first.
  const auto firstStart = std::find(order.begin(), order.end(), "started");
  ASSERT_NE(firstStart, order.end());
  // The position of "started" equals the number of probabilities before it. A segment starting at
  // 16896 opens in frame 33, and frames 0 to 33 have given 34 of them by then.
  EXPECT_EQ(firstStart - order.begin(), testing::kSpeechFixtureStart / 512 + 1);

  SileroVADNode without(KWAnyMap{});
  // Without the option the event does not exist for this node, so adding a listener throws rather
  // than waiting for something that never comes.
  EXPECT_THROW(without.addEventListener("speechProbability", [](const std::string&, const KWAny&) {}),
               std::invalid_argument);
}

// Full scale is the network's range: the speech fixture at eight times its level reaches the
// network as the same audio clipped to [-1, 1], frame by frame.
TEST(NodeAudio, SamplesBeyondFullScaleReachTheNetworkClipped) {
  std::vector<float> loud = testing::readMono(dataPath("speech_16k.wav"));
  for (float& x : loud) x *= 8.0f;
  std::vector<float> clipped(loud);
  for (float& x : clipped) x = std::clamp(x, -1.0f, 1.0f);
  // Makes sure that the gain really takes some samples past full scale; otherwise the comparison
  // would be between two equal inputs.
  ASSERT_NE(loud, clipped);
  // A new node per call, so that neither run inherits context or state from the other.
  auto probabilities = [](const std::vector<float>& audio) {
    SileroVADNode node(KWAnyMap{});
    std::vector<float> out;
    node.onSpeechProbability = [&](int, float p) { out.push_back(p); };
    testing::feedMono(node, audio, 16000, 512);
    return out;
  };
  // Input at 16 kHz is not converted, so the clipped copy is exactly what the network should see,
  // and the probabilities must be equal bit for bit.
  EXPECT_EQ(probabilities(loud), probabilities(clipped));
}

TEST(NodeAudio, ConsumeAnswersTheResamplersResult) {
  SileroVADNode node(KWAnyMap{});
  AudioBus empty;  // no buffer: the resampler refuses it
  EXPECT_FALSE(node.consume(empty));
  AudioBusArray<1> list;
  // 10 ms at 44.1 kHz is about 160 samples at 16 kHz, well short of a frame. The result says that
  // the buffer was accepted, not that something was analysed.
  std::vector<float> samples(441, 0.0f);
  float* channels[1] = {samples.data()};
  AudioBuffer<float> buffer(channels, 1, 441, 44100);
  list.getBus(0).setBuffer(&buffer);
  EXPECT_TRUE(node.consume(list));
}

// Frames without a speech boundary allocate nothing in the node, with the per-frame probability
// off, or on with a listener and the callback (its payload is a float in a KWAny).
TEST(NodeAudio, SteadyStateAllocatesNothingBeyondTheEngine) {
  if (!testing::AllocationCounter::available()) GTEST_SKIP() << "allocation hooks are off in sanitizer builds";
  // Quiet noise at 48 kHz: frames without a speech boundary, through the resampler.
  std::vector<float> audio(48000 * 4);
  std::uint32_t seed = 1;
  for (auto& x : audio)
    x = static_cast<float>((seed = seed * 1664525u + 1013904223u) >> 8) / 16777216.0f * 0.002f - 0.001f;
  // The first second takes the allocations of first use before counting starts. The other three
  // seconds are copied out here, so that building them is not counted either.
  const std::vector<float> warmUp(audio.begin(), audio.begin() + 48000);
  const std::vector<float> steady(audio.begin() + 48000, audio.end());

  for (const bool probabilities : {false, true}) {
    SCOPED_TRACE(probabilities ? "speechProbability on" : "speechProbability off");
    SileroVADNode node(KWAnyMap{{"speechProbabilityEvents", KWAny(probabilities)}});
    testing::EventLog events(node);
    std::size_t probabilityEvents = 0;
    float sum = 0.0f;
    if (probabilities) {
      node.addEventListener("speechProbability", [&](const std::string&, const KWAny& data) {
        ++probabilityEvents;
        sum += data.get<float>();
      });
      node.onSpeechProbability = [&](int, float p) { sum += p; };
    }
    testing::feedMono(node, warmUp, 48000, 480);
    const auto before = node.getModel().getProcessedSamples();
    const std::size_t eventsBefore = probabilityEvents;
    std::size_t nodeAllocations = 0;
    {
      // Counts within this block only; the total is read before any of the checks below run, since
      // those may allocate.
      testing::AllocationCounter counter;
      testing::feedMono(node, steady, 48000, 480);
      nodeAllocations = counter.count();
    }
    // Three seconds are 48000 samples at 16 kHz, about 93 frames. The count comes from the model's
    // own counter, so the partial frame left by the warm-up needs no separate handling.
    const std::size_t frames = (node.getModel().getProcessedSamples() - before) / 512;
    ASSERT_GT(frames, 90u);
    // Precondition of the measurement: a speech event builds a payload map and would add
    // allocations that are not part of the steady state.
    EXPECT_TRUE(events.names().empty());
    EXPECT_EQ(probabilityEvents - eventsBefore, probabilities ? frames : 0u);

    // What the engine allocates per prediction on its own: the same network with the same
    // declarations, driven directly.
    SileroVADModel bare(16000, 32, 0.5f, 100, 0, kestrawlSileroVadModelData, kestrawlSileroVadModelSize);
    std::vector<float> frame(512, 0.0f);
    // Warmed up like the node, so that first-use allocations do not inflate the allowance it is
    // compared with.
    for (int i = 0; i < 20; ++i) bare.process(frame);
    std::size_t engineAllocations = 0;
    {
      testing::AllocationCounter counter;
      // The same number of predictions as the node made, so the two totals can be compared
      // directly.
      for (std::size_t i = 0; i < frames; ++i) bare.process(frame);
      engineAllocations = counter.count();
    }
    RecordProperty(probabilities ? "allocationsPerFrameWithProbabilities" : "allocationsPerFrame",
                   static_cast<int>(nodeAllocations / frames));
    // Compared as totals, not per frame: the integer division in the message would round away a
    // single allocation in the whole run.
    EXPECT_LE(nodeAllocations, engineAllocations)
        << "per frame: node " << nodeAllocations / frames << ", engine " << engineAllocations / frames;
  }
}

// ---- values and actions -----------------------------------------------------------------------

TEST(NodeValues, ThresholdAndMinimumSilence) {
  SileroVADNode node(KWAnyMap{});
  EXPECT_EQ(node.getValue("modelFilePath").value(), KWAny(std::string()));
  EXPECT_TRUE(node.setValue("threshold", KWAny(0.7f)).ok());
  EXPECT_EQ(node.getValue("threshold").value(), KWAny(0.7f));
  EXPECT_TRUE(node.setValue("minSilenceDurationMs", KWAny(300u)).ok());
  EXPECT_EQ(node.getValue("minSilenceDurationMs").value(), KWAny(300u));
  // Given as int and stored as unsigned: reading it back answers 200u, the type the value has in
  // the node.
  EXPECT_TRUE(node.setValue("minSilenceDurationMs", KWAny(200)).ok());  // converted
  EXPECT_EQ(node.getValue("minSilenceDurationMs").value(), KWAny(200u));

  // The model takes them at the next frame boundary.
  testing::feedMono(node, std::vector<float>(512, 0.0f), 16000, 512);
  EXPECT_EQ(node.getModel().getSegmenter().getThreshold(), 0.7f);
  EXPECT_EQ(node.getModel().getSegmenter().getMinSilenceSamples(), 3200u);
  EXPECT_EQ(node.getModel().getSegmenter().getSplitSilenceSamples(), 1568u);

  // Through setValue a negative number fails in the conversion to unsigned and throws
  // std::out_of_range. At construction the same mistake is a std::runtime_error that names the
  // key.
  EXPECT_THROW(node.setValue("minSilenceDurationMs", KWAny(-5)), std::out_of_range);
  EXPECT_THROW(node.setValue("threshold", KWAny("high")), std::invalid_argument);
  EXPECT_EQ(node.getValue("threshold").value(), KWAny(0.7f));
}

// A refused value leaves everything as it was: the answer of getValue and, after the next frame
// boundary, the model.
TEST(NodeValues, RefusedValuesChangeNothing) {
  struct Case {
    const char* name;
    KWAny value;
    const char* message;
  } cases[] = {
      {"threshold", KWAny(std::numeric_limits<float>::quiet_NaN()),
       "SileroVADNode threshold must be a finite number, got nan"},
      {"threshold", KWAny(std::numeric_limits<double>::infinity()),
       "SileroVADNode threshold must be a finite number, got inf"},
      {"threshold", KWAny(-std::numeric_limits<float>::infinity()),
       "SileroVADNode threshold must be a finite number, got -inf"},
      // 268435456 × 16 is 2^32: it would wrap to 0 samples, a minimum silence of nothing.
      {"minSilenceDurationMs", KWAny(268435456u),
       "SileroVADNode minSilenceDurationMs must be at most 268435455 (its count of 16 kHz samples must fit in 32 "
       "bits), got 268435456"},
      {"minSilenceDurationMs", KWAny(4294967295u),
       "SileroVADNode minSilenceDurationMs must be at most 268435455 (its count of 16 kHz samples must fit in 32 "
       "bits), got 4294967295"},
  };
  // Values other than the defaults of 0.5 and 100, so that a refusal which reset them would be
  // noticed.
  SileroVADNode node(KWAnyMap{{"threshold", KWAny(0.6f)}, {"minSilenceDurationMs", KWAny(300)}});
  for (const auto& c : cases) {
    try {
      node.setValue(c.name, c.value);
      ADD_FAILURE() << c.message;
    } catch (const std::runtime_error& e) {
      // The same texts as at construction, so a host sees one wording whichever way the value
      // arrives.
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  EXPECT_EQ(node.getValue("threshold").value(), KWAny(0.6f));
  EXPECT_EQ(node.getValue("minSilenceDurationMs").value(), KWAny(300u));
  // A refused value could still sit waiting for the next frame; passing a boundary shows that
  // nothing was left pending.
  testing::feedMono(node, std::vector<float>(512, 0.0f), 16000, 512);
  EXPECT_EQ(node.getModel().getSegmenter().getThreshold(), 0.6f);
  EXPECT_EQ(node.getModel().getSegmenter().getMinSilenceSamples(), 4800u);

  // The limit itself is allowed: 268435455 * 16 = 4294967280, which is 2^32 - 16.
  EXPECT_TRUE(node.setValue("minSilenceDurationMs", KWAny(SileroVADNode::kMaxMinSilenceDurationMs)).ok());
  testing::feedMono(node, std::vector<float>(512, 0.0f), 16000, 512);
  EXPECT_EQ(node.getModel().getSegmenter().getMinSilenceSamples(), 4294967280u);
}

// Thresholds outside [0, 1] are taken as given, with what follows from them: above 1 nothing is
// ever speech; at or below 0 nothing is ever silence, so the segment runs until the stream ends.
// A threshold below 0.16 still ends speech: the lower threshold is floored at 0.01.
TEST(NodeValues, ThresholdsOutsideZeroToOneAreTakenAsGiven) {
  const auto audio = testing::readMono(dataPath("speech_16k.wav"));
  std::vector<float> stream(audio);
  // Two seconds are far more than the 100 ms minimum silence, so a segment still open after them
  // is one that silence does not end.
  stream.insert(stream.end(), 16000 * 2, 0.0f);  // two seconds of digital silence after it
  struct Case {
    // Some thresholds are tried on both routes, the configuration and setValue, which must give
    // the same segments.
    bool throughSetValue;
    float threshold;
    std::size_t segments;
    bool runsToTheEnd;
  } cases[] = {
      {false, 1.5f, 0, false}, {true, 1.5f, 0, false}, {false, 0.1f, 1, false}, {true, 0.1f, 1, false},
      {true, -0.2f, 1, true},  {false, 0.0f, 1, true}, {false, 0.5f, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.threshold) + (c.throughSetValue ? " through setValue" : " at creation"));
    SileroVADNode node(c.throughSetValue ? KWAnyMap{} : KWAnyMap{{"threshold", KWAny(c.threshold)}});
    if (c.throughSetValue) {
      EXPECT_TRUE(node.setValue("threshold", KWAny(c.threshold)).ok());
    }
    EXPECT_EQ(node.getValue("threshold").value(), KWAny(c.threshold));
    std::vector<bool> closedAtEnd;
    std::vector<int> ends;
    node.addEventListener("speechEnded", [&](const std::string&, const KWAny& data) {
      closedAtEnd.push_back(data.get<KWAnyMap>().at("closedAtEnd").get<bool>());
      ends.push_back(data.get<KWAnyMap>().at("end").get<int>());
    });
    testing::feedMono(node, stream, 16000, 160);
    // Closes a segment that is still open; without this call a threshold at or below 0 would give
    // no speechEnded at all.
    node.endOfStream();
    // Stops the test on a mismatch, because the checks below read element 0.
    ASSERT_EQ(closedAtEnd.size(), c.segments);
    if (c.segments > 0) {
      EXPECT_EQ(closedAtEnd[0], c.runsToTheEnd);
      if (c.runsToTheEnd) {
        // The segment ends at the last sample fed, not at a frame boundary, so the end is compared
        // with the stream's own length.
        EXPECT_EQ(ends[0], static_cast<int>(stream.size()));
      }
    }
  }
}

// "cutByLimit" says which ends the segment limit made: the speech fixture runs 3.07 s without a
// pause, so a 1 s limit cuts it three times; a stream that stops inside the speech ends it there.
TEST(NodeAudio, SpeechEndedSaysWhetherTheLimitMadeTheEnd) {
  const auto audio = testing::readMono(dataPath("speech_16k.wav"));
  struct Case {
    const char* name;
    KWAnyMap config;
    // How many samples of the fixture are fed. 40000 is 2.5 s: speech begins at 16896, so the 1 s
    // limit has cut once and a second segment is open when the stream stops.
    std::size_t frames;
    std::vector<bool> cutByLimit;  // per speechEnded
  } cases[] = {
      {"no limit reached", {}, audio.size(), {false}},
      // The last 96 ms burst is too short to end on silence (under 250 ms): the limit closes it.
      {"a 1 s limit", {{"maxSpeechDurationS", KWAny(1.0f)}}, audio.size(), {true, true, true, true}},
      {"a 1 s limit, the stream ended inside the speech", {{"maxSpeechDurationS", KWAny(1.0f)}}, 40000, {true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SileroVADNode node(c.config);
    std::vector<bool> cut;
    node.addEventListener("speechEnded", [&](const std::string&, const KWAny& data) {
      cut.push_back(data.get<KWAnyMap>().at("cutByLimit").get<bool>());
    });
    // Fed as a prefix, so endOfStream below comes either after the sentence's closing silence or
    // in the middle of speech.
    testing::feedMono(node, std::vector<float>(audio.begin(), audio.begin() + static_cast<std::ptrdiff_t>(c.frames)),
                      16000, 160);
    node.endOfStream();
    // Compares the number of ends as well as their flags, in order.
    EXPECT_EQ(cut, c.cutByLimit);
  }
}

// "earliestNextStart", read before and after every buffer and inside the listeners: it never goes
// back, never runs ahead of the audio fed, and no later speechEnded starts before it. With no
// segment open it trails the audio fed by no more than the node holds back (the partial frame and
// the resampler's delay: under a frame and 16 ms); at an end the limit made, with the speech going
// on from a pause (no speechStarted for it), it is where that speech resumed. Material: the
// fixture's first 3.2 s of speech four times, 0.2 s pauses between, which a minimum silence of
// 500 ms does not end: a 5 s limit cuts at pauses.
TEST(NodeValues, EarliestNextStartBoundsEveryLaterSegment) {
  struct Case {
    const char* name;
    const char* file;
    KWAnyMap config;
    bool continues;  // the limit cuts at a pause and the speech goes on
    // Repeats the frame size set in config, because the bound on how far the value may trail
    // depends on it.
    int frameSize = 512;
  } cases[] = {
      {"defaults, 16 kHz", "speech_16k.wav", {}, false},
      {"cut at pauses, 16 kHz",
       "speech_16k.wav",
       {{"maxSpeechDurationS", KWAny(5.0f)}, {"minSilenceDurationMs", KWAny(500)}},
       true},
      {"cut at pauses, 48 kHz, padded",
       "speech_48k.wav",
       {{"maxSpeechDurationS", KWAny(5.0f)}, {"minSilenceDurationMs", KWAny(500)}, {"speechPadMs", KWAny(30)}},
       true},
      {"cut at pauses, the 8 kHz branch, 1536-sample frames",
       "speech_16k.wav",
       {{"maxSpeechDurationS", KWAny(5.0f)},
        {"minSilenceDurationMs", KWAny(500)},
        {"analysisRate", KWAny(8000)},
        {"frameSize", KWAny(1536)}},
       true,
       1536},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint32_t rate = 0;
    const auto speech = testing::readMono(dataPath(c.file), &rate);
    // 3.2 s and 0.2 s in samples of the file's own rate: 51200 and 3200 at 16 kHz, 153600 and 9600
    // at 48 kHz.
    const std::size_t phrase = rate * 16 / 5, pause = rate / 5;
    std::vector<float> stream(pause, 0.0f);
    for (int i = 0; i < 4; ++i) {
      // Skips the fixture's first second, which is silence, so the pauses between phrases stay
      // close to the 0.2 s put in here.
      stream.insert(stream.end(), speech.begin() + rate, speech.begin() + rate + static_cast<std::ptrdiff_t>(phrase));
      stream.insert(stream.end(), pause, 0.0f);
    }
    // A final second of silence, longer than the 500 ms minimum, so the last segment can end
    // before the stream does.
    stream.insert(stream.end(), rate, 0.0f);

    SileroVADNode node(c.config);
    // Asks the node at the moment of the call, so it can also be used inside the listeners, while
    // a buffer is being processed.
    const auto value = [&node] { return node.getValue("earliestNextStart").value().get<int>(); };
    // The value as of the last buffer. No event during the next buffer may report a start below
    // it.
    int floor = value();
    EXPECT_EQ(floor, 0);
    bool open = false;
    int continuationStart = -1;  // the value inside a limit's end
    int continuations = 0;
    node.addEventListener("speechStarted", [&](const std::string&, const KWAny& data) {
      EXPECT_GE(data.get<KWAnyMap>().at("start").get<int>(), floor);
      // While a segment is open the value is that segment's own start, already when speechStarted
      // is delivered.
      EXPECT_EQ(value(), data.get<KWAnyMap>().at("start").get<int>());
      open = true;
      continuationStart = -1;
    });
    node.addEventListener("speechEnded", [&](const std::string&, const KWAny& data) {
      const auto& payload = data.get<KWAnyMap>();
      const int start = payload.at("start").get<int>();
      EXPECT_GE(start, floor);
      // An end with no start before it belongs to a segment that went on after a cut. If no cut
      // announced it, continuationStart is -1 and the comparison fails.
      if (!open) {
        EXPECT_EQ(start, continuationStart) << "a continued segment starts where the value said";
        ++continuations;
      }
      open = false;
      // Read inside the listener, at the cut itself: this is where the continued segment must be
      // found to start when it ends. After any other end, -1 says that none is expected.
      continuationStart = payload.at("cutByLimit").get<bool>() ? value() : -1;
      EXPECT_GE(value(), payload.at("end").get<int>());
    });
    std::int64_t fed = 0;
    const std::size_t block = rate / 100;
    for (std::size_t offset = 0; offset < stream.size(); offset += block) {
      const std::size_t count = std::min(block, stream.size() - offset);
      testing::feedMono(node,
                        std::vector<float>(stream.begin() + static_cast<std::ptrdiff_t>(offset),
                                           stream.begin() + static_cast<std::ptrdiff_t>(offset + count)),
                        rate, count);
      fed += static_cast<std::int64_t>(count);
      const int now = value();
      EXPECT_GE(now, floor) << "at " << fed;
      // Indices are in 16 kHz samples, so the audio fed is converted before comparing: 480 samples
      // at 48 kHz count as 160. Multiplying first keeps the division from losing samples.
      const std::int64_t fed16k = fed * 16000 / rate;
      EXPECT_LE(now, fed16k) << "at " << fed;
      // The bound holds with nothing open and no continuation pending. Otherwise the value stays
      // at the segment's start while the audio runs on, and the distance may grow.
      if (!open && continuationStart < 0) {
        // With 512-sample frames the value is less than 768 samples behind: a partial frame of at
        // most 511 and up to 256, or 16 ms, for the resampler.
        EXPECT_LT(fed16k - now, c.frameSize + 256) << "at " << fed;
      }
      // Raised only after the checks, so the listeners compare against what the host could read
      // before the buffer was fed.
      floor = now;
    }
    node.endOfStream();
    EXPECT_GE(value(), floor);
    // Makes sure that the cases meant to cut at a pause really did, and that the default case
    // never continued a segment.
    EXPECT_EQ(continuations > 0, c.continues);
    // A stream that stops inside speech: its end closes the segment, and nothing is open after it.
    const std::vector<float> cutShort(speech.begin(), speech.begin() + static_cast<std::ptrdiff_t>(rate * 5 / 2));
    testing::feedMono(node, cutShort, rate, block);
    node.endOfStream();
    // Positions run on after endOfStream instead of starting again at 0, so the bound adds both
    // streams. fed does not include cutShort, which is why its size is added here.
    EXPECT_GE(value(), (fed + static_cast<std::int64_t>(cutShort.size())) * 16000 / rate);
  }
}

TEST(NodeValues, OtherNamesGoToTheBase) {
  SileroVADNode node(KWAnyMap{});
  // An unknown name is answered with an error, not an exception. Names are case-sensitive, and the
  // frame size is fixed once the node is built.
  EXPECT_EQ(node.setValue("Threshold", KWAny(0.1f)).error(), "unknown value: Threshold");
  EXPECT_EQ(node.setValue("frameSize", KWAny(1024)).error(), "unknown value: frameSize");
  // A known name that can be read but not set: this throws, unlike the unknown names around it.
  EXPECT_THROW(node.setValue("earliestNextStart", KWAny(0)), std::runtime_error);
  EXPECT_EQ(node.getValue("speechPadMs").error(), "unknown value: speechPadMs");
  EXPECT_EQ(node.callAction("reload", KWAnyMap{}).error(), "unknown action: reload");
  // The value offered under "Threshold" has not reached the real threshold.
  EXPECT_EQ(node.getThreshold(), 0.5f);
}

TEST(NodeValues, ModelFilePathAndTheLoadModelAction) {
  const std::string v6 = std::string(KESTRAWL_MODEL_V6);
  const std::string missing = dataPath("no-such-model.onnx");
  SileroVADNode node(KWAnyMap{});
  {
    LogCapture log;
    try {
      node.setValue("modelFilePath", KWAny(missing));
      // Reached only if the missing file was accepted. FAIL ends the test here.
      FAIL();
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), "SileroVADNode model file does not exist: " + missing);
    }
    EXPECT_THAT(log.lines(), ElementsAre(Line{Level::Error, "[SileroVADNode] Model file does not exist: " + missing}));
    // The path is taken over only after the check, so the node still answers with the embedded
    // network's empty path.
    EXPECT_EQ(node.getValue("modelFilePath").value(), KWAny(std::string()));
  }
  {
    LogCapture log;
    EXPECT_TRUE(node.setValue("modelFilePath", KWAny(v6)).ok());
    EXPECT_THAT(log.lines(), ElementsAre(Line{Level::Info, "[SileroVADNode] Setting model file path: " + v6}));
    EXPECT_EQ(node.getValue("modelFilePath").value(), KWAny(v6));
  }
  // The new path is answered at once; the model itself is looked at after one whole frame has
  // passed.
  testing::feedMono(node, std::vector<float>(512, 0.0f), 16000, 512);
  EXPECT_EQ(node.getModel().getModelPath(), v6);

  const std::string v5 = std::string(KESTRAWL_MODEL_V5);
  auto answer = node.callAction("loadModel", KWAnyMap{{"modelPath", KWAny(v5)}});
  EXPECT_TRUE(answer.ok());
  // Success is an empty map: the action has nothing to report beyond having worked.
  EXPECT_TRUE(answer.value().isEmpty());
  EXPECT_EQ(node.getValue("modelFilePath").value(), KWAny(v5));
  // The path argument is required, and leaving it out is a std::out_of_range, whereas a path that
  // does not exist is a std::runtime_error.
  EXPECT_THROW(node.callAction("loadModel", KWAnyMap{}), std::out_of_range);
  EXPECT_THROW(node.callAction("loadModel", KWAnyMap{{"modelPath", KWAny(missing)}}), std::runtime_error);
  // Two failed calls later the path is still that of the last successful load.
  EXPECT_EQ(node.getValue("modelFilePath").value(), KWAny(v5));
}

TEST(NodeValues, AFailedReloadChangesNothing) {
  const auto audio = testing::readMono(dataPath("speech_16k.wav"));
  const auto dir = std::filesystem::temp_directory_path() / ("silero-node-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto corrupt = (dir / "corrupt.onnx").string();
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // node tries it.
  std::ofstream(corrupt) << "garbage";

  // Both get the same audio in the same buffers; only node is given the bad paths, so any
  // difference comes from them.
  SileroVADNode reference(KWAnyMap{}), node(KWAnyMap{});
  testing::EventLog expected(reference), seen(node);
  // The failed loads fall between the halves, so context, network state and segmentation have to
  // carry over the gap.
  const std::size_t half = audio.size() / 2;
  const std::vector<float> first(audio.begin(), audio.begin() + static_cast<std::ptrdiff_t>(half));
  const std::vector<float> second(audio.begin() + static_cast<std::ptrdiff_t>(half), audio.end());
  testing::feedMono(reference, first, 16000, 320);
  testing::feedMono(node, first, 16000, 320);
  for (const std::string& bad : {dir.string(), corrupt}) {
    EXPECT_THROW(node.setValue("modelFilePath", KWAny(bad)), std::runtime_error) << bad;
    EXPECT_EQ(node.getValue("modelFilePath").value(), KWAny(std::string()));
  }
  testing::feedMono(reference, second, 16000, 320);
  testing::feedMono(node, second, 16000, 320);
  EXPECT_EQ(node.getModel().getSpeechProbability(), reference.getModel().getSpeechProbability());
  EXPECT_EQ(seen.segments(), expected.segments());
  // Guards the comparison above, which two empty lists would also satisfy.
  EXPECT_EQ(seen.segments().size(), 1u);
  std::filesystem::remove_all(dir);
}

TEST(NodeValues, AReloadWhileStreamingChangesLaterProbabilities) {
  const auto audio = testing::readMono(dataPath("speech_16k.wav"));
  SileroVADNode v5(KWAnyMap{}), switched(KWAnyMap{});
  // 20096 samples are 39 whole frames and 128 samples over, so the switch happens with a partial
  // frame waiting.
  const std::vector<float> head(audio.begin(), audio.begin() + 16000 + 512 * 8);
  testing::feedMono(v5, head, 16000, 160);
  testing::feedMono(switched, head, 16000, 160);
  // Both must agree before the switch, or a difference after it would prove nothing.
  ASSERT_EQ(switched.getModel().getSpeechProbability(), v5.getModel().getSpeechProbability());
  switched.setValue("modelFilePath", KWAny(std::string(KESTRAWL_MODEL_V6)));
  // 512 more samples complete frame 40 with the first 384 and leave 128 again, so exactly one
  // frame is analysed by the new network.
  const std::vector<float> next(audio.begin() + static_cast<std::ptrdiff_t>(head.size()),
                                audio.begin() + static_cast<std::ptrdiff_t>(head.size()) + 512);
  testing::feedMono(v5, next, 16000, 512);
  testing::feedMono(switched, next, 16000, 512);
  EXPECT_NE(switched.getModel().getSpeechProbability(), v5.getModel().getSpeechProbability());
  // Changing the network does not restart the count, so event positions stay on the same timeline.
  EXPECT_EQ(switched.getModel().getProcessedSamples(), v5.getModel().getProcessedSamples());
}

}  // namespace
}  // namespace kestrawl::extensions::silerovad
