/*
 * Turns a stream's bytes into interleaved float samples. The constructor fixes the frame size;
 * decode then completes a carried frame, converts the message's whole frames straight from the
 * caller's buffer and keeps the tail in carry_ for the next call. decodeWhole converts by format
 * and changes no member, and the two G.711 formats read tables that are filled once and shared by
 * all decoders.
 */
#include "pcm_decoder.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace kestrawl::server {

namespace {

// A power of two, so the scaling is exact: -32768 gives -1 and 32767 stays just below 1.
constexpr float kScale = 1.0f / 32768.0f;

// The code is stored inverted, and the bias 0x84 comes off after the shift. 0x80 inverts to 0x7F:
// t is 120 + 132 = 252, shifted by 7 it is 32256, less 132 it is 32124; 0x00 gives -32124.
constexpr int mulawValue(std::uint8_t code) {
  const int u = static_cast<std::uint8_t>(~code);
  int t = ((u & 0x0F) << 3) + 0x84;
  t <<= (u & 0x70) >> 4;
  return (u & 0x80) != 0 ? 0x84 - t : t - 0x84;
}

// 0xAA becomes 0xFF: t is 240, the segment 7, and (240 + 264) << 6 gives 32256. No code gives
// zero: the smallest values are 8 (0xD5) and -8 (0x55).
constexpr int alawValue(std::uint8_t code) {
  const int a = code ^ 0x55;
  int t = (a & 0x0F) << 4;
  const int segment = (a & 0x70) >> 4;
  if (segment == 0) {
    t += 8;
  } else {
    t = (t + 0x108) << (segment - 1);
  }
  return (a & 0x80) != 0 ? t : -t;
}

struct Tables {
  std::array<float, 256> mulaw{};
  std::array<float, 256> alaw{};
  Tables() {
    for (int c = 0; c < 256; ++c) {
      mulaw[c] = static_cast<float>(mulawValue(static_cast<std::uint8_t>(c))) * kScale;
      alaw[c] = static_cast<float>(alawValue(static_cast<std::uint8_t>(c))) * kScale;
    }
  }
};

const Tables& tables() {
  static const Tables built;
  return built;
}

}  // namespace

PcmDecoder::PcmDecoder(SampleFormat format, unsigned channels)
    : format_(format), channels_(channels), frameBytes_(sampleBytes(format) * channels) {
  tables();  // built here, not on the first message
}

float PcmDecoder::mulawSample(std::uint8_t code) { return tables().mulaw[code]; }
float PcmDecoder::alawSample(std::uint8_t code) { return tables().alaw[code]; }

void PcmDecoder::decodeWhole(const std::uint8_t* bytes, std::size_t samples, float* out) const {
  // Nothing to decode may come with no buffer at all (an empty message, an empty output).
  if (samples == 0) return;
  switch (format_) {
    case SampleFormat::S16le:
      if constexpr (std::endian::native == std::endian::little) {
        // Through a copy, so that the loop is a plain vector conversion.
        for (std::size_t done = 0; done < samples;) {
          std::array<std::int16_t, 256> words;
          const std::size_t n = std::min(words.size(), samples - done);
          // memcpy because bytes may have any alignment, for example just after a carried frame
          // was completed.
          std::memcpy(words.data(), bytes + 2 * done, n * 2);
          for (std::size_t i = 0; i < n; ++i) out[done + i] = static_cast<float>(words[i]) * kScale;
          done += n;
        }
      } else {
        for (std::size_t i = 0; i < samples; ++i) {
          const auto value = static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[2 * i]) |
                                                       static_cast<std::uint16_t>(bytes[2 * i + 1] << 8));
          out[i] = static_cast<float>(value) * kScale;
        }
      }
      break;
    case SampleFormat::F32le:
      if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(out, bytes, samples * sizeof(float));
      } else {
        for (std::size_t i = 0; i < samples; ++i) {
          std::uint32_t word = 0;
          for (int b = 3; b >= 0; --b) word = (word << 8) | bytes[4 * i + static_cast<std::size_t>(b)];
          out[i] = std::bit_cast<float>(word);
        }
      }
      break;
    case SampleFormat::Mulaw: {
      const auto& table = tables().mulaw;
      for (std::size_t i = 0; i < samples; ++i) out[i] = table[bytes[i]];
      break;
    }
    case SampleFormat::Alaw: {
      const auto& table = tables().alaw;
      for (std::size_t i = 0; i < samples; ++i) out[i] = table[bytes[i]];
      break;
    }
  }
}

std::size_t PcmDecoder::decode(const std::uint8_t* data, std::size_t size, std::vector<float>& out) {
  // Stereo s16le has 4-byte frames: 3 carried bytes and 6 new ones give 9 / 4 = 2 frames. One byte
  // completes the carried frame, four make the second and one is carried on.
  const std::size_t frames = (carried_ + size) / frameBytes_;
  out.resize(frames * channels_);
  float* cursor = out.data();
  if (carried_ > 0) {
    // Complete the carried frame first.
    const std::size_t take = std::min(frameBytes_ - carried_, size);
    if (take > 0) std::memcpy(carry_.data() + carried_, data, take);
    carried_ += take;
    data += take;
    size -= take;
    // The message was too short to complete the frame; frames was 0, so out is already empty.
    if (carried_ < frameBytes_) return 0;
    decodeWhole(carry_.data(), channels_, cursor);
    cursor += channels_;
    carried_ = 0;
  }
  const std::size_t whole = size / frameBytes_;
  decodeWhole(data, whole * channels_, cursor);
  const std::size_t rest = size - whole * frameBytes_;
  if (rest > 0) std::memcpy(carry_.data(), data + whole * frameBytes_, rest);
  carried_ = rest;
  return frames;
}

}  // namespace kestrawl::server
