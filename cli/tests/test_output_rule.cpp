// The rule every file kestrawl-vad writes follows: no command line, however wrong, loses or
// changes an input, the model, a reference, the list of files or an old output unless --force
// says so; a failed write leaves the old file as it was and nothing half-written beside it; two
// outputs of one run never share a file, so -j never mixes two inputs' audio.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <thread>

#include "vad_cli.h"

namespace kestrawl::testing {
namespace {

namespace fs = std::filesystem;

// Every file under `root` (links as links) with its bytes, or the link's target.
std::map<std::string, std::string> snapshot(const std::string& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string path = entry.path().string();
    if (entry.is_symlink()) {
      files[path] = "-> " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_regular_file()) {
      files[path] = readBytes(path);
    }
  }
  return files;
}

std::vector<std::string> partialFiles(const std::string& root) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.path().filename().string().find(".partial-") != std::string::npos) found.push_back(entry.path());
  std::sort(found.begin(), found.end());
  return found;
}

bool anyPartialFile(const std::string& root) { return !partialFiles(root).empty(); }

// Polls until `folder` holds a temporary file, for at most 20 s; its path, or nothing.
std::optional<std::string> awaitPartialFile(const std::string& folder) {
  for (int i = 0; i < 2000; ++i) {
    for (const auto& entry : fs::directory_iterator(folder))
      if (entry.path().filename().string().find(".partial-") != std::string::npos) return entry.path();
    ::usleep(10000);
  }
  return std::nullopt;
}

// A scratch folder holding what a user would have lying around: audio, an old result, a model, a
// reference, a list of files, links, and two inputs of one name in different folders.
class UserFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy_file(dataPath("speech_16k.wav"), dir.path("victim.wav"));
    writeBytes(dir.path("o.txt"), "keep\n");
    writeBytes(dir.path("mine.onnx"), "model bytes\n");
    writeBytes(dir.path("ref.rttm"), "SPEAKER victim 1 1.0 2.0 <NA> <NA> speech <NA> <NA>\n");
    writeBytes(dir.path("list.txt"), dir.path("victim.wav") + "\n");
    writeBytes(dir.path("old.png"), "my picture\n");
    writeBytes(dir.path("exist.opus"), "my opus\n");
    fs::create_symlink("victim.wav", dir.path("link.svg"));
    fs::create_symlink("missing-target.wav", dir.path("dangling.wav"));
    Audio audio = readAudio(dataPath("speech_16k.wav"));
    for (const char* sub : {"a", "b"}) {
      fs::create_directory(dir.path(sub));
      writeWav(dir.path(std::string(sub) + "/m.wav"), audio);
    }
    Audio at44 = readAudio(dataPath("speech_48k.wav"));
    at44.sampleRate = 44100;  // the same samples, called 44.1 kHz: a rate Opus cannot take
    writeWav(dir.path("s441.wav"), at44);
    fs::create_directory(dir.path("d"));
    writeBytes(dir.path("d/victim.json"), "old report\n");
  }

  std::string p(const std::string& name) const { return dir.path(name); }

  ScratchDir dir;
};

struct Refusal {
  const char* name;
  std::vector<std::string> args;  // "@x" stands for the scratch file x
  int exitCode;
  const char* message;
};
void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

