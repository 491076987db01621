// What kestrawl-vad writes besides its report: --probabilities (one row per frame), and the
// speech audio with --write-speech and --split-dir (the input's own samples, rate and channels).
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <filesystem>
#include <sstream>

#include "fixtures.h"
#include "vad_cli.h"

namespace kestrawl::testing {
namespace {

// Runs the built program on speech recordings and checks the files it leaves behind, reading them
// back as CSV text or decoded audio. Outputs go into a scratch directory, and exit code, standard
// error and report are checked beside them. The probability tests parse rows with a comma splitter
// and compare them with the known segment of the speech recording. The audio tests share a fixture
// that builds a stereo input before each test and keeps the same samples in memory, so written
// speech can be compared frame by frame. Refused runs must also leave existing files as they were.
std::vector<std::vector<std::string>> csvRows(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> fields;
    std::istringstream fieldsIn(line);
    for (std::string f; std::getline(fieldsIn, f, ',');) fields.push_back(f);
    rows.push_back(fields);
  }
  return rows;
}

// Gives the container type alone: the mask strips the sample encoding and byte order from
// libsndfile's format word. A file that cannot be opened gives 0, which equals none of the
// SF_FORMAT types compared with it, so a missing or unreadable output fails the caller's check.
int majorFormat(const std::string& path) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (!file) return 0;
  sf_close(file);
  return info.format & SF_FORMAT_TYPEMASK;
}

TEST(Probabilities, OneRowPerFrameOfTheAudioMarkedInsideTheSegments) {
  ScratchDir dir;
  // 48 kHz: frames are still counted in the 16 kHz timeline, 87040 / 512 of them.
  const std::string fixture = dataPath("speech_48k.wav");
  const ProcessResult run = runVad({"--quiet", "--probabilities", dir.path("p.csv"), fixture});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const auto rows = csvRows(readBytes(dir.path("p.csv")));
  // The extra row is the header, which is why row i below holds frame i - 1.
  ASSERT_EQ(rows.size(), 1u + 170u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"file", "frame", "startSample", "time", "probability", "speech"}));
  int speechFrames = 0;
  for (std::size_t i = 1; i < rows.size(); ++i) {
    const auto& r = rows[i];
    ASSERT_EQ(r.size(), 6u);
    const long frame = std::stol(r[1]), start = std::stol(r[2]);
    EXPECT_EQ(r[0], fixture);
    EXPECT_EQ(frame, static_cast<long>(i - 1));
    EXPECT_EQ(start, frame * 512);
    EXPECT_NEAR(std::stod(r[3]), start / 16000.0, 1e-6);
    const double p = std::stod(r[4]);
    EXPECT_TRUE(p >= 0.0 && p <= 1.0) << p;
    // A frame belongs to the segment by its first sample, and the end is exclusive. With a segment
    // of 16896 to 66048, frame 33 (33 × 512 = 16896) is marked 1 and frame 129 (66048) is marked 0
    // again.
    const bool inside = start >= kSpeechFixtureStart && start < kSpeechFixtureEnd;
    EXPECT_EQ(r[5], inside ? "1" : "0") << "frame " << frame;
    speechFrames += inside;
    if (start == kSpeechFixtureStart) {
      EXPECT_GE(p, 0.5);  // the frame that opened the segment
    }
  }
  // Shows that the loop really met the speech: a segment of 49152 samples has to give 96 marked
  // frames.
  EXPECT_EQ(speechFrames, (kSpeechFixtureEnd - kSpeechFixtureStart) / 512);
}

TEST(Probabilities, AFileThatCannotBeWrittenFailsTheRunAndSaysWhich) {
  const ProcessResult run = runVad({"--probabilities", "/no/such/dir/p.csv", dataPath("speech_16k.wav")});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.err.find("/no/such/dir/p.csv"), std::string::npos) << run.err;
}

// gtest builds a new object for each test, so every test has its own directory and input, and
// files left by one cannot trip the overwrite checks of another.
class SpeechAudio : public ::testing::Test {
 protected:
  // A stereo 48 kHz input, the second channel the first one inverted and halved, so that a
  // swapped or mixed channel shows.
  void SetUp() override {
    Audio audio = readAudio(dataPath("speech_48k.wav"));
    audio.channels.push_back(audio.channels[0]);
    for (float& x : audio.channels[1]) x = -0.5f * x;
    writeWav(input = dir.path("call.wav"), audio, true);
    // These are the samples from memory, not read back from call.wav, so the exact comparison
    // against them also depends on the file storing them unchanged.
    source = audio;
  }

  ScratchDir dir;
  std::string input;
  Audio source;
};

TEST_F(SpeechAudio, WriteSpeechKeepsTheInputsSamplesRateAndChannels) {
  const ProcessResult run =
      runVad({"--quiet", "--speech-pad-ms", "100", "--write-speech", dir.path("speech.wav"), input});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const Audio speech = readAudio(dir.path("speech.wav"));
  EXPECT_EQ(speech.sampleRate, 48000u);
  ASSERT_EQ(speech.channels.size(), 2u);
  // The padded segment at 48 kHz: [3 × (16896 − 1600), 3 × (66048 + 1600)).
  const std::size_t begin = 3 * (16896 - 1600), end = 3 * (66048 + 1600);
  // 3 × 15296 = 45888 to 3 × 67648 = 202944, so 157056 frames.
  ASSERT_EQ(speech.frames(), end - begin);
  // Every 97th frame is compared, about 1600 per channel. Equality is exact: a resampled, rescaled
  // or shifted copy would fail.
  for (std::size_t c = 0; c < 2; ++c)
    for (std::size_t i = 0; i < speech.frames(); i += 97)
      ASSERT_EQ(speech.channels[c][i], source.channels[c][begin + i]) << "channel " << c << " frame " << i;
}

