// The same speech reaches the node whatever form the input takes: rate, channel layout, file or
// standard input, container or raw PCM, buffer length. At 16 kHz nothing may change a sample, so
// the segments must equal the node's (fixtures.h) exactly; through the resampler they may move by
// one frame.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "fixtures.h"
#include "vad_cli.h"

namespace kestrawl::testing {
namespace {

constexpr std::int64_t kOneFrame = 512;

struct Invocation {
  std::vector<std::string> args;
  std::string input;  // standard input
};

struct FormCase {
  const char* name;
  std::function<Invocation(const ScratchDir&)> make;
  std::int64_t tolerance;  // samples; 0: exactly the node's segment
  bool speech = true;      // false: the analysed channel is silent
};
void PrintTo(const FormCase& c, std::ostream* os) { *os << c.name; }

Audio stereo(const std::vector<float>& left, const std::vector<float>& right) {
  Audio audio;
  audio.sampleRate = 16000;
  audio.channels = {left, right};
  return audio;
}

const FormCase kForms[] = {
    {"File16k",
     [](const ScratchDir&) {
       return Invocation{{dataPath("speech_16k.wav")}, {}};
     },
     0},
    {"File48k",
     [](const ScratchDir&) {
       return Invocation{{dataPath("speech_48k.wav")}, {}};
     },
     kOneFrame},
    {"StereoAveraged",
     [](const ScratchDir& dir) {
       const auto mono = toFloat(speechFixtureS16());
       writeWav(dir.path("both.wav"), stereo(mono, mono), true);
       return Invocation{{dir.path("both.wav")}, {}};
     },
     0},
    {"StereoInOppositePhaseAveragesToSilence",
     [](const ScratchDir& dir) {
       // A reader that takes one channel for the average, or mixes frames up, hears the sentence.
       const auto mono = toFloat(speechFixtureS16());
       std::vector<float> inverted(mono.size());
       for (std::size_t i = 0; i < mono.size(); ++i) inverted[i] = -mono[i];
       writeWav(dir.path("cancel.wav"), stereo(mono, inverted), true);
       return Invocation{{dir.path("cancel.wav")}, {}};
     },
     0, false},
    {"StereoChannel1",
     [](const ScratchDir& dir) {
       const auto mono = toFloat(speechFixtureS16());
       writeWav(dir.path("right.wav"), stereo(std::vector<float>(mono.size()), mono), true);
       return Invocation{{"--channel", "1", dir.path("right.wav")}, {}};
     },
     0},
    {"StereoChannel0IsSilent",
     [](const ScratchDir& dir) {
       const auto mono = toFloat(speechFixtureS16());
       writeWav(dir.path("right.wav"), stereo(std::vector<float>(mono.size()), mono), true);
       return Invocation{{"--channel", "0", dir.path("right.wav")}, {}};
     },
     0, false},
    {"StdinWav",
     [](const ScratchDir&) {
       return Invocation{{"-"}, readBytes(dataPath("speech_16k.wav"))};
     },
     0},
    {"StdinFlac",
     [](const ScratchDir& dir) {
       writeFlac(dir.path("speech.flac"), speechFixtureS16(), 16000);
       return Invocation{{"-"}, readBytes(dir.path("speech.flac"))};
     },
     0},
    {"StdinRawS16",
     [](const ScratchDir&) {
       return Invocation{{"--raw-rate", "16000", "-"}, rawS16(speechFixtureS16())};
     },
     0},
    {"StdinRawF32",
     [](const ScratchDir&) {
       return Invocation{{"--raw-rate", "16000", "--raw-format", "f32", "-"}, rawF32(toFloat(speechFixtureS16()))};
     },
     0},
    // 32-bit integers and 64-bit floats, little-endian: the fixture's samples scaled to each.
    {"StdinRawS32",
     [](const ScratchDir&) {
       std::string bytes;
       for (const std::int16_t s : speechFixtureS16()) {
         const std::uint32_t wide = static_cast<std::uint32_t>(static_cast<std::int32_t>(s) * 65536);
         for (int b = 0; b < 4; ++b) bytes += static_cast<char>((wide >> (8 * b)) & 0xff);
       }
       return Invocation{{"--raw-rate", "16000", "--raw-format", "s32", "-"}, bytes};
     },
     0},
    {"StdinRawF64",
     [](const ScratchDir&) {
       std::string bytes;
       for (const float s : toFloat(speechFixtureS16())) {
         const double d = s;
         bytes.append(reinterpret_cast<const char*>(&d), sizeof d);  // the test machines are little-endian
       }
       return Invocation{{"--raw-rate", "16000", "--raw-format", "f64", "-"}, bytes};
     },
     0},
    // A FIFO or a device named by its path is a stream, read forward like standard input.
    {"RawThroughAFifoPath",
     [](const ScratchDir&) {
       return Invocation{{"--raw-rate", "16000", "/dev/stdin"}, rawS16(speechFixtureS16())};
     },
     0},
    {"RawFileStereo48k",
     [](const ScratchDir& dir) {
       // Interleaved as L R L R: a reader that mixes up frames and samples garbles the speech.
       const auto mono = readMono(dataPath("speech_48k.wav"));
       std::vector<float> interleaved;
       for (const float s : mono) interleaved.insert(interleaved.end(), {s, s});
       writeBytes(dir.path("speech.f32"), rawF32(interleaved));
       return Invocation{{"--raw-rate", "48000", "--raw-channels", "2", "--raw-format", "f32", dir.path("speech.f32")},
                         {}};
     },
     kOneFrame},
    {"LongHostBuffers",
     [](const ScratchDir&) {
       return Invocation{{"--block-ms", "250", dataPath("speech_16k.wav")}, {}};
     },
     0},
};

class InputForms : public ::testing::TestWithParam<FormCase> {};

TEST_P(InputForms, GiveTheNodesSegment) {
  const FormCase& form = GetParam();
  ScratchDir dir;
  Invocation invocation = form.make(dir);
  invocation.args.insert(invocation.args.begin(), {"--format", "json"});
  const ProcessResult run = runVad(invocation.args, invocation.input);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.err, "");  // no progress bar, no log lines when standard error is not a terminal
  const auto segments = segmentSamples(nlohmann::json::parse(run.out));
  if (!form.speech) {
    EXPECT_TRUE(segments.empty());
    return;
  }
  ASSERT_EQ(segments.size(), 1u) << run.out;
  EXPECT_LE(std::llabs(segments[0].first - kSpeechFixtureStart), form.tolerance);
  EXPECT_LE(std::llabs(segments[0].second - kSpeechFixtureEnd), form.tolerance);
}

INSTANTIATE_TEST_SUITE_P(KestrawlVad, InputForms, ::testing::ValuesIn(kForms),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(KestrawlVadJson, DescribesTheInputAndTheSettings) {
  const ProcessResult run = runVad({"--format", "json", "--threshold", "0.6", dataPath("speech_48k.wav")});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const auto report = nlohmann::json::parse(run.out);
  EXPECT_EQ(report.at("file"), dataPath("speech_48k.wav"));
  EXPECT_EQ(report.at("sampleRate"), 48000);
  EXPECT_EQ(report.at("channels"), 1);
  EXPECT_DOUBLE_EQ(report.at("duration").get<double>(), 5.44);
  EXPECT_EQ(report.at("frameSize"), 512);
  EXPECT_DOUBLE_EQ(report.at("threshold").get<double>(), 0.6);
  EXPECT_EQ(report.at("minSilenceDurationMs"), 100);
  EXPECT_EQ(report.at("speechPadMs"), 0);
  EXPECT_EQ(report.at("model"), "v5");
  for (const auto& s : report.at("segments")) {
    EXPECT_DOUBLE_EQ(s.at("start").get<double>(), s.at("startSample").get<double>() / 16000.0);
    EXPECT_DOUBLE_EQ(s.at("end").get<double>(), s.at("endSample").get<double>() / 16000.0);
    EXPECT_FALSE(s.at("closedAtEnd").get<bool>());
  }
}

TEST(KestrawlVadJson, SeveralFilesGiveAnArrayInInputOrderWithIndicesFromZeroEach) {
  const ProcessResult run =
      runVad({"--format", "json", dataPath("speech_16k.wav"), dataPath("speech_48k.wav"), dataPath("speech_16k.wav")});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const auto reports = nlohmann::json::parse(run.out);
  ASSERT_TRUE(reports.is_array());
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0].at("sampleRate"), 16000);
  EXPECT_EQ(reports[1].at("sampleRate"), 48000);
  // A node per input: the third file repeats the first, so its indices restart at 0.
  EXPECT_EQ(segmentSamples(reports[2]), std::vector<SamplePair>{kFixtureSegment});
  EXPECT_EQ(segmentSamples(reports[0]), std::vector<SamplePair>{kFixtureSegment});
}

