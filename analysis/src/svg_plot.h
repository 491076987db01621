// --plot FILE.svg (or .html): one self-contained picture of a whole input, for seeing what the
// detector did: per lane (the analysed signal, or each channel with --each-channel) the
// waveform's envelope, the speech probability of every frame, the threshold as a dashed line and
// the reported segments shaded; a time axis in seconds below.
//
// Main idea: PlotRecorder keeps, while the audio runs, the minimum and maximum of every 10 ms of
// input and each frame's probability (about 3.5 MB of memory for an hour). renderPlot draws
// columns of kPlotColumns pixels, each with the lowest and the highest envelope value and
// probability under it, so a short pause stays visible as a dip. Up to 2 minutes the input is one
// row; longer inputs get an overview strip of the whole (speech shaded, the probability's range)
// and rows of a fixed length below it (a minute each for an hour, at most 64 rows), so the
// picture grows with the audio but stays readable: about 60 kB per row with speech throughout.
// Each segment is shaded and numbered as in the text table (where its number fits), with a
// tooltip giving its times. The probability axis shows 0, 0.5 and 1, and the threshold is named.
// The envelope is scaled to the lane's peak, so quiet recordings stay visible.
//
// renderPlot(html = true) wraps the same SVG in a minimal HTML page (the interactive page is
// plot_page.h). Nothing outside the file is referenced.
// Threads: one at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vad_session.h"

namespace kestrawl::tools {

inline constexpr int kPlotColumns = 1100;

struct PlotLane {
  std::string label;  // shown at the lane's top left; may be empty
  double bucketSeconds = 0.01;
  std::vector<float> envelopeMin, envelopeMax;  // per bucket
  double frameSeconds = 0.032;
  std::vector<float> probability;   // per frame
  std::vector<Segment> segments;    // 16 kHz samples
  std::vector<int> segmentNumbers;  // each segment's number in the report's table; empty: 1, 2, ...
};

class PlotRecorder {
 public:
  PlotRecorder(std::uint32_t inputRate, int frameSize);
  void addAudio(const float* samples, std::size_t frames);
  void addProbability(std::int64_t frame, float probability);
  // The lane so far, with the segments to shade; the recorder is left empty.
  PlotLane takeLane(std::string label, std::vector<Segment> segments);

 private:
  std::uint32_t rate_;
  std::int64_t bucketFrames_;
  std::int64_t inBucket_ = 0;
  float low_ = 0.0f, high_ = 0.0f;
  PlotLane lane_;
};

struct PlotPicture {
  std::string title;  // the input's name
  double durationSeconds = 0.0;
  double threshold = 0.5;
  std::vector<PlotLane> lanes;
};

// The SVG document, or an HTML page holding it when `html`.
std::string renderPlot(const PlotPicture& picture, bool html);

// `text` as XML and HTML text or attribute value: the markup characters as entities, control
// characters (which XML 1.0 does not allow) dropped.
std::string markupEscaped(const std::string& text);

// Whether `path` names an HTML page (.html, .htm) rather than an SVG file.
bool isHtmlPlotPath(const std::string& path);

// What --plot writes, by the file's extension (any case): .svg the picture, .html (.htm) the
// interactive page, .png the picture drawn to pixels; none for any other name.
enum class PlotKind { Svg, Html, Png };
std::optional<PlotKind> plotKindFor(const std::string& path);

}  // namespace kestrawl::tools
