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
//   - `replace` outputs (-o) write where a shell redirection would: links are followed, and a
//     link to a regular file has its target replaced as above (the link stays); a FIFO, a
//     character device, a socket, or a descriptor of this process (/dev/stdout, /proc/self/fd/N)
//     is opened and written in place, as it happens, like standard output. A block device is
//     refused. The refusal of files the run reads applies to what the links lead to.
//   - Every other output refuses an existing path (a dangling link included) unless `force`,
//     which replaces the link itself, never its target. Without force the final rename refuses a
//     path that appeared meanwhile (RENAME_NOREPLACE), so two workers can never both win one
//     name. Once a stop was requested (Ctrl-C, SIGTERM) `force` replaces nothing more: the
//     partial results of a stopped run never replace an old file.
//   - Temporary names fit any legal name: `.NAME.partial-HOST-PID-START-XXXXXX` (HOST a hash of
//     the host name, START the creating process's start time), NAME shortened as far as the
//     folder's name limit needs. The first output a run writes into a folder removes the
//     temporary files there whose creating process, on this host, is gone (a killed run's).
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

// An output written in place (a pipe, a FIFO) whose reader went away: a stop, as a closed
// standard output is, not a failure to report.
class OutputClosed : public OutputError {
 public:
  using OutputError::OutputError;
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

// Where a replace output (-o) named `path` writes, as a shell redirection would.
struct OutputTarget {
  enum class Kind {
    File,        // a regular file (or none yet) at `path`, links resolved: replaced whole
    InPlace,     // a FIFO, a character device, a socket, a foreign /proc descriptor: opened at `path`
    Descriptor,  // a descriptor of this process (/dev/stdout, /proc/self/fd/N): `descriptor`
  };
  Kind kind = Kind::File;
  std::string path;
  int descriptor = -1;
};
// OutputError for a block device, or more links than the system follows.
OutputTarget resolveOutputTarget(const std::string& path, const std::string& what);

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
  // The refusal of a file the run reads, for the file `identity` names.
  void checkProtected(const std::optional<FileIdentity>& identity, const std::string& path,
                      const std::string& what) const;
  // Removes, once per folder and process, the temporary files there of processes that are gone.
  void sweepFolder(const std::string& folder);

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

  const std::string& path() const { return path_; }  // as given
  int fd() const { return fd_; }                     // for writers that take a descriptor (libsndfile)
  // Written as it happens, with nothing to put in place at the end (replace outputs only).
  bool inPlace() const { return temporary_.empty(); }

  // OutputClosed when an output written in place lost its reader (EPIPE).
  void write(std::string_view bytes);
  // Makes the file complete on disk and renames it over its target; closes one written in place.
  void commit();

 private:
  void createTemporary();

  OutputFiles& files_;
  std::string path_;
  std::string what_;
  bool replace_;
  std::string target_;  // the path renamed over: path_, or for -o where its links lead
  std::string temporary_;
  int fd_ = -1;
  bool committed_ = false;
};

// Writes `text` to `path` under the rule in one go.
void writeOutputFile(OutputFiles& files, const std::string& path, const std::string& what, const std::string& text);

}  // namespace kestrawl::tools
