// "analysisRate" 8000: the network's own 8 kHz branch for telephone audio. The node brings its
// input to 8 kHz, cuts frames of the same duration (half the samples), keeps 32 samples of context
// and feeds sr = 8000; events stay in the 16 kHz timeline every host uses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audio_file.h"
#include "embedded_model.h"
#include "fixtures.h"
#include "node_feeder.h"
#include "silero_vad_node.h"

namespace kestrawl::extensions::silerovad {
namespace {

using testing::dataPath;
using ::testing::HasSubstr;

KWAnyMap at8k(int frameSize = 512) { return {{"analysisRate", KWAny(8000)}, {"frameSize", KWAny(frameSize)}}; }

TEST(AnalysisRate, ConfiguresTheTelephoneBranchAndRefusesOtherRates) {
  for (const int frameSize : {512, 1024, 1536}) {
    SileroVADNode node(at8k(frameSize));
    EXPECT_EQ(node.getSampleRate(), 8000u);
    EXPECT_EQ(node.getFrameSize(), static_cast<unsigned>(frameSize));
    EXPECT_EQ(node.getAnalysisFrameSize(), static_cast<unsigned>(frameSize / 2));
    EXPECT_EQ(node.getModel().getSampleRate(), 8000);
    EXPECT_EQ(node.getModel().getWindowSize(), frameSize / 2);
    EXPECT_EQ(node.getModel().getContextSize(), 32);
    EXPECT_EQ(node.getModel().getModelInstance().activeExecutor(), onnx::ModelInstance::Executor::Silero);
  }
  EXPECT_EQ(SileroVADNode(KWAnyMap{}).getSampleRate(), 16000u) << "the default stays 16 kHz";
  for (const int rate : {44100, 16001, 0, -8000}) {
    try {
      SileroVADNode node(KWAnyMap{{"analysisRate", KWAny(rate)}});
      ADD_FAILURE() << "accepted " << rate;
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), HasSubstr("SileroVAD does not support analysis rate: "));
    }
  }
}

// The node's events at 8 kHz are its 8 kHz model's, each index doubled: the branch chosen, the
// input untouched (8 kHz in, 8 kHz analysed), the timeline 16 kHz.
TEST(AnalysisRate, EventsAreThe8kHzModelsInThe16kHzTimeline) {
  const auto speech = testing::readMono(dataPath("speech_8k.wav"));
  for (const int frameSize : {512, 1024, 1536}) {
    SCOPED_TRACE(frameSize);
    SileroVADNode node(at8k(frameSize));
    testing::EventLog log(node);
    ASSERT_TRUE(node.setBusFormats({AudioBusFormat{8000, 1, 80}}));
    ASSERT_TRUE(testing::feedMono(node, speech, 8000, 80));

    SileroVADModel model(8000, frameSize / 16, 0.5f, 100, 0, kestrawlSileroVadModelData, kestrawlSileroVadModelSize);
    std::vector<testing::SpeechSegment> expected;
    const std::size_t frame = static_cast<std::size_t>(frameSize / 2);
    for (std::size_t offset = 0; offset + frame <= speech.size(); offset += frame) {
      const VADStepResult r = model.process({speech.begin() + static_cast<std::ptrdiff_t>(offset),
                                             speech.begin() + static_cast<std::ptrdiff_t>(offset + frame)});
      if (r.kind == VADStepResult::kSpeechEnded) expected.push_back({2 * r.start, 2 * r.end});
    }
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(log.segments(), expected);
    // The sentence where the 16 kHz fixture has it, within a frame.
    EXPECT_NEAR(log.segments().front().start, testing::kSpeechFixtureStart, frameSize);
    EXPECT_NEAR(log.segments().back().end, testing::kSpeechFixtureEnd, 2 * frameSize);
  }
}

// Input at any rate is brought to 8 kHz; the end of a stream and its open segment are in the
// 16 kHz timeline too.
TEST(AnalysisRate, OtherInputRatesAndTheEndOfAStream) {
  const auto speech = testing::readMono(dataPath("speech_48k.wav"));
  const std::vector<float> cut(speech.begin(), speech.begin() + 48000 * 3);  // ends mid-sentence
  SileroVADNode node(at8k());
  std::vector<int> ends;
  std::vector<bool> closed;
  node.addEventListener("speechEnded", [&](const std::string&, const KWAny& data) {
    ends.push_back(data.get<KWAnyMap>().at("end").get<int>());
    closed.push_back(data.get<KWAnyMap>().at("closedAtEnd").get<bool>());
  });
  ASSERT_TRUE(node.setBusFormats({AudioBusFormat{48000, 1, 480}}));
  ASSERT_TRUE(testing::feedMono(node, cut, 48000, 480));
  EXPECT_TRUE(ends.empty());
  node.endOfStream();
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_TRUE(closed[0]);
  EXPECT_EQ(ends[0], 16000 * 3) << "the end of the audio, in 16 kHz samples";
}

// Values and reloads work at 8 kHz as at 16 kHz: v6 runs its own 8 kHz branch.
TEST(AnalysisRate, ValueChangesAndReloads) {
  const auto speech = testing::readMono(dataPath("speech_8k.wav"));
  SileroVADNode reference(at8k()), changed(at8k());
  testing::EventLog referenceLog(reference), changedLog(changed);
  changed.setValue("threshold", KWAny(0.8f));
  changed.setValue("minSilenceDurationMs", KWAny(300u));
  changed.setValue("modelFilePath", KWAny(std::string(KESTRAWL_MODEL_V6)));
  EXPECT_EQ(changed.getModel().getModelInstance().activeExecutor(), onnx::ModelInstance::Executor::Silero);
  for (SileroVADNode* n : {&reference, &changed}) {
    ASSERT_TRUE(n->setBusFormats({AudioBusFormat{8000, 1, 80}}));
    ASSERT_TRUE(testing::feedMono(*n, speech, 8000, 80));
  }
  EXPECT_EQ(changed.getModelFilePath(), KESTRAWL_MODEL_V6);
  EXPECT_EQ(changed.getModel().getSegmenter().getMinSilenceSamples(), 300u * 8);
  EXPECT_EQ(changed.getModel().getSegmenter().getThreshold(), 0.8f);
  ASSERT_FALSE(referenceLog.segments().empty());
  ASSERT_FALSE(changedLog.segments().empty());
  EXPECT_NE(changedLog.segments(), referenceLog.segments()) << "another network and threshold, the same segments";
}

}  // namespace
}  // namespace kestrawl::extensions::silerovad
