// Many inputs: folders with -r, --files-from, -o, -j (the same output as one at a time, in the
// arguments' order), and the GNU parallel recipe of the README, run here on one machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>

#include "silero_shaped_model.h"
#include "vad_cli.h"

namespace kestrawl::testing {
namespace {

// A small corpus: the fixture, cut to several lengths (so each input's segments differ), in a
// folder tree with a hidden folder and a file that is not audio by name.
class Corpus : public ::testing::Test {
 protected:
  void SetUp() override {
    Audio audio = readAudio(dataPath("speech_16k.wav"));
    const std::size_t lengths[] = {87040, 60000, 40000, 30000, 50000, 70000};
    for (std::size_t i = 0; i < std::size(lengths); ++i) {
      Audio cut = audio;
      cut.channels[0].resize(lengths[i]);
      const std::string sub = i < 3 ? "a" : "b/c";
      std::filesystem::create_directories(dir.path("corpus/" + sub));
      files.push_back(dir.path("corpus/" + sub + "/take" + std::to_string(i) + ".wav"));
      writeWav(files.back(), cut);
    }
    std::filesystem::create_directories(dir.path("corpus/.hidden"));
    writeWav(dir.path("corpus/.hidden/skip.wav"), audio);
    writeBytes(dir.path("corpus/a/notes.txt"), "not audio\n");
  }

