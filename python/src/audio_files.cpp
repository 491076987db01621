#include "audio_files.h"

#include <sndfile.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>

#include "audio_file_writer.h"
#include "kestrawl/audio_buffer.h"
#include "kestrawl/audio_bus.h"
#include "kestrawl/audio_graph_resampler.h"
#include "output_files.h"
#include "usable_cpus.h"

namespace kestrawl::python {

namespace {

constexpr std::size_t kReadFrames = 1 << 16;
constexpr int kResampledBlockFrames = 4096;
// Decoding in slices pays from about a minute of audio on; more than 8 threads buys nothing more
// than memory bandwidth gives.
constexpr std::size_t kMinFramesPerSlice = std::size_t{1} << 21;
constexpr unsigned kMaxSlices = 8;
// Frames written between two looks at a stop request (about a second at 48 kHz).
constexpr std::size_t kWriteFrames = std::size_t{1} << 16;

struct SndfileCloser {
  void operator()(SNDFILE* file) const noexcept { sf_close(file); }
};
using SndfilePtr = std::unique_ptr<SNDFILE, SndfileCloser>;

std::int64_t lengthAt(std::int64_t frames, std::int64_t from, std::int64_t to) {
  return (frames * to * 2 + from) / (2 * from);
}

}  // namespace

// Where the frames go: a caller's buffer of fixed capacity (frames beyond it are dropped), or a
// vector that grows.
class AudioFileReader::Sink {
 public:
  Sink(float* out, std::size_t capacityFrames, unsigned channels)
      : out_(out), capacity_(capacityFrames), channels_(channels) {}
  explicit Sink(unsigned channels) : channels_(channels), growing_(true) {}

  // Room for `frames` more frames, interleaved; fewer (even 0) at the end of a fixed buffer.
  float* reserve(std::size_t frames, std::size_t& granted) {
    if (growing_) {
      vector_.resize((written_ + frames) * channels_);
      granted = frames;
      return vector_.data() + written_ * channels_;
    }
    granted = std::min(frames, capacity_ - written_);
    return out_ + written_ * channels_;
  }
  void commit(std::size_t frames) { written_ += frames; }
  // Pads with silence up to `frames` (within the capacity).
  void padTo(std::size_t frames) {
    if (written_ >= frames) return;
    std::size_t granted = 0;
    float* at = reserve(frames - written_, granted);
    std::fill(at, at + granted * channels_, 0.0f);
    commit(granted);
  }
  void truncateTo(std::size_t frames) {
    written_ = std::min(written_, frames);
    if (growing_) vector_.resize(written_ * channels_);
  }
  std::size_t written() const { return written_; }
  std::vector<float> take() { return std::move(vector_); }

