// The same speech reaches the node whatever form the input takes: rate, channel layout, file or
// standard input, container or raw PCM, buffer length. At 16 kHz nothing may change a sample, so
// the segments must equal the node's (fixtures.h) exactly; through the resampler they may move by
// one frame.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "fixtures.h"
#include "vad_cli.h"

namespace kestrawl::testing {
namespace {

constexpr std::int64_t kOneFrame = 512;

struct Invocation {
  std::vector<std::string> args;
  std::string input;  // standard input
};

struct FormCase {
  const char* name;
  std::function<Invocation(const ScratchDir&)> make;
  std::int64_t tolerance;  // samples; 0: exactly the node's segment
  bool speech = true;      // false: the analysed channel is silent
};
void PrintTo(const FormCase& c, std::ostream* os) { *os << c.name; }

Audio stereo(const std::vector<float>& left, const std::vector<float>& right) {
  Audio audio;
  audio.sampleRate = 16000;
  audio.channels = {left, right};
  return audio;
}

const FormCase kForms[] = {
    {"File16k", [](const ScratchDir&) { return Invocation{{dataPath("speech_16k.wav")}, {}}; }, 0},
    {"File48k", [](const ScratchDir&) { return Invocation{{dataPath("speech_48k.wav")}, {}}; }, kOneFrame},
    {"StereoAveraged",
     [](const ScratchDir& dir) {
       const auto mono = toFloat(speechFixtureS16());
       writeWav(dir.path("both.wav"), stereo(mono, mono), true);
       return Invocation{{dir.path("both.wav")}, {}};
     },
     0},
    {"StereoChannel1",
     [](const ScratchDir& dir) {
       const auto mono = toFloat(speechFixtureS16());
       writeWav(dir.path("right.wav"), stereo(std::vector<float>(mono.size()), mono), true);
       return Invocation{{"--channel", "1", dir.path("right.wav")}, {}};
     },
     0},
    {"StereoChannel0IsSilent",
     [](const ScratchDir& dir) {
       const auto mono = toFloat(speechFixtureS16());
       writeWav(dir.path("right.wav"), stereo(std::vector<float>(mono.size()), mono), true);
       return Invocation{{"--channel", "0", dir.path("right.wav")}, {}};
     },
     0, false},
    {"StdinWav", [](const ScratchDir&) { return Invocation{{"-"}, readBytes(dataPath("speech_16k.wav"))}; }, 0},
    {"StdinFlac",
     [](const ScratchDir& dir) {
       writeFlac(dir.path("speech.flac"), speechFixtureS16(), 16000);
       return Invocation{{"-"}, readBytes(dir.path("speech.flac"))};
     },
     0},
    {"StdinRawS16",
     [](const ScratchDir&) { return Invocation{{"--raw-rate", "16000", "-"}, rawS16(speechFixtureS16())}; }, 0},
    {"StdinRawF32",
     [](const ScratchDir&) {
       return Invocation{{"--raw-rate", "16000", "--raw-format", "f32", "-"}, rawF32(toFloat(speechFixtureS16()))};
     },
     0},
    {"RawFileStereo48k",
     [](const ScratchDir& dir) {
       // Interleaved as L R L R: a reader that mixes up frames and samples garbles the speech.
       const auto mono = readMono(dataPath("speech_48k.wav"));
       std::vector<float> interleaved;
       for (const float s : mono) interleaved.insert(interleaved.end(), {s, s});
       writeBytes(dir.path("speech.f32"), rawF32(interleaved));
       return Invocation{{"--raw-rate", "48000", "--raw-channels", "2", "--raw-format", "f32", dir.path("speech.f32")},
                         {}};
     },
     kOneFrame},
    {"LongHostBuffers",
     [](const ScratchDir&) { return Invocation{{"--block-ms", "250", dataPath("speech_16k.wav")}, {}}; }, 0},
};

class InputForms : public ::testing::TestWithParam<FormCase> {};

TEST_P(InputForms, GiveTheNodesSegment) {
  const FormCase& form = GetParam();
  ScratchDir dir;
  Invocation invocation = form.make(dir);
  invocation.args.insert(invocation.args.begin(), {"--format", "json"});
  const ProcessResult run = runVad(invocation.args, invocation.input);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.err, "");  // no progress bar, no log lines when standard error is not a terminal
  const auto segments = segmentSamples(nlohmann::json::parse(run.out));
  if (!form.speech) {
    EXPECT_TRUE(segments.empty());
    return;
  }
  ASSERT_EQ(segments.size(), 1u) << run.out;
  EXPECT_LE(std::llabs(segments[0].first - kSpeechFixtureStart), form.tolerance);
  EXPECT_LE(std::llabs(segments[0].second - kSpeechFixtureEnd), form.tolerance);
}

INSTANTIATE_TEST_SUITE_P(KestrawlVad, InputForms, ::testing::ValuesIn(kForms),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(KestrawlVadJson, DescribesTheInputAndTheSettings) {
  const ProcessResult run = runVad({"--format", "json", "--threshold", "0.6", dataPath("speech_48k.wav")});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const auto report = nlohmann::json::parse(run.out);
  EXPECT_EQ(report.at("file"), dataPath("speech_48k.wav"));
  EXPECT_EQ(report.at("sampleRate"), 48000);
  EXPECT_EQ(report.at("channels"), 1);
  EXPECT_DOUBLE_EQ(report.at("duration").get<double>(), 5.44);
  EXPECT_EQ(report.at("frameSize"), 512);
  EXPECT_DOUBLE_EQ(report.at("threshold").get<double>(), 0.6);
  EXPECT_EQ(report.at("minSilenceDurationMs"), 100);
  EXPECT_EQ(report.at("speechPadMs"), 0);
  EXPECT_EQ(report.at("model"), "embedded");
  for (const auto& s : report.at("segments")) {
    EXPECT_DOUBLE_EQ(s.at("start").get<double>(), s.at("startSample").get<double>() / 16000.0);
    EXPECT_DOUBLE_EQ(s.at("end").get<double>(), s.at("endSample").get<double>() / 16000.0);
    EXPECT_FALSE(s.at("closedAtEnd").get<bool>());
  }
}

TEST(KestrawlVadJson, SeveralFilesGiveAnArrayInInputOrderWithIndicesFromZeroEach) {
  const ProcessResult run =
      runVad({"--format", "json", dataPath("speech_16k.wav"), dataPath("speech_48k.wav"), dataPath("speech_16k.wav")});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const auto reports = nlohmann::json::parse(run.out);
  ASSERT_TRUE(reports.is_array());
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0].at("sampleRate"), 16000);
  EXPECT_EQ(reports[1].at("sampleRate"), 48000);
  // A node per input: the third file repeats the first, so its indices restart at 0.
  EXPECT_EQ(segmentSamples(reports[2]), std::vector<SamplePair>{kFixtureSegment});
  EXPECT_EQ(segmentSamples(reports[0]), std::vector<SamplePair>{kFixtureSegment});
}

