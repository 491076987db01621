#include "output_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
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

std::string folderOf(const std::string& path) {
  const std::string folder = fs::path(path).parent_path().string();
  return folder.empty() ? std::string(".") : folder;
}

// --- Where -o writes -------------------------------------------------------------------------

std::optional<FileIdentity> folderIdentity(const char* path) {
  struct stat st {};
  if (::stat(path, &st) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino};
}

// The descriptor `path` names when it is an entry of this process's descriptor folder
// (/proc/self/fd/N, /dev/fd/N, /proc/<own pid>/fd/N, /proc/thread-self/fd/N), or -1.
int ownDescriptor(const std::string& path) {
  const fs::path entry(path);
  const std::string name = entry.filename().string();
  if (name.empty() || name.size() > 9 || name.find_first_not_of("0123456789") != std::string::npos) return -1;
  const auto folder = folderIdentity(folderOf(path).c_str());
  if (!folder) return -1;
  for (const char* own : {"/proc/self/fd", "/proc/thread-self/fd"}) {
    if (folderIdentity(own) == folder) return std::stoi(name);
  }
  return -1;
}

bool onProcfs(const std::string& path) {
  struct statfs fs {};
  return ::statfs(folderOf(path).c_str(), &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

// --- Temporary names -----------------------------------------------------------------------

// FNV-1a of the host name, so that a run only ever judges the temporary files of its own host.
const std::string& hostTag() {
  static const std::string tag = [] {
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    std::uint32_t hash = 2166136261u;
    for (const char* c = host; *c; ++c) hash = (hash ^ static_cast<unsigned char>(*c)) * 16777619u;
    char text[9];
    std::snprintf(text, sizeof text, "%08x", hash);
    return std::string(text);
  }();
  return tag;
}

// A process's start time in clock ticks since boot (/proc/PID/stat, field 22): with the pid it
// names one process, also after its pid is reused. None when it cannot be read.
std::optional<unsigned long long> startTicks(long pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t comm = text.rfind(')');
  if (comm == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(comm + 1));
  std::string field;
  for (int index = 3; index <= 22 && fields >> field; ++index) {
    if (index == 22) {
      try {
        return std::stoull(field);
      } catch (const std::exception&) {
        return std::nullopt;
      }
    }
  }
  return std::nullopt;
}

constexpr const char* kPartialMark = ".partial-";

// "partial-HOST-PID-START-" for this process. Made for each file, never kept: a forked child
// (the Python module's) is another process, whose files must not name its parent.
std::string ownTag() {
  const long pid = ::getpid();
  return kPartialMark + hostTag() + "-" + std::to_string(pid) + "-" + std::to_string(startTicks(pid).value_or(0)) + "-";
}

// Cuts `name` to at most `bytes`, not inside a UTF-8 sequence.
std::string shortened(const std::string& name, std::size_t bytes) {
  if (name.size() <= bytes) return name;
  std::size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  return name.substr(0, end);
}

std::size_t nameMax(const std::string& folder) {
  const long limit = ::pathconf(folder.c_str(), _PC_NAME_MAX);
  return limit > 0 ? static_cast<std::size_t>(limit) : NAME_MAX;
}

// Whether the temporary file `name` was made on this host by a process that is gone.
bool stale(const std::string& name) {
  const std::size_t mark = name.rfind(kPartialMark);
  if (name.empty() || name[0] != '.' || mark == std::string::npos) return false;
  const std::string rest = name.substr(mark + std::strlen(kPartialMark));  // HOST-PID-START-XXXXXX
  const std::string& host = hostTag();
  if (rest.compare(0, host.size(), host) != 0 || rest.size() <= host.size() || rest[host.size()] != '-') return false;
  long pid = 0;
  unsigned long long start = 0;
  char suffix[8] = {};
  if (std::sscanf(rest.c_str() + host.size(), "-%ld-%llu-%7s", &pid, &start, suffix) != 3) return false;
  if (std::strlen(suffix) != 6 || pid <= 0) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return true;
  // A process of that pid runs: the same one only when it started at the same time.
  const auto running = startTicks(pid);
  return running && start != 0 && *running != start;
}

}  // namespace

std::optional<FileIdentity> identityOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino};
}

