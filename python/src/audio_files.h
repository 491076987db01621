// Audio files for the Python module: AudioFileReader reads any input kestrawl-vad reads
// (libsndfile's formats, through the CLI's AudioSource) as float samples, brought to the rate
// asked for with the host's own resampler (AudioGraphResampler, the converter the node itself
// runs); saveAudio writes float samples with libsndfile.
//
// Main idea: open, then read the whole file straight into memory the caller allocated for
// expectedFrames() (a numpy array), so that an hour of audio is decoded once, with no growing
// buffer and no copy. A file whose length is not known (a stream) is read into a vector instead.
// A long uncompressed file (WAV, AIFF, ... of PCM or float samples) at the rate asked for is
// decoded by several threads at once, each from its own place in the file: the samples are those
// of one sequential read, which every decoded PCM format gives bit for bit wherever it starts.
//
// Lengths: a file of `frames` frames at `rate` read at `target` has round(frames * target / rate)
// frames; at its own rate its samples pass bit for bit. Channels: the mono mix is the average of
// the channels as kestrawl-vad mixes them, or one channel alone; or every channel, interleaved.
//
// Errors: tools::InputError for a file that cannot be read; std::invalid_argument or
// tools::OutputError naming the file for one that cannot be written. Threads: [any thread], one
// reader per thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio_source.h"

namespace kestrawl::python {

class AudioFileReader {
 public:
  // `mono`: the mix, or `channel` alone; otherwise every channel. `stopRequested` (none: never)
  // is asked between blocks and while a stream waits for data, on the calling thread: once it
  // answers true the reads end there, and what they gave is partial (the caller discards it).
  AudioFileReader(const std::string& path, std::uint32_t targetRate, std::optional<unsigned> channel, bool mono,
                  std::function<bool()> stopRequested = {});
  ~AudioFileReader();

  // Channels of what is read: 1 when mono.
  unsigned channels() const { return channels_; }
  // The frames the file gives at the target rate when it holds what its header says; nothing for
  // an input that does not tell its length.
  std::optional<std::size_t> expectedFrames() const;

  // Reads the rest of the file into `out` (`capacityFrames` × channels()), answering the frames
  // written; a file shorter than its header gives fewer.
  std::size_t readInto(float* out, std::size_t capacityFrames);
  // For an input whose length is not known: everything, interleaved.
  std::vector<float> readAll();

  // After the read: how the file fell short of its header or ended in a read error, in words with
  // the frames and seconds (AudioSource::shortfall); nothing when it ended where it should.
  std::optional<std::string> shortfall() const;

 private:
  class Sink;
  std::size_t read(Sink& sink);
  // Whether readInto may decode `frames` frames in slices on several threads; how many.
  unsigned parallelSlices(std::size_t frames) const;
  std::size_t readInSlices(float* out, std::size_t frames, unsigned slices);

  std::string path_;
  std::function<bool()> stopRequested_;  // declared before source_, which keeps a copy
  tools::AudioSource source_;
  std::uint32_t targetRate_;
  std::optional<unsigned> channel_;
  bool mono_;
  unsigned channels_;
  std::optional<std::size_t> slicedFrames_;  // frames a read in slices gave, when it was one
};

// `interleaved`: frames × channels. The format follows the extension (wav, flac, ogg, ...), the
// samples 16-bit PCM where the format takes it, clipped to full scale. Any length, in blocks
// (AudioFileWriter), into a temporary file beside `path` renamed over it only once whole: an error,
// a full disk or a stop leaves an existing file as it was. `stopRequested`, asked between blocks,
// abandons the file: the answer is then false. std::invalid_argument for a name without a format
// or a format that cannot hold the rate or the channels; tools::OutputError when the file cannot be
// written.
bool saveAudio(const std::string& path, const float* interleaved, std::size_t frames, unsigned channels,
               std::uint32_t rate, const std::function<bool()>& stopRequested);

}  // namespace kestrawl::python
