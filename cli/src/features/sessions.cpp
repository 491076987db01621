/*
 * Runs each input through open, analyse and finish, and collects one report per input in the order
 * given. Workers take the next index from a shared atomic counter and store the result in the slot
 * of that index, so the order of completion does not matter. Failures become report entries and
 * messages instead of ending the run. For jsonl, lines are written from callbacks during the
 * analysis; other formats are rendered later from the collected reports.
 */
#include "features/sessions.h"

#include <algorithm>
#include <memory>
#include <thread>

#include "progress.h"
#include "speech_audio.h"
#include "stop_signals.h"

namespace kestrawl::tools {

namespace {

std::string describeInput(const std::string& input) {
  // Standard input is named in words, without quotes, so messages do not show its marker as a file
  // name.
  return input == AudioSource::kStandardInput ? std::string("standard input") : "'" + input + "'";
}

// One input from its opening to its report; never throws.
FileReport analyseOne(const RunInputs& run, std::size_t index, VadSession& session, RunSteps& steps,
                      ReportOutput& output, Messages& messages, bool& failed) {
  const std::string& input = run.inputs[index];
  // Builds the entry of an input that has no results; the non-empty error is what later marks it
  // as not analysed.
  const auto failWith = [&](const std::string& error) {
    FileReport report;
    report.file = input;
    report.error = error;
    return report;
  };
  // Once a stop is requested, the remaining inputs pass through here quickly and still get an
  // entry. The failed flag stays unset, as a stop is not a fault of the input.
  if (stop_signals::requested()) return failWith("not read: stopped before it");
  try {
    std::unique_ptr<InputSteps> inputSteps = steps.begin(input, index);
    AudioSource source = AudioSource::open(input, run.raw, stop_signals::wakeFd());
    Progress progress(run.showProgress, recordingId(input), source.frames(), source.sampleRate());
    SessionCallbacks callbacks;
    // The callbacks hold references to progress and source, both local to this call, so they must
    // not be used after it returns.
    callbacks.progress = [&](std::int64_t frames) { progress.update(frames); };
    if (run.format == OutputFormat::Jsonl) {
      callbacks.speechStarted = [&](std::int64_t start, int channel) {
        // The progress bar is cleared first, so that it and the line do not mix on a terminal.
        progress.erase();
        output.write(renderSpeechStartedLine(input, start, source.sampleRate(), channel));
      };
      callbacks.speechEnded = [&](const Segment& s) {
        progress.erase();
        output.write(renderSpeechEndedLine(input, s, source.sampleRate()));
      };
    }
    // Comes after the callbacks above are set and before analyse uses them, so the steps can add
    // their own to the same object.
    inputSteps->hook(callbacks, source.sampleRate());
    FileReport report = session.analyse(source, input, run.feed, callbacks);
    // The steps must finish with this report before they are moved into the run's totals on the
    // next line.
    inputSteps->finish(report, run.raw);
    steps.add(std::move(*inputSteps));
    progress.erase();
    if (run.format == OutputFormat::Jsonl && !report.incomplete.empty()) output.write(renderIncompleteLine(report));
    // An early end is only a warning: the report keeps its results and the input does not count as
    // failed.
    if (!report.shortfall.empty()) {
      messages.say("warning: %s ended early: %s; the results cover what was read", describeInput(input).c_str(),
                   report.shortfall.c_str());
    }
    // A lost side output makes the run fail but leaves report.error alone, so the segments are
    // still reported.
    for (const std::string& error : report.outputErrors) {
      messages.say("%s (the segments of %s are reported)", error.c_str(), describeInput(input).c_str());
      failed = true;
    }
    return report;
  } catch (const NodeError& e) {
    messages.say("cannot analyse %s: %s", describeInput(input).c_str(), e.what());
    failed = true;
    return failWith(e.what());
  } catch (const InputError& e) {
    // A stream that the stop cut off before its header says nothing about the input.
    if (stop_signals::requested()) return failWith("not read: stopped before it");
    messages.say("cannot read %s: %s", describeInput(input).c_str(), e.what());
    failed = true;
    return failWith(e.what());
  } catch (const std::exception& e) {
    // The last handler matters for worker threads: an exception that left one would end the whole
    // process through std::terminate.
    messages.say("cannot analyse %s: %s", describeInput(input).c_str(), e.what());
    failed = true;
    return failWith(e.what());
  }
}

}  // namespace

void SessionsFeature::addOptions(CLI::App& app) {
  app.add_option("-j,--jobs", jobs,
                 "Analyse this many inputs at once, 1 to 256. The output keeps the inputs' order, each "
                 "input's whole (jsonl lines of different inputs may interleave; each names its file). "
                 "Default 1.")
      ->check(CLI::Range(1, 256).description(""))
      ->option_text("N");
}

RunResult analyseAll(const RunInputs& run, VadSession& session, RunSteps& steps, ReportOutput& output,
                     Messages& messages) {
  RunResult result;
  // Sized before any worker starts. The vector never grows afterwards, so workers can fill
  // different elements without a lock.
  result.reports.resize(run.inputs.size());
  std::atomic<bool> failed{false};
  std::atomic<std::size_t> next{0};
  const auto worker = [&] {
    // The increment hands each index to one worker. With 3 inputs and 2 workers, indices 0, 1 and
    // 2 are taken once each, and the values 3 and 4 end the two loops.
    for (std::size_t index; (index = next++) < run.inputs.size();) {
      bool inputFailed = false;
      result.reports[index] = analyseOne(run, index, session, steps, output, messages, inputFailed);
      if (inputFailed) failed = true;
    }
  };
  // No more threads than inputs: 8 jobs for 3 inputs start 3. A single job, or an empty list, runs
  // on the calling thread.
  const std::size_t jobs = std::min<std::size_t>(static_cast<std::size_t>(run.jobs), run.inputs.size());
  if (jobs <= 1) {
    worker();
  } else {
    std::vector<std::thread> workers;
    for (std::size_t j = 0; j < jobs; ++j) workers.emplace_back(worker);
    // Joining makes every worker's report visible here, before the results are read below.
    for (auto& w : workers) w.join();
  }
  result.failed = failed;
  result.anyAnalysed =
      std::any_of(result.reports.begin(), result.reports.end(), [](const FileReport& r) { return r.error.empty(); });
  return result;
}

}  // namespace kestrawl::tools
