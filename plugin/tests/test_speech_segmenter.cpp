// Speech segmentation driven by probability sequences, without the network.
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <vector>

#include "speech_segmenter.h"

namespace kestrawl::extensions::silerovad {
namespace {

constexpr VADStepResult kNothing{};
VADStepResult started(int previous, int start) { return {VADStepResult::kSpeechStarted, previous, start, -1}; }
VADStepResult ended(int start, int end) { return {VADStepResult::kSpeechEnded, -1, start, end}; }
// An end the segment limit made.
VADStepResult cut(int start, int end) { return {VADStepResult::kSpeechEnded, -1, start, end, true}; }

// A segmenter as the node configures it at 16 kHz, stepped one frame at a time.
struct Stream {
  explicit Stream(int windowSize = 512, float threshold = 0.5f, int minSilenceMs = 100, int padMs = 0)
      : window(windowSize) {
    segmenter.configure(16, 16000, windowSize, threshold, minSilenceMs, padMs, 250, 30.0f);
  }
  VADStepResult step(float p) {
    n += static_cast<std::uint32_t>(window);
    return segmenter.step(p, n);
  }
  // Steps `count` frames of probability p and returns the results that were not kNothing, with
  // the frame index at which each came.
  std::vector<std::pair<int, VADStepResult>> run(int count, float p) {
    std::vector<std::pair<int, VADStepResult>> events;
    for (int i = 0; i < count; ++i) {
      const int frame = static_cast<int>(n / static_cast<std::uint32_t>(window));
      auto r = step(p);
      if (r.kind != VADStepResult::kNone) events.push_back({frame, r});
    }
    return events;
  }
  SpeechSegmenter segmenter;
  int window;
  std::uint32_t n = 0;
};

// The durations in milliseconds, seen in the results at each frame size: how many frames of
// silence end a segment, and the frame at which uninterrupted speech is cut (30 s less a frame
// and twice the padding). Whole-frame minimum silences are scenario rows.
TEST(SpeechSegmenter, DurationsTakeEffectInSamples) {
  struct Case {
    int window, minSilenceMs, padMs;
    int silentFramesToEnd;  // 0: no end within 200 silent frames
    int cutFrame;           // the frame of uninterrupted speech whose step ends the segment
  } cases[] = {
      {512, 100, 0, 5, 936},
      {1024, 100, 0, 3, 467},
      {1536, 100, 0, 3, 311},
      {512, 2000, 0, 64, 936},
      {512, 100, 30, 5, 934},
      {1536, 100, 1000, 3, 290},
      // An unsigned -1 handed over as int: the 32-bit product wraps to a huge silence, not a tiny one.
      {512, -1, 0, 0, 936},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.window << " samples, " << c.minSilenceMs << " ms silence, " << c.padMs
                                      << " ms padding");
    Stream talk(c.window, 0.5f, c.minSilenceMs, c.padMs);
    EXPECT_EQ(talk.run(10, 0.9f).size(), 1u);
    const auto ends = talk.run(200, 0.1f);
    if (c.silentFramesToEnd == 0) {
      EXPECT_TRUE(ends.empty());
    } else {
      ASSERT_EQ(ends.size(), 1u);
      EXPECT_EQ(ends[0].first, 10 + c.silentFramesToEnd - 1);
      EXPECT_EQ(ends[0].second, ended(0, 11 * c.window));
    }

    Stream monologue(c.window, 0.5f, c.minSilenceMs, c.padMs);
    const auto pieces = monologue.run(c.cutFrame + 2, 0.9f);
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[1].first, c.cutFrame);
    EXPECT_EQ(pieces[1].second, cut(0, (c.cutFrame + 1) * c.window));
  }
}

