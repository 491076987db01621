// How kestrawl-vad fails: an input it cannot read costs that input alone (exit 1, the others
// still reported: test_output_formats); a setting the node refuses stops the run with the node's
// message (exit 1); a malformed command line is a usage error (exit 2). Nothing half-written
// reaches standard output.
#include <gtest/gtest.h>

#include <filesystem>

#include "vad_cli.h"

namespace kestrawl::testing {
namespace {

struct ErrorCase {
  const char* name;
  std::vector<std::string> args;  // "@text" stands for a text file that is not audio, "@dir" a folder,
                                  // "@hugeRate" the fixture with 2147483647 Hz in its header
  int exitCode;
  std::string message;  // part of standard error
};
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

const ErrorCase kErrors[] = {
    {"MissingFile",
     {"/no/such/file.wav"},
     1,
     "kestrawl-vad: cannot read '/no/such/file.wav': No such file or directory\n"},
    {"NotAudio", {"@text"}, 1, "cannot read '@text': "},
    // A folder is a usage error: -r says to read what is in it.
    {"Directory", {"@dir"}, 2, "'@dir' is a directory: -r reads the audio files in it"},
    // Read as samples, the header would be noise and the audio decoded at the wrong length.
    {"RawRateOnAWavFile",
     {"--raw-rate", "16000", "@fixture"},
     1,
     "it starts with a WAV (Microsoft) header, so it is not headerless PCM: drop --raw-rate"},
    // A header's rate sizes nothing before it is checked: 2^31 - 1 Hz is refused, not allocated for.
    {"SampleRateBeyondAnyAudio", {"@hugeRate"}, 1, "its sample rate, 2147483647 Hz, is above the 768000 Hz"},
    {"ChannelTheFileLacks", {"--channel", "1", "@fixture"}, 1, "--channel 1 is out of range"},
    {"FrameSizeTheNetworkLacks", {"--frame-size", "256", "@fixture"}, 2, "kestrawl-vad: --frame-size: "},
    {"FrameSizeNotAMultiple", {"--frame-size", "500", "@fixture"}, 2, "kestrawl-vad: --frame-size: "},
    {"MissingModel", {"--model", "/no/such/model.onnx", "@fixture"}, 2, "--model '/no/such/model.onnx': no such file"},
    {"CorruptModel", {"--model", "@text", "@fixture"}, 1, "@text"},
    {"ThresholdNotANumber", {"--threshold", "abc", "@fixture"}, 2, "--threshold"},
    {"ThresholdAboveOne", {"--threshold", "1.5", "@fixture"}, 2, "kestrawl-vad: --threshold"},
    {"ThresholdNaN", {"--threshold", "nan", "@fixture"}, 2, "kestrawl-vad: --threshold"},
    {"MaxSpeechBelowASecond", {"--max-speech-s", "0.5", "@fixture"}, 2, "kestrawl-vad: --max-speech-s"},
    // The limit must hold a frame and twice the padding: refused before the node would refuse it.
    {"PaddingBeyondTheSegmentLimit",
     {"--max-speech-s", "2", "--speech-pad-ms", "1000", "@fixture"},
     2,
     "--speech-pad-ms 1000: at most 983 with --frame-size 512"},
    {"RawRateAboveWhatIsRead", {"--raw-rate", "768001", "-"}, 2, "kestrawl-vad: --raw-rate"},
    {"EmptyFolder", {"-r", "@dir/empty"}, 2, "kestrawl-vad: no audio files in @dir/empty"},
    {"NegativeMinimumSilence", {"--min-silence-ms", "-1", "@fixture"}, 2, "--min-silence-ms"},
    {"FrameSizeNotAnInteger", {"--frame-size", "1.5", "@fixture"}, 2, "--frame-size"},
    {"NegativeBlockMs", {"--block-ms", "-10", "@fixture"}, 2, "--block-ms"},
    {"NegativeChannel", {"--channel", "-1", "@fixture"}, 2, "--channel"},
    {"UnknownFormat", {"--format", "xml", "@fixture"}, 2, "--format"},
    {"UnknownRawFormat", {"--raw-rate", "16000", "--raw-format", "s24", "@fixture"}, 2, "--raw-format"},
    {"NoInput", {}, 2, "inputs is required"},
    // Audacity imports one label file per track: several inputs cannot share standard output.
    {"AudacityLabelsOfSeveralInputsWithoutAFolder",
     {"--format", "audacity", "@fixture", "@fixture"},
     2,
     "--format audacity with several inputs needs --output-dir DIR"},
    {"OutputDirWithJsonl",
     {"--output-dir", "@dir", "--format", "jsonl", "@fixture"},
     2,
     "jsonl is written as it happens"},
    {"PlotOfAnUnknownKind", {"--plot", "@dir/p.jpg", "@fixture"}, 2, "--plot '@dir/p.jpg': the name must end in .svg"},
    {"TwoInputsOneLabelFile",
     {"--format", "audacity", "--output-dir", "@dir", "@fixture", "@dir/speech_16k.flac"},
     2,
     "would both write @dir/speech_16k.txt"},
};

std::string substitute(const std::string& text, const ScratchDir& dir) {
  std::string out = text;
  for (const auto& [token, value] : {std::pair<std::string, std::string>{"@text", dir.path("notes.txt")},
                                     {"@dir", dir.root()},
                                     {"@fixture", dataPath("speech_16k.wav")},
                                     {"@hugeRate", dir.path("huge_rate.wav")}}) {
    for (auto at = out.find(token); at != std::string::npos; at = out.find(token, at + value.size()))
      out.replace(at, token.size(), value);
  }
  return out;
}

class Errors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(Errors, ExitWithTheirCodeAndSayWhy) {
  const ErrorCase& c = GetParam();
  ScratchDir dir;
  writeBytes(dir.path("notes.txt"), "these are meeting notes, not audio\n");
  std::filesystem::create_directory(dir.path("empty"));
  std::string hugeRate = readBytes(dataPath("speech_16k.wav"));
  const std::uint32_t rate = 2147483647u;  // the fmt chunk's rate field, little-endian
  for (int i = 0; i < 4; ++i) hugeRate[static_cast<std::size_t>(24 + i)] = static_cast<char>((rate >> (8 * i)) & 0xff);
  writeBytes(dir.path("huge_rate.wav"), hugeRate);
  std::vector<std::string> args;
  for (const auto& a : c.args) args.push_back(substitute(a, dir));

