// The report feature of kestrawl-vad: where and how the segments are written. Options: -f, -o,
// --output-dir, --force (the rule every output follows: output_files.h), -q.
//
// ReportOutput is the run's one report stream: standard output, or the -o file written through
// OutputFiles (a temporary file renamed over FILE once the report is whole, so an old result is
// replaced only by a finished one). jsonl lines go to it as they happen, from any worker.
// Threads: the feature [main thread]; ReportOutput::write [any thread].
#pragma once

#include <CLI/CLI.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "output_files.h"
#include "output_format.h"
#include "vad_session.h"

namespace kestrawl::tools {

class ReportOutput {
 public:
  // Standard output when `path` is empty; OutputError when the -o file cannot be begun.
  ReportOutput(OutputFiles& files, const std::string& path);

  // Writes all of `text` and flushes it; false when it could not. A closed standard output is a
  // stop request: nobody reads any more, so there is no reason to go on reading the input.
  bool write(const std::string& text);
  // Puts the -o file in place (kept back when `keep` is false: the old file stays); false when it
  // could not be written, said on standard error.
  bool finish(bool keep);

 private:
  std::mutex mutex_;
  std::unique_ptr<OutputFile> file_;
  bool failed_ = false;
};

// A line on standard error, "kestrawl-vad: " first, whole also when several inputs run at once.
class Messages {
 public:
  __attribute__((format(printf, 2, 3))) void say(const char* format, ...);

 private:
  std::mutex mutex_;
};

struct ReportFeature {
  std::string formatName = "text";
  std::string outputPath;
  std::string outputDir;
  bool force = false;
  bool quiet = false;

  void addOptions(CLI::App& app);
  OutputFormat format() const;
  // Usage problems CLI11 cannot see, and the report's files claimed (UsageError).
  void check(const std::vector<std::string>& inputs, OutputFiles& files) const;
  // Writes the report: a file per input with --output-dir, otherwise `output`; false on failure.
  bool write(const std::vector<FileReport>& reports, ReportOutput& output, OutputFiles& files,
             Messages& messages) const;
};

}  // namespace kestrawl::tools
