// The audio thread's promise, measured from outside: over a node's whole life, nothing that runs
// inside consume() or callAction("endOfStream") allocates, frees, locks, waits or makes a
// blocking system call (RealtimeChecker), the host's log sink aside.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio_file.h"
#include "kestrawl/logger.h"
#include "realtime_checker.h"
#include "silero_vad_node.h"

namespace kestrawl::extensions::silerovad {
namespace {

using testing::RealtimeChecker;

#define SKIP_WITHOUT_CHECKER() \
  if (!RealtimeChecker::available()) GTEST_SKIP() << RealtimeChecker::unavailableReason()

// ---- the checker itself ---------------------------------------------------------------------------

struct Offence {
  const char* label;
  RealtimeChecker::Kind kind;
  void (*act)();
};

TEST(RealtimeChecker, CatchesEachKindOfOffenceOnlyOnTheArmedThreadAndNamesTheFirst) {
  SKIP_WITHOUT_CHECKER();
  static std::mutex mutex;
  static int fd = -1;
  static void* volatile kept = nullptr;  // so that no allocation is optimised away
  (void)kept;
  const std::vector<Offence> offences = {
      {"operator new", RealtimeChecker::Kind::Allocation,
       [] {
         int* p = new int(1);
         kept = p;
         delete p;
       }},
      {"malloc", RealtimeChecker::Kind::Allocation, [] { kept = std::malloc(16); }},
      {"free", RealtimeChecker::Kind::Release,
       [] {
         void* p = std::malloc(16);
         kept = p;
         std::free(p);
       }},
      {"std::vector growth", RealtimeChecker::Kind::Allocation,
       [] {
         static std::vector<float> grown;
         grown.resize(grown.size() * 2 + 64);
       }},
      {"std::mutex", RealtimeChecker::Kind::Lock, [] { std::lock_guard lock(mutex); }},
      {"write", RealtimeChecker::Kind::BlockingCall, [] { (void)!::write(fd, "x", 1); }},
      {"open", RealtimeChecker::Kind::BlockingCall, [] { ::close(::open("/dev/null", O_RDONLY)); }},
  };
  fd = ::open("/dev/null", O_WRONLY);
  ASSERT_GE(fd, 0);
  for (const Offence& o : offences) {
    SCOPED_TRACE(o.label);
    RealtimeChecker::reset();
    o.act();  // not armed: not counted
    EXPECT_TRUE(RealtimeChecker::clean()) << RealtimeChecker::report();
    {
      const RealtimeChecker::Armed armed;
      {
        const RealtimeChecker::HostCost hostCost;
        o.act();  // the host's own cost: not counted either
      }
      EXPECT_TRUE(RealtimeChecker::clean()) << RealtimeChecker::report();
      o.act();
    }
    EXPECT_GE(RealtimeChecker::count(o.kind), 1u) << RealtimeChecker::report();
    const std::string report = RealtimeChecker::report();
    // The free case allocates first, so the first offence there is that allocation.
    const RealtimeChecker::Kind first =
        o.kind == RealtimeChecker::Kind::Release ? RealtimeChecker::Kind::Allocation : o.kind;
    EXPECT_NE(report.find(std::string("the first: ") + RealtimeChecker::kindName(first)), std::string::npos) << report;
    // The backtrace reaches this test's code.
    EXPECT_NE(report.find("test_audio_thread_realtime"), std::string::npos) << report;
  }
  ::close(fd);
  RealtimeChecker::reset();
}

TEST(RealtimeChecker, AnotherThreadIsNotCountedWhileThisOneIsArmed) {
  SKIP_WITHOUT_CHECKER();
  RealtimeChecker::reset();
  const RealtimeChecker::Armed armed;
  pthread_t other;
  {
    const RealtimeChecker::HostCost hostCost;  // creating the thread allocates its stack
    ASSERT_EQ(pthread_create(
                  &other, nullptr, [](void*) -> void* { return std::malloc(32); }, nullptr),
              0);
    void* result = nullptr;
    pthread_join(other, &result);
    std::free(result);
  }
  EXPECT_TRUE(RealtimeChecker::clean()) << RealtimeChecker::report();
}

// ---- a node's whole life ----------------------------------------------------------------------

// The rates the resampler's own converter serves, the analysis rates included (passed through).
constexpr std::array<std::uint32_t, 10> kRates = {8000, 11025, 16000, 22050, 24000, 32000, 44100, 48000, 88200, 96000};

// Speech, a pause, speech: two segments per stream.
const std::map<std::uint32_t, std::vector<float>>& speechAtEveryRate() {
  static const auto audio = [] {
    std::vector<float> speech = testing::readMono(testing::dataPath("speech_16k.wav"));
    const std::vector<float> once = speech;
    speech.insert(speech.end(), once.begin(), once.end());
    std::map<std::uint32_t, std::vector<float>> byRate;
    for (const std::uint32_t rate : kRates) byRate[rate] = testing::resampledWithSoxr(speech, 16000, rate);
    return byRate;
  }();
  return audio;
}

// What the listeners and callbacks saw, in storage reserved up front: they run on the armed
// thread and must not allocate themselves.
struct Seen {
  Seen() {
    starts.reserve(256);
    ends.reserve(256);
  }
  std::vector<int> starts;
  std::vector<int> ends;
  std::size_t probabilityEvents = 0;
  std::size_t probabilityCallbacks = 0;
  std::size_t startedCallbacks = 0;
  std::size_t endedCallbacks = 0;
};

struct Life {
  const char* label;
  KWAnyMap config;
};

class NodeLife : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without the checker (sanitizer builds) the lives still run, for the sanitizers to watch.
    if (!RealtimeChecker::available())
      std::printf("note: %s; only the lives' events are checked\n", RealtimeChecker::unavailableReason());
    previousSink = Logger::setSink([this](Logger::Level, std::string_view line) {
      // The host's sink: its cost is the host's (the latency line of every speechEnded).
      const RealtimeChecker::HostCost hostCost;
      if (line.find("[LATENCY]") != std::string_view::npos) latencyLines.fetch_add(1);
    });
    badModel =
        (std::filesystem::temp_directory_path() / ("not_a_model_" + std::to_string(::getpid()) + ".onnx")).string();
    std::ofstream(badModel) << "this is no ONNX model";
  }
  void TearDown() override {
    Logger::setSink(previousSink);
    std::filesystem::remove(badModel);
  }

