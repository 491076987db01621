/*
 * Turns one audio file into a JSON report and turns such a report back into output text. The
 * analysis path maps the caller's options onto node settings, edit steps and feed options, borrows
 * a session from the shared engine, and lets the steps hook into the session's callbacks before
 * the audio runs and finish the report afterwards. The rendering path parses the JSON, rebuilds a
 * report field by field with checks, and hands it to the jsonl writer here or to the shared
 * renderer. Error messages of the analysis are reworded from command-line options to argument
 * names on their way out.
 */
#include "file_analysis.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>

#include "audio_source.h"
#include "engine.h"
#include "input_steps.h"
#include "output_format.h"
#include "vad_session.h"

namespace kestrawl::python {

namespace {

using tools::FileReport;
using tools::Segment;

// The node's messages and the readers' name the command line's options; here they are arguments.
std::string asArguments(std::string message) {
  // The trailing space is part of the match, so "--channel 3" becomes "channel 3" while
  // "--channels" stays as it is. Each search resumes behind the text just put in, so a replacement
  // is not scanned again.
  for (const auto& [option, argument] : {std::pair<std::string, std::string>{"--channel ", "channel "}}) {
    for (std::size_t at = message.find(option); at != std::string::npos;
         at = message.find(option, at + argument.size()))
      message.replace(at, option.size(), argument);
  }
  return message;
}

// The jsonl lines of one report, as the CLI writes them while it runs: a speechStarted (none for
// a continued segment) and a speechEnded per segment, and the closing incomplete line. With
// channels the report gives each line's place among the input's (the nodes decide the channels'
// segments in turns); otherwise the segments come one after the other.
std::string renderJsonl(const FileReport& report) {
  // Each line is paired with its sort key. Without channels, segment i takes 2i for its start and
  // 2i + 1 for its end, so segment 1 gets 2 and 3; a continued segment leaves its even key unused.
  std::vector<std::pair<int, std::string>> lines;
  for (std::size_t i = 0; i < report.segments.size(); ++i) {
    const Segment& s = report.segments[i];
    const int order = static_cast<int>(2 * i);
    if (!s.continued) {
      lines.emplace_back(report.perChannel ? s.startedOrder : order,
                         tools::renderSpeechStartedLine(report.file, s.startSample, report.sampleRate, s.channel));
    }
    lines.emplace_back(report.perChannel ? s.endedOrder : order + 1,
                       tools::renderSpeechEndedLine(report.file, s, report.sampleRate));
  }
  // Stable, so lines with equal places stay in segment order.
  std::stable_sort(lines.begin(), lines.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& line : lines) out += line.second;
  if (!report.incomplete.empty()) out += tools::renderIncompleteLine(report);
  return out;
}

// A missing key and a value that does not convert both become std::invalid_argument naming the
// key. A null counts as present and fails the conversion, so an optional entry has to be left out,
// not set to null.
template <typename T>
T field(const nlohmann::json& entry, const char* key) {
  const auto found = entry.find(key);
  if (found == entry.end()) throw std::invalid_argument(std::string("the result has no '") + key + "'");
  try {
    return found->get<T>();
  } catch (const nlohmann::json::exception&) {
    throw std::invalid_argument(std::string("the result's '") + key + "' has the wrong type");
  }
}

FileReport reportFrom(const nlohmann::json& entry, std::optional<bool> perChannel) {
  if (!entry.is_object()) throw std::invalid_argument("the result is not a dict");
  // Tested before the fields are read, so the message names the real reason instead of the first
  // missing key.
  if (entry.contains("error")) throw std::invalid_argument("the result is an error entry: there is nothing to render");
  FileReport report;
  report.file = field<std::string>(entry, "file");
  report.sampleRate = field<std::uint32_t>(entry, "sampleRate");
  report.channels = field<std::uint32_t>(entry, "channels");
  const double duration = field<double>(entry, "duration");
  // The negated comparison also refuses NaN, which `duration < 0` would let through.
  if (report.sampleRate == 0 || !(duration >= 0))
    throw std::invalid_argument("the result's sampleRate or duration is not valid");
  // duration = frames / sampleRate exactly as a double, so the product rounds back to the frames.
  report.frames = std::llround(duration * report.sampleRate);
  // Derived from the frames and rate just restored, so it has to follow both.
  report.samples16k = tools::VadSession::toVadSamples(report.frames, report.sampleRate);
  report.settings.frameSize = field<int>(entry, "frameSize");
  report.settings.threshold = field<double>(entry, "threshold");
  report.settings.minSilenceDurationMs = field<int>(entry, "minSilenceDurationMs");
  report.settings.speechPadMs = field<int>(entry, "speechPadMs");
  // The presence of the key is itself the flag; without it the rate falls back to 16000.
  report.settings.analysisRateGiven = entry.contains("analysisRate");
  report.settings.analysisRate = report.settings.analysisRateGiven ? field<int>(entry, "analysisRate") : 16000;
  report.settings.modelName = field<std::string>(entry, "model");
  if (entry.contains("modelFile")) report.settings.modelPath = field<std::string>(entry, "modelFile");
  const auto segments = entry.find("segments");
  if (segments == entry.end() || !segments->is_array())
    throw std::invalid_argument("the result has no list of 'segments'");
  bool anyChannel = false;
  for (const auto& s : *segments) {
    if (!s.is_object()) throw std::invalid_argument("a segment of the result is not a dict");
    Segment segment;
    segment.startSample = field<std::int64_t>(s, "startSample");
    segment.endSample = field<std::int64_t>(s, "endSample");
    segment.closedAtEnd = field<bool>(s, "closedAtEnd");
    if (s.contains("channel")) {
      segment.channel = field<int>(s, "channel");
      anyChannel = true;
    }
    if (s.contains("continued")) segment.continued = field<bool>(s, "continued");
    if (s.contains("startedOrder")) segment.startedOrder = field<int>(s, "startedOrder");
    if (s.contains("endedOrder")) segment.endedOrder = field<int>(s, "endedOrder");
    report.segments.push_back(segment);
  }
  // The caller's answer wins. Left open, one segment with a channel is enough to make the report
  // per-channel, and a report without segments counts as not per-channel.
  report.perChannel = perChannel.value_or(anyChannel);
  // A per-channel result read without its places (made by hand) keeps the segments' order.
  for (std::size_t i = 0; i < report.segments.size(); ++i) {
    Segment& segment = report.segments[i];
    if (!report.perChannel) continue;
    // A negative place means none was given. Segment 2 then gets 4 and 5; a continued segment gets
    // no start place, because renderJsonl writes no start line for it.
    if (segment.startedOrder < 0 && !segment.continued) segment.startedOrder = static_cast<int>(2 * i);
    if (segment.endedOrder < 0) segment.endedOrder = static_cast<int>(2 * i + 1);
  }
  if (entry.contains("incomplete")) report.incomplete = field<std::string>(entry, "incomplete");
  if (entry.contains("shortfall")) report.shortfall = field<std::string>(entry, "shortfall");
  return report;
}

}  // namespace

std::string analyseFile(const std::string& path, const FileAnalysisOptions& options,
                        const std::function<bool()>& stopRequested) {
  // Outside the try blocks below: a failure to load the extension on first use leaves as the
  // engine threw it.
  Engine& engine = Engine::instance();
  tools::VadSettings settings;
  settings.frameSize = options.frameSize;
  settings.threshold = options.threshold;
  settings.minSilenceDurationMs = options.minSilenceMs;
  settings.speechPadMs = options.speechPadMs;
  settings.maxSpeechDurationS = options.maxSpeechS;
  settings.analysisRate = options.analysisRate;
  settings.analysisRateGiven = options.analysisRateGiven;
  try {
    settings.modelPath = engine.resolveModel(options.model);
    // An empty choice is reported under the name "v5".
    settings.modelName = options.model.empty() ? std::string("v5") : options.model;
  } catch (const std::runtime_error& e) {
    throw tools::NodeError(asArguments(e.what()));
  }

  tools::StepOptions steps;
  steps.minSpeechMs = options.minSpeechMs;
  // The padding goes both to the node settings and to the edit steps.
  steps.speechPadMs = options.speechPadMs;
  steps.eachChannel = options.eachChannel;
  steps.inputCount = 1;
  // No side outputs here: the files rule has nothing to claim, but the steps take one.
  tools::OutputFiles files(false);
  tools::RunSteps run(steps, settings, files);
  tools::FeedOptions feed;
  feed.channel = options.channel;
  feed.eachChannel = options.eachChannel;
  feed.stopRequested = stopRequested;

  try {
    // Held for the whole analysis, so the session survives even if other settings push it out of
    // the engine's cache meanwhile.
    const std::shared_ptr<tools::VadSession> session = engine.session(settings);
    std::unique_ptr<tools::InputSteps> inputSteps = run.begin(path, 0);
    tools::AudioSource source = tools::AudioSource::open(path, std::nullopt, -1, stopRequested);
    tools::SessionCallbacks callbacks;
    // The callbacks need the opened source's sample rate and must be in place before analyse()
    // runs; finish() then gets the report before it is rendered.
    inputSteps->hook(callbacks, source.sampleRate());
    FileReport report = session->analyse(source, path, feed, callbacks);
    inputSteps->finish(report, std::nullopt);
    return tools::renderReports(tools::OutputFormat::Json, {report});
  } catch (const tools::InputError& e) {
    throw tools::InputError("cannot read '" + path + "': " + asArguments(e.what()));
  } catch (const tools::ModelError& e) {
    // Each error is rethrown under the type it is caught as, so callers can still tell model, node
    // and input failures apart.
    throw tools::ModelError(asArguments(e.what()));
  } catch (const tools::NodeError& e) {
    throw tools::NodeError(asArguments(e.what()));
  }
}

// The entry is checked before the format, so when both are bad the entry's error is the one
// reported.
std::string renderResult(const std::string& reportJson, const std::string& format, std::optional<bool> perChannel) {
  nlohmann::json entry;
  try {
    entry = nlohmann::json::parse(reportJson);
  } catch (const nlohmann::json::exception& e) {
    throw std::invalid_argument(std::string("the result is not JSON: ") + e.what());
  }
  const FileReport report = reportFrom(entry, perChannel);
  // Handled ahead of parseOutputFormat() because its lines are built here from the segments.
  if (format == "jsonl") return renderJsonl(report);
  const std::optional<tools::OutputFormat> parsed = tools::parseOutputFormat(format);
  if (!parsed)
    throw std::invalid_argument("format must be one of json, jsonl, csv, rttm, text, audacity; got '" + format + "'");
  return tools::renderReports(*parsed, {report});
}

}  // namespace kestrawl::python
