/*
 * Collects the levels and speech probabilities of a running input and draws them as SVG text.
 * PlotRecorder fills a PlotLane from addAudio and addProbability until takeLane hands it over; the
 * caller puts such lanes into a PlotPicture for renderPlot. renderPlot picks the row length, fixes
 * the vertical layout and one peak per lane, then lets the drawing helpers append to a single
 * string. SVG paints in document order, so the order of the appends decides what covers what.
 * Times are in seconds throughout and become pixels only inside the helpers.
 */
#include "svg_plot.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <filesystem>

namespace kestrawl::tools {

namespace {

// A lane's frame is kProbTop + kProbHeight = 175 high out of kLaneHeight = 190, which leaves 15
// between lanes. The envelope takes 5 to 85 below the lane's top and the probability 95 to 175, so
// the two never overlap; change these together.
constexpr double kLeft = 70, kRight = 20, kTop = 40, kLaneHeight = 190, kWaveHeight = 80, kProbTop = 95,
                 kProbHeight = 80, kAxisHeight = 45, kOverviewHeight = 50, kOverviewSpace = 95;
constexpr double kWidth = kLeft + kPlotColumns + kRight;
constexpr const char* kShade = "#cdeccd";

// One call appends at most 511 bytes and cuts the rest, so paths of any length are written point
// by point. Literal percent signs in the format must be doubled.
__attribute__((format(printf, 2, 3))) void add(std::string& out, const char* format, ...) {
  char text[512];
  std::va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (n > 0) out.append(text, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof text - 1));
}

// Seconds between time-axis ticks: the smallest of a 1-2-5 series giving at most 12 ticks.
double tickStep(double duration) {
  // From 15 up the steps are round clock times instead of 1-2-5. The limit counts intervals: a 60
  // s row gives 60 / 5 = 12, so 5 s steps and 13 ticks with both ends.
  static const double steps[] = {0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1,    2,    5,    10,    15,
                                 30,   60,   120,  300, 600, 900, 1800, 3600, 7200, 18000, 36000};
  for (const double s : steps)
    if (duration / s <= 12) return s;
  // Past 432000 s (12 × 36000) the step is a whole multiple of 10 hours: 500000 s gives 1.16,
  // rounded up to 2, so 72000 s.
  return std::ceil(duration / 12 / 36000) * 36000;
}

// A tick's label: seconds for short inputs, m:ss or h:mm:ss once the input runs 10 minutes.
std::string timeLabel(double seconds, bool clock) {
  char text[32];
  if (!clock) {
    std::snprintf(text, sizeof text, "%g", seconds);
  } else {
    // Rounded before it is split, so that the carry reaches every field: 3599.6 becomes 3600 and
    // prints as 1:00:00, not 59:60.
    const auto whole = static_cast<long long>(std::llround(seconds));
    if (whole >= 3600) {
      std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", whole / 3600, whole / 60 % 60, whole % 60);
    } else {
      std::snprintf(text, sizeof text, "%lld:%02lld", whole / 60, whole % 60);
    }
  }
  return text;
}

// The seconds of one row: the whole input up to kOneRowSeconds, otherwise the shortest of a
// series that needs at most kMaxRows rows, so an hour draws as 60 rows of a minute each.
constexpr double kOneRowSeconds = 120.0;
constexpr int kMaxRows = 64;  // an hour and a few seconds still draws in minutes
double rowSecondsFor(double duration) {
  if (duration <= kOneRowSeconds) return duration;
  // 600 s takes 30 s rows, 20 of them; 3600 s would need 120 of those, so it moves on to 60 s
  // rows.
  for (const double s : {30.0, 60.0, 120.0, 300.0, 600.0, 900.0, 1800.0, 3600.0, 7200.0, 14400.0})
    if (duration / s <= kMaxRows) return s;
  // Beyond 64 rows of 4 hours a row is a whole number of hours: 1000000 s gives 4.34, rounded up
  // to 5 hours, which makes 56 rows.
  return std::ceil(duration / kMaxRows / 3600.0) * 3600.0;
}

// The lowest and highest of values[first, last) for each column over [t0, t0 + columns ×
// columnSeconds), `step` seconds per value. A column narrower than a value takes the one under
// its middle, so short inputs stay continuous. Columns past the values are NaN.
void columnRange(const std::vector<float>& values, double step, double t0, double columnSeconds, int columns,
                 std::vector<float>& low, std::vector<float>& high) {
  // NaN marks a column without data, and band() stops at the first one. With no values at all
  // every column stays NaN and nothing is drawn.
  low.assign(static_cast<std::size_t>(columns), std::nanf(""));
  high.assign(static_cast<std::size_t>(columns), std::nanf(""));
  const std::size_t n = values.size();
  for (int c = 0; c < columns && n > 0; ++c) {
    const double from = t0 + c * columnSeconds, to = from + columnSeconds;
    // A value belongs to the column in which it starts, so neighbouring columns share none. With
    // 10 ms values and 54.5 ms columns (a 60 s row), column 0 takes values 0 to 5 and column 1
    // takes 6 to 10. The 1e-9 keeps a quotient that rounding left just above a whole number from
    // skipping a value.
    auto first = static_cast<std::size_t>(std::max(0.0, std::ceil(from / step - 1e-9)));
    auto last = static_cast<std::size_t>(std::max(0.0, std::ceil(to / step - 1e-9)));
    if (first >= last) {
      // No value starts inside this column. In a 2 s row a column is 1.8 ms wide, so column 1 has
      // its middle at 2.7 ms and repeats value 0.
      first = static_cast<std::size_t>(std::max(0.0, (from + to) / 2 / step));
      last = first + 1;
    }
    // Later columns start later still, so they can keep their NaN.
    if (first >= n) break;
    last = std::min(last, n);
    const auto b = values.begin() + static_cast<std::ptrdiff_t>(first),
               e = values.begin() + static_cast<std::ptrdiff_t>(last);
    low[static_cast<std::size_t>(c)] = *std::min_element(b, e);
    high[static_cast<std::size_t>(c)] = *std::max_element(b, e);
  }
}

// A closed band between `low` and `high`, mapped to y by `y`; NaN columns end it.
template <typename Y>
void band(std::string& out, const std::vector<float>& low, const std::vector<float>& high, Y&& y, const char* fill,
          const char* stroke) {
  // Measured on `high` alone, so `low` must hold numbers over the same columns. The envelope meets
  // this because PlotRecorder appends to its two vectors together.
  int count = 0;
  while (count < static_cast<int>(high.size()) && !std::isnan(high[static_cast<std::size_t>(count)])) ++count;
  if (count == 0) return;
  add(out, "<path fill=\"%s\" stroke=\"%s\" stroke-width=\"1.2\" stroke-linejoin=\"round\" d=\"", fill, stroke);
  // Points inside a flat run are left out: silence and steady speech cost two points, not one
  // per pixel.
  const auto trace = [&](const std::vector<float>& values, int from, int to, int step, int shift, const char* first) {
    // Compares heights as whole tenths of a pixel, the precision that is printed, so a point is
    // dropped only if its neighbours print the same y.
    const auto yAt = [&](int c) { return std::lround(y(values[static_cast<std::size_t>(c)]) * 10.0); };
    for (int c = from; c != to; c += step) {
      // Tested first in the condition below, which keeps c - step and c + step inside the columns.
      const bool ends = c == from || c + step == to;
      if (!ends && yAt(c) == yAt(c - step) && yAt(c) == yAt(c + step)) continue;
      add(out, "%s%d %.1f", c == from ? first : "L", static_cast<int>(kLeft) + c + shift,
          static_cast<double>(yAt(c)) / 10.0);
    }
  };
  // The outline runs along the highs from left to right and back along the lows. The lows sit one
  // pixel further right, so even a single column, or a band whose lows equal its highs, has some
  // width.
  trace(high, 0, count, 1, 0, "M");
  trace(low, count - 1, -1, -1, 1, "L");
  out += "Z\"/>\n";
}

// One lane of one row: [t0, t0 + rowSeconds) of the input, `top` its upper edge.
void drawLane(std::string& out, const PlotLane& lane, double top, double t0, double rowSeconds, double duration,
              double threshold, float peak) {
  const double columnSeconds = rowSeconds / kPlotColumns;
  // The last row may end early, yet keeps the scale of the others: 3700 s in 60 s rows leaves 40
  // s, which fill 734 of the 1100 columns.
  const double t1 = std::min(t0 + rowSeconds, duration);
  // Clamping cuts a segment that crosses a row's edge, so its two parts appear in both rows.
  auto x = [&](double seconds) { return kLeft + std::clamp((seconds - t0) / rowSeconds, 0.0, 1.0) * kPlotColumns; };

  // Segments first, under everything else, numbered as in the table where there is room.
  double labelEnd = 0.0;
  for (std::size_t i = 0; i < lane.segments.size(); ++i) {
    const Segment& s = lane.segments[i];
    const double start = static_cast<double>(s.startSample) / kVadRate,
                 end = static_cast<double>(s.endSample) / kVadRate;
    if (end <= t0 || start >= t1) continue;
    const double x0 = x(start), x1 = x(end);
    const int number = i < lane.segmentNumbers.size() ? lane.segmentNumbers[i] : static_cast<int>(i) + 1;
    // The tooltip gives the segment's full times even where the rectangle is cut at the row's
    // edge. The minimum width of half a pixel keeps very short segments from vanishing.
    add(out,
        "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"%s\"><title>segment %d: %.3f to %.3f "
        "s</title></rect>\n",
        x0, top, std::max(0.5, x1 - x0), kProbTop + kProbHeight, kShade, number, start, end);
    // An estimate of 6 pixels per digit plus 2, so number 12 at x = 100 blocks labels up to 114. A
    // segment starting at 110 is then left without a number. This relies on segments in order of
    // start.
    const double width = 6.0 * static_cast<double>(std::to_string(number).size()) + 2;
    if (x0 >= labelEnd) {
      add(out, "<text x=\"%.1f\" y=\"%.1f\" font-size=\"10\" fill=\"#1d5e1d\">%d</text>\n", x0 + 1,
          top + kProbTop + kProbHeight - 3, number);
      labelEnd = x0 + width;
    }
  }
  add(out, "<rect x=\"%.1f\" y=\"%.1f\" width=\"%d\" height=\"%.1f\" fill=\"none\" stroke=\"#999\"/>\n", kLeft, top,
      kPlotColumns, kProbTop + kProbHeight);
  if (!lane.label.empty()) {
    add(out, "<text x=\"%.1f\" y=\"%.1f\" font-size=\"12\">%s</text>\n", kLeft + 4, top + 13,
        markupEscaped(lane.label).c_str());
  }

  // The envelope and the probability: per column the lowest and the highest value, so a pause of
  // a few frames still shows as a dip however long the input.
  std::vector<float> low, high;
  const int columns = static_cast<int>(std::ceil((t1 - t0) / columnSeconds - 1e-9));
  columnRange(lane.envelopeMin, lane.bucketSeconds, t0, columnSeconds, columns, low, high);
  // The first call is used for its lows and this one for its highs; `high` is filled again below
  // for the probability.
  std::vector<float> ignored, waveHigh;
  columnRange(lane.envelopeMax, lane.bucketSeconds, t0, columnSeconds, columns, ignored, waveHigh);
  // The lane's peak reaches 40 pixels from this line, up or down. `peak` must be above 0, which
  // renderPlot sees to with its floor.
  const double middle = top + 5 + kWaveHeight / 2;
  band(
      out, low, waveHigh, [&](float v) { return middle - v / peak * kWaveHeight / 2; }, "#3a6ea5", "none");

  const double probTop = top + kProbTop;
  auto y = [&](double p) { return probTop + kProbHeight * (1.0 - std::clamp(p, 0.0, 1.0)); };
  columnRange(lane.probability, lane.frameSeconds, t0, columnSeconds, columns, low, high);
  band(out, low, high, y, "#e6a097", "#c0392b");

  // The probability axis: 0, 0.5 and 1 on the left, the threshold dashed and named on the right.
  for (const double p : {0.0, 0.5, 1.0}) {
    add(out, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#333\"/>\n", kLeft - 4, y(p), kLeft, y(p));
    add(out, "<text x=\"%.1f\" y=\"%.1f\" font-size=\"10\" text-anchor=\"end\">%g</text>\n", kLeft - 6, y(p) + 3.5, p);
  }
  add(out,
      "<text x=\"%.1f\" y=\"%.1f\" font-size=\"10\" text-anchor=\"middle\" transform=\"rotate(-90 %.1f %.1f)\">"
      "probability</text>\n",
      kLeft - 40, probTop + kProbHeight / 2, kLeft - 40, probTop + kProbHeight / 2);
  add(out, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#555\" stroke-dasharray=\"6 4\"/>\n", kLeft,
      y(threshold), kLeft + kPlotColumns, y(threshold));
  add(out, "<text x=\"%.1f\" y=\"%.1f\" font-size=\"10\" text-anchor=\"end\" fill=\"#555\">threshold %.2f</text>\n",
      kLeft + kPlotColumns - 3, y(threshold) - 3, threshold);
}

void drawTimeAxis(std::string& out, double axis, double t0, double rowSeconds, double duration, bool clock) {
  add(out, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#333\"/>\n", kLeft, axis,
      kLeft + kPlotColumns, axis);
  // Taken from the row's full length, not from the audio left in it, so a short last row has the
  // same tick spacing as the rest.
  const double step = tickStep(rowSeconds);
  const double t1 = std::min(t0 + rowSeconds, duration);
  // Each tick is computed from k instead of adding up steps, so rounding errors do not build up
  // along the axis. The 1e-9 keeps a tick that falls on the very end.
  for (int k = 0; t0 + k * step <= t1 + 1e-9; ++k) {
    const double t = t0 + k * step, px = kLeft + (t - t0) / rowSeconds * kPlotColumns;
    add(out, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#333\"/>\n", px, axis, px, axis + 5);
    add(out, "<text x=\"%.1f\" y=\"%.1f\" font-size=\"11\" text-anchor=\"middle\">%s</text>\n", px, axis + 18,
        timeLabel(t, clock).c_str());
  }
}

// The whole input in one strip above the rows: per column the share of its time inside a segment
// (green, from the bottom) and the mean probability (red), so dense and sparse speech differ at a
// glance where a lowest-to-highest band would fill every column.
void drawOverview(std::string& out, const PlotPicture& picture, double top, double duration) {
  // An hour gives 3.27 s per column, so a pixel usually mixes speech and pauses.
  const double columnSeconds = duration / kPlotColumns;
  add(out,
      "<text x=\"%.1f\" y=\"%.1f\" font-size=\"11\" fill=\"#555\">overview: share of speech (green) and mean "
      "probability (red) per pixel; the rows below show the input in parts</text>\n",
      kLeft, top - 4);
  std::vector<double> share(kPlotColumns, 0.0);
  // The strip shows the first lane alone; with several lanes the others appear just in the rows.
  const std::vector<Segment> segments = picture.lanes.empty() ? std::vector<Segment>{} : picture.lanes.front().segments;
  for (const Segment& s : segments) {
    const double start = static_cast<double>(s.startSample) / kVadRate,
                 end = static_cast<double>(s.endSample) / kVadRate;
    for (int c = std::max(0, static_cast<int>(start / columnSeconds)); c < kPlotColumns && c * columnSeconds < end;
         ++c) {
      const double from = std::max(start, c * columnSeconds), to = std::min(end, (c + 1) * columnSeconds);
      // Adds the part of the column the segment covers. With 3.27 s columns, a segment from 4 to 8
      // s gives column 1 a share of 0.78 and column 2 a share of 0.44. Several segments can add to
      // the same column.
      if (to > from) share[static_cast<std::size_t>(c)] += (to - from) / columnSeconds;
    }
  }
  const auto y = [&](double v) { return top + kOverviewHeight * (1.0 - std::clamp(v, 0.0, 1.0)); };
  add(out, "<path fill=\"%s\" d=\"M%.1f %.1f", kShade, kLeft, top + kOverviewHeight);
  // Each column is a flat step one pixel wide at the height of its share; the path starts and ends
  // on the strip's lower edge, which makes it a closed area.
  for (int c = 0; c < kPlotColumns; ++c)
    add(out, "L%d %.1fh1", static_cast<int>(kLeft) + c, y(share[static_cast<std::size_t>(c)]));
  add(out, "L%.1f %.1fZ\"/>\n", kLeft + kPlotColumns, top + kOverviewHeight);
  if (!picture.lanes.empty()) {
    const PlotLane& lane = picture.lanes.front();
    out += "<polyline fill=\"none\" stroke=\"#c0392b\" stroke-width=\"1\" points=\"";
    for (int c = 0; c < kPlotColumns; ++c) {
      const auto first = static_cast<std::size_t>(c * columnSeconds / lane.frameSeconds);
      // A column takes at least one frame and stops at the recorded ones. Its end is the next
      // column's start, so frames wider spread than this are neither skipped nor counted twice:
      // for an hour of 32 ms frames, column 0 averages 0 to 101 and column 1 takes 102 to 203.
      const auto last =
          std::min(lane.probability.size(),
                   std::max(first + 1, static_cast<std::size_t>((c + 1) * columnSeconds / lane.frameSeconds)));
      // Must come before the division: past this check last - first is at least 1. The line ends
      // here if the probabilities stop before the input does.
      if (first >= lane.probability.size()) break;
      double sum = 0.0;
      for (std::size_t k = first; k < last; ++k) sum += lane.probability[k];
      add(out, "%s%d,%.1f", c ? " " : "", static_cast<int>(kLeft) + c, y(sum / static_cast<double>(last - first)));
    }
    out += "\"/>\n";
  }
  add(out, "<rect x=\"%.1f\" y=\"%.1f\" width=\"%d\" height=\"%.1f\" fill=\"none\" stroke=\"#999\"/>\n", kLeft, top,
      kPlotColumns, kOverviewHeight);
  // The strip is treated as one row as long as the input. Labels use the clock form even below 10
  // minutes, where the rows still count seconds.
  drawTimeAxis(out, top + kOverviewHeight, 0.0, duration, duration, true);
}

}  // namespace

PlotRecorder::PlotRecorder(std::uint32_t inputRate, int frameSize)
    : rate_(inputRate), bucketFrames_(std::max<std::int64_t>(1, inputRate / 100)) {
  // Buckets hold whole frames, so their true length is stored: at 22050 Hz a bucket is 220 frames
  // or 9.977 ms, and drawing it as 10 ms would put the end of an hour 8 s late. Rates below 100
  // get one frame per bucket, and rate 0 avoids the division.
  lane_.bucketSeconds = rate_ ? static_cast<double>(bucketFrames_) / rate_ : 0.01;
  // frameSize counts samples at kVadRate, not at the input's rate.
  lane_.frameSeconds = static_cast<double>(frameSize) / kVadRate;
}

// A bucket may span calls: low_, high_ and inBucket_ carry the unfinished one over, so the result
// does not depend on how the audio is cut into buffers.
void PlotRecorder::addAudio(const float* samples, std::size_t frames) {
  for (std::size_t i = 0; i < frames; ++i) {
    // An infinite sample would become the lane's peak and flatten the rest, and NaN would upset
    // the comparisons; both count as silence.
    const float v = std::isfinite(samples[i]) ? samples[i] : 0.0f;
    // Starts from the first sample, not from 0, so a bucket lying wholly above or below zero keeps
    // its true range.
    if (inBucket_ == 0) low_ = high_ = v;
    low_ = std::min(low_, v);
    high_ = std::max(high_, v);
    if (++inBucket_ == bucketFrames_) {
      lane_.envelopeMin.push_back(low_);
      lane_.envelopeMax.push_back(high_);
      inBucket_ = 0;
    }
  }
}

void PlotRecorder::addProbability(std::int64_t frame, float probability) {
  if (frame < 0) return;
  const auto index = static_cast<std::size_t>(frame);
  // Frames that were passed over read as 0: with 3 stored, frame 5 grows the vector to 6 and
  // leaves 3 and 4 at 0. A repeated frame replaces its earlier value.
  if (lane_.probability.size() <= index) lane_.probability.resize(index + 1, 0.0f);
  lane_.probability[index] = probability;
}

PlotLane PlotRecorder::takeLane(std::string label, std::vector<Segment> segments) {
  // The rest of the audio becomes a last, shorter bucket, so the end of the input is not lost.
  if (inBucket_ > 0) {
    lane_.envelopeMin.push_back(low_);
    lane_.envelopeMax.push_back(high_);
    inBucket_ = 0;
  }
  PlotLane lane = std::move(lane_);
  // A moved-from vector has no promised content, so the lane is rebuilt. The two durations are put
  // back, since they are set nowhere else but in the constructor, and the recorder can start again
  // at time 0.
  lane_ = PlotLane{};
  lane_.bucketSeconds = lane.bucketSeconds;
  lane_.frameSeconds = lane.frameSeconds;
  lane.label = std::move(label);
  lane.segments = std::move(segments);
  return lane;
}

std::string renderPlot(const PlotPicture& picture, bool html) {
  // An empty input is drawn as 1 ms, because the duration and the row length are divisors further
  // down.
  const double duration = picture.durationSeconds > 0 ? picture.durationSeconds : 1e-3;
  const double rowSeconds = rowSecondsFor(duration);
  // At least one row; the 1e-9 keeps rounding from adding an empty one.
  const int rows = std::max(1, static_cast<int>(std::ceil(duration / rowSeconds - 1e-9)));
  const bool clock = duration >= 600.0;
  const double lanesHeight = static_cast<double>(picture.lanes.size()) * kLaneHeight;
  // The axis takes the place of the 15 pixels spare below the last lane: one lane gives rows of
  // 190 + 45 - 15 = 220.
  const double rowHeight = lanesHeight + kAxisHeight - 15;
  const double first = kTop + (rows > 1 ? kOverviewSpace : 0.0);
  // An hour with one lane is 135 + 60 × 220 + 20 = 13355 pixels high.
  const double height = first + rows * rowHeight + 20;
  std::string out;
  out.reserve(64 * 1024 * std::max<std::size_t>(1, picture.lanes.size()) * static_cast<std::size_t>(rows));
  if (html) {
    add(out, "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>%s</title></head><body>\n",
        markupEscaped(picture.title).c_str());
  } else {
    out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  }
  add(out,
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" viewBox=\"0 0 %.0f %.0f\" "
      "font-family=\"sans-serif\">\n",
      kWidth, height, kWidth, height);
  add(out, "<title>%s</title>\n", markupEscaped(picture.title).c_str());
  add(out, "<rect width=\"100%%\" height=\"100%%\" fill=\"#fff\"/>\n");
  add(out, "<text x=\"%.1f\" y=\"22\" font-size=\"14\">%s</text>\n", kLeft, markupEscaped(picture.title).c_str());
  add(out,
      "<text x=\"%.1f\" y=\"22\" font-size=\"11\" text-anchor=\"end\" fill=\"#555\">envelope (blue), speech "
      "probability, lowest to highest per pixel (red), threshold (dashed), segments numbered as in the table "
      "(green)</text>\n",
      kLeft + kPlotColumns);
  // Starts at y = 55, so its caption, the 50 pixel strip and its tick labels all fit above the
  // first row at 135.
  if (rows > 1) drawOverview(out, picture, kTop + 15, duration);
  std::vector<float> peaks;
  for (const PlotLane& lane : picture.lanes) {
    // One peak for the whole lane, so loudness can be compared between rows. The floor of 1e-4
    // prevents a division by zero for digital silence and keeps faint noise from being drawn at
    // full height.
    float peak = 1e-4f;
    for (std::size_t i = 0; i < lane.envelopeMax.size(); ++i)
      peak = std::max({peak, lane.envelopeMax[i], -lane.envelopeMin[i]});
    peaks.push_back(peak);
  }
  for (int r = 0; r < rows; ++r) {
    const double top = first + r * rowHeight, t0 = r * rowSeconds;
    for (std::size_t i = 0; i < picture.lanes.size(); ++i) {
      drawLane(out, picture.lanes[i], top + static_cast<double>(i) * kLaneHeight, t0, rowSeconds, duration,
               picture.threshold, peaks[i]);
    }
    drawTimeAxis(out, top + lanesHeight - 5, t0, rowSeconds, duration, clock);
  }
  add(out, "<text x=\"%.1f\" y=\"%.1f\" font-size=\"11\" text-anchor=\"middle\">time (%s)</text>\n",
      kLeft + kPlotColumns / 2.0, first + rows * rowHeight + 12, clock ? "m:ss" : "s");
  out += "</svg>\n";
  if (html) out += "</body></html>\n";
  return out;
}

// A name that is nothing but ".svg" has no extension for std::filesystem and yields none.
std::optional<PlotKind> plotKindFor(const std::string& path) {
  std::string ext = std::filesystem::path(path).extension().string();
  // The cast matters: std::tolower is undefined for negative values, which a non-ASCII byte can be
  // where char is signed.
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == ".svg") return PlotKind::Svg;
  if (ext == ".html" || ext == ".htm") return PlotKind::Html;
  if (ext == ".png") return PlotKind::Png;
  return std::nullopt;
}

// Accepts the same endings as plotKindFor does for Html; a new one has to be added to both.
bool isHtmlPlotPath(const std::string& path) {
  std::string ext = std::filesystem::path(path).extension().string();
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".html" || ext == ".htm";
}

// Works in one pass, so the ampersand of an entity just written is not escaped again. Bytes from
// 0x80 up pass through, which keeps UTF-8 intact. Single quotes stay as they are, so an attribute
// holding the result needs double quotes. Line breaks are dropped with the other control
// characters; tabs stay.
std::string markupEscaped(const std::string& text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default:
        // Control characters are not allowed in XML 1.0 text.
        if (static_cast<unsigned char>(c) >= 0x20 || c == '\t') out += c;
    }
  }
  return out;
}

}  // namespace kestrawl::tools
