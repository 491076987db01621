#include "audio_source.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <utility>
#include <vector>

#include "forward_only_stream.h"

namespace kestrawl::tools {

namespace {

struct SndfileCloser {
  void operator()(SNDFILE* file) const noexcept { sf_close(file); }
};
using SndfileHandle = std::unique_ptr<SNDFILE, SndfileCloser>;

// The most frames `bytes` of a stream can hold in `format`, for the codecs libsndfile decodes
// itself: they go on producing frames up to the length the header declares even after the
// stream has ended, so a 49-byte header could otherwise make hours of silence. None of them
// packs more than 8 samples into a byte (4-bit ADPCM 2, GSM 6.10 under 5); FLAC, Vorbis, Opus,
// MPEG and ALAC stop at the stream's end by themselves and are not bounded here.
std::optional<std::int64_t> framesBytesCanHold(int format, std::int64_t bytes, int channels) {
  switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_VORBIS:
    case SF_FORMAT_OPUS:
    case SF_FORMAT_MPEG_LAYER_I:
    case SF_FORMAT_MPEG_LAYER_II:
    case SF_FORMAT_MPEG_LAYER_III:
    case SF_FORMAT_ALAC_16:
    case SF_FORMAT_ALAC_20:
    case SF_FORMAT_ALAC_24:
    case SF_FORMAT_ALAC_32: return std::nullopt;
    default: break;
  }
  const int major = format & SF_FORMAT_TYPEMASK;
  if (major == SF_FORMAT_FLAC || major == SF_FORMAT_OGG || major == SF_FORMAT_MPEG) return std::nullopt;
  constexpr std::int64_t kMaxSamplesPerByte = 8;
  constexpr std::int64_t kDecoderSlack = 4096;  // frames a decoder may hold from a last block
  return bytes * kMaxSamplesPerByte / std::max(channels, 1) + kDecoderSlack;
}

// A descriptor this source opened itself (a device or FIFO named by path).
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Floats one multichannel read may hold before it is mixed down, whatever the channel count.
constexpr std::size_t kMaxInterleavedFloats = std::size_t{1} << 20;

int rawFormatCode(const RawFormat& raw) {
  int subtype = SF_FORMAT_PCM_16;
  switch (raw.encoding) {
    case RawFormat::Encoding::S16: subtype = SF_FORMAT_PCM_16; break;
    case RawFormat::Encoding::S32: subtype = SF_FORMAT_PCM_32; break;
    case RawFormat::Encoding::F32: subtype = SF_FORMAT_FLOAT; break;
    case RawFormat::Encoding::F64: subtype = SF_FORMAT_DOUBLE; break;
  }
  return SF_FORMAT_RAW | subtype | SF_ENDIAN_LITTLE;
}

constexpr std::size_t kSignatureBytes = 4;

// The first bytes of the containers libsndfile recognises by a signature. It guesses a few other
// formats from the data alone (MPEG frames without an ID3 tag, Akai MPC 2000), which raw PCM
// resembles by chance now and then, so those never count as a header here.
bool hasHeaderSignature(const std::array<char, kSignatureBytes>& bytes, std::size_t count) {
  static constexpr const char* kSignatures[] = {"RIFF", "RIFX", "RF64", "BW64", "riff", "FORM", ".snd",
                                                "dns.", "fLaC", "OggS", "caff", "NIST", "Crea", "ID3"};
  for (const char* signature : kSignatures) {
    const std::size_t length = std::strlen(signature);
    if (count >= length && std::memcmp(bytes.data(), signature, length) == 0) return true;
  }
  return false;
}

std::string formatName(int format) {
  SF_FORMAT_INFO info{};
  info.format = format & SF_FORMAT_TYPEMASK;
  if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &info, sizeof info) != 0 || !info.name) return "audio file";
  return info.name;
}

