#include "gil_hand_over.h"

#include <atomic>
#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace kestrawl::python::gil {

namespace {

// When (steady clock, ns; never 0) one of the module's threads took the GIL; 0 once it gave it up.
std::atomic<std::uint64_t> heldSince{0};
// This thread's mark, to clear its own and never another's.
thread_local std::uint64_t myMark = 0;

std::uint64_t nowNs() {
  return static_cast<std::uint64_t>(
             std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
                 .count()) |
         1;
}

void relax() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

PyThreadState* release() {
  PyThreadState* const thread = PyEval_SaveThread();
  std::uint64_t mark = myMark;
  if (mark != 0) heldSince.compare_exchange_strong(mark, 0);
  myMark = 0;
  return thread;
}

void reacquire(PyThreadState* thread) {
  constexpr auto window = static_cast<std::uint64_t>(std::chrono::nanoseconds(kSpinWindow).count());
  std::uint64_t mark = 0;
  for (;;) {
    std::uint64_t held = heldSince.load(std::memory_order_relaxed);
    const std::uint64_t now = nowNs();
    if (held == 0) {
      if (heldSince.compare_exchange_weak(held, now)) {
        mark = now;
        break;
      }
      continue;
    }
    if (now > held && now - held > window) break;  // the holder is not coming back soon: ask as anyone would
    relax();
  }
  PyEval_RestoreThread(thread);
  if (mark == 0) {
    mark = nowNs();
    heldSince.store(mark);
  }
  myMark = mark;
}

}  // namespace kestrawl::python::gil
