// PcmDecoder: a stream's bytes, in the format its query named, as float samples.
//
// Main idea: binary messages may split the audio anywhere, inside a sample or a frame of several
// channels; the bytes of an incomplete frame carry to the next message, so only whole frames
// leave. s16le and f32le are little-endian; mulaw and alaw are G.711, decoded to the 16-bit values
// libsndfile gives them and scaled by 1/32768 as it does, so a stream gives the CLI's samples of
// the same audio in a WAV file bit for bit. f32le passes its values as they are (the node treats
// non-finite samples as silence).
//
// Memory: the carried bytes are a fixed array; decoding allocates nothing once the caller's
// output has the capacity of its largest message. Threads: one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "stream_query.h"

namespace kestrawl::server {

class PcmDecoder {
 public:
  PcmDecoder(SampleFormat format, unsigned channels);

  // Overwrites `out` with the whole frames of the carried bytes and `data`, interleaved; answers
  // the frame count. `out` keeps its capacity, so once it has held the largest message's samples
  // (outputSamples) it is never reallocated.
  std::size_t decode(const std::uint8_t* data, std::size_t size, std::vector<float>& out);
  // Bytes of an incomplete frame carried to the next call.
  std::size_t carriedBytes() const { return carried_; }
  unsigned channels() const { return channels_; }
  // The most samples one call gives for a message of `bytes`.
  std::size_t outputSamples(std::size_t bytes) const { return (bytes / frameBytes_ + 1) * channels_; }

  // The G.711 values, in [-1, 1).
  static float mulawSample(std::uint8_t code);
  static float alawSample(std::uint8_t code);

 private:
  void decodeWhole(const std::uint8_t* bytes, std::size_t samples, float* out) const;

  SampleFormat format_;
  unsigned channels_;
  std::size_t frameBytes_;
  std::array<std::uint8_t, 256 * 4> carry_{};  // less than a frame: at most 256 channels of 4 bytes
  std::size_t carried_ = 0;
};

}  // namespace kestrawl::server