TEST(SpeechSegmenter, WorkedExampleFrameByFrame) {
  struct Row {
    int firstFrame, lastFrame;
    float p;
    VADStepResult lastResult;  // the result of the last frame; earlier frames give nothing
  } rows[] = {
      {0, 0, 0.1f, kNothing},           {1, 1, 0.9f, started(0, 512)}, {2, 9, 0.9f, kNothing},
      {10, 10, 0.4f, kNothing},         {11, 11, 0.2f, kNothing},      {12, 14, 0.2f, kNothing},
      {15, 15, 0.2f, ended(512, 6144)}, {16, 19, 0.1f, kNothing},      {20, 20, 0.8f, started(512, 10240)},
  };
  Stream s;
  for (const auto& row : rows) {
    for (int frame = row.firstFrame; frame <= row.lastFrame; ++frame) {
      const auto result = s.step(row.p);
      EXPECT_EQ(result, frame == row.lastFrame ? row.lastResult : kNothing) << "frame " << frame;
      if (frame == 11) {
        EXPECT_EQ(s.segmenter.getSilenceStart(), 6144u);
      }
      if (frame == 15) {
        EXPECT_EQ(s.segmenter.getCandidateEnd(), 0);  // recorded, then cleared by the end
        EXPECT_EQ(s.segmenter.getSpeechEnd(), 6144);
      }
    }
  }
}

// Each case: runs of (frames, probability), and the results expected as (frame, result).
struct Scenario {
  const char* name;
  int minSilenceMs;
  std::vector<std::pair<int, float>> runs;
  std::vector<std::pair<int, VADStepResult>> expected;
  int window = 512;
  int padMs = 0;
  float threshold = 0.5f;
};

void PrintTo(const Scenario& c, std::ostream* os) { *os << c.name; }

class Scenarios : public ::testing::TestWithParam<Scenario> {};

