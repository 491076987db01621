// Many nodes in one process share one copy of each network and keep their streams apart: a node's
// events are the same, sample for sample, alone or among a thousand others; creating and
// destroying nodes on several threads at once is safe (run under ThreadSanitizer in CI); and the
// networks are gone with the last node that used them.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "audio_file.h"
#include "embedded_model.h"
#include "node_feeder.h"
#include "sanitizer_build.h"
#include "shared_network.h"
#include "silero_vad_node.h"

namespace kestrawl::extensions::silerovad {
namespace {

using onnx::SharedNetwork;
using testing::dataPath;

#ifdef KESTRAWL_NO_ALLOC_HOOKS
constexpr std::size_t kCrowd = 60;  // sanitizers run many times slower
#else
constexpr std::size_t kCrowd = 1000;
#endif

struct Probe {
  const char* name;
  KWAnyMap config;
  const char* model;  // a file to load, or null for the embedded network
  std::vector<float> audio;
};

std::vector<Probe> probes() {
  const auto speech = testing::readMono(dataPath("speech_16k.wav"));
  std::vector<float> late(16000 * 3, 0.0f);
  late.insert(late.end(), speech.begin(), speech.end());
  std::vector<float> noisy = speech;
  std::mt19937 rng(5);
  std::normal_distribution<float> n(0.0f, 0.05f);
  for (float& x : noisy) x += n(rng);
  return {
      {"speech", {}, nullptr, speech},
      {"speech_three_seconds_late", {}, nullptr, late},
      {"speech_in_noise", {{"minSilenceDurationMs", KWAny(300)}}, nullptr, noisy},
      {"v6_threshold_0.6", {{"threshold", KWAny(0.6f)}}, KESTRAWL_MODEL_V6, speech},
  };
}

std::unique_ptr<SileroVADNode> makeNode(const Probe& p) {
  auto node = std::make_unique<SileroVADNode>(p.config);
  if (p.model != nullptr) node->setValue("modelFilePath", KWAny(std::string(p.model)));
  return node;
}

TEST(ManyNodes, EventsAreTheSameAloneAndAmongAThousandOthers) {
  const std::vector<Probe> all = probes();
  // Alone, one after the other.
  std::vector<std::vector<testing::SpeechSegment>> alone;
  for (const Probe& p : all) {
    auto node = makeNode(p);
    testing::EventLog log(*node);
    testing::feedMono(*node, p.audio, 16000, 160);
    alone.push_back(log.segments());
    ASSERT_FALSE(alone.back().empty()) << p.name;
  }

  // Together, interleaved buffer by buffer with a crowd fed other audio.
  std::vector<std::unique_ptr<SileroVADNode>> nodes;
  std::vector<std::unique_ptr<testing::EventLog>> logs;
  for (const Probe& p : all) {
    nodes.push_back(makeNode(p));
    logs.push_back(std::make_unique<testing::EventLog>(*nodes.back()));
  }
  std::vector<std::unique_ptr<SileroVADNode>> crowd;
  for (std::size_t k = 0; k < kCrowd; ++k) crowd.push_back(std::make_unique<SileroVADNode>(KWAnyMap{}));
  EXPECT_EQ(SharedNetwork::alive(), 2u) << "one network per distinct model, however many nodes";
  std::vector<float> chatter(160);
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> d(-0.3f, 0.3f);
  std::size_t longest = 0;
  for (const Probe& p : all) longest = std::max(longest, p.audio.size());
  for (std::size_t offset = 0; offset < longest; offset += 160) {
    for (std::size_t k = 0; k < all.size(); ++k) {
      if (offset >= all[k].audio.size()) continue;
      const std::vector<float> block(
          all[k].audio.begin() + static_cast<std::ptrdiff_t>(offset),
          all[k].audio.begin() + static_cast<std::ptrdiff_t>(std::min(offset + 160, all[k].audio.size())));
      testing::feedMono(*nodes[k], block, 16000, 160);
    }
    for (auto& node : crowd) {
      for (float& x : chatter) x = d(rng);
      testing::feedMono(*node, chatter, 16000, 160);
    }
  }
  for (std::size_t k = 0; k < all.size(); ++k) EXPECT_EQ(logs[k]->segments(), alone[k]) << all[k].name;
}

TEST(ManyNodes, NodesComeAndGoOnSeveralThreadsAndTheirNetworksGoWithThem) {
  const auto speech = testing::readMono(dataPath("speech_16k.wav"));
  const std::vector<float> second(speech.begin() + 16000, speech.begin() + 32000);
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([&, t] {
        for (int round = 0; round < 8; ++round) {
          SileroVADNode node(KWAnyMap{{"frameSize", KWAny(512 * (1 + (t + round) % 3))}});
          if ((t + round) % 2 == 0) node.setValue("modelFilePath", KWAny(std::string(KESTRAWL_MODEL_V6)));
          testing::feedMono(node, second, 16000, 160);
        }
      });
    }
    for (auto& t : threads) t.join();
  }
  EXPECT_EQ(SharedNetwork::alive(), 0u) << "a network outlived every node that used it";
}

