// kestrawl-vad: finds speech in audio files and live streams with the SileroVAD extension, loaded
// the way a KestrawlSDK host loads it. This file is the command line; the work is in the
// kestrawl_vad_core library.
//
// Exit codes (kExitHelp below, also in --help): 0 success; 1 an input could not be read, the node
// refused the settings or the output could not be written (the other inputs are still processed
// and reported); 2 a usage error; 130 and 143 stopped by SIGINT or SIGTERM, after writing the
// output for what was heard; 141 standard output was closed under it (nothing more to write to).
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "audio_source.h"
#include "input_list.h"
#include "input_steps.h"
#include "kestrawl/logger.h"
#include "log_queue.h"
#include "model_choice.h"
#include "output_format.h"
#include "progress.h"
#include "speech_audio.h"
#include "stop_signals.h"
#include "vad_session.h"

#ifndef KESTRAWL_VERSION
#error "KESTRAWL_VERSION must be defined by the build"
#endif

namespace {

using namespace kestrawl::tools;

constexpr int kExitInputOrNode = 1;
constexpr int kExitUsage = 2;
// An hour: longer minimums are a mistake, not a setting.
constexpr int kMaxMinSilenceMs = 3600000;
constexpr int kMaxMinSpeechMs = 3600000;

const char* const kExitHelp =
    "Times and sample indices:\n"
    "  Every sample index (startSample, endSample) counts samples at 16 kHz from the start of the\n"
    "  input, whatever its own rate; seconds are those indices / 16000. The json output shows the\n"
    "  input's own rate as sampleRate next to them; json, jsonl and csv also give startSampleInput\n"
    "  and endSampleInput, the same places counted at the input's own rate. An end is one past the\n"
    "  last sample of speech.\n"
    "\n"
    "Exit codes:\n"
    "  0    every input was analysed\n"
    "  1    an input could not be read (the others are still reported), the node refused a\n"
    "       setting, or the output could not be written\n"
    "  2    the command line is wrong\n"
    "  130  stopped by Ctrl-C (SIGINT); 143 by SIGTERM. The input ends where it was, and the\n"
    "       output for what was heard is written whole.\n"
    "  141  standard output was closed (the reader of the pipe went away)\n";

struct Options {
  std::vector<std::string> inputs;  // after expandInputs: the files, in order
  std::string format = "text";
  VadSettings settings;
  std::string analysisRate = "auto";
  int channel = -1;
  double blockMs = 10.0;
  int rawRate = 0;
  int rawChannels = 1;
  std::string rawFormat = "s16";
  std::string outputDir;
  std::string extension = defaultExtensionPath();
  bool quiet = false;
  bool verbose = false;
  StepOptions steps;
  bool recursive = false;
  std::string filesFrom;
  std::string outputPath;
  int jobs = 1;
};

void defineOptions(CLI::App& app, Options& o) {
  app.set_version_flag("--version", std::string("kestrawl-vad ") + KESTRAWL_VERSION);
  app.footer(kExitHelp);
  app.add_option("inputs", o.inputs,
                 "Audio files, any format and rate libsndfile reads (WAV, FLAC, Ogg, MP3, ...), or folders "
                 "of them with -r. '-' reads standard input: WAV, FLAC or Ogg, or headerless PCM with "
                 "--raw-rate.")
      ->option_text("FILE...");
  app.add_flag("-r,--recursive", o.recursive,
               "Folders among the inputs: analyse the audio files in them and below (by extension, in "
               "name order).");
  app.add_option("--files-from", o.filesFrom,
                 "Read more inputs from this file, one path a line ('-': standard input).")
      ->option_text("FILE|-");
  app.add_option("-o,--output", o.outputPath, "Write the output to this file instead of standard output.")
      ->option_text("FILE");
  app.add_option("-j,--jobs", o.jobs,
                 "Analyse this many inputs at once, 1 to 256. The output keeps the inputs' order, each "
                 "input's whole (jsonl lines of different inputs may interleave; each names its file). "
                 "Default 1.")
      ->check(CLI::Range(1, 256).description(""))
      ->option_text("N");
  app.add_option("-f,--format", o.format,
                 "Output: text (a table, the default), json (an object for one input, an array for "
                 "several), jsonl (one line per event as it happens, for live use), csv, rttm, audacity "
                 "(a label track).")
      ->check(CLI::IsMember(outputFormatNames()))
      ->option_text("FORMAT");
  app.add_option("--output-dir", o.outputDir,
                 "With --format audacity: write one label file per input into DIR, named after the input "
                 "(DIR/meeting.txt for meeting.wav), to import onto that input's track. Needed when there "
                 "are several inputs; with one, the labels go to standard output without it.")
      ->option_text("DIR");
  app.add_option("--frame-size", o.settings.frameSize,
                 "Samples per analysis frame, counted at 16 kHz: 512 (32 ms, the default), 1024 or 1536.")
      ->option_text("N");
  app.add_option("--threshold", o.settings.threshold,
                 "Speech probability, 0 to 1, from which a frame counts as speech. Default 0.5.")
      ->check(CLI::Range(0.0, 1.0).description(""))
      ->option_text("P");
  app.add_option("--min-silence-ms", o.settings.minSilenceDurationMs,
                 "Silence, in milliseconds, that ends a segment: 0 to 3600000. Default 100.")
      ->check(CLI::Range(0, kMaxMinSilenceMs).description(""))
      ->option_text("MS");
  app.add_option("--speech-pad-ms", o.settings.speechPadMs,
                 "Widen each segment by this much on both sides, in milliseconds, clamped to the audio; "
                 "segments that then touch merge. The node's speechPadMs gets it too, so the 30 s "
                 "segment limit leaves room for it: 0 to 14983 at the default frame size. Default 0.")
      ->check(CLI::Range(0, 60000).description(""))
      ->option_text("MS");
  app.add_option("--min-speech-ms", o.steps.minSpeechMs,
                 "Drop segments shorter than this, in milliseconds (before the padding): 0 to 3600000. "
                 "Default 0.")
      ->check(CLI::Range(0, kMaxMinSpeechMs).description(""))
      ->option_text("MS");
  app.add_option("--analysis-rate", o.analysisRate,
                 "The rate the network analyses at: 16000, 8000 (its branch for telephone audio), or "
                 "auto (the default: 8000 for inputs at 8 kHz or below, 16000 otherwise). Indices stay "
                 "at 16 kHz either way.")
      ->check(CLI::IsMember({"8000", "16000", "auto"}))
      ->option_text("HZ");
  app.add_option("--model", o.settings.modelPath,
                 "The Silero VAD network: v5 (built into the extension, the default), v6 (shipped beside "
                 "it, in share/), or an ONNX model file.")
      ->option_text("v5|v6|FILE");
  app.add_option("--probabilities", o.steps.probabilitiesPath,
                 "Write every frame's speech probability to this CSV file: file, frame, startSample (16 "
                 "kHz), time, probability, speech (1 inside a segment).")
      ->option_text("FILE");
  app.add_option("--write-speech", o.steps.writeSpeechPath,
                 "Write the speech (after padding), concatenated, at the input's rate and channels; the "
                 "format follows the extension (wav, flac, ogg, opus, mp3, ...). One input only.")
      ->option_text("FILE");
  app.add_option("--split-dir", o.steps.splitDir,
                 "Write each segment to its own file in this folder: <input>-<number>-<start>s.<extension>.")
      ->option_text("DIR");
  app.add_flag("--force", o.steps.force, "Overwrite files that --write-speech and --split-dir find in place.");
  app.add_option("--reference", o.steps.referencePaths,
                 "Score the segments against these labels (RTTM, this tool's CSV, or an Audacity label "
                 "track; one per input, or matched by file name): precision, recall, F1, false-alarm rate "
                 "over 10 ms frames, median boundary errors. Printed after the text output, on standard "
                 "error with other formats.")
      ->allow_extra_args(false)  // one file per --reference; the inputs follow
      ->option_text("FILE");
  app.add_option("--plot", o.steps.plotPath,
                 "Draw each input to this SVG file (or an HTML page, .html): envelope, speech probability, "
                 "threshold, segments, time axis. Several inputs: FILE-<input name>.svg each.")
      ->option_text("FILE.svg");
  app.add_flag("--summary", o.steps.summary,
               "At the end, per input and in all: audio and speech time, speech share, segments, real-time "
               "factor (where --reference prints).");
  auto* channel = app.add_option("--channel", o.channel,
                                 "Analyse this channel alone, counted from 0. Default: the average of all "
                                 "channels.")
                      ->check(CLI::Range(0, 1023).description(""))
                      ->option_text("N");
  app.add_flag("--each-channel", o.steps.eachChannel,
               "Analyse every channel apart, one node each, in the same pass: each segment names its "
               "channel (counted from 0) in every format.")
      ->excludes(channel);
  app.add_option("--block-ms", o.blockMs,
                 "Length of the buffers handed to the node, in milliseconds of input: 0.01 to 60000. "
                 "Default 10.")
      ->check(CLI::Range(0.01, 60000.0).description(""))
      ->option_text("MS");
  auto* rawRate = app.add_option("--raw-rate", o.rawRate,
                                 "Read the inputs as headerless little-endian PCM at this rate in Hz, 1 to "
                                 "1000000. An input that starts with a header (WAV, FLAC, ...) is refused. "
                                 "Default: read the rate from the file's header.")
                      ->check(CLI::Range(1, 1000000).description(""))
                      ->option_text("HZ");
  app.add_option("--raw-channels", o.rawChannels,
                 "Interleaved channels of headerless PCM, 1 to 256. Default 1. Needs --raw-rate.")
      ->check(CLI::Range(1, 256).description(""))
      ->needs(rawRate)
      ->option_text("N");
  app.add_option("--raw-format", o.rawFormat,
                 "Sample format of headerless PCM: s16 (16-bit integers, the default) or f32 (32-bit "
                 "floats). Needs --raw-rate.")
      ->check(CLI::IsMember({"s16", "f32"}))
      ->needs(rawRate)
      ->option_text("FORMAT");
  app.add_option("--extension", o.extension,
                 "The SileroVAD extension library. Default: " + o.extension)
      ->option_text("PATH");
  app.add_flag("-q,--quiet", o.quiet, "No progress bar. It only appears on a terminal, for inputs over 5 s.");
  app.add_flag("-v,--verbose", o.verbose, "Show the node's log lines on standard error.");
}

std::optional<RawFormat> rawFormat(const Options& o) {
  if (o.rawRate <= 0) return std::nullopt;
  RawFormat raw;
  raw.sampleRate = static_cast<std::uint32_t>(o.rawRate);
  raw.channels = static_cast<std::uint32_t>(o.rawChannels);
  raw.encoding = o.rawFormat == "f32" ? RawFormat::Encoding::F32 : RawFormat::Encoding::S16;
  return raw;
}

std::string describeInput(const std::string& input) {
  return input == AudioSource::kStandardInput ? std::string("standard input") : "'" + input + "'";
}

// The label file of `input` in `dir`.
std::filesystem::path labelFile(const std::string& dir, const std::string& input) {
  return std::filesystem::path(dir) / (recordingId(input) + ".txt");
}

// Usage problems CLI11 cannot see; an empty string when there is none.
std::string checkUsage(const Options& o, OutputFormat format) {
  if (!o.outputDir.empty() && format != OutputFormat::Audacity)
    return "--output-dir writes label files: it goes with --format audacity";
  if (format == OutputFormat::Audacity && o.inputs.size() > 1 && o.outputDir.empty())
    return "--format audacity with several inputs needs --output-dir DIR: Audacity imports one label file "
           "per track, so each input gets its own file there";
  if (!o.outputDir.empty()) {
    std::map<std::string, std::string> taken;
    for (const auto& input : o.inputs) {
      const std::string file = labelFile(o.outputDir, input).string();
      const auto [at, added] = taken.emplace(file, input);
      if (!added) return "'" + at->second + "' and '" + input + "' would both write " + file;
    }
  }
  return {};
}

// Standard output, or the -o file. Jsonl lines come from several threads with -j.
std::FILE* output = stdout;
std::mutex outputMutex;

// Writes all of `text` to the output and flushes it. A closed pipe there is a stop request:
// nobody reads any more, so there is no reason to go on reading the input.
bool writeOut(const std::string& text) {
  const std::lock_guard lock(outputMutex);
  std::fwrite(text.data(), 1, text.size(), output);
  if (std::fflush(output) == 0 && !std::ferror(output)) return true;
  if (errno == EPIPE) stop_signals::requestStop(SIGPIPE);
  return false;
}

// A line on standard error, whole, also when several inputs run at once.
__attribute__((format(printf, 1, 2))) void complain(const char* format, ...) {
  const std::lock_guard lock(outputMutex);
  std::va_list args;
  va_start(args, format);
  std::fputs("kestrawl-vad: ", stderr);
  std::vfprintf(stderr, format, args);
  std::fputc('\n', stderr);
  va_end(args);
}

bool writeLabelFiles(const std::string& dir, const std::vector<FileReport>& reports) {
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error) {
    std::fprintf(stderr, "kestrawl-vad: cannot create the folder '%s': %s\n", dir.c_str(), error.message().c_str());
    return false;
  }
  bool ok = true;
  for (const auto& report : reports) {
    if (!report.error.empty()) continue;
    const std::string path = labelFile(dir, report.file).string();
    const std::string labels = renderAudacityLabels(report);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << labels;
    out.close();
    if (!out) {
      std::fprintf(stderr, "kestrawl-vad: cannot write '%s'\n", path.c_str());
      ok = false;
    }
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("Finds speech in audio with the Silero VAD network, through the SileroVAD extension.",
               "kestrawl-vad");
  Options o;
  defineOptions(app, o);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : kExitUsage;
  }
  try {
    o.inputs = expandInputs(o.inputs, o.filesFrom.empty() ? std::string() : readFileList(o.filesFrom), o.recursive);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kestrawl-vad: %s\n", e.what());
    return kExitUsage;
  }
  if (o.inputs.empty()) {
    std::fprintf(stderr, "kestrawl-vad: inputs is required: files, folders with -r, or --files-from\n"
                         "Run with --help for more information.\n");
    return kExitUsage;
  }
  if (o.filesFrom == "-" && std::find(o.inputs.begin(), o.inputs.end(), "-") != o.inputs.end()) {
    std::fprintf(stderr, "kestrawl-vad: standard input cannot be both the list of files and an input\n");
    return kExitUsage;
  }
  if (!o.steps.writeSpeechPath.empty() && o.inputs.size() > 1) {
    std::fprintf(stderr, "kestrawl-vad: --write-speech takes one input (%zu given); --split-dir takes many\n",
                 o.inputs.size());
    return kExitUsage;
  }
  const OutputFormat format = parseOutputFormat(o.format).value_or(OutputFormat::Text);
  if (const std::string problem = checkUsage(o, format); !problem.empty()) {
    std::fprintf(stderr, "kestrawl-vad: %s\nRun with --help for more information.\n", problem.c_str());
    return kExitUsage;
  }

