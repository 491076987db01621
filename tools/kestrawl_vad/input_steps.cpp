#include "input_steps.h"

#include <utility>

#include "output_format.h"
#include "speech_audio.h"

namespace kestrawl::tools {

InputSteps::InputSteps(StepOptions options)
    : options_(std::move(options)), edits_(SegmentEdits::fromMs(options_.minSpeechMs, options_.speechPadMs)) {
  for (const std::string& path : options_.referencePaths) references_.push_back(readReference(path));
}

void InputSteps::begin(const std::string& input) {
  input_ = input;
  ++index_;
  started_ = std::chrono::steady_clock::now();
  editor_.reset();
  live_ = {};
  probabilities_.discardInput();
  if (input == AudioSource::kStandardInput && (!options_.writeSpeechPath.empty() || !options_.splitDir.empty())) {
    throw InputError("standard input cannot be read twice; --write-speech and --split-dir need a file");
  }
}

void InputSteps::hook(SessionCallbacks& callbacks) {
  if (!options_.probabilitiesPath.empty()) {
    callbacks.speechProbability = [this](std::int64_t frame, std::int64_t frameStart, float probability) {
      probabilities_.add(frame, frameStart, probability);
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
