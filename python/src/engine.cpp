#include "engine.h"

#include <dlfcn.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "kestrawl/extension.h"
#include "kestrawl/extension_loader.h"
#include "kestrawl/extension_manager.h"
#include "kestrawl/logger.h"
#include "kestrawl/node.h"
#include "kestrawl/node_factory.h"
#include "model_choice.h"

namespace kestrawl::python {

namespace {

// VadSessions kept at once; each holds an idle node, so a sweep over many settings stays bounded.
constexpr std::size_t kMaxSessions = 16;

// The folder of the loaded KestrawlSDK library, which the module's run path found.
std::string hostLibraryDir() {
  Dl_info info{};
  // Any function of KestrawlSDK names the file it was loaded from.
  if (dladdr(reinterpret_cast<void*>(&ExtensionManager::getInstance), &info) == 0 || !info.dli_fname) {
    throw std::runtime_error("cannot tell where the KestrawlSDK library was loaded from");
  }
  std::error_code error;
  std::filesystem::path path = std::filesystem::canonical(info.dli_fname, error);
  if (error) path = info.dli_fname;
  return path.parent_path().string();
}

bool sameSettings(const tools::VadSettings& a, const tools::VadSettings& b) {
  return a.frameSize == b.frameSize && a.threshold == b.threshold && a.minSilenceDurationMs == b.minSilenceDurationMs &&
         a.speechPadMs == b.speechPadMs && a.analysisRate == b.analysisRate &&
         a.analysisRateGiven == b.analysisRateGiven && a.modelPath == b.modelPath &&
         a.maxSpeechDurationS == b.maxSpeechDurationS;
}

}  // namespace

Engine& Engine::instance() {
  // Never destroyed: nodes and their networks live in the extension, which stays loaded until the
  // process ends; destroying them from a static destructor would race with the unloading order.
  static Engine* engine = new Engine();
  return *engine;
}

Engine::Engine() : libraryDir_(hostLibraryDir()) {
  // The node's log lines (construction, the latency line of every segment) are diagnostics for a
  // host's log, not output of a library call.
  Logger::setSink([](Logger::Level, std::string_view) {});
  extensionPath_ = (std::filesystem::path(libraryDir_) / "libKestrawlSileroVAD.so").string();
  try {
    ExtensionLoader::load(extensionPath_, tools::VadSession::kEntryPoint);
  } catch (const std::exception& e) {
    throw std::runtime_error("cannot load the SileroVAD extension " + extensionPath_ + ": " + e.what());
  }
  auto extension = ExtensionManager::getInstance().findExtension(tools::VadSession::kExtensionName);
  if (!extension) throw std::runtime_error(extensionPath_ + " registered no extension named SileroVAD");
  const Result<void> initialized = extension->initialize(KWAnyMap{});
  if (!initialized) throw std::runtime_error("the SileroVAD extension failed to initialise: " + initialized.error());
  factory_ = extension->getNodeFactory();
  if (!factory_) throw std::runtime_error("the SileroVAD extension has no node factory");
}

std::unique_ptr<Node> Engine::createNode(const tools::VadSettings& settings, bool probabilities) {
  const std::lock_guard lock(mutex_);
  std::unique_ptr<Node> node = tools::makeVadNode(*factory_, settings, probabilities);
  const bool held =
      std::any_of(holders_.begin(), holders_.end(), [&](const Holder& h) { return h.modelPath == settings.modelPath; });
  if (!held) {
    // The same settings just made a node, so this one is made alike; should it fail, the
    // network is merely loaded again for the next node.
    try {
      holders_.push_back(Holder{settings.modelPath, tools::makeVadNode(*factory_, settings, false)});
    } catch (const std::exception&) {
    }
  }
  return node;
}

void Engine::destroyNode(Node* node) noexcept {
  const std::lock_guard lock(mutex_);
  delete node;
}

std::shared_ptr<tools::VadSession> Engine::session(const tools::VadSettings& settings) {
  const std::lock_guard lock(mutex_);
  const auto found = std::find_if(sessions_.begin(), sessions_.end(),
                                  [&](const CachedSession& s) { return sameSettings(s.settings, settings); });
  if (found != sessions_.end()) {
    std::rotate(found, found + 1, sessions_.end());
    return sessions_.back().session;
  }
  auto created = std::make_shared<tools::VadSession>(extensionPath_, settings);
  if (sessions_.size() >= kMaxSessions) sessions_.erase(sessions_.begin());
  sessions_.push_back(CachedSession{settings, created});
  return created;
}

std::string Engine::modelDir() const {
  return (std::filesystem::path(libraryDir_) / ".." / "share" / "kestrawl-silero-vad" / "models")
      .lexically_normal()
      .string();
}

std::string Engine::resolveModel(const std::string& choice) const {
  return tools::resolveModelChoice(choice, modelDir(), tools::ModelArgument::Keyword);
}

}  // namespace kestrawl::python
