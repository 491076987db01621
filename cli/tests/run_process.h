// Runs a program to its end with the given arguments and standard input, capturing its standard
// output and standard error separately: how the end-to-end tests drive kestrawl-vad. LiveProcess
// keeps it running for tests that act on it midway.
#pragma once

#include <optional>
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

// A program left running with pipes on its standard streams, for the tests that act on it while it
// runs: feed part of a stream, wait until it has read it, send a signal, close a pipe.
class LiveProcess {
 public:
  // std::runtime_error when the program cannot be started.
  LiveProcess(const std::string& program, const std::vector<std::string>& args);
  ~LiveProcess();  // a program still running is killed
  LiveProcess(const LiveProcess&) = delete;
  LiveProcess& operator=(const LiveProcess&) = delete;

  // Writes all of `bytes` to its standard input; false when it no longer reads it.
  bool write(const std::string& bytes);
  // Returns once the program has taken every byte written from the pipe.
  void waitUntilInputRead();
  // The next line of its standard output without the newline; nothing at the end of it.
  std::optional<std::string> readLine();
  void signal(int signal);
  void closeInput();
  void closeOutput();
  // Waits for the program's end, reading the rest of its output; the input stays as it is.
  ProcessResult finish();

 private:
  int pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string outBuffer_;
  bool finished_ = false;
};

}  // namespace kestrawl::testing
