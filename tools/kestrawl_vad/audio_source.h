// AudioSource: one input of kestrawl-vad (a file, standard input, or raw PCM from either), read
// with libsndfile in chunks of planar float samples; and the mono mixdown the VAD node takes.
//
// Main idea: open() picks the reader from the path and the raw format: a path is opened by name
// (any format libsndfile reads, or headerless PCM when `raw` is given); "-" reads standard input
// through a ForwardOnlyStream, so a pipe streams and is never held in memory. read() hands out
// at most the frames asked for, so the caller decides the buffer length; a short count happens
// only at the end of the input.
//
// Errors: everything that concerns one input (missing, unreadable, not audio, a read error
// midway, a channel it does not have) is an InputError with libsndfile's reason or ours; the
// program reports it and goes on with the next input.
//
// Threads: one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrawl::tools {

class InputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Headerless little-endian PCM, interleaved.
struct RawFormat {
  enum class Encoding { S16, F32 };
  std::uint32_t sampleRate = 16000;
  std::uint32_t channels = 1;
  Encoding encoding = Encoding::S16;
};

// Planar samples: channels[c][i] for i < frames. The vectors keep their capacity across reads.
struct PlanarChunk {
  std::vector<std::vector<float>> channels;
  std::size_t frames = 0;
};

class AudioSource {
 public:
  static constexpr const char* kStandardInput = "-";

  // InputError when the input cannot be opened as audio.
  static AudioSource open(const std::string& path, const std::optional<RawFormat>& raw);

  AudioSource(AudioSource&&) noexcept;
  AudioSource& operator=(AudioSource&&) noexcept;
  ~AudioSource();

  std::uint32_t sampleRate() const;
  std::uint32_t channels() const;
  // The length in frames when the input tells it reliably (a seekable file), otherwise nothing.
  std::optional<std::int64_t> frames() const;
  // libsndfile's format code of the input (major format | subtype), e.g. SF_FORMAT_WAV | SF_FORMAT_PCM_16.
  int sndfileFormat() const;

  // Reads up to `maxFrames` frames into `chunk`; 0 at the end. InputError on a read error.
  std::size_t read(PlanarChunk& chunk, std::size_t maxFrames);

 private:
  struct Impl;
  explicit AudioSource(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Writes the first `chunk.frames` frames of `chunk` as one channel into `mono` (resized): the
// average of all channels, or channel `channel` alone. The channel must exist.
void mixToMono(const PlanarChunk& chunk, std::optional<std::uint32_t> channel, std::vector<float>& mono);

}  // namespace kestrawl::tools
