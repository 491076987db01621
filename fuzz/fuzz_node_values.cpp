// A node driven the way a host and an application drive it, from bytes: a configuration map at
// creation, then value and action calls with every kind of KWAny under every name the node knows
// (and some it does not), interleaved with audio of any rate, channel count and content, frames
// handed to processFrame directly, bus formats, callbacks that throw.
//
// Allowed: exceptions out of any call (they are the API's errors) and any events. Not allowed: a
// crash, a sanitizer report, a hang, a probability outside [0, 1] after a consume call or in a
// "speechProbability" event, a threshold or minimum silence read back that the node should have
// refused (non-finite, or more milliseconds than 32 bits of samples hold), a segment still open
// after "endOfStream", a speechEnded whose start is not that of the speechStarted before it, or one
// whose start lies before the "earliestNextStart" read before the call that emitted it.
//
// Cost control: building a node parses the network (~100 ms), so only inputs that start with a
// configuration (one in sixteen) build their own; the rest reuse one node, reset at the start of
// each input. A reload parses a network too, so model paths come from a short list (the two real
// files, a missing one, a directory) and at most one reload per input succeeds.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "kestrawl/logger.h"
#include "silero_vad_node.h"

namespace {

using kestrawl::AudioBuffer;
using kestrawl::AudioBufferStorage;
using kestrawl::AudioBus;
using kestrawl::AudioBusFormat;
using kestrawl::KWAny;
using kestrawl::KWAnyMap;
using kestrawl::extensions::silerovad::SileroVADNode;

// The seeds (regression ones included) depend on how many bytes each choice takes: new choices
// reuse bytes the old ones took (actions, callbacks) rather than asking for more.
const char* const kNames[] = {
    "frameSize", "threshold", "minSilenceDurationMs", "speechPadMs", "modelFilePath", "loadModel", "modelPath", "",
    "Threshold", "sampleRate"};

// Rates a host might announce, sane and not: 0 is ignored, the rest are converted. Very low
// rates are left out on purpose: one buffer at 1 Hz is 16000 frames of analysis at 16 kHz, a
// slow input by design rather than a fault.
const std::uint32_t kRates[] = {0, 4000, 8000, 11025, 16000, 16001, 22050, 44100, 48000, 96000, 192000, 384000};

std::string modelPath(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange<int>(0, 5)) {
    case 0: return KESTRAWL_MODEL_V5;
    case 1: return KESTRAWL_MODEL_V6;
    case 2: return "/nonexistent-kestrawl-fuzz/" + in.ConsumeRandomLengthString(16);
    case 3: return "/";
    case 4: return "";
    default: return "/nonexistent-kestrawl-fuzz/model.onnx";
  }
}

float specialFloat(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange<int>(0, 7)) {
    case 0: return std::numeric_limits<float>::quiet_NaN();
    case 1: return std::numeric_limits<float>::infinity();
    case 2: return -std::numeric_limits<float>::infinity();
    case 3: return std::numeric_limits<float>::max();
    case 4: return std::numeric_limits<float>::denorm_min();
    case 5: return -0.0f;
    case 6: return in.ConsumeFloatingPointInRange<float>(-2.0f, 2.0f);
    default: return in.ConsumeFloatingPoint<float>();
  }
}

