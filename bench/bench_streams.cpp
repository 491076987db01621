// bench_streams: many VAD nodes in one process, as a conference bridge or a call centre runs them.
//
// Nodes are created through the extension the way a host creates them (loader, manager, factory)
// and fed 10 ms host buffers. Measured:
//   - creation: the first node (it loads the network) and each node after it (it shares it);
//   - memory: resident memory per node after the first, once every node has had its first
//     buffer (at 16 and 48 kHz input);
//   - one thread driving 1, 64 and 1,000 nodes interleaved buffer by buffer: the time per
//     stream-frame (32 ms of one stream's audio) against one node alone;
//   - T threads each driving M nodes: aggregate stream-frames per second against one thread;
//   - the real-time 16 kHz streams one core and the whole machine carry, and the memory of 1,000.
// Each node gets the speech fixture from its own offset, so the streams differ.
//
//   bench_streams [--seconds S] [--nodes N] [--per-thread M] [--summary FILE]
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_audio.h"
#include "kestrawl/audio_buffer.h"
#include "kestrawl/audio_bus.h"
#include "kestrawl/extension.h"
#include "kestrawl/extension_loader.h"
#include "kestrawl/extension_manager.h"
#include "kestrawl/logger.h"
#include "kestrawl/node.h"
#include "kestrawl/node_factory.h"
#include "kestrawl/single_bus_audio_sink_node.h"

namespace {

using Clock = std::chrono::steady_clock;
using kestrawl::AudioBuffer;
using kestrawl::AudioBus;

struct Options {
  double seconds = 2.0;  // of audio per stream in the interleaving and threading runs
  std::size_t nodes = 1000;
  std::size_t perThread = 64;
  std::string summary;
};

// Bytes the allocator hands out now: a node's own memory, whatever the pages the process keeps.
std::size_t heapInUse() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

class Host {
 public:
  Host() {
    kestrawl::ExtensionLoader::load(KESTRAWL_EXTENSION_FILE,
                                    "kestrawl::extensions::silerovad::SileroVADExtension::load");
    auto extension = kestrawl::ExtensionManager::getInstance().findExtension("SileroVAD");
    if (!extension) throw std::runtime_error("the extension registered no SileroVAD");
    factory_ = extension->getNodeFactory();
  }
  std::unique_ptr<kestrawl::Node> create(std::uint32_t rate) const {
    std::unique_ptr<kestrawl::Node> node(factory_->createNode("VAD", {}));
    auto* sink = dynamic_cast<kestrawl::SingleBusAudioSinkNode*>(node.get());
    if (sink == nullptr || !sink->setBusFormats({kestrawl::AudioBusFormat{rate, 1, rate / 100}})) {
      throw std::runtime_error("the VAD node refuses mono audio");
    }
    return node;
  }

