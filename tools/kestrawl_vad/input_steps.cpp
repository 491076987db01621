/*
 * Carries out the optional work around each analysis and gathers its results for the whole run.
 * RunSteps holds the options, settings, edits and references; its begin() makes one InputSteps per
 * input, which listens during the analysis through hook() and does its work on the report in
 * finish(). The caller then passes it to add(), which files the results under the input's index,
 * and finishRun() joins them once the last input has been added.
 */
#include "input_steps.h"

#include <filesystem>
#include <utility>

#include "output_format.h"
#include "speech_audio.h"

namespace kestrawl::tools {

// With several inputs, "out/plot.svg" and the recording id "a" give "out/plot-a.svg"; a single
// input keeps the path as given.
std::string plotPathFor(const std::string& plotPath, const std::string& input, std::size_t inputCount) {
  if (inputCount <= 1) return plotPath;
  const std::filesystem::path path(plotPath);
  return (path.parent_path() / (path.stem().string() + "-" + recordingId(input) + path.extension().string())).string();
}

// The edits are built from options_, since the parameter has been moved from by then; options_
// must therefore be declared before edits_.
RunSteps::RunSteps(StepOptions options, const VadSettings& settings)
    : options_(std::move(options)),
      settings_(settings),
      edits_(SegmentEdits::fromMs(options_.minSpeechMs, options_.speechPadMs)) {
  // References are read here so that an unreadable one stops the run before any input is analysed.
  for (const std::string& path : options_.referencePaths) references_.push_back(readReference(path));
}

std::unique_ptr<InputSteps> RunSteps::begin(const std::string& input, std::size_t index) const {
  if (input == AudioSource::kStandardInput && (!options_.writeSpeechPath.empty() || !options_.splitDir.empty())) {
    throw InputError("standard input cannot be read twice; --write-speech and --split-dir need a file");
  }
  return std::unique_ptr<InputSteps>(new InputSteps(*this, input, index));
}

// The clock for the summary starts here, so the wall time includes the analysis that follows
// begin().
InputSteps::InputSteps(const RunSteps& run, std::string input, std::size_t index)
    : run_(run), input_(std::move(input)), index_(index), started_(std::chrono::steady_clock::now()) {}

// Must run before the analysis. The lambdas capture this object's address, so it must neither move
// nor be destroyed while the callbacks can still be called. The audio and probability handlers
// replace any that were set before.
void InputSteps::hook(SessionCallbacks& callbacks, std::uint32_t inputRate) {
  const StepOptions& options = run_.options_;
  const bool table = !options.probabilitiesPath.empty();
  if (!options.plotPath.empty()) {
    plot_.emplace(inputRate, run_.settings_.frameSize);
    callbacks.audio = [this](const float* samples, std::size_t frames) { plot_->addAudio(samples, frames); };
  }
  if (table || plot_) {
    callbacks.speechProbability = [this, table](std::int64_t frame, std::int64_t frameStart, float probability) {
      if (table) probabilities_.add(frame, frameStart, probability);
      if (plot_) plot_->addProbability(frame, probability);
    };
  }
  // Leaving here affects live output only; finish() edits the segments of the report by itself.
  if (run_.edits_.changesNothing() || (!callbacks.speechStarted && !callbacks.speechEnded)) return;
  live_.speechStarted = std::move(callbacks.speechStarted);
  live_.speechEnded = std::move(callbacks.speechEnded);
  editor_.emplace(run_.edits_);
  // A start cannot be passed on at once, as the edits may still shift it or drop its segment. It
  // is announced from the final segment instead, just before that segment's end.
  callbacks.speechStarted = nullptr;
  callbacks.speechEnded = [this](const Segment& segment) {
    for (const Segment& ready : editor_->push(segment)) {
      if (live_.speechStarted) live_.speechStarted(ready.startSample);
      if (live_.speechEnded) live_.speechEnded(ready);
    }
  };
}

void InputSteps::finish(FileReport& report, const std::optional<RawFormat>& raw) {
  const StepOptions& options = run_.options_;
  if (editor_) {
    // The end of the input settles what the editor still holds back, so those segments are
    // announced now; the length in 16 kHz samples goes along as the bound for the edits.
    for (const Segment& ready : editor_->finish(report.samples16k)) {
      if (live_.speechStarted) live_.speechStarted(ready.startSample);
      if (live_.speechEnded) live_.speechEnded(ready);
    }
    editor_.reset();
  }
  // This has to come before the edits: the table is given the node's own segments, while
  // everything below works on the edited ones.
  if (!options.probabilitiesPath.empty()) probabilities_.finishInput(report.file, report.segments);
  if (!run_.edits_.changesNothing()) report.segments = editSegments(report.segments, run_.edits_, report.samples16k);
  // Taken before the picture and the speech files are written, so their cost is not counted.
  const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - started_;

  std::vector<TimeSpan> said;
  for (const Segment& segment : report.segments) {
    // The cast comes before the division to keep the fraction: sample 16896 at 16 kHz is 1.056 s.
    said.push_back({static_cast<double>(segment.startSample) / kVadRate, static_cast<double>(segment.endSample) / kVadRate});
  }
  if (options.summary) {
    double speech = 0.0;
    for (const TimeSpan& span : said) speech += span.end - span.start;
    totals_ = InputTotals{report.file, report.durationSeconds(), speech, report.segments.size(), wall.count()};
  }
  if (!run_.references_.empty()) {
    if (auto truth = findReference(run_.references_, report.file, index_, options.inputCount)) {
      scores_ = InputScores{report.file, score(said, *truth, report.durationSeconds())};
    } else {
      // A missing reference costs the input only its score; it is reported as a warning and the
      // remaining steps go on.
      warning_ = "no reference names '" + recordingId(report.file) + "' (" + report.file + "); not scored";
    }
  }
  if (plot_) {
    PlotPicture picture;
    picture.title = report.file;
    picture.durationSeconds = report.durationSeconds();
    picture.threshold = run_.settings_.threshold;
    picture.lanes.push_back(plot_->takeLane({}, report.segments));
    plot_.reset();
    const std::string path = plotPathFor(options.plotPath, report.file, options.inputCount);
    // Any failure to draw or write becomes an OutputError, the type that stands for a problem with
    // one input. It also leaves this function before the speech files are written.
    try {
      writeTextFile(path, renderPlot(picture, isHtmlPlotPath(path)));
    } catch (const std::exception& e) {
      throw OutputError(e.what());
    }
  }
  if (!options.writeSpeechPath.empty()) writeSpeech(input_, raw, report, options.writeSpeechPath, options.force);
  if (!options.splitDir.empty()) splitSpeech(input_, raw, report, options.splitDir, options.force);
}

// The lock allows calls from several threads, and the index as key keeps results apart whatever
// order the inputs finish in. An input that is never added leaves no entry.
void RunSteps::add(InputSteps&& input) {
  const std::lock_guard lock(mutex_);
  const std::size_t i = input.index_;
  if (!options_.probabilitiesPath.empty()) probabilityRows_[i] = input.probabilities_.csv();
  if (input.totals_) totals_[i] = std::move(*input.totals_);
  if (input.scores_) scores_[i] = std::move(*input.scores_);
  if (input.warning_) warnings_[i] = std::move(*input.warning_);
}

RunTables RunSteps::finishRun() {
  const std::lock_guard lock(mutex_);
  if (!options_.probabilitiesPath.empty()) {
    // The header is written once here, ahead of the rows of the inputs, and forms the whole file
    // when no input was added.
    std::string csv = ProbabilityTable::kHeader;
    for (const auto& [index, rows] : probabilityRows_) csv += rows;
    writeTextFile(options_.probabilitiesPath, csv);
  }
  RunTables tables;
  if (options_.summary) {
    std::vector<InputTotals> totals;
    for (const auto& [index, t] : totals_) totals.push_back(t);
    tables.text += renderSummary(totals);
  }
  if (!references_.empty()) {
    std::vector<InputScores> scores;
    for (const auto& [index, s] : scores_) scores.push_back(s);
    // An extra newline sets the scores apart from the summary, and is left out when there is no
    // summary above them.
    if (!tables.text.empty()) tables.text += '\n';
    tables.text += renderScores(scores);
  }
  for (const auto& [index, w] : warnings_) tables.warnings.push_back(w);
  return tables;
}

}  // namespace kestrawl::tools
