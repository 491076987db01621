// FileAnalysis: kestrawl-vad's analysis of one input file, called from Python: the same reading,
// node settings, segment edits and report as `kestrawl-vad -f json FILE`, through the CLI's own
// library (AudioSource, VadSession, RunSteps, output_format).
//
// Main idea: analyseFile() answers the CLI's json entry for the file as text (the module parses
// it into a dict); renderResult() turns such an entry back into a FileReport and renders it in
// one of the CLI's formats, so that a result kept as JSON (a corpus run's manifest) prints
// exactly as the CLI would have printed it for that input.
//
// Errors: tools::InputError for a file that cannot be read (missing, not audio, a channel it
// lacks); tools::NodeError when the node refuses the settings or the model; std::invalid_argument
// for an entry that is not a report or a format that does not exist.
// Threads: [any thread]; calls may run at once on different threads.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace kestrawl::python {

struct FileAnalysisOptions {
  double threshold = 0.5;
  int minSilenceMs = 100;
  int speechPadMs = 0;
  int minSpeechMs = 0;
  double maxSpeechS = 30.0;  // the segment limit (--max-speech-s), seconds
  int frameSize = 512;
  int analysisRate = 0;  // 0: auto
  bool analysisRateGiven = false;
  std::string model = "v5";  // "v5", "v6" or a file
  std::optional<unsigned> channel;
  bool eachChannel = false;
};

// The CLI's json entry for `path`, as the CLI prints it (an object, indented by 2).
// `stopRequested` (none: never) is asked before each read and while a stream waits for data: once
// it answers true the input ends there, and the entry says so ("interrupted").
std::string analyseFile(const std::string& path, const FileAnalysisOptions& options,
                        const std::function<bool()>& stopRequested = {});

// `reportJson`: one entry as analyseFile() gives it. `format`: "json", "jsonl", "csv", "rttm",
// "text" or "audacity". `perChannel`: whether the input was analysed channel by channel; nothing
// infers it from the segments (a per-channel report without segments cannot tell).
std::string renderResult(const std::string& reportJson, const std::string& format, std::optional<bool> perChannel);

}  // namespace kestrawl::python
