// KESTRAWL_NO_ALLOC_HOOKS is defined in sanitizer builds, whose runtimes replace the allocator
// themselves: allocation hooks of our own are left out there.
#pragma once

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KESTRAWL_NO_ALLOC_HOOKS 1
#endif
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define KESTRAWL_NO_ALLOC_HOOKS 1
#endif
#endif
