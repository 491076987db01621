#include "fork_gate.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace kestrawl::python {

namespace {

// How deep a thread is inside the gate: written by its thread, read by prepare().
struct alignas(64) Slot {
  std::atomic<int> depth{0};
};

struct Gate {
  std::atomic<bool> closed{false};  // a fork is under way
  std::mutex slotsMutex;            // guards slots
  std::vector<Slot*> slots;         // of every thread that has entered
  std::mutex openMutex;             // with `opened`: the threads waiting for the fork to end
  std::condition_variable opened;
};

std::atomic<std::uint64_t> forkGeneration{0};

// Replaced by a new gate in a child: the old one's locks may be held by threads that are gone.
std::atomic<Gate*> currentGate{new Gate()};

// Each thread's slot, listed with the gate on the thread's first entry and unlisted at its end.
struct ThreadSlot {
  Slot slot;
  Gate* listedWith = nullptr;
  ~ThreadSlot() {
    if (!listedWith) return;
    const std::lock_guard lock(listedWith->slotsMutex);
    std::erase(listedWith->slots, &slot);
  }
};
thread_local ThreadSlot mine;

Slot& mySlot() {
  Gate* gate = currentGate.load();
  if (mine.listedWith != gate) {
    const std::lock_guard lock(gate->slotsMutex);
    gate->slots.push_back(&mine.slot);
    mine.listedWith = gate;
  }
  return mine.slot;
}

void waitUntilOpen(Gate& gate) {
  std::unique_lock lock(gate.openMutex);
  gate.opened.wait(lock, [&gate] { return !gate.closed.load(); });
}

// Enters at `depth`. Sequentially consistent against prepare(): either it sees this thread inside,
// or this thread sees the gate closed and waits outside.
void enter(Slot& slot, int depth) {
  for (;;) {
    slot.depth.store(depth);
    Gate& gate = *currentGate.load();
    if (!gate.closed.load()) return;
    slot.depth.store(0);
    waitUntilOpen(gate);
  }
}

void prepare() {
  Gate& gate = *currentGate.load();
  gate.closed.store(true);
  // Held while it waits, so that no slot goes away under it; a thread inside never needs it.
  const std::lock_guard lock(gate.slotsMutex);
  for (const Slot* slot : gate.slots) {
    if (slot == &mine.slot) continue;  // the forking thread itself
    while (slot->depth.load() > 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
}

void parent() {
  Gate& gate = *currentGate.load();
  {
    const std::lock_guard lock(gate.openMutex);
    gate.closed.store(false);
  }
  gate.opened.notify_all();
}

void child() {
  // The only thread here is the one that forked; it lists itself again on its next entry. The old
  // gate is left as it is: nothing touches its locks again.
  currentGate.store(new Gate());
  mine.listedWith = nullptr;
  forkGeneration.fetch_add(1);
}

}  // namespace

ForkGate::Inside::Inside() {
  Slot& slot = mySlot();
  const int depth = slot.depth.load(std::memory_order_relaxed);
  if (depth > 0) {
    slot.depth.store(depth + 1, std::memory_order_relaxed);
  } else {
    enter(slot, 1);
  }
}

ForkGate::Inside::~Inside() {
  std::atomic<int>& depth = mine.slot.depth;
  depth.store(depth.load(std::memory_order_relaxed) - 1);
}

ForkGate::Outside::Outside() : depth_(mySlot().depth.load(std::memory_order_relaxed)) { mine.slot.depth.store(0); }

ForkGate::Outside::~Outside() {
  if (depth_ > 0) enter(mySlot(), depth_);
}

void ForkGate::yield() {
  if (currentGate.load()->closed.load()) {
    const Outside letTheForkGo;
  }
}

std::uint64_t ForkGate::generation() { return forkGeneration.load(); }

void ForkGate::install() {
  static std::once_flag installed;
  std::call_once(installed, [] {
    if (const int error = ::pthread_atfork(prepare, parent, child); error != 0) {
      throw std::system_error(error, std::generic_category(), "cannot register the engine's fork handlers");
    }
  });
}

}  // namespace kestrawl::python
