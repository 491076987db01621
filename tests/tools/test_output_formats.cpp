// Every output format carries the same segments, in a shape its consumers parse: two inputs, one
// with a closed segment (the fixture) and one whose segment runs to the end (the fixture cut at
// 40000 samples).
#include <gtest/gtest.h>

#include <sstream>

#include "fixtures.h"
#include "vad_cli.h"

namespace kestrawl::testing {
namespace {

// Each test runs the program once in one format over the same two files and compares what it
// prints with fixed values. The fixture prepares the shortened file, run() makes the call, and the
// small text helpers cut the output into lines and fields. The expected times are 16 kHz sample
// indices divided by 16000: 16896 is 1.056 s, 66048 is 4.128 s and 40000 is 2.5 s.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Quotes have no meaning here, so a field with the separator inside would be cut in two. An empty
// field at the very end is dropped: "a,b," gives two fields.
std::vector<std::string> split(const std::string& line, char separator) {
  std::vector<std::string> out;
  std::string field;
  std::istringstream in(line);
  while (std::getline(in, field, separator)) out.push_back(field);
  return out;
}

// Runs of blanks count as one separator, so column padding does not affect the comparison.
std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

class OutputFormats : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so the cut file is written afresh every
  // time. The cut at 40000 falls between the segment's start, 16896, and its end, 66048, which
  // leaves the segment open when the audio stops.
  void SetUp() override {
    Audio audio = readAudio(dataPath("speech_16k.wav"));
    audio.channels[0].resize(40000);
    writeWav(dir.path("cut.wav"), audio, true);
    full = dataPath("speech_16k.wav");
    cut = dir.path("cut.wav");
  }

  ProcessResult run(const std::string& format) {
    ProcessResult result = runVad({"--format", format, full, cut});
    // EXPECT is needed because the ASSERT macros return without a value and do not compile in a
    // function that returns one.
    EXPECT_EQ(result.exitCode, 0) << result.err;
    return result;
  }

  ScratchDir dir;
  std::string full, cut;
};

TEST_F(OutputFormats, CsvHasOneRowPerSegmentWithNineColumns) {
  const auto rows = lines(run("csv").out);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], "file,index,start,end,startSample,endSample,closedAtEnd,startSampleInput,endSampleInput");
  // The last two columns repeat the sample indices because both inputs already run at 16 kHz.
  const std::vector<std::string> expected[] = {
      {full, "1", "1.056000", "4.128000", "16896", "66048", "false", "16896", "66048"},
      {cut, "1", "1.056000", "2.500000", "16896", "40000", "true", "16896", "40000"},
  };
  EXPECT_EQ(split(rows[1], ','), expected[0]);
  EXPECT_EQ(split(rows[2], ','), expected[1]);
}

TEST_F(OutputFormats, RttmHasTheTenNistFieldsWithOnsetAndDuration) {
  const auto rows = lines(run("rttm").out);
  ASSERT_EQ(rows.size(), 2u);
  // The fifth field is a duration, not an end time: 4.128 - 1.056 = 3.072 and 2.500 - 1.056 =
  // 1.444.
  const std::vector<std::string> expected[] = {
      {"SPEAKER", "speech_16k", "1", "1.056", "3.072", "<NA>", "<NA>", "speech", "<NA>", "<NA>"},
      {"SPEAKER", "cut", "1", "1.056", "1.444", "<NA>", "<NA>", "speech", "<NA>", "<NA>"},
  };
  EXPECT_EQ(words(rows[0]), expected[0]);
  EXPECT_EQ(words(rows[1]), expected[1]);
}

TEST_F(OutputFormats, AudacityLabelsAreTabSeparatedWithSixDecimals) {
  EXPECT_EQ(run("audacity").out, "1.056000\t4.128000\tspeech\n1.056000\t2.500000\tspeech\n");
}

TEST_F(OutputFormats, TextHasAHeaderPerFileARowPerSegmentAndASummary) {
  const std::string out = run("text").out;
  EXPECT_NE(out.find(full + "  (16000 Hz, 1 channel, 5.440 s)"), std::string::npos) << out;
  EXPECT_NE(out.find(cut + "  (16000 Hz, 1 channel, 2.500 s)"), std::string::npos) << out;
  std::vector<std::vector<std::string>> rows;
  // A segment row is known by its index, 1, as first word. The size test comes first because a
  // blank line has no word to look at.
  for (const auto& line : lines(out))
    if (words(line).size() >= 4 && words(line)[0] == "1") rows.push_back(words(line));
  ASSERT_EQ(rows.size(), 2u) << out;
  // The first four columns are index, start, end and duration; whatever follows them is left
  // unchecked.
  EXPECT_EQ(std::vector<std::string>(rows[0].begin(), rows[0].begin() + 4),
            (std::vector<std::string>{"1", "1.056", "4.128", "3.072"}));
  EXPECT_EQ(std::vector<std::string>(rows[1].begin(), rows[1].begin() + 4),
            (std::vector<std::string>{"1", "1.056", "2.500", "1.444"}));
  EXPECT_NE(out.find("speech 3.072 s in 1 segment, audio 5.440 s"), std::string::npos) << out;
  EXPECT_NE(out.find("speech 1.444 s in 1 segment, audio 2.500 s"), std::string::npos) << out;
}

TEST_F(OutputFormats, JsonlGivesEachEventAsAJsonLineInOrder) {
  const auto rows = lines(run("jsonl").out);
  // Two inputs with one segment each give a start and an end event apiece.
  ASSERT_EQ(rows.size(), 4u);
  std::vector<nlohmann::json> events;
  for (const auto& row : rows) events.push_back(nlohmann::json::parse(row));  // throws when invalid
  const char* expectedEvents[] = {"speechStarted", "speechEnded", "speechStarted", "speechEnded"};
  const std::string expectedFiles[] = {full, full, cut, cut};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(events[i].at("event"), expectedEvents[i]);
    EXPECT_EQ(events[i].at("file"), expectedFiles[i]);
    // At 16 kHz the start announced at once is the one the node reports at the end.
    EXPECT_EQ(events[i].at("startSample"), kSpeechFixtureStart);
  }
  EXPECT_EQ(events[1].at("endSample"), kSpeechFixtureEnd);
  EXPECT_FALSE(events[1].at("closedAtEnd").get<bool>());
  EXPECT_EQ(events[3].at("endSample"), 40000);
  EXPECT_TRUE(events[3].at("closedAtEnd").get<bool>());
  EXPECT_DOUBLE_EQ(events[3].at("end").get<double>(), 2.5);
}

}  // namespace
}  // namespace kestrawl::testing
