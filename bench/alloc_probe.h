// Counting heap allocations on the audio path, and telling the engine's from ours.
//
// The program replaces malloc, calloc, realloc, posix_memalign, aligned_alloc, memalign and
// operator new (alloc_hooks.cpp); every library in the process, the dlopen'ed extension and
// ONNX Runtime included, allocates through them. A probe counts what the calling thread
// allocates between start and stop. With attribution on, each allocation is traced (a stack walk)
// to its first caller outside the C and C++ runtimes: inside libonnxruntime it is the engine's,
// anywhere else (the project's libraries, libsoxr, this program) it is ours, and our call sites
// are kept for the report.
//
// Threads: a probe belongs to the thread that started it; allocations of other threads while
// any probe runs are only counted, in otherThreads.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kestrawl::bench {

struct AllocationTally {
  std::size_t total = 0;
  std::size_t engine = 0;        // attributed runs only
  std::size_t ours = 0;          // attributed runs only
  std::size_t otherThreads = 0;  // any thread but the probing one
};

struct AllocationSite {
  std::vector<std::string> frames;  // innermost first: "library+0xoffset (symbol)"
  std::size_t count = 0;
};

class AllocationProbe {
 public:
  // False in sanitizer builds, whose allocators cannot be replaced.
  static bool available();
  // Starts counting on this thread from zero. Call after every library is loaded: attribution
  // maps the loaded code once, here.
  static void start(bool attribute);
  // The counts so far; the probe keeps running.
  static AllocationTally peek();
  static AllocationTally stop();
  // Our call sites seen by attributed probes since the last clearSites(), most frequent first.
  static std::vector<AllocationSite> ourSites(std::size_t maxSites);
  static void clearSites();
};

}  // namespace kestrawl::bench
