// Reading and writing the audio fixtures of the tests (libsndfile).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kestrawl::testing {

struct Audio {
  std::uint32_t sampleRate = 0;
  std::vector<std::vector<float>> channels;  // planar
  std::size_t frames() const { return channels.empty() ? 0 : channels[0].size(); }
};

// std::runtime_error naming the file when it cannot be read.
Audio readAudio(const std::string& path);
// The fixture's channel 0.
std::vector<float> readMono(const std::string& path, std::uint32_t* sampleRate = nullptr);
// Writes 16-bit PCM WAV (or float when `floatSamples`).
void writeWav(const std::string& path, const Audio& audio, bool floatSamples = false);

#ifdef KESTRAWL_TEST_DATA
// Path of a committed fixture under tests/data.
// `input` at `toHz` instead of `fromHz`, through libsoxr (high quality, linear phase): the
// reference conversion the tests and benchmarks compare with. Throws std::runtime_error with
// libsoxr's reason.
std::vector<float> resampledWithSoxr(const std::vector<float>& input, double fromHz, double toHz);

inline std::string dataPath(const std::string& name) { return std::string(KESTRAWL_TEST_DATA) + "/" + name; }
#endif

}  // namespace kestrawl::testing
