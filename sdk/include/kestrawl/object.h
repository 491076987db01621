// KestrawlObject: the base of everything a host talks to by name: values, actions and events.
//
// Main idea: a host reads and changes an object's parameters through three generic calls keyed by
// name. An object answers the names it knows and passes the rest to its base class; the base
// answers every name with a failed Result naming it. Exceptions are not turned into Results.
//
//   node->setValue("threshold", KWAny(0.6f));
//   float t = node->getValue("threshold").value().convert<float>();
//   node->callAction("loadModel", {{"modelPath", KWAny("/models/vad.onnx")}});
//
// Threads: which thread may call these depends on the object; see its header. The base versions
// are [any thread].
#pragma once

#include <string>

#include "kestrawl/any.h"
#include "kestrawl/event_emitter.h"
#include "kestrawl/result.h"

namespace kestrawl {

class KestrawlObject : public EventEmitter {
 public:
  KestrawlObject();
  ~KestrawlObject() override;

  // Base versions: a failure "unknown value: <name>" / "unknown action: <name>".
  virtual Result<void> setValue(const std::string& name, const KWAny& value);
  virtual Result<KWAny> getValue(const std::string& name);
  virtual Result<KWAny> callAction(const std::string& name, const KWAnyMap& parameters);

 protected:
  // Declares an event with its schema (see EventEmitter). [main thread], before the object is
  // handed out, so that nothing emits an undeclared name.
  void registerEvent(const std::string& event, const KWAnyMap& schema);
};

}  // namespace kestrawl
