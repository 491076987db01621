// The Silero model: context and state across frames and network windows, reloads, and agreement
// with a plain ONNX Runtime session.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <onnx/onnx_pb.h>
#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "audio_file.h"
#include "embedded_model.h"
#include "fixtures.h"
#include "known_networks.h"
#include "silero_vad_model.h"
#include "vouched_bytes.h"

namespace kestrawl::extensions::silerovad {
namespace {

using testing::dataPath;

// `frameSize` in samples at `rate`.
std::unique_ptr<SileroVADModel> makeModel(int frameSize = 512, float threshold = 0.5f, int rate = 16000,
                                          SileroVADModel::Inference inference = {}) {
  // The constructor takes a frame's duration in milliseconds, so the sample count is converted:
  // 512 * 1000 / 16000 and 256 * 1000 / 8000 both give 32, and 1536 at 16 kHz gives 96. The
  // division is integral, so a frame size that is not a whole number of milliseconds would come
  // out shorter than asked.
  return std::make_unique<SileroVADModel>(rate, frameSize * 1000 / rate, threshold, 100, 0, kestrawlSileroVadModelData,
                                          kestrawlSileroVadModelSize, inference);
}

// The embedded network is recognised by the SHA-256 the build recorded beside it, never hashed in
// the process: that digest must be the bytes' own, and no other bytes may borrow it (a copy, a
// part of them).
TEST(EmbeddedModel, IsVouchedForByItsOwnDigestAndNothingElseIs) {
  using onnx::vouchedSha256;
  // A view of the embedded array itself, not a string built from it: the checks below expect equal
  // bytes at another address to be refused, so a copy here would fail the first assertion.
  const std::string_view embedded(kestrawlSileroVadModelData, static_cast<std::size_t>(kestrawlSileroVadModelSize));
  const std::optional<std::string> vouched = vouchedSha256(embedded);
  ASSERT_TRUE(vouched.has_value());
  // The digest is computed here from the bytes, so a recorded digest that no longer matches the
  // embedded network fails the test.
  EXPECT_EQ(*vouched, onnx::silero::sha256Hex(embedded));
  // Stops the test on null, since the next line reads the name through this pointer.
  ASSERT_NE(onnx::silero::knownNetwork(embedded), nullptr);
  EXPECT_STREQ(onnx::silero::knownNetwork(embedded)->name, "Silero VAD v5.0");
  // Same length and same content in other storage: refusing it shows that the lookup goes by where
  // the bytes are, not by what they are.
  const std::string copy(embedded);
  EXPECT_FALSE(vouchedSha256(copy).has_value());
  // substr on a string_view shares the storage. This view ends where the network ends but starts
  // one byte late, and the next one starts at the right address but is one byte short, so both
  // address and length have to match.
  EXPECT_FALSE(vouchedSha256(embedded.substr(1)).has_value());
  EXPECT_FALSE(vouchedSha256(embedded.substr(0, embedded.size() - 1)).has_value());
  EXPECT_FALSE(vouchedSha256({}).has_value());
}

// The fixed seed gives the same samples on each run with a given standard library, so two models
// can be fed identical noise. Values lie in [-amplitude, amplitude).
std::vector<float> noise(std::size_t n, unsigned seed, float amplitude = 0.1f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-amplitude, amplitude);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

// The result has n samples whatever the offset: what lies past the end of v stays zero. With 600
// samples in v, offset 500 and n = 512 give 100 samples followed by 412 zeros.
std::vector<float> slice(const std::vector<float>& v, std::size_t offset, std::size_t n) {
  std::vector<float> out(n, 0.0f);
  for (std::size_t i = 0; i < n && offset + i < v.size(); ++i) out[i] = v[offset + i];
  return out;
}

// Feeds whole windows and keeps the results that carry an event. A tail shorter than a window is
// dropped and nothing is flushed at the end, so a segment still open then leaves a start without
// an end.
std::vector<VADStepResult> runFixture(SileroVADModel& model, const std::vector<float>& audio) {
  std::vector<VADStepResult> events;
  const auto w = static_cast<std::size_t>(model.getWindowSize());
  for (std::size_t offset = 0; offset + w <= audio.size(); offset += w) {
    auto r = model.process(slice(audio, offset, w));
    if (r.kind != VADStepResult::kNone) events.push_back(r);
  }
  return events;
}

TEST(SileroVADModel, EmbeddedBytesAreTheV5Model) {
  // The size is checked against a literal on both sides, the embedded array here and the file
  // below, so the comparison of contents runs over equal lengths.
  EXPECT_EQ(kestrawlSileroVadModelSize, 2327524);
  std::ifstream file(KESTRAWL_MODEL_V5, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // Must stop the test on a mismatch: std::equal below takes its length from the file and would
  // read past the embedded array if the file were longer. A file that cannot be opened gives zero
  // bytes and ends here too.
  ASSERT_EQ(bytes.size(), 2327524u);
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), kestrawlSileroVadModelData));
}

