#include "output_files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <vector>

#include "stop_signals.h"

namespace kestrawl::tools {

namespace fs = std::filesystem;

namespace {

std::string inQuotes(const std::string& path) { return "'" + path + "'"; }

std::string systemError(const std::string& path, int error) {
  return "cannot write " + inQuotes(path) + ": " + std::strerror(error);
}

// The permissions a new file gets from open(2): 0666 less the umask, read once.
mode_t newFileMode() {
  static const mode_t mode = [] {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return static_cast<mode_t>(0666 & ~mask);
  }();
  return mode;
}

}  // namespace

std::optional<FileIdentity> identityOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino};
}

std::string OutputFiles::pathKey(const std::string& path) {
  std::error_code error;
  const fs::path absolute = fs::absolute(path, error);
  if (error) return path;
  const fs::path folder = fs::weakly_canonical(absolute.parent_path(), error);
  if (error) return absolute.lexically_normal().string();
  return (folder / absolute.filename()).lexically_normal().string();
}

void OutputFiles::protect(const std::string& path, const std::string& role) {
  if (path.empty() || path == "-") return;
  if (const auto identity = identityOf(path)) protected_.try_emplace(*identity, role + " " + inQuotes(path));
}

void OutputFiles::checkTarget(const std::string& path, const std::string& what, bool replace) const {
  struct stat link {};
  if (::lstat(path.c_str(), &link) != 0) return;  // nothing there yet
  if (const auto identity = identityOf(path)) {
    if (const auto found = protected_.find(*identity); found != protected_.end()) {
      throw OutputError(what + " " + inQuotes(path) + " is " + found->second + " of this run; it is never overwritten");
    }
  }
  if (S_ISDIR(link.st_mode)) throw OutputError(what + " " + inQuotes(path) + " is a folder");
  if (replace || force_) return;
  if (S_ISLNK(link.st_mode)) {
    throw OutputError(what + " " + inQuotes(path) + " exists, as a link (--force replaces the link, never its target)");
  }
  throw OutputError(what + " " + inQuotes(path) + " exists (--force overwrites it)");
}

void OutputFiles::claim(const std::string& path, const std::string& what, bool replace) {
  try {
    checkTarget(path, what, replace);
  } catch (const OutputError& e) {
    throw UsageError(e.what());
  }
  const auto [at, added] = claimed_.try_emplace(pathKey(path), what + " " + inQuotes(path));
  if (!added) throw UsageError(at->second + " and " + what + " " + inQuotes(path) + " would write the same file");
}

void OutputFiles::markWritten(const std::string& path) {
  const std::lock_guard lock(mutex_);
  if (!written_.insert(pathKey(path)).second) {
    throw OutputError("two outputs of this run would write " + inQuotes(path) + "; the first one is kept");
  }
}

OutputFile::OutputFile(OutputFiles& files, std::string path, std::string what, bool replace)
    : files_(files), path_(std::move(path)), what_(std::move(what)), replace_(replace) {
  files_.checkTarget(path_, what_, replace_);
  const fs::path target(path_);
  const std::string name = target.filename().string();
  if (name.empty() || name == "." || name == "..") throw OutputError(what_ + " " + inQuotes(path_) + " names no file");
  // Hidden (so -r never takes it for an input) and unique, in the target's folder so the rename
  // stays on one file system.
  std::string pattern = (target.parent_path() / ("." + name + ".partial-XXXXXX")).string();
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  // mkostemp opens with O_CREAT | O_EXCL: it never follows a link planted at its name.
  fd_ = ::mkostemp(buffer.data(), O_CLOEXEC | O_NOFOLLOW);
  if (fd_ < 0) throw OutputError(systemError(path_, errno));
  temporary_ = buffer.data();
  struct stat old {};
  const mode_t mode = ::stat(path_.c_str(), &old) == 0 && S_ISREG(old.st_mode) ? (old.st_mode & 07777) : newFileMode();
  ::fchmod(fd_, mode);
}

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_ && !temporary_.empty()) ::unlink(temporary_.c_str());
}

void OutputFile::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw OutputError(systemError(path_, errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void OutputFile::commit() {
  // A full disk or a quota can show only here, on file systems that allocate late.
  if (::fdatasync(fd_) != 0 && errno != EINVAL && errno != EROFS) throw OutputError(systemError(path_, errno));
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) throw OutputError(systemError(path_, errno));
  // After a stop request --force no longer replaces: the results of an interrupted input are
  // partial, and an old file of a whole run is worth more than them. -o still writes the report
  // of what was heard, as it does to standard output.
  const bool force = files_.force() && !stop_signals::requested();
  if (!replace_ && !force) {
    struct stat link {};
    if (::lstat(path_.c_str(), &link) == 0) {
      throw OutputError(what_ + " " + inQuotes(path_) +
                        (files_.force() ? " is kept: the run was stopped, so --force replaces nothing"
                                        : " exists (--force overwrites it)"));
    }
  }
  files_.checkTarget(path_, what_, replace_ || force);
  files_.markWritten(path_);
  if (replace_ || force) {
    if (::rename(temporary_.c_str(), path_.c_str()) != 0) throw OutputError(systemError(path_, errno));
  } else if (::renameat2(AT_FDCWD, temporary_.c_str(), AT_FDCWD, path_.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST) throw OutputError(what_ + " " + inQuotes(path_) + " exists (--force overwrites it)");
    if (errno != EINVAL && errno != ENOSYS) throw OutputError(systemError(path_, errno));
    // A file system without RENAME_NOREPLACE: link(2) refuses an existing name just as well.
    if (::link(temporary_.c_str(), path_.c_str()) != 0) {
      if (errno == EEXIST) throw OutputError(what_ + " " + inQuotes(path_) + " exists (--force overwrites it)");
      throw OutputError(systemError(path_, errno));
    }
    ::unlink(temporary_.c_str());
  }
  committed_ = true;
}

void writeOutputFile(OutputFiles& files, const std::string& path, const std::string& what, const std::string& text) {
  OutputFile file(files, path, what);
  file.write(text);
  file.commit();
}

}  // namespace kestrawl::tools
