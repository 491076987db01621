// Shared helpers of the kestrawl-vad end-to-end tests: running the built program, a scratch
// folder, and the committed fixture in the other forms the program reads.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "audio_file.h"
#include "run_process.h"

namespace kestrawl::testing {

inline ProcessResult runVad(const std::vector<std::string>& args, const std::string& input = {}) {
  return runProcess(KESTRAWL_VAD_BINARY, args, input);
}

// A fresh folder under $TMPDIR, removed with everything in it.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  const std::string& root() const { return dir_; }

 private:
  std::string dir_;
};

// tests/data/speech_16k.wav as its 16-bit integers, which every lossless form below preserves.
const std::vector<std::int16_t>& speechFixtureS16();
// The same samples as libsndfile reads them from the WAV (x / 32768).
std::vector<float> toFloat(const std::vector<std::int16_t>& samples);

// Headerless little-endian PCM.
std::string rawS16(const std::vector<std::int16_t>& samples);
std::string rawF32(const std::vector<float>& samples);
void writeFlac(const std::string& path, const std::vector<std::int16_t>& samples, std::uint32_t rate);
std::string readBytes(const std::string& path);
// The lines of `text`, without their newlines.
std::vector<std::string> lines(const std::string& text);
void writeBytes(const std::string& path, const std::string& bytes);

// (startSample, endSample) of each segment of one report of --format json.
using SamplePair = std::pair<std::int64_t, std::int64_t>;
std::vector<SamplePair> segmentSamples(const nlohmann::json& report);

inline const SamplePair kFixtureSegment{16896, 66048};  // fixtures.h, as 64-bit pairs

}  // namespace kestrawl::testing
