// Value and action calls from another thread while the audio thread streams. Built and run under
// ThreadSanitizer in CI.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "audio_file.h"
#include "node_feeder.h"
#include "silero_vad_node.h"

namespace kestrawl::extensions::silerovad {
namespace {

using testing::dataPath;

TEST(NodeConcurrency, ValueCallsAndReloadsWhileAudioFlows) {
  const auto speech = testing::readMono(dataPath("speech_16k.wav"));
  std::vector<float> stream;
  for (int i = 0; i < 8; ++i) stream.insert(stream.end(), speech.begin(), speech.end());

  SileroVADNode node(KWAnyMap{});
  testing::EventLog events(node);
  std::atomic<bool> streaming{true};
  std::atomic<int> controlRounds{0};

  std::thread audio([&] {
    testing::feedMono(node, stream, 16000, 160);
    streaming = false;
  });
  std::thread control([&] {
    const std::string models[] = {std::string(KESTRAWL_MODEL_V6), KESTRAWL_MODEL_V5};
    int floor = 0;
    for (int round = 0; streaming; ++round) {
      node.setValue("threshold", KWAny(0.3f + 0.05f * static_cast<float>(round % 8)));
      node.setValue("minSilenceDurationMs", KWAny(static_cast<unsigned>(50 + 25 * (round % 6))));
      node.setValue("modelFilePath", KWAny(models[round % 2]));
      EXPECT_EQ(node.getValue("modelFilePath").value(), KWAny(models[round % 2]));
      EXPECT_THROW(node.callAction("loadModel", KWAnyMap{{"modelPath", KWAny(dataPath("missing.onnx"))}}),
                   std::runtime_error);
      EXPECT_EQ(node.getValue("modelFilePath").value(), KWAny(models[round % 2]));
      node.getValue("threshold");
      // Read from this thread as the audio thread moves it on: it never goes back.
      const int next = node.getValue("earliestNextStart").value().get<int>();
      EXPECT_GE(next, floor);
      floor = next;
      ++controlRounds;
    }
  });
  audio.join();
  control.join();
  EXPECT_GT(controlRounds.load(), 0);

  // Events pair up: every end follows its start.
  const auto names = events.names();
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(names[i], i % 2 ? "speechEnded" : "speechStarted") << i;

  // Back to the defaults and the embedded network's file: the node still finds the sentence.
  node.setValue("threshold", KWAny(0.5f));
  node.setValue("minSilenceDurationMs", KWAny(100u));
  node.setValue("modelFilePath", KWAny(KESTRAWL_MODEL_V5));
  const std::size_t before = events.segments().size();
  std::vector<float> again(16000 * 2, 0.0f);  // let an open segment close
  again.insert(again.end(), speech.begin(), speech.end());
  testing::feedMono(node, again, 16000, 160);
  const auto segments = events.segments();
  ASSERT_GE(segments.size(), before + 1);
  EXPECT_GT(segments.back().end - segments.back().start, 16000 * 2);
}

}  // namespace
}  // namespace kestrawl::extensions::silerovad
