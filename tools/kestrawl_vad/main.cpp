// kestrawl-vad: finds speech in audio files and live streams with the SileroVAD extension, loaded
// the way a KestrawlSDK host loads it. This file is the command line; the work is in the
// kestrawl_vad_core library.
//
// Exit codes: 0 success; 1 an input could not be read or the node refused the settings (the other
// inputs are still processed and reported); 2 a usage error.
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include "audio_source.h"
#include "input_list.h"
#include "input_steps.h"
#include "model_choice.h"
#include "kestrawl/logger.h"
#include "output_format.h"
#include "progress.h"
#include "speech_audio.h"
#include "vad_session.h"

#ifndef KESTRAWL_VERSION
#error "KESTRAWL_VERSION must be defined by the build"
#endif

namespace {

using namespace kestrawl::tools;

constexpr int kExitInputOrNode = 1;
constexpr int kExitUsage = 2;

struct Options {
  std::vector<std::string> inputs;  // after expandInputs: the files, in order
  std::string format = "text";
  VadSettings settings;
  // -1 means that --channel was not given. The option's range starts at 0, so the command line
  // cannot produce this value itself.
  int channel = -1;
  double blockMs = 10.0;
  // 0 means that inputs carry a file header; rawFormat then returns nothing.
  int rawRate = 0;
  int rawChannels = 1;
  std::string rawFormat = "s16";
  std::string extension = defaultExtensionPath();
  bool quiet = false;
  bool verbose = false;
  StepOptions steps;
  bool recursive = false;
  std::string filesFrom;
  std::string outputPath;
  int jobs = 1;
};

// The checks attached here run inside app.parse, so a value that breaks one ends in exit code 2
// before an input is touched. capture_default_str copies the field's present value into the help
// text, which is why the defaults live in Options and have to be set before this call.
void defineOptions(CLI::App& app, Options& o) {
  app.set_version_flag("--version", std::string("kestrawl-vad ") + KESTRAWL_VERSION);
  app.add_option("inputs", o.inputs,
                 "Audio files (any format and rate libsndfile reads; '-' reads WAV, FLAC or Ogg, or raw PCM "
                 "with --raw-rate, from standard input), or folders of them with -r")
      ->type_name("FILE");
  app.add_flag("-r,--recursive", o.recursive,
               "Folders among the inputs: analyse the audio files in them and below (by extension, in name order)");
  app.add_option("--files-from", o.filesFrom, "Read more inputs from this file, one path a line ('-': standard input)")
      ->type_name("FILE|-");
  app.add_option("-o,--output", o.outputPath, "Write the output to this file instead of standard output")
      ->type_name("FILE");
  app.add_option("-j,--jobs", o.jobs,
                 "Analyse this many inputs at once; the output keeps the inputs' order, each input's whole "
                 "(jsonl lines of different inputs may interleave, each names its file)")
      ->check(CLI::Range(1, 256))
      ->capture_default_str();
  app.add_option("-f,--format", o.format,
                 "Output: text (a table), json, jsonl (one line per event as it happens), csv, rttm, audacity "
                 "(a label track). json, jsonl and csv give startSample/endSample in 16 kHz samples (the node's "
                 "timeline) and startSampleInput/endSampleInput at the input's own rate")
      ->check(CLI::IsMember(outputFormatNames()))
      ->capture_default_str();
  // No check is attached to the value here. One that the node refuses comes back from createNode
  // as a NodeError, so it ends the run with exit code 1 rather than 2.
  app.add_option("--frame-size", o.settings.frameSize, "Samples per analysis frame at 16 kHz: 512, 1024 or 1536")
      ->capture_default_str();
  app.add_option("--threshold", o.settings.threshold, "Speech probability at which a frame counts as speech")
      ->check(CLI::Number)
      ->check(CLI::Range(0.0, 1.0))
      ->capture_default_str();
  app.add_option("--min-silence-ms", o.settings.minSilenceDurationMs, "Silence that ends a segment, ms")
      ->check(CLI::Range(0, 3600000))
      ->capture_default_str();
  // The value lands in the node's settings; main copies it to the steps as well.
  app.add_option("--speech-pad-ms", o.settings.speechPadMs,
                 "Widen each segment by this much on both sides, ms, clamped to the audio; segments that then touch "
                 "merge. The node gets it too, so the 30 s segment limit leaves room for it")
      ->check(CLI::Range(0, 60000))
      ->capture_default_str();
  app.add_option("--min-speech-ms", o.steps.minSpeechMs, "Drop segments shorter than this, ms (before the padding)")
      ->check(CLI::Range(0, 3600000))
      ->capture_default_str();
  // The help default is spelled out instead of captured, because the field later holds what
  // resolveModelChoice returns and not necessarily the word typed.
  app.add_option("--model", o.settings.modelPath,
                 "The Silero VAD network: v5 (embedded), v6 (shipped beside it, in share/), or an ONNX model file")
      ->type_name("v5|v6|FILE")
      ->default_str("v5");
  app.add_option("--probabilities", o.steps.probabilitiesPath,
                 "Write every frame's speech probability to this CSV file: file, frame, startSample (16 kHz), time, "
                 "probability, speech (1 inside a segment)")
      ->type_name("FILE");
  app.add_option("--write-speech", o.steps.writeSpeechPath,
                     "Write the speech (after padding), concatenated, at the input's rate and channels; the format "
                     "follows the extension (wav, flac, ogg, opus, mp3, ...). One input only")
          ->type_name("FILE");
  app.add_option("--split-dir", o.steps.splitDir,
                 "Write each segment to its own file in this folder: <input>-<number>-<start>s.<extension>")
      ->type_name("DIR");
  app.add_flag("--force", o.steps.force, "Overwrite files that --write-speech and --split-dir find in place");
  app.add_option("--reference", o.steps.referencePaths,
                 "Score the segments against these labels (RTTM, this tool's CSV, or an Audacity label track; one "
                 "per input, or matched by file name): precision, recall, F1, false-alarm rate over 10 ms frames, "
                 "median boundary errors. Printed after the text output, on standard error with other formats")
      ->allow_extra_args(false)  // one file per --reference; the inputs follow
      ->type_name("FILE");
  app.add_option("--plot", o.steps.plotPath,
                 "Draw each input to this SVG file (or an HTML page, .html): envelope, speech probability, threshold, "
                 "segments, time axis. Several inputs: FILE-<input name>.svg each")
      ->type_name("FILE.svg");
  app.add_flag("--summary", o.steps.summary,
               "At the end, per input and in all: audio and speech time, speech share, segments, real-time factor "
               "(where --reference prints)");
  // The pointer is kept so that --each-channel can exclude this option; giving both is a usage
  // error.
  auto* channel = app.add_option("--channel", o.channel, "Analyse this channel alone, 0-based [default: the average of all]")
                      ->check(CLI::Range(0, 1023))
                      ->type_name("N");
  app.add_flag("--each-channel", o.steps.eachChannel,
               "Analyse every channel apart, one node each, in the same pass: each segment names its channel "
               "(0-based) in every format")
      ->excludes(channel);
  app.add_option("--block-ms", o.blockMs, "Length of the buffers handed to the node, ms of input")
      ->check(CLI::Range(0.01, 60000.0))
      ->capture_default_str();
  // The two options below need this one, so giving --raw-channels or --raw-format without
  // --raw-rate is refused at parsing instead of being ignored.
  auto* rawRate = app.add_option("--raw-rate", o.rawRate,
                                 "Read headerless little-endian PCM at this rate, Hz [default: read a file header]")
                      ->check(CLI::Range(1, 1000000))
                      ->type_name("HZ");
  app.add_option("--raw-channels", o.rawChannels, "Interleaved channels of raw PCM")
      ->check(CLI::Range(1, 256))
      ->needs(rawRate)
      ->capture_default_str();
  app.add_option("--raw-format", o.rawFormat, "Sample format of raw PCM: s16 or f32")
      ->check(CLI::IsMember({"s16", "f32"}))
      ->needs(rawRate)
      ->capture_default_str();
  app.add_option("--extension", o.extension, "The SileroVAD extension library")
      ->type_name("PATH")
      ->capture_default_str();
  app.add_flag("-q,--quiet", o.quiet, "No progress bar");
  app.add_flag("-v,--verbose", o.verbose, "Show the node's log lines on standard error");
}

// An empty result tells AudioSource::open to expect a file header. The casts cannot wrap, since
// the option checks keep the rate at 1 or more here and the channels between 1 and 256.
std::optional<RawFormat> rawFormat(const Options& o) {
  if (o.rawRate <= 0) return std::nullopt;
  RawFormat raw;
  raw.sampleRate = static_cast<std::uint32_t>(o.rawRate);
  raw.channels = static_cast<std::uint32_t>(o.rawChannels);
  // The IsMember check admits s16 and f32 alone, so whatever is not f32 is s16.
  raw.encoding = o.rawFormat == "f32" ? RawFormat::Encoding::F32 : RawFormat::Encoding::S16;
  return raw;
}

std::string describeInput(const std::string& input) {
  return input == AudioSource::kStandardInput ? std::string("standard input") : "'" + input + "'";
}

// Standard output, or the -o file. Jsonl lines come from several threads with -j.
std::FILE* output = stdout;
// Guards standard error as well: complain takes it too, so messages and output lines of different
// workers do not cut into each other.
std::mutex outputMutex;

// The text goes out in one piece under the lock, so callers pass whole lines. The flush lets a
// reader at the other end of a pipe see a jsonl event when it happens. A failed write is not
// reported here; it sets the stream's error flag, which main tests at the end.
void writeOut(const std::string& text) {
  const std::lock_guard lock(outputMutex);
  std::fwrite(text.data(), 1, text.size(), output);
  std::fflush(output);
}

// The attribute makes the compiler check the arguments against the format string. The mutex is not
// recursive, so a caller must not hold outputMutex already.
__attribute__((format(printf, 1, 2))) void complain(const char* format, ...) {
  const std::lock_guard lock(outputMutex);
  std::va_list args;
  va_start(args, format);
  std::fputs("kestrawl-vad: ", stderr);
  std::vfprintf(stderr, format, args);
  std::fputc('\n', stderr);
  va_end(args);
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
    // app.exit prints the help, the version or the parse error and returns 0 for the first two.
    // CLI11's other codes are folded into the single usage code.
    return app.exit(e) == 0 ? 0 : kExitUsage;
  }

