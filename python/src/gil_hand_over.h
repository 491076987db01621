// GilHandOver: the GIL given up around engine work and taken back, handed between the module's
// threads without putting them to sleep.
//
// Why: CPython hands the GIL to a thread that waits for it by waking it from a futex, and on a
// virtual machine a wake-up costs tens of microseconds. Detectors on several threads pushing 32 ms
// chunks give up and take back the GIL every 5 to 10 µs of work each; a thread that finds the GIL
// held when its work is done goes to sleep, and the hand-overs, one wake-up at a time, became the
// bottleneck: four threads did less than one (0.10 to 0.27 of linear).
//
// Main idea: the module marks when one of its threads takes the GIL, and clears the mark when that
// thread gives it up again. A thread of the module whose work is done and that sees the mark set
// less than kSpinWindow ago (the holder is most likely a Python loop on its way back into push)
// waits for the mark to clear, spinning, and claims it before it asks for the GIL, which it then
// gets at once. A mark older than that (the holder went on to other things) or a GIL held by any
// other thread costs at most the window: the thread then asks for the GIL as CPython's threads do.
//
// Threads: release() and reacquire() on the thread that holds / held the GIL, in pairs.
#pragma once

#include <Python.h>

#include <chrono>

namespace kestrawl::python::gil {

// How long after one of the module's threads took the GIL another one spins for it.
inline constexpr std::chrono::microseconds kSpinWindow{20};

// PyEval_SaveThread, then clears this thread's mark. [GIL held]
PyThreadState* release();
// Waits (spinning) for a mark of another thread to clear, claims it, then PyEval_RestoreThread.
// Call it in plain code, not in a destructor: at the interpreter's exit CPython may end the thread
// here (pthread_exit), and its unwinding must not meet a noexcept frame.
void reacquire(PyThreadState* thread);

}  // namespace kestrawl::python::gil
