// InputSteps: what kestrawl-vad does around each analysis besides reporting the node's segments:
// the segment edits (--min-speech-ms, --speech-pad-ms), the per-frame probabilities
// (--probabilities), and the speech audio (--write-speech, --split-dir).
//
// Per input, in this order: begin() (refuses what cannot work for that input, before the
// analysis), hook() on the callbacks handed to VadSession::analyse, then finish() on its report.
// After the last input, finishRun() writes the files that cover every input.
//
// Live output: without edits hook() leaves the callbacks alone. With edits a segment is known
// only once the next one starts beyond its padded end (or the input ends), so the wrapped
// callbacks get a segment's speechStarted and speechEnded together when it is final, with the
// edited indices.
//
// Errors: InputError for one input; std::runtime_error from finishRun for a file it cannot write.
// Threads: [main thread].
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio_source.h"
#include "probabilities_csv.h"
#include "segment_edits.h"
#include "vad_session.h"

namespace kestrawl::tools {

struct StepOptions {
  int minSpeechMs = 0;
  int speechPadMs = 0;
  std::string probabilitiesPath;
  std::string writeSpeechPath;
  std::string splitDir;
  bool force = false;
};

class InputSteps {
 public:
  explicit InputSteps(StepOptions options);

  void begin(const std::string& input);
  void hook(SessionCallbacks& callbacks);
  // Edits the report's segments and writes the speech audio asked for.
  void finish(FileReport& report, const std::optional<RawFormat>& raw);
  void finishRun();

 private:
  StepOptions options_;
  SegmentEdits edits_;
  std::string input_;
  std::optional<SegmentEditor> editor_;
  SessionCallbacks live_;  // the callbacks hook() wrapped
  ProbabilityTable probabilities_;
};

}  // namespace kestrawl::tools
