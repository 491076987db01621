#include "input_list.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace kestrawl::tools {

namespace fs = std::filesystem;

namespace {

bool isAudioName(const fs::path& path) {
  std::string ext = path.extension().string();
  if (ext.empty()) return false;
  ext.erase(0, 1);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto& known = audioExtensions();
  return std::find(known.begin(), known.end(), ext) != known.end();
}

bool hidden(const fs::path& path) {
  const std::string name = path.filename().string();
  return !name.empty() && name[0] == '.';
}

void addFolder(const std::string& folder, std::vector<std::string>& out) {
  std::vector<std::string> found;
  std::error_code error;
  fs::recursive_directory_iterator it(folder, fs::directory_options::follow_directory_symlink, error);
  if (error) throw std::runtime_error("cannot read the folder '" + folder + "': " + error.message());
  for (const fs::recursive_directory_iterator end; it != end; it.increment(error)) {
    if (error) throw std::runtime_error("cannot read the folder '" + folder + "': " + error.message());
    if (hidden(it->path())) {
      if (it->is_directory(error)) it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file(error) && isAudioName(it->path())) found.push_back(it->path().string());
  }
  std::sort(found.begin(), found.end());
  out.insert(out.end(), found.begin(), found.end());
}

}  // namespace

const std::vector<std::string>& audioExtensions() {
  static const std::vector<std::string> extensions{"wav",  "wave", "flac", "ogg", "oga", "opus", "mp3",  "aif",
                                                   "aiff", "aifc", "au",   "snd", "caf", "w64",  "rf64", "voc"};
  return extensions;
}

std::vector<std::string> expandInputs(const std::vector<std::string>& arguments, const std::string& listText,
                                      bool recursive) {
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
      addFolder(candidate, inputs);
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
