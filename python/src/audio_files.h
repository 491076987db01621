// Audio files for the Python module: read_audio reads any input kestrawl-vad reads (libsndfile's
// formats, through the CLI's AudioSource) as mono float samples, brought to the rate asked for
// with the host's own resampler (AudioGraphResampler, the converter the node itself uses);
// save_audio writes float samples with libsndfile.
//
// Lengths: a file of `frames` frames at `rate` read at `target` has round(frames * target / rate)
// samples; at its own rate, its samples pass bit for bit.
//
// Errors: tools::InputError for a file that cannot be read; std::runtime_error naming the file
// for one that cannot be written. Threads: [any thread].
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrawl::python {

struct DecodedAudio {
  std::vector<float> samples;  // interleaved when channels > 1
  unsigned channels = 1;
  std::uint32_t fileRate = 0;
};

// The file's mono mix (the average of its channels, as kestrawl-vad mixes them), or channel
// `channel` alone, at `targetRate`.
DecodedAudio readAudio(const std::string& path, std::uint32_t targetRate, std::optional<unsigned> channel);
// Every channel of the file, frames × channels, at `targetRate`.
DecodedAudio readAllChannels(const std::string& path, std::uint32_t targetRate);

// `interleaved`: frames × channels. The format follows the extension (wav, flac, ogg, ...), the
// samples 16-bit PCM where the format takes it, clipped to full scale.
void saveAudio(const std::string& path, const float* interleaved, std::size_t frames, unsigned channels,
               std::uint32_t rate);

}  // namespace kestrawl::python
