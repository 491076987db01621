// The inputs of a kestrawl-vad run: the arguments, folders among them (with -r), and the lines of
// --files-from.
//
//   - A file argument is taken as it is, whatever its name ("-" is standard input).
//   - A folder is refused without `recursive`; with it, every regular file below it (hidden
//     entries and folders left out) whose extension libsndfile reads (audioExtensions()) is taken,
//     in byte order of the paths, so runs are repeatable. Each folder is read once, known by its
//     device and inode: symbolic links to folders and files are followed, but a folder or file
//     reached by several paths is taken by its own path (or its first link, in path order) alone,
//     and a link back to a folder above it (`self -> .`, `up -> ..`) is a loop, reported in
//     `warnings` and not followed. Hard links are files of their own names, each taken.
//   - --files-from names a file (or "-", standard input) with one path a line; a trailing '\r' is
//     dropped, blank lines and lines whose first non-blank character is '#' are skipped, and each
//     other line is then handled as an argument, as it is (spaces inside and around kept). A NUL
//     byte in a line is refused: no path can hold one. The list is read up to kMaxFileListBytes.
//
// Errors: std::runtime_error naming the folder or the list that cannot be used.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kestrawl::tools {

const std::vector<std::string>& audioExtensions();

// `listText` is the content of --files-from (empty when not given); `warnings`, when given,
// gets a line for each link loop a walk left out.
std::vector<std::string> expandInputs(const std::vector<std::string>& arguments, const std::string& listText,
                                      bool recursive, std::vector<std::string>* warnings = nullptr);

inline constexpr std::size_t kMaxFileListBytes = 16u << 20;   // 16 MiB: some 100 000 paths
inline constexpr std::size_t kMaxReferenceBytes = 64u << 20;  // 64 MiB of labels

// The content of the file at `path` ("-": standard input), `what` naming it in errors
// ("the list of files"); std::runtime_error when it cannot be read or holds more than `limit`
// bytes, read no further than that.
std::string readBoundedFile(const std::string& path, std::size_t limit, const std::string& what);

// The content of the --files-from file (std::runtime_error when it cannot be read).
std::string readFileList(const std::string& path);

}  // namespace kestrawl::tools
