// AudioBuffer<T>: a non-owning view of planar audio, and AudioBufferStorage<T>, which owns
// planar samples and hands out such views.
//
// Conventions (used throughout the host's audio API): lengths are frames, that is samples per
// channel; channels are planar, each contiguous; sample rates are in Hz.
//
// A view never owns: the channel pointer array and the samples must outlive it. Views are cheap
// to copy and are passed by pointer through buses.
//
// Threads: a view or storage object is used by one thread at a time; nothing here locks or
// allocates except AudioBufferStorage's constructor and resize().
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace kestrawl {

template <typename T>
class AudioBuffer {
 public:
  AudioBuffer() = default;
  // `channels` points at `numberOfChannels` pointers to `numberOfFrames` samples each.
  AudioBuffer(T* const* channels, std::uint32_t numberOfChannels, std::uint32_t numberOfFrames,
              std::uint32_t sampleRate)
      : channels_(channels),
        numberOfChannels_(numberOfChannels),
        numberOfFrames_(numberOfFrames),
        sampleRate_(sampleRate) {}

  std::uint32_t getSampleRate() const { return sampleRate_; }
  std::uint32_t getNumberOfChannels() const { return numberOfChannels_; }
  std::uint32_t getNumberOfFrames() const { return numberOfFrames_; }

  // That channel's samples, contiguous. No range check in release builds.
  const T* getReadPointer(std::uint32_t channel) const { return channels_[channel]; }
  T* getWritePointer(std::uint32_t channel) const { return channels_[channel]; }
  T* const* getChannelPointers() const { return channels_; }

 private:
  T* const* channels_ = nullptr;
  std::uint32_t numberOfChannels_ = 0;
  std::uint32_t numberOfFrames_ = 0;
  std::uint32_t sampleRate_ = 0;
};

template <typename T>
class AudioBufferStorage {
 public:
  AudioBufferStorage() = default;
  AudioBufferStorage(std::uint32_t numberOfChannels, std::uint32_t numberOfFrames, std::uint32_t sampleRate) {
    resize(numberOfChannels, numberOfFrames, sampleRate);
  }
  AudioBufferStorage(const AudioBufferStorage& other) { *this = other; }
  AudioBufferStorage& operator=(const AudioBufferStorage& other) {
    if (this != &other) {
      samples_ = other.samples_;
      sampleRate_ = other.sampleRate_;
      rebuildPointers();
    }
    return *this;
  }

  // Zero-filled storage of the given shape; the previous samples are dropped.
  void resize(std::uint32_t numberOfChannels, std::uint32_t numberOfFrames, std::uint32_t sampleRate) {
    samples_.assign(numberOfChannels, std::vector<T>(numberOfFrames, T{}));
    sampleRate_ = sampleRate;
    rebuildPointers();
  }

  std::uint32_t getNumberOfChannels() const { return static_cast<std::uint32_t>(samples_.size()); }
  std::uint32_t getNumberOfFrames() const {
    return samples_.empty() ? 0 : static_cast<std::uint32_t>(samples_[0].size());
  }
  std::uint32_t getSampleRate() const { return sampleRate_; }
  std::vector<T>& channel(std::uint32_t index) { return samples_.at(index); }
  const std::vector<T>& channel(std::uint32_t index) const { return samples_.at(index); }

  // A view of all frames, or of `count` frames from `offset` (clamped to the storage). The views
  // share one pointer array: a later view() call re-points the views handed out before it.
  AudioBuffer<T> view() { return view(0, getNumberOfFrames()); }
  AudioBuffer<T> view(std::uint32_t offset, std::uint32_t count) {
    const std::uint32_t frames = getNumberOfFrames();
    if (offset > frames) offset = frames;
    if (count > frames - offset) count = frames - offset;
    for (std::size_t c = 0; c < samples_.size(); ++c) offsetPointers_[c] = samples_[c].data() + offset;
    return AudioBuffer<T>(offsetPointers_.data(), getNumberOfChannels(), count, sampleRate_);
  }

 private:
  void rebuildPointers() { offsetPointers_.assign(samples_.size(), nullptr); }

  std::vector<std::vector<T>> samples_;
  std::vector<T*> offsetPointers_;
  std::uint32_t sampleRate_ = 0;
};

}  // namespace kestrawl
