// Runs a program to its end with the given arguments and standard input, capturing its standard
// output and standard error separately: how the end-to-end tests drive kestrawl-vad.
#pragma once

#include <string>
#include <vector>

namespace kestrawl::testing {

struct ProcessResult {
  int exitCode = -1;  // the exit status, or 128 + the signal that ended it
  std::string out;
  std::string err;
};

// std::runtime_error when the program cannot be started.
ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::string& input = {});

}  // namespace kestrawl::testing
