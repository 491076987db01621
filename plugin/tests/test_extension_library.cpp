// The built extension library, loaded the way a host loads it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <memory>

#include "audio_file.h"
#include "fixtures.h"
#include "kestrawl/extension.h"
#include "kestrawl/extension_loader.h"
#include "kestrawl/extension_manager.h"
#include "kestrawl/node.h"
#include "kestrawl/node_factory.h"
#include "kestrawl/single_bus_audio_sink_node.h"
#include "node_feeder.h"

namespace kestrawl {
namespace {

// Tests the extension through its built shared library, using only the interfaces a host has. Each
// test starts from an empty ExtensionManager, loads the library by its entry point, looks the
// extension up by name and takes a node factory from it; nodes then come from that factory and are
// driven as SingleBusAudioSinkNode, not as their concrete class. The manager is a singleton shared
// by the tests in the process, so it is cleared both before and after each one.
constexpr const char* kEntryPoint = "kestrawl::extensions::silerovad::SileroVADExtension::load";

class ExtensionLibrary : public ::testing::Test {
 protected:
  // The clear comes first so that the lookup can only find what this load registered. A failed
  // ASSERT here returns before the null extension is used, and GoogleTest then skips the test
  // body.
  void SetUp() override {
    ExtensionManager::getInstance().clear();
    ExtensionLoader::load(KESTRAWL_EXTENSION_LIBRARY, kEntryPoint);
    extension = ExtensionManager::getInstance().findExtension("SileroVAD");
    ASSERT_NE(extension, nullptr);
    factory = extension->getNodeFactory();
  }
  void TearDown() override { ExtensionManager::getInstance().clear(); }

  // The factory returns a raw Node pointer; the unique_ptr takes it over, so the node is deleted
  // when the test drops it.
  std::unique_ptr<SingleBusAudioSinkNode> createVad(const KWAnyMap& config = {}) {
    Node* node = factory->createNode("VAD", config);
    auto* sink = dynamic_cast<SingleBusAudioSinkNode*>(node);
    EXPECT_NE(sink, nullptr);
    return std::unique_ptr<SingleBusAudioSinkNode>(sink);
  }

  // These references outlive the clear in TearDown and are released only when the fixture object
  // is destroyed.
  std::shared_ptr<Extension> extension;
  std::shared_ptr<NodeFactory> factory;
};

TEST_F(ExtensionLibrary, PublishesOneNodeType) {
  EXPECT_EQ(extension->getName(), "SileroVAD");
  EXPECT_EQ(factory->getFactoryName(), "SileroVAD");
  const auto types = factory->getNodeTypes();
  ASSERT_EQ(types.size(), 1u);
  EXPECT_EQ(types[0].factoryName, "SileroVAD");
  EXPECT_EQ(types[0].typeName, "VAD");
  EXPECT_EQ(types[0].displayName, "Silero VAD");
  EXPECT_EQ(types[0].description, "A voice activity detection node using the Silero VAD model.");
  EXPECT_THAT(types[0].categories, ::testing::ElementsAre("Voice", "AI"));
  EXPECT_TRUE(types[0].metadata.empty());
  EXPECT_TRUE(extension->initialize(KWAnyMap{}).ok());
  EXPECT_EQ(extension->getValue("anything").error(), "unknown value: anything");
}

TEST_F(ExtensionLibrary, EveryCallBuildsAFreshFactoryOrExtension) {
  auto second = extension->getNodeFactory();
  EXPECT_NE(second, factory);
  EXPECT_EQ(second->getNodeTypes().size(), 1u);
  // SetUp already loaded the library once, so this second load must add an entry under the same
  // name instead of replacing the first.
  ExtensionLoader::load(KESTRAWL_EXTENSION_LIBRARY, kEntryPoint);
  const auto all = ExtensionManager::getInstance().getExtensions();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_NE(all[0], all[1]);
  EXPECT_EQ(all[1]->getName(), "SileroVAD");
}

TEST_F(ExtensionLibrary, CreatesNodesWithDefaultsAndPassesConstructionErrors) {
  auto node = createVad();
  EXPECT_EQ(node->getDisplayName(), "SileroVADNode");
  EXPECT_EQ(node->getValue("threshold").value(), KWAny(0.5f));
  EXPECT_EQ(node->getValue("minSilenceDurationMs").value(), KWAny(100u));
  EXPECT_EQ(node->getValue("modelFilePath").value(), KWAny(std::string()));
  // Caught by hand because the message is checked as well as the type.
  try {
    factory->createNode("VAD", KWAnyMap{{"frameSize", KWAny(256)}});
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "SileroVAD does not support frame size: 256");
  }
  // Type names are case-sensitive: "vad" is not "VAD".
  EXPECT_THROW(factory->createNode("vad", KWAnyMap{}), std::invalid_argument);
}

TEST_F(ExtensionLibrary, FindsTheSpeechAtEveryInputRate) {
  const auto at16k = testing::readMono(testing::dataPath("speech_16k.wav"));
  const auto at48k = testing::readMono(testing::dataPath("speech_48k.wav"));
  // Segment positions are in 16 kHz samples whatever the input rate. Audio at 16 kHz must match
  // exactly; at 48 kHz it may differ by 512 samples, which is 32 ms. Blocks of 441 do not divide
  // into 512-sample frames, so frames straddle buffers.
  struct Case {
    const std::vector<float>* audio;
    std::uint32_t rate;
    std::size_t block;
    int tolerance;
  } cases[] = {{&at16k, 16000, 160, 0}, {&at16k, 16000, 441, 0}, {&at48k, 48000, 441, 512}, {&at48k, 48000, 480, 512}};
  for (const auto& c : cases) {
    auto node = createVad();
    EXPECT_TRUE(node->setBusFormats({AudioBusFormat{c.rate, 1, static_cast<std::uint32_t>(c.block)}}));
    testing::EventLog events(*node);
    EXPECT_TRUE(testing::feedMono(*node, *c.audio, c.rate, c.block));
    const auto segments = events.segments();
    ASSERT_EQ(segments.size(), 1u) << c.rate << " Hz in " << c.block;
    EXPECT_NEAR(segments[0].start, testing::kSpeechFixtureStart, c.tolerance) << c.rate << " Hz in " << c.block;
    EXPECT_NEAR(segments[0].end, testing::kSpeechFixtureEnd, c.tolerance) << c.rate << " Hz in " << c.block;
  }
}

// Linux lists one entry per thread in this directory, and the iterator leaves out the dot entries,
// so the distance is the thread count.
std::size_t threadCount() {
  return static_cast<std::size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator()));
}

TEST_F(ExtensionLibrary, StartsNoThreads) {
  // Neither the nodes nor the engine under them (its telemetry uploader is turned off) start a
  // thread: inference runs on the caller's.
  const std::size_t before = threadCount();
  auto node = createVad();
  testing::feedMono(*node, testing::readMono(testing::dataPath("speech_48k.wav")), 48000, 480);
  node->setValue("modelFilePath", KWAny(std::string(KESTRAWL_MODEL_V6)));
  testing::feedMono(*node, std::vector<float>(48000, 0.0f), 48000, 480);
  // Counted while the node is still alive, after a model change and a second of silence, so a
  // thread it kept running would show.
  EXPECT_EQ(threadCount(), before);
}

}  // namespace
}  // namespace kestrawl
