// ForkGate: a fork of the process never copies a lock that a thread the child lacks was holding.
//
// Why: fork(2) copies only the thread that forks. A lock another thread held at that moment stays
// held in the child for ever, and the child's first use of it hangs: a std::mutex, a static's
// initialisation guard, a std::call_once. The engine takes such locks all through its libraries:
// the module's engine and each VadSession (creating and destroying nodes), the SDK's extension
// registry and logger, the shared-network registry, ONNX Runtime's environment and sessions,
// FFTW's planner, the resampler's table of plans, the dynamic loader's (the extension is opened on
// first use). Rather than a fork handler in each library, every call from Python that works with
// the GIL released runs inside this gate, and the gate's pthread_atfork handlers hold a fork until
// no thread is inside: at fork time no thread of the engine holds any of its locks, in any library.
// (A thread that holds the GIL cannot be in the engine while Python forks: os.fork holds the GIL.)
//
// Main idea: prepare() closes the gate and waits until each thread inside has left or reached a
// checkpoint (yield(), which the long loops call at each block, and the waits for a stream at
// least every 50 ms); the thread then waits outside until the fork is done. After the fork the
// parent opens the gate; the child gets a new gate with no thread inside (the others are gone).
// A fork thus waits at most for the longest step of work between two checkpoints (a model load).
//
// Cost: entering and leaving is a store and a load on the thread's own slot (a cache line of its
// own), so Detectors pushing short chunks on many threads share nothing through the gate.
//
// Rules for code inside: never wait for the GIL (the forking thread holds it) or for anything the
// forking thread might hold; wait for outside events (a FIFO, a pipe) only in steps, with yield()
// between them. Inside may nest.
//
// Threads: [any thread]. install() once, at import.
#pragma once

#include <cstdint>

namespace kestrawl::python {

class ForkGate {
 public:
  // Enters the gate for a scope: waits while a fork is under way.
  class Inside {
   public:
    Inside();
    ~Inside();
    Inside(const Inside&) = delete;
    Inside& operator=(const Inside&) = delete;
  };

  // Leaves the gate for a scope inside it (for a wait that needs the GIL); enters again after.
  class Outside {
   public:
    Outside();
    ~Outside();
    Outside(const Outside&) = delete;
    Outside& operator=(const Outside&) = delete;

   private:
    int depth_;
  };

  // [inside] A checkpoint: when a fork waits, lets it go first.
  static void yield();

  // How many forks lie between this process and the one that installed the gate: 0 there, 1 in
  // its children, and so on. [any thread]
  static std::uint64_t generation();

  // Registers the fork handlers (pthread_atfork); more calls do nothing. std::system_error when
  // they cannot be registered.
  static void install();
};

}  // namespace kestrawl::python
