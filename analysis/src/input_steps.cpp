/*
 * Wraps the callbacks of one input's analysis, gathers what they report, and afterwards turns the
 * finished report into edited segments, scores, totals and side files. While the analysis runs,
 * the hooked callbacks number the live events and, when edits are on, pass segments through one
 * editor per channel. finish() then applies the same edits to the whole report and looks the live
 * events up by channel and start sample, so both paths have to agree on the edited starts. Results
 * reach the run through add(), keyed by input index under a mutex, and finishRun() joins them in
 * index order.
 */
#include "input_steps.h"

#include <algorithm>
#include <filesystem>
#include <utility>

#include "node_lane.h"
#include "output_format.h"
#include "plot_page.h"
#include "speech_audio.h"

namespace kestrawl::tools {

// A single input keeps the path as given. With several, "out/p.svg" becomes "out/p-a.svg" for an
// input whose recordingId is "a"; the folder and extension stay.
std::string plotPathFor(const std::string& plotPath, const std::string& input, std::size_t inputCount) {
  if (inputCount <= 1) return plotPath;
  const std::filesystem::path path(plotPath);
  return (path.parent_path() / (path.stem().string() + "-" + recordingId(input) + path.extension().string())).string();
}

namespace {

// The name's ending picks the format. A PNG is the SVG picture put through svgToPng, and both
// refusals come before any file is opened; finish() turns them into an entry in outputErrors.
void writePlot(OutputFiles& files, const std::string& path, const PlotPicture& picture, const StepOptions& options) {
  const std::optional<PlotKind> kind = plotKindFor(path);
  if (!kind) throw OutputError("--plot '" + path + "': the name ends in neither .svg, .html nor .png");
  if (*kind == PlotKind::Png) {
    if (!options.svgToPng) throw OutputError("--plot '" + path + "': this build draws no PNG");
    OutputFile file(files, path, "--plot");
    file.write(options.svgToPng(renderPlot(picture, false)));
    file.commit();
    return;
  }
  writeOutputFile(files, path, "--plot",
                  *kind == PlotKind::Html ? renderPlotPage(picture) : renderPlot(picture, false));
}

}  // namespace

// edits_ reads options_ rather than the parameter, which has been moved from by then; this relies
// on options_ being declared before edits_. References are read here, so a bad one stops the run
// before any analysis.
RunSteps::RunSteps(StepOptions options, const VadSettings& settings, OutputFiles& files)
    : options_(std::move(options)),
      settings_(settings),
      files_(files),
      edits_(SegmentEdits::fromMs(options_.minSpeechMs, options_.speechPadMs, settings.maxSpeechDurationS)) {
  for (const std::string& path : options_.referencePaths) references_.push_back(readReference(path));
}

std::unique_ptr<InputSteps> RunSteps::begin(const std::string& input, std::size_t index) const {
  // Both outputs are handed the input's name again in finish(), after the analysis has used up
  // standard input.
  if (input == AudioSource::kStandardInput && (!options_.writeSpeechPath.empty() || !options_.splitDir.empty())) {
    throw InputError("standard input cannot be read twice; --write-speech and --split-dir need a file");
  }
  // Plain new, because the constructor is private and make_unique is no friend. The result refers
  // to this RunSteps, which has to outlive it.
  return std::unique_ptr<InputSteps>(new InputSteps(*this, input, index));
}

// The clock starts here, so the wall time in the summary runs from begin(), not from the first
// audio.
InputSteps::InputSteps(const RunSteps& run, std::string input, std::size_t index)
    : run_(run), input_(std::move(input)), index_(index), started_(std::chrono::steady_clock::now()) {}

// Sorts by start and merges segments that overlap or touch: [0,100), [50,200) and [200,300) on
// different channels give one [0,300). The result belongs to no single channel, hence channel -1.
std::vector<Segment> unionOfChannels(const std::vector<Segment>& segments) {
  std::vector<Segment> sorted = segments;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Segment& a, const Segment& b) { return a.startSample < b.startSample; });
  std::vector<Segment> out;
  for (Segment s : sorted) {
    s.channel = -1;
    if (!out.empty() && s.startSample <= out.back().endSample) {
      // closedAtEnd follows whichever segment ends last: [50,80) inside [0,100) leaves it alone.
      // On equal ends the later one in sorted order decides.
      if (s.endSample >= out.back().endSample) out.back().closedAtEnd = s.closedAtEnd;
      out.back().endSample = std::max(out.back().endSample, s.endSample);
    } else {
      out.push_back(s);
    }
  }
  return out;
}

