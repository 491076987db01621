/*
 * Maps node type names to creator functions and builds nodes from them. Registration keeps type
 * names unique and creators non-empty, so createNode can call the first match without checking it.
 */
#include "kestrawl/node_factory.h"

#include <stdexcept>

namespace kestrawl {

NodeFactory::NodeFactory() = default;
NodeFactory::~NodeFactory() = default;

void NodeFactory::registerNode(const NodeTypeInfo& info, NodeCreator creator) {
  // Both checks come before the push, so a rejected registration leaves the entries as they were.
  for (const auto& entry : entries_)
    if (entry.info.typeName == info.typeName)
      throw std::invalid_argument("NodeFactory: node type \"" + info.typeName + "\" is registered already");
  if (!creator) throw std::invalid_argument("NodeFactory: node type \"" + info.typeName + "\" has no creator");
  entries_.push_back({info, std::move(creator)});
}

std::vector<NodeTypeInfo> NodeFactory::getNodeTypes() const {
  std::vector<NodeTypeInfo> types;
  types.reserve(entries_.size());
  for (const auto& entry : entries_) types.push_back(entry.info);
  return types;
}

Node* NodeFactory::createNode(const std::string& typeName, const KWAnyMap& config) {
  for (const auto& entry : entries_)
    if (entry.info.typeName == typeName) return entry.creator(config);
  std::string known;
  // The separator goes in only once the list has text: types a and b give "a, b", and no types
  // leave it empty, reported as "none".
  for (const auto& entry : entries_) known += (known.empty() ? "" : ", ") + entry.info.typeName;
  throw std::invalid_argument("NodeFactory \"" + getFactoryName() + "\": unknown node type \"" + typeName +
                              "\" (known: " + (known.empty() ? "none" : known) + ")");
}

}  // namespace kestrawl
