// The --reference scorer on hand-made cases: the frame counts and ratios, the boundary pairing,
// the three reference formats, and which reference an input gets.
#include <gtest/gtest.h>

#include <cmath>

#include "scoring.h"

namespace kestrawl::tools {
namespace {

// One row of the scoring table. Spans, `duration` and the errors differ in unit: the first two are
// in seconds, the errors in milliseconds. Rows are filled by position, so a new or moved field
// shifts the values of each row.
struct ScoreCase {
  const char* name;
  std::vector<TimeSpan> hypothesis, reference;
  double duration;
  // Counts of 10 ms frames. Together they cover the duration: 3 s gives 300, and 0.015 s gives 2,
  // the second one partial.
  std::int64_t tp, fp, fn, tn;
  double precision, recall, f1, falseAlarm, startErrorMs, endErrorMs;  // NaN: undefined
};

// Stands for a ratio with nothing to divide by, such as the precision when no speech was reported,
// or a median without boundaries.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

void expectValue(double got, double want, const char* what, const char* name) {
  // NaN compares unequal to everything, itself included, so an undefined value needs its own
  // check; a tolerance test would fail even when both sides are NaN.
  if (std::isnan(want)) {
    EXPECT_TRUE(std::isnan(got)) << name << ": " << what << " = " << got << ", want n/a";
  } else {
    // The tolerance absorbs floating-point rounding: 1.1 s less 1 s is not exactly 100 ms.
    EXPECT_NEAR(got, want, 1e-9) << name << ": " << what;
  }
}

TEST(Scoring, TableOfCases) {
  // Example, the segment in pieces: 1-1.5 and 1.6-3.2 against 1-3 over 4 s give 50 + 140 = 190
  // hits, 20 false frames after 3.0, 10 missed in the gap and 180 silent ones. In the last row the
  // partial frame spans 10-15 ms, so its middle is 12.5 ms, inside 12.4-14; its end comes 1 ms
  // early yet the error is +1, as errors are magnitudes.
  const ScoreCase cases[] = {
      {"exact", {{1, 2}}, {{1, 2}}, 3, 100, 0, 0, 200, 1, 1, 1, 0, 0, 0},
      {"late by 100 ms", {{1.1, 2.1}}, {{1, 2}}, 3, 90, 10, 10, 190, 0.9, 0.9, 0.9, 10.0 / 200, 100, 100},
      {"nothing said", {}, {{1, 2}}, 3, 0, 0, 100, 200, NaN, 0, 0, 0, NaN, NaN},
      {"nothing to say", {{0.5, 1}}, {}, 3, 0, 50, 0, 250, 0, NaN, 0, 50.0 / 300, NaN, NaN},
      // A reference segment reported in pieces: its start against the first piece's, its end
      // against the last one's, never against the largest piece.
      {"a segment in pieces is measured at its outer boundaries",
       {{1, 1.5}, {1.6, 3.2}},
       {{1, 3}},
       4,
       190,
       20,
       10,
       180,
       190.0 / 210,
       190.0 / 200,
       380.0 / 410,
       20.0 / 200,
       0,
       200},
      {"a start 68 ms late before a split",
       {{1.068, 1.5}, {1.6, 3.2}},
       {{1, 3}},
       4,
       183,
       20,
       17,
       180,
       183.0 / 203,
       183.0 / 200,
       366.0 / 403,
       20.0 / 200,
       68,
       200},
      {"a frame counts by its middle", {{0.004, 0.006}}, {{0.0, 0.0051}}, 0.015, 1, 0, 0, 1, 1, 1, 1, 0, 4, 0.9},
      {"a partial last frame counts by the middle of its part",
       {{0.0124, 0.014}},
       {{0, 0.015}},
       0.015,
       1,
       0,
       1,
       0,
       1,
       0.5,
       2.0 / 3,
       NaN,
       12.4,
       1.0},
  };
  for (const ScoreCase& c : cases) {
    const Scores s = score(c.hypothesis, c.reference, c.duration);
    EXPECT_EQ(s.truePositive, c.tp) << c.name;
    EXPECT_EQ(s.falsePositive, c.fp) << c.name;
    EXPECT_EQ(s.falseNegative, c.fn) << c.name;
    EXPECT_EQ(s.trueNegative, c.tn) << c.name;
    expectValue(s.precision(), c.precision, "precision", c.name);
    expectValue(s.recall(), c.recall, "recall", c.name);
    expectValue(s.f1(), c.f1, "F1", c.name);
    expectValue(s.falseAlarmRate(), c.falseAlarm, "false-alarm rate", c.name);
    expectValue(s.medianStartErrorMs(), c.startErrorMs, "start error", c.name);
    expectValue(s.medianEndErrorMs(), c.endErrorMs, "end error", c.name);
  }
}

TEST(Scoring, InputsPoolTheirFramesAndTheMedianTakesEveryBoundary) {
  Scores all = score({{1.01, 2}, {3.03, 4}, {5.1, 6}}, {{1, 2}, {3, 4}, {5, 6}}, 7);
  EXPECT_NEAR(all.medianStartErrorMs(), 30, 1e-9);  // of 10, 30, 100
  // Adding must keep each single boundary error: the median of the two inputs' medians, 30 and
  // 200, would be 115 instead of 65.
  all.add(score({{1.2, 2}}, {{1, 2}}, 3));
  EXPECT_NEAR(all.medianStartErrorMs(), 65, 1e-9);  // of 10, 30, 100, 200
  // 7 s and 3 s of audio make 700 + 300 frames.
  EXPECT_EQ(all.truePositive + all.falsePositive + all.falseNegative + all.trueNegative, 1000);
}

TEST(Scoring, ReadsTheThreeReferenceFormats) {
  // RTTM gives onset and duration, not an end: 2.0 1.5 is 2.0-3.5 and 1.0 1.5 is 1.0-2.5. Speakers
  // are not told apart, so the two join into one span for recording a.
  const Reference rttm = parseReference(
      ";; a comment\n"
      "SPKR-INFO a 1 <NA> <NA> <NA> unknown alice <NA> <NA>\n"
      "SPEAKER a 1 2.0 1.5 <NA> <NA> alice <NA> <NA>\n"
      "SPEAKER a 1 1.0 1.5 <NA> <NA> bob <NA> <NA>\n"
      "SPEAKER b 1 0.5 0.25 <NA> <NA> speech <NA> <NA>\n",
      "ref.rttm");
  EXPECT_EQ(rttm.recordings.size(), 2u);
  EXPECT_EQ(rttm.recordings.at("a"), (std::vector<TimeSpan>{{1.0, 3.5}}));  // sorted, overlap merged
  EXPECT_EQ(rttm.recordings.at("b"), (std::vector<TimeSpan>{{0.5, 0.75}}));

  // The quoted name holds a comma that must not split the field, and the columns beyond file,
  // start and end are ignored.
  const Reference csv = parseReference(
      "file,index,start,end,startSample,endSample,closedAtEnd,startSampleInput,endSampleInput\n"
      "\"calls/x, y.wav\",1,1.056000,4.128000,16896,66048,false,16896,66048\n"
      "calls/z.flac,1,0.5,1.0,8000,16000,false,8000,16000\n",
      "ref.csv");
  // Each file as the CSV names it, folder included.
  EXPECT_EQ(csv.recordings.at("calls/x, y.wav"), (std::vector<TimeSpan>{{1.056, 4.128}}));
  EXPECT_EQ(csv.recordings.at("calls/z.flac"), (std::vector<TimeSpan>{{0.5, 1.0}}));
  // Without a file column the spans go under the empty name, as they do for a label track.
  EXPECT_EQ(parseReference("start,end\n1,2\n", "plain.csv").recordings.at(""), (std::vector<TimeSpan>{{1, 2}}));

  // The label is optional, a space separates as well as a tab, and a line that begins with a
  // backslash adds no span.
  const Reference labels = parseReference("1.000000\t2.000000\tspeech\n\\\t100\t2000\n3 4\n", "ref.txt");
  EXPECT_EQ(labels.recordings.at(""), (std::vector<TimeSpan>{{1, 2}, {3, 4}}));
}

TEST(Scoring, ABadReferenceSaysWhereAndWhat) {
  const std::pair<std::string, std::string> cases[] = {
      {"SPEAKER a 1 x 1.5 <NA> <NA> s <NA> <NA>\n", "ref:1: the onset 'x' is not a time"},
      {"SPEAKER a 1 1.0\n", "ref:1: an RTTM SPEAKER line needs at least 5 fields, it has 4"},
      {"file,begin,stop\n", "ref:1: a CSV reference needs the columns start and end"},
      {"1\t2\n\n3\t-1\n", "ref:3: the end '-1' is not a time"},
      {"2\t1\n", "ref:1: the end lies before the start"},
      {"speech from 1 to 2\n", "ref:1: not RTTM, CSV with a header, or an Audacity label track"},
  };
  for (const auto& [text, message] : cases) {
    try {
      parseReference(text, "ref");
      // Without this, a text that parses would pass the test unnoticed.
      ADD_FAILURE() << "accepted: " << text;
    } catch (const ReferenceError& e) {
      // A substring match, so the message may say more around the expected part.
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
    }
  }
}

TEST(Scoring, AnInputFindsItsReferenceByNameThenPositionThenFileName) {
  // The last two arguments of findReference are the input's position and the number of inputs;
  // position only decides when that number equals the number of references, here three.
  const Reference named = parseReference(
      "SPEAKER a 1 1 1 <NA> <NA> s <NA> <NA>\nSPEAKER b 1 2 1 <NA> <NA> s <NA> <NA>\n", "/refs/all.rttm");
  const Reference first = parseReference("5\t6\n", "/refs/one.txt");
  const Reference byStem = parseReference("7\t8\n", "/refs/c.txt");
  const std::vector<Reference> refs{named, first, byStem};
  using Spans = std::vector<TimeSpan>;
  EXPECT_EQ(findReference(refs, "/audio/b.wav", 0, 3), (Spans{{2, 3}}));   // by name, at any position
  EXPECT_EQ(findReference(refs, "/audio/q.wav", 1, 3), (Spans{{5, 6}}));   // by position
  // Five inputs against three references rule out the position, which leaves c.flac to match
  // c.txt.
  EXPECT_EQ(findReference(refs, "/audio/c.flac", 0, 5), (Spans{{7, 8}}));  // by file name
  EXPECT_EQ(findReference(refs, "/audio/q.wav", 0, 3), std::nullopt);      // all.rttm holds two
  EXPECT_EQ(findReference(refs, "/audio/q.wav", 1, 2), std::nullopt);      // counts differ
  const Reference otherName = parseReference("SPEAKER m 1 1 1 <NA> <NA> s <NA> <NA>\n", "/refs/q.rttm");
  // Position and file name would both fit here, but a reference that names its recordings serves
  // only those.
  EXPECT_EQ(findReference({otherName}, "/audio/q.wav", 0, 1), std::nullopt);  // it names m alone

  // Recordings of one name in different folders: a name is the tail of a path (its last part
  // with or without the extension, RTTM's '_' for white space), and the longest tail wins.
  const Reference folders = parseReference(
      "SPEAKER x 1 1 1 <NA> <NA> s <NA> <NA>\n"
      "SPEAKER s1/x.wav 1 2 1 <NA> <NA> s <NA> <NA>\n"
      "SPEAKER s2/x.wav 1 3 1 <NA> <NA> s <NA> <NA>\n"
      "SPEAKER a_b.wav 1 4 1 <NA> <NA> s <NA> <NA>\n",
      "/refs/folders.rttm");
  // The file is called y.csv, yet /d/s1/y.wav gets nothing from it: neither named path is a tail
  // of that input.
  const Reference csv = parseReference("file,start,end\n/c/s1/y.wav,5,6\ns2/y.wav,7,8\n", "/refs/y.csv");
  const std::pair<const char*, std::optional<Spans>> cases[] = {
      {"/c/s1/x.wav", Spans{{2, 3}}}, {"/c/s2/x.wav", Spans{{3, 4}}}, {"/c/s3/x.wav", Spans{{1, 2}}},
      {"/c/a b.wav", Spans{{4, 5}}},  {"/c/a_b.flac", std::nullopt},  {"/c/s1/y.wav", Spans{{5, 6}}},
      {"/d/s2/y.wav", Spans{{7, 8}}}, {"/d/s1/y.wav", std::nullopt},
  };
  // Nine inputs against two references keep position out of it, so each answer comes from the
  // names alone. /c/s1/x.wav fits both x and s1/x.wav and takes the longer, while /c/s3/x.wav is
  // left with x.
  for (const auto& [input, expected] : cases) EXPECT_EQ(findReference({folders, csv}, input, 0, 9), expected) << input;
}

}  // namespace
}  // namespace kestrawl::tools