TEST(ManyNodes, NetworksAreFoundByTheirContentNotByWhereOrHowLongTheBytesAre) {
  const std::string embedded(kestrawlSileroVadModelData, kestrawlSileroVadModelSize);
  const std::string embeddedElsewhere = embedded;
  // Two other byte strings of the same length, which differ in their last byte only: neither is
  // a model, and neither may be taken for the other or for the embedded network.
  std::string garbage(embedded.size(), 'x');
  std::string otherGarbage = garbage;
  otherGarbage.back() = 'y';
  const std::string garbageElsewhere = garbage;

  // The library's own read-only bytes, whose hash the build recorded, and a copy one byte off.
  const std::string_view embeddedInPlace(kestrawlSileroVadModelData, kestrawlSileroVadModelSize);
  std::string embeddedOneByteOff = embedded;
  embeddedOneByteOff[embedded.size() / 2] ^= 1;

  const auto net = SharedNetwork::obtain(embedded);
  const auto bad = SharedNetwork::obtain(garbage);
  const auto otherBad = SharedNetwork::obtain(otherGarbage);
  EXPECT_EQ(SharedNetwork::obtain(embeddedElsewhere), net);
  EXPECT_EQ(SharedNetwork::obtain(embeddedInPlace), net);
  const auto offByOne = SharedNetwork::obtain(embeddedOneByteOff);
  EXPECT_NE(offByOne, net) << "bytes of a release's size taken for the release";
  EXPECT_EQ(SharedNetwork::obtain(embeddedInPlace), net);
  EXPECT_EQ(SharedNetwork::obtain(garbageElsewhere), bad);
  EXPECT_EQ(SharedNetwork::obtain(otherGarbage), otherBad);
  EXPECT_NE(bad, net);
  EXPECT_NE(otherBad, bad);
  EXPECT_TRUE(net->loadError().empty());
  EXPECT_FALSE(bad->loadError().empty());
  EXPECT_EQ(SharedNetwork::alive(), 4u);
}

// Nodes on known releases start without ONNX Runtime and without the graph reader (nor protobuf,
// which only it links): a host that creates them pays neither at start-up. A model that needs them
// opens them when it is loaded. In a process of its own (lazy_libraries_probe), since the other
// tests here load models of every kind.
TEST(ManyNodes, KnownReleasesNeedNeitherOnnxRuntimeNorTheGraphReader) {
  const int status = std::system("'" KESTRAWL_LAZY_LIBRARIES_PROBE "'");
  ASSERT_TRUE(WIFEXITED(status)) << "the probe did not exit: status " << status;
  const int failed = WEXITSTATUS(status);
  EXPECT_FALSE(failed & 1) << "the embedded network found no speech";
  EXPECT_FALSE(failed & 2) << "ONNX Runtime was opened for known releases";
  EXPECT_FALSE(failed & 4) << "the graph reader (or protobuf) was opened for known releases";
  EXPECT_FALSE(failed & 8) << "the graph reader did not say why the bytes are not a Silero network";
  EXPECT_FALSE(failed & 16) << "ONNX Runtime was not opened for a model that needs it";
  EXPECT_FALSE(failed & 32) << "the graph reader was not opened for a model that needs it";
}

}  // namespace
}  // namespace kestrawl::extensions::silerovad
