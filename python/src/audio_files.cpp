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

}  // namespace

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

  constexpr int kBlockFrames = 4096;
  AudioGraphResampler resampler(static_cast<int>(targetRate), kBlockFrames);
  resampler.setNumberOfBuses(1, 0);
  resampler.setProcessCallback([&decoded](AudioBusList& inputs, AudioBusList&) {
    const AudioBuffer<float>& block = *inputs.getBus(0).getBuffer();
    const float* samples = block.getReadPointer(0);
    decoded.samples.insert(decoded.samples.end(), samples, samples + block.getNumberOfFrames());
    return true;
  });
  AudioBusArray<1> inputs;
  AudioBusArray<0> outputs;
  std::int64_t framesRead = 0;
  for (std::size_t got; (got = source.readMono(chunk, channel)) > 0;) {
    float* channelPointer = chunk.data();
    AudioBuffer<float> buffer(&channelPointer, 1, static_cast<std::uint32_t>(got), decoded.fileRate);
    inputs.getBus(0).setBuffer(&buffer);
    resampler.process(inputs, outputs);
    inputs.getBus(0).setBuffer(nullptr);
    framesRead += static_cast<std::int64_t>(got);
  }
  resampler.flush(outputs, true);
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