 private:
  float* out_ = nullptr;
  std::size_t capacity_ = 0;
  unsigned channels_;
  bool growing_ = false;
  std::vector<float> vector_;
  std::size_t written_ = 0;
};

AudioFileReader::AudioFileReader(const std::string& path, std::uint32_t targetRate, std::optional<unsigned> channel,
                                 bool mono, std::function<bool()> stopRequested)
    : path_(path),
      stopRequested_(std::move(stopRequested)),
      source_(tools::AudioSource::open(path, std::nullopt, -1, stopRequested_)),
      targetRate_(targetRate),
      channel_(channel),
      mono_(mono),
      channels_(mono ? 1 : source_.channels()) {
  if (channel && *channel >= source_.channels()) {
    throw tools::InputError("channel " + std::to_string(*channel) + " is out of range: it has " +
                            std::to_string(source_.channels()) + " channel(s)");
  }
}

AudioFileReader::~AudioFileReader() = default;

std::optional<std::size_t> AudioFileReader::expectedFrames() const {
  const std::optional<std::int64_t> frames = source_.frames();
  if (!frames) return std::nullopt;
  return static_cast<std::size_t>(lengthAt(*frames, source_.sampleRate(), targetRate_));
}

std::size_t AudioFileReader::readInto(float* out, std::size_t capacityFrames) {
  if (const unsigned slices = parallelSlices(capacityFrames); slices > 1) {
    slicedFrames_ = readInSlices(out, capacityFrames, slices);
    return *slicedFrames_;
  }
  Sink sink(out, capacityFrames, channels_);
  return read(sink);
}

unsigned AudioFileReader::parallelSlices(std::size_t frames) const {
  if (source_.sampleRate() != targetRate_ || !source_.frames() || static_cast<std::size_t>(*source_.frames()) != frames)
    return 1;
  const int format = source_.sndfileFormat();
  const int major = format & SF_FORMAT_TYPEMASK;
  const int subtype = format & SF_FORMAT_SUBMASK;
  // Containers of plain samples, where a seek lands on the exact frame.
  const bool plainContainer = major == SF_FORMAT_WAV || major == SF_FORMAT_WAVEX || major == SF_FORMAT_RF64 ||
                              major == SF_FORMAT_W64 || major == SF_FORMAT_AIFF || major == SF_FORMAT_CAF ||
                              major == SF_FORMAT_AU;
  const bool plainSamples = subtype == SF_FORMAT_PCM_16 || subtype == SF_FORMAT_PCM_24 || subtype == SF_FORMAT_PCM_32 ||
                            subtype == SF_FORMAT_PCM_U8 || subtype == SF_FORMAT_PCM_S8 || subtype == SF_FORMAT_FLOAT ||
                            subtype == SF_FORMAT_DOUBLE;
  if (!plainContainer || !plainSamples) return 1;
  const auto byLength = static_cast<unsigned>(std::min<std::size_t>(kMaxSlices, frames / kMinFramesPerSlice));
  return std::max(1u, std::min(byLength, tools::usableCpus()));
}

std::size_t AudioFileReader::readInSlices(float* out, std::size_t frames, unsigned slices) {
  const std::size_t fileChannels = source_.channels();
  const std::size_t outChannels = channels_;
  const bool mix = mono_ && fileChannels > 1;
  // Slice p covers frames [begin(p), begin(p + 1)); slice 0 reads through the source already open,
  // the others through handles of their own.
  const auto begin = [&](unsigned p) { return frames / slices * p; };
  std::vector<std::size_t> got(slices, 0);
  std::vector<std::string> errors(slices);
  // Slice 0 runs on the calling thread and asks for stop requests; the helpers follow its word.
  std::atomic<bool> stopped{false};
  const auto stop = [&](unsigned p) {
    if (p == 0 && stopRequested_ && stopRequested_()) stopped.store(true);
    return stopped.load();
  };
  const auto decode = [&](unsigned p) {
    try {
      SndfilePtr own;
      if (p > 0) {
        SF_INFO info{};
        own.reset(sf_open(path_.c_str(), SFM_READ, &info));
        if (!own || sf_seek(own.get(), static_cast<sf_count_t>(begin(p)), SEEK_SET) < 0) {
          errors[p] = own ? sf_strerror(own.get()) : sf_strerror(nullptr);
          return;
        }
      }
      std::vector<float> chunk(mix || (mono_ && channel_) ? kReadFrames * fileChannels : 0);
      std::vector<float> scratch;
      const std::size_t end = p + 1 < slices ? begin(p + 1) : frames;
      for (std::size_t at = begin(p); at < end && !stop(p);) {
        const std::size_t want = std::min(kReadFrames, end - at);
        float* target = out + at * outChannels;
        float* into = chunk.empty() ? target : chunk.data();
        std::size_t n = 0;
        if (p == 0) {
          n = mono_ && fileChannels == 1 ? source_.readMono(std::span<float>(target, want), std::nullopt)
                                         : source_.readInterleaved(scratch, want);
          if (!(mono_ && fileChannels == 1)) std::copy(scratch.begin(), scratch.end(), into);
        } else {
          const sf_count_t read = sf_readf_float(own.get(), into, static_cast<sf_count_t>(want));
          n = read > 0 ? static_cast<std::size_t>(read) : 0;
        }
        if (n == 0) break;
        if (!chunk.empty()) tools::mixToMono(chunk.data(), n, fileChannels, channel_, target);
        at += n;
        got[p] += n;
      }
    } catch (const std::exception& e) {
      errors[p] = e.what();
    }
  };
  std::vector<std::thread> helpers;
  for (unsigned p = 1; p < slices; ++p) helpers.emplace_back(decode, p);
  decode(0);
  for (auto& helper : helpers) helper.join();
  // What a sequential read would have given: the frames up to the first slice that fell short.
  std::size_t written = 0;
  for (unsigned p = 0; p < slices; ++p) {
    if (!errors[p].empty()) throw tools::InputError(errors[p]);
    written += got[p];
    const std::size_t length = (p + 1 < slices ? begin(p + 1) : frames) - begin(p);
    if (got[p] < length) break;
  }
  return written;
}

std::optional<std::string> AudioFileReader::shortfall() const {
  if (slicedFrames_) return source_.shortfallAfter(static_cast<std::int64_t>(*slicedFrames_));
  return source_.shortfall();
}

std::vector<float> AudioFileReader::readAll() {
  Sink sink(channels_);
  read(sink);
  return sink.take();
}

std::size_t AudioFileReader::read(Sink& sink) {
  const unsigned channels = channels_;
  const std::uint32_t fileRate = source_.sampleRate();
  // At most about a second of the file per read when it is resampled, so that a stop request is
  // looked at every few milliseconds of work even from the lowest rates.
  const std::size_t readFrames =
      fileRate == targetRate_ ? kReadFrames : std::clamp<std::size_t>(fileRate, 1, kReadFrames);
  std::vector<float> chunk(readFrames * channels);
  // Reads the next frames of the file, interleaved, into `to` (room for readFrames); none once a
  // stop is requested.
  const auto readChunk = [&](float* to) -> std::size_t {
    if (stopRequested_ && stopRequested_()) return 0;
    if (mono_) return source_.readMono(std::span<float>(to, readFrames), channel_);
    std::vector<float> interleaved;
    const std::size_t got = source_.readInterleaved(interleaved, readFrames);
    std::copy(interleaved.begin(), interleaved.end(), to);
    return got;
  };

  if (fileRate == targetRate_) {
    for (;;) {
      std::size_t granted = 0;
      float* at = sink.reserve(readFrames, granted);
      // Straight into the caller's memory while a whole read fits there.
      const bool direct = granted == readFrames;
      const std::size_t got = readChunk(direct ? at : chunk.data());
      if (got == 0) break;
      const std::size_t kept = std::min(got, granted);
      if (!direct) std::copy(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(kept * channels), at);
      sink.commit(kept);
    }
    return sink.written();
  }

  AudioGraphResampler resampler(static_cast<int>(targetRate_), kResampledBlockFrames);
  resampler.setNumberOfBuses(1, 0);
  resampler.setProcessCallback([&sink, channels](AudioBusList& inputs, AudioBusList&) {
    const AudioBuffer<float>& block = *inputs.getBus(0).getBuffer();
    std::size_t granted = 0;
    float* at = sink.reserve(block.getNumberOfFrames(), granted);
    for (unsigned c = 0; c < channels; ++c) {
      const float* samples = block.getReadPointer(c);
      for (std::size_t i = 0; i < granted; ++i) at[i * channels + c] = samples[i];
    }
    sink.commit(granted);
    return true;
  });
  AudioBusArray<1> inputs;
  AudioBusArray<0> outputs;
  std::vector<float> planar(readFrames * channels);
  std::vector<float*> pointers(channels);
  std::int64_t framesRead = 0;
  for (std::size_t got; (got = readChunk(chunk.data())) > 0;) {
    for (unsigned c = 0; c < channels; ++c) {
      pointers[c] = channels == 1 ? chunk.data() : planar.data() + c * got;
      if (channels > 1)
        for (std::size_t i = 0; i < got; ++i) pointers[c][i] = chunk[i * channels + c];
    }
    AudioBuffer<float> buffer(pointers.data(), channels, static_cast<std::uint32_t>(got), fileRate);
    inputs.getBus(0).setBuffer(&buffer);
    resampler.process(inputs, outputs);
    inputs.getBus(0).setBuffer(nullptr);
    framesRead += static_cast<std::int64_t>(got);
  }
  resampler.flush(outputs, true);
  const auto length = static_cast<std::size_t>(lengthAt(framesRead, fileRate, targetRate_));
  sink.truncateTo(length);
  sink.padTo(length);
  return sink.written();
}

bool saveAudio(const std::string& path, const float* interleaved, std::size_t frames, unsigned channels,
               std::uint32_t rate, const std::function<bool()>& stopRequested) {
  const int format = tools::sndfileFormatFor(path, SF_FORMAT_PCM_16);
  if (format == 0) throw std::invalid_argument("cannot tell an audio format from the name '" + path + "'");
  if (const std::string refusal = tools::formatRefusal(format, rate, channels); !refusal.empty()) {
    throw std::invalid_argument("'" + path + "': " + refusal);
  }
  // save_audio overwrites, as a file opened for writing would; but only once the new file is whole.
  tools::OutputFiles files(true);
  tools::AudioFileWriter writer(files, path, "save_audio", format, rate, channels, true);
  for (std::size_t done = 0; done < frames; done += kWriteFrames) {
    if (stopRequested && stopRequested()) return false;  // the writer removes its temporary file
    writer.write(interleaved + done * channels, std::min(kWriteFrames, frames - done));
  }
  writer.commit();
  return true;
}

}  // namespace kestrawl::python
