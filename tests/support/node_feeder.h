// Feeding audio to a node the way a host does, and collecting its speech events.
#pragma once

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "kestrawl/audio_bus.h"
#include "kestrawl/event_emitter.h"
#include "kestrawl/single_bus_audio_sink_node.h"

namespace kestrawl::testing {

// Hands `samples` (mono, at `sampleRate`) to `node.consume` in host buffers of `block` frames.
// Returns false as soon as a consume call answers false.
inline bool feedMono(SingleBusAudioSinkNode& node, const std::vector<float>& samples, std::uint32_t sampleRate,
                     std::size_t block) {
  for (std::size_t offset = 0; offset < samples.size(); offset += block) {
    const std::size_t count = std::min(block, samples.size() - offset);
    float* channels[1] = {const_cast<float*>(samples.data() + offset)};
    AudioBuffer<float> buffer(channels, 1, static_cast<std::uint32_t>(count), sampleRate);
    AudioBus bus(&buffer);
    if (!node.consume(bus)) return false;
  }
  return true;
}

struct SpeechSegment {
  int start = -1;
  int end = -1;
  bool operator==(const SpeechSegment&) const = default;
};

// Listens to "speechStarted" and "speechEnded" and keeps what they carried, thread-safe.
class EventLog {
 public:
  explicit EventLog(EventEmitter& emitter) {
    emitter.addEventListener("speechStarted", [this](const std::string& e, const KWAny&) { add(e, {}); });
    emitter.addEventListener("speechEnded", [this](const std::string& e, const KWAny& data) {
      const auto& map = data.get<KWAnyMap>();
      add(e, {map.at("start").get<int>(), map.at("end").get<int>()});
    });
  }
  std::vector<std::string> names() const {
    std::lock_guard lock(mutex_);
    return names_;
  }
  std::vector<SpeechSegment> segments() const {
    std::lock_guard lock(mutex_);
    return segments_;
  }
  std::size_t starts() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(names_.begin(), names_.end(), "speechStarted"));
  }

 private:
  void add(const std::string& event, SpeechSegment segment) {
    std::lock_guard lock(mutex_);
    names_.push_back(event);
    if (event == "speechEnded") segments_.push_back(segment);
  }
  mutable std::mutex mutex_;
  std::vector<std::string> names_;
  std::vector<SpeechSegment> segments_;
};

}  // namespace kestrawl::testing