  // Before any thread starts, so that every thread inherits the handlers' effect on reads.
  try {
    stop_signals::install();
  } catch (const std::exception& e) {
    // Without the handlers Ctrl-C ends the program as it would any other; the analysis still works.
    std::fprintf(stderr, "kestrawl-vad: warning: cannot prepare for Ctrl-C: %s\n", e.what());
  }
  ::signal(SIGPIPE, SIG_IGN);  // a closed standard output shows as EPIPE, handled in writeOut

  // The node logs through the host's Logger; its lines are diagnostics, not output.
  if (!o.verbose) kestrawl::Logger::setSink([](kestrawl::Logger::Level, std::string_view) {});
  // Shown, they are written by a thread of their own: the audio path never writes.
  std::optional<LogQueue> logQueue;
  if (o.verbose) logQueue.emplace();

  o.steps.speechPadMs = o.settings.speechPadMs;
  try {
    o.settings.modelPath = resolveModelChoice(o.settings.modelPath);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kestrawl-vad: %s\n", e.what());
    return kExitInputOrNode;
  }
  o.settings.analysisRate = o.analysisRate == "auto" ? 0 : std::stoi(o.analysisRate);
  o.settings.analysisRateGiven = app.count("--analysis-rate") > 0;
  const std::optional<RawFormat> raw = rawFormat(o);
  FeedOptions feed;
  feed.blockMs = o.blockMs;
  if (o.channel >= 0) feed.channel = static_cast<std::uint32_t>(o.channel);
  feed.eachChannel = o.steps.eachChannel;
  feed.stopRequested = [] { return stop_signals::requested(); };
  const bool showProgress = !o.quiet && o.jobs == 1 && isatty(STDERR_FILENO) == 1;

