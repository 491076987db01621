// NodeSource: where the analysis gets its VAD nodes, and where they go back.
//
// Main idea: a host creates nodes through the extension's factory. Nodes are created and
// destroyed one at a time (the source's lock), and a source keeps an idle node per model it has
// made, so that the network stays loaded (nodes that load the same model share one network) while
// lanes come and go. VadSession is the source of kestrawl-vad; the Python module has its own, one
// per process.
//
// Errors: NodeError (vad_session.h) with the node's message when it refuses the settings or the
// model. Threads: [any thread], every operation.
#pragma once

#include <memory>

namespace kestrawl {
class Node;
class NodeFactory;
}  // namespace kestrawl

namespace kestrawl::tools {

struct VadSettings;

class NodeSource {
 public:
  virtual ~NodeSource() = default;

  // A new node with `settings` (and its per-frame "speechProbability" events when
  // `probabilities`), its model loaded.
  virtual std::unique_ptr<Node> createNode(const VadSettings& settings, bool probabilities) = 0;
  // Destroys a node this source created.
  virtual void destroyNode(Node* node) noexcept = 0;
};

// A node that goes back to its source.
struct NodeReturn {
  NodeSource* source = nullptr;
  void operator()(Node* node) const noexcept { source->destroyNode(node); }
};
using SourcedNode = std::unique_ptr<Node, NodeReturn>;

// A node of `factory`'s VAD type with `settings`, its model loaded; the callers hold their own
// lock around it. NodeError with the node's message when it refuses them, ModelError (a NodeError)
// when it refuses the model file.
std::unique_ptr<Node> makeVadNode(NodeFactory& factory, const VadSettings& settings, bool probabilities);

}  // namespace kestrawl::tools
