/*
 * Hands the host's manager one extension object and builds node factories on request; the object
 * has no data members, so factories it returns share nothing through it.
 */
#include "silero_vad_extension.h"

#include "kestrawl/extension_manager.h"
#include "silero_vad_node_factory.h"

namespace kestrawl::extensions::silerovad {

SileroVADExtension::SileroVADExtension() = default;
SileroVADExtension::~SileroVADExtension() = default;

void SileroVADExtension::load() {
  auto extension = std::make_shared<SileroVADExtension>();
  // Moving into the base pointer leaves this function holding no reference.
  kestrawl::ExtensionManager::getInstance().registerExtension(
      std::shared_ptr<kestrawl::Extension>(std::move(extension)));
}

std::string SileroVADExtension::getName() const { return "SileroVAD"; }

std::shared_ptr<kestrawl::NodeFactory> SileroVADExtension::getNodeFactory() {
  return std::make_shared<SileroVADNodeFactory>();
}

}  // namespace kestrawl::extensions::silerovad
