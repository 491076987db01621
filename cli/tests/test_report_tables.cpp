// --summary and --reference through the built program: the tables after the text output (on
// standard error with the other formats, so those stay parseable), references in each format
// found for their inputs, and what happens without one.
#include <gtest/gtest.h>

#include <sstream>

#include "vad_cli.h"

namespace kestrawl::testing {
namespace {

std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// The words of the table line that starts with `name`, without the name, after the line
// `after` when given.
std::vector<std::string> row(const std::string& text, const std::string& name, const std::string& after = {}) {
  std::istringstream in(text);
  if (!after.empty())
    for (std::string line; std::getline(in, line) && line != after;) {
    }
  for (std::string line; std::getline(in, line);) {
    auto w = words(line);
    if (!w.empty() && w[0] == name) return {w.begin() + 1, w.end()};
  }
  return {};
}

const std::string& meeting() {
  static const std::string path = dataPath("../../samples/meeting_48k.wav");
  return path;
}

TEST(Summary, TotalsPerInputAndInAllAfterTheTextOrOnStandardError) {
  const std::string fixture = dataPath("speech_16k.wav");
  const ProcessResult text = runVad({"--quiet", "--summary", meeting(), fixture});
  ASSERT_EQ(text.exitCode, 0) << text.err;
  const auto meetingRow = row(text.out, meeting(), "summary");
  ASSERT_EQ(meetingRow.size(), 6u) << text.out;
  EXPECT_EQ(meetingRow[5], "yes");  // read whole
  EXPECT_EQ(std::vector<std::string>(meetingRow.begin(), meetingRow.begin() + 4),
            (std::vector<std::string>{"19.811", "12.000", "60.6%", "6"}));
  const double rtf = std::stod(meetingRow[4]);
  EXPECT_GT(rtf, 0.0);
  EXPECT_LT(rtf, 1.0);  // a sanity bound, not a speed check
  const auto all = row(text.out, "all");
  ASSERT_EQ(all.size(), 8u) << text.out;
  EXPECT_EQ(std::vector<std::string>(all.begin(), all.begin() + 6),
            (std::vector<std::string>{"2", "inputs", "25.251", "15.072", "59.7%", "7"}));

  const ProcessResult json = runVad({"--quiet", "--summary", "--format", "json", meeting(), fixture});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  EXPECT_EQ(nlohmann::json::parse(json.out).size(), 2u);  // throws if the table got in
  EXPECT_EQ(row(json.err, meeting()).size(), 6u) << json.err;
  EXPECT_NE(json.err.find("summary\n"), std::string::npos) << json.err;
}

TEST(Reference, ItsOwnOutputScoresPerfectlyInEachFormat) {
  ScratchDir dir;
  for (const std::string format : {"csv", "rttm", "audacity"}) {
    const std::string ref = dir.path("meeting_48k." + format);
    writeBytes(ref, runVad({"--quiet", "--format", format, meeting()}).out);
    const ProcessResult run = runVad({"--quiet", "--reference", ref, meeting()});
    ASSERT_EQ(run.exitCode, 0) << format << ": " << run.err;
    EXPECT_EQ(row(run.out, meeting()), (std::vector<std::string>{"1.000", "1.000", "1.000", "0.000", "0.0", "0.0"}))
        << format << ":\n"
        << run.out;
  }
}

TEST(Reference, ScoresTellPaddingFromTheReference) {
  // The reference is the unpadded segments: 100 ms of padding is 100 ms off at every boundary,
  // all of it false alarm, none of it missed.
  ScratchDir dir;
  const std::string ref = dir.path("labels.txt");
  writeBytes(ref, runVad({"--quiet", "--format", "audacity", meeting()}).out);
  const ProcessResult run =
      runVad({"--quiet", "--speech-pad-ms", "100", "--format", "json", "--reference", ref, meeting()});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const auto scores = row(run.err, meeting());
  ASSERT_EQ(scores.size(), 6u) << run.err;
  EXPECT_EQ(scores[1], "1.000");          // recall
  EXPECT_LT(std::stod(scores[0]), 0.95);  // precision
  EXPECT_GT(std::stod(scores[3]), 0.05);  // false alarm
  EXPECT_EQ(scores[4], "100.0");
  EXPECT_EQ(scores[5], "100.0");
}

TEST(Reference, AnInputWithoutOneIsNamedAndLeftOut) {
  ScratchDir dir;
  const std::string ref = dir.path("all.rttm");
  writeBytes(ref, runVad({"--quiet", "--format", "rttm", meeting()}).out);
  const ProcessResult run = runVad({"--quiet", "--reference", ref, meeting(), dataPath("speech_16k.wav")});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.err.find("no reference names 'speech_16k'"), std::string::npos) << run.err;
  EXPECT_EQ(row(run.out, "all"),
            (std::vector<std::string>{"1", "input", "1.000", "1.000", "1.000", "0.000", "0.0", "0.0"}))
      << run.out;
}

// A scoring script must not read "n/a" as a score: a reference that fits no input fails the run
// and names what it looked for.
TEST(Reference, OneThatScoresNoInputFailsTheRunNamingWhatItLookedFor) {
  ScratchDir dir;
  const std::string ref = dir.path("other.rttm");
  writeBytes(ref, runVad({"--quiet", "--format", "rttm", meeting()}).out);
  const ProcessResult run = runVad({"--quiet", "--reference", ref, dataPath("speech_16k.wav")});
  EXPECT_EQ(run.exitCode, 1) << run.err;
  EXPECT_NE(run.err.find("--reference scored no input: no label names 'speech_16k'"), std::string::npos) << run.err;
  EXPECT_NE(run.out.find("speech 3.072 s in 1 segment"), std::string::npos) << run.out;  // the segments still come
}

TEST(Reference, ABadReferenceStopsBeforeAnyAnalysis) {
  ScratchDir dir;
  writeBytes(dir.path("bad.txt"), "1.0\t2.0\tspeech\n3.0\tlater\tspeech\n");
  for (const auto& [path, message] :
       {std::pair<std::string, std::string>{dir.path("bad.txt"), "bad.txt:2: the end 'later'"},
        {dir.path("none.rttm"), "cannot read the reference"},
        // Read no further than a reference can be long.
        {"/dev/zero", "the reference '/dev/zero' is larger than 64 MiB"}}) {
    const ProcessResult run = runVad({"--reference", path, dataPath("speech_16k.wav")});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find(message), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
  }
}

}  // namespace
}  // namespace kestrawl::testing