KWAny anyValue(FuzzedDataProvider& in, int depth = 0) {
  switch (in.ConsumeIntegralInRange<int>(0, 9)) {
    case 0: return KWAny();
    case 1: return KWAny(in.ConsumeBool());
    case 2: return KWAny(in.ConsumeIntegral<int>());
    case 3: return KWAny(in.ConsumeIntegral<unsigned int>());
    case 4: return KWAny(specialFloat(in));
    case 5: return KWAny(in.ConsumeBool() ? static_cast<double>(specialFloat(in)) : in.ConsumeFloatingPoint<double>());
    case 6: return KWAny(in.ConsumeRandomLengthString(24));
    case 7: return KWAny(modelPath(in));
    case 8: {
      // A small map, which is also what loadModel takes: {"modelPath": ...}.
      KWAnyMap map;
      const int entries = depth < 2 ? in.ConsumeIntegralInRange<int>(0, 3) : 0;
      for (int i = 0; i < entries; ++i) {
        const std::string key =
            in.ConsumeBool() ? std::string(in.PickValueInArray(kNames)) : in.ConsumeRandomLengthString(8);
        map.set(key, anyValue(in, depth + 1));
      }
      return KWAny(map);
    }
    default: {
      // The frame sizes the node takes, and their neighbours.
      const int sizes[] = {512, 1024, 1536, 511, 0, -512, 2048, 256};
      return KWAny(in.PickValueInArray(sizes));
    }
  }
}

// A model reload costs a network parse: the first one of a real file goes through, later ones
// are pointed at a missing file. Text that is not one of the known paths is moved under a
// directory that does not exist, so that no input can name a file of this machine (a FIFO would
// hang the call, a device would be read).
struct ReloadBudget {
  bool spent = false;
  KWAny filter(const std::string& name, KWAny value) {
    if (name != "modelFilePath" && name != "modelPath") return value;
    if (value.kind() != KWAny::Kind::String) return value;
    const std::string& path = value.get<std::string>();
    const bool real = path == KESTRAWL_MODEL_V5 || path == KESTRAWL_MODEL_V6;
    if (real && !spent) {
      spent = true;
      return value;
    }
    if (path.empty() || path == "/") return value;
    return KWAny("/nonexistent-kestrawl-fuzz/" + path);
  }
  KWAnyMap filter(const KWAnyMap& map) {
    KWAnyMap out;
    for (const auto& [key, value] : map) out.set(key, filter(key, value));
    return out;
  }
};

std::vector<float> samples(FuzzedDataProvider& in, std::size_t count) {
  std::vector<float> out(count);
  const int style = in.ConsumeIntegralInRange<int>(0, 3);
  for (std::size_t i = 0; i < count; ++i) {
    if (style == 0) out[i] = 0.0f;
    else if (style == 1)
      out[i] = static_cast<float>(static_cast<std::int8_t>(in.ConsumeIntegral<std::uint8_t>())) / 128.0f;
    else if (style == 2) out[i] = 0.5f * std::sin(static_cast<float>(i) * 0.05f);
    else out[i] = (i % 97 == 0) ? specialFloat(in) : 0.1f;
  }
  return out;
}

[[noreturn]] void fail(const char* what, double value) {
  std::fprintf(stderr, "fuzz_node_values: %s %g\n", what, value);
  std::abort();
}

void checkProbability(const SileroVADNode& node) {
  const float p = node.getModel().getSpeechProbability();
  if (!(p >= 0.0f && p <= 1.0f)) fail("probability after consume:", static_cast<double>(p));
}

// What the node answers must be a value it accepts: a refused one changes nothing.
void checkValues(SileroVADNode& node) {
  const float threshold = node.getValue("threshold").value().get<float>();
  if (!std::isfinite(threshold)) fail("threshold read back:", static_cast<double>(threshold));
  const unsigned int minSilence = node.getValue("minSilenceDurationMs").value().get<unsigned int>();
  if (minSilence > SileroVADNode::kMaxMinSilenceDurationMs) fail("minSilenceDurationMs read back:", minSilence);
}

