// SileroVADNodeFactory: publishes the one node type of the library, "SileroVAD" / "VAD", and
// creates SileroVADNode objects for the host.
//
// Threads: constructor [main thread]; createNode [any thread] (each call builds its own node).
#pragma once

#include <string>

#include "kestrawl/node_factory.h"

namespace kestrawl::extensions::silerovad {

class SileroVADNodeFactory : public kestrawl::NodeFactory {
 public:
  SileroVADNodeFactory();
  ~SileroVADNodeFactory() override;

  // "SileroVAD".
  std::string getFactoryName() const override;
};

}  // namespace kestrawl::extensions::silerovad
