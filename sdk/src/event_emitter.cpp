/*
 * Keeps named events with their schemas and the listeners attached to them, and calls those
 * listeners when an event is emitted. All of this state sits in one immutable Snapshot: a change
 * copies the current one under writeMutex_, edits the copy and publishes it, while emitEvent pins
 * a snapshot through a Reader and never takes that mutex. An event has to be declared before a
 * listener can be added to it or it can be emitted; otherwise std::invalid_argument is thrown.
 */
#include "kestrawl/event_emitter.h"

#include <algorithm>
#include <stdexcept>

#include "read_mostly.h"

namespace kestrawl {

// Everything emitEvent reads, immutable once published: writers copy, change and republish.
struct EventEmitter::Snapshot {
  struct Event {
    std::string name;
    KWAnyMap schema;
  };
  struct Entry {
    ListenerId id;
    std::string event;
    // Shared, so copying a snapshot copies a pointer and not the callable; old and new snapshots
    // call the same listener object.
    std::shared_ptr<const Listener> listener;
  };
  std::vector<Event> events;     // declaration order
  std::vector<Entry> listeners;  // registration order

  const Event* findEvent(const std::string& name) const {
    for (const auto& e : events)
      if (e.name == name) return &e;
    return nullptr;
  }
};

struct EventEmitter::Snapshots : ReadMostly<Snapshot> {
  using ReadMostly<Snapshot>::ReadMostly;
};

EventEmitter::EventEmitter() : snapshots_(std::make_unique<Snapshots>(std::make_unique<const Snapshot>())) {}
EventEmitter::~EventEmitter() = default;

namespace {
[[noreturn]] void undeclared(const std::string& event) {
  throw std::invalid_argument("EventEmitter: event \"" + event + "\" is not declared");
}
}  // namespace

void EventEmitter::declareEvent(const std::string& event, const KWAnyMap& schema) {
  std::lock_guard lock(writeMutex_);
  auto next = std::make_unique<Snapshot>(snapshots_->current());
  auto it = std::find_if(next->events.begin(), next->events.end(), [&](const auto& e) { return e.name == event; });
  if (it != next->events.end()) {
    // Declaring a name again replaces only its schema: the event keeps its place in the order, and
    // its listeners stay, since they refer to it by name.
    it->schema = schema;
  } else {
    next->events.push_back({event, schema});
  }
  snapshots_->publish(std::move(next));
}

EventEmitter::ListenerId EventEmitter::addEventListener(const std::string& event, Listener listener) {
  std::lock_guard lock(writeMutex_);
  const Snapshot& current = snapshots_->current();
  if (!current.findEvent(event)) undeclared(event);
  auto next = std::make_unique<Snapshot>(current);
  // Taken after the declaration check, so a call rejected for an undeclared event uses up no id.
  const ListenerId id = nextId_++;
  next->listeners.push_back({id, event, std::make_shared<const Listener>(std::move(listener))});
  snapshots_->publish(std::move(next));
  return id;
}

bool EventEmitter::removeEventListener(ListenerId id) {
  std::lock_guard lock(writeMutex_);
  auto next = std::make_unique<Snapshot>(snapshots_->current());
  auto it = std::find_if(next->listeners.begin(), next->listeners.end(), [&](const auto& l) { return l.id == id; });
  // An unknown or already removed id publishes nothing; the copy is simply dropped.
  if (it == next->listeners.end()) return false;
  next->listeners.erase(it);
  snapshots_->publish(std::move(next));
  return true;
}

bool EventEmitter::hasEvent(const std::string& event) const {
  std::lock_guard lock(writeMutex_);
  return snapshots_->current().findEvent(event) != nullptr;
}

KWAnyMap EventEmitter::getEventSchema(const std::string& event) const {
  std::lock_guard lock(writeMutex_);
  const auto* e = snapshots_->current().findEvent(event);
  if (!e) undeclared(event);
  // Returned by value, copied while the lock is still held.
  return e->schema;
}

std::vector<std::string> EventEmitter::getEventNames() const {
  std::lock_guard lock(writeMutex_);
  std::vector<std::string> names;
  for (const auto& e : snapshots_->current().events) names.push_back(e.name);
  return names;
}

void EventEmitter::emitEvent(const std::string& event, const KWAny& data) {
  // The pinned snapshot keeps every listener in it alive for this emission, even if it is
  // removed meanwhile.
  const Snapshots::Reader current(*snapshots_);
  if (!current->findEvent(event)) undeclared(event);
  // Listeners run in registration order on the calling thread. One that throws ends the emission,
  // and those after it are not called.
  for (const auto& entry : current->listeners)
    if (entry.event == event) (*entry.listener)(event, data);
}

}  // namespace kestrawl
