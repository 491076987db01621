// Node: the base of every graph node. A node is created by a NodeFactory from a configuration map
// and belongs to whoever called createNode; it is destroyed through its virtual destructor.
//
// Threads: see KestrawlObject for values and actions, and the concrete node's header.
#pragma once

#include "kestrawl/object.h"

namespace kestrawl {

class Node : public KestrawlObject {
 public:
  Node();
  ~Node() override;
};

}  // namespace kestrawl
