#include "kestrawl/logger.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

namespace kestrawl {

namespace {

// The sink is swapped as a whole; a logging thread holds its own reference while it writes, so a
// sink replaced meanwhile is destroyed only after that line. The mutex is held only to copy or
// swap the pointer.
struct SinkSlot {
  std::mutex mutex;
  std::shared_ptr<const Logger::Sink> sink;

  std::shared_ptr<const Logger::Sink> load() {
    std::lock_guard lock(mutex);
    return sink;
  }
  std::shared_ptr<const Logger::Sink> exchange(std::shared_ptr<const Logger::Sink> next) {
    std::lock_guard lock(mutex);
    sink.swap(next);
    return next;
  }
};

SinkSlot& sinkSlot() {
  static SinkSlot* const slot = new SinkSlot();  // never destroyed: threads may log during exit
  return *slot;
}

std::atomic<int>& minimumLevel() {
  static std::atomic<int> level{static_cast<int>(Logger::Level::Info)};
  return level;
}

void writeDefault(Logger::Level level, std::string_view line) {
  // One fwrite per line, so lines from several threads do not interleave within a line.
  std::string text;
  text.reserve(line.size() + 10);
  text.append("[").append(Logger::levelName(level)).append("] ").append(line).append("\n");
  std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace

const char* Logger::levelName(Level level) {
  switch (level) {
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Error: return "error";
  }
  return "?";
}

void Logger::log(Level level, std::string_view line) {
  if (static_cast<int>(level) < minimumLevel().load(std::memory_order_relaxed)) return;
  std::shared_ptr<const Sink> sink = sinkSlot().load();
  if (sink) {
    (*sink)(level, line);
  } else {
    writeDefault(level, line);
  }
}

void Logger::error(std::string_view line) { log(Level::Error, line); }
void Logger::info(std::string_view line) { log(Level::Info, line); }
void Logger::debug(std::string_view line) { log(Level::Debug, line); }

Logger::Sink Logger::setSink(Sink sink) {
  std::shared_ptr<const Sink> next = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
  std::shared_ptr<const Sink> previous = sinkSlot().exchange(std::move(next));
  return previous ? *previous : Sink();
}

void Logger::setMinimumLevel(Level level) { minimumLevel().store(static_cast<int>(level)); }
Logger::Level Logger::getMinimumLevel() { return static_cast<Level>(minimumLevel().load()); }

}  // namespace kestrawl