  ScratchDir dir;
  std::vector<std::string> files;  // in name order
};

TEST_F(Corpus, FoldersNeedRAndGiveTheirAudioFilesInNameOrder) {
  const ProcessResult refused = runVad({"--quiet", dir.path("corpus")});
  EXPECT_EQ(refused.exitCode, 2);
  EXPECT_NE(refused.err.find("is a directory: -r"), std::string::npos) << refused.err;

  const ProcessResult run = runVad({"--quiet", "-r", "--format", "json", dir.path("corpus")});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  std::vector<std::string> seen;
  for (const auto& report : nlohmann::json::parse(run.out)) seen.push_back(report.at("file"));
  EXPECT_EQ(seen, files);
}

// Links among the folders: each folder is read once and each file taken once, by its own path
// where it has one; links back to what holds them are loops, reported and not followed. Without
// that, `self -> .` and `up -> ..` make the walk exponential (it does not end).
TEST_F(Corpus, LinksAreFollowedOnceAndLoopsAreReportedNotFollowed) {
  namespace fs = std::filesystem;
  const std::string top = dir.path("corpus");
  fs::create_directories(dir.path("elsewhere"));
  writeWav(dir.path("elsewhere/far.wav"), readAudio(dataPath("speech_16k.wav")));
  fs::create_directory_symlink(".", top + "/self");
  fs::create_directory_symlink("..", top + "/up");
  // (Under qemu-user "/" is its -L prefix, not the folder that holds the corpus.)
  if (!KESTRAWL_VAD_EMULATED) fs::create_directory_symlink("/", top + "/b/root");
  fs::create_directory_symlink("../a", top + "/b/again");  // a folder read by its own path
  // A folder outside, read once: through the first of its links in path order.
  fs::create_directory_symlink("../elsewhere", top + "/far");
  fs::create_directory_symlink("../../elsewhere", top + "/b/far2");
  fs::create_directory_symlink("../corpus", dir.path("elsewhere/back"));  // from outside, back in
  fs::create_symlink("take0.wav", top + "/a/alias.wav");                  // a file taken by its own path
  fs::create_hard_link(files[1], top + "/a/hard.wav");                    // hard links are names of their own

  const ProcessResult run =
      runProcess("/usr/bin/timeout", {"30", KESTRAWL_VAD_BINARY, "--quiet", "-r", "--format", "json", top});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  std::vector<std::string> seen;
  for (const auto& report : nlohmann::json::parse(run.out)) seen.push_back(report.at("file"));
  std::vector<std::string> expected = files;
  expected.push_back(top + "/a/hard.wav");
  expected.push_back(top + "/b/far2/far.wav");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(seen, expected);
  std::vector<std::string> loops = {"/self", "/up"};
  if (!KESTRAWL_VAD_EMULATED) loops.push_back("/b/root");
  for (const std::string& loop : loops) {
    EXPECT_NE(run.err.find("warning: '" + top + loop + "' is a link to a folder that holds it (a loop)"),
              std::string::npos)
        << loop << "\n"
        << run.err;
  }
  EXPECT_EQ(lines(run.err).size(), loops.size()) << run.err;
}

TEST_F(Corpus, FilesFromAListOrStandardInputAfterTheArguments) {
  writeBytes(dir.path("list.txt"), files[2] + "\r\n\n" + files[0] + "\n");
  ProcessResult run = runVad({"--quiet", "--format", "json", "--files-from", dir.path("list.txt"), files[5]});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  std::vector<std::string> seen;
  for (const auto& report : nlohmann::json::parse(run.out)) seen.push_back(report.at("file"));
  EXPECT_EQ(seen, (std::vector<std::string>{files[5], files[2], files[0]}));

  run = runVad({"--quiet", "--format", "csv", "--files-from", "-"}, files[1] + "\n" + files[3] + "\n");
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(lines(run.out).size(), 3u) << run.out;

  run = runVad({"--quiet", "--files-from", "-", "-"}, files[1] + "\n");
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_NE(run.err.find("both the list of files and an input"), std::string::npos) << run.err;

  // Blank lines and # comments are skipped; a path keeps its spaces.
  run = runVad({"--quiet", "--format", "json", "--files-from", "-"},
               "# the takes of this week\n  \n" + files[4] + "\n   # " + files[3] + "\n\t\n");
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(nlohmann::json::parse(run.out).at("file"), files[4]);
}

// The list is read whole: no more than a list can hold, and no line a path cannot be.
TEST_F(Corpus, FilesFromRefusesWhatNoListHolds) {
  ProcessResult run = runVad({"--quiet", "--files-from", "/dev/zero"});
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_NE(run.err.find("the list of files '/dev/zero' is larger than 16 MiB"), std::string::npos) << run.err;
  run = runVad({"--quiet", "--files-from", "-"}, files[0] + "\n" + files[1] + std::string(1, '\0') + "x\n");
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_NE(run.err.find("line 2 of the list of files holds a NUL byte"), std::string::npos) << run.err;
  EXPECT_EQ(run.out, "");  // nothing analysed, not even the file before it
}

TEST_F(Corpus, JobsGiveTheSameOutputInTheSameOrder) {
  for (const std::string format : {"json", "text", "csv", "rttm"}) {
    const ProcessResult one = runVad({"--quiet", "-r", "--format", format, dir.path("corpus")});
    const ProcessResult four = runVad({"--quiet", "-r", "-j", "4", "--format", format, dir.path("corpus")});
    ASSERT_EQ(one.exitCode, 0) << one.err;
    ASSERT_EQ(four.exitCode, 0) << four.err;
    EXPECT_EQ(four.out, one.out) << format;
  }
  // jsonl: lines of different inputs may interleave; each input's own lines keep their order.
  const ProcessResult one = runVad({"--quiet", "-r", "--format", "jsonl", dir.path("corpus")});
  const ProcessResult four = runVad({"--quiet", "-r", "-j", "4", "--format", "jsonl", dir.path("corpus")});
  std::map<std::string, std::vector<std::string>> perFileOne, perFileFour;
  for (const auto& l : lines(one.out)) perFileOne[nlohmann::json::parse(l).at("file")].push_back(l);
  for (const auto& l : lines(four.out)) perFileFour[nlohmann::json::parse(l).at("file")].push_back(l);
  EXPECT_EQ(perFileFour, perFileOne);
  EXPECT_EQ(perFileOne.size(), files.size());
}

TEST_F(Corpus, JobsStillReportEveryOtherInputWhenOneFails) {
  const ProcessResult run =
      runVad({"--quiet", "-j", "3", "--format", "json", files[0], "/no/such.wav", files[1], files[2]});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.err.find("cannot read '/no/such.wav'"), std::string::npos) << run.err;
  // One entry per argument, in their order; the failed one says why.
  const auto reports = nlohmann::json::parse(run.out);
  ASSERT_EQ(reports.size(), 4u);
  EXPECT_EQ(reports[1].at("file"), "/no/such.wav");
  EXPECT_TRUE(reports[1].contains("error"));
  for (const int i : {0, 2, 3}) EXPECT_FALSE(reports[i].at("segments").empty()) << i;
}

TEST_F(Corpus, OutputGoesToTheFileWhole) {
  const ProcessResult run = runVad({"--quiet", "--summary", "-o", dir.path("out.txt"), files[0], files[1]});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "");
  const std::string written = readBytes(dir.path("out.txt"));
  const std::string printed = runVad({"--quiet", "--summary", files[0], files[1]}).out;
  // The same text (the summary's timings aside, which differ from run to run).
  ASSERT_NE(written.find("summary\n"), std::string::npos) << written;
  EXPECT_EQ(written.substr(0, written.find("summary\n")), printed.substr(0, printed.find("summary\n")));
  EXPECT_NE(written.find("speech 3.072 s in 1 segment"), std::string::npos) << written;

