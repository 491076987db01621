#include "input_steps.h"

#include <filesystem>
#include <utility>

#include "output_format.h"
#include "speech_audio.h"

namespace kestrawl::tools {

std::string plotPathFor(const std::string& plotPath, const std::string& input, std::size_t inputCount) {
  if (inputCount <= 1) return plotPath;
  const std::filesystem::path path(plotPath);
  return (path.parent_path() / (path.stem().string() + "-" + recordingId(input) + path.extension().string())).string();
}

InputSteps::InputSteps(StepOptions options, const VadSettings& settings)
    : options_(std::move(options)),
      settings_(settings),
      edits_(SegmentEdits::fromMs(options_.minSpeechMs, options_.speechPadMs)) {
  for (const std::string& path : options_.referencePaths) references_.push_back(readReference(path));
}

void InputSteps::begin(const std::string& input) {
  input_ = input;
  ++index_;
  started_ = std::chrono::steady_clock::now();
  editor_.reset();
  live_ = {};
  plot_.reset();
  probabilities_.discardInput();
  if (input == AudioSource::kStandardInput && (!options_.writeSpeechPath.empty() || !options_.splitDir.empty())) {
    throw InputError("standard input cannot be read twice; --write-speech and --split-dir need a file");
  }
}

void InputSteps::hook(SessionCallbacks& callbacks, std::uint32_t inputRate) {
  const bool table = !options_.probabilitiesPath.empty();
  if (!options_.plotPath.empty()) {
    plot_.emplace(inputRate, settings_.frameSize);
    callbacks.audio = [this](const float* samples, std::size_t frames) { plot_->addAudio(samples, frames); };
  }
  if (table || plot_) {
    callbacks.speechProbability = [this, table](std::int64_t frame, std::int64_t frameStart, float probability) {
      if (table) probabilities_.add(frame, frameStart, probability);
      if (plot_) plot_->addProbability(frame, probability);
    };
  }
  if (edits_.changesNothing() || (!callbacks.speechStarted && !callbacks.speechEnded)) return;
  live_.speechStarted = std::move(callbacks.speechStarted);
  live_.speechEnded = std::move(callbacks.speechEnded);
  editor_.emplace(edits_);
  callbacks.speechStarted = nullptr;
  callbacks.speechEnded = [this](const Segment& segment) {
    for (const Segment& ready : editor_->push(segment)) {
      if (live_.speechStarted) live_.speechStarted(ready.startSample);
      if (live_.speechEnded) live_.speechEnded(ready);
    }
  };
}

void InputSteps::finish(FileReport& report, const std::optional<RawFormat>& raw) {
  if (editor_) {
    for (const Segment& ready : editor_->finish(report.samples16k)) {
      if (live_.speechStarted) live_.speechStarted(ready.startSample);
      if (live_.speechEnded) live_.speechEnded(ready);
    }
    editor_.reset();
  }
  if (!options_.probabilitiesPath.empty()) probabilities_.finishInput(report.file, report.segments);
  if (!edits_.changesNothing()) report.segments = editSegments(report.segments, edits_, report.samples16k);
  const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - started_;

  std::vector<TimeSpan> said;
  for (const Segment& segment : report.segments) {
    said.push_back({static_cast<double>(segment.startSample) / kVadRate, static_cast<double>(segment.endSample) / kVadRate});
  }
  if (options_.summary) {
    double speech = 0.0;
    for (const TimeSpan& span : said) speech += span.end - span.start;
    totals_.push_back({report.file, report.durationSeconds(), speech, report.segments.size(), wall.count()});
  }
  if (!references_.empty()) {
    if (auto truth = findReference(references_, report.file, index_ - 1, options_.inputCount)) {
      scores_.push_back({report.file, score(said, *truth, report.durationSeconds())});
    } else {
      warnings_.push_back("no reference names '" + recordingId(report.file) + "' (" + report.file + "); not scored");
    }
  }
  if (plot_) {
    PlotPicture picture;
    picture.title = report.file;
    picture.durationSeconds = report.durationSeconds();
    picture.threshold = settings_.threshold;
    picture.lanes.push_back(plot_->takeLane({}, report.segments));
    plot_.reset();
    const std::string path = plotPathFor(options_.plotPath, report.file, options_.inputCount);
    try {
      writeTextFile(path, renderPlot(picture, isHtmlPlotPath(path)));
    } catch (const std::exception& e) {
      throw OutputError(e.what());
    }
  }
  if (!options_.writeSpeechPath.empty()) writeSpeech(input_, raw, report, options_.writeSpeechPath, options_.force);
  if (!options_.splitDir.empty()) splitSpeech(input_, raw, report, options_.splitDir, options_.force);
}

RunTables InputSteps::finishRun() {
  if (!options_.probabilitiesPath.empty()) writeTextFile(options_.probabilitiesPath, probabilities_.csv());
  RunTables tables;
  if (options_.summary) tables.text += renderSummary(totals_);
  if (!references_.empty()) {
    if (!tables.text.empty()) tables.text += '\n';
    tables.text += renderScores(scores_);
  }
  tables.warnings = warnings_;
  return tables;
}

}  // namespace kestrawl::tools