  std::optional<VadSession> session;
  try {
    session.emplace(o.extension, o.settings);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kestrawl-vad: cannot load the extension '%s': %s\n", o.extension.c_str(), e.what());
    return kExitInputOrNode;
  }

  o.steps.inputCount = o.inputs.size();
  std::optional<RunSteps> steps;
  try {
    steps.emplace(o.steps, o.settings);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kestrawl-vad: %s\n", e.what());
    return kExitInputOrNode;
  }
  if (!o.outputPath.empty()) {
    output = std::fopen(o.outputPath.c_str(), "wb");
    if (!output) {
      std::fprintf(stderr, "kestrawl-vad: cannot write '%s': %s\n", o.outputPath.c_str(), std::strerror(errno));
      return kExitInputOrNode;
    }
  }

  // With -j, workers take the inputs in order; each input's report keeps its place, a failed
  // input's with its error.
  std::vector<FileReport> reports(o.inputs.size());
  std::atomic<bool> failed{false};
  std::atomic<bool> refused{false};  // the node refused the settings: no later input can succeed
  std::string refusal;               // why, as the node said it (written once, under the flag)
  std::atomic<std::size_t> nextInput{0};
  auto analyseInput = [&](std::size_t index) {
    const std::string& input = o.inputs[index];
    FileReport& report = reports[index];
    // The input's entry holds its name and why it has no results, whatever it held before.
    const auto failWith = [&](const std::string& error) {
      report = FileReport{};
      report.file = input;
      report.error = error;
    };
    constexpr const char* kNotRead = "not read: stopped before it";
    report.file = input;
    if (stop_signals::requested()) {
      failWith(kNotRead);
      return;
    }
    try {
      std::unique_ptr<InputSteps> inputSteps = steps->begin(input, index);
      AudioSource source = AudioSource::open(input, raw, stop_signals::wakeFd());
      Progress progress(showProgress, recordingId(input), source.frames(), source.sampleRate());
      SessionCallbacks callbacks;
      callbacks.progress = [&](std::int64_t frames) { progress.update(frames); };
      if (format == OutputFormat::Jsonl) {
        callbacks.speechStarted = [&](std::int64_t start, int channel) {
          progress.erase();
          writeOut(renderSpeechStartedLine(input, start, source.sampleRate(), channel));
        };
        callbacks.speechEnded = [&](const Segment& s) {
          progress.erase();
          writeOut(renderSpeechEndedLine(input, s, source.sampleRate()));
        };
      }
      inputSteps->hook(callbacks, source.sampleRate());
      report = session->analyse(source, input, feed, callbacks);
      inputSteps->finish(report, raw);
      steps->add(std::move(*inputSteps));
      if (!report.shortfall.empty()) {
        progress.erase();
        complain("warning: %s ended early: %s; the results cover what was read", describeInput(input).c_str(),
                 report.shortfall.c_str());
      }
    } catch (const NodeError& e) {
      // The settings are the same for every input: the next one would fail alike.
      failWith(e.what());
      if (!refused.exchange(true)) {
        refusal = e.what();
        complain("%s", e.what());
      }
    } catch (const InputError& e) {
      if (stop_signals::requested()) {
        // A stream that the stop cut off before its header says nothing about the input.
        failWith(kNotRead);
        return;
      }
      complain("cannot read %s: %s", describeInput(input).c_str(), e.what());
      failWith(e.what());
      failed = true;
    } catch (const std::exception& e) {
      // OutputError too: the analysis ran, what it was to write could not be written.
      complain("cannot analyse %s: %s", describeInput(input).c_str(), e.what());
      failWith(e.what());
      failed = true;
    }
  };
  auto worker = [&] {
    for (std::size_t index; !refused && (index = nextInput++) < o.inputs.size();) analyseInput(index);
  };
  const std::size_t jobs = std::min<std::size_t>(static_cast<std::size_t>(o.jobs), o.inputs.size());
  if (jobs <= 1) {
    worker();
  } else {
    std::vector<std::thread> workers;
    for (std::size_t j = 0; j < jobs; ++j) workers.emplace_back(worker);
    for (auto& w : workers) w.join();
  }
  if (refused) {
    // What finished before the refusal is still reported; the inputs after it were not analysed.
    const bool anyAnalysed =
        std::any_of(reports.begin(), reports.end(), [](const FileReport& r) { return r.error.empty() && !r.file.empty(); });
    if (!anyAnalysed) return kExitInputOrNode;
    for (std::size_t i = 0; i < reports.size(); ++i) {
      if (!reports[i].file.empty()) continue;
      reports[i].file = o.inputs[i];
      reports[i].error = "not analysed: " + refusal;
    }
    failed = true;
  }

