// RealtimeChecker: catches what an audio thread must never do, on the thread and only while it is
// inside the audio-thread calls a test wraps.
//
//   {
//     RealtimeChecker::Armed armed;   // this thread is now "inside consume()"
//     node.consume(bus);
//   }
//   EXPECT_TRUE(RealtimeChecker::clean()) << RealtimeChecker::report();
//
// What counts, through functions this program defines in place of the C library's (so calls from
// every shared library land here too): heap traffic (malloc, calloc, realloc, memalign,
// aligned_alloc, posix_memalign, free, operator new and delete), locks and waits
// (pthread_mutex_lock, pthread_rwlock_rdlock/wrlock, pthread_cond_wait/timedwait, sem_wait,
// futex waits through syscall()), and blocking system calls (read, write, writev, pread, pwrite,
// open, openat, fopen, poll, nanosleep, usleep, sleep). Waits that the C library makes inside
// itself without going through these entry points are not seen.
//
// The first offending call is kept with its kind and its backtrace (taken with a fixed buffer
// inside the hook, turned into names only when report() is asked for); later ones are counted.
// HostCost is the one exception a host owns: a scope inside an armed one where nothing is counted
// (a test's log sink, standing for the host's).
//
// Sanitizer builds replace the allocator and intercept these same functions; there the checker is
// compiled out, available() is false and unavailableReason() says why (tests skip).
//
// Threads: arming is per thread; the counts and the first report are process-wide.
#pragma once

#include <cstddef>
#include <string>

namespace kestrawl::testing {

class RealtimeChecker {
 public:
  enum class Kind { Allocation, Release, Lock, BlockingCall };

  // The calling thread is checked while at least one Armed lives on it.
  class Armed {
   public:
    Armed();
    ~Armed();
    Armed(const Armed&) = delete;
    Armed& operator=(const Armed&) = delete;
  };
  // Nothing is counted on this thread while it lives (the host's own cost).
  class HostCost {
   public:
    HostCost();
    ~HostCost();
    HostCost(const HostCost&) = delete;
    HostCost& operator=(const HostCost&) = delete;
  };

  static bool available();
  static const char* unavailableReason();

  // Forgets every count and the first report.
  static void reset();
  static std::size_t count(Kind kind);
  static std::size_t total();
  static bool clean() { return total() == 0; }
  // "no offending call", or the counts, the first offending call and its backtrace.
  static std::string report();
  static const char* kindName(Kind kind);
};

}  // namespace kestrawl::testing
