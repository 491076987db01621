// ExtensionManager: the process-wide registry that keeps loaded extensions alive.
//
// An extension's entry point registers its Extension here; the manager shares ownership until
// clear() or the end of the process. Several extensions may share a name (a library loaded
// twice): findExtension answers the first registered.
//
// Threads: every operation [any thread]; a mutex serialises them (none is on an audio path).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kestrawl {

class Extension;

class ExtensionManager {
 public:
  static ExtensionManager& getInstance();

  // Keeps `extension` alive; a null pointer throws std::invalid_argument.
  void registerExtension(std::shared_ptr<Extension> extension);
  // The first registered extension whose getName() is `name`, or null.
  std::shared_ptr<Extension> findExtension(const std::string& name) const;
  // All registered extensions, in registration order.
  std::vector<std::shared_ptr<Extension>> getExtensions() const;
  // Releases every extension (their libraries stay loaded).
  void clear();

 private:
  ExtensionManager() = default;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Extension>> extensions_;
};

}  // namespace kestrawl
