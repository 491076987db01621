// The command-line host's log sink: lines leave the logging thread without I/O, allocation or a
// lock, and reach standard error whole and in order, or are counted as dropped.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kestrawl/logger.h"
#include "log_queue.h"
#include "realtime_checker.h"

namespace {

using kestrawl::testing::RealtimeChecker;

// Standard error goes to a file while it lives; text() reads what was written.
class CapturedStderr {
 public:
  // The process id in the name keeps test processes running at the same time out of each other's
  // file. Flushing first sends text already buffered to the old standard error, not into the
  // capture.
  CapturedStderr() : path_(std::filesystem::temp_directory_path() / ("log_queue_" + std::to_string(::getpid()))) {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    std::FILE* file = std::fopen(path_.c_str(), "w");
    ::dup2(::fileno(file), STDERR_FILENO);
    // Descriptor 2 is now a duplicate that keeps the file open, so only the extra descriptor goes.
    std::fclose(file);
  }
  ~CapturedStderr() {
    restore();
    std::filesystem::remove(path_);
  }
  // Puts the saved descriptor back once; -1 then marks it done, so the destructor can call this
  // again after a test already has.
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  std::vector<std::string> lines() const {
    std::ifstream in(path_);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  std::filesystem::path path_;
  int saved_ = -1;
};

TEST(LogQueue, LinesLeaveTheLoggingThreadWithoutIoAllocationOrLockAndArriveInOrder) {
  CapturedStderr captured;
  const std::string longLine(LogQueue::kLineBytes + 50, 'x');
  RealtimeChecker::reset();
  {
    // The queue's life ends with this block, before the capture is undone and read.
    LogQueue queue;
    char line[64];
    for (int i = 0; i < 100; ++i) {
      const int length = std::snprintf(line, sizeof line, "[LATENCY] line %d", i);
      // Armed after snprintf, so that the check covers the logging call and not the formatting.
      const RealtimeChecker::Armed armed;
      kestrawl::Logger::info(std::string_view(line, static_cast<std::size_t>(length)));
    }
    const RealtimeChecker::Armed armed;
    kestrawl::Logger::error(longLine);
  }
  const bool clean = RealtimeChecker::clean();
  const std::string report = RealtimeChecker::report();
  captured.restore();
  if (RealtimeChecker::available()) {
    EXPECT_TRUE(clean) << report;
  }
  const std::vector<std::string> lines = captured.lines();
  // Fatal on a mismatch, because the indexing below needs all 100 info lines and the error line.
  ASSERT_EQ(lines.size(), 101u);
  for (int i = 0; i < 100; ++i)
    EXPECT_EQ(lines[static_cast<std::size_t>(i)], "[info] [LATENCY] line " + std::to_string(i));
  // The level prefix does not count towards the limit: of kLineBytes + 50 characters, the last 50
  // are lost.
  EXPECT_EQ(lines[100], "[error] " + longLine.substr(0, LogQueue::kLineBytes)) << "a long line is cut to a slot";
}

TEST(LogQueue, AFullRingDropsLinesAndSaysHowMany) {
  CapturedStderr captured;
  // Eight times the ring's slots, pushed without a pause. The sums below hold however many are
  // refused, even none.
  constexpr int kPushed = static_cast<int>(LogQueue::kSlots) * 8;
  int refused = 0;
  {
    LogQueue queue;
    for (int i = 0; i < kPushed; ++i) {
      if (!queue.push(kestrawl::Logger::Level::Info, "a line")) ++refused;
    }
  }
  captured.restore();
  const std::vector<std::string> lines = captured.lines();
  int written = 0;
  unsigned long long reported = 0;
  for (const std::string& line : lines) {
    if (line == "[info] a line") {
      ++written;
    } else {
      // Drops may be told in several notices, so their counts are added up; any other text fails
      // the test.
      unsigned long long n = 0;
      ASSERT_EQ(std::sscanf(line.c_str(), "[error] kestrawl-vad: %llu log lines dropped", &n), 1) << line;
      reported += n;
    }
  }
  EXPECT_EQ(written + refused, kPushed);
  EXPECT_EQ(reported, static_cast<unsigned long long>(refused));
}

}  // namespace
