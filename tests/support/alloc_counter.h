// Counts heap allocations made by the current thread inside a scope: operator new (aligned too)
// and the C allocation functions, so C libraries are counted too (hooks in alloc_hooks.cpp).
//
//   AllocationCounter counter;
//   runSteadyState();
//   EXPECT_EQ(counter.count(), 0u);
//
// Sanitizer builds replace the allocator themselves; there counting is unavailable and
// AllocationCounter::available() is false (tests skip).
#pragma once

#include <cstddef>

namespace kestrawl::testing {

class AllocationCounter {
 public:
  AllocationCounter();
  ~AllocationCounter();
  AllocationCounter(const AllocationCounter&) = delete;
  AllocationCounter& operator=(const AllocationCounter&) = delete;

  std::size_t count() const;
  static bool available();
};

}  // namespace kestrawl::testing
