/*
 * Holds the first stop request in an atomic and makes a pipe readable, so a thread waiting in poll
 * wakes too. Nothing here drains the byte, so the descriptor stays readable afterwards.
 */
#include "stop_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

namespace kestrawl::tools::stop_signals {

namespace {

std::atomic<int> stopSignal{0};
int wakeRead = -1;
int wakeWrite = -1;
static_assert(std::atomic<int>::is_always_lock_free, "used from a signal handler");

void onSignal(int signal) {
  // The write in requestStop() may change errno, which the interrupted code may be about to read.
  const int savedErrno = errno;
  requestStop(signal);
  errno = savedErrno;
}

}  // namespace

void install() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
  // Set before the handlers go in, so a signal they catch finds the pipe.
  wakeRead = fds[0];
  wakeWrite = fds[1];
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a read the signal interrupts returns. SA_RESETHAND: the next one is fatal.
  action.sa_flags = SA_RESETHAND;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

bool requested() { return stopSignal.load(std::memory_order_acquire) != 0; }
int signal() { return stopSignal.load(std::memory_order_acquire); }
int wakeFd() { return wakeRead; }

void requestStop(int signal) {
  int none = 0;
  // Succeeds only from 0: a later request neither replaces the signal nor writes again.
  if (!stopSignal.compare_exchange_strong(none, signal, std::memory_order_acq_rel)) return;
  if (wakeWrite >= 0) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(wakeWrite, &byte, 1);
  }
}

}  // namespace kestrawl::tools::stop_signals
