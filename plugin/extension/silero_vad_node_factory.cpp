/*
 * Describes the VAD node type and how to build it, all within the constructor, so a factory is
 * usable once constructed.
 */
#include "silero_vad_node_factory.h"

#include "kestrawl/constants.h"
#include "silero_vad_node.h"

namespace kestrawl::extensions::silerovad {

SileroVADNodeFactory::SileroVADNodeFactory() {
  // Captures nothing, so it outlives the constructor; the node comes back as a raw pointer that
  // the receiver must own.
  auto creator = [](const KWAnyMap& config) -> kestrawl::Node* { return new SileroVADNode(config); };
  const kestrawl::NodeTypeInfo info{
      "SileroVAD",
      "VAD",
      "Silero VAD",
      "A voice activity detection node using the Silero VAD model.",
      {kestrawl::constants::categories::kVoice, kestrawl::constants::categories::kAI},
      KWAnyMap{},
  };
  registerNode(info, creator);
}

SileroVADNodeFactory::~SileroVADNodeFactory() = default;

std::string SileroVADNodeFactory::getFactoryName() const { return "SileroVAD"; }

}  // namespace kestrawl::extensions::silerovad