// At 16 kHz a frame of 512 samples follows 64 of context; at 8 kHz, the network's telephone
// branch, 256 follow 32.
TEST(SileroVADModel, ContextCarriesTheLastSamplesOfEachFrame) {
  for (const int rate : {16000, 8000}) {
    // The context is an eighth of the frame at both rates, so the network input is 576 samples at
    // 16 kHz and 288 at 8 kHz.
    const std::size_t frame = rate == 16000 ? 512 : 256, context = rate == 16000 ? 64 : 32;
    auto model = makeModel(static_cast<int>(frame), 0.5f, rate);
    EXPECT_EQ(model->getModelPath(), "");
    EXPECT_EQ(model->getInputSize(), static_cast<int64_t>(frame + context)) << rate;
    EXPECT_EQ(model->getContextSize(), static_cast<int32_t>(context)) << rate;
    const auto first = noise(frame, 1), second = noise(frame, 2);
    const auto ctx = static_cast<std::ptrdiff_t>(context);

    model->process(first);
    // Kept as a reference across the second call: the later check of the input's head needs to see
    // the buffer as the second frame left it.
    const auto& input = model->getModelInput();
    // Before the first frame there is no earlier audio, so the context part of the input is
    // silence.
    EXPECT_TRUE(std::all_of(input.begin(), input.begin() + ctx, [](float x) { return x == 0.0f; })) << rate;
    EXPECT_TRUE(std::equal(first.begin(), first.end(), input.begin() + ctx)) << rate;
    // The context is already replaced when process returns: it holds the tail of the frame just
    // analysed, ready to precede the next one.
    EXPECT_TRUE(std::equal(first.end() - ctx, first.end(), model->getContext().begin())) << rate;
    EXPECT_EQ(model->getProcessedSamples(), frame) << rate;

    model->process(second);
    // The head of the second input is the first frame's tail. For 512-sample frames, samples 448
    // to 511 of the first frame land at positions 0 to 63.
    EXPECT_TRUE(std::equal(first.end() - ctx, first.end(), input.begin())) << rate;
    EXPECT_TRUE(std::equal(second.end() - ctx, second.end(), model->getContext().begin())) << rate;
    // The counter advances by new samples alone. Counting the repeated context would give 1152
    // instead of 1024 after two frames at 16 kHz, and event positions would drift.
    EXPECT_EQ(model->getProcessedSamples(), 2 * frame) << rate;
    const float p = model->getSpeechProbability();
    EXPECT_GE(p, 0.0f);
    EXPECT_LE(p, 1.0f);
  }
}

