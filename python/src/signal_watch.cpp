#include "signal_watch.h"

#include <pybind11/pybind11.h>

#include "fork_gate.h"
#include "gil_hand_over.h"

namespace py = pybind11;

namespace kestrawl::python {

namespace {

// Whether this is Python's main thread, where signal handlers run (after a fork, the thread that
// forked). [GIL held]
bool onMainThread() {
  const py::object mainThread = py::module_::import("threading").attr("main_thread")();
  return mainThread.attr("ident").cast<unsigned long>() == PyThread_get_thread_ident();
}

}  // namespace

SignalWatch::SignalWatch()
    : watching_(onMainThread()),
      caller_(std::this_thread::get_id()),
      next_(std::chrono::steady_clock::now() + kInterval) {}

bool SignalWatch::operator()() {
  ForkGate::yield();
  if (raised() || !watching_ || std::this_thread::get_id() != caller_) return raised();
  const auto now = std::chrono::steady_clock::now();
  if (now < next_) return false;
  {
    // Outside the gate while it waits for the GIL: a thread that forks holds the GIL.
    const ForkGate::Outside outside;
    gil::reacquire(PyGILState_GetThisThreadState());
    const bool handlerRaised = PyErr_CheckSignals() != 0;
    gil::release();
    if (handlerRaised) raised_.store(true, std::memory_order_release);
  }
  next_ = std::chrono::steady_clock::now() + kInterval;
  return raised();
}

}  // namespace kestrawl::python
