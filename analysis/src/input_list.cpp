#include "input_list.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>
#include <sstream>
#include <stdexcept>

namespace kestrawl::tools {

namespace fs = std::filesystem;

namespace {

bool isAudioName(const std::string& name) {
  std::string ext = fs::path(name).extension().string();
  if (ext.empty()) return false;
  ext.erase(0, 1);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto& known = audioExtensions();
  return std::find(known.begin(), known.end(), ext) != known.end();
}

bool hidden(const std::string& name) { return !name.empty() && name[0] == '.'; }

struct Identity {
  dev_t device = 0;
  ino_t inode = 0;
  auto operator<=>(const Identity&) const = default;
};

Identity identity(const struct stat& st) { return {st.st_dev, st.st_ino}; }

// One walk of a folder given with -r. Real folders come first, links after them, so that a
// folder reachable both ways is listed by its own path, and each folder is read once, by its
// device and inode, however many links lead to it. A link to the folder it lies in or to one
// above it (`self -> .`, `up -> ..`, `top -> /`) is a loop: it is reported and not followed (a
// walk that followed it would read its own top again, or all of what holds it).
class FolderWalk {
 public:
  FolderWalk(std::vector<std::string>& out, std::vector<std::string>* warnings) : out_(out), warnings_(warnings) {}

  void run(const std::string& folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) fail(folder, errno);
    visited_.insert(identity(st));
    read(folder, {identity(st)});
    // Links to folders, in path order, each followed once; what they lead to may hold more.
    while (!linkedFolders_.empty()) {
      std::sort(linkedFolders_.begin(), linkedFolders_.end(),
                [](const Pending& a, const Pending& b) { return a.path < b.path; });
      std::vector<Pending> pending;
      pending.swap(linkedFolders_);
      for (Pending& link : pending) {
        if (holds(link.target, fs::path(link.path).parent_path())) {
          if (warnings_)
            warnings_->push_back("'" + link.path + "' is a link to a folder that holds it (a loop); not followed");
          continue;
        }
        if (!visited_.insert(link.target).second) continue;  // read already, by another path
        read(link.path, {link.target});
      }
    }
    // A file reached through a link is taken once, and not at all when its own path is taken.
    std::sort(linkedFiles_.begin(), linkedFiles_.end(),
              [](const std::pair<std::string, Identity>& a, const std::pair<std::string, Identity>& b) {
                return a.first < b.first;
              });
    for (const auto& [path, target] : linkedFiles_)
      if (files_.insert(target).second) found_.push_back(path);
    std::sort(found_.begin(), found_.end());
    out_.insert(out_.end(), found_.begin(), found_.end());
  }

 private:
  struct Pending {
    std::string path;
    Identity target;
  };

  // Whether `folder` is `target` or lies below it, on the file system (links resolved).
  static bool holds(const Identity& target, const fs::path& folder) {
    std::error_code error;
    fs::path at = fs::canonical(folder.empty() ? fs::path(".") : folder, error);
    if (error) return false;
    for (;;) {
      struct stat st {};
      if (::stat(at.c_str(), &st) == 0 && identity(st) == target) return true;
      if (at == at.root_path() || at.empty()) return false;
      at = at.parent_path();
    }
  }

  [[noreturn]] static void fail(const std::string& folder, int error) {
    throw std::runtime_error("cannot read the folder '" + folder + "': " + std::strerror(error));
  }