TEST(SileroVADModel, LongFramesAreAnalysedAsNetworkWindows) {
  // 6144 samples divide evenly by both frame sizes, into six frames of 1024 or four of 1536, so
  // both loops use all the audio.
  const auto audio = noise(1536 * 4, 3);
  for (int frameSize : {1024, 1536}) {
    // Both models are new for each frame size, so they start from the same zero context and
    // network state and stay comparable bit for bit.
    auto whole = makeModel(frameSize);
    auto windows = makeModel(512);
    // A longer frame does not widen the network's input: it stays 512 + 64 samples, and the frame
    // is cut into windows of 512.
    EXPECT_EQ(whole->getInputSize(), 576) << frameSize;
    EXPECT_EQ(whole->getWindowSize(), frameSize);
    for (std::size_t offset = 0; offset + static_cast<std::size_t>(frameSize) <= audio.size(); offset += frameSize) {
      whole->process(slice(audio, offset, static_cast<std::size_t>(frameSize)));
      float largest = 0.0f;
      // Two windows for a 1024-sample frame, three for 1536. The windows model carries its context
      // and state from one to the next, as the long frame must do internally.
      for (int k = 0; k < frameSize / 512; ++k) {
        windows->process(slice(audio, offset + static_cast<std::size_t>(k) * 512, 512));
        largest = std::max(largest, windows->getSpeechProbability());
      }
      // Same network, same state path: one prediction per window, the frame takes the largest.
      EXPECT_EQ(whole->getSpeechProbability(), largest) << frameSize << " at " << offset;
      // After the frame both models must stand at the same place, with the last window's tail as
      // context and the same sample count, or the next frame would diverge.
      EXPECT_EQ(whole->getContext(), windows->getContext());
      EXPECT_EQ(whole->getProcessedSamples(), windows->getProcessedSamples());
    }
  }
}

// A frame of another length than the window: a short one is completed with zeros (never with
// what an earlier frame left in the network's input), a long one is cut.
TEST(SileroVADModel, AFrameOfAnotherLengthIsCompletedWithZerosOrCut) {
  // 4608 samples hold the first frame and the longest second one (1536 + 1700 = 3236), so slice
  // adds no zeros of its own and the short frames stay short.
  const auto audio = noise(1536 * 3, 4);
  for (const int frameSize : {512, 1536}) {
    // Against a 512-sample window, 300 is completed with 212 zeros and the other two are cut.
    // Against 1536, 300 and 1000 are completed with 1236 and 536 zeros, and 1700 loses its last
    // 164 samples.
    for (const std::size_t length : {std::size_t{300}, std::size_t{1000}, std::size_t{1700}}) {
      auto given = makeModel(frameSize);
      auto padded = makeModel(frameSize);
      const auto w = static_cast<std::size_t>(frameSize);
      // A full frame first, so that the input holds samples a short frame must not reuse.
      given->process(slice(audio, 0, w));
      padded->process(slice(audio, 0, w));
      const auto frame = slice(audio, w, length);
      std::vector<float> completed(w, 0.0f);
      // The expected frame is built by hand: at most w samples are copied, and whatever is left
      // keeps its initial zeros.
      std::copy_n(frame.begin(), std::min(length, w), completed.begin());
      given->process(frame);
      padded->process(completed);
      EXPECT_EQ(given->getSpeechProbability(), padded->getSpeechProbability()) << frameSize << " " << length;
      EXPECT_EQ(given->getModelInput(), padded->getModelInput()) << frameSize << " " << length;
      EXPECT_EQ(given->getContext(), padded->getContext()) << frameSize << " " << length;
    }
  }
}

// The model's probabilities and segments against a plain ONNX Runtime loop at the same rate:
// bit for bit when the model itself runs on ONNX Runtime, within 1e-5 (and the same segments) on
// the default (Silero) executor. At 8 kHz the plain loop feeds sr = 8000, 256 new samples after
// 32 of context, on the 8 kHz fixture.
struct PlainLoopCase {
  // Becomes the last part of the test's name, so it must be unique in the table and hold letters,
  // digits and underscores only.
  const char* name;
  int rate;
  SileroVADModel::Inference inference;
  // Zero asks for exact equality of the probabilities; any other value is the largest difference
  // allowed per frame.
  float tolerance;
};

class PlainLoop : public ::testing::TestWithParam<PlainLoopCase> {};