const Refusal kRefusals[] = {
    {"OutputIsTheInput", {"-o", "@victim.wav", "@victim.wav"}, 2, "-o '@victim.wav' is an input '@victim.wav'"},
    {"OutputIsTheInputThroughALink", {"--probabilities", "@link.svg", "@victim.wav"}, 2, "is an input"},
    {"ReportThroughALinkToTheInput", {"-o", "@link.svg", "@victim.wav"}, 2, "-o '@link.svg' is an input"},
    {"PlotOverTheInputThroughALink", {"--plot", "@link.svg", "@victim.wav"}, 2, "is an input"},
    {"ForcedSpeechOverItsInput", {"--force", "--write-speech", "@victim.wav", "@victim.wav"}, 2, "is an input"},
    {"OutputIsTheModel", {"--model", "@mine.onnx", "-o", "@mine.onnx", "@victim.wav"}, 2, "is the model"},
    {"OutputIsTheReference", {"--reference", "@ref.rttm", "-o", "@ref.rttm", "@victim.wav"}, 2, "is a reference"},
    {"OutputIsTheListOfFiles", {"--files-from", "@list.txt", "-o", "@list.txt"}, 2, "is the list of files"},
    {"ForcedOutputIsStillNeverTheList",
     {"--force", "--files-from", "@list.txt", "--probabilities", "@list.txt"},
     2,
     "is the list of files"},
    {"PlotOverAnOldPicture", {"--plot", "@old.png", "@victim.wav"}, 2, "'@old.png' exists (--force overwrites it)"},
    {"SpeechThroughADanglingLink", {"--write-speech", "@dangling.wav", "@victim.wav"}, 2, "exists, as a link"},
    {"ReportOverAnOldOneInTheFolder",
     {"--output-dir", "@d", "-f", "json", "@victim.wav"},
     2,
     "'@d/victim.json' exists"},
    {"SplitOfTwoInputsOfOneName", {"--split-dir", "@s", "@a/m.wav", "@b/m.wav"}, 2, "would write the same files"},
    {"SplitOfTwoInputsOfOneNameForcedInParallel",
     {"-j", "2", "--force", "--split-dir", "@s", "@a/m.wav", "@b/m.wav"},
     2,
     "would write the same files"},
    {"PlotsOfTwoInputsOfOneName", {"--plot", "@p.svg", "@a/m.wav", "@b/m.wav"}, 2, "would write the same file"},
    {"ReportsOfTwoInputsOfOneName", {"--output-dir", "@r", "-f", "csv", "@a/m.wav", "@b/m.wav"}, 2, "would both write"},
    {"SpeechInAFormatNothingWrites", {"--write-speech", "@s.xyz", "@victim.wav"}, 2, "no audio format"},
    // Nothing analysed: the old result stays.
    {"OutputOfAMissingInput", {"-o", "@o.txt", "@missing.wav"}, 1, "'@o.txt' is left as it was"},
    // Opus takes no 44.1 kHz: refused before the old file is touched, the segments still reported.
    {"OpusAt44100Forced", {"--force", "--write-speech", "@exist.opus", "@s441.wav"}, 1, "Opus takes 8, 12, 16, 24"},
};

class Refusals : public UserFiles, public ::testing::WithParamInterface<Refusal> {};

TEST_P(Refusals, LeaveEveryFileAsItWas) {
  const Refusal& c = GetParam();
  const auto substitute = [&](std::string text) {
    for (auto at = text.find('@'); at != std::string::npos; at = text.find('@', at)) {
      const auto end = text.find_first_of("' ", at);
      const std::string name = text.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
      text.replace(at, name.size() + 1, p(name));
      at += p(name).size();
    }
    return text;
  };
  std::vector<std::string> args{"--quiet"};
  for (const std::string& a : c.args) args.push_back(substitute(a));
  const auto before = snapshot(dir.root());
  const ProcessResult run = runVad(args);
  EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
  EXPECT_NE(run.err.find(substitute(c.message)), std::string::npos) << run.err;
  EXPECT_EQ(snapshot(dir.root()), before);
  EXPECT_FALSE(fs::exists(p("missing-target.wav")));
}

