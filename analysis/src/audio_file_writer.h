// AudioFileWriter: one audio file written with libsndfile under the files rule (output_files.h):
// into a temporary file beside its path, renamed over the path only once it is whole, so that a
// failure, a full disk or a stop leaves an existing file as it was. kestrawl-vad's --write-speech
// and --split-dir and the Python module's save_audio all write through it.
//
// Main idea: write() hands libsndfile at most kBlockFrames frames per call, whatever the caller
// holds, and checks every result. The block bound is not a tuning: libvorbis's encoder takes a
// stack buffer (alloca) as long as all the samples handed to it so far on its first analysis, so a
// single write of 2^21 frames or more overflows an 8 MiB stack and kills the process, and far
// fewer on a thread with a small stack. In blocks its buffer stays at a block's length, and the
// cost of the extra calls is nothing beside an encoder's. libsndfile writes through callbacks of
// this class rather than on the descriptor, so that a failed write(2) is an error whatever the
// encoder makes of it (libsndfile's MPEG writer ignores one and leaves a cut-off file).
//
// Errors: OutputError naming the path and the reason (libsndfile's, the system's or ours), from
// the constructor (a name without a format, a format that cannot hold the rate or the channels, a
// folder that takes no file), write() and commit(). After an error the writer is abandoned: its
// destructor removes the temporary file.
// Threads: one thread at a time per writer; writers on different threads are independent.
#pragma once

#include <sndfile.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "output_files.h"

namespace kestrawl::tools {

// The extension of `path` without its dot, in lower case ("" for none): what names a format.
std::string lowerExtension(const std::string& path);

// The libsndfile format for a file named `path`, preferring `inputFormat`'s encoding: wav, flac,
// ogg/oga (Vorbis), opus, mp3, aiff, caf, w64, au and the rest libsndfile writes; 0 when no format
// has that extension.
int sndfileFormatFor(const std::string& path, int inputFormat);

// Why a file of libsndfile `format` cannot hold audio at `rate` with `channels`; empty when it can.
std::string formatRefusal(int format, std::uint32_t rate, std::uint32_t channels);

class AudioFileWriter {
 public:
  // Frames handed to libsndfile per call at most (64 KiB of stack per channel in libvorbis).
  static constexpr std::size_t kBlockFrames = 4096;

  // `format`: libsndfile's code (sndfileFormatFor); 0 is refused as a name without a format, and
  // a format that cannot hold `rate` and `channels` with formatRefusal's reason. `what` and
  // `replace` are OutputFile's.
  AudioFileWriter(OutputFiles& files, const std::string& path, const std::string& what, int format, std::uint32_t rate,
                  std::uint32_t channels, bool replace = false);
  AudioFileWriter(AudioFileWriter&&) noexcept;
  AudioFileWriter& operator=(AudioFileWriter&&) noexcept;
  ~AudioFileWriter();  // abandons the file unless committed

  const std::string& path() const;
  std::uint32_t channels() const { return channels_; }

  // Appends `frames` frames of `channels()` interleaved samples.
  void write(const float* interleaved, std::size_t frames);
  // Closes libsndfile's handle (which writes what its encoder still holds and the header) and
  // renames the file into place.
  void commit();

 private:
  // The message of a failed libsndfile call, with the system's reason when one is at hand.
  std::string failure(const char* what, const char* reason) const;

  struct Descriptor;  // libsndfile's I/O on the temporary file, and the first error it met
  struct SndfileCloser {
    void operator()(SNDFILE* file) const noexcept { sf_close(file); }
  };
  // Declared after `out_` and `descriptor_`: libsndfile's handle is closed before what is under it.
  std::unique_ptr<OutputFile> out_;
  std::unique_ptr<Descriptor> descriptor_;
  std::unique_ptr<SNDFILE, SndfileCloser> file_;
  std::uint32_t channels_ = 1;
};

}  // namespace kestrawl::tools
