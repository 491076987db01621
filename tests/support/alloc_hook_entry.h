// The one call from the allocation hooks (alloc_hooks.cpp) into whoever counts: the tests'
// AllocationCounter or the benchmarks' AllocationProbe, each program linking one of them.
#pragma once

#include "sanitizer_build.h"

// Never inlined: the benchmark probe's stack walk relies on this frame and one hook frame above
// the caller.
extern "C" __attribute__((noinline)) void kestrawl_note_allocation();
