// Extension: what a plug-in library hands to the host when it is loaded.
//
// Main idea: a library exports one static entry point; calling it creates the library's Extension
// and registers it with the process-wide ExtensionManager. The host then asks the extension for
// its name and for node factories.
//
// Threads: every operation [main thread].
#pragma once

#include <memory>
#include <string>

#include "kestrawl/any.h"
#include "kestrawl/object.h"
#include "kestrawl/result.h"

namespace kestrawl {

class NodeFactory;

class Extension : public KestrawlObject {
 public:
  Extension();
  ~Extension() override;

  // Base versions: success, nothing to do.
  virtual Result<void> initialize(const KWAnyMap& options);
  virtual Result<void> deinitialize();

  virtual std::string getName() const = 0;
  // A factory for the extension's node types, shared with the caller.
  virtual std::shared_ptr<NodeFactory> getNodeFactory() = 0;
};

}  // namespace kestrawl