// Speech running into the end of the file: the segment the node still has open ends at the end
// of the audio (in 16 kHz samples), not inside the silence added to flush the last frame.
struct OpenEndCase {
  const char* name;
  std::uint32_t rate;
  std::size_t keepFrames;  // the fixture cut mid-sentence
  std::int64_t expectedEnd;
  std::int64_t startTolerance;
  std::vector<std::string> extraArgs = {};
};
void PrintTo(const OpenEndCase& c, std::ostream* os) { *os << c.name; }

class OpenSegmentAtEnd : public ::testing::TestWithParam<OpenEndCase> {};

TEST_P(OpenSegmentAtEnd, IsClosedAtTheEndOfTheAudio) {
  const OpenEndCase& c = GetParam();
  ScratchDir dir;
  Audio audio = readAudio(dataPath(c.rate == 16000 ? "speech_16k.wav" : "speech_48k.wav"));
  audio.channels[0].resize(c.keepFrames);
  writeWav(dir.path("cut.wav"), audio, true);

  std::vector<std::string> args{"--format", "json", dir.path("cut.wav")};
  args.insert(args.end(), c.extraArgs.begin(), c.extraArgs.end());
  const ProcessResult run = runVad(args);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const auto report = nlohmann::json::parse(run.out);
  ASSERT_EQ(report.at("segments").size(), 1u) << run.out;
  const auto& segment = report.at("segments")[0];
  EXPECT_EQ(segment.at("endSample"), c.expectedEnd);
  EXPECT_TRUE(segment.at("closedAtEnd").get<bool>());
  EXPECT_LE(std::llabs(segment.at("startSample").get<std::int64_t>() - kSpeechFixtureStart), c.startTolerance);
}

INSTANTIATE_TEST_SUITE_P(KestrawlVad, OpenSegmentAtEnd,
                         ::testing::Values(OpenEndCase{"At16k", 16000, 40000, 40000, 0},
                                           // 120001 frames at 48 kHz are 40000.33 samples at 16 kHz
                                           OpenEndCase{"At48k", 48000, 120001, 40000, kOneFrame},
                                           // not a whole frame: the partial last frame is analysed
                                           OpenEndCase{"PartialFrame", 16000, 40100, 40100, 0},
                                           // Eight frames per host buffer: only the node knows in
                                           // which one speech began, so the start must be its own.
                                           OpenEndCase{"LongHostBuffers", 16000, 40000, 40000, 0,
                                                       {"--block-ms", "250"}}),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace kestrawl::testing
