// SignalWatch: Python's signal handlers (Ctrl-C's KeyboardInterrupt) during a long call into the
// engine, which runs with the GIL released.
//
// Why: CPython's C-level handler only notes a signal; the Python handler runs, and raises
// KeyboardInterrupt, once the main thread executes Python code again. A call that keeps the GIL
// released for seconds (an hour of audio, a FIFO with no writer) would keep Ctrl-C waiting.
//
// Main idea: the work calls the watch at each block boundary (and its waits for a stream at least
// every kInterval). On the thread that made the call, and only if that is Python's main thread
// (the only one that runs signal handlers), the watch takes the GIL every kInterval, leaving the
// fork gate meanwhile, and runs the pending handlers (PyErr_CheckSignals). Once one raises, the
// watch answers true from then on: the work stops where it is, as cleanly as at the end of a
// block, and the caller raises the handler's exception (left set on the thread) instead of
// answering. Between two looks it costs a read of the clock. It is also each call's checkpoint
// for the fork gate (ForkGate::yield).
//
// Threads: constructed [GIL held] on the calling thread; called from that thread with the GIL
// released, inside the fork gate; raised() [any thread], for helper threads of the work.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

namespace kestrawl::python {

class SignalWatch {
 public:
  // Ctrl-C reaches Python within about twice this.
  static constexpr std::chrono::milliseconds kInterval{50};

  SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  // Whether the work should stop: a signal handler raised.
  bool operator()();
  bool raised() const { return raised_.load(std::memory_order_acquire); }

 private:
  bool watching_;
  std::thread::id caller_;
  std::chrono::steady_clock::time_point next_;
  std::atomic<bool> raised_{false};
};

}  // namespace kestrawl::python
