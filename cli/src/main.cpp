// kestrawl-vad: finds speech in audio files and live streams with the SileroVAD extension, loaded
// the way a KestrawlSDK host loads it. main reads as the pipeline it runs: the command line and
// its plan (features/), then the inputs through their sessions, then the outputs. The work is in
// the kestrawl_analysis library (analysis/).
//
// Exit codes (also in --help): 0 success; 1 an input could not be read, the node refused it, an
// output could not be written or --reference scored nothing (the other inputs are still processed
// and reported); 2 a usage error; 130 and 143 stopped by SIGINT or SIGTERM, after writing the
// output for what was heard; 141 standard output was closed under it.
#include <signal.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "features/command_line.h"
#include "log_queue.h"
#include "stop_signals.h"

namespace {

using namespace kestrawl::tools;

// Before any thread starts, so that every thread inherits the handlers' effect on reads.
void prepareSignals(Messages& messages) {
  try {
    stop_signals::install();
  } catch (const std::exception& e) {
    // Without the handlers Ctrl-C ends the program as it would any other; the analysis still works.
    messages.say("warning: cannot prepare for Ctrl-C: %s", e.what());
  }
  ::signal(SIGPIPE, SIG_IGN);  // a closed standard output shows as EPIPE, handled by ReportOutput
  ::signal(SIGXFSZ, SIG_IGN);  // a file size limit shows as EFBIG: that output fails, the old file stays
}

// The report and the tables after it; false when something could not be written.
bool writeOutputs(const CommandLine& line, const RunResult& result, const RunTables& tables, ReportOutput& output,
                  OutputFiles& files, Messages& messages) {
  bool written = line.report.write(result.reports, output, files, messages);
  if (!written && stop_signals::signal() != SIGPIPE) messages.say("cannot write the output");
  if (written && !tables.text.empty()) {
    if (line.report.format() == OutputFormat::Text && line.report.outputDir.empty()) {
      written = output.write("\n" + tables.text);
    } else {
      std::fputs(tables.text.c_str(), stderr);
    }
  }
  return output.finish(result.anyAnalysed) && written;
}

}  // namespace

int main(int argc, char** argv) {
  CommandLine line;
  if (const std::optional<int> exit = line.parse(argc, argv)) return *exit;
  Messages messages;
  OutputFiles files(line.report.force);
  std::optional<RunPlan> plan;
  try {
    plan.emplace(planRun(line, files));
  } catch (const UsageError& e) {
    messages.say("%s\nRun with --help for more information.", e.what());
    return kExitUsage;
  }
  for (const std::string& warning : plan->warnings) messages.say("warning: %s", warning.c_str());
  prepareSignals(messages);
  // The node's log lines, when shown, are written by a thread of their own: the audio path never
  // writes.
  std::optional<LogQueue> logQueue;
  if (line.analysis.verbose) logQueue.emplace();

  // Inputs -> sessions.
  std::optional<VadSession> session;
  std::optional<RunSteps> steps;
  std::optional<ReportOutput> output;
  try {
    session.emplace(line.analysis.extension, line.analysis.settings);
  } catch (const std::exception& e) {
    messages.say("cannot load the extension '%s': %s", line.analysis.extension.c_str(), e.what());
    return kExitInputOrNode;
  }
  try {
    steps.emplace(plan->steps, line.analysis.settings, files);
    output.emplace(files, line.report.outputPath);
  } catch (const std::exception& e) {
    // Stopped while waiting for a FIFO's reader: the open was interrupted, not refused.
    if (const int signal = stop_signals::signal()) return 128 + signal;
    messages.say("%s", e.what());
    return kExitInputOrNode;
  }
  RunInputs run;
  run.inputs = plan->inputs;
  run.raw = line.inputs.raw();
  run.feed = line.inputs.feed();
  run.format = line.report.format();
  run.jobs = line.sessions.jobs;
  run.showProgress = !line.report.quiet && run.jobs == 1 && isatty(STDERR_FILENO) == 1;
  const RunResult result = analyseAll(run, *session, *steps, *output, messages);

  // Sessions -> outputs.
  bool failed = result.failed;
  RunTables tables;
  try {
    tables = steps->finishRun();
  } catch (const std::exception& e) {
    messages.say("%s", e.what());
    failed = true;
  }
  for (const std::string& warning : tables.warnings) messages.say("%s", warning.c_str());
  if (!tables.unscored.empty()) {
    messages.say("--reference scored no input: no label names %s", tables.unscored.c_str());
    failed = true;
  }
  // With standard output gone there is nothing to write the rest to.
  if (stop_signals::signal() == SIGPIPE) return 128 + SIGPIPE;
  const bool written = writeOutputs(line, result, tables, *output, files, messages);
  if (const int signal = stop_signals::signal()) return 128 + signal;
  if (!written || failed || !result.anyAnalysed) return kExitInputOrNode;
  return 0;
}