[[noreturn]] void refuseHeader(const std::string& what, int format) {
  throw InputError(what + " starts with a " + formatName(format) +
                   " header, so it is not headerless PCM: drop --raw-rate (and --raw-channels, --raw-format) "
                   "to read it as the file it is, or have the writer send raw samples (arecord -t raw)");
}

std::string secondsText(std::int64_t frames, int rate) {
  char text[64];
  std::snprintf(text, sizeof text, "%lld frames (%.3f s)", static_cast<long long>(frames),
                rate > 0 ? static_cast<double>(frames) / rate : 0.0);
  return text;
}

// The number after `marker` in `text`, if any.
std::optional<std::int64_t> numberAfter(const std::string& text, const std::string& marker, std::size_t from = 0) {
  const std::size_t at = text.find(marker, from);
  if (at == std::string::npos) return std::nullopt;
  long long value = 0;
  if (std::sscanf(text.c_str() + at + marker.size(), "%lld", &value) != 1) return std::nullopt;
  return value;
}

// What the header of an opened file promised, when libsndfile found the file shorter than that:
// it then keeps the frames the file holds, and says so only in its log.
std::optional<std::int64_t> headerFrames(SNDFILE* file, const SF_INFO& info) {
  std::vector<char> buffer(16384, '\0');
  sf_command(file, SFC_GET_LOG_INFO, buffer.data(), static_cast<int>(buffer.size() - 1));
  const std::string log(buffer.data());
  // WAV and its kin: "data : 174080 (should be 71956)", the promised and the present bytes.
  for (std::size_t line = log.find("data :"); line != std::string::npos; line = log.find("data :", line + 1)) {
    const auto promised = numberAfter(log, "data :", line);
    const auto present = numberAfter(log, "(should be ", line);
    const std::size_t lineEnd = log.find('\n', line);
    if (!promised || !present || *present <= 0 || log.find("(should be ", line) > lineEnd) continue;
    if (*promised <= *present) return std::nullopt;
    return static_cast<std::int64_t>(static_cast<long double>(*promised) * info.frames / *present);
  }
  // AIFF: "Frame count read from 'COMM' chunk (87040) not equal to ..."
  if (const auto comm = numberAfter(log, "Frame count read from 'COMM' chunk (")) return *comm;
  return std::nullopt;
}

}  // namespace

struct AudioSource::Impl {
  OwnedFd device;                             // a device or FIFO given by path; outlives `stream`
  std::unique_ptr<ForwardOnlyStream> stream;  // standard input, a device or a FIFO; outlives `file`
  SndfileHandle file;                         // declared after `stream`, so closed before it
  SF_INFO info{};
  bool lengthKnown = false;
  std::optional<std::int64_t> promisedFrames;  // what the header says, files only
  std::int64_t framesRead = 0;
  std::string readError;  // the reason a read failed after the first frames
  std::vector<float> interleaved;

  std::size_t read(float* into, std::size_t frames);
};

