// InputSteps and RunSteps: what kestrawl-vad does around each analysis besides reporting the
// node's segments: the segment edits (--min-speech-ms, --speech-pad-ms), the per-frame
// probabilities (--probabilities), the speech audio (--write-speech, --split-dir), the scores
// against a reference (--reference), the totals (--summary) and the picture (--plot).
//
// Per input: RunSteps::begin() gives its InputSteps (refusing what cannot work for that input,
// before the analysis); hook() goes on the callbacks handed to VadSession::analyse, finish() on
// its report; RunSteps::add() keeps what the input gives to the run's files and tables. After the
// last input, RunSteps::finishRun() writes the files that cover every input and answers the
// tables, with the inputs in their order whatever order they were added in.
// --plot with several inputs writes one picture per input, named <FILE's stem>-<input's
// recording id>.<FILE's extension> beside FILE (plotPathFor).
//
// Live output: without edits the callbacks get the node's events as they come. With edits the
// wrapped callbacks get a segment's speechStarted and speechEnded together when it is final
// (segment_edits.h: after each read of the input the node says how far it has decided), with the
// edited indices. Either way a continued segment (Segment::continued: it goes on from one
// the segment limit cut) has no speechStarted, only its speechEnded; edits keep the flag on a
// segment they leave apart from its predecessor, and clear it where the predecessor was dropped.
// finish() marks the report's continued segments and, with eachChannel, gives each segment the
// places of its live events (Segment::startedOrder, endedOrder), so that the report alone tells
// the jsonl lines and their order.
//
// Errors: ReferenceError from the RunSteps constructor for a reference it cannot read;
// InputError for one input; a side output of one input that cannot be written (--plot,
// --write-speech, --split-dir) goes to that report's outputErrors, its segments kept;
// OutputError from finishRun for --probabilities.
// Threads: one InputSteps per input, each on one thread at a time; RunSteps::begin and add
// [any thread], the rest [main thread].
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio_source.h"
#include "output_files.h"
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
  bool force = false;  // the caller's OutputFiles carries it; kept here for the callers that read it
  std::vector<std::string> referencePaths;
  bool summary = false;
  std::string plotPath;
  bool eachChannel = false;  // segments carry their channel: edits, probabilities and plot lanes per channel
  // Draws an SVG picture as PNG bytes, for --plot FILE.png; unset, a .png plot is refused.
  std::function<std::string(const std::string& svg)> svgToPng;
  std::size_t inputCount = 0;
};

// With --each-channel the channels' segments overlap; the scores, the summary's speech time and
// --write-speech take their union (speech on any channel).
std::vector<Segment> unionOfChannels(const std::vector<Segment>& segments);

struct RunTables {
  std::string text;                   // the tables, empty when none was asked for
  std::vector<std::string> warnings;  // e.g. inputs without a reference
  // Not empty: --reference was given, inputs were analysed, and none of them was scored; the
  // names the references were searched for. The run then fails (exit 1).
  std::string unscored;
};

// The picture --plot writes for `input` among `inputCount`.
std::string plotPathFor(const std::string& plotPath, const std::string& input, std::size_t inputCount);

class RunSteps;

class InputSteps {
 public:
  void hook(SessionCallbacks& callbacks, std::uint32_t inputRate);
  // Edits the report's segments and writes the files of this input.
  void finish(FileReport& report, const std::optional<RawFormat>& raw);

 private:
  // One live event out, numbered in the order of all the input's events.
  void started(std::int64_t start, int channel);
  void ended(const Segment& segment);
  friend class RunSteps;
  InputSteps(const RunSteps& run, std::string input, std::size_t index);

  const RunSteps& run_;
  std::string input_;
  std::size_t index_;
  std::chrono::steady_clock::time_point started_;
  bool editLive_ = false;
  std::map<int, SegmentEditor> editors_;  // by channel
  SessionCallbacks live_;                 // the callbacks hook() wrapped
  std::map<int, bool> open_;              // by channel: the node reported a speechStarted not yet ended
  // The node's continued segments, and the live events' places, by (channel, start sample).
  std::map<std::pair<int, std::int64_t>, bool> continued_;
  std::map<std::pair<int, std::int64_t>, int> startedOrder_;
  std::map<std::pair<int, std::int64_t>, int> endedOrder_;
  int events_ = 0;
  std::uint32_t inputRate_ = 0;
  std::map<int, PlotRecorder> plots_;  // by channel
  ProbabilityTable probabilities_;
  // What finish() found, for RunSteps::add.
  std::optional<InputTotals> totals_;
  std::optional<InputScores> scores_;
  std::optional<std::string> warning_;
  std::optional<std::string> unscoredId_;
};

class RunSteps {
 public:
  // Every file the steps write goes through `files`, which outlives the RunSteps.
  RunSteps(StepOptions options, const VadSettings& settings, OutputFiles& files);

  // `index` is the input's position among the run's inputs, from 0.
  std::unique_ptr<InputSteps> begin(const std::string& input, std::size_t index) const;
  void add(InputSteps&& input);
  RunTables finishRun();

 private:
  friend class InputSteps;
  StepOptions options_;
  VadSettings settings_;
  OutputFiles& files_;
  SegmentEdits edits_;
  std::vector<Reference> references_;

  std::mutex mutex_;  // guards what add() fills
  std::map<std::size_t, std::string> probabilityRows_;
  std::map<std::size_t, InputTotals> totals_;
  std::map<std::size_t, InputScores> scores_;
  std::map<std::size_t, std::string> warnings_;
  std::map<std::size_t, std::string> unscored_;  // recording ids looked for in vain
};

}  // namespace kestrawl::tools
