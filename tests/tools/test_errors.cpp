// How kestrawl-vad fails: an input it cannot read costs that input alone (exit 1, the others
// still reported); a setting the node refuses stops the run with the node's message (exit 1); a
// malformed command line is a usage error (exit 2). Nothing half-written reaches standard output.
#include <gtest/gtest.h>

#include "vad_cli.h"

namespace kestrawl::testing {
namespace {

// Each row of one table is a command line with the exit code, error text and output it must give,
// and a single parameterised test runs them all. The test writes a text file into a scratch
// directory, swaps the placeholders in arguments and message for real paths, and runs the program
// through runVad(). Two plain tests cover calls that succeed: the version line, and what --verbose
// adds.
struct ErrorCase {
  const char* name;
  std::vector<std::string> args;  // "@text" stands for a text file that is not audio
  int exitCode;
  std::string message;       // part of standard error
  bool fixtureReported = false;  // standard output is the fixture's JSON object; otherwise empty
};
// GoogleTest finds this by argument-dependent lookup and prints the case name in its messages
// instead of the bytes of the struct.
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

const ErrorCase kErrors[] = {
    {"MissingFileOthersStillReported", {"--format", "json", "/no/such/file.wav", "@fixture"}, 1,
     "kestrawl-vad: cannot read '/no/such/file.wav': ", true},
    {"NotAudio", {"@text"}, 1, "cannot read '@text': "},
    {"ChannelTheFileLacks", {"--channel", "1", "@fixture"}, 1, "--channel 1 is out of range"},
    {"FrameSizeTheNodeRefuses", {"--frame-size", "256", "@fixture"}, 1, "SileroVAD does not support frame size: 256"},
    {"MissingModel", {"--model", "/no/such/model.onnx", "@fixture"}, 1, "/no/such/model.onnx"},
    {"CorruptModel", {"--model", "@text", "@fixture"}, 1, "@text"},
    {"ThresholdNotANumber", {"--threshold", "abc", "@fixture"}, 2, "--threshold"},
    {"ThresholdAboveOne", {"--threshold", "1.5", "@fixture"}, 2, "--threshold"},
    {"NegativeMinimumSilence", {"--min-silence-ms", "-1", "@fixture"}, 2, "--min-silence-ms"},
    {"FrameSizeNotAnInteger", {"--frame-size", "1.5", "@fixture"}, 2, "--frame-size"},
    {"NegativeBlockMs", {"--block-ms", "-10", "@fixture"}, 2, "--block-ms"},
    {"NegativeChannel", {"--channel", "-1", "@fixture"}, 2, "--channel"},
    {"UnknownFormat", {"--format", "xml", "@fixture"}, 2, "--format"},
    {"UnknownRawFormat", {"--raw-rate", "16000", "--raw-format", "s24", "@fixture"}, 2, "--raw-format"},
    {"NoInput", {}, 2, "inputs is required"},
};

std::string substitute(const std::string& text, const std::string& textFile) {
  std::string out = text;
  for (const auto& [token, value] : {std::pair<std::string, std::string>{"@text", textFile},
                                     {"@fixture", dataPath("speech_16k.wav")}}) {
    // The search resumes behind the inserted value, so a path that itself contains the token
    // cannot loop for ever. In "cannot read '@text': " the token is at 13; with "/t/notes.txt" (12
    // characters) put in, the next search starts at 25.
    for (auto at = out.find(token); at != std::string::npos; at = out.find(token, at + value.size()))
      out.replace(at, token.size(), value);
  }
  return out;
}

class Errors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(Errors, ExitWithTheirCodeAndSayWhy) {
  const ErrorCase& c = GetParam();
  ScratchDir dir;
  const std::string textFile = dir.path("notes.txt");
  writeBytes(textFile, "these are meeting notes, not audio\n");
  std::vector<std::string> args;
  for (const auto& a : c.args) args.push_back(substitute(a, textFile));

  const ProcessResult run = runVad(args);
  EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
  // The message goes through the same substitution as the arguments, because the program names the
  // real scratch path, not "@text".
  EXPECT_NE(run.err.find(substitute(c.message, textFile)), std::string::npos) << run.err;
  if (c.fixtureReported) {
    // parse() throws on anything besides one JSON value, so this also shows that the failed input
    // left no text on standard output. One report out of two inputs is a plain object here, not an
    // array of one.
    const auto report = nlohmann::json::parse(run.out);
    EXPECT_EQ(report.at("file"), dataPath("speech_16k.wav"));
    EXPECT_EQ(segmentSamples(report), std::vector<SamplePair>{kFixtureSegment});
  } else {
    EXPECT_EQ(run.out, "");
  }
}

// The case names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(KestrawlVad, Errors, ::testing::ValuesIn(kErrors),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(KestrawlVadCommandLine, VersionIsTheProjectVersion) {
  const ProcessResult run = runVad({"--version"});
  EXPECT_EQ(run.exitCode, 0);
  // Adjacent literals are joined at compile time, so KESTRAWL_VERSION must be defined as a quoted
  // string.
  EXPECT_EQ(run.out, "kestrawl-vad " KESTRAWL_VERSION "\n");
}

TEST(KestrawlVadCommandLine, NodeLogLinesReachStandardErrorOnlyWhenVerbose) {
  const ProcessResult quiet = runVad({dataPath("speech_16k.wav")});
  const ProcessResult verbose = runVad({"--verbose", dataPath("speech_16k.wav")});
  ASSERT_EQ(quiet.exitCode, 0);
  ASSERT_EQ(verbose.exitCode, 0);
  EXPECT_EQ(quiet.err, "");
  EXPECT_NE(verbose.err.find("[SileroVADNode] Loading embedded model file."), std::string::npos) << verbose.err;
  // Equal output shows that --verbose adds to standard error without disturbing the results.
  EXPECT_EQ(verbose.out, quiet.out);
}

}  // namespace
}  // namespace kestrawl::testing