 private:
  std::shared_ptr<kestrawl::NodeFactory> factory_;
};

// One stream: a node and where it is in its audio.
struct Stream {
  std::unique_ptr<kestrawl::Node> node;
  kestrawl::SingleBusAudioSinkNode* sink = nullptr;
  std::size_t offset = 0;
};

Stream makeStream(const Host& host, std::uint32_t rate, std::size_t offset) {
  Stream s;
  s.node = host.create(rate);
  s.sink = dynamic_cast<kestrawl::SingleBusAudioSinkNode*>(s.node.get());
  s.offset = offset;
  return s;
}

void feedOne(Stream& s, const std::vector<float>& audio, std::uint32_t rate) {
  const std::size_t block = rate / 100;
  if (s.offset + block > audio.size()) s.offset = 0;
  float* channels[1] = {const_cast<float*>(audio.data() + s.offset)};
  AudioBuffer<float> buffer(channels, 1, static_cast<std::uint32_t>(block), rate);
  AudioBus bus(&buffer);
  s.sink->consume(bus);
  s.offset += block;
}

// Feeds `buffers` buffers to each stream, round robin; answers the seconds it took.
double interleave(std::vector<Stream>& streams, const std::vector<float>& audio, std::uint32_t rate,
                  std::size_t buffers) {
  const auto start = Clock::now();
  for (std::size_t b = 0; b < buffers; ++b) {
    for (Stream& s : streams) feedOne(s, audio, rate);
  }
  return since(start);
}

std::string line(const char* format, double a, double b = 0.0, double c = 0.0) {
  char text[512];
  std::snprintf(text, sizeof text, format, a, b, c);
  return text;
}

int run(const Options& o) {
  kestrawl::Logger::setSink([](kestrawl::Logger::Level, std::string_view) {});
  const Host host;
  const std::vector<float> speech16 = kestrawl::bench::tileSpeech(kestrawl::bench::loadSpeech16k(), 16000 * 20);
  const std::vector<float> speech48 = kestrawl::bench::tileSpeech(kestrawl::bench::loadSpeech48k(), 48000 * 20);
  std::vector<std::string> out;
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  out.push_back("Machine: " + std::to_string(cores) + " CPUs");

  // --- creation and memory ---
  out.push_back("");
  out.push_back("| input | first node: create, resident | per node after the first: create (median), heap | " +
                std::to_string(o.nodes) + " nodes: heap |");
  out.push_back("|---|---|---|---|");
  for (const std::uint32_t rate : {16000u, 48000u}) {
    const std::vector<float>& audio = rate == 16000 ? speech16 : speech48;
    const std::size_t before = kestrawl::bench::readMemoryStatus().rssKiB;
    const std::size_t heapBefore = heapInUse();
    std::vector<Stream> streams;
    std::vector<double> createSeconds;
    auto start = Clock::now();
    streams.push_back(makeStream(host, rate, 0));
    feedOne(streams.back(), audio, rate);
    const double firstSeconds = since(start);
    const std::size_t afterFirst = kestrawl::bench::readMemoryStatus().rssKiB;
    const std::size_t heapAfterFirst = heapInUse();
    for (std::size_t k = 1; k < o.nodes; ++k) {
      start = Clock::now();
      streams.push_back(makeStream(host, rate, (k * 7919 * rate / 1000) % audio.size()));
      createSeconds.push_back(since(start));
      feedOne(streams.back(), audio, rate);  // the first buffer starts the stream
    }
    const std::size_t heapAfterAll = heapInUse();
    const double perNodeKiB =
        static_cast<double>(heapAfterAll - heapAfterFirst) / 1024.0 / static_cast<double>(o.nodes - 1);
    out.push_back(line("| %.0f kHz | ", rate / 1000.0) +
                  line("%.1f ms, %.1f MB | ", firstSeconds * 1e3, static_cast<double>(afterFirst - before) / 1024.0) +
                  line("%.0f us, %.1f KiB | ", median(createSeconds) * 1e6, perNodeKiB) +
                  line("%.1f MB |", static_cast<double>(heapAfterAll - heapBefore) / 1048576.0));
  }

  // --- interleaved on one thread ---
  const std::size_t buffers = static_cast<std::size_t>(o.seconds * 100.0);
  const double framesPerBuffer = 10.0 / 32.0;  // a 10 ms buffer is 10/32 of a 32 ms frame
  out.push_back("");
  out.push_back("| nodes on one thread, 16 kHz, 10 ms buffers | us per stream-frame | vs one node |");
  out.push_back("|---|---|---|");
  // The three crowds take turns, round by round, so that a change in the core's clock during the
  // run touches them alike; each round starts with a few buffers that bring its crowd back into
  // the caches.
  const std::size_t counts[] = {1, 64, o.nodes};
  std::vector<std::vector<Stream>> crowds;
  for (const std::size_t n : counts) {
    std::vector<Stream>& streams = crowds.emplace_back();
    for (std::size_t k = 0; k < n; ++k) streams.push_back(makeStream(host, 16000, (k * 7919 * 16) % speech16.size()));
    interleave(streams, speech16, 16000, 50);  // warm: every stream past its start
  }
  std::vector<std::vector<double>> rounds(crowds.size());
  for (int r = 0; r < 5; ++r) {
    for (std::size_t c = 0; c < crowds.size(); ++c) {
      interleave(crowds[c], speech16, 16000, 5);
      const double seconds = interleave(crowds[c], speech16, 16000, buffers);
      rounds[c].push_back(seconds * 1e6 /
                          (static_cast<double>(counts[c]) * static_cast<double>(buffers) * framesPerBuffer));
    }
  }
  const double alone = median(rounds[0]);
  for (std::size_t c = 0; c < crowds.size(); ++c) {
    const double perFrame = median(rounds[c]);
    out.push_back(line("| %.0f | %.2f | ", static_cast<double>(counts[c]), perFrame) +
                  line("%.2f |", perFrame / alone));
  }
  crowds.clear();

  // --- all cores ---
  out.push_back("");
  out.push_back("| threads x nodes each | stream-frames per second | vs one thread x threads |");
  out.push_back("|---|---|---|");
  double oneThread = 0.0, best = 0.0;
  std::vector<std::size_t> threadCounts{1, 2, 4, 8, cores};
  threadCounts.erase(std::remove_if(threadCounts.begin(), threadCounts.end(), [&](std::size_t t) { return t > cores; }),
                     threadCounts.end());
  threadCounts.erase(std::unique(threadCounts.begin(), threadCounts.end()), threadCounts.end());
  for (const std::size_t t : threadCounts) {
    std::vector<std::vector<Stream>> perThread(t);
    for (std::size_t i = 0; i < t; ++i) {
      for (std::size_t k = 0; k < o.perThread; ++k) {
        perThread[i].push_back(makeStream(host, 16000, ((i * o.perThread + k) * 7919 * 16) % speech16.size()));
      }
    }
    std::atomic<std::size_t> ready{0};
    std::atomic<bool> go{false};
    std::vector<double> seconds(t);
    std::vector<std::thread> workers;
    for (std::size_t i = 0; i < t; ++i) {
      workers.emplace_back([&, i] {
        interleave(perThread[i], speech16, 16000, 50);
        ++ready;
        while (!go) std::this_thread::yield();
        seconds[i] = interleave(perThread[i], speech16, 16000, buffers);
      });
    }
    while (ready < t) std::this_thread::yield();
    go = true;
    for (auto& w : workers) w.join();
    const double slowest = *std::max_element(seconds.begin(), seconds.end());
    const double rate = static_cast<double>(t * o.perThread * buffers) * framesPerBuffer / slowest;
    if (t == 1) oneThread = rate;
    best = std::max(best, rate);
    out.push_back(line("| %.0f x %.0f | ", static_cast<double>(t), static_cast<double>(o.perThread)) +
                  line("%.0f | %.2f |", rate, rate / (oneThread * static_cast<double>(t))));
  }
  const double framesPerSecondOfAudio = 1000.0 / 32.0;
  out.push_back("");
  out.push_back(line("- Real-time 16 kHz streams: %.0f on one core, %.0f on the whole machine",
                     oneThread / framesPerSecondOfAudio, best / framesPerSecondOfAudio) +
                line(" (%.0f cores).", static_cast<double>(cores)));

  std::string text;
  for (const std::string& l : out) text += l + "\n";
  std::fputs(text.c_str(), stdout);
  if (!o.summary.empty()) std::ofstream(o.summary) << text;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--seconds") o.seconds = std::atof(argv[i + 1]);
    else if (key == "--nodes") o.nodes = static_cast<std::size_t>(std::atol(argv[i + 1]));
    else if (key == "--per-thread") o.perThread = static_cast<std::size_t>(std::atol(argv[i + 1]));
    else if (key == "--summary") o.summary = argv[i + 1];
    else {
      std::fprintf(stderr, "bench_streams: unknown option %s\n", key.c_str());
      return 2;
    }
  }
  if (o.nodes < 2 || o.seconds <= 0.0 || o.perThread < 1) {
    std::fprintf(stderr, "bench_streams: --nodes must be at least 2, --seconds and --per-thread positive\n");
    return 2;
  }
  try {
    return run(o);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_streams: %s\n", e.what());
    return 1;
  }
}
