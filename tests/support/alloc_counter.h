// Counts heap allocations made by the current thread inside a scope: operator new and malloc,
// calloc and realloc (so C libraries are counted too).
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
