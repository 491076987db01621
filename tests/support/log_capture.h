// LogCapture: collects the host Logger's lines for the lifetime of the object, restoring the
// previous sink afterwards. Thread-safe.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kestrawl/logger.h"

namespace kestrawl::testing {

class LogCapture {
 public:
  struct Line {
    Logger::Level level;
    std::string text;
    bool operator==(const Line&) const = default;
  };

  LogCapture() {
    // The sink holds a pointer to this object, which is why copying is deleted. The text is stored
    // as a string because a view need not outlive the call.
    previous_ = Logger::setSink([this](Logger::Level level, std::string_view text) {
      std::lock_guard lock(mutex_);
      lines_.push_back({level, std::string(text)});
    });
  }
  // This body runs before the members are destroyed, so the sink is replaced while mutex_ and
  // lines_ still exist. Overlapping captures must end in reverse order, or the sink of a destroyed
  // one is put back.
  ~LogCapture() { Logger::setSink(std::move(previous_)); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Line> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::vector<std::string> texts() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& l : lines_) out.push_back(l.text);
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
  Logger::Sink previous_;
};

}  // namespace kestrawl::testing
