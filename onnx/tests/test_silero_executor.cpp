// The Silero executor inside ModelInstance, with ONNX Runtime as the oracle: two instances on
// the same model, one forced to each executor, fed the same frames. Also what must not run on
// the executor (other graphs, corrupted Silero files, other sample rates and lengths) and
// switching between executors.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <onnx/onnx_pb.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "audio_file.h"
#include "kestrawl/extensions/onnx/model_instance.h"
#include "log_capture.h"
#include "silero_shaped_model.h"

namespace kestrawl::extensions::onnx {
namespace {

using ::testing::HasSubstr;
using Executor = ModelInstance::Executor;
using KernelSet = ModelInstance::KernelSet;

const std::string kV5 = KESTRAWL_MODEL_V5;
const std::string kV6 = std::string(KESTRAWL_MODEL_V6);
constexpr std::size_t kFrame = 512;
constexpr std::size_t kContext = 64;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A Silero instance declared the way the plug-in declares it.
struct Vad {
  ModelInstance model;
  std::vector<float> input;
  std::vector<int64_t> sr{16000};

  explicit Vad(Executor executor, std::size_t samples = kFrame + kContext, int64_t rate = 16000,
               KernelSet kernels = KernelSet::Automatic)
      : input(samples, 0.0f), sr{rate} {
    model.setExecutorPreference(executor);
    model.setKernelPreference(kernels);
  }
  void declare() {
    model.setDims("input", {1, static_cast<int64_t>(input.size())});
    model.setDims("state", {2, 1, 128});
    model.resizeInput<float>("state", 256);
    model.setInputByRef<int64_t>("sr", sr);
    model.bindIO("stateN", "state");
  }
  void loadPath(const std::string& path) {
    model.loadModelFromPath(path);
    declare();
  }
  void loadBytes(const std::string& bytes) {
    model.loadModelFromData(bytes.data(), static_cast<unsigned int>(bytes.size()));
    declare();
  }
  float run() {
    model.setInputByRef<float>("input", input);
    model.runPrediction();
    return model.getOutputValue<float>("output");
  }
  const std::vector<float>& state() { return model.getOwnedInput<float>("state"); }
};

// Frames as the plug-in builds them: the last kContext samples of the previous input first.
std::vector<std::vector<float>> framesOf(const std::vector<float>& audio, std::size_t samples,
                                         std::size_t context = kContext) {
  std::vector<std::vector<float>> frames;
  std::vector<float> input(samples, 0.0f);
  const std::size_t fresh = samples - context;
  for (std::size_t offset = 0; offset + fresh <= audio.size(); offset += fresh) {
    std::copy(input.end() - static_cast<std::ptrdiff_t>(context), input.end(), input.begin());
    std::copy_n(audio.begin() + static_cast<std::ptrdiff_t>(offset), fresh,
                input.begin() + static_cast<std::ptrdiff_t>(context));
    frames.push_back(input);
  }
  return frames;
}

// Speech-like bursts and near-silence alternating, so the state sees both regimes.
std::vector<float> seededAudio(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    const bool loud = (i / 8000) % 2 == 0;
    v[i] = d(rng) * (loud ? 0.5f : 0.001f) + (loud ? 0.3f * std::sin(0.05f * static_cast<float>(i)) : 0.0f);
  }
  return v;
}

struct Divergence {
  float probability = 0.0f;
  float state = 0.0f;  // relative to max(1, |reference|): the cell state grows beyond 1
  std::size_t frames = 0;
};

Divergence compare(Vad& oracle, Vad& tested, const std::vector<std::vector<float>>& frames) {
  Divergence d;
  for (const auto& frame : frames) {
    oracle.input = frame;
    tested.input = frame;
    const float expected = oracle.run();
    const float actual = tested.run();
    d.probability = std::max(d.probability, std::fabs(expected - actual));
    const auto& a = oracle.state();
    const auto& b = tested.state();
    for (std::size_t k = 0; k < a.size(); ++k) {
      d.state = std::max(d.state, std::fabs(a[k] - b[k]) / std::max(1.0f, std::fabs(a[k])));
    }
    ++d.frames;
  }
  return d;
}

// The speech fixture at 8 kHz: every other sample (aliased, but the same input for both).
std::vector<float> speechAt(int64_t rate) {
  std::vector<float> audio = testing::readMono(testing::dataPath("speech_16k.wav"));
  if (rate == 16000) return audio;
  std::vector<float> half;
  for (std::size_t k = 0; k < audio.size(); k += 2) half.push_back(audio[k]);
  return half;
}

// How far the recurrent state may drift from ONNX Runtime's: fp32 rounding, compounded over the
// frames. The one exception is the longest run (v5, 8 kHz, 6857 seeded frames) against ONNX
// Runtime's arm64 build, whose own NEON arithmetic ends 1.3e-4 from the executor's, from its
// NEON and its portable set alike (7e-5 on x86-64); every other row keeps 1e-4 on arm64 too.
constexpr float kStateBound = 1e-4f;
#if defined(__aarch64__)
constexpr float kLongRunStateBound = 2e-4f;
#else
constexpr float kLongRunStateBound = kStateBound;
#endif

struct AgreementCase {
  const char* name;
  const std::string* model;
  KernelSet kernels;
  bool speech;          // the fixture, else seeded audio
  std::size_t samples;  // per input
  int64_t rate = 16000;
  float stateBound = kStateBound;
};

class Agreement : public ::testing::TestWithParam<AgreementCase> {};

TEST_P(Agreement, ProbabilitiesAndStateFollowOnnxRuntime) {
  const AgreementCase& c = GetParam();
  if (!ModelInstance::kernelSetAvailable(c.kernels)) GTEST_SKIP() << "this CPU does not run these kernels";
  Vad oracle(Executor::OnnxRuntime, c.samples, c.rate), tested(Executor::Silero, c.samples, c.rate, c.kernels);
  oracle.loadPath(*c.model);
  tested.loadPath(*c.model);
  ASSERT_EQ(tested.model.activeExecutor(), Executor::Silero);
  ASSERT_EQ(oracle.model.activeExecutor(), Executor::OnnxRuntime);

  const auto audio = c.speech ? speechAt(c.rate) : seededAudio(3000 * kFrame, 7u);
  const Divergence d = compare(oracle, tested, framesOf(audio, c.samples));
  EXPECT_GT(d.frames, c.speech ? 100u : 2900u);
  EXPECT_LE(d.probability, 1e-5f);
  EXPECT_LE(d.state, c.stateBound);
  std::cout << c.name << ": max |dp| " << d.probability << ", max state " << d.state << " over " << d.frames
            << " frames\n";
}

const AgreementCase kAgreement[] = {
    {"v5_speech", &kV5, KernelSet::Automatic, true, 576},
    {"v6_speech", &kV6, KernelSet::Automatic, true, 576},
    {"v5_seeded_3000_frames", &kV5, KernelSet::Automatic, false, 576},
    {"v6_seeded_3000_frames", &kV6, KernelSet::Automatic, false, 576},
    {"v5_speech_portable", &kV5, KernelSet::Portable, true, 576},
    {"v6_seeded_portable", &kV6, KernelSet::Portable, false, 576},
    {"v5_speech_avx2", &kV5, KernelSet::Avx2, true, 576},
    {"v6_seeded_avx2", &kV6, KernelSet::Avx2, false, 576},
    {"v5_seeded_avx512", &kV5, KernelSet::Avx512, false, 576},
    {"v5_speech_neon", &kV5, KernelSet::Neon, true, 576},
    {"v6_seeded_neon", &kV6, KernelSet::Neon, false, 576},
    // Other lengths the encoder still reduces to one step: 3 and 2 STFT frames, and 4 again.
    {"v5_speech_512_samples", &kV5, KernelSet::Automatic, true, 512},
    {"v6_speech_320_samples", &kV6, KernelSet::Automatic, true, 320},
    {"v5_speech_700_samples", &kV5, KernelSet::Automatic, true, 700},
    // The 8 kHz branch: 256 new samples after 32 of context, and its shortest and longest inputs.
    {"v5_speech_8k", &kV5, KernelSet::Automatic, true, 288, 8000},
    {"v6_seeded_8k", &kV6, KernelSet::Automatic, false, 288, 8000},
    {"v5_seeded_8k_portable", &kV5, KernelSet::Portable, false, 288, 8000, kLongRunStateBound},
    {"v6_speech_8k_avx2", &kV6, KernelSet::Avx2, true, 288, 8000},
    {"v5_speech_8k_neon", &kV5, KernelSet::Neon, true, 288, 8000},
    {"v5_seeded_8k_neon", &kV5, KernelSet::Neon, false, 288, 8000, kLongRunStateBound},
    {"v5_speech_8k_96_samples", &kV5, KernelSet::Automatic, true, 96, 8000},
    {"v6_speech_8k_351_samples", &kV6, KernelSet::Automatic, true, 351, 8000},
};

INSTANTIATE_TEST_SUITE_P(SileroExecutor, Agreement, ::testing::ValuesIn(kAgreement),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(SileroExecutor, DefaultIsTheSileroExecutorForBothModels) {
  for (const std::string* path : {&kV5, &kV6}) {
    Vad vad(Executor::Automatic);
    testing::LogCapture log;
    const Logger::Level previous = Logger::getMinimumLevel();
    Logger::setMinimumLevel(Logger::Level::Debug);
    vad.loadPath(*path);
    Logger::setMinimumLevel(previous);
    EXPECT_EQ(vad.model.activeExecutor(), Executor::Silero) << *path;
    bool fft = false;
    for (const auto& line : log.lines()) fft = fft || line.text.find("FFT STFT") != std::string::npos;
    EXPECT_TRUE(fft) << *path << ": the Hann-windowed DFT basis should run as an FFT";
    Vad fromBytes(Executor::Automatic);
    fromBytes.loadBytes(readFile(*path));
    EXPECT_EQ(fromBytes.model.activeExecutor(), Executor::Silero) << *path;
  }
}

// The environment overrides an Automatic preference, read once per process: each case runs in a
// process of its own (executor_choice_probe), which loads v5 and says what it runs on.
TEST(SileroExecutor, EnvironmentVariablesOverrideAnAutomaticPreferenceOnly) {
  struct Case {
    const char* environment;
    const char* preference;  // the probe's argument
    const char* says;        // the start of its answer
  };
  // Left to itself, a load takes the best set this CPU runs (NEON on AArch64, with no CPU check).
  const auto available = [](KernelSet set) { return ModelInstance::kernelSetAvailable(set); };
  const std::string best = std::string("Silero ") + (available(KernelSet::Avx512) ? "avx512"
                                                     : available(KernelSet::Avx2) ? "avx2"
                                                     : available(KernelSet::Neon) ? "neon"
                                                                                  : "portable");
  const Case cases[] = {
      {"", "automatic", best.c_str()},
      {"KESTRAWL_ONNX_EXECUTOR=auto", "automatic", "Silero"},
      {"KESTRAWL_ONNX_EXECUTOR=onnxruntime", "automatic", "OnnxRuntime"},
      {"KESTRAWL_ONNX_EXECUTOR=onnxruntime", "silero", "Silero"},
      {"KESTRAWL_ONNX_EXECUTOR=silero", "onnxruntime", "OnnxRuntime"},
      {"KESTRAWL_ONNX_EXECUTOR=fast", "automatic", "error: ModelInstance: cannot load model from"},
      {"KESTRAWL_ONNX_SIMD=portable", "automatic", "Silero portable"},
      {"KESTRAWL_ONNX_SIMD=portable", "avx2", "Silero avx2"},
      {"KESTRAWL_ONNX_SIMD=sse", "automatic", "error: ModelInstance: cannot load model from"},
      // The AArch64 baseline: every such CPU runs it, no other does.
      {"KESTRAWL_ONNX_SIMD=neon", "automatic",
       ModelInstance::kernelSetAvailable(KernelSet::Neon) ? "Silero neon"
                                                          : "error: ModelInstance: cannot load model from"},
  };
  for (const Case& c : cases) {
    if (std::strstr(c.preference, "avx2") && !ModelInstance::kernelSetAvailable(KernelSet::Avx2)) continue;
    // The probe sees only the case's variables, also when this test runs with a set forced.
    const std::string command = std::string("env -u KESTRAWL_ONNX_EXECUTOR -u KESTRAWL_ONNX_SIMD ") + c.environment +
                                " '" + KESTRAWL_EXECUTOR_CHOICE_PROBE + "' " + c.preference + " '" + kV5 + "' 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    ::pclose(pipe);
    EXPECT_EQ(out.rfind(c.says, 0), 0u) << c.environment << " / " << c.preference << ": " << out;
    if (std::strstr(c.environment, "fast")) {
      EXPECT_THAT(out, HasSubstr("KESTRAWL_ONNX_EXECUTOR"));
    }
    if (std::strstr(c.environment, "sse")) {
      EXPECT_THAT(out, HasSubstr("KESTRAWL_ONNX_SIMD"));
    }
  }
}

// Each sample rate with a recognised branch runs on the executor; any other rate on ONNX Runtime,
// with its exact results. The state one leaves is the next one's start.
TEST(SileroExecutor, EachRateRunsOnItsBranchOrOnOnnxRuntime) {
  Vad oracle(Executor::OnnxRuntime, 256 + 32), tested(Executor::Silero, 256 + 32);
  oracle.loadPath(kV5);
  tested.loadPath(kV5);
  const auto frames = framesOf(seededAudio(300 * 256, 3u), 256 + 32);
  // 288 samples also reduce to one step at 16 kHz.
  const int64_t rates[] = {16000, 8000, 12000, 16000};
  std::size_t f = 0;
  for (const int64_t rate : rates) {
    oracle.sr[0] = rate;
    tested.sr[0] = rate;
    for (int k = 0; k < 60; ++k, ++f) {
      oracle.input = frames[f];
      tested.input = frames[f];
      const float expected = oracle.run();
      const float actual = tested.run();
      if (rate == 12000) {
        ASSERT_EQ(actual, expected) << "frame " << f;
        ASSERT_EQ(tested.state(), oracle.state()) << "frame " << f;
      } else {
        ASSERT_NEAR(actual, expected, 1e-5f) << "rate " << rate << ", frame " << f;
      }
    }
    // Re-align the states so that each phase starts equal.
    tested.model.getOwnedInput<float>("state") = oracle.state();
  }
}

// A batch of two rows is not the executor's: ONNX Runtime runs it, with its exact results.
TEST(SileroExecutor, OtherShapesRunOnOnnxRuntime) {
  ModelInstance oracle, tested;
  oracle.setExecutorPreference(Executor::OnnxRuntime);
  tested.setExecutorPreference(Executor::Silero);
  std::vector<float> input(2 * 576);
  std::vector<int64_t> sr{16000};
  for (ModelInstance* m : {&oracle, &tested}) {
    m->loadModelFromPath(kV6);
    m->setDims("input", {2, 576});
    m->setDims("state", {2, 2, 128});
    m->resizeInput<float>("state", 512);
    m->setInputByRef<int64_t>("sr", sr);
    m->setInputByRef<float>("input", input);
    m->bindIO("stateN", "state");
  }
  ASSERT_EQ(tested.activeExecutor(), Executor::Silero);
  const auto audio = seededAudio(40 * input.size(), 5u);
  for (std::size_t f = 0; f + input.size() <= audio.size(); f += input.size()) {
    std::copy_n(audio.begin() + static_cast<std::ptrdiff_t>(f), input.size(), input.begin());
    oracle.runPrediction();
    tested.runPrediction();
    ASSERT_EQ(tested.getOutputValues<float>("output"), oracle.getOutputValues<float>("output"));
    ASSERT_EQ(tested.getOwnedInput<float>("state"), oracle.getOwnedInput<float>("state"));
  }
}

// Lengths neither runs (ONNX Runtime fails on them) fail the same way, and the instance keeps
// working on lengths the executor covers.
TEST(SileroExecutor, LengthsOnnxRuntimeRefusesStillFailTheSameWay) {
  Vad tested(Executor::Silero, 1024);
  tested.loadPath(kV5);
  EXPECT_THROW(tested.run(), std::runtime_error);
  Vad oracle(Executor::OnnxRuntime, 1024);
  oracle.loadPath(kV5);
  EXPECT_THROW(oracle.run(), std::runtime_error);
}

TEST(SileroExecutor, PredictionsAllocateNothing) {
  if (!testing::AllocationCounter::available()) GTEST_SKIP() << "allocation counting unavailable";
  Vad vad(Executor::Silero);
  vad.loadPath(kV5);
  vad.input = seededAudio(vad.input.size(), 1u);
  vad.run();
  testing::AllocationCounter counter;
  for (int k = 0; k < 100; ++k) vad.run();
  EXPECT_EQ(counter.count(), 0u);
}

TEST(SileroExecutor, NonFiniteSamplesDoNotCrashAndResettingRecovers) {
  Vad oracle(Executor::OnnxRuntime), tested(Executor::Silero);
  oracle.loadPath(kV5);
  tested.loadPath(kV5);
  const float inf = std::numeric_limits<float>::infinity();
  for (const float bad : {std::numeric_limits<float>::quiet_NaN(), inf, -inf}) {
    tested.input.assign(tested.input.size(), 0.1f);
    tested.input[100] = bad;
    const float p = tested.run();
    EXPECT_TRUE(std::isnan(p) || (p >= 0.0f && p <= 1.0f)) << p;
  }
  std::fill(tested.model.getOwnedInput<float>("state").begin(), tested.model.getOwnedInput<float>("state").end(), 0.0f);
  const auto frames = framesOf(seededAudio(50 * kFrame, 9u), kFrame + kContext);
  const Divergence d = compare(oracle, tested, frames);
  EXPECT_LE(d.probability, 1e-5f);
}

TEST(SileroExecutor, SwapModelBetweenExecutorsKeepsPredicting) {
  Vad oracle(Executor::OnnxRuntime), tested(Executor::Silero);
  oracle.loadPath(kV5);
  tested.loadPath(kV5);
  const auto frames = framesOf(seededAudio(300 * kFrame, 11u), kFrame + kContext);
  tested.model.setExecutorPreference(Executor::OnnxRuntime);
  ModelInstance::NetworkPtr ortNetwork = tested.model.prepareModelFromPath(kV6);
  tested.model.setExecutorPreference(Executor::Silero);
  ModelInstance::NetworkPtr sileroNetwork = tested.model.prepareModelFromPath(kV5);
  oracle.model.setExecutorPreference(Executor::OnnxRuntime);
  ModelInstance::NetworkPtr oracleV6 = oracle.model.prepareModelFromPath(kV6);
  ModelInstance::NetworkPtr oracleV5 = oracle.model.prepareModelFromPath(kV5);

  std::size_t f = 0;
  const auto phase = [&](Executor expected, float tolerance) {
    ASSERT_EQ(tested.model.activeExecutor(), expected);
    for (int k = 0; k < 100; ++k, ++f) {
      oracle.input = frames[f];
      tested.input = frames[f];
      const float want = oracle.run();
      ASSERT_NEAR(tested.run(), want, tolerance) << "frame " << f;
    }
    tested.model.getOwnedInput<float>("state") = oracle.state();
  };
  phase(Executor::Silero, 1e-5f);
  tested.model.swapModel(ortNetwork);  // v6 on ONNX Runtime
  oracle.model.swapModel(oracleV6);
  phase(Executor::OnnxRuntime, 0.0f);
  tested.model.swapModel(sileroNetwork);  // v5 on the executor again
  oracle.model.swapModel(oracleV5);
  phase(Executor::Silero, 1e-5f);
}

// A tiny graph with the same input names that is not a Silero network: y = input + state.
std::string notSileroModel() {
  ::onnx::ModelProto model;
  model.set_ir_version(8);
  model.add_opset_import()->set_version(16);
  ::onnx::GraphProto* g = model.mutable_graph();
  g->set_name("not_silero");
  const auto value = [](::onnx::ValueInfoProto* v, const char* name, int type, std::vector<int64_t> dims) {
    v->set_name(name);
    auto* t = v->mutable_type()->mutable_tensor_type();
    t->set_elem_type(type);
    for (const int64_t d : dims) t->mutable_shape()->add_dim()->set_dim_value(d);
  };
  value(g->add_input(), "input", ::onnx::TensorProto::FLOAT, {1, 4});
  value(g->add_input(), "state", ::onnx::TensorProto::FLOAT, {1, 4});
  value(g->add_output(), "output", ::onnx::TensorProto::FLOAT, {1, 4});
  auto* add = g->add_node();
  add->set_op_type("Add");
  add->add_input("input");
  add->add_input("state");
  add->add_output("output");
  return model.SerializeAsString();
}

TEST(SileroExecutor, AnotherGraphFallsBackToOnnxRuntimeOrIsRefusedWhenForced) {
  const std::string bytes = notSileroModel();
  {
    testing::LogCapture log;
    Logger::Level previous = Logger::getMinimumLevel();
    Logger::setMinimumLevel(Logger::Level::Debug);
    ModelInstance m;
    m.loadModelFromData(bytes.data(), static_cast<unsigned int>(bytes.size()));
    Logger::setMinimumLevel(previous);
    EXPECT_EQ(m.activeExecutor(), Executor::OnnxRuntime);
    std::vector<float> a{1, 2, 3, 4}, b{10, 20, 30, 40};
    m.setInputByRef<float>("input", a);
    m.setInputByRef<float>("state", b);
    m.runPrediction();
    EXPECT_EQ(m.getOutputValues<float>("output"), (std::vector<float>{11, 22, 33, 44}));
    bool explained = false;
    for (const auto& line : log.lines()) {
      explained = explained ||
                  (line.level == Logger::Level::Debug && line.text.find("ONNX Runtime only") != std::string::npos &&
                   line.text.find("inputs") != std::string::npos);
    }
    EXPECT_TRUE(explained);
  }
  ModelInstance forced;
  forced.setExecutorPreference(Executor::Silero);
  try {
    forced.loadModelFromData(bytes.data(), static_cast<unsigned int>(bytes.size()));
    ADD_FAILURE() << "a non-Silero graph loaded on the Silero executor";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("not a Silero VAD network"));
  }
  EXPECT_FALSE(forced.isLoaded());
}

// Models crafted from the real v5 file, on its ModelProto: corruptions, and graphs an attacker
// would build to crash, hang or exhaust the reader or to make the executor compute something
// else than the graph does. Each changes the 16 kHz branch only.
::onnx::GraphProto& sixteenKilohertzBranch(::onnx::ModelProto& model) {
  for (auto& node : *model.mutable_graph()->mutable_node()) {
    if (node.op_type() != "If") continue;
    for (auto& a : *node.mutable_attribute()) {
      if (a.name() == "then_branch") return *a.mutable_g();
    }
  }
  throw std::runtime_error("no 16 kHz branch");
}

::onnx::NodeProto& constantNamed(::onnx::GraphProto& g, const std::string& suffix) {
  for (auto& node : *g.mutable_node()) {
    if (node.op_type() == "Constant" && node.output(0).size() >= suffix.size() &&
        node.output(0).compare(node.output(0).size() - suffix.size(), suffix.size(), suffix) == 0) {
      return node;
    }
  }
  throw std::runtime_error("no constant " + suffix);
}

// The k-th node of `op` in `g` and its subgraphs, depth first, with the graph that holds it.
std::pair<::onnx::GraphProto*, ::onnx::NodeProto*> nthNode(::onnx::GraphProto& g, const std::string& op, int& k) {
  for (auto& node : *g.mutable_node()) {
    if (node.op_type() == op && k-- == 0) return {&g, &node};
    for (auto& a : *node.mutable_attribute()) {
      if (!a.has_g()) continue;
      if (auto found = nthNode(*a.mutable_g(), op, k); found.second != nullptr) return found;
    }
  }
  return {nullptr, nullptr};
}
::onnx::NodeProto& nodeOf(::onnx::ModelProto& m, const std::string& op, int k = 0) {
  auto found = nthNode(sixteenKilohertzBranch(m), op, k);
  if (found.second == nullptr) throw std::runtime_error("no " + op + " node");
  return *found.second;
}

::onnx::AttributeProto& attributeOf(::onnx::NodeProto& node, const std::string& name) {
  for (auto& a : *node.mutable_attribute()) {
    if (a.name() == name) return a;
  }
  auto* a = node.add_attribute();
  a->set_name(name);
  return *a;
}
void setInts(::onnx::NodeProto& node, const std::string& name, std::vector<int64_t> values) {
  auto& a = attributeOf(node, name);
  a.set_type(::onnx::AttributeProto::INTS);
  a.clear_ints();
  for (const int64_t v : values) a.add_ints(v);
}

// A node inserted into `g` before position `at`: op(inputs) -> output.
::onnx::NodeProto& insertNode(::onnx::GraphProto& g, int at, const std::string& op, std::vector<std::string> inputs,
                              const std::string& output) {
  auto* node = g.add_node();
  node->set_op_type(op);
  for (const auto& i : inputs) node->add_input(i);
  node->add_output(output);
  for (int k = g.node_size() - 1; k > at; --k) g.mutable_node()->SwapElements(k, k - 1);
  return *g.mutable_node(at);
}
int positionOf(const ::onnx::GraphProto& g, const ::onnx::NodeProto& node) {
  for (int k = 0; k < g.node_size(); ++k) {
    if (&g.node(k) == &node) return k;
  }
  throw std::runtime_error("node not in graph");
}
void floatConstant(::onnx::GraphProto& g, int at, const std::string& name, float value) {
  auto& c = insertNode(g, at, "Constant", {}, name);
  auto& a = attributeOf(c, "value");
  a.set_type(::onnx::AttributeProto::TENSOR);
  a.mutable_t()->set_data_type(::onnx::TensorProto::FLOAT);
  a.mutable_t()->add_float_data(value);
}

// Puts op(x, constant) between the producer of `node`'s input 0 and `node` (in the graph that
// holds it).
void gate(::onnx::ModelProto& m, const std::string& consumerOp, const std::string& op) {
  int k = 0;
  auto [g, consumer] = nthNode(sixteenKilohertzBranch(m), consumerOp, k);
  const int at = positionOf(*g, *consumer);
  const std::string x = consumer->input(0);
  floatConstant(*g, at, "crafted_half", 0.5f);
  insertNode(*g, at + 1, op, {x, "crafted_half"}, "crafted_gated");
  g->mutable_node(at + 2)->set_input(0, "crafted_gated");
}

struct CraftedCase {
  const char* name;
  void (*craft)(::onnx::ModelProto&);
  const char* refusal;  // in the forced executor's error; null: the executor runs it exactly
};

const CraftedCase kCrafted[] = {
    {"truncated_encoder_weight",
     [](::onnx::ModelProto& m) {
       auto* t =
           constantNamed(sixteenKilohertzBranch(m), "encoder.1.reparam_conv.weight").mutable_attribute(0)->mutable_t();
       t->mutable_raw_data()->resize(t->raw_data().size() - 4);
     },
     "bytes, but its shape"},
    {"reshaped_lstm_weight",
     [](::onnx::ModelProto& m) {
       auto* t = constantNamed(sixteenKilohertzBranch(m), "decoder.rnn.weight_hh").mutable_attribute(0)->mutable_t();
       t->set_dims(0, 256);
       t->mutable_raw_data()->resize(t->raw_data().size() / 2);
     },
     "LSTM"},
    {"removed_decoder_weight",
     [](::onnx::ModelProto& m) {
       auto& g = sixteenKilohertzBranch(m);
       auto* nodes = g.mutable_node();
       for (int k = 0; k < nodes->size(); ++k) {
         if (nodes->Get(k).op_type() == "Constant" &&
             nodes->Get(k).output(0).find("decoder.decoder.2.weight") != std::string::npos) {
           nodes->DeleteSubrange(k, 1);
           return;
         }
       }
     },
     "decoder.decoder.2.weight"},
    {"basis_not_reflected", [](::onnx::ModelProto& m) { nodeOf(m, "Pad").mutable_attribute(0)->set_s("edge"); },
     "does not reflect"},
    // Pads beyond the kernel's reach with a large stride: every tap meets padding.
    {"conv_padding_beyond_its_reach",
     [](::onnx::ModelProto& m) {
       auto& conv = nodeOf(m, "Conv", 3);
       setInts(conv, "pads", {5, 5});
       setInts(conv, "strides", {10});
     },
     nullptr},
    {"grouped_convolution", [](::onnx::ModelProto& m) { attributeOf(nodeOf(m, "Conv", 2), "group").set_i(2); },
     "grouped convolution"},
    // A constant whose dims multiply past 2^64 (to 0 in 64 bits), with no data.
    {"constant_dims_overflowing",
     [](::onnx::ModelProto& m) {
       auto* t =
           constantNamed(sixteenKilohertzBranch(m), "/stft/Constant_22_output_0").mutable_attribute(0)->mutable_t();
       t->clear_raw_data();
       t->clear_float_data();
       t->add_dims(int64_t{1} << 32);
       t->add_dims(int64_t{1} << 32);
     },
     "elements allowed"},
    {"weight_of_2_to_39_elements_without_data",
     [](::onnx::ModelProto& m) {
       auto* t =
           constantNamed(sixteenKilohertzBranch(m), "encoder.0.reparam_conv.weight").mutable_attribute(0)->mutable_t();
       t->clear_raw_data();
       for (int d = 0; d < 3; ++d) t->set_dims(d, 8192);
     },
     "elements allowed"},
    {"transpose_repeating_an_axis",
     [](::onnx::ModelProto& m) {
       setInts(nodeOf(m, "Transpose"), "perm", {0, 0});
     },
     "permutation that is not one"},
    {"transpose_with_a_negative_axis",
     [](::onnx::ModelProto& m) {
       setInts(nodeOf(m, "Transpose"), "perm", {-1, 0});
     },
     "permutation that is not one"},
    {"slice_lists_of_different_lengths",
     [](::onnx::ModelProto& m) {
       auto* t = constantNamed(sixteenKilohertzBranch(m), "/stft/padding/Constant_3_output_0")
                     .mutable_attribute(0)
                     ->mutable_t();
       t->set_dims(0, 2);
       t->mutable_raw_data()->append(t->raw_data());
     },
     "different lengths"},
    // A slice whose step is the largest int64: one element taken, counted without overflowing.
    {"slice_step_at_the_int64_limit",
     [](::onnx::ModelProto& m) {
       auto* t =
           constantNamed(sixteenKilohertzBranch(m), "/stft/Constant_5_output_0").mutable_attribute(0)->mutable_t();
       const int64_t step = std::numeric_limits<int64_t>::max();
       t->set_raw_data(std::string(reinterpret_cast<const char*>(&step), sizeof step));
     },
     "cuts the STFT along axis"},
    // The STFT's channel axis (1) reached through 64 levels that each read the level below twice:
    // folded without memoisation, 2^64 evaluations.
    {"constant_behind_a_chain_that_uses_each_level_twice",
     [](::onnx::ModelProto& m) {
       auto& g = sixteenKilohertzBranch(m);
       auto& unsqueeze = nodeOf(m, "Unsqueeze");
       const std::string first = unsqueeze.input(1);
       std::string level = first;
       int at = 0;
       for (int k = 0; k < 64; ++k) {
         const std::string equal = "crafted_equal_" + std::to_string(k), cast = "crafted_level_" + std::to_string(k);
         insertNode(g, at++, "Equal", {level, level}, equal);
         auto& c = insertNode(g, at++, "Cast", {equal}, cast);
         attributeOf(c, "to").set_i(::onnx::TensorProto::INT64);
         attributeOf(c, "to").set_type(::onnx::AttributeProto::INT);
         level = cast;
       }
       // The chain starts from the axes constant, which must come first now.
       for (int k = 0; k < g.node_size(); ++k) {
         if (g.node(k).output_size() > 0 && g.node(k).output(0) == first) {
           for (int j = k; j > 0; --j) g.mutable_node()->SwapElements(j, j - 1);
           break;
         }
       }
       nodeOf(m, "Unsqueeze").set_input(1, level);
     },
     nullptr},
    // What the graph outputs is not what the executor computes: 1 - p, or an LSTM fed a scaled input.
    {"output_is_not_the_probability",
     [](::onnx::ModelProto& m) {
       int k = 0;
       auto [g, sigmoid] = nthNode(sixteenKilohertzBranch(m), "Sigmoid", k);
       const int at = positionOf(*g, *sigmoid);
       const std::string p = sigmoid->output(0);
       sigmoid->set_output(0, "crafted_p");
       floatConstant(*g, at + 1, "crafted_one", 1.0f);
       insertNode(*g, at + 2, "Sub", {"crafted_one", "crafted_p"}, p);
     },
     "not an operator the executor computes"},
    {"lstm_input_gated", [](::onnx::ModelProto& m) { gate(m, "LSTM", "Mul"); },
     "not an operator the executor computes"},
    {"hidden_size_2_to_62",
     [](::onnx::ModelProto& m) {
       for (int k = 0; k < 2; ++k) attributeOf(nodeOf(m, "LSTM", k), "hidden_size").set_i(int64_t{1} << 62);
     },
     "hidden size 4611686018427387904"},
};

class CraftedModel : public ::testing::TestWithParam<CraftedCase> {};

// Forced onto the executor: refused with the reason, or run. Automatic: what ONNX Runtime does
// with the model, exactly where the executor refused the branch (to 1e-5 where it runs it),
// failures included; never a crash, a hang or a sanitizer report.
TEST_P(CraftedModel, IsRefusedWithTheReasonOrRunsAsOnnxRuntimeDoes) {
  const CraftedCase& c = GetParam();
  ::onnx::ModelProto model;
  ASSERT_TRUE(model.ParseFromString(readFile(kV5)));
  c.craft(model);
  const std::string bytes = model.SerializeAsString();

  Vad forced(Executor::Silero);
  if (c.refusal != nullptr) {
    try {
      forced.loadBytes(bytes);
      ADD_FAILURE() << "a crafted model loaded on the Silero executor";
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), HasSubstr("not a Silero VAD network"));
      EXPECT_THAT(e.what(), HasSubstr(c.refusal));
    }
  } else {
    forced.loadBytes(bytes);
    EXPECT_EQ(forced.model.activeExecutor(), Executor::Silero);
  }

  Vad automatic(Executor::Automatic), oracle(Executor::OnnxRuntime);
  try {
    oracle.loadBytes(bytes);
  } catch (const std::runtime_error&) {
    EXPECT_THROW(automatic.loadBytes(bytes), std::runtime_error) << "ONNX Runtime refuses it, so must the instance";
    return;
  }
  automatic.loadBytes(bytes);
  for (const auto& frame : framesOf(seededAudio(40 * kFrame, 4u), kFrame + kContext)) {
    automatic.input = frame;
    oracle.input = frame;
    float expected = 0.0f;
    try {
      expected = oracle.run();
    } catch (const std::runtime_error&) {
      EXPECT_THROW(automatic.run(), std::runtime_error) << "ONNX Runtime fails on it, so must the instance";
      return;
    }
    if (c.refusal != nullptr) {
      ASSERT_EQ(automatic.run(), expected);
      ASSERT_EQ(automatic.state(), oracle.state());
    } else {
      ASSERT_NEAR(automatic.run(), expected, 1e-5f);
      automatic.model.getOwnedInput<float>("state") = oracle.state();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(SileroExecutor, CraftedModel, ::testing::ValuesIn(kCrafted),
                         [](const auto& param) { return std::string(param.param.name); });

// Silero-shaped networks of other sizes, built from scratch: the executor is not tied to the
// released networks' dimensions. Each runs on the executor (after the check against ONNX Runtime
// that any unknown network gets) and follows ONNX Runtime at both rates, at the shortest input of
// one STFT frame and at one of three frames.
struct ShapeCase {
  const char* name;
  testing::SileroShape shape;
};

testing::SileroShape shape(void (*adjust)(testing::SileroShape&)) {
  testing::SileroShape s;
  s.at8k.window = 8;
  s.at8k.hop = 4;
  s.at8k.padRight = 4;
  adjust(s);
  return s;
}

const ShapeCase kShapes[] = {
    {"small", shape([](testing::SileroShape&) {})},
    {"random_basis_runs_as_a_matrix",
     shape([](testing::SileroShape& s) { s.at16k.dftBasis = s.at8k.dftBasis = false; })},
    {"hidden_48_wide_layers", shape([](testing::SileroShape& s) {
       s.hidden = 48;
       s.seed = 7;
       s.at16k.encoder = {{70, 5, 1, 2, 2}, {33, 3, 2, 0, 2}, {16, 1, 1, 0, 0}, {20, 3, 3, 1, 1}};
     })},
    {"one_layer_longer_window", shape([](testing::SileroShape& s) {
       s.seed = 3;
       s.at16k.window = 32;
       s.at16k.hop = 12;
       s.at16k.padRight = 20;
       s.at16k.encoder = {{24, 3, 4, 1, 1}};
       s.at8k.encoder = {{8, 2, 2, 0, 1}, {8, 3, 2, 1, 1}};
     })},
};

void PrintTo(const ShapeCase& c, std::ostream* os) { *os << c.name; }

class SileroShaped : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(SileroShaped, RunsOnTheExecutorAndFollowsOnnxRuntimeAtBothRates) {
  const testing::SileroShape& s = GetParam().shape;
  const std::string bytes = testing::sileroShapedModel(s);
  for (const int64_t rate : {int64_t{16000}, int64_t{8000}}) {
    const testing::SileroShape::Branch& b = rate == 16000 ? s.at16k : s.at8k;
    for (const int64_t frames : {int64_t{1}, int64_t{3}}) {
      const auto samples = static_cast<std::size_t>(b.window + (frames - 1) * b.hop - b.padRight + 1);
      if (samples <= static_cast<std::size_t>(b.padRight)) continue;
      Vad oracle(Executor::OnnxRuntime, samples, rate), tested(Executor::Silero, samples, rate);
      for (Vad* v : {&oracle, &tested}) {
        v->model.loadModelFromData(bytes.data(), static_cast<unsigned int>(bytes.size()));
        v->model.setDims("input", {1, static_cast<int64_t>(samples)});
        v->model.setDims("state", {2, 1, s.hidden});
        v->model.resizeInput<float>("state", static_cast<int>(2 * s.hidden));
        v->model.setInputByRef<int64_t>("sr", v->sr);
        v->model.bindIO("stateN", "state");
      }
      ASSERT_EQ(tested.model.activeExecutor(), Executor::Silero);
      const Divergence d = compare(oracle, tested, framesOf(seededAudio(200 * samples, 11u), samples, samples / 2));
      EXPECT_GT(d.frames, 100u);
      EXPECT_LE(d.probability, 1e-5f) << rate << " Hz, " << samples << " samples";
      EXPECT_LE(d.state, 1e-4f) << rate << " Hz, " << samples << " samples";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(SileroExecutor, SileroShaped, ::testing::ValuesIn(kShapes),
                         [](const auto& param) { return std::string(param.param.name); });

// A basis that is not a windowed DFT is still the network: the executor multiplies by it
// instead of using the FFT, and still follows ONNX Runtime on the changed model.
TEST(SileroExecutor, AnotherStftBasisRunsAsAMatrixProduct) {
  ::onnx::ModelProto model;
  ASSERT_TRUE(model.ParseFromString(readFile(kV5)));
  auto* basis =
      constantNamed(sixteenKilohertzBranch(model), "stft.forward_basis_buffer").mutable_attribute(0)->mutable_t();
  std::string& raw = *basis->mutable_raw_data();
  ASSERT_EQ(raw.size(), 258u * 256u * sizeof(float));
  float value = 0.0f;
  std::memcpy(&value, raw.data() + (3 * 256 + 100) * sizeof(float), sizeof value);
  value += 0.05f;
  std::memcpy(raw.data() + (3 * 256 + 100) * sizeof(float), &value, sizeof value);
  const std::string bytes = model.SerializeAsString();

  Vad oracle(Executor::OnnxRuntime), tested(Executor::Silero);
  oracle.loadBytes(bytes);
  testing::LogCapture log;
  const Logger::Level previous = Logger::getMinimumLevel();
  Logger::setMinimumLevel(Logger::Level::Debug);
  tested.loadBytes(bytes);
  Logger::setMinimumLevel(previous);
  bool matrix = false;
  for (const auto& line : log.lines()) matrix = matrix || line.text.find("matrix STFT") != std::string::npos;
  EXPECT_TRUE(matrix) << "the changed basis did not take the matrix product";

  const auto audio = testing::readMono(testing::dataPath("speech_16k.wav"));
  const Divergence d = compare(oracle, tested, framesOf(audio, kFrame + kContext));
  EXPECT_LE(d.probability, 1e-5f);
  EXPECT_LE(d.state, 1e-4f);
}

// A failed forced load leaves the previous model in place, on its executor.
TEST(SileroExecutor, FailedForcedLoadKeepsThePreviousModel) {
  Vad vad(Executor::Silero);
  vad.loadPath(kV5);
  const std::string bytes = notSileroModel();
  EXPECT_THROW(vad.model.loadModelFromData(bytes.data(), static_cast<unsigned int>(bytes.size())), std::runtime_error);
  EXPECT_EQ(vad.model.activeExecutor(), Executor::Silero);
  vad.input = seededAudio(vad.input.size(), 2u);
  const float p = vad.run();
  EXPECT_TRUE(p >= 0.0f && p <= 1.0f);
}

}  // namespace
}  // namespace kestrawl::extensions::onnx
