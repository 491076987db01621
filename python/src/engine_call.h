// withoutGil: how the module runs a piece of engine work for Python. The GIL is released, the
// work runs inside the fork gate (fork_gate.h) with a SignalWatch (signal_watch.h) to look at
// between blocks, and the GIL is taken back before the result or the error goes to Python.
//
// When a signal handler raised during the work (Ctrl-C: KeyboardInterrupt), that exception is what
// the call raises, whatever the work answered: the work stopped at a block boundary and left
// nothing half done (no file written, the engine as before the call).
//
// The GIL goes and comes back through GilHandOver (gil_hand_over.h), in plain code, not in a
// destructor: at the interpreter's exit CPython ends a daemon thread that asks for the GIL with
// pthread_exit, whose unwinding must not meet a noexcept frame on its way (std::terminate).
//
// Threads: [GIL held] on entry and on return.
#pragma once

#include <pybind11/pybind11.h>

#include <cxxabi.h>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "fork_gate.h"
#include "gil_hand_over.h"
#include "signal_watch.h"

namespace kestrawl::python {

// `work(SignalWatch&)` with the GIL released; its answer, or its exception, or the exception a
// signal handler raised meanwhile.
template <typename Work>
auto withoutGil(Work&& work) -> decltype(work(std::declval<SignalWatch&>())) {
  using Answer = decltype(work(std::declval<SignalWatch&>()));
  SignalWatch watch;
  std::conditional_t<std::is_void_v<Answer>, bool, std::optional<Answer>> answer{};
  std::exception_ptr failure;
  PyThreadState* const thread = gil::release();
  try {
    const ForkGate::Inside inside;
    if constexpr (std::is_void_v<Answer>) {
      work(watch);
    } else {
      answer.emplace(work(watch));
    }
  } catch (abi::__forced_unwind&) {
    throw;  // the thread is ending (see the header comment): let it
  } catch (...) {
    failure = std::current_exception();
  }
  gil::reacquire(thread);
  if (watch.raised()) throw pybind11::error_already_set();
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<Answer>) return std::move(*answer);
}

}  // namespace kestrawl::python
