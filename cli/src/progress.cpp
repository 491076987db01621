/*
 * Decides once, in the constructor, whether a bar is shown at all, then redraws it on standard
 * error as update reports frames. The first update only sets the starting point for time and
 * frames; later ones draw when the interval has passed. An inactive bar makes update return at
 * once, so draw can divide by the total and the rate, which are above zero whenever it is active.
 */
#include "progress.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace kestrawl::tools {

namespace {

constexpr int kBarWidth = 24;

// Rounds to the nearest second, then picks the form by size: 59.6 becomes 1:00 and 3725.4 becomes
// 1:02:05.
std::string clock(double seconds) {
  const auto total = static_cast<long long>(seconds + 0.5);
  char text[32];
  if (total >= 3600) {
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", total / 3600, total / 60 % 60, total % 60);
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld", total / 60, total % 60);
  }
  return text;
}

}  // namespace

Progress::Progress(bool enabled, std::string label, std::optional<std::int64_t> totalFrames, std::uint32_t sampleRate)
    : label_(std::move(label)), rate_(sampleRate) {
  active_ = enabled && totalFrames && sampleRate > 0 && *totalFrames > 0 &&
            static_cast<double>(*totalFrames) / sampleRate > kMinimumSeconds;
  if (active_) total_ = *totalFrames;
}

Progress::~Progress() { finish(); }

void Progress::update(std::int64_t framesDone) {
  if (!active_) return;
  const auto now = std::chrono::steady_clock::now();
  // The clock starts with the audio, not with the setup before it (loading the network), and the
  // first draw waits one interval too, so the speed is measured over something.
  if (!clockStarted_) {
    clockStarted_ = true;
    started_ = now;
    lastDraw_ = now;
    // Frames already done at this point are left out of the speed, because no time was measured
    // for them.
    framesAtStart_ = framesDone;
    return;
  }
  if (now - lastDraw_ < kRedrawInterval) return;
  lastDraw_ = now;
  draw(framesDone);
}

void Progress::draw(std::int64_t framesDone) {
  const double fraction = std::clamp(static_cast<double>(framesDone) / static_cast<double>(total_), 0.0, 1.0);
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  const double audioSeconds = static_cast<double>(framesDone - framesAtStart_) / rate_;
  const auto filled = static_cast<int>(fraction * kBarWidth);
  const std::string bar = std::string(static_cast<std::size_t>(filled), '#') +
                          std::string(static_cast<std::size_t>(kBarWidth - filled), '.');
  std::string speed = "--";
  std::string left = "--:--";
  // Without elapsed time or new audio the speed would be zero or undefined, so the dashes stay.
  // For example, 10 s of audio read in 2 s is 5x, and 10 s still to read then shows 0:02 left.
  if (elapsed > 0.0 && audioSeconds > 0.0) {
    const double realTimeFactor = audioSeconds / elapsed;
    char text[32];
    std::snprintf(text, sizeof text, "%.0fx", realTimeFactor);
    speed = text;
    left = clock((static_cast<double>(total_ - framesDone) / rate_) / realTimeFactor);
  }
  // \r and "erase to the end of the line": the bar is only drawn on a terminal.
  std::fprintf(stderr, "\r\x1b[K%s [%s] %3.0f%%  %s real time  %s left", label_.c_str(), bar.c_str(), fraction * 100.0,
               speed.c_str(), left.c_str());
  std::fflush(stderr);
  drawn_ = true;
}

void Progress::erase() {
  if (!drawn_) return;
  std::fputs("\r\x1b[K", stderr);
  std::fflush(stderr);
  drawn_ = false;
}

// Can be called more than once: erase does nothing when no bar is drawn, and later updates return
// early. The destructor relies on this.
void Progress::finish() {
  erase();
  active_ = false;
}

}  // namespace kestrawl::tools