OutputTarget resolveOutputTarget(const std::string& path, const std::string& what) {
  std::string at = path;
  for (int links = 0; links <= 40; ++links) {
    if (const int descriptor = ownDescriptor(at); descriptor >= 0) {
      return {OutputTarget::Kind::Descriptor, at, descriptor};
    }
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) return {OutputTarget::Kind::File, at, -1};  // a new file there
    if (S_ISLNK(st.st_mode)) {
      // A link of /proc (another process's descriptor) leads to an open file, not to a path.
      if (onProcfs(at)) return {OutputTarget::Kind::InPlace, at, -1};
      std::error_code error;
      const fs::path target = fs::read_symlink(at, error);
      if (error) throw OutputError(systemError(path, error.value()));
      at = target.is_absolute() ? target.string() : (fs::path(at).parent_path() / target).string();
      continue;
    }
    if (S_ISBLK(st.st_mode)) throw OutputError(what + " " + inQuotes(path) + " is a block device; it is never written");
    if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISSOCK(st.st_mode)) {
      return {OutputTarget::Kind::InPlace, at, -1};
    }
    return {OutputTarget::Kind::File, at, -1};  // a regular file, or a folder that checkTarget refuses
  }
  throw OutputError(systemError(path, ELOOP));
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

void OutputFiles::checkProtected(const std::optional<FileIdentity>& identity, const std::string& path,
                                 const std::string& what) const {
  if (!identity) return;
  if (const auto found = protected_.find(*identity); found != protected_.end()) {
    throw OutputError(what + " " + inQuotes(path) + " is " + found->second + " of this run; it is never overwritten");
  }
}

void OutputFiles::checkTarget(const std::string& path, const std::string& what, bool replace) const {
  struct stat link {};
  if (::lstat(path.c_str(), &link) != 0) return;  // nothing there yet
  checkProtected(identityOf(path), path, what);
  if (S_ISDIR(link.st_mode)) throw OutputError(what + " " + inQuotes(path) + " is a folder");
  if (replace || force_) return;
  if (S_ISLNK(link.st_mode)) {
    throw OutputError(what + " " + inQuotes(path) + " exists, as a link (--force replaces the link, never its target)");
  }
  throw OutputError(what + " " + inQuotes(path) + " exists (--force overwrites it)");
}

void OutputFiles::claim(const std::string& path, const std::string& what, bool replace) {
  std::string key = path;
  try {
    checkTarget(path, what, replace);
    if (replace) {
      const OutputTarget target = resolveOutputTarget(path, what);
      if (target.kind == OutputTarget::Kind::Descriptor) {
        // Open now, or not at all: a descriptor the run opens later (its own pipes, a library's
        // files) is never the output a caller meant.
        struct stat st {};
        if (::fstat(target.descriptor, &st) != 0) {
          throw OutputError(systemError(path, errno) + " (descriptor " + std::to_string(target.descriptor) +
                            " is not open)");
        }
        checkProtected(FileIdentity{st.st_dev, st.st_ino}, path, what);
      } else {
        checkTarget(target.path, what, true);
      }
      key = target.path;
    }
  } catch (const OutputError& e) {
    throw UsageError(e.what());
  }
  const auto [at, added] = claimed_.try_emplace(pathKey(key), what + " " + inQuotes(path));
  if (!added) throw UsageError(at->second + " and " + what + " " + inQuotes(path) + " would write the same file");
}

void OutputFiles::markWritten(const std::string& path) {
  const std::lock_guard lock(mutex_);
  if (!written_.insert(pathKey(path)).second) {
    throw OutputError("two outputs of this run would write " + inQuotes(path) + "; the first one is kept");
  }
}

