// The one call from the allocation hooks into the probe.
#pragma once

#include "sanitizer_build.h"

// Never inlined: the probe's stack walk relies on this frame and one hook frame above the caller.
extern "C" __attribute__((noinline)) void kestrawl_bench_note_allocation();