TEST_P(Scenarios, GiveTheExpectedResults) {
  const auto& c = GetParam();
  Stream s(c.window, c.threshold, c.minSilenceMs, c.padMs);
  std::vector<std::pair<int, VADStepResult>> events;
  for (const auto& [count, p] : c.runs) {
    auto more = s.run(count, p);
    events.insert(events.end(), more.begin(), more.end());
  }
  ASSERT_EQ(events.size(), c.expected.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].first, c.expected[i].first) << "event " << i;
    EXPECT_EQ(events[i].second, c.expected[i].second) << "event " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    SpeechSegmenter, Scenarios,
    ::testing::Values(
        Scenario{"ExactThresholdIsSpeech", 100, {{1, 0.5f}}, {{0, started(0, 0)}}},
        Scenario{"ExactLowerBandEdgeIsBand", 100, {{10, 0.9f}, {20, 0.35f}}, {{0, started(0, 0)}}},
        // Frame 12, exactly at the threshold, is speech: the silence begun at frame 10 is over and
        // the one that ends the segment begins at frame 13.
        Scenario{"ExactThresholdEndsARunningSilence",
                 100,
                 {{10, 0.9f}, {2, 0.2f}, {1, 0.5f}, {5, 0.2f}},
                 {{0, started(0, 0)}, {17, ended(0, 7168)}}},
        // The lower threshold is threshold - 0.15, floored at the lower threshold of 0.16 (0.01 in
        // single precision): a threshold below 0.16 still ends speech, and 0.16 keeps its own.
        Scenario{"ALowThresholdStillEndsSpeech",
                 100,
                 {{10, 0.9f}, {5, 0.005f}},
                 {{0, started(0, 0)}, {14, ended(0, 5632)}},
                 512,
                 0,
                 0.1f},
        Scenario{"AtTheFloorOfTheLowerThresholdIsBand",
                 100,
                 {{10, 0.9f}, {20, 0.16f - 0.15f}},
                 {{0, started(0, 0)}},
                 512,
                 0,
                 0.05f},
        Scenario{"ThresholdPoint16KeepsItsOwnLowerThreshold",
                 100,
                 {{10, 0.9f}, {20, 0.16f - 0.15f}, {5, 0.0099f}},
                 {{0, started(0, 0)}, {34, ended(0, 15872)}},
                 512,
                 0,
                 0.16f},
        Scenario{
            "AThresholdOfZeroMakesEveryFrameSpeech", 100, {{10, 0.9f}, {20, 0.0f}}, {{0, started(0, 0)}}, 512, 0, 0.0f},
        // Below the floor the lower threshold is the threshold itself: a frame is speech or
        // silence, never both, even with no minimum silence.
        Scenario{"AThresholdUnderTheFloorIsItsOwnLowerThreshold",
                 0,
                 {{10, 0.006f}, {2, 0.004f}},
                 {{0, started(0, 0)}, {10, ended(0, 5632)}},
                 512,
                 0,
                 0.005f},
        Scenario{"BandFramesCountIntoARunningSilence",
                 100,
                 {{10, 0.9f}, {1, 0.2f}, {3, 0.4f}, {1, 0.2f}},
                 {{0, started(0, 0)}, {14, ended(0, 5632)}}},
        // A minimum silence of a whole number of frames ends the segment on the frame where the
        // silence reaches it, not one later. The silence starts after its first frame.
        Scenario{"MinimumSilenceOfTwo512SampleFrames",
                 64,
                 {{10, 0.9f}, {4, 0.2f}},
                 {{0, started(0, 0)}, {12, ended(0, 5632)}}},
        Scenario{"MinimumSilenceOfOne1024SampleFrame",
                 64,
                 {{5, 0.9f}, {3, 0.2f}},
                 {{0, started(0, 0)}, {6, ended(0, 6144)}},
                 1024},
        Scenario{"MinimumSilenceOfOne1536SampleFrame",
                 96,
                 {{4, 0.9f}, {3, 0.2f}},
                 {{0, started(0, 0)}, {5, ended(0, 7680)}},
                 1536},
        Scenario{"NaNActsAsABandFrame",
                 100,
                 {{10, 0.9f}, {1, 0.2f}, {3, std::nanf("")}, {1, 0.2f}},
                 {{0, started(0, 0)}, {14, ended(0, 5632)}}},
        Scenario{"ShortBurstsMergeIntoOneSegment",
                 100,
                 {{1, 0.1f}, {3, 0.9f}, {10, 0.2f}, {3, 0.9f}, {10, 0.2f}},
                 {{1, started(0, 512)}, {21, ended(512, 9216)}}},
        Scenario{"UninterruptedSpeechIsCutAtTheMaximumLength",
                 100,
                 {{938, 0.9f}},
                 {{0, started(0, 0)}, {936, cut(0, 479744)}, {937, started(0, 479744)}}},
        // With 8 ms of padding the maximum length, 480000 - 512 - 2 x 128 samples, is 936 whole
        // frames: a segment of exactly that length is not cut yet.
        Scenario{"AMaximumLengthOfWholeFramesIsPassedBeforeTheCut",
                 100,
                 {{937, 0.9f}},
                 {{0, started(0, 0)}, {936, cut(0, 479744)}},
                 512,
                 8},
        Scenario{"ATooShortSegmentIsClosedOnlyByTheMaximumLength",
                 100,
                 {{3, 0.9f}, {940, 0.1f}},
                 {{0, started(0, 0)}, {936, cut(0, 2048)}}},
        Scenario{"CutAtARecordedSilenceContinuesFromTheResumedSpeech",
                 2000,
                 {{20, 0.9f}, {5, 0.2f}, {938, 0.9f}},
                 {{0, started(0, 0)}, {936, cut(0, 10752)}, {961, cut(12800, 492544)}, {962, started(12800, 492544)}}},
        Scenario{"CutAtARecordedSilenceWithoutResumedSpeechEndsTheSegment",
                 2000,
                 {{20, 0.9f}, {5, 0.2f}, {2, 0.9f}, {60, 0.2f}, {900, 0.4f}},
                 {{0, started(0, 0)}, {936, cut(0, 14336)}}}),
    [](const ::testing::TestParamInfo<Scenario>& param) { return std::string(param.param.name); });

TEST(SpeechSegmenter, ThresholdChangeMovesTheBandFromTheNextFrame) {
  Stream s;
  EXPECT_EQ(s.step(0.9f), started(0, 0));
  s.segmenter.setThreshold(0.7f);
  EXPECT_FLOAT_EQ(s.segmenter.getThreshold() - s.segmenter.getHysteresis(), 0.55f);
  EXPECT_TRUE(s.segmenter.isInSpeech());  // an open segment stays open
  for (int i = 0; i < 8; ++i) s.step(0.9f);
  // 0.6 is now in the band: no silence starts.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(s.step(0.6f), kNothing);
  EXPECT_EQ(s.segmenter.getSilenceStart(), 0u);
  // 0.5 is now silence.
  EXPECT_EQ(s.step(0.5f), kNothing);
  EXPECT_EQ(s.segmenter.getSilenceStart(), s.n);
}

