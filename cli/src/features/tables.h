// The tables feature of kestrawl-vad: what the run adds up besides the segments. Options:
// --probabilities (every frame's probability, one CSV for the run), --reference (scores against
// labels), --summary (times per input and in all).
// Threads: [main thread].
#pragma once

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

#include "input_steps.h"
#include "output_files.h"

namespace kestrawl::tools {

struct TablesFeature {
  std::string probabilitiesPath;
  std::vector<std::string> referencePaths;
  bool summary = false;

  void addOptions(CLI::App& app);
  // Claims the CSV and keeps the references from being written to.
  void check(OutputFiles& files) const;
  void apply(StepOptions& steps) const;
};

}  // namespace kestrawl::tools