TEST_P(PlainLoop, ProbabilitiesAndSegmentsFollowIt) {
  const PlainLoopCase& c = GetParam();
  const auto audio = testing::readMono(dataPath(c.rate == 16000 ? "speech_16k.wav" : "speech_8k.wav"));
  const std::size_t frame = c.rate == 16000 ? 512 : 256, context = frame / 8;
  auto model = makeModel(static_cast<int>(frame), 0.5f, c.rate, c.inference);
  auto plain = makeModel(static_cast<int>(frame), 0.5f, c.rate);  // for its segmenter only

  Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "plain");
  Ort::SessionOptions options;
  options.SetIntraOpNumThreads(1);
  options.SetInterOpNumThreads(1);
  Ort::Session session(env, KESTRAWL_MODEL_V5, options);
  auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  // Both start as zeros, like a new model's. The state's 256 floats are the 2 x 1 x 128 of its
  // shape.
  std::vector<float> input(frame + context, 0.0f), state(256, 0.0f);
  int64_t sr = c.rate;
  const std::array<int64_t, 2> inputShape{1, static_cast<int64_t>(frame + context)};
  const std::array<int64_t, 3> stateShape{2, 1, 128};
  const char* inputNames[] = {"input", "state", "sr"};
  const char* outputNames[] = {"output", "stateN"};

  std::size_t frames = 0;
  std::vector<VADStepResult> expectedEvents, events;
  // A copy with the same settings as the model under test, stepped here by the plain loop's
  // probabilities.
  SpeechSegmenter segmenter = plain->getSegmenter();
  for (std::size_t offset = 0; offset + frame <= audio.size(); offset += frame, ++frames) {
    const auto samples = slice(audio, offset, frame);
    // The previous input's tail becomes the new context. This has to come before the new samples
    // are written, since they overwrite that tail: at 16 kHz positions 512 to 575 move to 0 to 63,
    // then 64 to 575 are filled.
    std::copy(input.end() - static_cast<std::ptrdiff_t>(context), input.end(), input.begin());
    std::copy(samples.begin(), samples.end(), input.begin() + static_cast<std::ptrdiff_t>(context));
    // The tensors refer to these buffers without copying them, so input, state and sr must stay
    // alive and in place until Run returns. The rate has no dimensions: it is passed as a scalar.
    std::array<Ort::Value, 3> inputs{
        Ort::Value::CreateTensor<float>(memory, input.data(), input.size(), inputShape.data(), 2),
        Ort::Value::CreateTensor<float>(memory, state.data(), state.size(), stateShape.data(), 3),
        Ort::Value::CreateTensor<int64_t>(memory, &sr, 1, nullptr, 0)};
    auto outputs = session.Run(Ort::RunOptions{nullptr}, inputNames, inputs.data(), 3, outputNames, 2);
    const float expected = outputs[0].GetTensorData<float>()[0];
    // The new state goes back into the buffer that the next frame's tensor reads. Without this
    // each frame would be analysed as if it were the first.
    std::copy_n(outputs[1].GetTensorData<float>(), 256, state.begin());
    // The segmenter is given the sample count at the end of the frame, hence frames + 1: the first
    // 16 kHz frame is stepped at 512, not 0.
    const VADStepResult e = segmenter.step(expected, static_cast<std::uint32_t>((frames + 1) * frame));
    if (e.kind != VADStepResult::kNone) expectedEvents.push_back(e);

    const VADStepResult r = model->process(samples);
    if (r.kind != VADStepResult::kNone) events.push_back(r);
    if (c.tolerance == 0.0f) {
      ASSERT_EQ(model->getSpeechProbability(), expected) << "frame " << frames;
    } else {
      ASSERT_NEAR(model->getSpeechProbability(), expected, c.tolerance) << "frame " << frames;
    }
  }
  // More than 150 frames, about 4.8 s at either rate, so that a missing or shortened fixture
  // cannot pass by comparing almost nothing.
  EXPECT_GT(frames, 150u);
  // Events have to match exactly even where the probabilities are allowed a tolerance: a small
  // difference must not move a boundary.
  EXPECT_EQ(events, expectedEvents);
  EXPECT_FALSE(events.empty());
}