AudioSource AudioSource::open(const std::string& path, const std::optional<RawFormat>& raw, int stopFd,
                              const std::function<bool()>& stopRequested) {
  auto impl = std::make_unique<Impl>();
  bool streamed = path == kStandardInput;  // read forward through `stream`
  int streamFd = STDIN_FILENO;
  if (streamed) {
    struct stat status {};
    if (::fstat(STDIN_FILENO, &status) == 0 && S_ISDIR(status.st_mode)) throw InputError("it is a directory");
  } else {
    std::error_code error;
    if (std::filesystem::is_directory(path, error)) throw InputError("it is a directory, not an audio file");
    // A character device or a FIFO is a stream like standard input: read forward, its length
    // unknown.
    struct stat status {};
    // libsndfile words a missing file as "System error : ..."; the reason alone reads better.
    if (::stat(path.c_str(), &status) != 0) throw InputError(std::strerror(errno));
    if (S_ISCHR(status.st_mode) || S_ISFIFO(status.st_mode)) {
      // Without blocking: opening a FIFO would wait for its writer, beyond any stop; the stream
      // waits for data in poll instead.
      impl->device.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
      if (impl->device.get() < 0) throw InputError(std::string("cannot open it: ") + std::strerror(errno));
      streamed = true;
      streamFd = impl->device.get();
    }
  }

  // Raw PCM that begins with a header is a file given the wrong way.
  if (raw) {
    std::array<char, kSignatureBytes> head{};
    std::size_t headBytes = 0;
    if (streamed) {
      impl->stream = std::make_unique<ForwardOnlyStream>(streamFd, stopFd, stopRequested);
      headBytes = static_cast<std::size_t>(impl->stream->read(head.data(), kSignatureBytes));
      impl->stream->seek(0, SEEK_SET);
    } else {
      std::ifstream in(path, std::ios::binary);
      in.read(head.data(), kSignatureBytes);
      headBytes = static_cast<std::size_t>(in.gcount());
    }
    if (hasHeaderSignature(head, headBytes)) {
      SF_INFO probe{};
      SndfileHandle probed(streamed
                               ? sf_open_virtual(&ForwardOnlyStream::callbacks(), SFM_READ, &probe, impl->stream.get())
                               : sf_open(path.c_str(), SFM_READ, &probe));
      if (probed) refuseHeader("it", probe.format);
      if (streamed && impl->stream->seek(0, SEEK_SET) != 0)
        throw InputError("standard input cannot be read again from its start after looking for a header");
    }
    impl->info.samplerate = static_cast<int>(raw->sampleRate);
    impl->info.channels = static_cast<int>(raw->channels);
    impl->info.format = rawFormatCode(*raw);
  }

  if (streamed) {
    if (!impl->stream) impl->stream = std::make_unique<ForwardOnlyStream>(streamFd, stopFd, stopRequested);
    impl->file.reset(sf_open_virtual(&ForwardOnlyStream::callbacks(), SFM_READ, &impl->info, impl->stream.get()));
  } else {
    impl->file.reset(sf_open(path.c_str(), SFM_READ, &impl->info));
  }
  if (!impl->file) throw InputError(sf_strerror(nullptr));
  if (impl->info.channels <= 0 || impl->info.samplerate <= 0) throw InputError("no audio channels or no sample rate");
  if (static_cast<std::uint32_t>(impl->info.samplerate) > kMaxSampleRate) {
    throw InputError("its sample rate, " + std::to_string(impl->info.samplerate) + " Hz, is above the " +
                     std::to_string(kMaxSampleRate) + " Hz kestrawl-vad reads");
  }
  // Through the stream, libsndfile believes the input seekable and its frame count comes from a
  // header a live writer may not have filled in, so it is not trusted.
  impl->lengthKnown =
      !impl->stream && impl->info.seekable != 0 && impl->info.frames >= 0 && impl->info.frames < SF_COUNT_MAX;
  if (!impl->stream && !raw) {
    impl->promisedFrames = headerFrames(impl->file.get(), impl->info);
    if (!impl->promisedFrames && impl->lengthKnown) impl->promisedFrames = impl->info.frames;
  }
  return AudioSource(std::move(impl));
}

