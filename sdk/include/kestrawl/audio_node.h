// AudioNode: a node that takes part in an audio graph. It carries a display name and hears when
// its graph starts and stops.
//
// Threads: getDisplayName [any thread]; onGraphStart and onGraphStop [main thread], never while
// the graph's audio thread runs the node.
#pragma once

#include <string>

#include "kestrawl/node.h"

namespace kestrawl {

class AudioNode : public Node {
 public:
  AudioNode();
  ~AudioNode() override;

  // The node's name as set by the node class (`name`).
  virtual std::string getDisplayName() const;
  // Base versions do nothing.
  virtual void onGraphStart();
  virtual void onGraphStop();

 protected:
  std::string name;  // set once by the node's constructor
};

}  // namespace kestrawl
