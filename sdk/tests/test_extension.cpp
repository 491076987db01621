// A minimal extension library for the loader tests: one factory with one node type.
#include <memory>

#include "kestrawl/extension.h"
#include "kestrawl/extension_manager.h"
#include "kestrawl/node.h"
#include "kestrawl/node_factory.h"

namespace kestrawl::test {

class EchoNode : public Node {
 public:
  explicit EchoNode(const KWAnyMap& config) : config_(config) {}
  Result<KWAny> getValue(const std::string& name) override {
    if (const KWAny* v = config_.find(name)) return *v;
    return Node::getValue(name);
  }

 private:
  KWAnyMap config_;
};

class EchoFactory : public NodeFactory {
 public:
  EchoFactory() {
    registerNode({"Echo", "EchoNode", "Echo node", "Answers its configuration as values.", {"Test"}, {}},
                 [](const KWAnyMap& config) -> Node* { return new EchoNode(config); });
  }
  std::string getFactoryName() const override { return "Echo"; }
};

class EchoExtension : public Extension {
 public:
  static void load();
  std::string getName() const override { return "Echo"; }
  std::shared_ptr<NodeFactory> getNodeFactory() override { return std::make_shared<EchoFactory>(); }
};

// Defined out of line so that the library exports it, as a real extension's entry point is.
void EchoExtension::load() { ExtensionManager::getInstance().registerExtension(std::make_shared<EchoExtension>()); }

}  // namespace kestrawl::test

// A C-linkage symbol that is not an entry point's mangled name, to test a missing entry point.
extern "C" void kestrawl_test_unrelated() {}
