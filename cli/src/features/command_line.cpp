/*
 * Joins the features into one CLI11 app and turns the parsed values into a checked plan.
 * Construction registers the options, parsing fills the features' fields or ends the program
 * early, and planning reads those fields, so the three must happen in that order. One OutputFiles
 * object is handed through the planning steps: the files to be read are registered in it first,
 * and the outputs are checked against it afterwards.
 */
#include "features/command_line.h"

#include <cstdio>

#ifndef KESTRAWL_VERSION
#error "KESTRAWL_VERSION must be defined by the build"
#endif

namespace kestrawl::tools {

namespace {

// Printed below the options in --help. Exit codes 1 and 2 repeat kExitInputOrNode and kExitUsage
// by hand, so change them together. As an example of the index rule, startSample 8000 is 0.5 s,
// which in a 48 kHz input is startSampleInput 24000.
const char* const kFooter =
    "Times and sample indices:\n"
    "  Every sample index (startSample, endSample) counts samples at 16 kHz from the start of the\n"
    "  input, whatever its own rate; seconds are those indices / 16000. The json output shows the\n"
    "  input's own rate as sampleRate next to them; json, jsonl and csv also give startSampleInput\n"
    "  and endSampleInput, the same places counted at the input's own rate. An end is one past the\n"
    "  last sample of speech.\n"
    "\n"
    "Files written:\n"
    "  Every output is written whole to a temporary file beside it and renamed into place, so a\n"
    "  failure or Ctrl-C leaves the old file as it was; the next run into a folder removes what a\n"
    "  killed run left there. -o writes where a shell redirection would: it replaces a finished\n"
    "  old result (through links, which stay), and writes a FIFO, a device or /dev/stdout in\n"
    "  place. Every other output refuses an existing file (or link) without --force. No output\n"
    "  may be a file the run reads (an input, the model, a reference, the list of files), and two\n"
    "  outputs of one run may not share a name: both are refused before anything is read (exit 2).\n"
    "\n"
    "Partial results:\n"
    "  An input read only in part (Ctrl-C, a file cut short, a read error) is marked in every\n"
    "  format: \"complete\": false and \"incomplete\" in json and jsonl, a # or ;; comment line in\n"
    "  csv, audacity and rttm, [incomplete: ...] in the text and a column of --summary.\n"
    "\n"
    "Exit codes:\n"
    "  0    every input was analysed\n"
    "  1    an input could not be read (the others are still reported), the node refused a\n"
    "       setting, an output could not be written, or --reference scored no input\n"
    "  2    the command line is wrong\n"
    "  130  stopped by Ctrl-C (SIGINT); 143 by SIGTERM. The input ends where it was, and the\n"
    "       output for what was heard is written whole.\n"
    "  141  standard output was closed (the reader of the pipe went away)\n";

}  // namespace

// The options keep references to this object's members, so it must stay where it is until parsing
// is done. The order of the calls sets the order in --help.
CommandLine::CommandLine() {
  app.set_version_flag("--version", std::string("kestrawl-vad ") + KESTRAWL_VERSION);
  app.footer(kFooter);
  inputs.addOptions(app);
  sessions.addOptions(app);
  report.addOptions(app);
  analysis.addOptions(app);
  tables.addOptions(app);
  speechFiles.addOptions(app);
  plot.addOptions(app);
}

std::optional<int> CommandLine::parse(int argc, char** argv) {
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 reports --help and --version as exceptions too, with exit code 0; app.exit prints
    // their text.
    if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
    // Real errors are printed here instead of through app.exit, so that the program returns its
    // own code 2 and not one of CLI11's.
    std::fprintf(stderr, "kestrawl-vad: %s\nRun with --help for more information.\n", e.what());
    return kExitUsage;
  }
  return std::nullopt;
}

RunPlan planRun(CommandLine& line, OutputFiles& files) {
  RunPlan plan;
  // Expansion comes first because the protection, the output checks and the input count all work
  // on the final list.
  plan.inputs = line.inputs.expand(&plan.warnings);
  // Everything read is known before any output is claimed.
  line.inputs.protect(plan.inputs, files);
  // Resolving also protects the model and the extension, so it has to run before the checks that
  // claim outputs.
  line.analysis.resolve(line.app, files);
  line.tables.check(files);
  line.report.check(plan.inputs, files);
  line.speechFiles.check(plan.inputs, files);
  line.plot.check(plan.inputs, files);
  // Copied only after every check has passed, so a plan is never returned half valid.
  line.analysis.apply(plan.steps);
  line.tables.apply(plan.steps);
  line.speechFiles.apply(plan.steps);
  line.plot.apply(plan.steps);
  plan.steps.eachChannel = line.inputs.eachChannel;
  plan.steps.force = line.report.force;
  // Counts files after expansion: one folder argument holding 12 audio files counts as 12.
  plan.steps.inputCount = plan.inputs.size();
  return plan;
}

}  // namespace kestrawl::tools