  const ProcessResult refused = runVad({"--quiet", "-o", dir.path("no/such/dir/out.txt"), files[0]});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_FALSE(std::filesystem::exists(dir.path("no")));
  EXPECT_NE(refused.err.find("no/such/dir/out.txt"), std::string::npos) << refused.err;
}

// The README's recipe for several machines, with this machine as each of two "hosts" (GNU
// parallel's ':' is the local one): the list is spread over the jobs, each runs kestrawl-vad on
// its share, and the jsonl collected names every file.
TEST_F(Corpus, TheParallelRecipeCollectsEveryFileOnce) {
  std::string list;
  for (const auto& f : files) list += f + "\n";
  writeBytes(dir.path("files.txt"), list);
  const std::string script =
      "command -v parallel >/dev/null || { echo 'GNU parallel is missing: scripts/setup installs it' >&2; exit 127; }\n"
      "parallel --will-cite --sshlogin 2/: --pipe-part -a '" +
      dir.path("files.txt") +
      "' --block -1 "
      "'" KESTRAWL_VAD_BINARY " --quiet --format jsonl --files-from -' > '" +
      dir.path("all.jsonl") + "'\n";
  const ProcessResult run = runProcess("/bin/sh", {"-c", script});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  std::multiset<std::string> named;
  for (const auto& l : lines(readBytes(dir.path("all.jsonl")))) {
    const auto event = nlohmann::json::parse(l);
    if (event.at("event") == "speechEnded") named.insert(event.at("file").get<std::string>());
  }
  EXPECT_EQ(named, std::multiset<std::string>(files.begin(), files.end()));
}

}  // namespace
}  // namespace kestrawl::testing

namespace kestrawl::testing {
namespace {

// Each input gets its own settings: with --analysis-rate auto an 8 kHz input runs the model's 8 kHz
// branch, which this model cannot run (its STFT window is longer than an 8 kHz frame), while a
// 16 kHz input runs the other branch. The 8 kHz input fails alone; every other input, before
// and after it, is analysed and reported whole.
TEST(IndependentInputs, OneInputsModelBranchFailsForItAlone) {
  ScratchDir dir;
  SileroShape shape;
  shape.hidden = 128;  // the state the node declares
  // One STFT frame over a 16 kHz frame and its context (512 + 64 samples), so the encoder ends at
  // the one step the decoder takes; at 8 kHz (256 + 32 samples) the window is longer than the input.
  shape.at16k.window = 640;
  shape.at16k.hop = 640;
  shape.at16k.padRight = 64;
  shape.at8k.window = 4096;
  shape.at8k.hop = 4096;
  shape.at8k.padRight = 32;
  writeBytes(dir.path("broken8k.onnx"), sileroShapedModel(shape));
  const std::string at16 = dataPath("speech_16k.wav"), at8 = dataPath("speech_8k.wav");
  for (const char* jobs : {"1", "3"}) {
    const ProcessResult run =
        runVad({"--quiet", "-j", jobs, "--format", "json", "--model", dir.path("broken8k.onnx"), at16, at8, at16});
    EXPECT_EQ(run.exitCode, 1) << run.err;
    const auto reports = nlohmann::json::parse(run.out);
    ASSERT_EQ(reports.size(), 3u) << run.out;
    EXPECT_TRUE(reports[1].contains("error")) << reports[1];
    for (const int i : {0, 2}) {
      EXPECT_FALSE(reports[i].contains("error")) << reports[i];
      EXPECT_EQ(reports[i].at("sampleRate"), 16000);
    }
    EXPECT_NE(run.err.find("cannot analyse '" + at8 + "'"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("not analysed: not analysed"), std::string::npos) << run.err;
  }
}

}  // namespace
}  // namespace kestrawl::testing