  const ProcessResult run = runVad(args);
  EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
  EXPECT_NE(run.err.find(substitute(c.message, dir)), std::string::npos) << run.err;
  EXPECT_EQ(run.out, "");
}

INSTANTIATE_TEST_SUITE_P(KestrawlVad, Errors, ::testing::ValuesIn(kErrors),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(KestrawlVadCommandLine, VersionIsTheProjectVersion) {
  const ProcessResult run = runVad({"--version"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, "kestrawl-vad " KESTRAWL_VERSION "\n");
}

// Help is read once, by a person: units and ranges in words, not the parser's type names, and the
// exit codes and the timeline of the indices stated.
TEST(KestrawlVadCommandLine, HelpStatesExitCodesAndTheIndexTimelineInWords) {
  const ProcessResult run = runVad({"--help"});
  ASSERT_EQ(run.exitCode, 0);
  for (const char* typeText : {"FLOAT", " INT", ":INT", " TEXT", "NUMBER", ":{", " in ["})
    EXPECT_EQ(run.out.find(typeText), std::string::npos) << typeText << "\n" << run.out;
  for (const char* words : {"Exit codes:", "\n  0 ", "\n  1 ", "\n  2 ", "\n  130 ", "143 by SIGTERM", "\n  141 ",
                            "counts samples at 16 kHz", "sampleRate", "--analysis-rate", "Default 0.5"})
    EXPECT_NE(run.out.find(words), std::string::npos) << words << "\n" << run.out;
}

TEST(KestrawlVadCommandLine, NodeLogLinesReachStandardErrorOnlyWhenVerbose) {
  const ProcessResult quiet = runVad({dataPath("speech_16k.wav")});
  const ProcessResult verbose = runVad({"--verbose", dataPath("speech_16k.wav")});
  ASSERT_EQ(quiet.exitCode, 0);
  ASSERT_EQ(verbose.exitCode, 0);
  EXPECT_EQ(quiet.err, "");
  EXPECT_NE(verbose.err.find("[SileroVADNode] Loading embedded model file."), std::string::npos) << verbose.err;
  EXPECT_EQ(verbose.out, quiet.out);
}

}  // namespace
}  // namespace kestrawl::testing
