// Inputs of the command-line host from outside: bytes opened by AudioSource as a file (any format
// libsndfile reads), as headerless PCM, or as standard input through the ForwardOnlyStream, then
// read to the end in chunks of mono samples.
//
// Allowed: InputError (or another std::exception) from open or read. Not allowed: a crash, a
// sanitizer report, a hang, a read that answers more frames than asked or writes past its chunk,
// frames after the end.
//
// The first byte picks the way in and the raw format; the rest is the input.
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio_source.h"

namespace {

using kestrawl::tools::AudioSource;
using kestrawl::tools::RawFormat;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fuzz_audio_reader: %s\n", what);
  std::abort();
}

std::string scratchFile() {
  static const std::string path = [] {
    const char* tmp = std::getenv("TMPDIR");
    return std::string(tmp ? tmp : "/tmp") + "/fuzz_audio_reader-" + std::to_string(::getpid()) + ".bin";
  }();
  return path;
}

void writeAll(const std::string& path, const std::uint8_t* data, std::size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) fail("cannot write the scratch file");
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n <= 0) fail("cannot write the scratch file");
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  ::close(fd);
}

void readToTheEnd(AudioSource& source, std::size_t chunkFrames, std::size_t inputBytes, bool pickChannel) {
  if (source.channels() == 0 || source.sampleRate() == 0) fail("opened with no channel or no rate");
  // One guard value past the chunk catches a reader that writes more than it was given room for.
  constexpr float kGuard = 12345.0f;
  std::vector<float> mono(chunkFrames + 1);
  std::size_t total = 0;
  // Compressed formats may decode to more frames than bytes, but not unboundedly: this bound is
  // far past any real ratio and keeps a looping reader from hanging the fuzzer silently.
  const std::size_t bound = 64 * inputBytes + (1u << 20);
  const std::optional<std::uint32_t> channel =
      pickChannel ? std::optional<std::uint32_t>(source.channels() - 1) : std::nullopt;
  for (;;) {
    mono[chunkFrames] = kGuard;
    const std::size_t got = source.readMono(std::span<float>(mono.data(), chunkFrames), channel);
    if (mono[chunkFrames] != kGuard) fail("wrote past the chunk");
    if (got == 0) break;
    if (got > chunkFrames) fail("more frames than asked for");
    total += got;
    if (total > bound) fail("more frames than any decoder makes of this input");
  }
  if (const auto frames = source.frames(); frames && static_cast<std::size_t>(*frames) < total)
    fail("read more frames than the file announced");
  if (source.readMono(std::span<float>(mono.data(), chunkFrames), channel) != 0) fail("frames after the end");
  (void)source.shortfall();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t mode = data[0];
  ++data;
  --size;

  // Bit 0: standard input instead of the name; bit 1: raw PCM, with the rate in bits 2-3, the
  // channels in bits 4-5 and float samples in bit 6; bit 5 also mixes down to the last channel
  // alone instead of the average; bit 7: chunks of one frame instead of 4096.
  const bool fromStandardInput = (mode & 1) != 0;
  const bool raw = (mode & 2) != 0;
  std::optional<RawFormat> format;
  if (raw) {
    RawFormat f;
    const std::uint32_t rates[] = {8000, 16000, 44100, 48000};
    f.sampleRate = rates[(mode >> 2) & 3];
    f.channels = 1u + ((mode >> 4) & 3);
    f.encoding = (mode & 0x40) ? RawFormat::Encoding::F32 : RawFormat::Encoding::S16;
    format = f;
  }
  const std::size_t chunkFrames = (mode & 0x80) ? 1 : 4096;

  const std::string path = scratchFile();
  writeAll(path, data, size);
  try {
    if (fromStandardInput) {
      // AudioSource reads descriptor 0 for "-": put the input there.
      const int fd = ::open(path.c_str(), O_RDONLY);
      if (fd < 0 || ::dup2(fd, STDIN_FILENO) < 0) fail("cannot redirect standard input");
      ::close(fd);
      AudioSource source = AudioSource::open(AudioSource::kStandardInput, format);
      readToTheEnd(source, chunkFrames, size, (mode & 0x20) != 0);
    } else {
      AudioSource source = AudioSource::open(path, format);
      readToTheEnd(source, chunkFrames, size, (mode & 0x20) != 0);
    }
  } catch (const std::exception&) {
  }
  return 0;
}
