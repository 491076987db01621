#include "node_source.h"

#include "kestrawl/node.h"
#include "kestrawl/node_factory.h"
#include "vad_session.h"

namespace kestrawl::tools {

std::unique_ptr<Node> makeVadNode(NodeFactory& factory, const VadSettings& settings, bool probabilities) {
  KWAnyMap config{
      {"frameSize", KWAny(settings.frameSize)},
      {"threshold", KWAny(static_cast<float>(settings.threshold))},
      {"minSilenceDurationMs", KWAny(settings.minSilenceDurationMs)},
      {"speechPadMs", KWAny(settings.speechPadMs)},
      {"analysisRate", KWAny(settings.analysisRate)},
  };
  if (probabilities) config.set("speechProbabilityEvents", KWAny(true));
  // Only a limit that differs goes to the node, so that the usual configuration stays as it was.
  if (settings.maxSpeechDurationS != kDefaultMaxSpeechDurationS) {
    config.set("maxSpeechDurationS", KWAny(static_cast<float>(settings.maxSpeechDurationS)));
  }
  std::unique_ptr<Node> node;
  // The node's contract: configuration and model errors are exceptions carrying its message.
  try {
    node.reset(factory.createNode(VadSession::kNodeType, config));
  } catch (const std::exception& e) {
    throw NodeError(e.what());
  }
  if (!node) throw NodeError("the extension created no VAD node");
  if (!settings.modelPath.empty()) {
    Result<void> result;
    try {
      result = node->setValue("modelFilePath", KWAny(settings.modelPath));
    } catch (const std::exception& e) {
      throw ModelError(e.what());
    }
    if (!result) throw ModelError(result.error());
  }
  return node;
}

}  // namespace kestrawl::tools