  // Feeds `samples` at `rate` in 10 ms buffers, armed around each consume; `between(i)` runs
  // unarmed before buffer i (the value calls of another thread, between two buffers).
  template <typename Between>
  void feed(SileroVADNode& node, const std::vector<float>& samples, std::size_t from, std::size_t to,
            std::uint32_t rate, Between between) {
    const std::size_t block = rate / 100;
    std::size_t index = 0;
    for (std::size_t offset = from; offset < to; offset += block, ++index) {
      between(index);
      const std::size_t count = std::min(block, to - offset);
      float* channels[1] = {const_cast<float*>(samples.data() + offset)};
      AudioBuffer<float> buffer(channels, 1, static_cast<std::uint32_t>(count), rate);
      AudioBus bus(&buffer);
      const RealtimeChecker::Armed armed;
      ASSERT_TRUE(node.consume(bus));
    }
  }

  void endOfStream(SileroVADNode& node) {
    const KWAnyMap none;
    const std::string action = "endOfStream";
    const RealtimeChecker::Armed armed;
    node.callAction(action, none);
  }

  Logger::Sink previousSink;
  std::atomic<int> latencyLines{0};
  std::string badModel;
};

class NodeAudioThread : public NodeLife, public ::testing::WithParamInterface<std::uint32_t> {};

