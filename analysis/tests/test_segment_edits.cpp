// --min-speech-ms and --speech-pad-ms on hand-made segment lists: dropping, widening, clamping,
// merging, and the streaming editor agreeing with the batch form.
#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "segment_edits.h"

namespace kestrawl::tools {

void PrintTo(const Segment& s, std::ostream* os) {
  *os << "[" << s.startSample << ", " << s.endSample << (s.closedAtEnd ? ", closedAtEnd" : "")
      << (s.continued ? ", continued)" : ")");
}

namespace {

struct EditCase {
  const char* name;
  std::vector<Segment> in;
  SegmentEdits edits;
  std::int64_t audioEnd;
  std::vector<Segment> out;
};

const std::vector<EditCase>& editCases() {
  static const std::vector<EditCase> cases = {
      {"no edits leave touching segments apart",
       {{100, 200}, {200, 300}, {500, 900, true}},
       {0, 0},
       900,
       {{100, 200}, {200, 300}, {500, 900, true}}},
      {"padding widens both sides", {{1000, 2000}, {5000, 6000}}, {0, 100}, 10000, {{900, 2100}, {4900, 6100}}},
      {"padding is clamped to the start and to the end of the audio",
       {{50, 500}, {9000, 9950}},
       {0, 100},
       10000,
       {{0, 600}, {8900, 10000}}},
      {"padded segments that overlap merge", {{1000, 2000}, {2150, 3000}}, {0, 100}, 10000, {{900, 3100}}},
      {"padded segments that only touch merge", {{1000, 2000}, {2200, 3000}}, {0, 100}, 10000, {{900, 3100}}},
      {"a gap of one sample more keeps them apart",
       {{1000, 2000}, {2201, 3000}},
       {0, 100},
       10000,
       {{900, 2100}, {2101, 3100}}},
      {"a chain merges into one, closedAtEnd from its last part",
       {{1000, 2000}, {2100, 2200}, {2300, 9990, true}},
       {0, 100},
       10000,
       {{900, 10000, true}}},
      {"a short segment is dropped before padding", {{1000, 1100}, {3000, 7000}}, {200, 0}, 10000, {{3000, 7000}}},
      {"exactly the minimum stays", {{1000, 1200}, {3000, 3199}}, {200, 0}, 10000, {{1000, 1200}}},
      {"a dropped segment does not bridge its neighbours",
       {{1000, 2000}, {2150, 2160}, {2400, 3000}},
       {100, 100},
       10000,
       {{900, 2100}, {2300, 3100}}},
      {"nothing in, nothing out", {}, {200, 100}, 10000, {}},
      // A continued segment: one that goes on after the segment limit cut the one before it.
      {"a continued segment left apart stays continued",
       {{1000, 2000}, {2400, 3000, false, -1, true}},
       {100, 100},
       10000,
       {{900, 2100}, {2300, 3100, false, -1, true}}},
      {"a continued segment merged into its predecessor is part of it",
       {{1000, 2000}, {2100, 3000, false, -1, true}},
       {0, 100},
       10000,
       {{900, 3100}}},
      {"a continued segment whose predecessor was dropped stands alone",
       {{1000, 1100}, {1300, 3000, false, -1, true}, {3500, 4000, false, -1, true}},
       {200, 0},
       10000,
       {{1300, 3000}, {3500, 4000, false, -1, true}}},
  };
  return cases;
}

TEST(SegmentEdits, TableOfCases) {
  for (const EditCase& c : editCases()) {
    EXPECT_EQ(editSegments(c.in, c.edits, c.audioEnd), c.out) << c.name;
  }
}

TEST(SegmentEdits, TheEditorGivesEachSegmentOnceItIsFinal) {
  SegmentEditor editor({0, 100});
  EXPECT_TRUE(editor.push({1000, 2000}).empty());  // the next one may still merge into it
  EXPECT_TRUE(editor.push({2150, 3000}).empty());  // merged
  EXPECT_EQ(editor.push({5000, 6000}), (std::vector<Segment>{{900, 3100}}));
  EXPECT_EQ(editor.finish(6050), (std::vector<Segment>{{4900, 6050}}));
  EXPECT_TRUE(editor.finish(6050).empty());
}

TEST(SegmentEdits, MillisecondsAreSixteenSamplesEach) {
  const SegmentEdits edits = SegmentEdits::fromMs(250, 30);
  EXPECT_EQ(edits.minSpeechSamples, 4000);
  EXPECT_EQ(edits.padSamples, 480);
  EXPECT_TRUE(SegmentEdits::fromMs(0, 0).changesNothing());
  EXPECT_FALSE(edits.changesNothing());
}

}  // namespace
}  // namespace kestrawl::tools
