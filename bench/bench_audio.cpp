/*
 * Builds the audio the benchmarks feed and reads this process's memory figures. makeLongSpeech
 * sets scaled copies of a fixture between silences and adds noise last, drawing from one seeded
 * generator, so the order of the draws is part of the result. File access and rate conversion go
 * through the testing helpers.
 */
#include "bench_audio.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <random>
#include <stdexcept>

#include "audio_file.h"

namespace kestrawl::bench {

namespace {

// std::uniform_real_distribution and std::normal_distribution differ between standard libraries;
// mt19937's raw output does not, so the recording is the same wherever it is built.
class Random {
 public:
  explicit Random(std::uint32_t seed) : engine_(seed) {}
  // Dividing by 2^32 gives [0, 1): the largest raw value, 4294967295, stays just below 1.
  double uniform() { return static_cast<double>(engine_()) / 4294967296.0; }
  double uniform(double low, double high) { return low + (high - low) * uniform(); }
  // Box-Muller transform: each call uses two draws and returns one normal value with mean 0 and
  // deviation 1.
  double gaussian() {
    const double u1 = 1.0 - uniform();  // (0, 1]: the logarithm stays finite
    const double u2 = uniform();
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
  }

 private:
  std::mt19937 engine_;
};

}  // namespace

std::vector<float> loadFixture(const std::string& name, std::uint32_t sampleRate) {
  std::uint32_t rate = 0;
  std::vector<float> audio = testing::readMono(testing::dataPath(name), &rate);
  if (rate != sampleRate || audio.empty())
    throw std::runtime_error(name + " is not audio at " + std::to_string(sampleRate) + " Hz");
  return audio;
}

std::vector<float> tileSpeech(const std::vector<float>& speech, std::size_t samples) {
  std::vector<float> out(samples);
  // The index wraps, so 5 samples from a 3-sample fixture are 0, 1, 2, 0, 1. The fixture must not
  // be empty.
  for (std::size_t i = 0; i < samples; ++i) out[i] = speech[i % speech.size()];
  return out;
}

LongSpeech makeLongSpeech(const std::vector<float>& speech, const LongSpeechRecipe& recipe) {
  constexpr double kRate = 16000.0;
  Random random(recipe.seed);
  LongSpeech result;
  std::vector<float>& out = result.samples;
  // The last utterance and pause overshoot the minimum; with a 5.44 s fixture and a 2 s pause that
  // is at most 7.44 s, within the 10 s of headroom.
  out.reserve(static_cast<std::size_t>((recipe.minSeconds + 10.0) * kRate));
  auto pause = [&] {
    const auto length =
        static_cast<std::size_t>(random.uniform(recipe.minPauseSeconds, recipe.maxPauseSeconds) * kRate);
    out.insert(out.end(), length, 0.0f);
  };
  pause();
  while (static_cast<double>(out.size()) < recipe.minSeconds * kRate) {
    const auto gain = static_cast<float>(random.uniform(recipe.minGain, recipe.maxGain));
    for (const float s : speech) out.push_back(gain * s);
    ++result.utterances;
    result.speechSeconds += static_cast<double>(speech.size()) / kRate;
    pause();
  }
  const std::size_t multiple = std::max<std::size_t>(recipe.lengthMultiple, 1);
  // Rounds up with silence: 100000 samples at a multiple of 2560 become 40 × 2560 = 102400.
  out.resize((out.size() + multiple - 1) / multiple * multiple, 0.0f);
  // Runs after the padding, so pauses and tail carry the same noise as the speech.
  for (float& s : out) s = std::clamp(s + static_cast<float>(recipe.noiseRms * random.gaussian()), -1.0f, 1.0f);
  return result;
}

std::vector<float> convertRate(const std::vector<float>& input, double fromRate, double toRate) {
  return testing::resampledWithSoxr(input, fromRate, toRate);
}

void writeMonoWav(const std::string& path, const std::vector<float>& samples, std::uint32_t sampleRate) {
  testing::Audio audio;
  audio.sampleRate = sampleRate;
  audio.channels.push_back(samples);
  testing::writeWav(path, audio);
}

MemoryStatus readMemoryStatus() {
  MemoryStatus status;
  std::ifstream file("/proc/self/status");
  std::string key;
  while (file >> key) {
    std::size_t value = 0;
    if (key == "VmRSS:" && file >> value) status.rssKiB = value;
    else if (key == "VmHWM:" && file >> value) status.peakRssKiB = value;
    // Skips the unit and whatever else is on the line, so the next read starts at a key.
    file.ignore(4096, '\n');
  }
  return status;
}

}  // namespace kestrawl::bench
