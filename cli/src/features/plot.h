// The plot feature of kestrawl-vad: --plot FILE draws each input (svg_plot.h). The extension
// chooses what is written: .svg the picture, .html the interactive page, .png the picture drawn
// by librsvg (in a library of its own, opened only then); any other name is refused. With several inputs each gets
// FILE-<input name>.<ext> (plotPathFor); inputs of one name are refused, their pictures would collide. Threads: [main
// thread].
#pragma once

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

#include "input_steps.h"
#include "output_files.h"

namespace kestrawl::tools {

struct PlotFeature {
  std::string path;

  void addOptions(CLI::App& app);
  void check(const std::vector<std::string>& inputs, OutputFiles& files) const;
  void apply(StepOptions& steps) const;
};

// The SVG document drawn to PNG bytes by librsvg, through the PNG renderer library
// (png_renderer/png_renderer.h), opened on the first call; OutputError when it cannot be.
std::string svgToPng(const std::string& svg);

}  // namespace kestrawl::tools
