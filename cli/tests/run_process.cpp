/*
 * Starts a program with its three standard streams on pipes and collects what it writes and how it
 * ends. Both entry points go through spawnWithPipes: runProcess does the whole exchange in one
 * call, while LiveProcess keeps the process id and pipe ends as members, so a test can act between
 * start and finish. A descriptor of -1 means closed throughout; poll skips such entries, which
 * lets the loops run until both outputs are closed. Only then is the child waited for, so a child
 * blocked on a full output pipe cannot stall the wait.
 */
#include "run_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace kestrawl::testing {

namespace {

// Has no destructor: whoever creates one closes both ends.
struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    // Close-on-exec keeps the parent's ends out of the child. A child holding a copy of its own
    // input's write end would never see end of input.
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    read = fds[0];
    write = fds[1];
  }
};

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Follows the shell convention: a child killed by SIGKILL (9) gives 137.
int exitCodeOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// Appends what the ready ends among fds[0] (`out`) and fds[1] (`err`) hold to `result`, and
// closes an end that has reached its end.
void drainReady(const pollfd* fds, int& out, int& err, ProcessResult& result) {
  // One read per ready end and call; poll has reported it ready, so the read does not block. A
  // closed end has revents 0 and is skipped.
  for (int i = 0; i < 2; ++i) {
    if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    char buffer[65536];
    const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
    if (n > 0) {
      (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      // An interrupted read leaves the end open for the next poll round.
      closeFd(i == 0 ? out : err);
    }
  }
}

// The three ends of a started child's standard streams that stay with the parent.
struct ChildPipes {
  pid_t pid = 0;
  int in = -1, out = -1, err = -1;
};

// Starts `program` with `args`, its standard input, output and error on pipes.
ChildPipes spawnWithPipes(const std::string& program, const std::vector<std::string>& args) {
  // A child that exits before reading all of its input must fail the write, not kill the test.
  ::signal(SIGPIPE, SIG_IGN);
  Pipe in, out, err;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.read, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out.write, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.write, STDERR_FILENO);

  std::vector<std::string> argvStrings{program};
  argvStrings.insert(argvStrings.end(), args.begin(), args.end());
  // These pointers refer into argvStrings, which must be complete before they are taken and
  // outlive the spawn.
  std::vector<char*> argv;
  for (auto& a : argvStrings) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its copies of the child's ends: while it held a write end of an output
  // pipe, reading that pipe would never reach the end.
  closeFd(in.read);
  closeFd(out.write);
  closeFd(err.write);
  // posix_spawn returns the error number itself, hence strerror(spawned) and not errno.
  if (spawned != 0) {
    closeFd(in.write);
    closeFd(out.read);
    closeFd(err.read);
    throw std::runtime_error("cannot start " + program + ": " + std::strerror(spawned));
  }
  return {pid, in.write, out.read, err.read};
}

}  // namespace

ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args, const std::string& input) {
  ChildPipes child = spawnWithPipes(program, args);

  // Feed standard input while draining both outputs, so that no pipe fills up and stalls.
  ProcessResult result;
  std::size_t written = 0;
  if (input.empty()) closeFd(child.in);
  // A blocking write of a large input would wait for the child to read it all, while the child may
  // be waiting for its output to be drained.
  if (child.in >= 0) ::fcntl(child.in, F_SETFL, O_NONBLOCK);
  while (child.out >= 0 || child.err >= 0) {
    pollfd fds[3] = {{child.out, POLLIN, 0}, {child.err, POLLIN, 0}, {child.in, POLLOUT, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (child.in >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      // Writes may be partial: if 65536 of 100000 bytes fit, the next round offers the remaining
      // 34464.
      const ssize_t n = ::write(child.in, input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      if (n < 0 && errno != EAGAIN && errno != EINTR) written = input.size();  // the child stopped reading
      // Closing is what tells the child that its input has ended.
      if (written == input.size()) closeFd(child.in);
    }
    drainReady(fds, child.out, child.err, result);
  }
  closeFd(child.in);
  int status = 0;
  while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exitCode = exitCodeOf(status);
  return result;
}

LiveProcess::LiveProcess(const std::string& program, const std::vector<std::string>& args) {
  const ChildPipes child = spawnWithPipes(program, args);
  pid_ = child.pid;
  in_ = child.in;
  out_ = child.out;
  err_ = child.err;
}

LiveProcess::~LiveProcess() {
  // After finish() the id is already reaped and could belong to another process, so it must not be
  // signalled. Otherwise the wait after the kill leaves no zombie.
  if (pid_ > 0 && !finished_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  closeInput();
  closeOutput();
  closeFd(err_);
}

bool LiveProcess::write(const std::string& bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(in_, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    written += static_cast<std::size_t>(n);
  }
  return true;
}

void LiveProcess::waitUntilInputRead() {
  // FIONREAD on either end of a pipe counts the bytes in it.
  for (;;) {
    int pending = 0;
    // A closed input makes ioctl fail, which also ends the wait.
    if (::ioctl(in_, FIONREAD, &pending) != 0 || pending == 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::optional<std::string> LiveProcess::readLine() {
  for (;;) {
    // One read can bring several lines or part of one. With "a\nb" buffered this returns "a" and
    // keeps "b" for the next call, or for finish() if no newline follows.
    if (const auto newline = outBuffer_.find('\n'); newline != std::string::npos) {
      std::string line = outBuffer_.substr(0, newline);
      outBuffer_.erase(0, newline + 1);
      return line;
    }
    char buffer[4096];
    const ssize_t n = out_ >= 0 ? ::read(out_, buffer, sizeof buffer) : 0;
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    outBuffer_.append(buffer, static_cast<std::size_t>(n));
  }
}

void LiveProcess::signal(int signal) { ::kill(pid_, signal); }
void LiveProcess::closeInput() { closeFd(in_); }
void LiveProcess::closeOutput() {
  closeFd(out_);
  outBuffer_.clear();
}

ProcessResult LiveProcess::finish() {
  ProcessResult result;
  // Output that readLine read ahead but did not return comes first, keeping the byte order.
  result.out = outBuffer_;
  outBuffer_.clear();
  while (out_ >= 0 || err_ >= 0) {
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    drainReady(fds, out_, err_, result);
  }
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  finished_ = true;
  result.exitCode = exitCodeOf(status);
  return result;
}

}  // namespace kestrawl::testing
