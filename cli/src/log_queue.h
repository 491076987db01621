// LogQueue: the command-line host's log sink, which keeps the audio path free of I/O.
//
// Main idea: the node writes its latency line from the thread that feeds it audio, through the
// host's kestrawl::Logger sink. This sink copies each line into a fixed ring of slots (no
// allocation, no lock: a bounded multi-producer queue) and a writer thread of its own writes
// them to standard error, "[level] text" per line as the default sink does, in the order they
// were queued. A line longer than a slot is cut (kLineBytes); when the ring is full the line is
// dropped and counted, and the writer reports how many were dropped. Constructing it installs
// it as the sink; destroying it puts the previous sink back, then writes what is still queued.
//
// Threads: constructor and destructor [main thread], while no other thread logs; the sink itself
// [any thread], several at once.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <thread>

#include "kestrawl/logger.h"

class LogQueue {
 public:
  static constexpr std::size_t kSlots = 1024;
  static constexpr std::size_t kLineBytes = 240;

  LogQueue();
  ~LogQueue();
  LogQueue(const LogQueue&) = delete;
  LogQueue& operator=(const LogQueue&) = delete;

  // Queues one line; false when the ring is full (the line is counted as dropped).
  bool push(kestrawl::Logger::Level level, std::string_view line);

 private:
  struct Slot {
    std::atomic<std::uint64_t> sequence{0};
    kestrawl::Logger::Level level = kestrawl::Logger::Level::Info;
    std::uint32_t length = 0;
    char text[kLineBytes];
  };
  // Writes every line queued so far; the writer thread only.
  void drain();
  void write(const Slot& slot) const;

  std::array<Slot, kSlots> slots_;
  std::atomic<std::uint64_t> head_{0};  // next position to claim (producers)
  std::uint64_t tail_ = 0;              // next position to write (the writer)
  std::atomic<std::uint64_t> dropped_{0};
  std::uint64_t reportedDropped_ = 0;
  std::atomic<bool> stopping_{false};
  kestrawl::Logger::Sink previous_;
  std::thread writer_;
};
