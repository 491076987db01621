// The --plot picture's size and text: an hour of audio draws to the same small file as a minute,
// and whatever the input's name holds, the document stays well-formed.
#include <gtest/gtest.h>

#include <cmath>

#include "svg_plot.h"

namespace kestrawl::tools {
namespace {

PlotPicture recorded(double seconds) {
  constexpr std::uint32_t rate = 16000;
  PlotRecorder recorder(rate, 512);
  std::vector<float> block(rate);
  const auto total = static_cast<std::int64_t>(seconds * rate);
  for (std::int64_t done = 0, k = 0; done < total; done += rate) {
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = 0.5f * std::sin(0.01f * static_cast<float>(i));
    recorder.addAudio(block.data(), static_cast<std::size_t>(std::min<std::int64_t>(rate, total - done)));
    for (; k * 512 < done + rate; ++k) recorder.addProbability(k, static_cast<float>(k % 100) / 100.0f);
  }
  PlotPicture picture;
  picture.title = "input";
  picture.durationSeconds = seconds;
  std::vector<Segment> segments;
  for (std::int64_t s = 0; s + 32000 < total; s += 320000) segments.push_back({s + 16000, s + 32000});
  picture.lanes.push_back(recorder.takeLane("", segments));
  return picture;
}

// An hour is drawn as an overview strip and rows of a minute each, every row as detailed as a
// minute on its own; the size grows with the rows, not with the samples.
TEST(SvgPlot, AnHourDrawsAsRowsOfAMinuteUnderAnOverview) {
  const PlotPicture hour = recorded(3600);
  EXPECT_EQ(hour.lanes[0].envelopeMax.size(), 360000u);  // 10 ms buckets
  const std::string hourSvg = renderPlot(hour, false), minuteSvg = renderPlot(recorded(60), false);
  EXPECT_NE(hourSvg.find("overview: share of speech"), std::string::npos);
  EXPECT_EQ(minuteSvg.find("overview"), std::string::npos);
  EXPECT_NE(hourSvg.find(">59:00</text>"), std::string::npos);    // the last row's start
  EXPECT_NE(hourSvg.find(">1:00:00</text>"), std::string::npos);  // the axis reaches the end
  EXPECT_LT(hourSvg.size(), 70 * minuteSvg.size());               // 60 rows and the overview
}

// Each column shows the lowest and the highest probability under it: one frame of silence in a
// minute of speech is still a dip to 0, and the probability axis names 0, 0.5, 1 and the threshold.
TEST(SvgPlot, APauseOfOneFrameShowsInALongRowAndTheAxisIsNamed) {
  constexpr std::uint32_t rate = 16000;
  PlotRecorder recorder(rate, 512);
  const int frames = 100 * 16000 / 512;  // 100 s: one row, 0.09 s per column, ~3 frames each
  for (int k = 0; k < frames; ++k) recorder.addProbability(k, k == 1000 ? 0.0f : 1.0f);
  PlotPicture picture;
  picture.durationSeconds = 100;
  picture.threshold = 0.6;
  picture.lanes.push_back(recorder.takeLane("", {{0, 1600000}}));
  picture.lanes.back().segmentNumbers = {7};
  const std::string svg = renderPlot(picture, false);
  // y = 135 + 80 × (1 − p): the band reaches p = 0 (215) once, and stays at p = 1 (135) elsewhere.
  const auto path = svg.find("fill=\"#e6a097\"");
  ASSERT_NE(path, std::string::npos);
  const std::string d = svg.substr(path, svg.find('"', svg.find(" d=\"", path) + 4) - path);
  EXPECT_NE(d.find(" 215.0"), std::string::npos) << d;
  for (const char* label : {">0</text>", ">0.5</text>", ">1</text>", ">threshold 0.60</text>", ">7</text>",
                            "<title>segment 7: 0.000 to 100.000 s</title>"})
    EXPECT_NE(svg.find(label), std::string::npos) << label;
}

TEST(SvgPlot, TheNameIsEscapedAndControlCharactersLeftOut) {
  PlotPicture picture;
  picture.title = "a<b>&\"c\"\x01.wav";
  picture.durationSeconds = 1;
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
