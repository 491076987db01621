// --speech-pad-ms, --min-speech-ms, --model v5|v6 and the input-rate indices, through the built
// program on the demo recording (six segments at 48 kHz, the fifth 0.576 s long, 0.224 s before
// the sixth) and the speech fixture.
#include <gtest/gtest.h>

#include <sstream>

#include "vad_cli.h"

namespace kestrawl::testing {
namespace {

const std::string& meeting() {
  static const std::string path = dataPath("../../samples/meeting_48k.wav");
  return path;
}
constexpr std::int64_t kMeetingEnd16k = 316972;  // 950916 frames at 48 kHz

nlohmann::json runJson(std::vector<std::string> args) {
  args.insert(args.begin(), {"--format", "json", "--quiet"});
  const ProcessResult run = runVad(args);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  return nlohmann::json::parse(run.out);
}

std::vector<nlohmann::json> jsonLines(const std::string& text) {
  std::vector<nlohmann::json> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
  return out;
}

class SegmentOptions : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { plain = new std::vector<SamplePair>(segmentSamples(runJson({meeting()}))); }
  static void TearDownTestSuite() { delete plain; }
  static std::vector<SamplePair>* plain;
};
std::vector<SamplePair>* SegmentOptions::plain = nullptr;

TEST_F(SegmentOptions, TheDefaultsGiveTheNodesSegments) {
  ASSERT_EQ(plain->size(), 6u);
  EXPECT_EQ(plain->front(), (SamplePair{13312, 52736}));
  EXPECT_EQ((*plain)[4].second - (*plain)[4].first, 9216);  // 0.576 s
}

TEST_F(SegmentOptions, PaddingWidensClampsAndMerges) {
  // 50 ms: every segment wider by 800 samples on each side, none merged.
  std::vector<SamplePair> widened;
  for (const auto& [start, end] : *plain) widened.push_back({start - 800, end + 800});
  EXPECT_EQ(segmentSamples(runJson({"--speech-pad-ms", "50", meeting()})), widened);

  // 150 ms closes the 224 ms gap between the last two.
  const auto merged = segmentSamples(runJson({"--speech-pad-ms", "150", meeting()}));
  ASSERT_EQ(merged.size(), 5u);
  EXPECT_EQ(merged[4], (SamplePair{(*plain)[4].first - 2400, (*plain)[5].second + 2400}));

  // 1 s reaches past both ends of the audio and over every gap shorter than 2 s.
  const nlohmann::json wide = runJson({"--speech-pad-ms", "1000", meeting()});
  EXPECT_EQ(segmentSamples(wide),
            (std::vector<SamplePair>{{0, (*plain)[2].second + 16000}, {(*plain)[3].first - 16000, kMeetingEnd16k}}));
  EXPECT_EQ(wide.at("speechPadMs"), 1000);  // the node got it as well
}

TEST_F(SegmentOptions, MinimumSpeechDropsShortSegmentsBeforePadding) {
  std::vector<SamplePair> kept = *plain;
  kept.erase(kept.begin() + 4);
  EXPECT_EQ(segmentSamples(runJson({"--min-speech-ms", "577", meeting()})), kept);
  EXPECT_EQ(segmentSamples(runJson({"--min-speech-ms", "576", meeting()})), *plain);
  // Dropped before padding: the 150 ms that merged the last two now only widens the sixth.
  const auto both = segmentSamples(runJson({"--min-speech-ms", "577", "--speech-pad-ms", "150", meeting()}));
  ASSERT_EQ(both.size(), 5u);
  EXPECT_EQ(both[4], (SamplePair{(*plain)[5].first - 2400, (*plain)[5].second + 2400}));
}

TEST_F(SegmentOptions, JsonlGivesEachEditedSegmentOnceFinalAndAgreesWithJson) {
  const ProcessResult run =
      runVad({"--format", "jsonl", "--speech-pad-ms", "150", "--min-speech-ms", "100", meeting()});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const auto lines = jsonLines(run.out);
  const auto batch = segmentSamples(runJson({"--speech-pad-ms", "150", meeting()}));
  ASSERT_EQ(lines.size(), 2 * batch.size()) << run.out;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    EXPECT_EQ(lines[2 * i].at("event"), "speechStarted");
    EXPECT_EQ(lines[2 * i].at("startSample"), batch[i].first);
    EXPECT_EQ(lines[2 * i + 1].at("event"), "speechEnded");
    EXPECT_EQ(lines[2 * i + 1].at("startSample"), batch[i].first);
    EXPECT_EQ(lines[2 * i + 1].at("endSample"), batch[i].second);
  }
}

// --max-speech-s cuts speech that runs longer, as the 30 s default does: the meeting's segments
// (up to 2.752 s) split at 2 s, covering the same speech; 30 gives the usual output.
TEST_F(SegmentOptions, MaxSpeechSplitsLongerSegments) {
  const auto split = segmentSamples(runJson({"--max-speech-s", "2", meeting()}));
  EXPECT_GT(split.size(), plain->size());
  std::int64_t speech = 0, plainSpeech = 0;
  for (const auto& [start, end] : split) {
    EXPECT_LE(end - start, 2 * 16000) << start;
    speech += end - start;
  }
  for (const auto& [start, end] : *plain) plainSpeech += end - start;
  EXPECT_EQ(speech, plainSpeech);
  EXPECT_EQ(segmentSamples(runJson({"--max-speech-s", "2", "--speech-pad-ms", "30", meeting()})).size(), split.size());
  EXPECT_EQ(segmentSamples(runJson({"--max-speech-s", "30", meeting()})), *plain);
}