  try {
    // A failure to read the list or to expand the inputs counts as a usage error, unlike an audio
    // file that cannot be read later on.
    o.inputs = expandInputs(o.inputs, o.filesFrom.empty() ? std::string() : readFileList(o.filesFrom), o.recursive);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kestrawl-vad: %s\n", e.what());
    return kExitUsage;
  }
  // The positional option is not marked as required, since --files-from alone may supply the
  // inputs; the test therefore waits until both sources are merged.
  if (o.inputs.empty()) {
    std::fprintf(stderr, "kestrawl-vad: inputs is required: files, folders with -r, or --files-from\n"
                         "Run with --help for more information.\n");
    return kExitUsage;
  }
  // Reading the list uses up standard input, and no audio would be left for the '-' input.
  if (o.filesFrom == "-" && std::find(o.inputs.begin(), o.inputs.end(), "-") != o.inputs.end()) {
    std::fprintf(stderr, "kestrawl-vad: standard input cannot be both the list of files and an input\n");
    return kExitUsage;
  }
  // This counts the expanded inputs, so one folder given with -r that yields two audio files is
  // refused too.
  if (!o.steps.writeSpeechPath.empty() && o.inputs.size() > 1) {
    std::fprintf(stderr, "kestrawl-vad: --write-speech takes one input (%zu given); --split-dir takes many\n",
                 o.inputs.size());
    return kExitUsage;
  }
  // The steps carry their own copy of the padding, and it has to be in place before RunSteps is
  // built from o.steps below.
  o.steps.speechPadMs = o.settings.speechPadMs;
  try {
    o.settings.modelPath = resolveModelChoice(o.settings.modelPath);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kestrawl-vad: %s\n", e.what());
    return kExitInputOrNode;
  }

