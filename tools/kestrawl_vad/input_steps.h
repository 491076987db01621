// InputSteps: what kestrawl-vad does around each analysis besides reporting the node's segments:
// the segment edits (--min-speech-ms, --speech-pad-ms), the per-frame probabilities
// (--probabilities), the speech audio (--write-speech, --split-dir), the scores against a
// reference (--reference), the totals (--summary) and the picture (--plot).
//
// Per input, in this order: begin() (refuses what cannot work for that input, before the
// analysis), hook() on the callbacks handed to VadSession::analyse, then finish() on its report.
// --plot with several inputs writes one picture per input, named <FILE's stem>-<input's
// recording id>.<FILE's extension> beside FILE (plotPathFor).
// After the last input, finishRun() writes the files that cover every input and answers the
// tables of --summary and --reference.
//
// Live output: without edits hook() leaves the callbacks alone. With edits a segment is known
// only once the next one starts beyond its padded end (or the input ends), so the wrapped
// callbacks get a segment's speechStarted and speechEnded together when it is final, with the
// edited indices.
//
// Errors: ReferenceError from the constructor for a reference it cannot read; InputError or
// OutputError for one input; std::runtime_error from finishRun for a file it cannot write.
// Threads: [main thread].
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio_source.h"
#include "probabilities_csv.h"
#include "run_summary.h"
#include "scoring.h"
#include "segment_edits.h"
#include "svg_plot.h"
#include "vad_session.h"

namespace kestrawl::tools {

struct StepOptions {
  int minSpeechMs = 0;
  int speechPadMs = 0;
  std::string probabilitiesPath;
  std::string writeSpeechPath;
  std::string splitDir;
  bool force = false;
  std::vector<std::string> referencePaths;
  bool summary = false;
  std::string plotPath;
  std::size_t inputCount = 0;
};

// The picture --plot writes for `input` among `inputCount`.
std::string plotPathFor(const std::string& plotPath, const std::string& input, std::size_t inputCount);

struct RunTables {
  std::string text;                   // the tables, empty when none was asked for
  std::vector<std::string> warnings;  // e.g. inputs without a reference
};

class InputSteps {
 public:
  InputSteps(StepOptions options, const VadSettings& settings);

  void begin(const std::string& input);
  void hook(SessionCallbacks& callbacks, std::uint32_t inputRate);
  // Edits the report's segments and writes the speech audio asked for.
  void finish(FileReport& report, const std::optional<RawFormat>& raw);
  RunTables finishRun();

 private:
  StepOptions options_;
  VadSettings settings_;
  std::optional<PlotRecorder> plot_;
  SegmentEdits edits_;
  std::string input_;
  std::optional<SegmentEditor> editor_;
  SessionCallbacks live_;  // the callbacks hook() wrapped
  ProbabilityTable probabilities_;
  std::vector<Reference> references_;
  std::size_t index_ = 0;  // of the input begun last, from 1
  std::chrono::steady_clock::time_point started_;
  std::vector<InputTotals> totals_;
  std::vector<InputScores> scores_;
  std::vector<std::string> warnings_;
};

}  // namespace kestrawl::tools
