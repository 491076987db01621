// The inputs of a kestrawl-vad run: the arguments, folders among them (with -r), and the lines of
// --files-from.
//
//   - A file argument is taken as it is, whatever its name ("-" is standard input).
//   - A folder is refused without `recursive`; with it, every regular file below it (symbolic
//     links followed, hidden entries and folders left out) whose extension libsndfile reads
//     (audioExtensions()) is taken, in byte order of the paths, so runs are repeatable.
//   - --files-from names a file (or "-", standard input) with one path a line; empty lines are
//     skipped, a trailing '\r' is dropped, and each path is then handled as an argument.
//
// Errors: std::runtime_error naming the folder or the list that cannot be used.
#pragma once

#include <string>
#include <vector>

namespace kestrawl::tools {

const std::vector<std::string>& audioExtensions();

// `listText` is the content of --files-from (empty when not given).
std::vector<std::string> expandInputs(const std::vector<std::string>& arguments, const std::string& listText,
                                      bool recursive);

// The content of the --files-from file (std::runtime_error when it cannot be read).
std::string readFileList(const std::string& path);

}  // namespace kestrawl::tools
