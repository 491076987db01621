// NodeFactory and NodeTypeInfo: how an extension publishes node types and how a host creates
// nodes of them.
//
// Main idea: a factory derived from NodeFactory registers, in its constructor, one record and one
// creator per node type. A host lists the records with getNodeTypes and creates a node with
// createNode(typeName, config); the node belongs to the caller.
//
//   std::unique_ptr<Node> node(factory->createNode("VAD", KWAnyMap{{"frameSize", KWAny(512)}}));
//
// Threads: registerNode [main thread], in the constructor; getNodeTypes and createNode
// [any thread] (the registry is not changed after construction).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "kestrawl/any.h"

namespace kestrawl {

class Node;

// The record of one node type, six fields in this order.
struct NodeTypeInfo {
  std::string factoryName;
  std::string typeName;
  std::string displayName;
  std::string description;
  std::vector<std::string> categories;
  KWAnyMap metadata;
};

// Builds a node from its configuration map; the caller owns the returned node.
using NodeCreator = std::function<Node*(const KWAnyMap& config)>;

class NodeFactory {
 public:
  NodeFactory();
  virtual ~NodeFactory();
  NodeFactory(const NodeFactory&) = delete;
  NodeFactory& operator=(const NodeFactory&) = delete;

  virtual std::string getFactoryName() const = 0;
  // Copies of the registered records, in registration order.
  virtual std::vector<NodeTypeInfo> getNodeTypes() const;
  // Calls the creator registered for `typeName` with `config` and returns its node, owned by the
  // caller. An unknown type throws std::invalid_argument naming it and the known types; an
  // exception from the creator passes through unchanged.
  virtual Node* createNode(const std::string& typeName, const KWAnyMap& config);

 protected:
  // Registers a type; both arguments are copied. A second registration of the same type name
  // throws std::invalid_argument.
  void registerNode(const NodeTypeInfo& info, NodeCreator creator);

 private:
  struct Entry {
    NodeTypeInfo info;
    NodeCreator creator;
  };
  std::vector<Entry> entries_;
};

}  // namespace kestrawl