// Listens to a node's events: probabilities in [0, 1], every end with the start of its start.
struct EventChecks {
  explicit EventChecks(SileroVADNode& node) {
    node.addEventListener("speechStarted", [this](const std::string&, const KWAny& data) {
      openStart = data.get<KWAnyMap>().at("start").get<int>();
      open = true;
    });
    node.addEventListener("speechEnded", [this](const std::string&, const KWAny& data) {
      const int start = data.get<KWAnyMap>().at("start").get<int>();
      // A callback may rewrite what the events carry, and a thrower may swallow a start.
      if (open && !callbacksRewrite && start != openStart) fail("speechEnded start differs from speechStarted:", start);
      // Relative to the value, so that a timeline that wrapped compares right.
      const auto ahead =
          static_cast<std::int32_t>(static_cast<std::uint32_t>(start) - static_cast<std::uint32_t>(earliestNextStart));
      if (!callbacksRewrite && ahead < 0) fail("speechEnded starts before earliestNextStart:", start);
      open = false;
    });
    if (node.hasSpeechProbabilityEvents()) {
      node.addEventListener("speechProbability", [](const std::string&, const KWAny& data) {
        const float p = data.get<float>();
        if (!(p >= 0.0f && p <= 1.0f)) fail("speechProbability event:", static_cast<double>(p));
      });
    }
  }
  bool open = false;
  int openStart = 0;
  bool callbacksRewrite = false;
  int earliestNextStart = 0;  // read before each call
};

void consumeBuffer(SileroVADNode& node, FuzzedDataProvider& in) {
  const std::uint32_t rate = in.PickValueInArray(kRates);
  const std::uint32_t channels = in.ConsumeIntegralInRange<std::uint32_t>(0, 3);
  const std::size_t frames = in.ConsumeIntegralInRange<std::size_t>(0, 2048);
  std::vector<float> data = samples(in, frames * std::max<std::uint32_t>(channels, 1));
  std::vector<float*> pointers;
  for (std::uint32_t c = 0; c < channels; ++c) pointers.push_back(data.data() + c * frames);
  AudioBuffer<float> buffer(channels ? pointers.data() : nullptr, channels, static_cast<std::uint32_t>(frames), rate);
  AudioBus bus(in.ConsumeIntegralInRange<int>(0, 15) == 0 ? nullptr : &buffer);
  try {
    node.consume(bus);
  } catch (const std::exception&) {
  }
  checkProbability(node);
}

void processFrame(SileroVADNode& node, FuzzedDataProvider& in) {
  const std::uint32_t sizes[] = {0, 1, 511, 512, 513, 1024, 1536};
  AudioBufferStorage<float> storage(in.ConsumeIntegralInRange<std::uint32_t>(1, 2), in.PickValueInArray(sizes),
                                    in.ConsumeBool() ? 16000u : in.PickValueInArray(kRates));
  for (std::uint32_t c = 0; c < storage.getNumberOfChannels(); ++c)
    for (float& x : storage.channel(c)) x = specialFloat(in);
  auto view = storage.view();
  try {
    node.processFrame(view);
  } catch (const std::exception&) {
  }
}