// The lambdas capture this, so the object must stay in place until the analysis is over. The audio
// and probability callbacks are replaced, while the two speech callbacks are moved to live_ and
// called from started() and ended().
void InputSteps::hook(SessionCallbacks& callbacks, std::uint32_t inputRate) {
  const StepOptions& options = run_.options_;
  const bool table = !options.probabilitiesPath.empty();
  const bool plot = !options.plotPath.empty();
  inputRate_ = inputRate;
  if (plot) {
    // The recorder is made by whichever comes first on a channel, audio or a probability; later
    // try_emplace calls find it and ignore the arguments.
    callbacks.audio = [this](const float* samples, std::size_t frames, int channel) {
      plots_.try_emplace(channel, inputRate_, run_.settings_.frameSize).first->second.addAudio(samples, frames);
    };
  }
  if (table || plot) {
    callbacks.speechProbability = [this, table, plot](std::int64_t frame, std::int64_t frameStart, float probability,
                                                      int channel) {
      if (table) probabilities_.add(frame, frameStart, probability, channel);
      if (plot)
        plots_.try_emplace(channel, inputRate_, run_.settings_.frameSize)
            .first->second.addProbability(frame, probability);
    };
  }
  // The editor runs whether or not anyone listens: the events' places are those of the edited segments.
  editLive_ = !run_.edits_.changesNothing();
  live_.speechStarted = std::move(callbacks.speechStarted);
  live_.speechEnded = std::move(callbacks.speechEnded);
  // With edits on, the start is only noted, not passed on, since the editor may still move it or
  // drop the segment.
  callbacks.speechStarted = [this](std::int64_t start, int channel) {
    open_[channel] = true;
    if (!editLive_) started(start, channel);
  };
  callbacks.speechEnded = [this](const Segment& segment) {
    Segment s = segment;
    // A segment that ends with no speechStarted since the channel's previous end is a
    // continuation. After start 0, end [0,N), end [N,M), the second finds open_ false and is
    // marked.
    s.continued = !open_[segment.channel];
    open_[segment.channel] = false;
    if (s.continued) continued_[{s.channel, s.startSample}] = true;
    if (!editLive_) {
      ended(s);
      return;
    }
    // Channels have separate editors, so one channel's speech can't affect another's. A push may
    // release nothing yet; what it does release goes out start first, then end.
    SegmentEditor& editor = editors_.try_emplace(segment.channel, run_.edits_).first->second;
    for (const Segment& ready : editor.push(s)) {
      if (!ready.continued) started(ready.startSample, ready.channel);
      ended(ready);
    }
  };
  if (editLive_) {
    // A held segment goes out as soon as the node has decided past its reach.
    callbacks.afterRead = [this](NodeLane& lane, int channel) {
      // Uses find, not operator[]: a channel without a segment so far has no editor, and needs
      // none.
      const auto editor = editors_.find(channel);
      if (editor == editors_.end() || !editor->second.holding()) return;
      for (const Segment& ready : editor->second.advance(lane.earliestNextStart())) {
        if (!ready.continued) started(ready.startSample, ready.channel);
        ended(ready);
      }
    };
  }
}

