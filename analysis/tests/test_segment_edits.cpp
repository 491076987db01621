// The segment rules on hand-made segment lists: dropping, widening, clamping, merging within the
// limit, pieces the limit cut kept apart and sharing their gap, and the streaming editor answering
// each segment as soon as it is final, with the batch form's segments.
#include <gtest/gtest.h>

#include <ostream>
#include <random>
#include <vector>

#include "segment_edits.h"

namespace kestrawl::tools {

void PrintTo(const Segment& s, std::ostream* os) {
  *os << "[" << s.startSample << ", " << s.endSample << (s.closedAtEnd ? ", closedAtEnd" : "")
      << (s.continued ? ", continued" : "") << (s.cutByLimit ? ", cutByLimit" : "") << "]";
}

namespace {

Segment seg(std::int64_t start, std::int64_t end, bool closedAtEnd = false) { return {start, end, closedAtEnd}; }
// A piece whose end the segment limit made.
Segment cut(std::int64_t start, std::int64_t end) {
  Segment s{start, end};
  s.cutByLimit = true;
  return s;
}
// A segment that goes on from a piece the limit cut, without a start of its own.
Segment continued(Segment s) {
  s.continued = true;
  return s;
}

struct EditCase {
  const char* name;
  std::vector<Segment> in;
  SegmentEdits edits;  // minimum speech, padding, limit
  std::int64_t audioEnd;
  std::vector<Segment> out;
};

const std::vector<EditCase>& editCases() {
  static const std::vector<EditCase> cases = {
      {"no edits leave touching segments apart",
       {seg(100, 200), seg(200, 300), seg(500, 900, true)},
       {0, 0},
       900,
       {seg(100, 200), seg(200, 300), seg(500, 900, true)}},
      {"no edits leave touching pieces apart",
       {cut(100, 200), seg(200, 300)},
       {0, 0},
       900,
       {cut(100, 200), seg(200, 300)}},
      {"padding widens both sides",
       {seg(1000, 2000), seg(5000, 6000)},
       {0, 100},
       10000,
       {seg(900, 2100), seg(4900, 6100)}},
      {"padding is clamped to the start and to the end of the audio",
       {seg(50, 500), seg(9000, 9950)},
       {0, 100},
       10000,
       {seg(0, 600), seg(8900, 10000)}},
      {"padded segments that overlap merge", {seg(1000, 2000), seg(2150, 3000)}, {0, 100}, 10000, {seg(900, 3100)}},
      {"padded segments that only touch merge", {seg(1000, 2000), seg(2200, 3000)}, {0, 100}, 10000, {seg(900, 3100)}},
      {"a gap of one sample more keeps them apart",
       {seg(1000, 2000), seg(2201, 3000)},
       {0, 100},
       10000,
       {seg(900, 2100), seg(2101, 3100)}},
      {"a chain merges into one, closedAtEnd from its last part",
       {seg(1000, 2000), seg(2100, 2200), seg(2300, 9990, true)},
       {0, 100},
       10000,
       {seg(900, 10000, true)}},
      {"a short segment is dropped before padding",
       {seg(1000, 1100), seg(3000, 7000)},
       {200, 0},
       10000,
       {seg(3000, 7000)}},
      {"exactly the minimum stays", {seg(1000, 1200), seg(3000, 3199)}, {200, 0}, 10000, {seg(1000, 1200)}},
      {"a dropped segment does not bridge its neighbours",
       {seg(1000, 2000), seg(2150, 2160), seg(2400, 3000)},
       {100, 100},
       10000,
       {seg(900, 2100), seg(2300, 3100)}},
      {"nothing in, nothing out", {}, {200, 100}, 10000, {}},
      // The limit: pieces it cut stay pieces, and no merge passes it.
      {"pieces the limit cut where they touch are not merged back: the padding stops there",
       {seg(0, 1000), cut(2000, 5000), cut(5000, 8000), seg(8000, 8500)},
       {0, 100, 3200},
       10000,
       {seg(0, 1100), cut(1900, 5000), cut(5000, 8000), seg(8000, 8600)}},
      {"a piece the limit cut and the speech that goes on after its pause share the gap",
       {cut(1000, 2000), continued(seg(2100, 3000))},
       {0, 100},
       10000,
       {cut(900, 2050), continued(seg(2050, 3100))}},
      {"a piece the limit cut keeps its padding where the next one is far enough",
       {cut(1000, 2000), continued(seg(2200, 3000))},
       {0, 100},
       10000,
       {cut(900, 2100), continued(seg(2100, 3100))}},
      {"an odd gap is shared rounding down",
       {cut(1000, 2000), seg(2001, 3000)},
       {0, 100},
       10000,
       {cut(900, 2000), seg(2000, 3100)}},
      {"a merge that would pass the limit is not made: they share the gap",
       {seg(1000, 2500), seg(2600, 3900)},
       {0, 100, 3000},
       10000,
       {seg(900, 2550), seg(2550, 4000)}},
      {"a merge exactly as long as the limit is made",
       {seg(1000, 2500), seg(2600, 3900)},
       {0, 100, 3100},
       10000,
       {seg(900, 4000)}},
      {"segments that only touch and may not merge stay as they are",
       {seg(1000, 2500), seg(2700, 3900)},
       {0, 100, 3000},
       10000,
       {seg(900, 2600), seg(2600, 4000)}},
      {"a chain merges until the limit, then shares the gap",
       {seg(1000, 2000), seg(2100, 3000), seg(3100, 4000)},
       {0, 100, 2500},
       10000,
       {seg(900, 3050), seg(3050, 4100)}},
      {"a merge that ends with a piece the limit cut takes no more",
       {seg(1000, 2000), cut(2100, 3000), seg(3000, 4000)},
       {0, 100},
       10000,
       {cut(900, 3000), seg(3000, 4100)}},
      {"a continued segment left apart stays continued",
       {cut(1000, 2000), continued(seg(2400, 3000))},
       {100, 100},
       10000,
       {cut(900, 2100), continued(seg(2300, 3100))}},
      {"a continued segment whose predecessor was dropped stands alone",
       {cut(1000, 1100), continued(cut(1300, 3000)), continued(seg(3500, 4000))},
       {200, 0},
       10000,
       {cut(1300, 3000), continued(seg(3500, 4000))}},
      {"minimum speech, padding and limit together",
       {seg(0, 900), seg(1000, 1100), cut(1500, 4300), continued(seg(4400, 4500)), seg(4700, 6000)},
       {200, 100, 3000},
       7000,
       {seg(0, 1000), cut(1400, 4400), seg(4600, 6100)}},
  };
  return cases;
}

TEST(SegmentEdits, TableOfCases) {
  for (const EditCase& c : editCases()) {
    SCOPED_TRACE(c.name);
    const std::vector<Segment> out = editSegments(c.in, c.edits, c.audioEnd);
    EXPECT_EQ(out, c.out);
    for (std::size_t i = 0; i < out.size(); ++i) {
      EXPECT_LE(out[i].endSample - out[i].startSample, c.edits.maxSpeechSamples) << "segment " << i;
      if (i > 0) {
        EXPECT_LE(out[i - 1].endSample, out[i].startSample) << "segments " << i - 1 << " and " << i;
      }
    }
  }
}

// advance() answers a held segment once no later segment, padded, can reach it: a merge needs a
// touch, which a piece the limit cut never takes; its end changes only where one overlaps it.
TEST(SegmentEdits, TheEditorGivesEachSegmentOnceItIsFinal) {
  SegmentEditor editor({0, 100});
  EXPECT_TRUE(editor.push(seg(1000, 2000)).empty());
  EXPECT_TRUE(editor.advance(2200).empty());          // one starting there would touch it, padded: a merge
  EXPECT_TRUE(editor.push(seg(2150, 3000)).empty());  // merged
  EXPECT_TRUE(editor.advance(3200).empty());
  EXPECT_EQ(editor.advance(3201), (std::vector<Segment>{seg(900, 3100)}));
  EXPECT_FALSE(editor.holding());
  EXPECT_TRUE(editor.push(seg(5000, 6000)).empty());
  EXPECT_EQ(editor.push(seg(7000, 8000)), (std::vector<Segment>{seg(4900, 6100)}));  // out of its reach
  EXPECT_EQ(editor.finish(8050), (std::vector<Segment>{seg(6900, 8050)}));
  EXPECT_TRUE(editor.finish(8050).empty());

  SegmentEditor pieces({0, 100});
  EXPECT_TRUE(pieces.push(cut(1000, 2000)).empty());
  EXPECT_TRUE(pieces.advance(2199).empty());  // one starting there would overlap it, padded
  EXPECT_EQ(pieces.advance(2200), (std::vector<Segment>{cut(900, 2100)}));  // touching changes nothing

  SegmentEditor unpadded({200, 0});
  EXPECT_TRUE(unpadded.push(seg(1000, 2000)).empty());
  EXPECT_EQ(unpadded.advance(2000), (std::vector<Segment>{seg(1000, 2000)}));  // nothing can change it
  EXPECT_TRUE(unpadded.push(seg(2100, 2200)).empty());                         // dropped
  EXPECT_FALSE(unpadded.holding());
}

// Whenever advance() is called, with any true bound of the segments still to come, the editor
// answers the batch form's segments: advance() changes when a segment is answered, never what.
TEST(SegmentEdits, LiveAndBatchGiveTheSameSegments) {
  std::mt19937 random(20240611);
  const auto draw = [&random](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
  for (int trial = 0; trial < 3000; ++trial) {
    SCOPED_TRACE(trial);
    const SegmentEdits edits{draw(0, 3) * 100, draw(0, 4) * 100, draw(10, 60) * 100};
    // Node-like segments: in time order, none overlapping, each at most the limit less twice the
    // padding, some cut by the limit and continued.
    std::vector<Segment> node;
    std::int64_t at = draw(0, 500);
    for (int i = draw(0, 12); i > 0; --i) {
      const std::int64_t longest = std::max<std::int64_t>(1, edits.maxSpeechSamples - 2 * edits.padSamples);
      Segment s{at, at + std::min<std::int64_t>(longest, draw(1, 3000))};
      s.cutByLimit = draw(0, 3) == 0;
      s.continued = !node.empty() && node.back().cutByLimit && draw(0, 1) == 0;
      node.push_back(s);
      at = s.endSample + (draw(0, 2) == 0 ? 0 : draw(0, 600));
    }
    const std::int64_t audioEnd = at + draw(0, 300);
    const std::vector<Segment> batch = editSegments(node, edits, audioEnd);

    SegmentEditor editor(edits);
    std::vector<Segment> live;
    const auto take = [&live](const std::vector<Segment>& ready) {
      live.insert(live.end(), ready.begin(), ready.end());
    };
    for (std::size_t i = 0; i < node.size(); ++i) {
      take(editor.push(node[i]));
      // Any bound up to the next segment's start (or, after the last, the end of the audio).
      const std::int64_t next = i + 1 < node.size() ? node[i + 1].startSample : audioEnd;
      if (draw(0, 1) == 0) take(editor.advance(next - draw(0, 300)));
      if (draw(0, 1) == 0) take(editor.advance(next));
    }
    take(editor.finish(audioEnd));
    EXPECT_EQ(live, batch);
  }
}

TEST(SegmentEdits, MillisecondsAreSixteenSamplesEach) {
  const SegmentEdits edits = SegmentEdits::fromMs(250, 30, 2.5);
  EXPECT_EQ(edits.minSpeechSamples, 4000);
  EXPECT_EQ(edits.padSamples, 480);
  EXPECT_EQ(edits.maxSpeechSamples, 40000);
  EXPECT_EQ(SegmentEdits::fromMs(0, 0, 30.0).maxSpeechSamples, 480000);
  EXPECT_TRUE(SegmentEdits::fromMs(0, 0, 30.0).changesNothing());
  EXPECT_FALSE(edits.changesNothing());
}

TEST(SegmentEdits, TheSegmentLimitsEveryProgramTakes) {
  for (const double seconds : {1.0, 2.5, 30.0, 3600.0}) EXPECT_EQ(segmentLimitProblem(seconds), "") << seconds;
  EXPECT_EQ(segmentLimitProblem(0.5), "must be from 1 to 3600 seconds, got 0.5");
  EXPECT_EQ(segmentLimitProblem(3600.5), "must be from 1 to 3600 seconds, got 3600.5");
  EXPECT_NE(segmentLimitProblem(std::nan("")), "");
  EXPECT_NE(segmentLimitProblem(-1.0), "");
}

}  // namespace
}  // namespace kestrawl::tools
