/*
 * Collects what a plot needs while the audio is analysed, then draws it as SVG. PlotRecorder
 * shrinks the samples to a lowest and highest value per short bucket and keeps one probability per
 * frame; takeLane hands these over with the segments and leaves the recorder ready for another
 * lane. renderPlot stacks the lanes over one shared time axis, and drawLane maps buckets and
 * frames to pixel columns through the durations stored in the lane. The size of the picture
 * therefore depends on the columns and lanes, not on the length of the audio.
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

// Vertical places inside a lane count from its top: the waveform fills 5 to 85 and the probability
// 95 to 175, which leaves 15 of the 190 as a gap before the next lane.
constexpr double kLeft = 70, kRight = 20, kTop = 40, kLaneHeight = 190, kWaveHeight = 80, kProbTop = 95,
                 kProbHeight = 80, kAxisHeight = 45;
constexpr double kWidth = kLeft + kPlotColumns + kRight;
constexpr const char* kShade = "#cdeccd";

// One call appends at most 511 bytes, so the long paths are built point by point. The attribute
// lets the compiler check the arguments against the format.
__attribute__((format(printf, 2, 3))) void add(std::string& out, const char* format, ...) {
  char text[512];
  std::va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // vsnprintf returns the length the full text would have had, so it is capped at what the buffer
  // really holds.
  if (n > 0) out.append(text, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof text - 1));
}

std::string escaped(const std::string& text) {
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

// Seconds between time-axis ticks: the smallest of a 1-2-5 series giving at most 12 ticks.
double tickStep(double duration) {
  // A 100 s plot gets a step of 10: a step of 5 would give 20 intervals, 10 gives 10.
  static const double steps[] = {0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200, 18000, 36000};
  for (const double s : steps)
    if (duration / s <= 12) return s;
  // Past 432000 s the table has no answer, so the step becomes a whole multiple of 36000: 500000 s
  // gives 72000.
  return std::ceil(duration / 12 / 36000) * 36000;
}

// Needs a duration above zero, since every time is divided by it; renderPlot makes sure of that.
// SVG paints later elements over earlier ones, so the order of the calls here is the order of the
// layers.
void drawLane(std::string& out, const PlotLane& lane, double top, double duration, double threshold) {
  const double columnSeconds = duration / kPlotColumns;
  auto x = [&](double seconds) { return kLeft + std::clamp(seconds / duration, 0.0, 1.0) * kPlotColumns; };

  // Segments first, under everything else.
  for (const Segment& s : lane.segments) {
    const double x0 = x(static_cast<double>(s.startSample) / kVadRate), x1 = x(static_cast<double>(s.endSample) / kVadRate);
    add(out, "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"%s\"/>\n", x0, top,
        std::max(0.5, x1 - x0), kProbTop + kProbHeight, kShade);
  }
  add(out, "<rect x=\"%.1f\" y=\"%.1f\" width=\"%d\" height=\"%.1f\" fill=\"none\" stroke=\"#999\"/>\n", kLeft, top,
      kPlotColumns, kProbTop + kProbHeight);
  if (!lane.label.empty()) {
    add(out, "<text x=\"%.1f\" y=\"%.1f\" font-size=\"12\">%s</text>\n", kLeft + 4, top + 13, escaped(lane.label).c_str());
  }

  // The envelope: per column the lowest and highest sample, as one closed shape.
  const std::size_t buckets = lane.envelopeMax.size();
  // Each lane is scaled to its own peak, so heights cannot be compared between lanes. The floor
  // avoids dividing by zero on silence and keeps very faint noise from filling the lane.
  float peak = 1e-4f;
  for (std::size_t i = 0; i < buckets; ++i) peak = std::max({peak, lane.envelopeMax[i], -lane.envelopeMin[i]});
  std::vector<float> low(kPlotColumns, 0.0f), high(kPlotColumns, 0.0f);
  for (int c = 0; c < kPlotColumns && buckets > 0; ++c) {
    // With columns of 0.125 s and buckets of 0.01 s, column 2 covers buckets 25 to 36. When a
    // column is shorter than a bucket, both indexes can be equal, and the clamp below widens the
    // range to one bucket.
    auto first = static_cast<std::size_t>(c * columnSeconds / lane.bucketSeconds);
    auto last = static_cast<std::size_t>((c + 1) * columnSeconds / lane.bucketSeconds);
    // Columns past the end of the audio repeat the last bucket. This limit also keeps first + 1
    // within buckets, which std::clamp needs for its bounds to be in order.
    first = std::min(first, buckets - 1);
    last = std::clamp(last, first + 1, buckets);
    low[c] = *std::min_element(lane.envelopeMin.begin() + static_cast<std::ptrdiff_t>(first),
                               lane.envelopeMin.begin() + static_cast<std::ptrdiff_t>(last));
    high[c] = *std::max_element(lane.envelopeMax.begin() + static_cast<std::ptrdiff_t>(first),
                                lane.envelopeMax.begin() + static_cast<std::ptrdiff_t>(last));
  }
  const double middle = top + 5 + kWaveHeight / 2;
  out += "<path fill=\"#3a6ea5\" d=\"";
  // SVG's y grows downwards, so samples are subtracted from the middle. The highs run left to
  // right and the lows come back right to left, and Z closes the shape. With a peak of 0.5, a
  // sample of 0.25 lies 20 units above the middle.
  for (int c = 0; c < kPlotColumns; ++c) add(out, "%s%d %.1f", c ? "L" : "M", static_cast<int>(kLeft) + c, middle - high[c] / peak * kWaveHeight / 2);
  for (int c = kPlotColumns - 1; c >= 0; --c) add(out, "L%d %.1f", static_cast<int>(kLeft) + c, middle - low[c] / peak * kWaveHeight / 2);
  out += "Z\"/>\n";

  // The probability, the highest per column, and the threshold.
  const double probTop = top + kProbTop;
  // Probability 1 is at the top of the strip and 0 at the bottom; 0.5 lies 40 units down.
  auto y = [&](double p) { return probTop + kProbHeight * (1.0 - std::clamp(p, 0.0, 1.0)); };
  const std::size_t frames = lane.probability.size();
  if (frames > 0) {
    out += "<polyline fill=\"none\" stroke=\"#c0392b\" stroke-width=\"1.2\" points=\"";
    for (int c = 0; c < kPlotColumns; ++c) {
      auto first = static_cast<std::size_t>(c * columnSeconds / lane.frameSeconds);
      auto last = static_cast<std::size_t>((c + 1) * columnSeconds / lane.frameSeconds);
      // Unlike the envelope, the line ends where the probabilities end. The check also keeps the
      // clamp's bounds in order and the range from being empty.
      if (first >= frames) break;
      last = std::clamp(last, first + 1, frames);
      const float p = *std::max_element(lane.probability.begin() + static_cast<std::ptrdiff_t>(first),
                                        lane.probability.begin() + static_cast<std::ptrdiff_t>(last));
      add(out, "%s%d,%.1f", c ? " " : "", static_cast<int>(kLeft) + c, y(p));
    }
    out += "\"/>\n";
  }
  add(out, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#555\" stroke-dasharray=\"6 4\"/>\n", kLeft,
      y(threshold), kLeft + kPlotColumns, y(threshold));
  add(out, "<text x=\"%.1f\" y=\"%.1f\" font-size=\"11\" text-anchor=\"end\">%.2f</text>\n", kLeft - 4, y(threshold) + 4,
      threshold);
  add(out, "<text x=\"%.1f\" y=\"%.1f\" font-size=\"11\" text-anchor=\"end\">p</text>\n", kLeft - 4, probTop + 10);
}

}  // namespace

// A bucket is about 10 ms of input: 441 frames at 44100 Hz. At 11025 Hz the division rounds down
// to 110 frames, so the bucket's duration is worked out from the frame count and not taken as
// 0.01, or the envelope would drift against the time axis.
PlotRecorder::PlotRecorder(std::uint32_t inputRate, int frameSize)
    : rate_(inputRate), bucketFrames_(std::max<std::int64_t>(1, inputRate / 100)) {
  lane_.bucketSeconds = rate_ ? static_cast<double>(bucketFrames_) / rate_ : 0.01;
  lane_.frameSeconds = static_cast<double>(frameSize) / kVadRate;
}

// Takes the samples of one channel in blocks of any size; an unfinished bucket carries over to the
// next call.
void PlotRecorder::addAudio(const float* samples, std::size_t frames) {
  for (std::size_t i = 0; i < frames; ++i) {
    // A NaN or infinity would spoil the bucket's extremes and the lane's peak, so it counts as
    // silence.
    const float v = std::isfinite(samples[i]) ? samples[i] : 0.0f;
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
  // Frames may arrive in any order. Skipped ones read as 0 until they are set: a first call with
  // frame 3 makes four entries. Setting a frame again replaces its value.
  if (lane_.probability.size() <= index) lane_.probability.resize(index + 1, 0.0f);
  lane_.probability[index] = probability;
}

PlotLane PlotRecorder::takeLane(std::string label, std::vector<Segment> segments) {
  // The last, partly filled bucket is kept so that the end of the audio is not lost. Call this
  // after the last addAudio for the lane.
  if (inBucket_ > 0) {
    lane_.envelopeMin.push_back(low_);
    lane_.envelopeMax.push_back(high_);
    inBucket_ = 0;
  }
  PlotLane lane = std::move(lane_);
  // A moved-from lane has no defined content, so it is replaced by a fresh one. The two durations
  // are put back because only the constructor works them out.
  lane_ = PlotLane{};
  lane_.bucketSeconds = lane.bucketSeconds;
  lane_.frameSeconds = lane.frameSeconds;
  lane.label = std::move(label);
  lane.segments = std::move(segments);
  return lane;
}

std::string renderPlot(const PlotPicture& picture, bool html) {
  // An empty recording gets a tiny duration, which keeps the divisions by it defined.
  const double duration = picture.durationSeconds > 0 ? picture.durationSeconds : 1e-3;
  // Two lanes give 40 + 380 + 45 = 465.
  const double height = kTop + static_cast<double>(picture.lanes.size()) * kLaneHeight + kAxisHeight;
  std::string out;
  out.reserve(64 * 1024 * std::max<std::size_t>(1, picture.lanes.size()));
  // The XML declaration belongs only at the start of a standalone SVG; inside HTML the svg element
  // follows the body tag directly.
  if (html) {
    add(out, "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>%s</title></head><body>\n",
        escaped(picture.title).c_str());
  } else {
    out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  }
  add(out, "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" viewBox=\"0 0 %.0f %.0f\" "
      "font-family=\"sans-serif\">\n", kWidth, height, kWidth, height);
  add(out, "<title>%s</title>\n", escaped(picture.title).c_str());
  add(out, "<rect width=\"100%%\" height=\"100%%\" fill=\"#fff\"/>\n");
  add(out, "<text x=\"%.1f\" y=\"22\" font-size=\"14\">%s</text>\n", kLeft, escaped(picture.title).c_str());
  add(out, "<text x=\"%.1f\" y=\"22\" font-size=\"11\" text-anchor=\"end\" fill=\"#555\">envelope (blue), speech "
      "probability (red), threshold (dashed), segments (green)</text>\n", kLeft + kPlotColumns);
  for (std::size_t i = 0; i < picture.lanes.size(); ++i) {
    drawLane(out, picture.lanes[i], kTop + static_cast<double>(i) * kLaneHeight, duration, picture.threshold);
  }
  const double axis = kTop + static_cast<double>(picture.lanes.size()) * kLaneHeight - 5;
  add(out, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#333\"/>\n", kLeft, axis, kLeft + kPlotColumns, axis);
  const double step = tickStep(duration);
  // Each tick is multiplied out from k, so rounding errors do not add up. The small margin keeps
  // the last tick: at 0.7 s with a step of 0.1, 7 * 0.1 comes out slightly above 0.7.
  for (int k = 0; k * step <= duration + 1e-9; ++k) {
    const double t = k * step, px = kLeft + t / duration * kPlotColumns;
    add(out, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#333\"/>\n", px, axis, px, axis + 5);
    add(out, "<text x=\"%.1f\" y=\"%.1f\" font-size=\"11\" text-anchor=\"middle\">%g</text>\n", px, axis + 18, t);
  }
  add(out, "<text x=\"%.1f\" y=\"%.1f\" font-size=\"11\" text-anchor=\"middle\">time (s)</text>\n",
      kLeft + kPlotColumns / 2.0, axis + 34);
  out += "</svg>\n";
  if (html) out += "</body></html>\n";
  return out;
}

// The extension decides, in upper or lower case; an empty answer means that no plot can be written
// under this name.
std::optional<PlotKind> plotKindFor(const std::string& path) {
  std::string ext = std::filesystem::path(path).extension().string();
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == ".svg") return PlotKind::Svg;
  if (ext == ".html" || ext == ".htm") return PlotKind::Html;
  if (ext == ".png") return PlotKind::Png;
  return std::nullopt;
}

// Accepts the same extensions as the Html case of plotKindFor; change both together.
bool isHtmlPlotPath(const std::string& path) {
  std::string ext = std::filesystem::path(path).extension().string();
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".html" || ext == ".htm";
}

}  // namespace kestrawl::tools
