#include "log_queue.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

// Each slot's sequence says whose turn it is: position p may be written when it equals p, and
// read when it equals p + 1; the reader hands it on to position p + kSlots.
LogQueue::LogQueue() {
  for (std::size_t i = 0; i < kSlots; ++i) slots_[i].sequence.store(i, std::memory_order_relaxed);
  writer_ = std::thread([this] {
    // Polling, so that a producer never has to wake the writer (no lock, no system call there).
    while (!stopping_.load(std::memory_order_acquire)) {
      drain();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    drain();
  });
  previous_ =
      kestrawl::Logger::setSink([this](kestrawl::Logger::Level level, std::string_view line) { push(level, line); });
}

LogQueue::~LogQueue() {
  kestrawl::Logger::setSink(previous_);
  stopping_.store(true, std::memory_order_release);
  writer_.join();
}

bool LogQueue::push(kestrawl::Logger::Level level, std::string_view line) {
  std::uint64_t position = head_.load(std::memory_order_relaxed);
  for (;;) {
    Slot& slot = slots_[position % kSlots];
    const std::uint64_t sequence = slot.sequence.load(std::memory_order_acquire);
    if (sequence == position) {
      if (head_.compare_exchange_weak(position, position + 1, std::memory_order_relaxed)) {
        slot.level = level;
        slot.length = static_cast<std::uint32_t>(std::min(line.size(), kLineBytes));
        std::memcpy(slot.text, line.data(), slot.length);
        slot.sequence.store(position + 1, std::memory_order_release);
        return true;
      }
    } else if (sequence < position) {
      dropped_.fetch_add(1, std::memory_order_relaxed);  // full: the writer is a ring behind
      return false;
    } else {
      position = head_.load(std::memory_order_relaxed);
    }
  }
}

void LogQueue::write(const Slot& slot) const {
  const char* name = kestrawl::Logger::levelName(slot.level);
  iovec parts[] = {{const_cast<char*>("["), 1},
                   {const_cast<char*>(name), std::strlen(name)},
                   {const_cast<char*>("] "), 2},
                   {const_cast<char*>(slot.text), slot.length},
                   {const_cast<char*>("\n"), 1}};
  const ssize_t written = ::writev(STDERR_FILENO, parts, 5);
  (void)written;  // nowhere to report a failure to write the log
}

void LogQueue::drain() {
  for (;;) {
    Slot& slot = slots_[tail_ % kSlots];
    if (slot.sequence.load(std::memory_order_acquire) != tail_ + 1) break;
    write(slot);
    slot.sequence.store(tail_ + kSlots, std::memory_order_release);
    ++tail_;
  }
  if (const std::uint64_t dropped = dropped_.load(std::memory_order_relaxed); dropped != reportedDropped_) {
    std::fprintf(stderr, "[error] kestrawl-vad: %llu log lines dropped (the log could not keep up)\n",
                 static_cast<unsigned long long>(dropped - reportedDropped_));
    reportedDropped_ = dropped;
  }
}