TEST_F(SpeechAudio, TheExtensionChoosesTheFormat) {
  for (const auto& [name, format] :
       {std::pair<std::string, int>{"s.flac", SF_FORMAT_FLAC}, {"s.ogg", SF_FORMAT_OGG}, {"s.aiff", SF_FORMAT_AIFF}}) {
    const ProcessResult run = runVad({"--quiet", "--write-speech", dir.path(name), input});
    ASSERT_EQ(run.exitCode, 0) << name << ": " << run.err;
    EXPECT_EQ(majorFormat(dir.path(name)), format) << name;
  }
  const ProcessResult unknown = runVad({"--quiet", "--write-speech", dir.path("s.xyz"), input});
  EXPECT_EQ(unknown.exitCode, 2);  // refused before anything is read
  EXPECT_NE(unknown.err.find("s.xyz"), std::string::npos) << unknown.err;
}

// The three runs share one output directory and depend on their order: the first fills it, the
// second must refuse because of those files, the third replaces them.
TEST_F(SpeechAudio, SplitWritesOneFilePerSegmentAndOverwritesOnlyWithForce) {
  const std::string meeting = dataPath("../../samples/meeting_48k.wav");
  const std::string out = dir.path("split");
  ProcessResult run = runVad({"--quiet", "--format", "json", "--split-dir", out, meeting, input});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const nlohmann::json reports = nlohmann::json::parse(run.out);
  // The number restarts with each input, and the seconds are the segment's start: 16896 / 16000 =
  // 1.056 for the call.
  const char* expected[] = {"meeting_48k-001-0.832s.wav",  "meeting_48k-002-4.768s.wav",  "meeting_48k-003-8.416s.wav",
                            "meeting_48k-004-12.640s.wav", "meeting_48k-005-16.512s.wav", "meeting_48k-006-17.312s.wav",
                            "call-001-1.056s.wav"};
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(out)) {
    (void)entry;
    ++files;
  }
  // The count catches extra files, which the name checks alone would let through.
  EXPECT_EQ(files, std::size(expected));
  for (const char* name : expected) EXPECT_TRUE(std::filesystem::exists(out + "/" + name)) << name;
  // Each file holds its segment's frames at the input rate.
  const auto& segment = reports.at(0).at("segments").at(3);
  EXPECT_EQ(readAudio(out + "/meeting_48k-004-12.640s.wav").frames(),
            segment.at("endSampleInput").get<std::size_t>() - segment.at("startSampleInput").get<std::size_t>());
  EXPECT_EQ(readAudio(out + "/call-001-1.056s.wav").channels.size(), 2u);

  // Again: refused before anything is written, the old files untouched; the segments are still
  // reported.
  writeBytes(out + "/meeting_48k-006-17.312s.wav", "mine");
  // With 001 gone, the first name is free and 002 is the first clash. A program that checked each
  // file only as it wrote it would create 001 before stopping, so its absence afterwards shows
  // that all names are checked first.
  std::filesystem::remove(out + "/meeting_48k-001-0.832s.wav");
  run = runVad({"--quiet", "--split-dir", out, meeting});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.err.find("meeting_48k-002-4.768s.wav' exists"), std::string::npos) << run.err;
  EXPECT_FALSE(std::filesystem::exists(out + "/meeting_48k-001-0.832s.wav"));
  EXPECT_EQ(readBytes(out + "/meeting_48k-006-17.312s.wav"), "mine");
  EXPECT_NE(run.out.find("speech 12.000 s in 6 segments"), std::string::npos) << run.out;

  run = runVad({"--quiet", "--force", "--split-dir", out, meeting});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  // The four bytes "mine" are no audio file and would give 0 here, so WAV proves the file was
  // replaced.
  EXPECT_EQ(majorFormat(out + "/meeting_48k-006-17.312s.wav"), SF_FORMAT_WAV);
}

TEST_F(SpeechAudio, WhatCannotWorkIsRefused) {
  struct Case {
    std::vector<std::string> args;
    std::string stdinBytes;
    int exitCode;
    std::string message;
  };
  writeBytes(dir.path("taken.wav"), "mine");
  // Exit code 2 goes with arguments refused as given, 1 with a run that fails on its input. The
  // standard input cases pipe in a valid recording, so the refusal cannot come from bad audio.
  const Case cases[] = {
      {{"--write-speech", dir.path("a.wav"), "-"}, readBytes(input), 1, "standard input cannot be read twice"},
      {{"--split-dir", dir.path("d"), "-"}, readBytes(input), 1, "standard input cannot be read twice"},
      {{"--write-speech", dir.path("a.wav"), input, input}, "", 2, "--write-speech takes one input"},
      {{"--write-speech", dir.path("taken.wav"), input}, "", 2, "taken.wav' exists (--force overwrites it)"},
  };
  for (const Case& c : cases) {
    const ProcessResult run = runVad(c.args, c.stdinBytes);
    EXPECT_EQ(run.exitCode, c.exitCode) << c.message << ": " << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
  EXPECT_EQ(readBytes(dir.path("taken.wav")), "mine");
}

}  // namespace
}  // namespace kestrawl::testing
