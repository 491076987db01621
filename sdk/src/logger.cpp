#include "kestrawl/logger.h"

#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>

#include "read_mostly.h"

namespace kestrawl {

namespace {

// The sink, replaced as a whole; an empty function means the default sink.
struct SinkSlot {
  std::mutex writers;  // setSink only
  ReadMostly<Logger::Sink> sink{std::make_unique<const Logger::Sink>()};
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
  // One writev per line, so lines from several threads do not interleave within a line, and
  // nothing is built on the heap.
  const char* name = Logger::levelName(level);
  iovec parts[] = {{const_cast<char*>("["), 1},
                   {const_cast<char*>(name), std::strlen(name)},
                   {const_cast<char*>("] "), 2},
                   {const_cast<char*>(line.data()), line.size()},
                   {const_cast<char*>("\n"), 1}};
  const ssize_t written = ::writev(STDERR_FILENO, parts, 5);
  (void)written;  // nowhere to report a failure to write the log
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
  const ReadMostly<Sink>::Reader sink(sinkSlot().sink);
  if (*sink) {
    (*sink)(level, line);
  } else {
    writeDefault(level, line);
  }
}

void Logger::error(std::string_view line) { log(Level::Error, line); }
void Logger::info(std::string_view line) { log(Level::Info, line); }
void Logger::debug(std::string_view line) { log(Level::Debug, line); }

Logger::Sink Logger::setSink(Sink sink) {
  SinkSlot& slot = sinkSlot();
  std::lock_guard lock(slot.writers);
  Sink previous = slot.sink.current();
  slot.sink.publish(std::make_unique<const Sink>(std::move(sink)));
  return previous;
}

void Logger::setMinimumLevel(Level level) { minimumLevel().store(static_cast<int>(level)); }
Logger::Level Logger::getMinimumLevel() { return static_cast<Level>(minimumLevel().load()); }

}  // namespace kestrawl
