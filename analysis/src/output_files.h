// OutputFiles and OutputFile: the one way kestrawl-vad writes a file, whichever option asked for it
// (-o, --output-dir, --probabilities, --plot, --write-speech, --split-dir).
//
// The rule, checked here for every output:
//   - An output that is a file the run reads (an input, the model, the reference, the list of
//     files; the same device and inode, through any path or link) is refused before anything is
//     read (OutputFiles::claim, UsageError), and again when it is renamed into place.
//   - Two outputs of one run that would land on the same path are refused: up front for the names
//     known before the analysis (claim), when the second one is renamed for the others (commit).
//   - Every output is written to a temporary file in its own folder, created with O_EXCL and
//     O_NOFOLLOW (so never through a link), and renamed over its path only once it is complete:
//     a failure, a full disk, a refusal or a stop leaves the old file as it was, and never a
//     half-written or empty one. The temporary file is removed when the output is abandoned.
//   - `replace` outputs (-o) overwrite a finished old file, as a shell redirection would; every
//     other output refuses an existing path (a dangling link included) unless `force`. Without
//     force the final rename refuses a path that appeared meanwhile (RENAME_NOREPLACE), so two
//     workers can never both win one name. Once a stop was requested (Ctrl-C, SIGTERM) `force`
//     replaces nothing more: the partial results of a stopped run never replace an old file.
//
// Errors: UsageError (exit 2) from claim; OutputError (speech_audio.h's base, here) from
// OutputFile naming the path and the reason.
// Threads: claim and protect [main thread] before the workers start; OutputFile and commit
// [any thread], one thread per OutputFile.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kestrawl::tools {

class OutputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A command line that cannot work, found before anything is read: exit 2.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
  auto operator<=>(const FileIdentity&) const = default;
};

// The identity of the file at `path` after links; none when there is no such file.
std::optional<FileIdentity> identityOf(const std::string& path);

class OutputFiles {
 public:
  explicit OutputFiles(bool force) : force_(force) {}

  bool force() const { return force_; }

  // A file the run reads, described by `role` ("an input", "the model", ...). Missing files
  // and standard input ("-") are ignored.
  void protect(const std::string& path, const std::string& role);

  // An output whose path is known before the analysis. `what` names the option ("-o", "--plot").
  void claim(const std::string& path, const std::string& what, bool replace = false);

  // The check claim() makes against files that exist, for an output named only during the run.
  void checkTarget(const std::string& path, const std::string& what, bool replace) const;

  // The key two outputs collide on: the absolute path, its existing folders resolved.
  static std::string pathKey(const std::string& path);

 private:
  friend class OutputFile;
  // Records `path` as written by this run; an OutputError when it already was.
  void markWritten(const std::string& path);

  bool force_;
  std::map<FileIdentity, std::string> protected_;  // identity -> "an input 'x.wav'"
  std::map<std::string, std::string> claimed_;     // pathKey -> what claimed it
  mutable std::mutex mutex_;                       // guards written_
  std::set<std::string> written_;                  // pathKeys renamed into place
};

class OutputFile {
 public:
  // Creates the temporary file beside `path`; OutputError when it cannot. `replace`: as claim's.
  OutputFile(OutputFiles& files, std::string path, std::string what, bool replace = false);
  ~OutputFile();  // abandons the temporary file unless committed
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  const std::string& path() const { return path_; }
  int fd() const { return fd_; }  // for writers that take a descriptor (libsndfile)

  void write(std::string_view bytes);
  // Makes the file complete on disk and renames it over `path`.
  void commit();

 private:
  OutputFiles& files_;
  std::string path_;
  std::string what_;
  bool replace_;
  std::string temporary_;
  int fd_ = -1;
  bool committed_ = false;
};

// Writes `text` to `path` under the rule in one go.
void writeOutputFile(OutputFiles& files, const std::string& path, const std::string& what, const std::string& text);

}  // namespace kestrawl::tools
