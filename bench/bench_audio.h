// Audio and process facts shared by the benchmarks: the speech fixture, the long recording built
// from it, a one-off rate conversion, and the memory figures the kernel keeps for this process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kestrawl::bench {

// A mono fixture under tests/data; std::runtime_error when it is missing or not at `sampleRate`.
std::vector<float> loadFixture(const std::string& name, std::uint32_t sampleRate);
// tests/data/speech_16k.wav (5.44 s, one sentence).
inline std::vector<float> loadSpeech16k() { return loadFixture("speech_16k.wav", 16000); }
// tests/data/speech_48k.wav.
inline std::vector<float> loadSpeech48k() { return loadFixture("speech_48k.wav", 48000); }

// The fixture repeated until `samples` samples exist, so that every frame is real speech.
std::vector<float> tileSpeech(const std::vector<float>& speech, std::size_t samples);

struct LongSpeechRecipe {
  double minSeconds = 600.0;
  std::uint32_t seed = 20240607;
  float minGain = 0.3f;
  float maxGain = 1.0f;
  double minPauseSeconds = 0.2;
  double maxPauseSeconds = 2.0;
  float noiseRms = 0.002f;  // about -54 dBFS: audible hiss, far below the speech
  // The length is rounded up to a multiple of this, so that 10 ms host buffers and 512-sample
  // frames both divide it and every variant analyses the same whole frames.
  std::size_t lengthMultiple = 2560;
};

struct LongSpeech {
  std::vector<float> samples;  // 16 kHz
  std::size_t utterances = 0;
  double speechSeconds = 0.0;
};

// The fixture again and again with a random gain each time and random pauses between, light
// noise everywhere; the same recipe gives the same samples on every run.
LongSpeech makeLongSpeech(const std::vector<float>& speech, const LongSpeechRecipe& recipe = {});

// Whole-buffer conversion with libsoxr (high quality). Meant for preparing input, not for timing.
std::vector<float> convertRate(const std::vector<float>& input, double fromRate, double toRate);

// 16-bit PCM WAV; std::runtime_error when it cannot be written.
void writeMonoWav(const std::string& path, const std::vector<float>& samples, std::uint32_t sampleRate);

// From /proc/self/status, in KiB; 0 where the kernel does not say.
struct MemoryStatus {
  std::size_t rssKiB = 0;
  std::size_t peakRssKiB = 0;  // VmHWM
};
MemoryStatus readMemoryStatus();

}  // namespace kestrawl::bench
