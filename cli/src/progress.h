// Progress: the progress bar kestrawl-vad draws on standard error while it reads a long input:
// percent, speed as a multiple of real time, time left.
//
// Contract: the bar appears only when it is enabled (standard error is a terminal and --quiet is
// not given; the program decides), the length of the input is known and it lasts longer than
// kMinimumSeconds, so that pipes, short files and captured output never see it. It redraws at
// most every kRedrawInterval and erases itself in finish() (or the destructor), leaving the
// terminal line clean for what follows.
//
// Threads: one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace kestrawl::tools {

class Progress {
 public:
  static constexpr double kMinimumSeconds = 5.0;
  static constexpr std::chrono::milliseconds kRedrawInterval{100};

  Progress(bool enabled, std::string label, std::optional<std::int64_t> totalFrames, std::uint32_t sampleRate);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  void update(std::int64_t framesDone);
  // Takes the bar off the line so that a line written to the same terminal stands alone; the next
  // update draws it again.
  void erase();
  void finish();

  bool active() const { return active_; }

 private:
  void draw(std::int64_t framesDone);

  bool active_ = false;
  bool drawn_ = false;
  std::string label_;
  std::int64_t total_ = 0;
  std::uint32_t rate_ = 0;
  bool clockStarted_ = false;
  std::int64_t framesAtStart_ = 0;
  std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::time_point lastDraw_;
};

}  // namespace kestrawl::tools
