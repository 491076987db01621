// kestrawl-vad's command line: the features' options on one CLI::App, and what they make of it
// before anything is read (the plan). Each feature registers, checks and documents its own
// options in its file under features/; this file only puts them together, in --help's order.
// Threads: [main thread].
#pragma once

#include <CLI/CLI.hpp>

#include <optional>
#include <string>
#include <vector>

#include "features/analysis.h"
#include "features/inputs.h"
#include "features/plot.h"
#include "features/report.h"
#include "features/sessions.h"
#include "features/speech_files.h"
#include "features/tables.h"

namespace kestrawl::tools {

inline constexpr int kExitInputOrNode = 1;
inline constexpr int kExitUsage = 2;

struct CommandLine {
  CLI::App app{"Finds speech in audio with the Silero VAD network, through the SileroVAD extension.", "kestrawl-vad"};
  InputsFeature inputs;
  SessionsFeature sessions;
  ReportFeature report;
  AnalysisFeature analysis;
  TablesFeature tables;
  SpeechFilesFeature speechFiles;
  PlotFeature plot;

  CommandLine();
  // The exit code when the program ends here (help, version, a usage error), or none.
  std::optional<int> parse(int argc, char** argv);
};

// What the command line asks for, checked: the inputs, the outputs claimed, the steps.
struct RunPlan {
  std::vector<std::string> inputs;
  std::vector<std::string> warnings;  // for standard error: link loops the walks left out
  StepOptions steps;
};

// UsageError for a command line that cannot work; every output is claimed in `files`.
RunPlan planRun(CommandLine& line, OutputFiles& files);

}  // namespace kestrawl::tools