// Speech running into the end of the file: the segment the node still has open ends at the end
// of the audio (in 16 kHz samples), not inside the silence added to flush the last frame.
struct OpenEndCase {
  const char* name;
  std::uint32_t rate;
  std::size_t keepFrames;  // the fixture cut mid-sentence
  std::int64_t expectedEnd;
  std::int64_t startTolerance;
  std::vector<std::string> extraArgs = {};
};
void PrintTo(const OpenEndCase& c, std::ostream* os) { *os << c.name; }

class OpenSegmentAtEnd : public ::testing::TestWithParam<OpenEndCase> {};

TEST_P(OpenSegmentAtEnd, IsClosedAtTheEndOfTheAudio) {
  const OpenEndCase& c = GetParam();
  ScratchDir dir;
  Audio audio = readAudio(dataPath(c.rate == 16000 ? "speech_16k.wav" : "speech_48k.wav"));
  audio.channels[0].resize(c.keepFrames);
  writeWav(dir.path("cut.wav"), audio, true);

  std::vector<std::string> args{"--format", "json", dir.path("cut.wav")};
  args.insert(args.end(), c.extraArgs.begin(), c.extraArgs.end());
  const ProcessResult run = runVad(args);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const auto report = nlohmann::json::parse(run.out);
  ASSERT_EQ(report.at("segments").size(), 1u) << run.out;
  const auto& segment = report.at("segments")[0];
  EXPECT_EQ(segment.at("endSample"), c.expectedEnd);
  EXPECT_TRUE(segment.at("closedAtEnd").get<bool>());
  EXPECT_LE(std::llabs(segment.at("startSample").get<std::int64_t>() - kSpeechFixtureStart), c.startTolerance);
}

