// SileroVADExtension: the library's entry point and its extension object.
//
// A host loads the library, then calls the one exported function,
// kestrawl::extensions::silerovad::SileroVADExtension::load(), which registers a new extension
// with the host's ExtensionManager. From the extension the host gets node factories, each
// publishing one node type: factory "SileroVAD", type "VAD".
//
//   kestrawl::ExtensionLoader::load("libKestrawlSileroVAD.so",
//                                   "kestrawl::extensions::silerovad::SileroVADExtension::load");
//   auto extension = kestrawl::ExtensionManager::getInstance().findExtension("SileroVAD");
//   auto factory = extension->getNodeFactory();
//   std::unique_ptr<kestrawl::Node> vad(factory->createNode("VAD", {{"frameSize", kestrawl::KWAny(512)}}));
//
// Threads: every operation [main thread]. The library keeps no state of its own: no registry, no
// singleton, no thread.
#pragma once

#include <memory>
#include <string>

#include "kestrawl/extension.h"

#define KESTRAWL_SILEROVAD_EXPORT __attribute__((visibility("default")))

namespace kestrawl::extensions::silerovad {

class KESTRAWL_SILEROVAD_EXPORT SileroVADExtension : public kestrawl::Extension {
 public:
  SileroVADExtension();
  ~SileroVADExtension() override;

  // Registers a new extension with ExtensionManager::getInstance(); the manager alone keeps it.
  static void load();

  // "SileroVAD".
  std::string getName() const override;
  // A new factory on every call, shared with the caller.
  std::shared_ptr<kestrawl::NodeFactory> getNodeFactory() override;
};

}  // namespace kestrawl::extensions::silerovad
