/*
 * Reads and writes test audio through libsndfile and resamples it through soxr. An Audio keeps one
 * vector per channel while libsndfile works on interleaved floats, so readAudio() splits the
 * channels and writeWav() joins them again; readMono() goes through readAudio(). Failures to open
 * a file or to resample are thrown as runtime_error.
 */
#include "audio_file.h"

#include <sndfile.h>
#include <soxr.h>
#include <cmath>

#include <memory>
#include <stdexcept>

namespace kestrawl::testing {

namespace {
struct CloseFile {
  void operator()(SNDFILE* f) const { sf_close(f); }
};
}  // namespace

Audio readAudio(const std::string& path) {
  SF_INFO info{};
  std::unique_ptr<SNDFILE, CloseFile> file(sf_open(path.c_str(), SFM_READ, &info));
  if (!file) throw std::runtime_error("cannot read " + path + ": " + sf_strerror(nullptr));
  std::vector<float> interleaved(static_cast<std::size_t>(info.frames * info.channels));
  const sf_count_t got = sf_readf_float(file.get(), interleaved.data(), info.frames);
  Audio audio;
  audio.sampleRate = static_cast<std::uint32_t>(info.samplerate);
  // Sized by the frames actually read, which may be fewer than info.frames announced.
  audio.channels.assign(static_cast<std::size_t>(info.channels), std::vector<float>(static_cast<std::size_t>(got)));
  for (sf_count_t i = 0; i < got; ++i)
    for (int c = 0; c < info.channels; ++c)
      audio.channels[static_cast<std::size_t>(c)][static_cast<std::size_t>(i)] =
          interleaved[static_cast<std::size_t>(i * info.channels + c)];
  return audio;
}

std::vector<float> readMono(const std::string& path, std::uint32_t* sampleRate) {
  Audio audio = readAudio(path);
  if (sampleRate) *sampleRate = audio.sampleRate;
  // The first channel as it is, not a mix; at() throws out_of_range when there is none.
  return audio.channels.at(0);
}

void writeWav(const std::string& path, const Audio& audio, bool floatSamples) {
  SF_INFO info{};
  info.samplerate = static_cast<int>(audio.sampleRate);
  info.channels = static_cast<int>(audio.channels.size());
  info.format = SF_FORMAT_WAV | (floatSamples ? SF_FORMAT_FLOAT : SF_FORMAT_PCM_16);
  std::unique_ptr<SNDFILE, CloseFile> file(sf_open(path.c_str(), SFM_WRITE, &info));
  if (!file) throw std::runtime_error("cannot write " + path + ": " + sf_strerror(nullptr));
  // Frame by frame: sample c of frame i goes to i * channels + c, so in stereo the second channel
  // of frame 2 lands at 5.
  std::vector<float> interleaved(audio.frames() * audio.channels.size());
  for (std::size_t i = 0; i < audio.frames(); ++i)
    for (std::size_t c = 0; c < audio.channels.size(); ++c)
      interleaved[i * audio.channels.size() + c] = audio.channels[c][i];
  sf_writef_float(file.get(), interleaved.data(), static_cast<sf_count_t>(audio.frames()));
}

std::vector<float> resampledWithSoxr(const std::vector<float>& input, double fromHz, double toHz) {
  if (fromHz == toHz) return input;
  // Room for the expected length plus a margin, cut to `written` afterwards: 1000 samples from
  // 44100 to 16000 Hz expect 363 and get space for 379.
  std::vector<float> output(static_cast<std::size_t>(std::ceil(static_cast<double>(input.size()) * toHz / fromHz)) +
                            16);
  std::size_t written = 0;
  // No options: float samples, high quality, linear phase.
  const soxr_error_t error = soxr_oneshot(fromHz, toHz, 1, input.data(), input.size(), nullptr, output.data(),
                                          output.size(), &written, nullptr, nullptr, nullptr);
  if (error) throw std::runtime_error(std::string("soxr_oneshot: ") + error);
  output.resize(written);
  return output;
}

}  // namespace kestrawl::testing
