/*
 * Puts its own free, lock, wait and input/output functions in front of the C library's, so that
 * calls made on a thread inside an Armed scope are counted. A hook passes its kind and name to
 * note() and then hands the call to the real function, mostly through the addresses kept in
 * Originals. note() decides by per-thread depth counters, while the counts and the first offence
 * are shared by the whole process and turned into text by report(). Counts add up across scopes
 * until reset(). With KESTRAWL_NO_ALLOC_HOOKS defined the hooks are left out and the counts stay
 * zero.
 */
#include "realtime_checker.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sanitizer_build.h"

#ifndef KESTRAWL_NO_ALLOC_HOOKS
#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <linux/futex.h>
#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#endif

namespace kestrawl::testing {

namespace {

// Must equal the number of enumerators in Kind: a kind is used directly as an index into counts,
// so a fifth one would write past the array.
constexpr int kKinds = 4;
constexpr int kMaxFrames = 48;

// Process-wide: counts, and the first offence (claimed once, written by its claimant only).
std::atomic<std::size_t> counts[kKinds];
// Two flags because the fields below are plain variables: firstClaimed picks the one writer,
// firstReady tells readers that the writing is finished.
std::atomic<bool> firstClaimed{false};
std::atomic<bool> firstReady{false};
[[maybe_unused]] RealtimeChecker::Kind firstKind = RealtimeChecker::Kind::Allocation;
// Only the pointer is kept, so a hook must pass a string literal or something else that outlives
// the report.
[[maybe_unused]] const char* firstCall = "";
[[maybe_unused]] void* firstFrames[kMaxFrames];
[[maybe_unused]] int firstDepth = 0;

// Per thread, trivially constructed, so reading them allocates nothing.
thread_local int armedDepth = 0;
// Depths rather than flags, so scopes nest: with two HostCost alive, the end of the inner one
// leaves 1 and the thread stays exempt.
thread_local int exemptDepth = 0;
// Stops recursion: whatever backtrace() locks or frees inside note() comes back through these
// hooks and would otherwise be counted as the test's own.
[[maybe_unused]] thread_local bool inHook = false;

}  // namespace

const char* RealtimeChecker::kindName(Kind kind) {
  switch (kind) {
    case Kind::Allocation: return "allocation";
    case Kind::Release: return "release of memory";
    case Kind::Lock: return "lock or wait";
    case Kind::BlockingCall: return "blocking system call";
  }
  return "?";
}

#ifndef KESTRAWL_NO_ALLOC_HOOKS

namespace {

// Runs on every hooked call of the process, so unarmed threads leave on thread-local reads alone,
// before touching a shared atomic.
void note(RealtimeChecker::Kind kind, const char* call) {
  if (armedDepth == 0 || exemptDepth > 0 || inHook) return;
  inHook = true;
  // Relaxed is enough, as no other data is published through the counts.
  counts[static_cast<int>(kind)].fetch_add(1, std::memory_order_relaxed);
  // exchange returns the old value, so between two resets a single thread sees false and fills the
  // fields, even when several offend at once.
  if (!firstClaimed.exchange(true, std::memory_order_acq_rel)) {
    firstKind = kind;
    firstCall = call;
    firstDepth = backtrace(firstFrames, kMaxFrames);
    // Pairs with the acquire load in report(): a reader that sees true also sees the kind, the
    // call and the frames written above.
    firstReady.store(true, std::memory_order_release);
  }
  inHook = false;
}

// The C library's own entry points, found once; before that (static initialisation) on demand.
template <typename F>
F next(const char* name) {
  // RTLD_NEXT searches the objects after this one. A default lookup would find the hook itself,
  // which would then call itself without end.
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

using MutexLock = int (*)(pthread_mutex_t*);
using RwLock = int (*)(pthread_rwlock_t*);
using CondWait = int (*)(pthread_cond_t*, pthread_mutex_t*);
using CondTimedWait = int (*)(pthread_cond_t*, pthread_mutex_t*, const timespec*);
using SemWait = int (*)(sem_t*);
using Read = ssize_t (*)(int, void*, std::size_t);
using Write = ssize_t (*)(int, const void*, std::size_t);
using Writev = ssize_t (*)(int, const iovec*, int);
using Pread = ssize_t (*)(int, void*, std::size_t, off_t);
using Pwrite = ssize_t (*)(int, const void*, std::size_t, off_t);
using Open = int (*)(const char*, int, ...);
using OpenAt = int (*)(int, const char*, int, ...);
using Fopen = FILE* (*)(const char*, const char*);
using Poll = int (*)(pollfd*, nfds_t, int);
using Nanosleep = int (*)(const timespec*, timespec*);
using Usleep = int (*)(useconds_t);
using Sleep = unsigned int (*)(unsigned int);
using Syscall = long (*)(long, ...);

struct Originals {
  MutexLock mutexLock = next<MutexLock>("pthread_mutex_lock");
  RwLock rdlock = next<RwLock>("pthread_rwlock_rdlock");
  RwLock wrlock = next<RwLock>("pthread_rwlock_wrlock");
  // glibc can carry two versions of the condition variable functions with different ideas of
  // pthread_cond_t. Naming the version keeps the lookup from returning the older one, which would
  // misread the caller's object.
  CondWait condWait = reinterpret_cast<CondWait>(dlvsym(RTLD_NEXT, "pthread_cond_wait", "GLIBC_2.3.2"));
  CondTimedWait condTimedWait =
      reinterpret_cast<CondTimedWait>(dlvsym(RTLD_NEXT, "pthread_cond_timedwait", "GLIBC_2.3.2"));
  SemWait semWait = next<SemWait>("sem_wait");
  Read read = next<Read>("read");
  Write write = next<Write>("write");
  Writev writev = next<Writev>("writev");
  Pread pread = next<Pread>("pread64");
  Pwrite pwrite = next<Pwrite>("pwrite64");
  Open open = next<Open>("open");
  Open open64 = next<Open>("open64");
  OpenAt openat = next<OpenAt>("openat");
  OpenAt openat64 = next<OpenAt>("openat64");
  Fopen fopen = next<Fopen>("fopen");
  Fopen fopen64 = next<Fopen>("fopen64");
  Poll poll = next<Poll>("poll");
  Nanosleep nanosleep = next<Nanosleep>("nanosleep");
  Usleep usleep = next<Usleep>("usleep");
  Sleep sleep = next<Sleep>("sleep");
  Syscall syscall = next<Syscall>("syscall");
};

// A local static is built on first use, so a hook called from another file's static initialiser
// still finds its pointers filled, which a namespace-scope object could not promise.
const Originals& originals() {
  static const Originals o;  // the first call may come from static initialisation
  return o;
}

// Resolved and backtrace() loaded before main, so neither happens inside an armed scope.
[[maybe_unused]] const bool warmedUp = [] {
  originals();
  void* frames[2];
  // glibc loads the unwinder library on the first backtrace() call, which allocates; doing it here
  // keeps that cost out of the first note().
  backtrace(frames, 2);
  return true;
}();

// The mask strips the private and clock flags, leaving the bare command: FUTEX_WAIT with the
// private flag is 0 | 128, which masks back to 0. Wake commands do not match, as they do not wait.
bool isFutexWait(long op) {
  const long cmd = op & FUTEX_CMD_MASK;
  return cmd == FUTEX_WAIT || cmd == FUTEX_WAIT_BITSET || cmd == FUTEX_LOCK_PI || cmd == FUTEX_WAIT_REQUEUE_PI ||
         cmd == FUTEX_LOCK_PI2;
}

}  // namespace

extern "C" {

// Called by the allocation hooks (alloc_hooks.cpp through alloc_counter.cpp).
void kestrawl_realtime_allocation() { note(RealtimeChecker::Kind::Allocation, "malloc or operator new"); }

// glibc's own name for its free. Calling it directly needs no dlsym lookup, which might free
// memory itself and come back here.
void __libc_free(void*);
// operator delete of the C++ library reaches free.
void free(void* p) {
  // Freeing null does nothing, so it is no offence.
  if (p != nullptr) note(RealtimeChecker::Kind::Release, "free or operator delete");
  __libc_free(p);
}

// Counted before the lock is tried, so an uncontended lock counts as much as one that waits.
int pthread_mutex_lock(pthread_mutex_t* m) {
  note(RealtimeChecker::Kind::Lock, "pthread_mutex_lock");
  return originals().mutexLock(m);
}
int pthread_rwlock_rdlock(pthread_rwlock_t* l) {
  note(RealtimeChecker::Kind::Lock, "pthread_rwlock_rdlock");
  return originals().rdlock(l);
}
int pthread_rwlock_wrlock(pthread_rwlock_t* l) {
  note(RealtimeChecker::Kind::Lock, "pthread_rwlock_wrlock");
  return originals().wrlock(l);
}
int pthread_cond_wait(pthread_cond_t* c, pthread_mutex_t* m) {
  note(RealtimeChecker::Kind::Lock, "pthread_cond_wait");
  return originals().condWait(c, m);
}
int pthread_cond_timedwait(pthread_cond_t* c, pthread_mutex_t* m, const timespec* t) {
  note(RealtimeChecker::Kind::Lock, "pthread_cond_timedwait");
  return originals().condTimedWait(c, m, t);
}
int sem_wait(sem_t* s) {
  note(RealtimeChecker::Kind::Lock, "sem_wait");
  return originals().semWait(s);
}

// As in the other forwarding hooks, note() comes first and the real call last, so the errno that
// call sets reaches the caller unchanged.
ssize_t read(int fd, void* buffer, std::size_t size) {
  note(RealtimeChecker::Kind::BlockingCall, "read");
  return originals().read(fd, buffer, size);
}
ssize_t write(int fd, const void* buffer, std::size_t size) {
  note(RealtimeChecker::Kind::BlockingCall, "write");
  return originals().write(fd, buffer, size);
}
ssize_t writev(int fd, const iovec* parts, int count) {
  note(RealtimeChecker::Kind::BlockingCall, "writev");
  return originals().writev(fd, parts, count);
}
ssize_t pread(int fd, void* buffer, std::size_t size, off_t offset) {
  note(RealtimeChecker::Kind::BlockingCall, "pread");
  return originals().pread(fd, buffer, size, offset);
}
ssize_t pwrite(int fd, const void* buffer, std::size_t size, off_t offset) {
  note(RealtimeChecker::Kind::BlockingCall, "pwrite");
  return originals().pwrite(fd, buffer, size, offset);
}
int open(const char* path, int flags, ...) {
  note(RealtimeChecker::Kind::BlockingCall, "open");
  va_list args;
  va_start(args, flags);
  const auto mode = va_arg(args, unsigned int);
  va_end(args);
  return originals().open(path, flags, mode);
}
// The 64-bit variants of open, openat and fopen report under the plain name, so a report reads the
// same whichever one the caller was built against.
int open64(const char* path, int flags, ...) {
  note(RealtimeChecker::Kind::BlockingCall, "open");
  va_list args;
  va_start(args, flags);
  const auto mode = va_arg(args, unsigned int);
  va_end(args);
  return originals().open64(path, flags, mode);
}
int openat(int dir, const char* path, int flags, ...) {
  note(RealtimeChecker::Kind::BlockingCall, "openat");
  va_list args;
  va_start(args, flags);
  const auto mode = va_arg(args, unsigned int);
  va_end(args);
  return originals().openat(dir, path, flags, mode);
}
int openat64(int dir, const char* path, int flags, ...) {
  note(RealtimeChecker::Kind::BlockingCall, "openat");
  va_list args;
  va_start(args, flags);
  const auto mode = va_arg(args, unsigned int);
  va_end(args);
  return originals().openat64(dir, path, flags, mode);
}
FILE* fopen(const char* path, const char* mode) {
  note(RealtimeChecker::Kind::BlockingCall, "fopen");
  return originals().fopen(path, mode);
}
FILE* fopen64(const char* path, const char* mode) {
  note(RealtimeChecker::Kind::BlockingCall, "fopen");
  return originals().fopen64(path, mode);
}
// Counted whatever the timeout, so a poll with timeout 0, which returns at once, is an offence
// too.
int poll(pollfd* fds, nfds_t count, int timeout) {
  note(RealtimeChecker::Kind::BlockingCall, "poll");
  return originals().poll(fds, count, timeout);
}
int nanosleep(const timespec* duration, timespec* remaining) {
  note(RealtimeChecker::Kind::BlockingCall, "nanosleep");
  return originals().nanosleep(duration, remaining);
}
int usleep(useconds_t us) {
  note(RealtimeChecker::Kind::BlockingCall, "usleep");
  return originals().usleep(us);
}
unsigned int sleep(unsigned int seconds) {
  note(RealtimeChecker::Kind::BlockingCall, "sleep");
  return originals().sleep(seconds);
}
// The C++ library's atomic waits and its std::mutex fallbacks go through syscall(SYS_futex).
long syscall(long number, ...) {
  va_list args;
  va_start(args, number);
  // A Linux system call takes at most six arguments, so six are forwarded whatever the number.
  long a[6];
  for (long& v : a) v = va_arg(args, long);
  va_end(args);
  // For SYS_futex, a[0] is the address and a[1] the operation. Other calls made through syscall()
  // are forwarded without being counted.
  if (number == SYS_futex && isFutexWait(a[1])) note(RealtimeChecker::Kind::Lock, "futex wait");
  return originals().syscall(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

}  // extern "C"

#endif  // KESTRAWL_NO_ALLOC_HOOKS

// The depth is thread-local, so a scope has to end on the thread that began it, or both threads'
// depths go wrong.
RealtimeChecker::Armed::Armed() { ++armedDepth; }
RealtimeChecker::Armed::~Armed() { --armedDepth; }
// Exemption wins over arming at any depth: with armedDepth 2 and exemptDepth 1 nothing is counted.
RealtimeChecker::HostCost::HostCost() { ++exemptDepth; }
RealtimeChecker::HostCost::~HostCost() { --exemptDepth; }

bool RealtimeChecker::available() {
#ifdef KESTRAWL_NO_ALLOC_HOOKS
  return false;
#else
  return true;
#endif
}

const char* RealtimeChecker::unavailableReason() {
  return "the real-time checker is compiled out in sanitizer builds: their runtimes replace malloc and "
         "intercept the locks and system calls it counts";
}

// firstClaimed is cleared last. Were it cleared first, another armed thread could claim the slot
// and set firstReady, only for this function to wipe that flag and hide its report.
void RealtimeChecker::reset() {
  for (auto& c : counts) c.store(0);
  firstReady.store(false);
  firstClaimed.store(false);
}

std::size_t RealtimeChecker::count(Kind kind) { return counts[static_cast<int>(kind)].load(); }

// Reads the counters one after another, so while other threads are armed the sum is not a snapshot
// of one moment.
std::size_t RealtimeChecker::total() {
  std::size_t sum = 0;
  for (auto& c : counts) sum += c.load();
  return sum;
}

// Its strings are released through the free hook above, so a call inside an armed scope adds to
// the very counts it prints.
std::string RealtimeChecker::report() {
  if (total() == 0) return "no offending call";
  std::string out;
  for (int k = 0; k < kKinds; ++k) {
    // Zero counts are listed too: "2 allocation, 0 release of memory, 1 lock or wait, 0 blocking
    // system call".
    out += std::to_string(count(static_cast<Kind>(k))) + " " + kindName(static_cast<Kind>(k)) +
           (k + 1 < kKinds ? ", " : "");
  }
  out += " on the audio thread";
#ifndef KESTRAWL_NO_ALLOC_HOOKS
  // False while the claiming thread is still taking its backtrace; the counts alone are returned
  // then.
  if (!firstReady.load(std::memory_order_acquire)) return out;
  out += std::string("; the first: ") + kindName(firstKind) + " (" + firstCall + "), at:\n";
  // One malloc'd block holds all the strings, so a single free below releases it. It is null when
  // memory runs out, and each frame then prints as "?".
  char** names = backtrace_symbols(firstFrames, firstDepth);
  // Frame 0 is note(), frame 1 the hook: the offending caller starts below them.
  for (int i = 2; i < firstDepth; ++i) {
    std::string frame = names != nullptr ? names[i] : "?";
    // "lib.so(_ZN...+0x12) [0x...]": the mangled name, readable.
    const auto open = frame.find('(');
    // Searching from the parenthesis skips a plus in the path, as in "/c++/lib.so(_Z3foov+0x12)".
    const auto plus = frame.find('+', open == std::string::npos ? 0 : open);
    // The last test drops frames without a name: "lib.so(+0x12)" has open 6 and plus 7, leaving
    // nothing to demangle.
    if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
      int status = 0;
      char* readable = abi::__cxa_demangle(frame.substr(open + 1, plus - open - 1).c_str(), nullptr, nullptr, &status);
      // A name that does not demangle, such as a plain C one, leaves the frame as it was.
      if (status == 0 && readable != nullptr) frame = frame.substr(0, open + 1) + readable + frame.substr(plus);
      std::free(readable);
    }
    out += "    " + frame + "\n";
  }
  std::free(names);
  out += "  (a frame without a name is code this program does not export: addr2line -f -C -e <file> <offset>)\n";
#endif
  return out;
}

}  // namespace kestrawl::testing
