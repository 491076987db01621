// The analysis feature of kestrawl-vad: the node's settings and the segment edits. Options:
// --frame-size, --threshold, --min-silence-ms, --speech-pad-ms, --min-speech-ms, --max-speech-s,
// --analysis-rate, --model, --extension, -v.
// Threads: [main thread].
#pragma once

#include <CLI/CLI.hpp>

#include <string>

#include "input_steps.h"
#include "output_files.h"
#include "vad_session.h"

namespace kestrawl::tools {

struct AnalysisFeature {
  VadSettings settings;
  std::string analysisRate = "auto";
  std::string model;
  std::string extension = defaultExtensionPath();
  int minSpeechMs = 0;
  bool verbose = false;
  bool analysisRateGiven = false;

  void addOptions(CLI::App& app);
  // Resolves --model and the analysis rate into `settings`; UsageError for a model that is not
  // there. The model file is never written to.
  void resolve(const CLI::App& app, OutputFiles& files);
  void apply(StepOptions& steps) const;
};

}  // namespace kestrawl::tools
