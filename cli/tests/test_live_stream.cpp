// A live stream that ends early: Ctrl-C, SIGTERM, the writer going away, or the reader of the
// output going away. The program is fed headerless PCM through a pipe, the fixture cut in the
// middle of its sentence (40000 samples at 16 kHz, the segment open), and acted on once it has
// read all of it. What it heard must come out whole, the open segment closed at the end of the
// audio, with the exit code saying how it stopped.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "fixtures.h"
#include "vad_cli.h"

namespace kestrawl::testing {
namespace {

constexpr std::int64_t kCut = 40000;

std::string cutStream() {
  const auto& samples = speechFixtureS16();
  return rawS16(std::vector<std::int16_t>(samples.begin(), samples.begin() + kCut));
}

enum class Stop { Interrupt, Terminate, WriterGone };

struct StopCase {
  const char* name;
  Stop stop;
  const char* format;
  int exitCode;
};
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

// The complete output of each format for the cut stream; a stop signal marks it as interrupted,
// the end of the stream does not.
void expectCompleteOutput(const std::string& format, const std::string& out, bool interrupted) {
  if (format == "text") {
    EXPECT_EQ(out, std::string("     #      start        end   duration\n"
                               "     1      1.056      2.500      1.444  (runs to the end)\n"
                               "speech 1.444 s in 1 segment, audio 2.500 s") +
                       (interrupted ? "  [incomplete: interrupted]\n" : "\n"));
  } else if (format == "json") {
    const auto report = nlohmann::json::parse(out);
    EXPECT_EQ(segmentSamples(report), (std::vector<SamplePair>{{kSpeechFixtureStart, kCut}}));
    EXPECT_TRUE(report.at("segments")[0].at("closedAtEnd").get<bool>());
    EXPECT_DOUBLE_EQ(report.at("duration").get<double>(), 2.5);
    EXPECT_EQ(report.at("complete").get<bool>(), !interrupted);
    if (interrupted) {
      EXPECT_EQ(report.at("incomplete"), "interrupted");
    }
  } else {
    EXPECT_EQ(out, std::string("{\"event\":\"speechStarted\",\"file\":\"-\",\"startSample\":16896,\"start\":1.056,"
                               "\"startSampleInput\":16896}\n"
                               "{\"event\":\"speechEnded\",\"file\":\"-\",\"startSample\":16896,\"endSample\":40000,"
                               "\"startSampleInput\":16896,\"endSampleInput\":40000,\"start\":1.056,\"end\":2.5,"
                               "\"closedAtEnd\":true}\n") +
                       (interrupted ? "{\"event\":\"incomplete\",\"file\":\"-\",\"complete\":false,\"incomplete\":"
                                      "\"interrupted\",\"duration\":2.5}\n"
                                    : ""));
  }
}

class StoppedStream : public ::testing::TestWithParam<StopCase> {};

TEST_P(StoppedStream, GivesTheCompleteOutputForWhatWasHeard) {
  const StopCase& c = GetParam();
  LiveProcess vad(KESTRAWL_VAD_BINARY, {"--format", c.format, "--raw-rate", "16000", "-"});
  ASSERT_TRUE(vad.write(cutStream()));
  vad.waitUntilInputRead();
  std::string out;
  if (std::string(c.format) == "jsonl") {
    // The start is out before the stream stops: the event followed the audio.
    const auto started = vad.readLine();
    ASSERT_TRUE(started.has_value());
    out = *started + "\n";
  }
  switch (c.stop) {
    case Stop::Interrupt: vad.signal(SIGINT); break;
    case Stop::Terminate: vad.signal(SIGTERM); break;
    case Stop::WriterGone: vad.closeInput(); break;
  }
  const ProcessResult run = vad.finish();
  EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
  EXPECT_EQ(run.err, "");
  expectCompleteOutput(c.format, out + run.out, c.stop != Stop::WriterGone);
}

INSTANTIATE_TEST_SUITE_P(KestrawlVad, StoppedStream,
                         ::testing::Values(StopCase{"CtrlCText", Stop::Interrupt, "text", 130},
                                           StopCase{"CtrlCJson", Stop::Interrupt, "json", 130},
                                           StopCase{"CtrlCJsonl", Stop::Interrupt, "jsonl", 130},
                                           StopCase{"SigtermText", Stop::Terminate, "text", 143},
                                           StopCase{"SigtermJsonl", Stop::Terminate, "jsonl", 143},
                                           StopCase{"WriterGoneText", Stop::WriterGone, "text", 0},
                                           StopCase{"WriterGoneJsonl", Stop::WriterGone, "jsonl", 0}),
                         [](const auto& test) { return std::string(test.param.name); });

// The reader of the events goes away while the stream still flows: nothing more can be
// written, so the program stops reading (its input stays open here) and exits quietly.
TEST(KestrawlVadLiveStream, StopsWhenItsOutputIsClosed) {
  LiveProcess vad(KESTRAWL_VAD_BINARY, {"--format", "jsonl", "--raw-rate", "16000", "-"});
  const auto& samples = speechFixtureS16();
  ASSERT_TRUE(vad.write(cutStream()));
  ASSERT_TRUE(vad.readLine().has_value());  // speechStarted
  vad.closeOutput();
  // The rest of the sentence: its speechEnded meets the closed pipe.
  vad.write(rawS16(std::vector<std::int16_t>(samples.begin() + kCut, samples.end())));
  const ProcessResult run = vad.finish();
  EXPECT_EQ(run.exitCode, 128 + SIGPIPE);
  EXPECT_EQ(run.err, "");
}

// A stopped run's results are partial: --force replaces no old file with them, while the report
// of what was heard still comes whole. The same run to the end of the stream replaces it.
TEST(KestrawlVadLiveStream, AStopKeepsOldFilesThatForceWouldReplace) {
  ScratchDir dir;
  writeBytes(dir.path("old.svg"), "my picture\n");
  for (const bool stop : {true, false}) {
    LiveProcess vad(KESTRAWL_VAD_BINARY, {"--force", "--plot", dir.path("old.svg"), "--raw-rate", "16000", "-"});
    ASSERT_TRUE(vad.write(cutStream()));
    vad.waitUntilInputRead();
    if (stop) {
      vad.signal(SIGINT);
    } else {
      vad.closeInput();
    }
    const ProcessResult run = vad.finish();
    EXPECT_EQ(run.exitCode, stop ? 130 : 0) << run.err;
    EXPECT_NE(run.out.find("speech 1.444 s in 1 segment"), std::string::npos) << run.out;
    if (stop) {
      EXPECT_EQ(readBytes(dir.path("old.svg")), "my picture\n");
      EXPECT_NE(run.err.find("is kept: the run was stopped"), std::string::npos) << run.err;
    } else {
      EXPECT_EQ(readBytes(dir.path("old.svg")).rfind("<?xml", 0), 0u);
    }
  }
}

// Stopped before the next input: the inputs not read still have their place in the output.
TEST(KestrawlVadLiveStream, InputsAfterTheStopAreReportedAsNotRead) {
  LiveProcess vad(KESTRAWL_VAD_BINARY, {"--format", "json", "--raw-rate", "16000", "-", "-"});
  ASSERT_TRUE(vad.write(cutStream()));
  vad.waitUntilInputRead();
  vad.signal(SIGINT);
  const ProcessResult run = vad.finish();
  EXPECT_EQ(run.exitCode, 130) << run.err;
  const auto reports = nlohmann::json::parse(run.out);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(segmentSamples(reports[0]), (std::vector<SamplePair>{{kSpeechFixtureStart, kCut}}));
  EXPECT_EQ(reports[1].at("error"), "not read: stopped before it");
}

// With segment edits a segment's lines come out once it is final: here, with a padding of 30 ms
// and a minimum silence of 100 ms, once the stream holds 30 + 100 + 64 ms of audio past its padded
// end (the frame the node decides in and a frame's rounding), with the stream still open. A
// watchdog ends a program that keeps the lines back, so that the fault fails the test instead of
// hanging it.
TEST(KestrawlVadLiveStream, EditedSegmentsComeOutOnceFinalWhileTheStreamGoesOn) {
  constexpr std::int64_t kPad = 480;
  LiveProcess vad(KESTRAWL_VAD_BINARY,
                  {"--format", "jsonl", "--speech-pad-ms", "30", "--min-speech-ms", "250", "--raw-rate", "16000", "-"});
  const auto& samples = speechFixtureS16();
  const std::int64_t enough = kSpeechFixtureEnd + kPad + 1600 + 1024;
  ASSERT_TRUE(vad.write(rawS16(std::vector<std::int16_t>(samples.begin(), samples.begin() + enough))));
  vad.waitUntilInputRead();

  std::mutex mutex;
  std::condition_variable done;
  bool read = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    if (!done.wait_for(lock, std::chrono::seconds(60), [&] { return read; })) vad.signal(SIGKILL);
  });
  const auto started = vad.readLine();
  const auto ended = vad.readLine();
  {
    const std::lock_guard lock(mutex);
    read = true;
  }
  done.notify_one();
  watchdog.join();
  ASSERT_TRUE(started.has_value() && ended.has_value()) << "the segment's lines waited for the end of the stream";
  EXPECT_EQ(nlohmann::json::parse(*started).at("startSample"), kSpeechFixtureStart - kPad);
  EXPECT_EQ(nlohmann::json::parse(*ended).at("endSample"), kSpeechFixtureEnd + kPad);

  vad.closeInput();
  const ProcessResult run = vad.finish();
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "");  // nothing held back
}

}  // namespace
}  // namespace kestrawl::testing
