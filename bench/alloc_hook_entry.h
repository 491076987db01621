// The one call from the allocation hooks into the probe.
#pragma once

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KESTRAWL_NO_ALLOC_HOOKS 1
#endif
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define KESTRAWL_NO_ALLOC_HOOKS 1
#endif
#endif

// Never inlined: the probe's stack walk relies on this frame and one hook frame above the caller.
extern "C" __attribute__((noinline)) void kestrawl_bench_note_allocation();