INSTANTIATE_TEST_SUITE_P(KestrawlVad, OpenSegmentAtEnd,
                         ::testing::Values(OpenEndCase{"At16k", 16000, 40000, 40000, 0},
                                           // 120001 frames at 48 kHz are 40000.33 samples at 16 kHz
                                           OpenEndCase{"At48k", 48000, 120001, 40000, kOneFrame},
                                           // not a whole frame: the partial last frame is analysed
                                           OpenEndCase{"PartialFrame", 16000, 40100, 40100, 0},
                                           // Eight frames per host buffer: only the node knows in
                                           // which one speech began, so the start must be its own.
                                           OpenEndCase{
                                               "LongHostBuffers", 16000, 40000, 40000, 0, {"--block-ms", "250"}}),
                         [](const auto& test) { return std::string(test.param.name); });

// --raw-rate on input that has a header: read as samples, the header would be noise and the
// audio decoded in the wrong format at the wrong length, so it is refused with what to do.
struct HeaderCase {
  const char* name;
  std::function<Invocation(const ScratchDir&)> make;
  const char* format;  // as libsndfile names it
};
void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }

const HeaderCase kHeaders[] = {
    {"StdinWav",
     [](const ScratchDir&) {
       return Invocation{{"-"}, readBytes(dataPath("speech_16k.wav"))};
     },
     "WAV (Microsoft)"},
    {"StdinFlac",
     [](const ScratchDir& dir) {
       writeFlac(dir.path("speech.flac"), speechFixtureS16(), 16000);
       return Invocation{{"-"}, readBytes(dir.path("speech.flac"))};
     },
     "FLAC (Free Lossless Audio Codec)"},
    {"FileFlac",
     [](const ScratchDir& dir) {
       writeFlac(dir.path("speech.flac"), speechFixtureS16(), 16000);
       return Invocation{{dir.path("speech.flac")}, {}};
     },
     "FLAC (Free Lossless Audio Codec)"},
};