void OutputFiles::sweepFolder(const std::string& folder) {
  // Once per folder and process, not per OutputFiles: the Python module makes one for every file
  // it saves, and a folder of many saved clips would be read again for each.
  // Never destroyed: a thread may still be saving while the process's statics go.
  static auto* const sweptMutex = new std::mutex();
  static auto* const swept = new std::set<std::string>();
  {
    const std::lock_guard lock(*sweptMutex);
    if (!swept->insert(pathKey(folder + "/.")).second) return;
  }
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return;  // the temporary file's creation says what is wrong with the folder
  std::vector<std::string> gone;
  while (const dirent* entry = ::readdir(dir)) {
    if (std::strstr(entry->d_name, kPartialMark) && stale(entry->d_name)) gone.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  for (const std::string& name : gone) {
    const std::string path = folder + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(path.c_str());
  }
}

OutputFile::OutputFile(OutputFiles& files, std::string path, std::string what, bool replace)
    : files_(files), path_(std::move(path)), what_(std::move(what)), replace_(replace), target_(path_) {
  files_.checkTarget(path_, what_, replace_);
  if (!replace_) {
    createTemporary();
    return;
  }
  const OutputTarget target = resolveOutputTarget(path_, what_);
  switch (target.kind) {
    case OutputTarget::Kind::File:
      target_ = target.path;
      files_.checkTarget(target_, what_, true);
      createTemporary();
      return;
    case OutputTarget::Kind::Descriptor: {
      fd_ = ::fcntl(target.descriptor, F_DUPFD_CLOEXEC, 3);
      if (fd_ < 0) {
        const int error = errno;
        throw OutputError(systemError(path_, error) + " (descriptor " + std::to_string(target.descriptor) +
                          (error == EBADF ? " is not open)" : ")"));
      }
      const int flags = ::fcntl(fd_, F_GETFL);
      if (flags >= 0 && (flags & O_ACCMODE) == O_RDONLY) {
        throw OutputError(systemError(path_, EBADF) + " (descriptor " + std::to_string(target.descriptor) +
                          " is open for reading only)");
      }
      break;
    }
    case OutputTarget::Kind::InPlace:
      // As a redirection does: a FIFO's open waits for its reader.
      fd_ = ::open(target.path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
      if (fd_ < 0) throw OutputError(systemError(path_, errno));
      break;
  }
  struct stat st {};
  if (::fstat(fd_, &st) == 0) {
    files_.checkProtected(FileIdentity{st.st_dev, st.st_ino}, path_, what_);
    // A regular file reached through another process's /proc descriptor: truncated, as `>` does.
    if (target.kind == OutputTarget::Kind::InPlace && S_ISREG(st.st_mode) && ::ftruncate(fd_, 0) != 0) {
      throw OutputError(systemError(path_, errno));
    }
  }
}

void OutputFile::createTemporary() {
  const fs::path target(target_);
  const std::string name = target.filename().string();
  if (name.empty() || name == "." || name == "..") throw OutputError(what_ + " " + inQuotes(path_) + " names no file");
  const std::string folder = folderOf(target_);
  files_.sweepFolder(folder);
  // Hidden (so -r never takes it for an input) and unique, in the target's folder so the rename
  // stays on one file system; as long as the folder allows, NAME cut to make room for the rest.
  const std::string tail = ownTag() + "XXXXXX";
  const std::size_t limit = nameMax(folder);
  const std::size_t room = limit > tail.size() + 1 ? limit - tail.size() - 1 : 0;
  const std::string pattern = (target.parent_path() / ("." + shortened(name, room) + tail)).string();
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  // mkostemp opens with O_CREAT | O_EXCL: it never follows a link planted at its name.
  fd_ = ::mkostemp(buffer.data(), O_CLOEXEC | O_NOFOLLOW);
  if (fd_ < 0) throw OutputError(systemError(path_, errno));
  temporary_ = buffer.data();
  struct stat old {};
  const mode_t mode =
      ::stat(target_.c_str(), &old) == 0 && S_ISREG(old.st_mode) ? (old.st_mode & 07777) : newFileMode();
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
      if (errno == EPIPE && inPlace()) throw OutputClosed(systemError(path_, errno));
      throw OutputError(systemError(path_, errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void OutputFile::commit() {
  if (inPlace()) {
    const int fd = fd_;
    fd_ = -1;
    committed_ = true;
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) throw OutputError(systemError(path_, errno));
    return;
  }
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
    if (::lstat(target_.c_str(), &link) == 0) {
      throw OutputError(what_ + " " + inQuotes(path_) +
                        (files_.force() ? " is kept: the run was stopped, so --force replaces nothing"
                                        : " exists (--force overwrites it)"));
    }
  }
  files_.checkTarget(target_, what_, replace_ || force);
  files_.markWritten(target_);
  if (replace_ || force) {
    if (::rename(temporary_.c_str(), target_.c_str()) != 0) throw OutputError(systemError(path_, errno));
  } else if (::renameat2(AT_FDCWD, temporary_.c_str(), AT_FDCWD, target_.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST) throw OutputError(what_ + " " + inQuotes(path_) + " exists (--force overwrites it)");
    if (errno != EINVAL && errno != ENOSYS) throw OutputError(systemError(path_, errno));
    // A file system without RENAME_NOREPLACE: link(2) refuses an existing name just as well.
    if (::link(temporary_.c_str(), target_.c_str()) != 0) {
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
