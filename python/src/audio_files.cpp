#include "audio_files.h"

#include <sndfile.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "audio_source.h"
#include "kestrawl/audio_buffer.h"
#include "kestrawl/audio_bus.h"
#include "kestrawl/audio_graph_resampler.h"
#include "speech_audio.h"

namespace kestrawl::python {

namespace {

constexpr std::size_t kReadFrames = 1 << 16;

struct SndfileCloser {
  void operator()(SNDFILE* file) const noexcept { sf_close(file); }
};
using SndfilePtr = std::unique_ptr<SNDFILE, SndfileCloser>;

std::int64_t lengthAt(std::int64_t frames, std::int64_t from, std::int64_t to) {
  return (frames * to * 2 + from) / (2 * from);
}

// Resamples planar blocks of `channels` channels into `out`, interleaved.
class InterleavingResampler {
 public:
  InterleavingResampler(std::uint32_t targetRate, unsigned channels, std::vector<float>& out)
      : resampler_(static_cast<int>(targetRate), kBlockFrames), channels_(channels), out_(out) {
    resampler_.setNumberOfBuses(1, 0);
    resampler_.setProcessCallback([this](AudioBusList& inputs, AudioBusList&) {
      const AudioBuffer<float>& block = *inputs.getBus(0).getBuffer();
      const std::size_t frames = block.getNumberOfFrames();
      const std::size_t at = out_.size();
      out_.resize(at + frames * channels_);
      for (unsigned c = 0; c < channels_; ++c) {
        const float* samples = block.getReadPointer(c);
        for (std::size_t i = 0; i < frames; ++i) out_[at + i * channels_ + c] = samples[i];
      }
      return true;
    });
  }

  // `planar`: one pointer per channel, `frames` each, at `rate`.
  void process(float* const* planar, std::size_t frames, std::uint32_t rate) {
    AudioBuffer<float> buffer(planar, channels_, static_cast<std::uint32_t>(frames), rate);
    inputs_.getBus(0).setBuffer(&buffer);
    resampler_.process(inputs_, outputs_);
    inputs_.getBus(0).setBuffer(nullptr);
  }
  void flush() { resampler_.flush(outputs_, true); }

 private:
  static constexpr int kBlockFrames = 4096;
  AudioGraphResampler resampler_;
  unsigned channels_;
  std::vector<float>& out_;
  AudioBusArray<1> inputs_;
  AudioBusArray<0> outputs_;
};

}  // namespace

DecodedAudio readAllChannels(const std::string& path, std::uint32_t targetRate) {
  tools::AudioSource source = tools::AudioSource::open(path, std::nullopt);
  DecodedAudio decoded;
  decoded.fileRate = source.sampleRate();
  decoded.channels = source.channels();
  const unsigned channels = decoded.channels;
  std::vector<float> chunk;
  if (decoded.fileRate == targetRate) {
    while (source.readInterleaved(chunk, kReadFrames) > 0) decoded.samples.insert(decoded.samples.end(), chunk.begin(), chunk.end());
    return decoded;
  }
  InterleavingResampler resampler(targetRate, channels, decoded.samples);
  std::vector<float> planar;
  std::vector<float*> pointers(channels);
  std::int64_t framesRead = 0;
  for (std::size_t got; (got = source.readInterleaved(chunk, kReadFrames)) > 0;) {
    planar.resize(got * channels);
    for (unsigned c = 0; c < channels; ++c) {
      pointers[c] = planar.data() + c * got;
      for (std::size_t i = 0; i < got; ++i) pointers[c][i] = chunk[i * channels + c];
    }
    resampler.process(pointers.data(), got, decoded.fileRate);
    framesRead += static_cast<std::int64_t>(got);
  }
  resampler.flush();
  decoded.samples.resize(static_cast<std::size_t>(lengthAt(framesRead, decoded.fileRate, targetRate)) * channels, 0.0f);
  return decoded;
}

DecodedAudio readAudio(const std::string& path, std::uint32_t targetRate, std::optional<unsigned> channel) {
  tools::AudioSource source = tools::AudioSource::open(path, std::nullopt);
  DecodedAudio decoded;
  decoded.fileRate = source.sampleRate();
  if (channel && *channel >= source.channels()) {
    throw tools::InputError("channel " + std::to_string(*channel) + " is out of range: it has " +
                            std::to_string(source.channels()) + " channel(s)");
  }
  std::vector<float> chunk(kReadFrames);
  if (decoded.fileRate == targetRate) {
    for (std::size_t got; (got = source.readMono(chunk, channel)) > 0;)
      decoded.samples.insert(decoded.samples.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(got));
    return decoded;
  }

  InterleavingResampler resampler(targetRate, 1, decoded.samples);
  std::int64_t framesRead = 0;
  for (std::size_t got; (got = source.readMono(chunk, channel)) > 0;) {
    float* channelPointer = chunk.data();
    resampler.process(&channelPointer, got, decoded.fileRate);
    framesRead += static_cast<std::int64_t>(got);
  }
  resampler.flush();
  decoded.samples.resize(static_cast<std::size_t>(lengthAt(framesRead, decoded.fileRate, targetRate)), 0.0f);
  return decoded;
}

void saveAudio(const std::string& path, const float* interleaved, std::size_t frames, unsigned channels,
               std::uint32_t rate) {
  const int format = tools::sndfileFormatFor(path, SF_FORMAT_PCM_16);
  if (format == 0) throw std::invalid_argument("cannot tell an audio format from the name '" + path + "'");
  SF_INFO info{};
  info.samplerate = static_cast<int>(rate);
  info.channels = static_cast<int>(channels);
  info.format = format;
  if (!sf_format_check(&info)) {
    throw std::invalid_argument("'" + path + "': the format of its extension cannot hold " + std::to_string(channels) +
                                " channel(s) at " + std::to_string(rate) + " Hz");
  }
  SndfilePtr file(sf_open(path.c_str(), SFM_WRITE, &info));
  if (!file) throw std::runtime_error("cannot write '" + path + "': " + sf_strerror(nullptr));
  // Beyond full scale is clipped, not wrapped around, when the format holds integers.
  sf_command(file.get(), SFC_SET_CLIPPING, nullptr, SF_TRUE);
  const auto wanted = static_cast<sf_count_t>(frames);
  if (sf_writef_float(file.get(), interleaved, wanted) != wanted) {
    throw std::runtime_error("cannot write '" + path + "': " + sf_strerror(file.get()));
  }
  if (sf_close(file.release()) != 0) throw std::runtime_error("cannot write '" + path + "': closing it failed");
}

}  // namespace kestrawl::python