class HeaderUnderRawRate : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(HeaderUnderRawRate, IsRefusedWithWhatToDo) {
  ScratchDir dir;
  Invocation invocation = GetParam().make(dir);
  invocation.args.insert(invocation.args.begin(), {"--format", "json", "--raw-rate", "16000"});
  const ProcessResult run = runVad(invocation.args, invocation.input);
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.err.find(std::string("it starts with a ") + GetParam().format +
                         " header, so it is not headerless PCM: drop --raw-rate"),
            std::string::npos)
      << run.err;
  EXPECT_TRUE(nlohmann::json::parse(run.out).contains("error")) << run.out;
}

INSTANTIATE_TEST_SUITE_P(KestrawlVad, HeaderUnderRawRate, ::testing::ValuesIn(kHeaders),
                         [](const auto& test) { return std::string(test.param.name); });

// A file that holds less than its header promises (a download cut off, a recording killed) is
// read to where it ends, with a warning; the segment running there is closed at that end.
struct TruncatedCase {
  const char* name;
  std::function<std::string(const ScratchDir&)> make;  // the path of the truncated file
};
void PrintTo(const TruncatedCase& c, std::ostream* os) { *os << c.name; }

const TruncatedCase kTruncated[] = {
    {"Wav",
     [](const ScratchDir& dir) {
       // The 44-byte header promises all 87040 frames; 40000 follow it.
       const std::string wav = readBytes(dataPath("speech_16k.wav"));
       writeBytes(dir.path("cut.wav"), wav.substr(0, 44 + 40000 * 2));
       return dir.path("cut.wav");
     }},
    {"Flac",
     [](const ScratchDir& dir) {
       writeFlac(dir.path("speech.flac"), speechFixtureS16(), 16000);
       const std::string flac = readBytes(dir.path("speech.flac"));
       writeBytes(dir.path("cut.flac"), flac.substr(0, flac.size() / 2));
       return dir.path("cut.flac");
     }},
};

class TruncatedFile : public ::testing::TestWithParam<TruncatedCase> {};

TEST_P(TruncatedFile, IsReadToItsEndWithAWarning) {
  ScratchDir dir;
  const std::string path = GetParam().make(dir);
  const ProcessResult run = runVad({"--format", "json", path});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const std::string promise =
      "kestrawl-vad: warning: '" + path + "' ended early: its header promises 87040 frames (5.440 s), only ";
  ASSERT_EQ(run.err.rfind(promise, 0), 0u) << run.err;
  const long long arrived = std::stoll(run.err.substr(promise.size()));
  ASSERT_GT(arrived, kSpeechFixtureStart + 4096);
  ASSERT_LT(arrived, kSpeechFixtureEnd);
  const auto report = nlohmann::json::parse(run.out);
  EXPECT_DOUBLE_EQ(report.at("duration").get<double>(), arrived / 16000.0);
  EXPECT_EQ(segmentSamples(report), (std::vector<SamplePair>{{kSpeechFixtureStart, arrived}}));
  EXPECT_TRUE(report.at("segments")[0].at("closedAtEnd").get<bool>());
}

INSTANTIATE_TEST_SUITE_P(KestrawlVad, TruncatedFile, ::testing::ValuesIn(kTruncated),
                         [](const auto& test) { return std::string(test.param.name); });

