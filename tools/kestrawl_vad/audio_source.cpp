/*
 * Opens an input with libsndfile and turns its interleaved frames into one vector per channel,
 * which mixToMono() then reduces to a single signal. An AudioSource is handed out only once
 * libsndfile has accepted the input, so the other methods use the handle unchecked; one that has
 * been moved from holds no Impl and must not be read. Successive read() calls advance the same
 * handle and share one scratch buffer.
 */
#include "audio_source.h"

#include <sndfile.h>
#include <unistd.h>

#include <utility>

#include "forward_only_stream.h"

namespace kestrawl::tools {

struct AudioSource::Impl {
  std::unique_ptr<ForwardOnlyStream> stream;  // standard input only; outlives `file`
  SNDFILE* file = nullptr;
  // Zeroed because libsndfile expects format 0 when it is to detect the format itself; open()
  // fills the fields in for raw PCM, which has no header to tell them.
  SF_INFO info{};
  bool lengthKnown = false;
  std::vector<float> interleaved;

  // The destructor body runs before the members are destroyed, so the stream still exists while
  // sf_close() may call back into it.
  ~Impl() {
    if (file) sf_close(file);
  }
};

namespace {

int rawFormatCode(const RawFormat& raw) {
  const int subtype = raw.encoding == RawFormat::Encoding::S16 ? SF_FORMAT_PCM_16 : SF_FORMAT_FLOAT;
  return SF_FORMAT_RAW | subtype | SF_ENDIAN_LITTLE;
}

}  // namespace

AudioSource AudioSource::open(const std::string& path, const std::optional<RawFormat>& raw) {
  auto impl = std::make_unique<Impl>();
  if (raw) {
    impl->info.samplerate = static_cast<int>(raw->sampleRate);
    impl->info.channels = static_cast<int>(raw->channels);
    impl->info.format = rawFormatCode(*raw);
  }
  if (path == kStandardInput) {
    impl->stream = std::make_unique<ForwardOnlyStream>(STDIN_FILENO);
    // libsndfile keeps this pointer for its callbacks. The stream lives on the heap, so its
    // address stays valid when the AudioSource is moved.
    impl->file = sf_open_virtual(&ForwardOnlyStream::callbacks(), SFM_READ, &impl->info, impl->stream.get());
  } else {
    impl->file = sf_open(path.c_str(), SFM_READ, &impl->info);
  }
  // After a failed open there is no handle to ask, and a null one makes libsndfile report the
  // error of that open.
  if (!impl->file) throw InputError(sf_strerror(nullptr));
  if (impl->info.channels <= 0 || impl->info.samplerate <= 0) throw InputError("no audio channels or no sample rate");
  // Through the stream, libsndfile believes the input seekable and its frame count comes from a
  // header a live writer may not have filled in, so it is not trusted.
  impl->lengthKnown = !impl->stream && impl->info.seekable != 0 && impl->info.frames >= 0 &&
                      impl->info.frames < SF_COUNT_MAX;
  return AudioSource(std::move(impl));
}

AudioSource::AudioSource(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The moves and the destructor are defaulted here because unique_ptr can delete Impl only where
// the type is complete.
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

std::size_t AudioSource::read(PlanarChunk& chunk, std::size_t maxFrames) {
  const auto channelCount = static_cast<std::size_t>(impl_->info.channels);
  impl_->interleaved.resize(maxFrames * channelCount);
  const sf_count_t got =
      sf_readf_float(impl_->file, impl_->interleaved.data(), static_cast<sf_count_t>(maxFrames));
  // No frames can mean the end or a failure, and only the handle's error state tells them apart.
  // Frames that did arrive are handed out without looking at it.
  if (got <= 0 && sf_error(impl_->file) != SF_ERR_NO_ERROR) throw InputError(sf_strerror(impl_->file));
  const auto frames = static_cast<std::size_t>(got > 0 ? got : 0);
  chunk.channels.resize(channelCount);
  for (std::size_t c = 0; c < channelCount; ++c) {
    auto& out = chunk.channels[c];
    out.resize(frames);
    // In stereo, frame 2 of channel 1 is at 2 * 2 + 1 = 5.
    for (std::size_t i = 0; i < frames; ++i) out[i] = impl_->interleaved[i * channelCount + c];
  }
  chunk.frames = frames;
  return frames;
}

void mixToMono(const PlanarChunk& chunk, std::optional<std::uint32_t> channel, std::vector<float>& mono) {
  mono.resize(chunk.frames);
  if (channel) {
    // at() throws std::out_of_range, not InputError, for a channel that is not there, so the
    // caller has to check the number first.
    const auto& source = chunk.channels.at(*channel);
    for (std::size_t i = 0; i < chunk.frames; ++i) mono[i] = source[i];
    return;
  }
  // Dividing by the channel count keeps the mix within the range of its sources: 0.5 and 0.25 give
  // 0.375.
  const float scale = 1.0f / static_cast<float>(chunk.channels.size());
  for (std::size_t i = 0; i < chunk.frames; ++i) {
    float sum = 0.0f;
    for (const auto& source : chunk.channels) sum += source[i];
    mono[i] = sum * scale;
  }
}

}  // namespace kestrawl::tools
