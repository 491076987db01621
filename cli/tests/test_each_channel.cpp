// --each-channel on a two-party call: channel 0 speaks the fixture's sentence at 1.056 s, channel 1
// the same sentence 3.008 s (94 frames) later, so the two segments overlap by 64 ms. Every
// format names each segment's channel, the edits stay within a channel, and the files written
// follow the channels.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "vad_cli.h"

namespace kestrawl::testing {
namespace {

constexpr std::int64_t kShift = 94 * 512;

class EachChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    const Audio speech = readAudio(dataPath("speech_16k.wav"));
    call.sampleRate = 16000;
    call.channels.assign(2, std::vector<float>(speech.frames() + kShift, 0.0f));
    for (std::size_t i = 0; i < speech.frames(); ++i) {
      call.channels[0][i] = speech.channels[0][i];
      call.channels[1][i + kShift] = speech.channels[0][i];
    }
    writeWav(input = dir.path("call.wav"), call, true);
  }

  ProcessResult run(std::vector<std::string> args) {
    args.insert(args.begin(), {"--quiet", "--each-channel"});
    args.push_back(input);
    ProcessResult result = runVad(args);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    return result;
  }

  ScratchDir dir;
  Audio call;
  std::string input;
};

TEST_F(EachChannel, EveryFormatNamesTheChannel) {
  const nlohmann::json json = nlohmann::json::parse(run({"--format", "json"}).out);
  ASSERT_EQ(json.at("segments").size(), 2u);
  const std::int64_t expected[2][2] = {{16896, 66048}, {16896 + kShift, 66048 + kShift}};
  for (int c = 0; c < 2; ++c) {
    EXPECT_EQ(json["segments"][c].at("channel"), c);
    EXPECT_EQ(json["segments"][c].at("startSample"), expected[c][0]);
    EXPECT_EQ(json["segments"][c].at("endSample"), expected[c][1]);
  }

  const auto csv = lines(run({"--format", "csv"}).out);
  ASSERT_EQ(csv.size(), 3u);
  EXPECT_EQ(csv[0].substr(csv[0].rfind(',')), ",channel");
  EXPECT_EQ(csv[1].substr(csv[1].rfind(',')), ",0");
  EXPECT_EQ(csv[2].substr(csv[2].rfind(',')), ",1");

  EXPECT_EQ(run({"--format", "rttm"}).out,
            "SPEAKER call 1 1.056 3.072 <NA> <NA> speech <NA> <NA>\n"
            "SPEAKER call 2 4.064 3.072 <NA> <NA> speech <NA> <NA>\n");
  EXPECT_EQ(run({"--format", "audacity"}).out, "1.056000\t4.128000\tspeech ch 0\n4.064000\t7.136000\tspeech ch 1\n");

  const auto text = lines(run({}).out);
  ASSERT_GE(text.size(), 3u);
  EXPECT_EQ(text[0], "     #   ch      start        end   duration");
  EXPECT_EQ(text[2], "     2    1      4.064      7.136      3.072");

  const auto jsonl = lines(run({"--format", "jsonl"}).out);
  ASSERT_EQ(jsonl.size(), 4u);
  std::vector<int> channels;
  for (const auto& l : jsonl) channels.push_back(nlohmann::json::parse(l).at("channel"));
  EXPECT_EQ(channels, (std::vector<int>{0, 1, 0, 1}));  // as they happen: both start before either ends
}

TEST_F(EachChannel, WithoutItTheFormatsStayAsTheyWere) {
  const ProcessResult mix = runVad({"--quiet", "--format", "json", input});
  EXPECT_EQ(mix.out.find("channel\""), std::string::npos) << mix.out;
  const ProcessResult both = runVad({"--quiet", "--each-channel", "--channel", "1", input});
  EXPECT_EQ(both.exitCode, 2);
  EXPECT_NE(both.err.find("excludes"), std::string::npos) << both.err;
}

TEST_F(EachChannel, PaddingAndMinimumSpeechStayWithinAChannel) {
  // 1 s of padding makes the two segments overlap by 2 s; they stay one per channel.
  const nlohmann::json json = nlohmann::json::parse(run({"--format", "json", "--speech-pad-ms", "1000"}).out);
  ASSERT_EQ(json.at("segments").size(), 2u) << json.dump();
  EXPECT_EQ(json["segments"][0].at("startSample"), 16896 - 16000);
  EXPECT_EQ(json["segments"][1].at("endSample"), 66048 + kShift + 16000);
  EXPECT_EQ(json["segments"][1].at("channel"), 1);
}

TEST_F(EachChannel, ProbabilitiesPlotAndSummaryFollowTheChannels) {
  const std::string csv = dir.path("p.csv"), svg = dir.path("p.svg");
  const ProcessResult result = run({"--summary", "--probabilities", csv, "--plot", svg});
  const auto rows = lines(readBytes(csv));
  const std::size_t frames = (call.frames() + 511) / 512;
  ASSERT_EQ(rows.size(), 1 + 2 * frames);
  EXPECT_EQ(rows[0], "file,frame,startSample,time,probability,speech,channel");
  // Frame 40 (1.28 s): channel 0 speaks, channel 1 does not.
  EXPECT_EQ(rows[1 + 2 * 40].substr(rows[1 + 2 * 40].size() - 4), ",1,0");
  EXPECT_EQ(rows[2 + 2 * 40].substr(rows[2 + 2 * 40].size() - 4), ",0,1");
  const std::string picture = readBytes(svg);
  EXPECT_NE(picture.find(">channel 0</text>"), std::string::npos);
  EXPECT_NE(picture.find(">channel 1</text>"), std::string::npos);
  // The speech time of the summary is the time anyone speaks: 1.056 to 7.136 s.
  EXPECT_NE(result.out.find("8.448       6.080"), std::string::npos) << result.out;
}

TEST_F(EachChannel, SplitFilesNameTheirChannelAndOverlapsAreCutWhole) {
  const std::string out = dir.path("split");
  run({"--split-dir", out, "--write-speech", dir.path("speech.wav")});
  const Audio second = readAudio(out + "/call-002-ch1-4.064s.wav");
  ASSERT_EQ(second.frames(), static_cast<std::size_t>(66048 - 16896));
  ASSERT_EQ(second.channels.size(), 2u);
  for (std::size_t i = 0; i < second.frames(); i += 101)
    ASSERT_EQ(second.channels[1][i], call.channels[1][16896 + kShift + i]) << i;
  EXPECT_EQ(readAudio(out + "/call-001-ch0-1.056s.wav").frames(), static_cast<std::size_t>(66048 - 16896));
  // --write-speech takes the union: speech on either channel, once.
  EXPECT_EQ(readAudio(dir.path("speech.wav")).frames(), static_cast<std::size_t>(66048 + kShift - 16896));
}

}  // namespace
}  // namespace kestrawl::testing
