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

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "audio_source.h"
#include "kestrawl/logger.h"
#include "output_format.h"
#include "progress.h"
#include "stop_signals.h"
#include "vad_session.h"

#ifndef KESTRAWL_VERSION
#error "KESTRAWL_VERSION must be defined by the build"
#endif

namespace {

using namespace kestrawl::tools;

constexpr int kExitInputOrNode = 1;
constexpr int kExitUsage = 2;

const char* const kExitHelp =
    "Times and sample indices:\n"
    "  Every sample index (startSample, endSample) counts samples at 16 kHz from the start of the\n"
    "  input, whatever its own rate; seconds are those indices / 16000. The json output shows the\n"
    "  input's own rate as sampleRate next to them. An end is one past the last sample of speech.\n"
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
  std::vector<std::string> inputs;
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
};

void defineOptions(CLI::App& app, Options& o) {
  app.set_version_flag("--version", std::string("kestrawl-vad ") + KESTRAWL_VERSION);
  app.footer(kExitHelp);
  app.add_option("inputs", o.inputs,
                 "Audio files, any format and rate libsndfile reads (WAV, FLAC, Ogg, MP3, ...). '-' reads "
                 "standard input: WAV, FLAC or Ogg, or headerless PCM with --raw-rate.")
      ->required()
      ->option_text("FILE...");
  app.add_option("-f,--format", o.format,
                 "Output: text (a table, the default), json (an object for one input, an array for "
                 "several), jsonl (one line per event as it happens, for live use), csv, rttm, audacity "
                 "(a label track).")
      ->check(CLI::IsMember(outputFormatNames()))
      ->option_text("FORMAT");
  app.add_option("-o,--output-dir", o.outputDir,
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
      ->check(CLI::Range(0, 3600000).description(""))
      ->option_text("MS");
  app.add_option("--speech-pad-ms", o.settings.speechPadMs,
                 "The node's speechPadMs, in milliseconds: 0 to 14983 at the default frame size. Today it "
                 "only shortens the 30 s limit on one segment; segments are not padded. Default 0.")
      ->check(CLI::Range(0, 60000).description(""))
      ->option_text("MS");
  app.add_option("--analysis-rate", o.analysisRate,
                 "The rate the network analyses at: 16000, 8000 (its branch for telephone audio), or "
                 "auto (the default: 8000 for inputs at 8 kHz or below, 16000 otherwise). Indices stay "
                 "at 16 kHz either way.")
      ->check(CLI::IsMember({"8000", "16000", "auto"}))
      ->option_text("HZ");
  app.add_option("--model", o.settings.modelPath,
                 "A Silero VAD ONNX model file to use instead of the network built into the extension.")
      ->option_text("FILE");
  app.add_option("--channel", o.channel,
                 "Analyse this channel alone, counted from 0. Default: the average of all channels.")
      ->check(CLI::Range(0, 1023).description(""))
      ->option_text("N");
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

// Writes all of `text` to standard output and flushes it. A closed pipe there is a stop request:
// nobody reads any more, so there is no reason to go on reading the input.
bool writeOut(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return true;
  if (errno == EPIPE) stop_signals::requestStop(SIGPIPE);
  return false;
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

  o.settings.analysisRate = o.analysisRate == "auto" ? 0 : std::stoi(o.analysisRate);
  o.settings.analysisRateGiven = app.count("--analysis-rate") > 0;
  const std::optional<RawFormat> raw = rawFormat(o);
  FeedOptions feed;
  feed.blockMs = o.blockMs;
  if (o.channel >= 0) feed.channel = static_cast<std::uint32_t>(o.channel);
  feed.stopRequested = [] { return stop_signals::requested(); };
  const bool showProgress = !o.quiet && isatty(STDERR_FILENO) == 1;

  std::optional<VadSession> session;
  try {
    session.emplace(o.extension, o.settings);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kestrawl-vad: cannot load the extension '%s': %s\n", o.extension.c_str(), e.what());
    return kExitInputOrNode;
  }

  std::vector<FileReport> reports;
  bool failed = false;
  for (const std::string& input : o.inputs) {
    FileReport failure;
    failure.file = input;
    if (stop_signals::requested()) {
      failure.error = "not read: stopped before it";
      reports.push_back(failure);
      continue;
    }
    try {
      AudioSource source = AudioSource::open(input, raw, stop_signals::wakeFd());
      Progress progress(showProgress, recordingId(input), source.frames(), source.sampleRate());
      SessionCallbacks callbacks;
      callbacks.progress = [&](std::int64_t frames) { progress.update(frames); };
      if (format == OutputFormat::Jsonl) {
        callbacks.speechStarted = [&](std::int64_t start) {
          progress.erase();
          writeOut(renderSpeechStartedLine(input, start));
        };
        callbacks.speechEnded = [&](const Segment& s) {
          progress.erase();
          writeOut(renderSpeechEndedLine(input, s));
        };
      }
      reports.push_back(session->analyse(source, input, feed, callbacks));
      if (const FileReport& report = reports.back(); !report.shortfall.empty()) {
        progress.erase();
        std::fprintf(stderr, "kestrawl-vad: warning: %s ended early: %s; the results cover what was read\n",
                     describeInput(input).c_str(), report.shortfall.c_str());
      }
    } catch (const NodeError& e) {
      // The settings are the same for every input: the next one would fail alike.
      std::fprintf(stderr, "kestrawl-vad: %s\n", e.what());
      return kExitInputOrNode;
    } catch (const InputError& e) {
      if (stop_signals::requested()) {
        // A stream that the stop cut off before its header says nothing about the input.
        failure.error = "not read: stopped before it";
        reports.push_back(failure);
        continue;
      }
      std::fprintf(stderr, "kestrawl-vad: cannot read %s: %s\n", describeInput(input).c_str(), e.what());
      failure.error = e.what();
      reports.push_back(failure);
      failed = true;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "kestrawl-vad: cannot analyse %s: %s\n", describeInput(input).c_str(), e.what());
      failure.error = e.what();
      reports.push_back(failure);
      failed = true;
    }
  }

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
  if (const int signal = stop_signals::signal()) return 128 + signal;
  if (!written) return kExitInputOrNode;
  return failed ? kExitInputOrNode : 0;
}
