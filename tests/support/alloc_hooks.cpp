// The replaced allocation functions, for the tests' AllocationCounter and the benchmarks'
// AllocationProbe alike: every C and C++ entry point, aligned ones included (aligned operator
// new reaches aligned_alloc). They forward to glibc's own entry points, so memory from any of them
// may be released by free or operator delete as usual. Kept apart from the counters so that this
// file sees as few library declarations as possible.
#include <cstddef>
#include <new>

#include "alloc_hook_entry.h"

#ifndef KESTRAWL_NO_ALLOC_HOOKS
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);

void* malloc(std::size_t size) {
  kestrawl_note_allocation();
  return __libc_malloc(size);
}
void* calloc(std::size_t n, std::size_t size) {
  kestrawl_note_allocation();
  return __libc_calloc(n, size);
}
void* realloc(void* p, std::size_t size) {
  kestrawl_note_allocation();
  return __libc_realloc(p, size);
}
void* memalign(std::size_t alignment, std::size_t size) {
  kestrawl_note_allocation();
  return __libc_memalign(alignment, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) {
  kestrawl_note_allocation();
  return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  kestrawl_note_allocation();
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return 22;  // EINVAL
  void* p = __libc_memalign(alignment, size);
  if (p == nullptr) return 12;  // ENOMEM
  *out = p;
  return 0;
}
}

// Both forms call glibc directly rather than each other: the stack walk skips exactly one hook
// frame.
void* operator new(std::size_t size) {
  kestrawl_note_allocation();
  if (void* p = __libc_malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  kestrawl_note_allocation();
  if (void* p = __libc_malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
#endif