TEST(SpeechSegmenter, MinimumSilenceChangeKeepsTheSplitSilence) {
  Stream s;
  s.segmenter.setMinSilenceDurationMs(200);
  EXPECT_EQ(s.segmenter.getMinSilenceSamples(), 3200u);
  EXPECT_EQ(s.segmenter.getSplitSilenceSamples(), 1568u);
  EXPECT_EQ(s.segmenter.getMaxSpeechSamples(), 479488.0f);
  // The longer silence is now needed: 1600 samples of silence no longer end the segment.
  auto events = s.run(10, 0.9f);
  auto quiet = s.run(5, 0.2f);
  EXPECT_TRUE(quiet.empty());
  auto later = s.run(3, 0.2f);
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].second, ended(0, 5632));
}

// The end of a stream: the open segment is closed where more silence would have closed it, or at
// the end of the audio; afterwards the machine is idle and the next start follows on.
TEST(SpeechSegmenter, EndOfStreamClosesTheOpenSegment) {
  struct Run {
    int frames;
    float p;
  };
  struct Case {
    const char* name;
    std::vector<Run> runs;
    std::uint32_t paddedSamples;  // of the last frame, past the end of the audio
    VADStepResult expected;       // with -2 standing for the end of the audio
    int nextPreviousStart;        // previousStart of the next segment
  };
  const int kAudioEnd = -2;
  const Case cases[] = {
      {"NoSegmentOpen", {{10, 0.1f}}, 100, kNothing, 0},
      {"SpeechRunsToTheEnd", {{1, 0.1f}, {20, 0.9f}}, 100, ended(512, kAudioEnd), 512},
      // Frames 21 and 22 are silent: the silence began at 11264, short of the minimum silence.
      {"ASilenceAlreadyRunningEndsItWhereItBegan", {{1, 0.1f}, {20, 0.9f}, {2, 0.2f}}, 100, ended(512, 11264), 512},
      {"BandFramesAtTheEndStartNoSilence", {{1, 0.1f}, {20, 0.9f}, {3, 0.4f}}, 0, ended(512, kAudioEnd), 512},
      // The silent last frame holds 212 samples of audio, then padding: the silence it starts
      // would begin after the audio.
      {"ASilenceInTheLastFrameAloneDoesNotCount", {{1, 0.1f}, {20, 0.9f}, {1, 0.2f}}, 300, ended(512, kAudioEnd), 512},
      // 1536 samples of speech do not end on silence (minimum speech 4000): the segment runs to
      // the end, as a stream would have kept it open until more speech came.
      {"ABurstTooShortToEndOnSilenceRunsToTheEnd", {{1, 0.1f}, {3, 0.9f}, {5, 0.2f}}, 0, ended(512, kAudioEnd), 512},
      // The last frame starts where the audio ends: only padding opened the segment.
      {"ASegmentThePaddingAloneOpenedIsDropped", {{5, 0.1f}, {1, 0.9f}}, 512, kNothing, 0},
      {"ADroppedSegmentLeavesThePreviousStart",
       {{1, 0.1f}, {20, 0.9f}, {5, 0.2f}, {3, 0.1f}, {1, 0.9f}},
       512,
       kNothing,
       512},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stream s;
    for (const Run& run : c.runs) s.run(run.frames, run.p);
    const std::uint32_t audioEnd = s.n - c.paddedSamples;
    VADStepResult expected = c.expected;
    if (expected.end == kAudioEnd) expected.end = static_cast<int>(audioEnd);
    EXPECT_EQ(s.segmenter.endStream(audioEnd), expected);
    EXPECT_FALSE(s.segmenter.isInSpeech());
    EXPECT_EQ(s.segmenter.getSilenceStart(), 0u);
    EXPECT_EQ(s.segmenter.getCandidateEnd(), 0);
    EXPECT_EQ(s.segmenter.getResumeStart(), 0);
    EXPECT_EQ(s.segmenter.endStream(s.n), kNothing) << "a second end finds nothing open";
    s.run(3, 0.1f);
    const VADStepResult next = s.step(0.9f);
    EXPECT_EQ(next, started(c.nextPreviousStart, static_cast<int>(s.n) - 512));
  }
}

}  // namespace
}  // namespace kestrawl::extensions::silerovad
