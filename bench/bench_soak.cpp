// bench_soak: hours of audio through one node in one process, while another thread changes the
// threshold and reloads the model every few seconds of audio. Reports resident memory at the start
// and the end, the events seen, and whether every segment's sample indices are where the audio
// put the speech.
//
//   bench_soak [--hours H]   (default 2)
//
// The audio is the speech fixture followed by 32 frames of quiet, again and again, so segment k
// starts at k × period + the fixture's own start. Thresholds alternate between 0.45 and 0.55 and
// the model is reloaded from the v5 file (the embedded network's bytes), values under which the
// fixture gives the same segment; what the soak checks is that nothing drifts, leaks or is lost.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_audio.h"
#include "kestrawl/logger.h"
#include "silero_vad_node.h"

using kestrawl::KWAny;
using kestrawl::KWAnyMap;
using kestrawl::extensions::silerovad::SileroVADNode;

namespace {

constexpr std::int64_t kFixtureStart = 16896;  // the fixture's segment with the embedded network
constexpr std::int64_t kFixtureEnd = 66048;
constexpr std::int64_t kStartTolerance = 2 * 512;
constexpr std::int64_t kEndTolerance = 4 * 512;

struct Segment {
  std::int64_t start, end;
};

}  // namespace

int main(int argc, char** argv) {
  double hours = 2.0;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--hours") == 0) hours = std::atof(argv[i + 1]);

  kestrawl::Logger::setSink([](kestrawl::Logger::Level level, std::string_view line) {
    if (level == kestrawl::Logger::Level::Error)
      std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  });

  std::vector<float> period = kestrawl::bench::loadSpeech16k();  // 170 frames
  period.resize(period.size() + 32 * 512, 0.0f);
  const auto periodSamples = static_cast<std::int64_t>(period.size());
  const auto totalSamples = static_cast<std::int64_t>(hours * 3600.0 * 16000.0);
  const std::int64_t periods = totalSamples / periodSamples;

  SileroVADNode node(KWAnyMap{});
  std::mutex segmentsMutex;
  std::vector<Segment> segments;
  std::atomic<std::int64_t> starts{0};
  node.addEventListener("speechStarted", [&](const std::string&, const KWAny&) { ++starts; });
  node.addEventListener("speechEnded", [&](const std::string&, const KWAny& data) {
    const auto& map = data.get<KWAnyMap>();
    std::lock_guard lock(segmentsMutex);
    segments.push_back({map.at("start").get<int>(), map.at("end").get<int>()});
  });

  std::atomic<std::int64_t> fed{0};
  auto feedPeriod = [&] {
    for (std::size_t offset = 0; offset < period.size(); offset += 160) {
      const auto count = static_cast<std::uint32_t>(std::min<std::size_t>(160, period.size() - offset));
      float* channels[1] = {period.data() + offset};
      kestrawl::AudioBuffer<float> buffer(channels, 1, count, 16000);
      kestrawl::AudioBus bus(&buffer);
      node.consume(bus);
      fed.fetch_add(count, std::memory_order_relaxed);
    }
  };
  feedPeriod();
  const auto firstMemory = kestrawl::bench::readMemoryStatus();

  std::atomic<bool> done{false};
  std::atomic<int> thresholdChanges{0}, reloads{0};
  std::thread control([&] {
    std::int64_t nextThreshold = 2 * 16000, nextReload = 5 * 16000;
    bool high = false;
    while (!done.load()) {
      const std::int64_t now = fed.load(std::memory_order_relaxed);
      if (now >= nextThreshold) {
        high = !high;
        node.setValue("threshold", KWAny(high ? 0.55f : 0.45f));
        ++thresholdChanges;
        nextThreshold += 2 * 16000;
      }
      if (now >= nextReload) {
        node.callAction("loadModel", KWAnyMap{{"modelPath", KWAny(std::string(KESTRAWL_MODEL_V5))}});
        ++reloads;
        nextReload += 5 * 16000;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });

  const auto began = std::chrono::steady_clock::now();
  // The start figure is taken after the first minute, by when several reloads have run: a reload
  // holds up to three networks for a moment (running, waiting, retired), and the allocator keeps
  // that high-water mark. Growth after it would be a leak.
  constexpr std::int64_t kWarmUpSamples = 60 * 16000;
  kestrawl::bench::MemoryStatus startMemory = firstMemory;
  bool warm = false;
  for (std::int64_t k = 1; k < periods; ++k) {
    feedPeriod();
    if (!warm && fed.load() >= kWarmUpSamples) {
      startMemory = kestrawl::bench::readMemoryStatus();
      warm = true;
    }
  }
  done = true;
  control.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  const auto endMemory = kestrawl::bench::readMemoryStatus();

  // Each period's speech must lie inside its period, begin at the fixture's start and end at its
  // end; a higher threshold may split it at a pause in the sentence, which is no error.
  std::vector<std::vector<Segment>> byPeriod(static_cast<std::size_t>(periods));
  std::int64_t misplaced = 0;
  for (const auto& segment : segments) {
    const std::int64_t k = segment.start / periodSamples;
    if (k >= periods || segment.end > (k + 1) * periodSamples) {
      ++misplaced;
      continue;
    }
    byPeriod[static_cast<std::size_t>(k)].push_back(segment);
  }
  std::int64_t periodsWithSpeech = 0;
  for (std::int64_t k = 0; k < periods; ++k) {
    const auto& found = byPeriod[static_cast<std::size_t>(k)];
    if (found.empty()) continue;
    ++periodsWithSpeech;
    const std::int64_t base = k * periodSamples;
    if (std::llabs(found.front().start - (base + kFixtureStart)) > kStartTolerance ||
        std::llabs(found.back().end - (base + kFixtureEnd)) > kEndTolerance) {
      if (misplaced < 5 || std::getenv("SOAK_VERBOSE"))
        std::printf("period %lld: speech at %lld..%lld, expected about %lld..%lld\n", static_cast<long long>(k),
                    static_cast<long long>(found.front().start), static_cast<long long>(found.back().end),
                    static_cast<long long>(base + kFixtureStart), static_cast<long long>(base + kFixtureEnd));
      ++misplaced;
    }
  }
  const double audioHours = static_cast<double>(periods * periodSamples) / 16000.0 / 3600.0;
  std::printf("| soak | value |\n|---|---|\n");
  std::printf("| audio | %.2f h (%lld periods of %.2f s), fed in 10 ms buffers |\n", audioHours,
              static_cast<long long>(periods), static_cast<double>(periodSamples) / 16000.0);
  std::printf("| wall time | %.1f s (%.0fx real time) |\n", seconds, audioHours * 3600.0 / seconds);
  std::printf("| threshold changes / model reloads | %d / %d |\n", thresholdChanges.load(), reloads.load());
  std::printf("| speech starts / ends | %lld / %zu |\n", static_cast<long long>(starts.load()), segments.size());
  std::printf("| periods whose sentence was found | %lld of %lld |\n", static_cast<long long>(periodsWithSpeech),
              static_cast<long long>(periods));
  std::printf("| segments or sentences off their place | %lld |\n", static_cast<long long>(misplaced));
  std::printf("| resident memory after the first period | %zu KiB |\n", firstMemory.rssKiB);
  std::printf("| resident memory after 1 min / at the end | %zu KiB / %zu KiB (%+lld KiB) |\n", startMemory.rssKiB,
              endMemory.rssKiB, static_cast<long long>(endMemory.rssKiB) - static_cast<long long>(startMemory.rssKiB));
  const bool ok = misplaced == 0 && periodsWithSpeech == periods &&
                  starts.load() == static_cast<std::int64_t>(segments.size()) &&
                  endMemory.rssKiB < startMemory.rssKiB + 8 * 1024;
  std::printf("%s\n", ok ? "soak: OK" : "soak: FAILED");
  return ok ? 0 : 1;
}
