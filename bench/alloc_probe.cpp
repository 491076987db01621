/*
 * Counts heap allocations on a probing thread and, when asked, walks the stack to charge each one
 * to the engine or to our own code. start() maps the loaded libraries' executable segments and
 * sets thread-local flags; the C entry point at the end reads those flags and calls attribute().
 * Tally and flags are per thread, but the code ranges and the site table are process-wide and
 * unlocked, so attributed probes must not overlap across threads. Site records outlive a probe
 * until clearSites(), and ourSites() allocates while turning them into text, so it belongs after
 * stop().
 */
#include "alloc_probe.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <link.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "alloc_hook_entry.h"

namespace kestrawl::bench {

namespace {

// Runtime frames are passed over during the walk; the first Engine or Other frame decides who is
// charged.
enum class CodeKind : std::uint8_t { Runtime, Engine, Other };

struct CodeRange {
  std::uintptr_t begin = 0;
  std::uintptr_t end = 0;
  CodeKind kind = CodeKind::Other;
};

// Fixed tables: the hook runs inside malloc and must not allocate itself.
constexpr std::size_t kMaxRanges = 256;
CodeRange ranges[kMaxRanges];
std::size_t rangeCount = 0;

constexpr int kStackDepth = 16;
// Traces that agree in their innermost six frames share one site, whatever called them further
// out.
constexpr int kSiteDepth = 6;
constexpr std::size_t kMaxSites = 512;
struct SiteRecord {
  void* pcs[kSiteDepth] = {};
  int depth = 0;
  std::size_t count = 0;
};
SiteRecord sites[kMaxSites];
std::size_t siteCount = 0;
// Counts allocations, not distinct sites: the same unlisted stack adds one each time it finds the
// table full.
std::size_t droppedSites = 0;

std::atomic<int> activeProbes{0};
std::atomic<std::size_t> otherThreadAllocations{0};

thread_local bool probing = false;
thread_local bool attributing = false;
// Stops recursion when the stack walk itself allocates.
thread_local bool insideHook = false;
thread_local AllocationTally tally;

// Matches by substring, so a versioned file such as /libc.so.6 is still recognised. An empty name
// matches nothing and gives Other.
CodeKind kindOfLibrary(const char* name) {
  static const char* const runtime[] = {"/libc.so", "/libstdc++.so",  "/libgcc_s.so", "/libm.so",
                                        "ld-linux", "/libpthread.so", "/libdl.so",    "/librt.so"};
  if (std::strstr(name, "libonnxruntime") != nullptr) return CodeKind::Engine;
  for (const char* r : runtime)
    if (std::strstr(name, r) != nullptr) return CodeKind::Runtime;
  return CodeKind::Other;
}

int addRanges(dl_phdr_info* info, std::size_t, void*) {
  const CodeKind kind = kindOfLibrary(info->dlpi_name != nullptr ? info->dlpi_name : "");
  for (int i = 0; i < info->dlpi_phnum && rangeCount < kMaxRanges; ++i) {
    const auto& header = info->dlpi_phdr[i];
    // Return addresses point into code, so data segments would only fill the table.
    if (header.p_type != PT_LOAD || (header.p_flags & PF_X) == 0) continue;
    const std::uintptr_t begin = info->dlpi_addr + header.p_vaddr;
    ranges[rangeCount++] = {begin, begin + header.p_memsz, kind};
  }
  // Zero tells dl_iterate_phdr to go on to the next library.
  return 0;
}

CodeKind kindOf(void* pc) {
  const auto address = reinterpret_cast<std::uintptr_t>(pc);
  for (std::size_t i = 0; i < rangeCount; ++i)
    if (address >= ranges[i].begin && address < ranges[i].end) return ranges[i].kind;
  // Code outside the table, including libraries that no longer fitted into it, is charged to us.
  return CodeKind::Other;
}

void recordSite(void* const* pcs, int depth) {
  depth = std::min(depth, kSiteDepth);
  for (std::size_t s = 0; s < siteCount; ++s) {
    if (sites[s].depth == depth && std::equal(pcs, pcs + depth, sites[s].pcs)) {
      ++sites[s].count;
      return;
    }
  }
  if (siteCount == kMaxSites) {
    ++droppedSites;
    return;
  }
  SiteRecord& site = sites[siteCount++];
  std::copy(pcs, pcs + depth, site.pcs);
  site.depth = depth;
  site.count = 1;
}

void attribute() {
  void* stack[kStackDepth];
  const int depth = backtrace(stack, kStackDepth);
  // Frame 0 is kestrawl_note_allocation, frame 1 the hook; the runtimes only pass the
  // request on (std::string growth, strdup, aligned new).
  for (int i = 2; i < depth; ++i) {
    const CodeKind kind = kindOf(stack[i]);
    if (kind == CodeKind::Runtime) continue;
    if (kind == CodeKind::Engine) {
      ++tally.engine;
    } else {
      ++tally.ours;
      // With 16 frames and i = 3, thirteen are passed on and recordSite keeps the first six.
      recordSite(stack + i, depth - i);
    }
    return;
  }
  ++tally.ours;  // only runtime frames: a runtime's own request on our behalf
}

std::string describe(void* pc) {
  // A return address points after the call; one byte back lies inside the calling instruction.
  void* inside = static_cast<char*>(pc) - 1;
  Dl_info info{};
  char text[512];
  if (dladdr(inside, &info) != 0 && info.dli_fname != nullptr) {
    const char* slash = std::strrchr(info.dli_fname, '/');
    const char* library = slash != nullptr ? slash + 1 : info.dli_fname;
    const auto offset = reinterpret_cast<std::uintptr_t>(inside) - reinterpret_cast<std::uintptr_t>(info.dli_fbase);
    if (info.dli_sname != nullptr) {
      int status = 0;
      char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
      std::snprintf(text, sizeof text, "%s+0x%zx (%s)", library, static_cast<std::size_t>(offset),
                    status == 0 && demangled != nullptr ? demangled : info.dli_sname);
      // __cxa_demangle returns malloc'ed memory, or null for a plain C name, which free accepts.
      std::free(demangled);
    } else {
      std::snprintf(text, sizeof text, "%s+0x%zx", library, static_cast<std::size_t>(offset));
    }
    return text;
  }
  std::snprintf(text, sizeof text, "%p", inside);
  return text;
}

}  // namespace

bool AllocationProbe::available() {
#ifdef KESTRAWL_NO_ALLOC_HOOKS
  return false;
#else
  return true;
#endif
}

void AllocationProbe::start(bool attributeEach) {
  if (attributeEach) {
    rangeCount = 0;
    dl_iterate_phdr(addRanges, nullptr);
    // The first walk loads the unwinder, which allocates; it must not happen inside a hook.
    void* warm[4];
    backtrace(warm, 4);
  }
  tally = AllocationTally{};
  otherThreadAllocations.store(0, std::memory_order_relaxed);
  attributing = attributeEach;
  // Set only after the range walk and the unwinder's loading, so that their allocations stay out
  // of this tally.
  probing = true;
  activeProbes.fetch_add(1, std::memory_order_relaxed);
}

AllocationTally AllocationProbe::peek() {
  // The other threads' count lives in a shared atomic and is merged into the returned copy only.
  AllocationTally now = tally;
  now.otherThreads = otherThreadAllocations.load(std::memory_order_relaxed);
  return now;
}

AllocationTally AllocationProbe::stop() {
  // Dropping the flags leaves the counts in place; the next start() zeroes them.
  probing = false;
  attributing = false;
  activeProbes.fetch_sub(1, std::memory_order_relaxed);
  return peek();
}

std::vector<AllocationSite> AllocationProbe::ourSites(std::size_t maxSites) {
  std::vector<const SiteRecord*> order;
  for (std::size_t s = 0; s < siteCount; ++s) order.push_back(&sites[s]);
  std::sort(order.begin(), order.end(), [](const SiteRecord* a, const SiteRecord* b) { return a->count > b->count; });
  std::vector<AllocationSite> out;
  for (std::size_t s = 0; s < order.size() && s < maxSites; ++s) {
    AllocationSite site;
    site.count = order[s]->count;
    for (int f = 0; f < order[s]->depth; ++f) site.frames.push_back(describe(order[s]->pcs[f]));
    out.push_back(std::move(site));
  }
  return out;
}

void AllocationProbe::clearSites() {
  // Old records stay in the array, unreachable, until recordSite overwrites them.
  siteCount = 0;
  droppedSites = 0;
}

}  // namespace kestrawl::bench

extern "C" void kestrawl_note_allocation() {
  using namespace kestrawl::bench;
  if (!probing) {
    if (activeProbes.load(std::memory_order_relaxed) > 0)
      otherThreadAllocations.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  ++tally.total;
  // A nested allocation is already in total but gets no owner, so total can exceed engine plus
  // ours.
  if (!attributing || insideHook) return;
  insideHook = true;
  attribute();
  insideHook = false;
}
