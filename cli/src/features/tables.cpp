/*
 * Registers the options for the probability table, the reference scores and the summary, guards
 * the files they name, and copies the settings into the per-input steps. The order is parse,
 * check, apply; scoring and writing happen in the steps.
 */
#include "features/tables.h"

namespace kestrawl::tools {

void TablesFeature::addOptions(CLI::App& app) {
  app.add_option("--probabilities", probabilitiesPath,
                 "Write every frame's speech probability to this CSV file: file, frame, startSample (16 "
                 "kHz), time, probability, speech (1 inside a segment).")
      ->option_text("FILE");
  app.add_option("--reference", referencePaths,
                 "Score the segments against these labels (RTTM, this tool's CSV, or an Audacity label "
                 "track, at most 64 MiB; one per input, or matched by file name): precision, recall, F1, "
                 "false-alarm rate over 10 ms frames, median boundary errors. Printed after the text "
                 "output, on standard error with other formats. A reference that scores no input is an "
                 "error (exit 1).")
      ->allow_extra_args(false)  // one file per --reference; the inputs follow
      ->option_text("FILE");
  app.add_flag("--summary", summary,
               "At the end, per input and in all: audio and speech time, speech share, segments, real-time "
               "factor, and whether the input was read whole (where --reference prints).");
}

// Takes no inputs, unlike the other features' checks, because one CSV serves the whole run and its
// name does not depend on them.
void TablesFeature::check(OutputFiles& files) const {
  // References are registered as protected before the CSV is claimed, so the claim is made with
  // them already known to files.
  for (const std::string& path : referencePaths) files.protect(path, "a reference");
  if (!probabilitiesPath.empty()) files.claim(probabilitiesPath, "--probabilities");
}

// Copies without checks, so check must have accepted the paths first.
void TablesFeature::apply(StepOptions& steps) const {
  steps.probabilitiesPath = probabilitiesPath;
  steps.referencePaths = referencePaths;
  steps.summary = summary;
}

}  // namespace kestrawl::tools
