#include "kestrawl/extension_manager.h"

#include <stdexcept>

#include "kestrawl/extension.h"

namespace kestrawl {

ExtensionManager& ExtensionManager::getInstance() {
  // Never destroyed: extensions live in libraries that stay loaded until the process ends, and
  // destroying them from a static destructor would race with the unloading order at exit.
  static ExtensionManager* instance = new ExtensionManager();
  return *instance;
}

void ExtensionManager::registerExtension(std::shared_ptr<Extension> extension) {
  if (!extension) throw std::invalid_argument("ExtensionManager: cannot register a null extension");
  std::lock_guard lock(mutex_);
  extensions_.push_back(std::move(extension));
}

std::shared_ptr<Extension> ExtensionManager::findExtension(const std::string& name) const {
  std::lock_guard lock(mutex_);
  for (const auto& e : extensions_)
    if (e->getName() == name) return e;
  return nullptr;
}

std::vector<std::shared_ptr<Extension>> ExtensionManager::getExtensions() const {
  std::lock_guard lock(mutex_);
  return extensions_;
}

void ExtensionManager::clear() {
  std::vector<std::shared_ptr<Extension>> released;
  {
    std::lock_guard lock(mutex_);
    released.swap(extensions_);
  }
  // Destroyed outside the lock: an extension's destructor may call back into the manager.
}

}  // namespace kestrawl