using Executor = onnx::ModelInstance::Executor;

const PlainLoopCase kPlainLoops[] = {
    {"onnx_runtime_16k", 16000, {Executor::OnnxRuntime}, 0.0f},
    {"executor_16k", 16000, {}, 1e-5f},
    {"onnx_runtime_8k", 8000, {Executor::OnnxRuntime}, 0.0f},
    {"executor_8k", 8000, {}, 1e-5f},
};

// Names the cases by their label in place of an index, so a failure shows the engine and the rate.
INSTANTIATE_TEST_SUITE_P(SileroVADModel, PlainLoop, ::testing::ValuesIn(kPlainLoops),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(SileroVADModel, SpeechFixtureGivesOneSegment) {
  const auto audio = testing::readMono(dataPath("speech_16k.wav"));
  auto model = makeModel();
  const auto events = runFixture(*model, audio);
  // One start and one end. runFixture flushes nothing, so the end must come from the silence after
  // the sentence.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, VADStepResult::kSpeechStarted);
  EXPECT_EQ(events[0].previousStart, 0);
  EXPECT_EQ(events[1].kind, VADStepResult::kSpeechEnded);
  EXPECT_EQ(events[1].start, events[0].start);
  // The sentence runs from about 1.05 s to 4.1 s; starts are frame starts, ends frame ends.
  EXPECT_NEAR(events[0].start, 16000, 1024);
  EXPECT_NEAR(events[1].end, 66000, 3000);
  // With no padding configured, boundaries fall on the frame grid: a segment from 16896 to 66048
  // is frames 33 to 129 of 512 samples.
  EXPECT_EQ(events[0].start % 512, 0);
  EXPECT_EQ(events[1].end % 512, 0);
  // The indices the node, extension and command-line tests check against.
  EXPECT_EQ(events[1].start, testing::kSpeechFixtureStart);
  EXPECT_EQ(events[1].end, testing::kSpeechFixtureEnd);
}

TEST(SileroVADModel, LongFramesFindTheSameSegment) {
  const auto audio = testing::readMono(dataPath("speech_16k.wav"));
  auto reference = makeModel(512);
  const auto expected = runFixture(*reference, audio);
  ASSERT_EQ(expected.size(), 2u);
  for (int frameSize : {1024, 1536}) {
    auto model = makeModel(frameSize);
    const auto events = runFixture(*model, audio);
    ASSERT_EQ(events.size(), 2u) << frameSize;
    // A longer frame can place a boundary no more finely than its own length, so the allowance
    // grows with the frame size.
    EXPECT_NEAR(events[0].start, expected[0].start, frameSize) << frameSize;
    EXPECT_NEAR(events[1].end, expected[1].end, frameSize) << frameSize;
  }
}

TEST(SileroVADModel, ReloadKeepsCounterContextAndSegmentationAndChangesTheNetwork) {
  const auto audio = testing::readMono(dataPath("speech_16k.wav"));
  auto a = makeModel(), b = makeModel();
  std::size_t offset = 0;
  // Stops after 42 frames with offset at 21504, past the sentence's start, and the loop further
  // down continues from that same offset.
  for (; offset < 16000 + 512 * 10; offset += 512) {  // into the sentence: a segment is open
    a->process(slice(audio, offset, 512));
    b->process(slice(audio, offset, 512));
  }
  // Precondition of the test: without an open segment the checks after the reload would say
  // nothing about keeping one.
  ASSERT_TRUE(b->getSegmenter().isInSpeech());
  const std::string v6 = std::string(KESTRAWL_MODEL_V6);
  // Only b changes network; a goes on with the embedded one and shows what b's counter, context
  // and segment should still be.
  b->loadModel(v6);
  EXPECT_EQ(b->getModelPath(), v6);
  EXPECT_EQ(b->getProcessedSamples(), a->getProcessedSamples());
  EXPECT_EQ(b->getContext(), a->getContext());
  EXPECT_TRUE(b->getSegmenter().isInSpeech());
  EXPECT_EQ(b->getSegmenter().getSpeechStart(), a->getSegmenter().getSpeechStart());

  int differing = 0;
  for (int i = 0; i < 20; ++i, offset += 512) {
    a->process(slice(audio, offset, 512));
    b->process(slice(audio, offset, 512));
    // Adds one for a frame whose probabilities differ. At least 16 of 20 must, which shows that
    // the new network is the one running.
    differing += a->getSpeechProbability() != b->getSpeechProbability();
  }
  EXPECT_GT(differing, 15);
}

TEST(SileroVADModel, AFailedReloadChangesNothing) {
  // The process id keeps test processes running at the same time out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() / ("silero-model-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto truncated = (dir / "truncated.onnx").string();
  {
    std::ofstream out(truncated, std::ios::binary);
    // The first 1000 bytes of a real model. The enclosing block closes the stream, so the bytes
    // are on disk before the file is loaded.
    out.write(kestrawlSileroVadModelData, 1000);
  }
  const auto garbage = (dir / "garbage.onnx").string();
  std::ofstream(garbage) << "not an onnx model";
  // A model that loads but does not run with this model's tensors: its state is declared with 64
  // cells, and a 128-cell state fails every frame in ONNX Runtime.
  const auto otherHidden = (dir / "hidden64.onnx").string();
  {
    ::onnx::ModelProto proto;
    ASSERT_TRUE(proto.ParseFromArray(kestrawlSileroVadModelData, kestrawlSileroVadModelSize));
    for (auto& input : *proto.mutable_graph()->mutable_input()) {
      // Dimension 2 of the state's 2 x 1 x 128 shape is the cell count. Only the declaration is
      // edited; the weights stay as they are.
      if (input.name() == "state")
        input.mutable_type()->mutable_tensor_type()->mutable_shape()->mutable_dim(2)->set_dim_value(64);
    }
    std::ofstream(otherHidden, std::ios::binary) << proto.SerializeAsString();
  }

  // 40 frames, used up exactly: five bad paths with five frames before the failed load and three
  // after.
  const auto audio = noise(512 * 40, 9, 0.3f);
  auto reference = makeModel(), model = makeModel();
  const std::string v6 = std::string(KESTRAWL_MODEL_V6);
  // Both start from a reloaded network, so a failed load that fell back to the embedded one would
  // show in the path and in the probabilities.
  model->loadModel(v6);
  reference->loadModel(v6);
  std::size_t offset = 0;
  try {
    model->loadModel(otherHidden);
    ADD_FAILURE() << "a model that cannot run these tensors was accepted";
  } catch (const std::runtime_error& e) {
    // The message is checked on its own for this file, because the loop below accepts any
    // std::exception.
    EXPECT_THAT(e.what(), ::testing::HasSubstr("does not run as declared"));
  }
  for (const std::string& bad : {(dir / "missing.onnx").string(), dir.string(), truncated, garbage, otherHidden}) {
    // Frames between the failures move the context and state on, so each bad load hits a model in
    // a different state.
    for (int i = 0; i < 5; ++i, offset += 512) {
      reference->process(slice(audio, offset, 512));
      model->process(slice(audio, offset, 512));
    }
    EXPECT_THROW(model->loadModel(bad), std::exception) << bad;
    EXPECT_EQ(model->getModelPath(), v6) << bad;
    for (int i = 0; i < 3; ++i, offset += 512) {
      reference->process(slice(audio, offset, 512));
      model->process(slice(audio, offset, 512));
      // Exact equality with a model that never saw the bad file: network, context and recurrent
      // state must all have survived.
      EXPECT_EQ(model->getSpeechProbability(), reference->getSpeechProbability()) << bad;
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kestrawl::extensions::silerovad
