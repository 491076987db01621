/*
 * Turns the input options into what the run consumes: a list of inputs, an optional description of
 * headerless PCM, and the settings for feeding audio to the node. Parsing fills the fields, and
 * the const methods then derive their results from them without changing them. Rules about a
 * single option or a pair of options are declared to CLI11, while those that depend on folders or
 * on the list of files are checked during expansion and end in UsageError.
 */
#include "features/inputs.h"

#include <algorithm>
#include <filesystem>

#include "input_list.h"
#include "stop_signals.h"

namespace kestrawl::tools {

void InputsFeature::addOptions(CLI::App& app) {
  // Not marked as required, because --files-from alone can supply the inputs; expand reports the
  // case where nothing was named.
  app.add_option("inputs", arguments,
                 "Audio files, any format and rate libsndfile reads (WAV, FLAC, Ogg, MP3, ...), or folders "
                 "of them with -r. '-' reads standard input: WAV, FLAC or Ogg, or headerless PCM with "
                 "--raw-rate.")
      ->option_text("FILE...");
  app.add_flag("-r,--recursive", recursive,
               "Folders among the inputs: analyse the audio files in them and below (by extension, in "
               "name order). Links are followed, each folder and file taken once; a link back to a "
               "folder above it is a loop, reported and not followed.");
  app.add_option("--files-from", filesFrom,
                 "Read more inputs from this file, one path a line ('-': standard input); blank lines and "
                 "lines starting with # are skipped. At most 16 MiB.")
      ->option_text("FILE|-");
  // The pointer is kept so that --each-channel can exclude this option. The range refuses negative
  // numbers, which leaves a negative channel to mean that none was chosen.
  auto* channelOption = app.add_option("--channel", channel,
                                       "Analyse this channel alone, counted from 0. Default: the average of "
                                       "all channels.")
                            ->check(CLI::Range(0, 1023).description(""))
                            ->option_text("N");
  app.add_flag("--each-channel", eachChannel,
               "Analyse every channel apart, one node each, in the same pass: each segment names its "
               "channel (counted from 0) in every format.")
      ->excludes(channelOption);
  // Measured in time, so the frames per buffer follow the input's rate: 10 ms is 480 frames at 48
  // kHz and 80 at 8 kHz.
  app.add_option("--block-ms", blockMs,
                 "Length of the buffers handed to the node, in milliseconds of input: 0.01 to 60000. "
                 "Default 10.")
      ->check(CLI::Range(0.01, 60000.0).description(""))
      ->option_text("MS");
  // The cast gives both bounds of CLI::Range the same type, which its template needs. The pointer
  // is kept for the two options below that depend on this one.
  auto* rate = app.add_option("--raw-rate", rawRate,
                              "Read the inputs as headerless little-endian PCM at this rate in Hz, 1 to "
                              "768000. An input that starts with a header (WAV, FLAC, ...) is refused. "
                              "Default: read the rate from the file's header.")
                   ->check(CLI::Range(1, static_cast<int>(AudioSource::kMaxSampleRate)).description(""))
                   ->option_text("HZ");
  // Without the dependency on --raw-rate this value would be ignored silently, since raw() looks
  // at it only when a rate is set.
  app.add_option("--raw-channels", rawChannels,
                 "Interleaved channels of headerless PCM, 1 to 256. Default 1. Needs --raw-rate.")
      ->check(CLI::Range(1, 256).description(""))
      ->needs(rate)
      ->option_text("N");
  app.add_option("--raw-format", rawFormat,
                 "Sample format of headerless PCM: s16 (16-bit integers, the default), s32 (32-bit "
                 "integers), f32 or f64 (32- or 64-bit floats). Needs --raw-rate.")
      ->check(CLI::IsMember({"s16", "s32", "f32", "f64"}))
      ->needs(rate)
      ->option_text("FORMAT");
}

// Answers at least one input or throws UsageError. Warnings are collected for the caller to print,
// not printed here.
std::vector<std::string> InputsFeature::expand(std::vector<std::string>* warnings) const {
  std::vector<std::string> inputs;
  try {
    inputs = expandInputs(arguments, filesFrom.empty() ? std::string() : readFileList(filesFrom), recursive, warnings);
  } catch (const std::exception& e) {
    throw UsageError(e.what());
  }
  // The message names the likeliest cause: first folders that held no audio, then an empty list of
  // files, and last no inputs at all.
  if (inputs.empty()) {
    std::string where;
    // With an error_code, is_directory answers false for a path it cannot examine instead of
    // throwing, so building the message cannot fail on it.
    std::error_code error;
    for (const std::string& a : arguments)
      if (a != "-" && std::filesystem::is_directory(a, error)) where += (where.empty() ? "" : ", ") + a;
    if (!where.empty()) throw UsageError("no audio files in " + where);
    if (!filesFrom.empty()) throw UsageError("the list of files '" + filesFrom + "' names no input");
    throw UsageError("inputs is required: files, folders with -r, or --files-from");
  }
  // Standard input can be consumed only once. The search runs over the expanded list, not just the
  // arguments, so a '-' that arrived by another way is found too.
  if (filesFrom == "-" && std::find(inputs.begin(), inputs.end(), "-") != inputs.end()) {
    throw UsageError("standard input cannot be both the list of files and an input");
  }
  return inputs;
}

// Must be given the expanded list, so that files found inside folders are protected as well as
// those named directly.
void InputsFeature::protect(const std::vector<std::string>& inputs, OutputFiles& files) const {
  for (const std::string& input : inputs) files.protect(input, "an input");
  files.protect(filesFrom, "the list of files");
}

// No value means that the format comes from each file's own header; a positive --raw-rate is what
// switches to headerless PCM.
std::optional<RawFormat> InputsFeature::raw() const {
  if (rawRate <= 0) return std::nullopt;
  RawFormat format;
  format.sampleRate = static_cast<std::uint32_t>(rawRate);
  format.channels = static_cast<std::uint32_t>(rawChannels);
  // The option's check admits four names, so the last branch is reached only for s16.
  format.encoding = rawFormat == "f32"   ? RawFormat::Encoding::F32
                    : rawFormat == "f64" ? RawFormat::Encoding::F64
                    : rawFormat == "s32" ? RawFormat::Encoding::S32
                                         : RawFormat::Encoding::S16;
  return format;
}

FeedOptions InputsFeature::feed() const {
  FeedOptions options;
  options.blockMs = blockMs;
  // Left unset when no channel was chosen, which selects the average of all channels unless each
  // channel is analysed apart.
  if (channel >= 0) options.channel = static_cast<std::uint32_t>(channel);
  options.eachChannel = eachChannel;
  // Asked anew at each call, so a signal that arrives during the run is noticed. The lambda
  // captures nothing, so the options may outlive this object.
  options.stopRequested = [] { return stop_signals::requested(); };
  return options;
}

}  // namespace kestrawl::tools
