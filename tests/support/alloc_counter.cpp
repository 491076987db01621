#include "alloc_counter.h"

#include <cstdlib>
#include <new>

#include "sanitizer_build.h"

namespace {
thread_local int activeCounters = 0;
thread_local std::size_t allocations = 0;

inline void noteAllocation() {
  if (activeCounters > 0) ++allocations;
}
}  // namespace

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

#ifndef KESTRAWL_NO_ALLOC_HOOKS
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);

void* malloc(std::size_t size) {
  noteAllocation();
  return __libc_malloc(size);
}
void* calloc(std::size_t n, std::size_t size) {
  noteAllocation();
  return __libc_calloc(n, size);
}
void* realloc(void* p, std::size_t size) {
  noteAllocation();
  return __libc_realloc(p, size);
}
}

void* operator new(std::size_t size) {
  noteAllocation();
  if (void* p = __libc_malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#endif
