// Every output format carries the same segments, in a shape its consumers parse: two inputs, one
// with a closed segment (the fixture) and one whose segment runs to the end (the fixture cut at
// 40000 samples).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <sstream>

#include "fixtures.h"
#include "vad_cli.h"

namespace kestrawl::testing {
namespace {

std::vector<std::string> split(const std::string& line, char separator) {
  std::vector<std::string> out;
  std::string field;
  std::istringstream in(line);
  while (std::getline(in, field, separator)) out.push_back(field);
  return out;
}

std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

class OutputFormats : public ::testing::Test {
 protected:
  void SetUp() override {
    Audio audio = readAudio(dataPath("speech_16k.wav"));
    audio.channels[0].resize(40000);
    writeWav(dir.path("cut.wav"), audio, true);
    full = dataPath("speech_16k.wav");
    cut = dir.path("cut.wav");
  }

  ProcessResult run(const std::string& format) {
    ProcessResult result = runVad({"--format", format, full, cut});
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
  const std::vector<std::string> expected[] = {
      {full, "1", "1.056000", "4.128000", "16896", "66048", "false", "16896", "66048"},
      {cut, "1", "1.056000", "2.500000", "16896", "40000", "true", "16896", "40000"},
  };
  EXPECT_EQ(split(rows[1], ','), expected[0]);
  EXPECT_EQ(split(rows[2], ','), expected[1]);

  // A file name with a comma and quotes is one quoted field, its quotes doubled (RFC 4180).
  const std::string odd = dir.path("say \"hi\", then.wav");
  writeWav(odd, readAudio(cut), true);
  const ProcessResult quoted = runVad({"--format", "csv", odd});
  EXPECT_EQ(quoted.exitCode, 0) << quoted.err;
  std::string field = "\"";
  for (const char c : odd) field += c == '"' ? std::string("\"\"") : std::string(1, c);
  field += "\"";
  EXPECT_EQ(lines(quoted.out).at(1), field + ",1,1.056000,2.500000,16896,40000,true,16896,40000");
}

TEST_F(OutputFormats, RttmHasTheTenNistFieldsWithOnsetAndDuration) {
  const auto rows = lines(run("rttm").out);
  ASSERT_EQ(rows.size(), 2u);
  const std::vector<std::string> expected[] = {
      {"SPEAKER", "speech_16k", "1", "1.056", "3.072", "<NA>", "<NA>", "speech", "<NA>", "<NA>"},
      {"SPEAKER", "cut", "1", "1.056", "1.444", "<NA>", "<NA>", "speech", "<NA>", "<NA>"},
  };
  EXPECT_EQ(words(rows[0]), expected[0]);
  EXPECT_EQ(words(rows[1]), expected[1]);

  // Fields are separated by white space: any of it in a file name becomes '_' in the id.
  const std::string spaced = dir.path("a b\tc\nd\re.wav");
  writeWav(spaced, readAudio(cut), true);
  const ProcessResult named = runVad({"--format", "rttm", spaced});
  EXPECT_EQ(named.exitCode, 0) << named.err;
  EXPECT_EQ(named.out, "SPEAKER a_b_c_d_e 1 1.056 1.444 <NA> <NA> speech <NA> <NA>\n");
}

// One RTTM output names each recording once: inputs of one name in different folders, or whose
// names only white space told apart, get their paths below the inputs' common folder, so that
// scoring the output against its own inputs finds each input's own labels. Names that would
// still meet are refused, as --output-dir refuses them.
TEST_F(OutputFormats, RttmFileIdsAreUniqueInOneOutput) {
  const Audio speech = readAudio(full);
  const Audio shorter = readAudio(cut);
  for (const char* sub : {"s1", "s2", "s3"}) std::filesystem::create_directories(dir.path(sub));
  const std::vector<std::pair<std::string, std::string>> inputs = {
      {"s1/x.wav", "s1/x.wav"}, {"s2/x.wav", "s2/x.wav"}, {"s3/x.flac", "s3/x.flac"},
      {"a b.wav", "a_b.wav"},   {"a_b.flac", "a_b.flac"}, {"lone.wav", "lone"},
  };
  std::vector<std::string> args{"--quiet", "--format", "rttm"};
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    writeWav(dir.path(inputs[i].first), i % 2 ? shorter : speech, true);
    args.push_back(dir.path(inputs[i].first));
  }
  const ProcessResult run = runVad(args);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  std::vector<std::string> ids;
  for (const auto& row : lines(run.out)) ids.push_back(words(row).at(1));
  std::vector<std::string> expected;
  for (const auto& input : inputs) expected.push_back(input.second);
  EXPECT_EQ(ids, expected);

  writeBytes(dir.path("own.rttm"), run.out);
  args = {"--quiet", "--reference", dir.path("own.rttm")};
  for (const auto& input : inputs) args.push_back(dir.path(input.first));
  const ProcessResult scored = runVad(args);
  ASSERT_EQ(scored.exitCode, 0) << scored.err;
  const std::string all = lines(scored.out).back();
  EXPECT_EQ(words(all),
            (std::vector<std::string>{"all", "6", "inputs", "1.000", "1.000", "1.000", "0.000", "0.0", "0.0"}))
      << scored.out;