// A stream whose header declares far more than arrives: libsndfile's own decoders would produce
// silence up to the declared length (hours for this 49-byte G.721 header), so what is read is
// bounded by the bytes received.
TEST(KestrawlVadTruncation, AStreamIsReadOnlyAsFarAsItsBytesGo) {
  std::string wav = "RIFF";
  auto u32 = [&wav](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) wav += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  auto u16 = [&wav](std::uint16_t v) {
    wav += static_cast<char>(v & 0xff);
    wav += static_cast<char>(v >> 8);
  };
  const std::uint32_t declared = 671000000;
  u32(declared + 36);
  wav += "WAVEfmt ";
  u32(20);
  u16(0x0040);  // G.721 ADPCM
  u16(1);
  u32(8000);
  u32(4000);
  u16(1);
  u16(4);
  u16(2);
  u16(0);
  wav += "data";
  u32(declared);
  wav += '\0';
  ASSERT_EQ(wav.size(), 49u);

  const ProcessResult run = runVad({"--format", "json", "-"}, wav);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_LT(nlohmann::json::parse(run.out).at("duration").get<double>(), 1.0);
  EXPECT_NE(run.err.find("ended early"), std::string::npos) << run.err;
}

TEST(KestrawlVadTruncation, AFileThatEndsWhereItsHeaderSaysGetsNoWarning) {
  for (const char* file : {"speech_16k.wav", "speech_48k.wav"}) {
    const ProcessResult run = runVad({dataPath(file)});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.err, "") << file;
  }
}

// --analysis-rate chooses the network's branch; the indices stay at 16 kHz. On these fixtures the
// two branches disagree (the 8 kHz file at threshold 0.8, the 16 kHz file's start), so each run
// shows which branch ran.
std::vector<SamplePair> segmentsWith(const std::string& rate, const std::string& file,
                                     std::vector<std::string> extra = {}) {
  std::vector<std::string> args{"--format", "json", "--analysis-rate", rate};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(dataPath(file));
  const ProcessResult run = runVad(args);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  const auto report = nlohmann::json::parse(run.out);
  EXPECT_EQ(report.at("analysisRate"), rate == "auto" ? (file == "speech_8k.wav" ? 8000 : 16000) : std::stoi(rate));
  return segmentSamples(report);
}

TEST(KestrawlVadAnalysisRate, AutoPicks8kHzForTelephoneRatesAndKeepsThe16kHzTimeline) {
  const std::vector<std::string> strict{"--threshold", "0.8"};
  const auto at8k = segmentsWith("8000", "speech_8k.wav", strict);
  const auto at16k = segmentsWith("16000", "speech_8k.wav", strict);
  ASSERT_NE(at8k, at16k);
  EXPECT_EQ(segmentsWith("auto", "speech_8k.wav", strict), at8k);

  const auto fixtureAt8k = segmentsWith("8000", "speech_16k.wav");
  ASSERT_NE(fixtureAt8k, std::vector<SamplePair>{kFixtureSegment});
  EXPECT_EQ(segmentsWith("auto", "speech_16k.wav"), std::vector<SamplePair>{kFixtureSegment});
  // Where the 16 kHz analysis puts the sentence, within a frame: the same timeline.
  ASSERT_EQ(fixtureAt8k.size(), 1u);
  EXPECT_LE(std::llabs(fixtureAt8k[0].first - kSpeechFixtureStart), kOneFrame);
  EXPECT_LE(std::llabs(fixtureAt8k[0].second - kSpeechFixtureEnd), kOneFrame);

  // Without the option auto applies: 8 kHz input on the 8 kHz branch, saying so; other input as it
  // always was, with no analysisRate key.
  const ProcessResult telephone = runVad({"--format", "json", "--threshold", "0.8", dataPath("speech_8k.wav")});
  const auto telephoneReport = nlohmann::json::parse(telephone.out);
  EXPECT_EQ(telephoneReport.at("analysisRate"), 8000);
  EXPECT_EQ(segmentSamples(telephoneReport), at8k);
  const ProcessResult plain = runVad({"--format", "json", dataPath("speech_16k.wav")});
  EXPECT_FALSE(nlohmann::json::parse(plain.out).contains("analysisRate"));
  EXPECT_EQ(segmentSamples(nlohmann::json::parse(plain.out)), std::vector<SamplePair>{kFixtureSegment});
}

}  // namespace
}  // namespace kestrawl::testing
