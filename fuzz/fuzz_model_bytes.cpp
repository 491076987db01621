// Model bytes from outside: through ModelInstance::loadModelFromData on an instance that holds the
// real network and SileroVADModel's declarations, and through a node's reload from a file.
//
// Allowed: a clear error (a std::exception) or success. Not allowed: a crash, a sanitizer report,
// or a failed load that leaves anything but the old network running (one frame afterwards must
// give a probability in [0, 1]). A mutant that loads may compute anything; it only must not
// crash, and is switched out again before the next input.
//
// The seed corpus is the real model and cuts of it (fuzz/run.sh makes them): mutating a real
// network reaches the parser's and the runtime's deep paths, random bytes do not.
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "embedded_model.h"
#include "kestrawl/logger.h"
#include "silero_vad_model.h"
#include "silero_vad_node.h"

namespace {

using kestrawl::AudioBuffer;
using kestrawl::AudioBus;
using kestrawl::KWAny;
using kestrawl::KWAnyMap;
using kestrawl::extensions::silerovad::SileroVADModel;
using kestrawl::extensions::silerovad::SileroVADNode;

[[noreturn]] void fail(const char* what, float p) {
  std::fprintf(stderr, "fuzz_model_bytes: %s (probability %g)\n", what, static_cast<double>(p));
  std::abort();
}

bool inUnitRange(float p) { return p >= 0.0f && p <= 1.0f; }

// A frame with some signal in it, so the check is not only of the network's answer to zeros.
const std::vector<float>& probeFrame() {
  static const std::vector<float> frame = [] {
    std::vector<float> f(512);
    for (std::size_t i = 0; i < f.size(); ++i) f[i] = 0.3f * std::sin(static_cast<float>(i) * 0.07f);
    return f;
  }();
  return frame;
}

SileroVADModel& instance() {
  static SileroVADModel* const model =
      new SileroVADModel(16000, 32, 0.5f, 100, 0, kestrawlSileroVadModelData, kestrawlSileroVadModelSize);
  return *model;
}

// The recurrent state is the instance's and outlives a switch of network: a mutant may leave
// NaN in it, which is the mutant's doing, not the old network's.
void resetState(SileroVADModel& model) {
  auto& state = model.getModelInstance().getOwnedInput<float>("state");
  std::fill(state.begin(), state.end(), 0.0f);
}

// Answers whether the bytes loaded.
bool throughModelInstance(const std::uint8_t* data, std::size_t size) {
  SileroVADModel& model = instance();
  bool loaded = false;
  try {
    model.getModelInstance().loadModelFromData(reinterpret_cast<const char*>(data), static_cast<unsigned int>(size));
    loaded = true;
  } catch (const std::exception&) {
  }
  if (!loaded) {
    model.process(probeFrame());  // the old network: must not throw either
    if (!inUnitRange(model.getSpeechProbability()))
      fail("old network broken after a failed load", model.getSpeechProbability());
    return false;
  }
  try {
    model.process(probeFrame());
  } catch (const std::exception&) {
  }
  model.getModelInstance().loadModelFromData(kestrawlSileroVadModelData, kestrawlSileroVadModelSize);
  resetState(model);
  return true;
}

std::string scratchFile() {
  static const std::string path = [] {
    const char* tmp = std::getenv("TMPDIR");
    return std::string(tmp ? tmp : "/tmp") + "/fuzz_model_bytes-" + std::to_string(::getpid()) + ".onnx";
  }();
  return path;
}

std::unique_ptr<SileroVADNode>& node() {
  static std::unique_ptr<SileroVADNode> n;
  if (!n) n = std::make_unique<SileroVADNode>(KWAnyMap{});
  return n;
}

// One frame at 16 kHz through consume: the node switches to a network waiting in its mailbox
// between two frames, so this also runs the one just loaded.
float consumeFrame(SileroVADNode& n) {
  std::vector<float> samples(probeFrame());
  float* channels[1] = {samples.data()};
  AudioBuffer<float> buffer(channels, 1, 512, 16000);
  AudioBus bus(&buffer);
  n.consume(bus);
  return n.getModel().getSpeechProbability();
}

void throughNodeReload(const std::uint8_t* data, std::size_t size) {
  const std::string path = scratchFile();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  SileroVADNode& n = *node();
  bool loaded = false;
  try {
    n.setValue("modelFilePath", KWAny(path));
    loaded = true;
  } catch (const std::exception&) {
  }
  if (!loaded) {
    if (!n.getModel().getModelPath().empty()) fail("a failed reload changed the running network's path", 0.0f);
    const float p = consumeFrame(n);
    if (!inUnitRange(p)) fail("node's network broken after a failed reload", p);
    return;
  }
  try {
    consumeFrame(n);
  } catch (const std::exception&) {
  }
  // The node carries the mutant's recurrent state over to any later network; a fresh node keeps
  // the next input independent of this one.
  node().reset();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kestrawl::Logger::setSink([](kestrawl::Logger::Level, std::string_view) {});
  instance();
  node();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > (64u << 20)) return -1;
  const bool loaded = throughModelInstance(data, size);
  // Bytes that load cost a parse for every way in and another to switch back (~0.3 s each under
  // the sanitizers), and most mutants of the real network load: the node takes all the bytes
  // that fail, where the interesting check is, and one in eight of those that load, picked from
  // the bytes themselves so that an input always takes the same ways.
  std::uint32_t hash = 2166136261u;
  for (std::size_t i = 0; i < size; i += 1 + size / 64) hash = (hash ^ data[i]) * 16777619u;
  if (!loaded || (hash & 7u) == 0) throughNodeReload(data, size);
  return 0;
}
