// --plot FILE.html: the interactive page of one input, on uPlot (embedded, pinned by the build,
// so the page works offline and fetches nothing). Per lane a chart of the speech probability of
// every frame and the audio's level (the envelope's peak per frame, scaled to the lane's peak),
// the threshold as a dashed line and the segments shaded and numbered as in the text table.
//
// Use: drag to zoom into a span, double-click for the whole input again, the mouse wheel zooms
// around the pointer, the arrow keys (or the buttons) pan; the pointer shows the time, the
// probability and the segment under it. Below the charts a table lists the segments (number,
// start, end) as the page draws them; the page sets data-status="ready" on <body> once drawn,
// and shows any script error in #errors, so that a test can read both.
//
// Size: the probabilities of up to kMaxPagePoints frames are carried (3 decimals each; about
// 1.5 MB for an hour at 32 ms frames); longer inputs keep each span's highest.
// Threads: any, one call at a time per picture.
#pragma once

#include <string>

#include "svg_plot.h"

namespace kestrawl::tools {

inline constexpr std::size_t kMaxPagePoints = 200000;

std::string renderPlotPage(const PlotPicture& picture);

}  // namespace kestrawl::tools