  void read(const std::string& folder, const std::vector<Identity>& ancestors) {
    std::vector<std::string> names;
    {
      DIR* dir = ::opendir(folder.c_str());
      if (!dir) fail(folder, errno);
      errno = 0;
      while (const dirent* entry = ::readdir(dir)) {
        if (!hidden(entry->d_name)) names.emplace_back(entry->d_name);
        errno = 0;
      }
      const int error = errno;
      ::closedir(dir);
      if (error != 0) fail(folder, error);
    }
    std::sort(names.begin(), names.end());
    const std::string prefix = folder.empty() || folder.back() == '/' ? folder : folder + "/";
    for (const std::string& name : names) {
      const std::string path = prefix + name;
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) continue;  // gone meanwhile
      if (S_ISLNK(st.st_mode)) {
        if (::stat(path.c_str(), &st) != 0) continue;  // a dangling link
        if (S_ISDIR(st.st_mode)) {
          linkedFolders_.push_back({path, identity(st)});
        } else if (S_ISREG(st.st_mode) && isAudioName(name)) {
          linkedFiles_.emplace_back(path, identity(st));
        }
      } else if (S_ISDIR(st.st_mode)) {
        const Identity id = identity(st);
        if (std::find(ancestors.begin(), ancestors.end(), id) != ancestors.end()) {
          // A folder mounted inside itself (a bind mount): a loop as much as a link.
          if (warnings_) warnings_->push_back("'" + path + "' is a folder above itself (a loop); not followed");
          continue;
        }
        if (!visited_.insert(id).second) continue;
        std::vector<Identity> below = ancestors;
        below.push_back(id);
        read(path, below);
      } else if (S_ISREG(st.st_mode) && isAudioName(name)) {
        files_.insert(identity(st));
        found_.push_back(path);
      }
    }
  }

  std::vector<std::string>& out_;
  std::vector<std::string>* warnings_;
  std::set<Identity> visited_;  // folders read
  std::set<Identity> files_;    // files taken
  std::vector<std::string> found_;
  std::vector<Pending> linkedFolders_;
  std::vector<std::pair<std::string, Identity>> linkedFiles_;
};

}  // namespace

const std::vector<std::string>& audioExtensions() {
  static const std::vector<std::string> extensions{"wav",  "wave", "flac", "ogg", "oga", "opus", "mp3",  "aif",
                                                   "aiff", "aifc", "au",   "snd", "caf", "w64",  "rf64", "voc"};
  return extensions;
}

std::vector<std::string> expandInputs(const std::vector<std::string>& arguments, const std::string& listText,
                                      bool recursive, std::vector<std::string>* warnings) {
  std::vector<std::string> candidates = arguments;
  std::istringstream in(listText);
  std::size_t number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find('\0') != std::string::npos) {
      throw std::runtime_error("line " + std::to_string(number) +
                               " of the list of files holds a NUL byte, which no "
                               "path can hold");
    }
    const std::size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') continue;
    candidates.push_back(line);
  }
  std::vector<std::string> inputs;
  for (const std::string& candidate : candidates) {
    std::error_code error;
    if (candidate != "-" && fs::is_directory(candidate, error)) {
      if (!recursive) throw std::runtime_error("'" + candidate + "' is a directory: -r reads the audio files in it");
      FolderWalk(inputs, warnings).run(candidate);
    } else {
      inputs.push_back(candidate);
    }
  }
  return inputs;
}

std::string readBoundedFile(const std::string& path, std::size_t limit, const std::string& what) {
  const std::string name = path == "-" ? std::string("standard input") : "'" + path + "'";
  std::ifstream file;
  if (path != "-") {
    file.open(path, std::ios::binary);
    if (!file) throw std::runtime_error("cannot read " + what + " " + name + ": " + std::strerror(errno));
  }
  std::istream& in = path == "-" ? std::cin : file;
  std::string text;
  char buffer[65536];
  while (in) {
    in.read(buffer, sizeof buffer);
    text.append(buffer, static_cast<std::size_t>(in.gcount()));
    if (text.size() > limit) {
      throw std::runtime_error(what + " " + name + " is larger than " + std::to_string(limit >> 20) +
                               " MiB, more than any such file holds");
    }
  }
  if (in.bad()) throw std::runtime_error("cannot read " + what + " " + name);
  return text;
}

std::string readFileList(const std::string& path) {
  return readBoundedFile(path, kMaxFileListBytes, "the list of files");
}

}  // namespace kestrawl::tools