AudioSource::AudioSource(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AudioSource::AudioSource(AudioSource&&) noexcept = default;
AudioSource& AudioSource::operator=(AudioSource&&) noexcept = default;
AudioSource::~AudioSource() = default;

std::uint32_t AudioSource::sampleRate() const { return static_cast<std::uint32_t>(impl_->info.samplerate); }
std::uint32_t AudioSource::channels() const { return static_cast<std::uint32_t>(impl_->info.channels); }

std::optional<std::int64_t> AudioSource::frames() const {
  if (!impl_->lengthKnown) return std::nullopt;
  return impl_->info.frames;
}

int AudioSource::sndfileFormat() const { return impl_->info.format; }

// Reads up to `frames` interleaved frames into `into`: 0 at the end, or after a read error (kept
// for shortfall) once some frames have arrived; InputError for one before the first.
std::size_t AudioSource::Impl::read(float* into, std::size_t frames) {
  if (!readError.empty() || frames == 0) return 0;
  const sf_count_t got = sf_readf_float(file.get(), into, static_cast<sf_count_t>(frames));
  if (got <= 0) {
    if (sf_error(file.get()) != SF_ERR_NO_ERROR) {
      if (framesRead == 0) throw InputError(sf_strerror(file.get()));
      readError = sf_strerror(file.get());
    }
    return 0;
  }
  framesRead += got;
  if (stream) {
    const auto limit = framesBytesCanHold(info.format, stream->received(), info.channels);
    if (limit && framesRead > *limit) {
      // Frames the bytes received cannot hold come from the header's length, not from the input.
      const std::int64_t kept = std::max<std::int64_t>(0, got - (framesRead - *limit));
      framesRead = *limit;
      readError = "the stream ended after " + std::to_string(stream->received()) +
                  " bytes, which cannot hold more audio than that";
      return static_cast<std::size_t>(kept);
    }
  }
  return static_cast<std::size_t>(got);
}

std::size_t AudioSource::readInterleaved(std::vector<float>& out, std::size_t maxFrames) {
  const auto channelCount = static_cast<std::size_t>(impl_->info.channels);
  const std::size_t wanted = std::min(maxFrames, std::max<std::size_t>(1, kMaxInterleavedFloats / channelCount));
  out.resize(wanted * channelCount);
  const std::size_t got = impl_->read(out.data(), wanted);
  out.resize(got * channelCount);
  return got;
}

std::size_t AudioSource::readMono(std::span<float> out, std::optional<std::uint32_t> channel) {
  const auto channelCount = static_cast<std::size_t>(impl_->info.channels);
  if (channel && *channel >= channelCount) {
    throw InputError("--channel " + std::to_string(*channel) + " is out of range: it has " +
                     std::to_string(channelCount) + " channel(s)");
  }
  if (channelCount == 1) return impl_->read(out.data(), out.size());  // straight into `out`
  // Several channels are mixed down as they are read.
  const std::size_t frames = readInterleaved(impl_->interleaved, out.size());
  mixToMono(impl_->interleaved.data(), frames, channelCount, channel, out.data());
  return frames;
}

void mixToMono(const float* interleaved, std::size_t frames, std::size_t channels, std::optional<std::uint32_t> channel,
               float* out) {
  if (channel) {
    for (std::size_t i = 0; i < frames; ++i) out[i] = interleaved[i * channels + *channel];
    return;
  }
  const float scale = 1.0f / static_cast<float>(channels);
  for (std::size_t i = 0; i < frames; ++i) {
    const float* frame = interleaved + i * channels;
    float sum = 0.0f;
    for (std::size_t c = 0; c < channels; ++c) sum += frame[c];
    out[i] = sum * scale;
  }
}

bool AudioSource::readFailed() const { return !impl_->readError.empty(); }

std::optional<std::string> AudioSource::shortfall() const { return shortfallAfter(impl_->framesRead); }

std::optional<std::string> AudioSource::shortfallAfter(std::int64_t read) const {
  const int rate = impl_->info.samplerate;
  const bool short_ = impl_->promisedFrames && *impl_->promisedFrames > read;
  if (!short_ && impl_->readError.empty()) return std::nullopt;
  std::string text;
  if (short_) {
    text = "its header promises " + secondsText(*impl_->promisedFrames, rate) + ", only " + secondsText(read, rate) +
           " arrived";
  } else {
    text = "reading stopped after " + secondsText(read, rate);
  }
  if (!impl_->readError.empty()) text += " (" + impl_->readError + ")";
  return text;
}

}  // namespace kestrawl::tools
