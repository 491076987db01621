#include "detector.h"

#include <stdexcept>

#include "engine.h"

namespace kestrawl::python {

class Detector::Entry {
 public:
  explicit Entry(std::atomic<bool>& busy) : busy_(busy) {
    if (busy_.exchange(true)) {
      throw std::logic_error("this Detector is in use by another thread: use one Detector per thread");
    }
  }
  ~Entry() { busy_.store(false); }
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;

 private:
  std::atomic<bool>& busy_;
};

Detector::Detector(std::uint32_t inputRate, const tools::SpeechStreamOptions& options)
    : stream_(Engine::instance(), inputRate, options), modelPath_(options.node.modelPath) {}

std::vector<tools::LaneEvent> Detector::push(const float* samples, std::size_t frames, unsigned channels) {
  const Entry entry(busy_);
  return stream_.push(samples, frames, channels);
}

std::vector<tools::LaneEvent> Detector::end() {
  const Entry entry(busy_);
  return stream_.end();
}

void Detector::reset() {
  const Entry entry(busy_);
  stream_.reset();
}

void Detector::setThreshold(float threshold) {
  const Entry entry(busy_);
  stream_.setThreshold(threshold);
}

void Detector::setMinSilenceDurationMs(int ms) {
  const Entry entry(busy_);
  stream_.setMinSilenceDurationMs(ms);
}

void Detector::loadModel(const std::string& path, const std::string& embeddedPath) {
  const Entry entry(busy_);
  // The node has no way back to its embedded network but the same bytes from a file, which the
  // shared registry knows as the same network.
  stream_.setModelPath(path.empty() ? embeddedPath : path);
  modelPath_ = path;
}

}  // namespace kestrawl::python
