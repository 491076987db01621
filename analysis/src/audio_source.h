// AudioSource: one input of kestrawl-vad (a file, standard input, or raw PCM from either), read
// with libsndfile in chunks of mono float samples: the input's one channel as it is, or one
// channel of several (picked, or the average of all) mixed as it is read.
//
// Main idea: open() picks the reader from the path and the raw format: a path is opened by name
// (any format libsndfile reads, or headerless PCM when `raw` is given); "-" reads standard input
// through a ForwardOnlyStream, so a pipe streams and is never held in memory. readMono() hands out
// at most the frames asked for, so the caller decides the buffer length; a short count happens
// only at the end of the input.
//
// Raw PCM that starts with a header libsndfile recognises (WAV, AIFF, FLAC, Ogg, ...) is refused:
// read as samples, the header would become noise and the audio would be decoded in the wrong
// format, at the wrong length.
//
// The end of an input: a file may hold fewer frames than its header promises (a truncated
// download, a recording that was cut off), or a decoder may fail after the first frames. The frames
// read until then are kept; shortfall() then says what is missing. A stream's header is not
// trusted for its length (a live writer cannot know it), so a stream never falls short.
//
// Stopping: with a `stop` descriptor, a read from a stream (standard input, a FIFO, a device) that
// waits for data gives up as soon as the descriptor turns readable, and the input ends there (see
// stop_signals.h); with a stop check, as soon as the check answers true (asked before each wait
// and at least every 50 ms while one lasts). A FIFO is opened without waiting for its writer.
//
// Errors: everything that concerns one input (missing, a directory, unreadable, not audio, a
// decoder that fails before the first frame, a channel it does not have) is an InputError with
// libsndfile's reason or ours; the program reports it and goes on with the next input.
//
// Threads: one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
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
  enum class Encoding { S16, S32, F32, F64 };
  std::uint32_t sampleRate = 16000;
  std::uint32_t channels = 1;
  Encoding encoding = Encoding::S16;
};

class AudioSource {
 public:
  static constexpr const char* kStandardInput = "-";
  // The highest sample rate read; a header that claims more is refused rather than trusted to
  // size the buffers.
  static constexpr std::uint32_t kMaxSampleRate = 768000;

  // InputError when the input cannot be opened as audio. `stopFd` (-1: none) ends a wait for a
  // stream once it is readable; `stopRequested` (none: no check) once it answers true.
  static AudioSource open(const std::string& path, const std::optional<RawFormat>& raw, int stopFd = -1,
                          const std::function<bool()>& stopRequested = {});

  AudioSource(AudioSource&&) noexcept;
  AudioSource& operator=(AudioSource&&) noexcept;
  ~AudioSource();

  std::uint32_t sampleRate() const;
  std::uint32_t channels() const;
  // The length in frames when the input tells it reliably (a seekable file), otherwise nothing.
  std::optional<std::int64_t> frames() const;
  // libsndfile's format code of the input (major format | subtype), e.g. SF_FORMAT_WAV | SF_FORMAT_PCM_16.
  int sndfileFormat() const;

  // Reads up to `maxFrames` frames (fewer for many channels: one read holds at most 2^20
  // samples) into `out`, interleaved, resized to what arrived. Answers the frames read; 0 at the
  // end. InputError for a read error before the first frame.
  std::size_t readInterleaved(std::vector<float>& out, std::size_t maxFrames);

  // Reads up to `out.size()` frames (fewer for many channels: one read holds at most 2^20
  // samples) into `out` as one channel: channel `channel` alone, or the
  // average of all channels. Answers the frames written; 0 at the end. InputError for a channel
  // the input lacks, or a read error before the first frame.
  std::size_t readMono(std::span<float> out, std::optional<std::uint32_t> channel);

  // Once readMono has answered 0: how the input fell short of its header's length or ended in a
  // read error, in words with the frames and seconds; nothing when it ended where it should.
  std::optional<std::string> shortfall() const;
  // The same for a reader that read `framesRead` frames of this file through handles of its own.
  std::optional<std::string> shortfallAfter(std::int64_t framesRead) const;
  // Whether the shortfall is a read error rather than missing bytes.
  bool readFailed() const;

 private:
  struct Impl;
  explicit AudioSource(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// One channel of `frames` interleaved frames of `channels` samples: channel `channel` alone, or
// the average of all (their sum times 1 / channels, in float), as readMono mixes an input, so that
// audio mixed elsewhere (an array, a chunk) gives the same samples bit for bit. [any thread]
void mixToMono(const float* interleaved, std::size_t frames, std::size_t channels, std::optional<std::uint32_t> channel,
               float* out);

}  // namespace kestrawl::tools
