// The --plot picture's size and text: an hour of audio draws to the same small file as a minute,
// and whatever the input's name holds, the document stays well-formed.
#include <gtest/gtest.h>

#include <cmath>

#include "svg_plot.h"

namespace kestrawl::tools {
namespace {

// Builds a one-lane picture from synthetic audio fed one second at a time through a single reused
// buffer, so the sine restarts with each block. The last block is cut to the samples still left in
// total.
PlotPicture recorded(double seconds) {
  constexpr std::uint32_t rate = 16000;
  PlotRecorder recorder(rate, 512);
  std::vector<float> block(rate);
  const auto total = static_cast<std::int64_t>(seconds * rate);
  for (std::int64_t done = 0, k = 0; done < total; done += rate) {
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = 0.5f * std::sin(0.01f * static_cast<float>(i));
    recorder.addAudio(block.data(), static_cast<std::size_t>(std::min<std::int64_t>(rate, total - done)));
    // k carries over between blocks, giving one probability per 512-sample window that starts
    // before the block's end: the first second takes k = 0 to 31, as 31 * 512 = 15872 < 16000.
    for (; k * 512 < done + rate; ++k) recorder.addProbability(k, static_cast<float>(k % 100) / 100.0f);
  }
  PlotPicture picture;
  picture.title = "input";
  picture.durationSeconds = seconds;
  std::vector<Segment> segments;
  // One segment per 20 s, from 1 s to 2 s into it, kept only if it ends before the audio does: 3
  // for a minute, 180 for an hour.
  for (std::int64_t s = 0; s + 32000 < total; s += 320000) segments.push_back({s + 16000, s + 32000});
  picture.lanes.push_back(recorder.takeLane("", segments));
  return picture;
}

TEST(SvgPlot, AnHourDrawsAsSmallAsAMinute) {
  const PlotPicture hour = recorded(3600);
  EXPECT_EQ(hour.lanes[0].envelopeMax.size(), 360000u);  // 10 ms buckets
  const std::string hourSvg = renderPlot(hour, false), minuteSvg = renderPlot(recorded(60), false);
  EXPECT_LT(hourSvg.size(), 160u * 1024);
  EXPECT_LT(hourSvg.size(), minuteSvg.size() * 2);
  EXPECT_NE(hourSvg.find(">3600</text>"), std::string::npos);  // the axis reaches the end
}

TEST(SvgPlot, TheNameIsEscapedAndControlCharactersLeftOut) {
  PlotPicture picture;
  // The hex escape stops at the dot, so exactly one control byte precedes .wav.
  picture.title = "a<b>&\"c\"\x01.wav";
  picture.durationSeconds = 1;
  // Nothing was recorded, so this also draws an empty lane.
  picture.lanes.push_back(PlotRecorder(16000, 512).takeLane("lane <0>", {}));
  const std::string svg = renderPlot(picture, false);
  EXPECT_NE(svg.find("<title>a&lt;b&gt;&amp;&quot;c&quot;.wav</title>"), std::string::npos) << svg;
  EXPECT_NE(svg.find(">lane &lt;0&gt;</text>"), std::string::npos);
  EXPECT_EQ(svg.find('\x01'), std::string::npos);
  EXPECT_TRUE(isHtmlPlotPath("x/P.HTML"));
  EXPECT_FALSE(isHtmlPlotPath("x/p.svg"));
}

}  // namespace
}  // namespace kestrawl::tools