  writeWav(dir.path("a_b.wav"), speech, true);
  const ProcessResult refused = runVad({"--quiet", "--format", "rttm", dir.path("a b.wav"), dir.path("a_b.wav")});
  EXPECT_EQ(refused.exitCode, 2);
  EXPECT_NE(refused.err.find("'" + dir.path("a b.wav") + "' and '" + dir.path("a_b.wav") + "' (a_b.wav) would share"),
            std::string::npos)
      << refused.err;
}

// Audacity imports a label file onto one track, so each input gets a file of its own.
TEST_F(OutputFormats, AudacityLabelsAreTabSeparatedWithSixDecimalsOneFilePerInput) {
  const std::string labels = dir.path("labels");
  const ProcessResult several = runVad({"--format", "audacity", "--output-dir", labels, full, cut});
  ASSERT_EQ(several.exitCode, 0) << several.err;
  EXPECT_EQ(several.out, "");
  EXPECT_EQ(readBytes(labels + "/speech_16k.txt"), "1.056000\t4.128000\tspeech\n");
  EXPECT_EQ(readBytes(labels + "/cut.txt"), "1.056000\t2.500000\tspeech\n");
  // One input may go to standard output.
  const ProcessResult one = runVad({"--format", "audacity", cut});
  ASSERT_EQ(one.exitCode, 0) << one.err;
  EXPECT_EQ(one.out, "1.056000\t2.500000\tspeech\n");
}

TEST_F(OutputFormats, TextHasAHeaderPerFileARowPerSegmentAndASummary) {
  const std::string out = run("text").out;
  EXPECT_NE(out.find(full + "  (16000 Hz, 1 channel, 5.440 s)"), std::string::npos) << out;
  EXPECT_NE(out.find(cut + "  (16000 Hz, 1 channel, 2.500 s)"), std::string::npos) << out;
  std::vector<std::vector<std::string>> rows;
  for (const auto& line : lines(out))
    if (words(line).size() >= 4 && words(line)[0] == "1") rows.push_back(words(line));
  ASSERT_EQ(rows.size(), 2u) << out;
  EXPECT_EQ(std::vector<std::string>(rows[0].begin(), rows[0].begin() + 4),
            (std::vector<std::string>{"1", "1.056", "4.128", "3.072"}));
  EXPECT_EQ(std::vector<std::string>(rows[1].begin(), rows[1].begin() + 4),
            (std::vector<std::string>{"1", "1.056", "2.500", "1.444"}));
  EXPECT_NE(out.find("speech 3.072 s in 1 segment, audio 5.440 s"), std::string::npos) << out;
  EXPECT_NE(out.find("speech 1.444 s in 1 segment, audio 2.500 s"), std::string::npos) << out;

  // The summary adds up every segment: the fixture twice over holds its segment twice.
  Audio twice = readAudio(full);
  twice.channels[0].insert(twice.channels[0].end(), twice.channels[0].begin(), twice.channels[0].end());
  writeWav(dir.path("twice.wav"), twice, true);
  const ProcessResult both = runVad({"--format", "text", dir.path("twice.wav")});
  EXPECT_EQ(both.exitCode, 0) << both.err;
  EXPECT_NE(both.out.find("speech 6.144 s in 2 segments, audio 10.880 s"), std::string::npos) << both.out;
}

TEST_F(OutputFormats, JsonlGivesEachEventAsAJsonLineInOrder) {
  const auto rows = lines(run("jsonl").out);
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

// The shape of the output follows the arguments alone, not how many inputs could be read: one
// input gives a JSON object, several an array with an entry per argument in their order, and a
// failed input is an entry with its error. The exit code says that one failed.
struct ShapeCase {
  const char* name;
  std::vector<bool> readable;  // per argument: the fixture, or a file that does not exist
};
void PrintTo(const ShapeCase& c, std::ostream* os) { *os << c.name; }

class OutputShape : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(OutputShape, FollowsTheArguments) {
  const ShapeCase& c = GetParam();
  const std::string good = dataPath("speech_16k.wav"), missing = "/no/such/file.wav";
  std::vector<std::string> inputs;
  for (const bool readable : c.readable) inputs.push_back(readable ? good : missing);
  const bool allRead = std::find(c.readable.begin(), c.readable.end(), false) == c.readable.end();
  std::vector<std::string> args{"--format", "json"};
  args.insert(args.end(), inputs.begin(), inputs.end());

  const ProcessResult json = runVad(args);
  EXPECT_EQ(json.exitCode, allRead ? 0 : 1) << json.err;
  const auto parsed = nlohmann::json::parse(json.out);
  ASSERT_EQ(parsed.is_array(), inputs.size() > 1) << json.out;
  const auto entries = parsed.is_array() ? parsed : nlohmann::json::array({parsed});
  ASSERT_EQ(entries.size(), inputs.size()) << json.out;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(entries[i].at("file"), inputs[i]);
    if (c.readable[i]) {
      EXPECT_EQ(segmentSamples(entries[i]), std::vector<SamplePair>{kFixtureSegment});
    } else {
      EXPECT_EQ(entries[i].at("error"), "No such file or directory");
      EXPECT_FALSE(entries[i].contains("segments"));
    }
  }

  // Text: a header per input whenever there are several, a failed one with its reason.
  args[1] = "text";
  const ProcessResult text = runVad(args);
  EXPECT_EQ(text.exitCode, allRead ? 0 : 1) << text.err;
  if (inputs.size() == 1) {
    EXPECT_EQ(text.out.find(good + "  ("), std::string::npos) << text.out;
    if (!allRead) {
      EXPECT_EQ(text.out, "");
    }
    return;
  }
  std::vector<std::string> headers;
  for (const auto& line : lines(text.out))
    if (line.rfind(good + "  (", 0) == 0 || line.rfind(missing + "  (", 0) == 0) headers.push_back(line);
  ASSERT_EQ(headers.size(), inputs.size()) << text.out;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    EXPECT_EQ(headers[i], c.readable[i] ? good + "  (16000 Hz, 1 channel, 5.440 s)"
                                        : missing + "  (not analysed: No such file or directory)");
  }
}

INSTANTIATE_TEST_SUITE_P(KestrawlVad, OutputShape,
                         ::testing::Values(ShapeCase{"OneRead", {true}}, ShapeCase{"OneFailed", {false}},
                                           ShapeCase{"OneOfTwoRead", {true, false}},
                                           ShapeCase{"OnlyTheLastOfThreeRead", {false, false, true}},
                                           ShapeCase{"NoneOfTwoRead", {false, false}}),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace kestrawl::testing

namespace kestrawl::testing {
namespace {

// A file cut short in its data (the header promises more) is analysed for what it holds, and every
// format says that the result is partial, per input, not only on standard error.
TEST(PartialResults, AreMarkedInEveryFormat) {
  ScratchDir dir;
  const std::string whole = readBytes(dataPath("speech_16k.wav"));
  const std::string cut = dir.path("cut.wav");
  writeBytes(cut, whole.substr(0, whole.size() / 2));
  const std::string full = dataPath("speech_16k.wav");
  struct Case {
    std::vector<std::string> args;
    std::string mark;  // in the output, for the cut input
  };
  const Case cases[] = {
      {{"--format", "text"}, "  [incomplete: truncated: its header promises"},
      {{"--format", "csv"}, "# " + cut + " incomplete: truncated"},
      {{"--format", "rttm"}, ";; cut incomplete: truncated"},
      {{"--format", "audacity", "--output-dir", dir.path("labels")}, ""},
      {{"--format", "jsonl"},
       "{\"event\":\"incomplete\",\"file\":\"" + cut + "\",\"complete\":false,\"incomplete\":\"truncated\""},
      {{"--summary"}, "  truncated\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"--quiet"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(full);
    args.push_back(cut);
    const ProcessResult run = runVad(args);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.err.find("ended early"), std::string::npos) << run.err;
    if (!c.mark.empty()) {
      EXPECT_NE(run.out.find(c.mark), std::string::npos) << c.args[0] << ":\n" << run.out;
      EXPECT_EQ(run.out.find(c.mark), run.out.rfind(c.mark)) << "the whole input is marked too:\n" << run.out;
    }
  }
  const std::string labels = readBytes(dir.path("labels/cut.txt"));
  EXPECT_NE(labels.find("# incomplete: truncated"), std::string::npos) << labels;
  EXPECT_EQ(readBytes(dir.path("labels/speech_16k.txt")).find('#'), std::string::npos);

  const ProcessResult json = runVad({"--quiet", "--format", "json", full, cut});
  const auto reports = nlohmann::json::parse(json.out);
  EXPECT_TRUE(reports[0].at("complete").get<bool>());
  EXPECT_FALSE(reports[0].contains("incomplete"));
  EXPECT_FALSE(reports[1].at("complete").get<bool>());
  EXPECT_EQ(reports[1].at("incomplete"), "truncated");
  EXPECT_NE(reports[1].at("shortfall").get<std::string>().find("its header promises 87040 frames (5.440 s)"),
            std::string::npos);
  // Three decimals, as the starts and ends.
  const double duration = reports[1].at("duration").get<double>();
  EXPECT_DOUBLE_EQ(duration, std::round(duration * 1000.0) / 1000.0);

  // A name with a line break: the data line quotes it, the comment line escapes it, so the
  // comment stays one line.
  const std::string broken = dir.path("two\nlines.wav");
  writeBytes(broken, whole.substr(0, whole.size() / 2));
  const ProcessResult csv = runVad({"--quiet", "--format", "csv", broken});
  const std::vector<std::string> rows = lines(csv.out);
  ASSERT_FALSE(rows.empty()) << csv.err;
  EXPECT_EQ(rows.back().rfind("# \"" + dir.path("two\\nlines.wav") + "\" incomplete: truncated", 0), 0u) << csv.out;
  EXPECT_EQ(std::count(csv.out.begin(), csv.out.end(), '#'), 1) << csv.out;
}

}  // namespace
}  // namespace kestrawl::testing
