// The speech files feature of kestrawl-vad: the speech itself, cut from the input
// (speech_audio.h). Options: --write-speech, --split-dir.
// Threads: [main thread].
#pragma once

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

#include "input_steps.h"
#include "output_files.h"

namespace kestrawl::tools {

struct SpeechFilesFeature {
  std::string writeSpeechPath;
  std::string splitDir;

  void addOptions(CLI::App& app);
  // UsageError for a name libsndfile cannot write, several inputs for --write-speech, or two
  // inputs whose segment files would share names in --split-dir.
  void check(const std::vector<std::string>& inputs, OutputFiles& files) const;
  void apply(StepOptions& steps) const;
};

}  // namespace kestrawl::tools
