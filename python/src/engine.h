// Engine: the Python module's one door onto the SileroVAD extension, shared by everything the
// module does in a process.
//
// Main idea: the module reaches the VAD the way kestrawl-vad does, through the host API alone.
// The first use loads the extension library that lies beside the KestrawlSDK library the module
// was linked against (the build tree's lib/, an install's lib/, a wheel's kestrawl_vad/lib/) and
// keeps its node factory for the process. It is the NodeSource of the module's lanes: nodes are
// created and destroyed one at a time under the engine's lock; once created, each is fed on its
// own thread without it.
//
// One network per process: nodes that load the same model share one network (the host's shared
// registry). The engine keeps an idle node per model it has seen, so the network stays loaded
// while Detectors come and go, and is loaded once however many exist.
//
// Per-file analysis (analyze_file) goes through the command line's own VadSession, one per set
// of node settings, kept for the process like the CLI keeps its one.
//
// Errors: std::runtime_error when the extension cannot be loaded (with the path and the
// loader's reason); NodeError (vad_session.h) when the node refuses a setting or a model.
// Threads: [any thread], every operation.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "node_source.h"
#include "vad_session.h"

namespace kestrawl {
class Node;
class NodeFactory;
}  // namespace kestrawl

namespace kestrawl::python {

class Engine : public tools::NodeSource {
 public:
  // The process's engine, loaded on first use. std::runtime_error when the extension does not load.
  static Engine& instance();

  // A new node with `settings`, its model loaded. NodeError with the node's message when it
  // refuses them.
  std::unique_ptr<Node> createNode(const tools::VadSettings& settings, bool probabilities) override;
  // Destroys `node` under the engine's lock (nodes are created and destroyed one at a time).
  void destroyNode(Node* node) noexcept override;

  // The VadSession for `settings` (the CLI's host side), shared by every caller with the same
  // settings.
  std::shared_ptr<tools::VadSession> session(const tools::VadSettings& settings);

  // The folder of the libraries: the extension lies here.
  const std::string& libraryDir() const { return libraryDir_; }
  // Where "v5" and "v6" ship: <libraryDir>/../share/kestrawl-silero-vad/models.
  std::string modelDir() const;
  // The node's model path for "v5" (empty: embedded), "v6" or a file path; std::runtime_error
  // when v6 is missing where it ships.
  std::string resolveModel(const std::string& choice) const;

 private:
  Engine();

  std::string libraryDir_;
  std::string extensionPath_;
  std::shared_ptr<NodeFactory> factory_;
  std::mutex mutex_;  // creating and destroying nodes; the two caches below
  struct Holder {
    std::string modelPath;
    std::unique_ptr<Node> node;
  };
  std::vector<Holder> holders_;
  struct CachedSession {
    tools::VadSettings settings;
    std::shared_ptr<tools::VadSession> session;
  };
  std::vector<CachedSession> sessions_;  // most recently used last
};

}  // namespace kestrawl::python
