// Audio buses: AudioBus (one slot holding a buffer view), AudioBusList (an indexed list of buses),
// AudioBusArray<N> (a list of exactly N buses, no allocation) and AudioBusFormat (what a host
// announces for a bus before audio flows).
//
// A bus never owns its buffer: whoever sets it keeps the buffer alive while the bus is in use.
//
// Threads: buses are used by one thread at a time, normally [audio thread]; nothing here locks or
// allocates.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "kestrawl/audio_buffer.h"

namespace kestrawl {

class AudioBus {
 public:
  AudioBus() = default;
  explicit AudioBus(AudioBuffer<float>* buffer) : buffer_(buffer) {}

  // The buffer view in this bus, or null; not owned.
  AudioBuffer<float>* getBuffer() const { return buffer_; }
  void setBuffer(AudioBuffer<float>* buffer) { buffer_ = buffer; }

 private:
  AudioBuffer<float>* buffer_ = nullptr;
};

class AudioBusList {
 public:
  virtual ~AudioBusList() = default;
  virtual std::size_t getNumberOfBuses() const = 0;
  // std::out_of_range for an index past the end.
  virtual AudioBus& getBus(std::size_t index) = 0;
};

template <std::size_t N>
class AudioBusArray final : public AudioBusList {
 public:
  std::size_t getNumberOfBuses() const override { return N; }
  AudioBus& getBus(std::size_t index) override {
    if constexpr (N == 0) {
      throw std::out_of_range("AudioBusArray<0> has no bus");
    } else {
      if (index >= N) throw std::out_of_range("AudioBusArray: bus index out of range");
      return buses_[index];
    }
  }

 private:
  std::array<AudioBus, N> buses_{};
};

struct AudioBusFormat {
  std::uint32_t sampleRate = 0;
  std::uint32_t numberOfChannels = 0;
  std::uint32_t framesPerBuffer = 0;  // the host's usual buffer length; 0 when it varies

  std::uint32_t getSampleRate() const { return sampleRate; }
  std::uint32_t getNumberOfChannels() const { return numberOfChannels; }
  std::uint32_t getFramesPerBuffer() const { return framesPerBuffer; }
};

}  // namespace kestrawl