  RunTables tables;
  try {
    tables = steps->finishRun();
  } catch (const std::exception& e) {
    complain("%s", e.what());
    failed = true;
  }
  for (const std::string& warning : tables.warnings) complain("%s", warning.c_str());

  // With standard output gone there is nothing to write the rest to.
  if (stop_signals::signal() == SIGPIPE) return 128 + SIGPIPE;
  bool written = true;
  if (!o.outputDir.empty()) {
    written = writeLabelFiles(o.outputDir, reports);
  } else if (!writeOut(renderReports(format, reports))) {
    if (stop_signals::signal() == SIGPIPE) return 128 + SIGPIPE;
    std::fprintf(stderr, "kestrawl-vad: cannot write the output\n");
    written = false;
  }
  if (written && !tables.text.empty()) {
    if (format == OutputFormat::Text) {
      written = writeOut("\n" + tables.text);
    } else {
      std::fputs(tables.text.c_str(), stderr);
    }
  }
  if (output != stdout && std::fclose(output) != 0) {
    std::fprintf(stderr, "kestrawl-vad: cannot write '%s'\n", o.outputPath.c_str());
    written = false;
  }
  if (const int signal = stop_signals::signal()) return 128 + signal;
  if (!written) return kExitInputOrNode;
  return failed ? kExitInputOrNode : 0;
}