// The limit holds after the padding: the pieces it cut are not merged back, and where they touch
// the padding stops (each keeps the other's side of the cut); a merge that would pass the limit is
// not made either (the last two sentences, 0.224 s apart, would make 2.7 s with 150 ms).
TEST_F(SegmentOptions, NoPaddedOrMergedSegmentPassesTheLimit) {
  for (const char* pad : {"30", "150"}) {
    SCOPED_TRACE(std::string("--speech-pad-ms ") + pad);
    const auto padded = segmentSamples(runJson({"--max-speech-s", "2.5", "--speech-pad-ms", pad, meeting()}));
    for (std::size_t i = 0; i < padded.size(); ++i) {
      EXPECT_LE(padded[i].second - padded[i].first, 40000) << i;
      if (i > 0) {
        EXPECT_LE(padded[i - 1].second, padded[i].first) << i;
      }
    }
  }
  const auto merged = segmentSamples(runJson({"--speech-pad-ms", "150", meeting()}));
  ASSERT_EQ(merged.size(), 5u);  // without the limit the last two merge
  const auto apart = segmentSamples(runJson({"--max-speech-s", "2.5", "--speech-pad-ms", "150", meeting()}));
  ASSERT_GE(apart.size(), 2u);
  const std::int64_t middle = ((*plain)[4].second + (*plain)[5].first) / 2;
  EXPECT_EQ(apart[apart.size() - 2], (SamplePair{(*plain)[4].first - 2400, middle}));
  EXPECT_EQ(apart.back(), (SamplePair{middle, (*plain)[5].second + 2400}));
}

// A threshold below 0.16 still ends speech (the lower threshold is floored at 0.01): the meeting
// gives its sentences, not one segment running to the end.
TEST_F(SegmentOptions, ALowThresholdStillEndsSegments) {
  const nlohmann::json report = runJson({"--threshold", "0.1", meeting()});
  const auto segments = segmentSamples(report);
  EXPECT_GE(segments.size(), 4u);
  for (const auto& segment : report.at("segments")) EXPECT_FALSE(segment.at("closedAtEnd").get<bool>());
}

TEST(ModelChoice, V6ShipsBesideTheProgramAndDiffersFromTheEmbeddedV5) {
  ScratchDir dir;
  const std::string fixture = dataPath("speech_16k.wav");
  const nlohmann::json v6 = runJson({"--model", "v6", "--probabilities", dir.path("v6.csv"), fixture});
  const nlohmann::json v5 = runJson({"--model", "v5", "--probabilities", dir.path("v5.csv"), fixture});
  EXPECT_EQ(v6.at("model"), "v6");
  const std::string file = v6.at("modelFile");
  EXPECT_EQ(file.substr(file.size() - std::string("/share/kestrawl-silero-vad/models/silero_vad_v6.onnx").size()),
            "/share/kestrawl-silero-vad/models/silero_vad_v6.onnx");
  EXPECT_EQ(v5.at("model"), "v5");
  EXPECT_FALSE(v5.contains("modelFile"));
  EXPECT_EQ(segmentSamples(v5), (std::vector<SamplePair>{kFixtureSegment}));
  EXPECT_EQ(segmentSamples(v6).size(), 1u);
  EXPECT_NE(readBytes(dir.path("v6.csv")), readBytes(dir.path("v5.csv")));  // another network ran
}

TEST(ModelChoice, AFileThatIsNotThereIsRefusedByName) {
  const ProcessResult run = runVad({"--model", "v7", dataPath("speech_16k.wav")});
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_NE(run.err.find("--model 'v7': no such file; the choices are v5 (built into the extension), v6 (shipped "
                         "beside it) or an ONNX model file"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(run.out, "");
}

TEST(InputRateIndices, JsonJsonlAndCsvGiveBothTimelines) {
  // The 48 kHz fixture cut at 120002 frames: its segment runs to the end, where 16 kHz rounds up
  // to 40001 and the input index stays at the last frame.
  ScratchDir dir;
  Audio audio = readAudio(dataPath("speech_48k.wav"));
  audio.channels[0].resize(120002);
  writeWav(dir.path("cut48.wav"), audio, true);
  const std::string full = dataPath("speech_48k.wav"), cut = dir.path("cut48.wav");

  const nlohmann::json json = runJson({full, cut});
  const nlohmann::json& closed = json.at(0).at("segments").at(0);
  EXPECT_EQ(closed.at("startSampleInput"), 3 * kFixtureSegment.first);
  EXPECT_EQ(closed.at("endSampleInput"), 3 * kFixtureSegment.second);
  const nlohmann::json& atEnd = json.at(1).at("segments").at(0);
  EXPECT_EQ(atEnd.at("endSample"), 40001);
  EXPECT_EQ(atEnd.at("endSampleInput"), 120002);

  const ProcessResult csv = runVad({"--format", "csv", full});
  EXPECT_NE(csv.out.find(",16896,66048,false,50688,198144\n"), std::string::npos) << csv.out;

  const auto lines = jsonLines(runVad({"--format", "jsonl", full}).out);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].at("startSampleInput"), 3 * lines[0].at("startSample").get<std::int64_t>());
  EXPECT_EQ(lines[1].at("startSampleInput"), 50688);
  EXPECT_EQ(lines[1].at("endSampleInput"), 198144);
}

}  // namespace
}  // namespace kestrawl::testing