TEST_P(NodeAudioThread, AWholeLifeRunsWithoutAllocationLockOrBlockingCall) {
  const std::uint32_t rate = GetParam();
  const std::uint32_t nextRate =
      kRates[(std::find(kRates.begin(), kRates.end(), rate) - kRates.begin() + 3) % kRates.size()];
  const auto& audio = speechAtEveryRate();
  const std::vector<float>& first = audio.at(rate);
  const std::vector<float>& second = audio.at(nextRate);

  const std::vector<Life> lives = {
      {"default", KWAnyMap{}},
      {"frameSize 1024", KWAnyMap{{"frameSize", KWAny(1024)}, {"speechProbabilityEvents", KWAny(true)}}},
      {"frameSize 1536", KWAnyMap{{"frameSize", KWAny(1536)}, {"speechProbabilityEvents", KWAny(true)}}},
      {"analysisRate 8000", KWAnyMap{{"analysisRate", KWAny(8000)}, {"speechProbabilityEvents", KWAny(true)}}},
      {"analysisRate 8000, frameSize 1024", KWAnyMap{{"analysisRate", KWAny(8000)}, {"frameSize", KWAny(1024)}}},
      {"analysisRate 8000, frameSize 1536",
       KWAnyMap{{"analysisRate", KWAny(8000)}, {"frameSize", KWAny(1536)}, {"speechProbabilityEvents", KWAny(true)}}},
  };
  for (const Life& life : lives) {
    SCOPED_TRACE(std::string(life.label) + " at " + std::to_string(rate) + " Hz, then " + std::to_string(nextRate) +
                 " Hz");
    RealtimeChecker::reset();
    latencyLines = 0;
    Seen seen;
    auto node = std::make_unique<SileroVADNode>(life.config);
    node->addEventListener("speechStarted", [&seen](const std::string&, const KWAny& data) {
      seen.starts.push_back(data.get<KWAnyMap>().find("start")->get<int>());
    });
    node->addEventListener("speechEnded", [&seen](const std::string&, const KWAny& data) {
      const KWAnyMap& payload = data.get<KWAnyMap>();
      seen.ends.push_back(payload.find("end")->get<int>());
      EXPECT_EQ(payload.size(), 4u);
    });
    if (node->hasSpeechProbabilityEvents()) {
      node->addEventListener("speechProbability",
                             [&seen](const std::string&, const KWAny&) { ++seen.probabilityEvents; });
    }
    node->onSpeechProbability = [&seen](int, float) { ++seen.probabilityCallbacks; };
    node->onSpeechStarted = [&seen](int&, int&) { ++seen.startedCallbacks; };
    node->onSpeechEnded = [&seen](int&, int&) { ++seen.endedCallbacks; };

    // Stream 1, with every value change and both reloads between its buffers.
    ASSERT_TRUE(node->setBusFormat(AudioBusFormat{rate, 1, rate / 100}));
    const std::size_t buffers = first.size() / (rate / 100);
    feed(*node, first, 0, first.size(), rate, [&](std::size_t i) {
      if (i == buffers / 5) node->setThreshold(0.45f);
      if (i == buffers / 4) node->setMinSilenceDurationMs(150);
      if (i == buffers / 3) node->setModelFilePath(KESTRAWL_MODEL_V6);
      if (i == buffers / 2) {
        EXPECT_THROW(node->setModelFilePath(badModel), std::runtime_error);
      }
      if (i == 2 * buffers / 3) node->setThreshold(0.5f);
    });
    endOfStream(*node);
    const std::size_t firstStreamEnds = seen.ends.size();

    // Stream 2: half at the same rate, then a format change mid-stream, the rest at another.
    const std::size_t half = second.size() / 2 / (nextRate / 100) * (rate / 100);
    feed(*node, first, 0, std::min(half, first.size()), rate, [](std::size_t) {});
    ASSERT_TRUE(node->setBusFormat(AudioBusFormat{nextRate, 1, nextRate / 100}));
    feed(*node, second, second.size() / 2, second.size(), nextRate, [](std::size_t) {});
    endOfStream(*node);

    if (RealtimeChecker::available()) {
      EXPECT_TRUE(RealtimeChecker::clean()) << RealtimeChecker::report();
    }
    // The life went through what it was meant to.
    EXPECT_EQ(node->getModel().getModelPath(), KESTRAWL_MODEL_V6);
    EXPECT_GE(firstStreamEnds, 2u);
    EXPECT_GT(seen.ends.size(), firstStreamEnds);
    EXPECT_EQ(seen.startedCallbacks, seen.starts.size());
    EXPECT_EQ(seen.endedCallbacks, seen.ends.size());
    EXPECT_EQ(latencyLines.load(), static_cast<int>(seen.ends.size()));
    EXPECT_GT(seen.probabilityCallbacks, 0u);
    if (node->hasSpeechProbabilityEvents()) {
      EXPECT_EQ(seen.probabilityEvents, seen.probabilityCallbacks);
    }
    node.reset();
  }
}

// The same promise while value calls and reloads come from another thread at any moment, as a
// host's control thread makes them.
TEST_F(NodeLife, ValueCallsAndReloadsFromAnotherThreadLeaveTheAudioThreadClean) {
  constexpr std::uint32_t kRate = 48000;
  const std::vector<float>& audio = speechAtEveryRate().at(kRate);
  RealtimeChecker::reset();
  SileroVADNode node(KWAnyMap{{"speechProbabilityEvents", KWAny(true)}});
  std::atomic<int> ends{0};
  node.addEventListener("speechEnded", [&ends](const std::string&, const KWAny&) { ends.fetch_add(1); });
  ASSERT_TRUE(node.setBusFormat(AudioBusFormat{kRate, 1, kRate / 100}));
  // The audio flows until the control thread has made its calls, two streams at least.
  std::atomic<bool> stop{false};
  std::atomic<int> streams{0};
  std::thread audioThread([&] {
    while (!stop.load() || streams.load() < 2) {
      feed(node, audio, 0, audio.size(), kRate, [](std::size_t) {});
      endOfStream(node);
      streams.fetch_add(1);
    }
  });
  constexpr int kRounds = 12;
  for (int i = 0; i < kRounds; ++i) {
    node.setThreshold(i % 2 == 0 ? 0.45f : 0.5f);
    node.setMinSilenceDurationMs(i % 2 == 0 ? 150u : 100u);
    node.setModelFilePath(i % 2 == 0 ? KESTRAWL_MODEL_V6 : KESTRAWL_MODEL_V5);
    EXPECT_THROW(node.setModelFilePath(badModel), std::runtime_error);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  stop.store(true);
  audioThread.join();
  if (RealtimeChecker::available()) {
    EXPECT_TRUE(RealtimeChecker::clean()) << RealtimeChecker::report();
  }
  EXPECT_GE(ends.load(), 2 * streams.load());
}

INSTANTIATE_TEST_SUITE_P(EveryRateOfTheResampler, NodeAudioThread, ::testing::ValuesIn(kRates),
                         [](const ::testing::TestParamInfo<std::uint32_t>& p) {
                           return std::to_string(p.param) + "Hz";
                         });

}  // namespace
}  // namespace kestrawl::extensions::silerovad
