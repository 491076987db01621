/*
 * Gives the command-line tests their inputs and reads back what comes out. The speech fixture is
 * decoded once into 16-bit samples, which the other helpers turn into floats, headerless bytes or
 * a FLAC file, usually inside a scratch folder that lives as long as its object. Text output is
 * split into lines, and a JSON report is reduced to sample pairs that compare directly. Setup
 * failures in the folder, the fixture or the FLAC file's opening throw, which fails the test at
 * its cause.
 */
#include "vad_cli.h"

#include <sndfile.h>
#include <unistd.h>

#include <bit>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace kestrawl::testing {

ScratchDir::ScratchDir() {
  // mkdtemp overwrites the six X characters in place, so it needs a writable string, which then
  // holds the real folder name.
  std::string pattern = (std::filesystem::temp_directory_path() / "kestrawl-vad-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  // The error_code overload reports a failed removal without throwing filesystem_error, which
  // would end the process if it left a destructor.
  std::filesystem::remove_all(dir_, ignored);
}

const std::vector<std::int16_t>& speechFixtureS16() {
  // Decoded on the first call and shared afterwards; if the lambda throws, the next call tries
  // again.
  static const std::vector<std::int16_t> samples = [] {
    SF_INFO info{};
    SNDFILE* file = sf_open(dataPath("speech_16k.wav").c_str(), SFM_READ, &info);
    if (!file) throw std::runtime_error("cannot read the speech fixture");
    // One element per frame is enough only for a mono file, since sf_readf_short writes every
    // channel of a frame.
    std::vector<std::int16_t> out(static_cast<std::size_t>(info.frames));
    out.resize(static_cast<std::size_t>(sf_readf_short(file, out.data(), info.frames)));
    sf_close(file);
    return out;
  }();
  return samples;
}

std::vector<float> toFloat(const std::vector<std::int16_t>& samples) {
  std::vector<float> out(samples.size());
  // -32768 becomes -1.0 and 16384 becomes 0.5; a float holds each quotient exactly.
  for (std::size_t i = 0; i < samples.size(); ++i) out[i] = static_cast<float>(samples[i]) / 32768.0f;
  return out;
}

// The tests run on little-endian machines only, like the raw formats' default.
static_assert(std::endian::native == std::endian::little);

std::string rawS16(const std::vector<std::int16_t>& samples) {
  std::string bytes(samples.size() * sizeof(std::int16_t), '\0');
  std::memcpy(bytes.data(), samples.data(), bytes.size());
  return bytes;
}

std::string rawF32(const std::vector<float>& samples) {
  std::string bytes(samples.size() * sizeof(float), '\0');
  std::memcpy(bytes.data(), samples.data(), bytes.size());
  return bytes;
}

void writeFlac(const std::string& path, const std::vector<std::int16_t>& samples, std::uint32_t rate) {
  SF_INFO info{};
  info.samplerate = static_cast<int>(rate);
  info.channels = 1;
  info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!file) throw std::runtime_error("cannot write " + path);
  sf_writef_short(file, samples.data(), static_cast<sf_count_t>(samples.size()));
  sf_close(file);
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  // An empty line inside the text is kept, but a final newline adds none: "a\n\nb\n" gives "a", ""
  // and "b".
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Stream-buffer iterators keep whitespace bytes; a file that cannot be opened reads as empty.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces existing contents; the temporary stream closes at the end of the statement, so the
// bytes are written out before the return.
void writeBytes(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

std::vector<SamplePair> segmentSamples(const nlohmann::json& report) {
  std::vector<SamplePair> out;
  // at() throws on a missing key, so a malformed report cannot pass as one without segments.
  for (const auto& s : report.at("segments"))
    out.emplace_back(s.at("startSample").get<std::int64_t>(), s.at("endSample").get<std::int64_t>());
  return out;
}

}  // namespace kestrawl::testing