// Starts and ends of all channels share one counter: start on 0, start on 1, end on 0 get 0, 1, 2.
// It advances even when no callback is set, so finish() can still fill in the places.
void InputSteps::started(std::int64_t start, int channel) {
  startedOrder_[{channel, start}] = events_++;
  if (live_.speechStarted) live_.speechStarted(start, channel);
}

void InputSteps::ended(const Segment& segment) {
  endedOrder_[{segment.channel, segment.startSample}] = events_++;
  if (live_.speechEnded) live_.speechEnded(segment);
}

void InputSteps::finish(FileReport& report, const std::optional<RawFormat>& raw) {
  const StepOptions& options = run_.options_;
  if (editLive_) {
    for (auto& [channel, editor] : editors_) {
      // Releases what the editors still hold at the end of the input. This must come before the
      // order lookup below, or the last segments would have no places.
      for (const Segment& ready : editor.finish(report.samples16k)) {
        if (!ready.continued) started(ready.startSample, ready.channel);
        ended(ready);
      }
    }
    editors_.clear();
  }
  // Done before the edits, because continued_ is keyed by the node's own start samples, which
  // padding can shift.
  for (Segment& segment : report.segments)
    segment.continued = continued_.count({segment.channel, segment.startSample}) > 0;
  // The table gets the segments before the edits below are applied.
  if (!options.probabilitiesPath.empty()) probabilities_.finishInput(report.file, report.segments, report.perChannel);
  if (!run_.edits_.changesNothing()) {
    // Each channel's segments apart: one channel's padding never merges with another's.
    std::map<int, std::vector<Segment>> byChannel;
    for (const Segment& segment : report.segments) byChannel[segment.channel].push_back(segment);
    std::vector<Segment> edited;
    for (const auto& [channel, segments] : byChannel) {
      const std::vector<Segment> e = editSegments(segments, run_.edits_, report.samples16k);
      edited.insert(edited.end(), e.begin(), e.end());
    }
    // The map grouped the segments by channel; this puts them back in time order, the lower
    // channel first on equal starts.
    std::stable_sort(edited.begin(), edited.end(), [](const Segment& a, const Segment& b) {
      return a.startSample != b.startSample ? a.startSample < b.startSample : a.channel < b.channel;
    });
    report.segments = std::move(edited);
  }
  // The keys hold the starts as they were sent live, so the lookup comes after the edits. A
  // segment without a match keeps the order values it had.
  if (report.perChannel) {
    for (Segment& segment : report.segments) {
      const std::pair<int, std::int64_t> key{segment.channel, segment.startSample};
      if (const auto found = startedOrder_.find(key); found != startedOrder_.end())
        segment.startedOrder = found->second;
      if (const auto found = endedOrder_.find(key); found != endedOrder_.end()) segment.endedOrder = found->second;
    }
  }
  // Taken before scoring and the side outputs, so their time is not counted.
  const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - started_;

  // Overlapping channels count once: [0,16000) and [8000,24000) make 24000 samples of speech, not
  // 32000.
  const std::vector<Segment> anyChannel = report.perChannel ? unionOfChannels(report.segments) : report.segments;
  std::vector<TimeSpan> said;
  for (const Segment& segment : anyChannel) {
    said.push_back(
        {static_cast<double>(segment.startSample) / kVadRate, static_cast<double>(segment.endSample) / kVadRate});
  }
  if (options.summary) {
    double speech = 0.0;
    for (const TimeSpan& span : said) speech += span.end - span.start;
    // The segment count is that of the report, channels apart, although the speech time beside it
    // is that of the union.
    totals_ = InputTotals{report.file,  report.durationSeconds(), speech, report.segments.size(),
                          wall.count(), report.incomplete};
  }
  if (!run_.references_.empty()) {
    if (auto truth = findReference(run_.references_, report.file, index_, options.inputCount)) {
      scores_ = InputScores{report.file, score(said, *truth, report.durationSeconds())};
    } else {
      warning_ = "no reference names '" + recordingId(report.file) + "' (" + report.file + "); not scored";
      unscoredId_ = recordingId(report.file);
    }
  }
  // A side output that fails is that output's failure alone: the segments stay in the report.
  const auto sideOutput = [&report](auto&& write) {
    // Only these two exception types become entries in the report; anything else leaves finish().
    try {
      write();
    } catch (const OutputError& e) {
      report.outputErrors.push_back(e.what());
    } catch (const InputError& e) {
      report.outputErrors.push_back("cannot read the input again: " + std::string(e.what()));
    }
  };
  if (!options.plotPath.empty()) {
    PlotPicture picture;
    picture.title = report.file;
    picture.durationSeconds = report.durationSeconds();
    picture.threshold = run_.settings_.threshold;
    // An input that delivered neither audio nor probabilities still gets one unnamed lane, so the
    // picture is never without lanes.
    if (plots_.empty()) plots_.try_emplace(-1, inputRate_, run_.settings_.frameSize);
    for (auto& [channel, recorder] : plots_) {
      std::vector<Segment> own;
      std::vector<int> numbers;  // as the table numbers them, all channels together
      for (std::size_t i = 0; i < report.segments.size(); ++i) {
        // Segments on channels 0, 1, 0 give lane 0 the numbers 1 and 3, and lane 1 the number 2.
        if (report.segments[i].channel != channel) continue;
        own.push_back(report.segments[i]);
        numbers.push_back(static_cast<int>(i) + 1);
      }
      picture.lanes.push_back(recorder.takeLane(channel >= 0 ? "channel " + std::to_string(channel) : "", own));
      picture.lanes.back().segmentNumbers = std::move(numbers);
    }
    plots_.clear();
    const std::string path = plotPathFor(options.plotPath, report.file, options.inputCount);
    sideOutput([&] { writePlot(run_.files_, path, picture, options); });
  }
  if (!options.writeSpeechPath.empty()) {
    // A copy, so that the report keeps its per-channel segments for splitSpeech and the caller.
    FileReport speech = report;
    speech.segments = anyChannel;
    sideOutput([&] { writeSpeech(input_, raw, speech, options.writeSpeechPath, run_.files_); });
  }
  if (!options.splitDir.empty()) sideOutput([&] { splitSpeech(input_, raw, report, options.splitDir, run_.files_); });
}