  // The node logs through the host's Logger; its lines are diagnostics, not output.
  if (!o.verbose) kestrawl::Logger::setSink([](kestrawl::Logger::Level, std::string_view) {});

  // The parser has limited the name to outputFormatNames, so Text is a mere fallback.
  const OutputFormat format = parseOutputFormat(o.format).value_or(OutputFormat::Text);
  const std::optional<RawFormat> raw = rawFormat(o);
  FeedOptions feed;
  feed.blockMs = o.blockMs;
  // Without --channel the field keeps its default, and analyse mixes the channels.
  if (o.channel >= 0) feed.channel = static_cast<std::uint32_t>(o.channel);
  feed.eachChannel = o.steps.eachChannel;
  // Bars of parallel jobs would overwrite one another, so more than one job turns them off. The
  // terminal test keeps the bar's redraws out of a redirected standard error.
  const bool showProgress = !o.quiet && o.jobs == 1 && isatty(STDERR_FILENO) == 1;

  // The optional lets the constructor run inside the try block while the session lives on to the
  // end of main. All workers share this one session, and with it the one loaded extension.
  std::optional<VadSession> session;
  try {
    session.emplace(o.extension, o.settings);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kestrawl-vad: cannot load the extension '%s': %s\n", o.extension.c_str(), e.what());
    return kExitInputOrNode;
  }

  // Set before RunSteps is built, which receives the count as part of its options.
  o.steps.inputCount = o.inputs.size();
  std::optional<RunSteps> steps;
  try {
    steps.emplace(o.steps, o.settings);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kestrawl-vad: %s\n", e.what());
    return kExitInputOrNode;
  }
  // Opening with "wb" truncates the file, so it waits until the extension has loaded and the steps
  // are built: a failure up to here leaves an earlier output file as it was.
  if (!o.outputPath.empty()) {
    output = std::fopen(o.outputPath.c_str(), "wb");
    if (!output) {
      std::fprintf(stderr, "kestrawl-vad: cannot write '%s': %s\n", o.outputPath.c_str(), std::strerror(errno));
      return kExitInputOrNode;
    }
  }

