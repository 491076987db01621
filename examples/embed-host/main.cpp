// embed-host: the smallest useful host of the Silero VAD extension.
//
// It loads the extension library, creates one VAD node, listens to its speech events, streams a
// file to it from an "audio thread" in 10 ms buffers, and meanwhile, from the main thread, changes
// the threshold and reloads the model, as a host's user interface would.
//
//   embed-host speech.wav [model.onnx]
#include <sndfile.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kestrawl/extension.h"
#include "kestrawl/extension_loader.h"
#include "kestrawl/extension_manager.h"
#include "kestrawl/node_factory.h"
#include "kestrawl/single_bus_audio_sink_node.h"

using namespace kestrawl;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s AUDIO_FILE [MODEL_FILE]\n", argv[0]);
    return 2;
  }
  const std::string modelPath = argc > 2 ? argv[2] : MODEL_PATH;

  // 1. Load the library and call its entry point; the extension registers itself.
  ExtensionLoader::load(EXTENSION_PATH, ENTRY_POINT);
  std::shared_ptr<Extension> extension = ExtensionManager::getInstance().findExtension("SileroVAD");

  // 2. Create a node from a configuration map. The node is ours; it is a single-bus sink.
  std::shared_ptr<NodeFactory> factory = extension->getNodeFactory();
  std::unique_ptr<Node> node(factory->createNode(
      "VAD", KWAnyMap{{"frameSize", KWAny(512)}, {"threshold", KWAny(0.5f)}, {"minSilenceDurationMs", KWAny(100)}}));
  auto* vad = dynamic_cast<SingleBusAudioSinkNode*>(node.get());

  // 3. Listen. Listeners run on the audio thread, inside consume(): keep them short.
  vad->addEventListener("speechStarted", [](const std::string&, const KWAny&) { std::printf("speechStarted\n"); });
  vad->addEventListener("speechEnded", [](const std::string&, const KWAny& data) {
    const KWAnyMap& segment = data.get<KWAnyMap>();
    const int start = segment.at("start").get<int>(), end = segment.at("end").get<int>();  // 16 kHz samples
    std::printf("speechEnded start=%d end=%d (%.3f s to %.3f s)\n", start, end, start / 16000.0, end / 16000.0);
  });

  // 4. Open the audio and announce the bus format (mono only).
  SF_INFO info{};
  SNDFILE* file = sf_open(argv[1], SFM_READ, &info);
  if (!file) {
    std::fprintf(stderr, "cannot read %s: %s\n", argv[1], sf_strerror(nullptr));
    return 1;
  }
  const auto rate = static_cast<std::uint32_t>(info.samplerate);
  const auto block = static_cast<std::uint32_t>(info.samplerate / 100);  // 10 ms
  if (!vad->setBusFormats({AudioBusFormat{rate, 1, block}})) return 1;

  // 5. The audio thread: 10 ms buffers, mixed down to mono, paced a little faster than real time.
  std::atomic<bool> done{false};
  std::thread audio([&] {
    std::vector<float> interleaved(static_cast<std::size_t>(block) * static_cast<std::size_t>(info.channels));
    std::vector<float> mono(block);
    float* channels[1] = {mono.data()};
    sf_count_t got;
    while ((got = sf_readf_float(file, interleaved.data(), block)) > 0) {
      for (sf_count_t i = 0; i < got; ++i) {
        float sum = 0.0f;
        for (int c = 0; c < info.channels; ++c) sum += interleaved[static_cast<std::size_t>(i * info.channels + c)];
        mono[static_cast<std::size_t>(i)] = sum / static_cast<float>(info.channels);
      }
      AudioBuffer<float> buffer(channels, 1, static_cast<std::uint32_t>(got), rate);
      AudioBus bus(&buffer);
      vad->consume(bus);
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    done = true;
  });

  // 6. Meanwhile, on this thread: turn the threshold knob, then reload the model. Both are safe
  //    while audio flows; they take effect at the next frame.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  vad->setValue("threshold", KWAny(0.45f));
  vad->callAction("loadModel", KWAnyMap{{"modelPath", KWAny(modelPath)}});
  std::printf("threshold %.2f, model %s\n", vad->getValue("threshold").value().convert<float>(),
              vad->getValue("modelFilePath").value().convert<std::string>().c_str());

  audio.join();
  sf_close(file);
  return 0;
}
