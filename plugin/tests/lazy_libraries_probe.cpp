// Runs nodes on the known releases, then loads bytes that are no known release, and says which of
// the libraries opened on demand were mapped at each step. The many-nodes test runs it as a process
// of its own, since the other tests in its process load models of every kind and open them first.
//
// Exits with a bitmask of what went wrong (0: all as it should be):
//   1  the embedded network found no speech
//   2  ONNX Runtime was opened for known releases
//   4  the graph reader (or protobuf, which only it links) was opened for known releases
//   8  the graph reader did not say why the unknown bytes are not a Silero network
//   16 ONNX Runtime was not opened for a model that needs it
//   32 the graph reader was not opened for a model that needs it
#include <fstream>
#include <string>

#include "audio_file.h"
#include "node_feeder.h"
#include "shared_network.h"
#include "silero_vad_node.h"

namespace {

struct Mapped {
  bool onnxRuntime = false, graphReader = false, protobuf = false;
};

Mapped mappedNow() {
  Mapped m;
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    m.onnxRuntime = m.onnxRuntime || line.find("libonnxruntime") != std::string::npos;
    m.graphReader = m.graphReader || line.find("libKestrawlOnnxGraph") != std::string::npos;
    m.protobuf = m.protobuf || line.find("libprotobuf") != std::string::npos;
  }
  return m;
}

}  // namespace

int main() {
  using namespace kestrawl;
  using extensions::onnx::SharedNetwork;
  using extensions::silerovad::SileroVADNode;
  int failed = 0;
  {
    const auto speech = testing::readMono(testing::dataPath("speech_16k.wav"));
    SileroVADNode embedded(KWAnyMap{});
    SileroVADNode v6(KWAnyMap{});
    v6.setValue("modelFilePath", KWAny(std::string(KESTRAWL_MODEL_V6)));
    testing::EventLog log(embedded);
    testing::feedMono(embedded, speech, 16000, 160);
    testing::feedMono(v6, speech, 16000, 160);
    if (log.segments().empty()) failed |= 1;
    const Mapped before = mappedNow();
    if (before.onnxRuntime) failed |= 2;
    if (before.graphReader || before.protobuf) failed |= 4;
  }
  const auto other = SharedNetwork::obtain(std::string(1000, 'x'));
  std::string why;
  if (other->silero(why) != nullptr || why.empty()) failed |= 8;
  const Mapped after = mappedNow();
  if (!after.onnxRuntime) failed |= 16;
  if (!after.graphReader || !after.protobuf) failed |= 32;
  return failed;
}
