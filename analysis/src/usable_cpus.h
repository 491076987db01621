// The CPUs this process may run on: its affinity mask (taskset, cgroups' cpusets), which can be far
// fewer than the machine has; more threads than that only take turns on them. At least 1.
//
// Threads: [any thread].
#pragma once

namespace kestrawl::tools {

unsigned usableCpus();

}  // namespace kestrawl::tools