void run(SileroVADNode& node, FuzzedDataProvider& in, ReloadBudget& budget, EventChecks& checks) {
  for (int step = 0; step < 48 && in.remaining_bytes() > 0; ++step) {
    checks.earliestNextStart = node.getEarliestNextStart();
    try {
      switch (in.ConsumeIntegralInRange<int>(0, 9)) {
        case 0:
        case 1: {
          const std::string name = in.PickValueInArray(kNames);
          node.setValue(name, budget.filter(name, anyValue(in)));
          break;
        }
        case 2:
          node.getValue(in.ConsumeBool() ? std::string(in.PickValueInArray(kNames)) : in.ConsumeRandomLengthString(8));
          break;
        case 3: {
          KWAnyMap parameters;
          if (in.ConsumeBool()) parameters.set("modelPath", anyValue(in));
          if (in.ConsumeBool()) parameters.set(in.PickValueInArray(kNames), anyValue(in));
          const int pick = in.ConsumeIntegralInRange<int>(0, 2);  // one byte, as ConsumeBool
          const std::string action = pick == 0 ? "loadModel" : pick == 1 ? "endOfStream" : in.PickValueInArray(kNames);
          node.callAction(action, budget.filter(parameters));
          if (action == "endOfStream") {
            if (node.getModel().getSegmenter().isInSpeech()) fail("a segment is open after endOfStream at", 0);
            checks.open = false;
          }
          break;
        }
        case 4:
        case 5:
        case 6: consumeBuffer(node, in); break;
        case 7: processFrame(node, in); break;
        case 8:
          node.setBusFormat(AudioBusFormat{in.PickValueInArray(kRates), in.ConsumeIntegralInRange<std::uint32_t>(0, 3),
                                           in.ConsumeIntegral<std::uint16_t>()});
          break;
        default: {
          // Callbacks that change what the events carry, or throw.
          const int mode = in.ConsumeIntegralInRange<int>(0, 2);
          // Any value whose negation is an int too.
          const int a =
              in.ConsumeIntegralInRange<int>(-std::numeric_limits<int>::max(), std::numeric_limits<int>::max());
          SileroVADNode::SpeechCallback callback;
          if (mode == 1)
            callback = [a](int& x, int& y) {
              x = a;
              y = -a;
            };
          if (mode == 2) callback = [](int&, int&) { throw std::runtime_error("application callback failed"); };
          if (mode != 0) checks.callbacksRewrite = true;
          (in.ConsumeBool() ? node.onSpeechStarted : node.onSpeechEnded) = callback;
          if (mode == 1) {
            node.onSpeechProbability = [](int, float p) {
              if (!(p >= 0.0f && p <= 1.0f)) fail("onSpeechProbability:", static_cast<double>(p));
            };
          }
          break;
        }
      }
    } catch (const std::exception&) {
    }
    checkValues(node);
  }
}

struct SharedNode {
  std::unique_ptr<SileroVADNode> node;
  std::unique_ptr<EventChecks> checks;
};

SharedNode& sharedNode() {
  static SharedNode shared;
  if (!shared.node) {
    shared.node = std::make_unique<SileroVADNode>(KWAnyMap{{"speechProbabilityEvents", KWAny(true)}});
    shared.checks = std::make_unique<EventChecks>(*shared.node);
  }
  return shared;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kestrawl::Logger::setSink([](kestrawl::Logger::Level, std::string_view) {});
  sharedNode();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  ReloadBudget budget;
  // One input in sixteen builds its own node from a configuration map.
  if (in.ConsumeIntegralInRange<int>(0, 15) == 0) {
    KWAnyMap config;
    const int entries = in.ConsumeIntegralInRange<int>(0, 5);
    for (int i = 0; i < entries; ++i) {
      const std::string key =
          in.ConsumeBool() ? std::string(in.PickValueInArray(kNames)) : in.ConsumeRandomLengthString(8);
      config.set(key, budget.filter(key, anyValue(in)));
    }
    config.set("speechProbabilityEvents", KWAny(entries % 2 == 1));
    std::unique_ptr<SileroVADNode> own;
    try {
      own = std::make_unique<SileroVADNode>(config);
    } catch (const std::exception&) {
      return 0;
    }
    checkValues(*own);
    EventChecks checks(*own);
    run(*own, in, budget, checks);
    return 0;
  }

  auto& shared = sharedNode();
  SileroVADNode& node = *shared.node;
  node.onSpeechStarted = nullptr;
  node.onSpeechEnded = nullptr;
  node.onSpeechProbability = nullptr;
  // A start that a callback of the last input rewrote, or swallowed, is not the one the open
  // segment's end will carry.
  if (shared.checks->callbacksRewrite) shared.checks->open = false;
  shared.checks->callbacksRewrite = false;
  node.setValue("threshold", KWAny(0.5f));
  node.setValue("minSilenceDurationMs", KWAny(100));
  run(node, in, budget, *shared.checks);
  // A node that switched networks keeps whatever state that left; the next input starts afresh.
  if (budget.spent) {
    shared.checks.reset();
    shared.node.reset();
  }
  return 0;
}
