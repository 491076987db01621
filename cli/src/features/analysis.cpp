/*
 * Speech-detection settings pass through three stages here. Registration binds each option to a
 * field and checks its value alone; after parsing, resolving checks the values against each other,
 * turns the model and rate strings into settings and registers the files the run must not
 * overwrite; last, the values the later segment steps need are copied out. Resolving throws
 * UsageError on a bad combination, so it belongs before any work starts. It also replaces the
 * logger's sink for the whole process unless verbose output was asked for.
 */
#include "features/analysis.h"

#include <algorithm>
#include <cmath>

#include "kestrawl/logger.h"
#include "model_choice.h"
#include "segment_edits.h"
#include "speech_pad_limit.h"

namespace kestrawl::tools {

namespace {

// An hour: longer minimums are a mistake, not a setting.
constexpr int kMaxMinSilenceMs = 3600000;
constexpr int kMaxMinSpeechMs = 3600000;

// CLI::Range lets NaN through (no comparison holds for it).
const CLI::Validator kFinite(
    [](const std::string& text) {
      // An empty string is CLI11's sign for an accepted value. std::stod parses "nan" and "inf"
      // without complaint, hence the isfinite test, and throws on text such as "abc" or on a
      // number too large for a double, hence the catch.
      try {
        return std::isfinite(std::stod(text)) ? std::string() : "not a number: " + text;
      } catch (const std::exception&) {
        return "not a number: " + text;
      }
    },
    "");

// The range every program takes (segment_edits.h), with its words.
const CLI::Validator kSegmentLimit([](const std::string& text) { return segmentLimitProblem(std::stod(text)); }, "");

}  // namespace

// Options write straight into the fields, so a field whose option is absent keeps the default it
// had before parsing. The empty descriptions on the validators keep their generated ranges out of
// the help text, which states them in words.
void AnalysisFeature::addOptions(CLI::App& app) {
  app.add_option("--frame-size", settings.frameSize,
                 "Samples per analysis frame, counted at 16 kHz: 512 (32 ms, the default), 1024 or 1536.")
      ->check(CLI::IsMember({512, 1024, 1536}).description(""))
      ->option_text("N");
  // The finite check comes first because NaN would pass the range check after it.
  app.add_option("--threshold", settings.threshold,
                 "Speech probability, 0 to 1, from which a frame counts as speech; below it less 0.15 "
                 "(and below 0.01, or the threshold if lower) a frame counts as silence. Default 0.5.")
      ->check(kFinite)
      ->check(CLI::Range(0.0, 1.0).description(""))
      ->option_text("P");
  app.add_option("--min-silence-ms", settings.minSilenceDurationMs,
                 "Silence, in milliseconds, that ends a segment: 0 to 3600000. Default 100.")
      ->check(CLI::Range(0, kMaxMinSilenceMs).description(""))
      ->option_text("MS");
  // The range here is only a coarse bound. The real maximum depends on --frame-size and
  // --max-speech-s, which may stand later on the command line, so resolve checks it once all are
  // known.
  app.add_option("--speech-pad-ms", settings.speechPadMs,
                 "Widen each segment by this much on both sides, in milliseconds, clamped to the audio; "
                 "segments that then touch merge unless that passes the segment limit (--max-speech-s). "
                 "The node's speechPadMs gets it too, so the limit leaves room for it: 0 to 14983 at the "
                 "default frame size and limit. Default 0.")
      ->check(CLI::Range(0, 60000).description(""))
      ->option_text("MS");
  app.add_option("--min-speech-ms", minSpeechMs,
                 "Drop segments shorter than this, in milliseconds (before the padding): 0 to 3600000. "
                 "Default 0.")
      ->check(CLI::Range(0, kMaxMinSpeechMs).description(""))
      ->option_text("MS");
  // The order of the two checks matters: kSegmentLimit calls std::stod without a catch and relies
  // on kFinite having refused unreadable text before it.
  app.add_option("--max-speech-s", settings.maxSpeechDurationS,
                 "The longest segment, in seconds, padding included: speech that runs longer is cut, at "
                 "its last pause when there was one (the node's maxSpeechDurationS), and the pieces are "
                 "never merged back. 1 to 3600. Default 30.")
      ->check(kFinite)
      ->check(kSegmentLimit)
      ->option_text("S");
  // Kept as a string because "auto" is not a number; resolve converts it.
  app.add_option("--analysis-rate", analysisRate,
                 "The rate the network analyses at: 16000, 8000 (its branch for telephone audio), or "
                 "auto (the default: 8000 for inputs at 8 kHz or below, 16000 otherwise). Indices stay "
                 "at 16 kHz either way.")
      ->check(CLI::IsMember({"8000", "16000", "auto"}))
      ->option_text("HZ");
  app.add_option("--model", model,
                 "The Silero VAD network: v5 (built into the extension, the default), v6 (shipped beside "
                 "it, in share/), or an ONNX model file.")
      ->option_text("v5|v6|FILE");
  // The help text is built from the field's value at this moment, so the field must still hold its
  // default when the options are registered.
  app.add_option("--extension", extension, "The SileroVAD extension library. Default: " + extension)
      ->option_text("PATH");
  app.add_flag("-v,--verbose", verbose, "Show the node's log lines on standard error.");
}

void AnalysisFeature::resolve(const CLI::App& app, OutputFiles& files) {
  // A segment must hold one frame and the padding on both sides. With the defaults, 14983 ms gives
  // 2 * 14983 + 32 = 29998 ms, which fits in 30000.
  if (const int largest = largestSpeechPadMs(settings.maxSpeechDurationS, settings.frameSize);
      settings.speechPadMs > largest) {
    // CLI11's to_string prints the limit as 30, where std::to_string would print 30.000000.
    throw UsageError("--speech-pad-ms " + std::to_string(settings.speechPadMs) + ": at most " +
                     std::to_string(largest) + " with --frame-size " + std::to_string(settings.frameSize) +
                     " and a segment limit (--max-speech-s) of " + CLI::detail::to_string(settings.maxSpeechDurationS) +
                     " s, which must hold a frame and twice the padding");
  }
  // Whatever goes wrong in finding the model is reported as a usage error, with the original
  // message kept.
  try {
    settings.modelPath = resolveModelChoice(model);
  } catch (const std::exception& e) {
    throw UsageError(e.what());
  }
  settings.modelName = model.empty() ? std::string("v5") : model;
  files.protect(settings.modelPath, "the model");
  files.protect(extension, "the extension");
  // 0 stands for auto. std::stoi cannot throw here, since the option's check lets only 8000, 16000
  // and auto through.
  settings.analysisRate = analysisRate == "auto" ? 0 : std::stoi(analysisRate);
  // Counting occurrences tells an explicit "--analysis-rate auto" from the default, which the
  // value alone cannot.
  settings.analysisRateGiven = app.count("--analysis-rate") > 0;
  // The node logs through the host's Logger; its lines are diagnostics, not output.
  if (!verbose) kestrawl::Logger::setSink([](kestrawl::Logger::Level, std::string_view) {});
}

void AnalysisFeature::apply(StepOptions& steps) const {
  steps.minSpeechMs = minSpeechMs;
  steps.speechPadMs = settings.speechPadMs;
}

}  // namespace kestrawl::tools