  // With -j, workers take the inputs in order; each input's report keeps its place.
  std::vector<std::optional<FileReport>> results(o.inputs.size());
  std::atomic<bool> failed{false};
  std::atomic<bool> stop{false};  // the node refused the settings: no input can succeed
  // The atomic increment gives each index to exactly one worker.
  std::atomic<std::size_t> nextInput{0};
  // Handles one input from start to end. An exception leaving a worker thread would terminate the
  // process, so errors are turned into messages and flags here, and a failed input leaves its slot
  // in results empty. The specific handlers stand before std::exception because the first one that
  // matches wins.
  auto analyseInput = [&](std::size_t index) {
    const std::string& input = o.inputs[index];
    try {
      std::unique_ptr<InputSteps> inputSteps = steps->begin(input, index);
      AudioSource source = AudioSource::open(input, raw);
      Progress progress(showProgress, recordingId(input), source.frames(), source.sampleRate());
      SessionCallbacks callbacks;
      // The callbacks refer to locals of this call, which is sound because they are used while
      // analyse runs and these locals outlive it.
      callbacks.progress = [&](std::int64_t frames) { progress.update(frames); };
      // Only jsonl writes while the audio is being analysed; the other formats wait for
      // renderReports. The progress bar is erased first so that an event line does not land in the
      // middle of it on a shared terminal.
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
      // Hooked after the assignments above, which would otherwise replace any of the same
      // callbacks set by the steps.
      inputSteps->hook(callbacks, source.sampleRate());
      FileReport report = session->analyse(source, input, feed, callbacks);
      inputSteps->finish(report, raw);
      steps->add(std::move(*inputSteps));
      // Workers write to different elements of a vector that no longer changes size, so no lock is
      // needed; join makes the results visible to main.
      results[index] = std::move(report);
    } catch (const NodeError& e) {
      // The settings are the same for every input: the next one would fail alike.
      if (!stop.exchange(true)) complain("%s", e.what());
    } catch (const OutputError& e) {
      complain("%s", e.what());
      failed = true;
    } catch (const InputError& e) {
      complain("cannot read %s: %s", describeInput(input).c_str(), e.what());
      failed = true;
    } catch (const std::exception& e) {
      complain("cannot analyse %s: %s", describeInput(input).c_str(), e.what());
      failed = true;
    }
  };
  auto worker = [&] {
    // stop is tested before an index is taken: after a refusal, inputs already under way run to
    // their end but no new one starts. With three inputs the indices 0, 1 and 2 are handed out,
    // and drawing 3 or more ends a worker.
    for (std::size_t index; !stop && (index = nextInput++) < o.inputs.size();) analyseInput(index);
  };
  // A thread without an input would be useless: -j 8 with three inputs starts three.
  const std::size_t jobs = std::min<std::size_t>(static_cast<std::size_t>(o.jobs), o.inputs.size());
  if (jobs <= 1) {
    worker();
  } else {
    std::vector<std::thread> workers;
    for (std::size_t j = 0; j < jobs; ++j) workers.emplace_back(worker);
    for (auto& w : workers) w.join();
  }
  // Neither the reports nor the closing tables are written after a refusal; jsonl lines already
  // sent stay.
  if (stop) return kExitInputOrNode;
  std::vector<FileReport> reports;
  // Failed inputs drop out here, and the others keep their order.
  for (auto& r : results)
    if (r) reports.push_back(std::move(*r));

  RunTables tables;
  try {
    // Runs after all workers have joined. If it throws, the reports are still written below, and
    // the exit code becomes 1.
    tables = steps->finishRun();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kestrawl-vad: %s\n", e.what());
    failed = true;
  }
  for (const std::string& warning : tables.warnings) std::fprintf(stderr, "kestrawl-vad: %s\n", warning.c_str());
  writeOut(renderReports(format, reports));
  if (!tables.text.empty()) {
    // In the text format the tables follow the report after a blank line. With the other formats
    // they go to standard error, so that a program parsing the output does not stumble over them.
    if (format == OutputFormat::Text) {
      writeOut("\n" + tables.text);
    } else {
      std::fputs(tables.text.c_str(), stderr);
    }
  }
  // The error flag stays set, so it also reveals a write that failed long before. Closing the -o
  // file can fail too, when its last data cannot be stored; standard output is left open.
  if (std::ferror(output) || (output != stdout && std::fclose(output) != 0)) {
    std::fprintf(stderr, "kestrawl-vad: cannot write the output\n");
    return kExitInputOrNode;
  }
  return failed ? kExitInputOrNode : 0;
}
