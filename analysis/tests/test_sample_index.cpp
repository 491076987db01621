// The node's event indices are 32-bit and wrap after 2^32 samples (74.6 hours at 16 kHz);
// VadSession widens them next to its own 64-bit count of samples fed, and rounds input frames to
// 16 kHz samples.
#include <gtest/gtest.h>

#include "vad_session.h"

namespace kestrawl::tools {
namespace {

constexpr std::int64_t k2p31 = std::int64_t{1} << 31;
constexpr std::int64_t k2p32 = std::int64_t{1} << 32;

TEST(SampleIndex, WidensA32BitIndexToTheNearestCongruentOne) {
  struct Case {
    std::int64_t value, near, expected;
  };
  const Case cases[] = {
      {16896, 20000, 16896},  // the usual case: nothing to do
      {0, 512, 0},
      {-k2p31, k2p31 + 100, k2p31},     // past 2^31 the int turns negative
      {-5, k2p32 + 10, k2p32 - 5},      // a start just before the wrap, seen after it
      {100, k2p32 + 600, k2p32 + 100},  // after the wrap
      {static_cast<std::int32_t>(3 * k2p32 / 2 % k2p32 - k2p32), 3 * k2p32 / 2 + 1, 3 * k2p32 / 2},
  };
  for (const auto& c : cases)
    EXPECT_EQ(VadSession::widenSampleIndex(c.value, c.near), c.expected) << c.value << " near " << c.near;
}

TEST(SampleIndex, InputFramesRoundToTheNearest16kSample) {
  struct Case {
    std::int64_t frames;
    std::uint32_t rate;
    std::int64_t expected;
  };
  const Case cases[] = {
      {87040, 16000, 87040},  {261120, 48000, 87040},
      {120001, 48000, 40000}, {120002, 48000, 40001},
      {44100, 44100, 16000},  {1, 8000, 2},
      {0, 22050, 0},          {std::int64_t{48000} * 3600 * 100, 48000, std::int64_t{16000} * 3600 * 100},  // 100 hours
  };
  for (const auto& c : cases)
    EXPECT_EQ(VadSession::toVadSamples(c.frames, c.rate), c.expected) << c.frames << " at " << c.rate;
}

}  // namespace
}  // namespace kestrawl::tools
