/*
 * Tallies allocation hook calls per thread while a counter lives on that thread; creating one
 * restarts the tally.
 */
#include "alloc_counter.h"

#include <cstdlib>
#include <new>

#include "alloc_hook_entry.h"

namespace {
thread_local int activeCounters = 0;
thread_local std::size_t allocations = 0;
}  // namespace

// Defined by the real-time checker (realtime_checker.cpp) in the programs that link it.
extern "C" __attribute__((weak)) void kestrawl_realtime_allocation();

extern "C" void kestrawl_note_allocation() {
  if (activeCounters > 0) ++allocations;
  // The weak declaration has a null address in programs that do not link the checker, so it is
  // tested before the call.
  if (kestrawl_realtime_allocation != nullptr) kestrawl_realtime_allocation();
}

namespace kestrawl::testing {

AllocationCounter::AllocationCounter() {
  ++activeCounters;
  allocations = 0;
}
AllocationCounter::~AllocationCounter() { --activeCounters; }
std::size_t AllocationCounter::count() const { return allocations; }

bool AllocationCounter::available() {
#ifdef KESTRAWL_NO_ALLOC_HOOKS
  return false;
#else
  return true;
#endif
}

}  // namespace kestrawl::testing