// Call it after finish(), which fills the optionals moved out here. Inputs may arrive in any
// order; the maps sort them by index.
void RunSteps::add(InputSteps&& input) {
  const std::lock_guard lock(mutex_);
  const std::size_t i = input.index_;
  if (!options_.probabilitiesPath.empty()) probabilityRows_[i] = input.probabilities_.csv();
  if (input.totals_) totals_[i] = std::move(*input.totals_);
  if (input.scores_) scores_[i] = std::move(*input.scores_);
  if (input.warning_) warnings_[i] = std::move(*input.warning_);
  if (input.unscoredId_) unscored_[i] = std::move(*input.unscoredId_);
}

RunTables RunSteps::finishRun() {
  const std::lock_guard lock(mutex_);
  if (!options_.probabilitiesPath.empty()) {
    // The header is written once, and even when no input was added. If the write throws, no tables
    // are returned.
    std::string csv = ProbabilityTable::header(options_.eachChannel);
    for (const auto& [index, rows] : probabilityRows_) csv += rows;
    writeOutputFile(files_, options_.probabilitiesPath, "--probabilities", csv);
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
    if (!tables.text.empty()) tables.text += '\n';
    tables.text += renderScores(scores);
  }
  for (const auto& [index, w] : warnings_) tables.warnings.push_back(w);
  // One scored input is enough to leave this empty. Otherwise ids a and b are joined as 'a', 'b'.
  if (!references_.empty() && scores_.empty() && !unscored_.empty()) {
    for (const auto& [index, id] : unscored_)
      tables.unscored += (tables.unscored.empty() ? "" : ", ") + ("'" + id + "'");
  }
  return tables;
}

}  // namespace kestrawl::tools
