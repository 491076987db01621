// EventEmitter: named events that an object declares and emits, and the listeners a host
// attaches to them.
//
// Main idea: an object declares each event once, with a schema (a KWAnyMap describing it), before
// it emits it; a host adds listeners for the events it cares about. emitEvent calls the listeners
// of that event synchronously, on the emitting thread, in the order they were added.
//
// Usual scenario (a host):
//   auto id = node->addEventListener("speechEnded", [](const std::string& event, const KWAny& data) {
//     auto payload = data.get<KWAnyMap>();  // {"start": int, "end": int}
//   });
//   ...
//   node->removeEventListener(id);
//
// Threads: addEventListener, removeEventListener and the queries are [any thread] and serialised
// among themselves. emitEvent is [any thread] and takes no lock, allocates nothing and frees
// nothing of its own: it reads an immutable snapshot of the declarations and listeners that the
// other operations build aside and publish as a whole; a replaced snapshot is freed by those
// operations once no emission holds it (sdk/src/read_mostly.h). A listener removed while an
// emission is in flight on another thread may still be called by that emission. What the
// listeners do is theirs: an audio-thread emitter needs listeners that are quick.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kestrawl/any.h"

namespace kestrawl {

class EventEmitter {
 public:
  using Listener = std::function<void(const std::string& event, const KWAny& data)>;
  using ListenerId = std::uint64_t;

  EventEmitter();
  virtual ~EventEmitter();
  EventEmitter(const EventEmitter&) = delete;
  EventEmitter& operator=(const EventEmitter&) = delete;

  // Adds a listener for the declared event `event`; std::invalid_argument when it is not declared.
  // The id is unique for this emitter.
  ListenerId addEventListener(const std::string& event, Listener listener);
  // Removes a listener; false when the id is not (or no longer) registered.
  bool removeEventListener(ListenerId id);

  bool hasEvent(const std::string& event) const;
  // The schema an event was declared with; std::invalid_argument when it is not declared.
  KWAnyMap getEventSchema(const std::string& event) const;
  // Declared event names, in declaration order.
  std::vector<std::string> getEventNames() const;

  // Calls every listener of `event` with `data`, in the order they were added. Throws
  // std::invalid_argument when `event` was never declared. An exception from a listener leaves
  // emitEvent at once; the listeners after it are not called for this emission.
  void emitEvent(const std::string& event, const KWAny& data);

 protected:
  // Declares `event` with `schema` (copied). Declaring a name again replaces its schema.
  void declareEvent(const std::string& event, const KWAnyMap& schema);

 private:
  struct Snapshot;
  struct Snapshots;

  mutable std::mutex writeMutex_;  // serialises writers and queries; emitEvent never takes it
  std::unique_ptr<Snapshots> snapshots_;
  ListenerId nextId_ = 1;
};

}  // namespace kestrawl
