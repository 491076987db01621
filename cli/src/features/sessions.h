// The sessions of a kestrawl-vad run: every input analysed by its own node, on up to -j workers.
// Option: -j.
//
// Inputs are independent: one input's failure (it cannot be read, the node refuses it, its side
// output fails) is reported for that input alone, and each input gets the settings it was given:
// with --analysis-rate auto an 8 kHz input may pick a branch the model lacks while the others run.
// The reports keep the inputs' order, a failed input's entry with its error.
// Threads: [main thread]; the workers it starts end before analyseAll returns.
#pragma once

#include <CLI/CLI.hpp>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "features/report.h"
#include "input_steps.h"
#include "vad_session.h"

namespace kestrawl::tools {

struct SessionsFeature {
  int jobs = 1;
  void addOptions(CLI::App& app);
};

struct RunInputs {
  std::vector<std::string> inputs;
  std::optional<RawFormat> raw;
  FeedOptions feed;
  OutputFormat format = OutputFormat::Text;
  bool showProgress = false;
  int jobs = 1;
};

struct RunResult {
  std::vector<FileReport> reports;  // one per input, in order
  bool failed = false;              // some input could not be analysed or lost a side output
  bool anyAnalysed = false;
};

RunResult analyseAll(const RunInputs& run, VadSession& session, RunSteps& steps, ReportOutput& output,
                     Messages& messages);

}  // namespace kestrawl::tools