INSTANTIATE_TEST_SUITE_P(KestrawlVad, Refusals, ::testing::ValuesIn(kRefusals),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(UserFiles, OutputReplacesAnOldResultOnlyOnceItIsWhole) {
  ProcessResult run = runVad({"--quiet", "-o", p("o.txt"), p("victim.wav")});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(readBytes(p("o.txt")), runVad({"--quiet", p("victim.wav")}).out);
  // The same with a file mode kept, as a shell redirection keeps it.
  ::chmod(p("o.txt").c_str(), 0640);
  run = runVad({"--quiet", "-f", "json", "-o", p("o.txt"), p("victim.wav")});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  struct stat st {};
  ASSERT_EQ(::stat(p("o.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_TRUE(nlohmann::json::parse(readBytes(p("o.txt"))).at("complete").get<bool>());
  EXPECT_FALSE(anyPartialFile(dir.root()));
}

// -o writes where a shell redirection writes: through links (replacing the target, whole, and
// keeping the link), into a FIFO, a terminal (a character device) and this process's own
// descriptors, each left as it was.
TEST_F(UserFiles, OutputWritesWhereARedirectionWrites) {
  const std::string expected = runVad({"--quiet", "-f", "csv", p("victim.wav")}).out;
  ASSERT_FALSE(expected.empty());
  const auto report = [&](const std::string& output) {
    return runVad({"--quiet", "-f", "csv", "-o", output, p("victim.wav")});
  };
  // Links: one, a chain of two, and a dangling one (whose target a redirection creates).
  fs::create_symlink("o.txt", p("one"));
  fs::create_symlink("one", p("two"));
  fs::create_symlink("d/new.csv", p("dangling.csv"));
  for (const auto& [link, target] : {std::pair{"one", "o.txt"}, {"two", "o.txt"}, {"dangling.csv", "d/new.csv"}}) {
    writeBytes(p("o.txt"), "keep\n");
    const ProcessResult run = report(p(link));
    ASSERT_EQ(run.exitCode, 0) << link << ": " << run.err;
    EXPECT_TRUE(fs::is_symlink(p(link))) << link;
    EXPECT_EQ(readBytes(p(target)), expected) << link;
  }
  EXPECT_FALSE(anyPartialFile(dir.root()));

  // A FIFO, opened for reading first (so the program's open finds its reader, and a program that
  // replaced the FIFO instead leaves this reader at its end, not waiting).
  ASSERT_EQ(::mkfifo(p("fifo").c_str(), 0600), 0);
  const int reader = ::open(p("fifo").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  ProcessResult run = report(p("fifo"));
  EXPECT_EQ(run.exitCode, 0) << run.err;
  std::string received;
  char buffer[4096];
  for (ssize_t n; (n = ::read(reader, buffer, sizeof buffer)) > 0;)
    received.append(buffer, static_cast<std::size_t>(n));
  ::close(reader);
  EXPECT_EQ(received, expected);
  struct stat st {};
  ASSERT_EQ(::lstat(p("fifo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));

  // Standard output as /dev/stdout names it (a link to /proc/self/fd/1), and as /dev/fd/1.
  fs::create_symlink("/proc/self/fd/1", p("stdout"));
  for (const std::string& output : {p("stdout"), std::string("/dev/fd/1")}) {
    run = report(output);
    EXPECT_EQ(run.exitCode, 0) << output << ": " << run.err;
    EXPECT_EQ(run.out, expected) << output;
  }
  EXPECT_EQ(fs::read_symlink(p("stdout")), "/proc/self/fd/1");
  // A descriptor the caller did not open is refused before the run opens any of its own (its stop
  // pipe would take the first free ones).
  // (The shell closes them first: a test harness may pass descriptors of its own.)
  for (const std::string& output : {std::string("/dev/fd/3"), std::string("/dev/fd/4")}) {
    run = runProcess("/bin/sh", {"-c", "exec 3>&- 4>&- \"$0\" \"$@\"", KESTRAWL_VAD_BINARY, "--quiet", "-f", "csv",
                                 "-o", output, p("victim.wav")});
    EXPECT_EQ(run.exitCode, 2) << output << ": " << run.err;
    EXPECT_NE(run.err.find("is not open"), std::string::npos) << output << ": " << run.err;
  }

  // A terminal: the slave side of a pseudo-terminal, read on its master side.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string terminal = ::ptsname(master);
  run = report(terminal);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  std::string shown;
  for (ssize_t n; shown.size() < expected.size() && (n = ::read(master, buffer, sizeof buffer)) > 0;) {
    shown.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(master);
  std::erase(shown, '\r');  // the terminal's line discipline turns each \n into \r\n
  EXPECT_EQ(shown, expected);
}

// Names as long as the folder takes (255 bytes): the temporary name beside each is cut to fit.
// Ctrl-C while the program waits for a FIFO's reader is a stop (128 + SIGINT), not a failure to
// write the output.
TEST_F(UserFiles, CtrlCWhileWaitingForAFifosReaderIsAStop) {
  ASSERT_EQ(::mkfifo(p("unread").c_str(), 0600), 0);
  LiveProcess waiting(KESTRAWL_VAD_BINARY, {"--quiet", "-o", p("unread"), p("victim.wav")});
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // into its open of the FIFO
  waiting.signal(SIGINT);
  // Once more, in case the first came between the handlers' start and the open (a slow start
  // under a sanitizer): that one is taken as a stop too, and the open waits on.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  waiting.signal(SIGINT);
  const ProcessResult stopped = waiting.finish();
  EXPECT_EQ(stopped.exitCode, 128 + SIGINT) << stopped.err;
  EXPECT_EQ(stopped.err.find("cannot write"), std::string::npos) << stopped.err;
}

TEST_F(UserFiles, OutputsTakeTheLongestNameAFolderTakes) {
  const std::string name = std::string(251, 'x');
  const ProcessResult run = runVad({"--quiet", "-f", "csv", "-o", p(name + ".csv"), "--probabilities", p(name + ".tsv"),
                                    "--plot", p(name + ".svg"), p("victim.wav")});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(readBytes(p(name + ".csv")), runVad({"--quiet", "-f", "csv", p("victim.wav")}).out);
  EXPECT_TRUE(fs::is_regular_file(p(name + ".tsv")));
  EXPECT_TRUE(fs::is_regular_file(p(name + ".svg")));
  EXPECT_FALSE(anyPartialFile(dir.root()));
}

// A run killed midway (SIGKILL: no chance to clean up) leaves its temporary file beside the old
// one, which it keeps; the next run that writes into that folder removes it, and only it: the
// temporary file of a run still going stays.
TEST_F(UserFiles, TheNextRunRemovesTheTemporaryFileOfAKilledOne) {
  const std::vector<std::string> live = {"--quiet", "-f", "csv", "--raw-rate", "16000", "-o"};
  std::vector<std::string> args = live;
  args.insert(args.end(), {p("o.txt"), "-"});
  LiveProcess killed(KESTRAWL_VAD_BINARY, args);
  const auto left = awaitPartialFile(dir.root());
  ASSERT_TRUE(left);
  killed.signal(SIGKILL);
  killed.finish();
  EXPECT_EQ(partialFiles(dir.root()), std::vector<std::string>{*left});
  EXPECT_EQ(readBytes(p("o.txt")), "keep\n");

  // Under qemu-user a program reads a /proc/self/stat of qemu's making, whose start time is not
  // the one another process reads: there a live run's file looks like a killed one's.
  if (KESTRAWL_VAD_EMULATED) return;
  args = live;
  args.insert(args.end(), {p("d/live.csv"), "-"});
  LiveProcess going(KESTRAWL_VAD_BINARY, args);
  const auto kept = awaitPartialFile(p("d"));
  ASSERT_TRUE(kept);
  for (const std::string& output : {p("o.txt"), p("d/other.csv")}) {
    const ProcessResult run = runVad({"--quiet", "-f", "csv", "-o", output, p("victim.wav")});
    ASSERT_EQ(run.exitCode, 0) << run.err;
  }
  EXPECT_EQ(partialFiles(dir.root()), std::vector<std::string>{*kept});
  EXPECT_EQ(readBytes(p("o.txt")), readBytes(p("d/other.csv")));

  ASSERT_TRUE(going.write(rawS16(speechFixtureS16())));
  going.closeInput();
  const ProcessResult ended = going.finish();
  EXPECT_EQ(ended.exitCode, 0) << ended.err;
  EXPECT_NE(readBytes(p("d/live.csv")).find("16896,66048"), std::string::npos);
  EXPECT_FALSE(anyPartialFile(dir.root()));
}

// A write that fails midway (here the file size limit, as a full disk would) leaves the old file
// and no temporary file, in every format: libsndfile's MPEG writer ignores a failed write itself.
TEST_F(UserFiles, AFailedWriteLeavesTheOldFileAndNothingBeside) {
  for (const char* name : {"exist.wav", "exist.flac", "exist.ogg", "exist.mp3"}) {
    SCOPED_TRACE(name);
    writeBytes(p(name), "my recording\n");
    const std::string command = "ulimit -f 64; exec '" + std::string(KESTRAWL_VAD_BINARY) +
                                "' --quiet --force --write-speech '" + p(name) + "' '" +
                                dataPath("../../samples/meeting_48k.wav") + "'";
    const ProcessResult run = runProcess("/bin/sh", {"-c", command});
    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_NE(run.err.find("cannot write '" + p(name) + "'"), std::string::npos) << run.err;
    EXPECT_EQ(readBytes(p(name)), "my recording\n");
    EXPECT_FALSE(anyPartialFile(dir.root()));
    EXPECT_NE(run.out.find("speech 12.000 s in 6 segments"), std::string::npos) << run.out;
  }
}

// A side output that cannot be written costs that output alone: the segments stay in the report.
TEST_F(UserFiles, AFailingSideOutputKeepsTheSegments) {
  const ProcessResult run = runVad({"--quiet", "-f", "json", "--plot", p("no/such/folder/p.svg"), p("victim.wav")});
  EXPECT_EQ(run.exitCode, 1) << run.err;
  const auto report = nlohmann::json::parse(run.out);
  EXPECT_EQ(segmentSamples(report), (std::vector<SamplePair>{kFixtureSegment}));
  ASSERT_EQ(report.at("outputErrors").size(), 1u);
  EXPECT_NE(report.at("outputErrors")[0].get<std::string>().find("p.svg"), std::string::npos);
}

// Two workers finishing the same name at once: the second rename is refused, never a mix.
TEST_F(UserFiles, ParallelSplitsOfDifferentInputsStayApart) {
  const std::string other = p("b/other.wav");
  fs::copy_file(p("b/m.wav"), other);
  for (int round = 0; round < 3; ++round) {
    fs::remove_all(p("s"));
    const ProcessResult run = runVad({"--quiet", "-j", "2", "--split-dir", p("s"), p("a/m.wav"), other});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(fs::exists(p("s/m-001-1.056s.wav")));
    EXPECT_TRUE(fs::exists(p("s/other-001-1.056s.wav")));
    EXPECT_FALSE(anyPartialFile(dir.root()));
  }
}

}  // namespace
}  // namespace kestrawl::testing
