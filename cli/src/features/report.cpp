/*
 * Decides where the report goes and writes it, either as one stream or as one file per input. The
 * feature's check runs before the analysis and claims each name, so conflicts surface before any
 * audio is read. During the run workers may share one ReportOutput, whose mutex keeps each text
 * whole and whose failure flag stops further writes to a broken file. Afterwards the feature
 * renders the collected reports, and finish commits the file or leaves it uncommitted.
 */
#include "features/report.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <filesystem>

#include "stop_signals.h"

namespace kestrawl::tools {

namespace {

// The file of `input` in --output-dir `dir`: its recording id and the format's extension.
std::string reportFile(const std::string& dir, const std::string& input, OutputFormat format) {
  // Text and Audacity share .txt as the fallback. With dir "out" and format Csv, the input
  // meeting.wav gives out/meeting.csv.
  const char* extension = format == OutputFormat::Json   ? ".json"
                          : format == OutputFormat::Csv  ? ".csv"
                          : format == OutputFormat::Rttm ? ".rttm"
                                                         : ".txt";
  return (std::filesystem::path(dir) / (recordingId(input) + extension)).string();
}

}  // namespace

ReportOutput::ReportOutput(OutputFiles& files, const std::string& path) {
  // A null file_ is how write and finish recognise standard output.
  if (!path.empty()) file_ = std::make_unique<OutputFile>(files, path, "-o", /*replace=*/true);
}

bool ReportOutput::write(const std::string& text) {
  const std::lock_guard lock(mutex_);
  // After a failed write the file has a gap, so later texts are refused and finish will not commit
  // it.
  if (failed_) return false;
  if (file_) {
    try {
      file_->write(text);
      return true;
    } catch (const OutputClosed&) {
      // The reader of a FIFO or pipe went away: a stop, as with standard output.
      stop_signals::requestStop(SIGPIPE);
      failed_ = true;
      return false;
    } catch (const OutputError& e) {
      // Said once: the flag set next makes later calls return before they reach the file.
      std::fprintf(stderr, "kestrawl-vad: %s\n", e.what());
      failed_ = true;
      return false;
    }
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  // The stream's error mark stays set, so a failed fwrite is noticed even if the flush succeeds,
  // and so is a failure from an earlier call.
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return true;
  // errno is read straight after the failed flush, before another call can change it. Only a
  // closed pipe asks for a stop; other errors, such as a full disk, just return false.
  if (errno == EPIPE) stop_signals::requestStop(SIGPIPE);
  return false;
}

// Call this once, after the last write: it takes file_ away, and a null file_ means standard
// output to write.
bool ReportOutput::finish(bool keep) {
  const std::lock_guard lock(mutex_);
  if (!file_) return !failed_;
  // Owned locally from here, so the OutputFile is destroyed on every return, committed or not.
  std::unique_ptr<OutputFile> file = std::move(file_);
  // No message here, since write has already reported the error or requested the stop.
  if (failed_) return false;
  // Written in place as it came, like standard output: there is no old file to keep.
  if (!keep && !file->inPlace()) {
    // Keeping the old file is a normal outcome and returns true; the failed inputs are counted
    // elsewhere.
    std::fprintf(stderr, "kestrawl-vad: no input was analysed: '%s' is left as it was\n", file->path().c_str());
    return true;
  }
  try {
    file->commit();
    return true;
  } catch (const OutputError& e) {
    std::fprintf(stderr, "kestrawl-vad: %s\n", e.what());
    return false;
  }
}

// The lock spans prefix, text and newline, which are separate writes to standard error and could
// otherwise mix with another worker's line.
void Messages::say(const char* format, ...) {
  const std::lock_guard lock(mutex_);
  std::va_list args;
  va_start(args, format);
  std::fputs("kestrawl-vad: ", stderr);
  std::vfprintf(stderr, format, args);
  std::fputc('\n', stderr);
  va_end(args);
}

void ReportFeature::addOptions(CLI::App& app) {
  app.add_option("-o,--output", outputPath,
                 "Write the output to this file instead of standard output, where a shell redirection "
                 "would: a regular file (or a link's target) is replaced only once the output is whole; a "
                 "FIFO, a device or /dev/stdout is written in place as it comes. Never an input, the "
                 "model, a reference or the list of files.")
      ->option_text("FILE");
  app.add_option("-f,--format", formatName,
                 "Output: text (a table, the default), json (an object for one input, an array for "
                 "several), jsonl (one line per event as it happens, for live use), csv, rttm, audacity "
                 "(a label track).")
      ->check(CLI::IsMember(outputFormatNames()))
      ->option_text("FORMAT");
  app.add_option("--output-dir", outputDir,
                 "Write one report per input into DIR, named after the input and the format: "
                 "DIR/meeting.txt (text, audacity), .json, .csv or .rttm for meeting.wav; not with jsonl. "
                 "With --format audacity and several inputs it is needed: Audacity imports one label file "
                 "per track.")
      ->option_text("DIR");
  app.add_flag("--force", force,
               "Replace files in place. Every output but -o (--output-dir, --plot, --probabilities, "
               "--write-speech, --split-dir) refuses an existing file, or a link, without it; no output "
               "ever replaces a file the run reads.");
  app.add_flag("-q,--quiet", quiet, "No progress bar. It only appears on a terminal, for inputs over 5 s.");
}

// The parser already limits the option to the known names; the fallback to text covers a
// formatName that does not parse.
OutputFormat ReportFeature::format() const { return parseOutputFormat(formatName).value_or(OutputFormat::Text); }

void ReportFeature::check(const std::vector<std::string>& inputs, OutputFiles& files) const {
  const OutputFormat chosen = format();
  if (!outputDir.empty() && chosen == OutputFormat::Jsonl) {
    throw UsageError("--output-dir writes a file per input when it is done; jsonl is written as it happens: use -o");
  }
  if (!outputDir.empty() && !outputPath.empty()) throw UsageError("-o and --output-dir both take the report: give one");
  if (chosen == OutputFormat::Audacity && inputs.size() > 1 && outputDir.empty()) {
    throw UsageError(
        "--format audacity with several inputs needs --output-dir DIR: Audacity imports one label "
        "file per track, so each input gets its own file there");
  }
  // In a single RTTM stream the recording id is all that tells the inputs apart, so two inputs
  // with one id would merge. With a folder each input has its own file, and the name check below
  // applies instead.
  if (chosen == OutputFormat::Rttm && outputDir.empty()) {
    if (const std::string clash = recordingIdClash(inputs); !clash.empty()) {
      throw UsageError("--format rttm: " + clash +
                       " would share one file id in the output; rename one, or use --output-dir");
    }
  }
  // The replace argument matches the one ReportOutput's constructor passes for the same path.
  if (!outputPath.empty()) files.claim(outputPath, "-o", /*replace=*/true);
  if (!outputDir.empty()) {
    // Keyed by the path key of the output file, with the input as value, so the message can name
    // both inputs. For example, a/talk.wav and b/talk.flac in text format both lead to talk.txt in
    // the folder; the second emplace adds nothing and returns the first entry.
    std::map<std::string, std::string> taken;
    for (const auto& input : inputs) {
      const std::string file = reportFile(outputDir, input, chosen);
      const auto [at, added] = taken.emplace(OutputFiles::pathKey(file), input);
      if (!added) throw UsageError("'" + at->second + "' and '" + input + "' would both write " + file);
      files.claim(file, "--output-dir");
    }
  }
}

bool ReportFeature::write(const std::vector<FileReport>& reports, ReportOutput& output, OutputFiles& files,
                          Messages& messages) const {
  if (outputDir.empty()) return output.write(renderReports(format(), reports));
  std::error_code error;
  // A folder that already exists is not an error here; the error code form reports failure without
  // throwing.
  std::filesystem::create_directories(outputDir, error);
  if (error) {
    messages.say("cannot create the folder '%s': %s", outputDir.c_str(), error.message().c_str());
    return false;
  }
  bool ok = true;
  for (const auto& report : reports) {
    // A failed input has no segments to write and gets no file, so an empty report cannot be
    // mistaken for silence.
    if (!report.error.empty()) continue;
    // Caught per report, so one file that cannot be written does not cost the other inputs theirs;
    // ok remembers the failure for the return value.
    try {
      writeOutputFile(files, reportFile(outputDir, report.file, format()), "--output-dir",
                      renderReports(format(), {report}));
    } catch (const OutputError& e) {
      // The text goes in as an argument, not as the format, because a file name in it may contain
      // a percent sign.
      messages.say("%s", e.what());
      ok = false;
    }
  }
  return ok;
}

}  // namespace kestrawl::tools
