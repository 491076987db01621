/*
 * Cuts the reported segments out of the input by reading it a second time, and writes them either
 * as one file or as one file per segment. Both writers share one reading loop,
 * forEachSegmentAudio, which turns the segments' 16 kHz indices into input frames and hands those
 * on, piece by piece, to a callback that writes them to the open output. Rate, channel count and
 * length come from the report, so it must describe the same input. An output is committed only
 * after its last piece has been written; an exception on the way skips that commit.
 */
#include "speech_audio.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>

#include "output_format.h"

namespace kestrawl::tools {

namespace {

AudioFileWriter openForWriting(OutputFiles& files, const std::string& path, const char* what, const FileReport& report,
                               int format) {
  return AudioFileWriter(files, path, what, format, report.sampleRate, report.channels);
}

// Standard input answers 0 without being opened; 0 is also what splitExtension passes as the
// input's format.
int inputFormatOf(const std::string& input, const std::optional<RawFormat>& raw) {
  return input == AudioSource::kStandardInput ? 0 : AudioSource::open(input, raw).sndfileFormat();
}

// Reads `input` again and hands each segment's frames, interleaved, to `sink(segment, data, frames)`.
template <typename Sink>
void forEachSegmentAudio(const std::string& input, const std::optional<RawFormat>& raw, const FileReport& report,
                         Sink&& sink) {
  if (input == AudioSource::kStandardInput) {
    throw InputError("standard input cannot be read twice; --write-speech and --split-dir need a file");
  }
  AudioSource source = AudioSource::open(input, raw);
  const std::size_t channels = source.channels();
  constexpr std::size_t kChunk = 65536;
  std::vector<float> chunk;   // interleaved
  std::int64_t position = 0;  // input frames read so far; the chunk holds the last `got` of them
  std::size_t got = 0;
  for (std::size_t index = 0; index < report.segments.size(); ++index) {
    const Segment& s = report.segments[index];
    const std::int64_t begin = inputSampleIndex(s.startSample, report.sampleRate, report.frames);
    const std::int64_t end = inputSampleIndex(s.endSample, report.sampleRate, report.frames);
    if (begin < position - static_cast<std::int64_t>(got)) {
      // Segments of different channels overlap: this one began before the chunk in hand.
      source = AudioSource::open(input, raw);
      // Both counters go back to 0 with the new source, so the loop below reads forward from the
      // first frame until it reaches the segment again.
      position = 0;
      got = 0;
    }
    // Each round hands on the part of the segment that lies in the chunk, then reads further. With
    // frames 0 to 65536 in hand, a segment [60000, 70000) gives 5536 frames, then 4464 from the
    // next chunk. A segment whose two ends map to the same frame never reaches the sink.
    for (;;) {
      const std::int64_t chunkStart = position - static_cast<std::int64_t>(got);
      const std::int64_t from = std::max(begin, chunkStart);
      const std::int64_t to = std::min(end, position);
      if (from < to) {
        const auto first = static_cast<std::size_t>(from - chunkStart);
        const auto frames = static_cast<std::size_t>(to - from);
        sink(index, chunk.data() + first * channels, frames);
      }
      // Stopping before another read keeps the chunk for the next segment, which may begin inside
      // it.
      if (end <= position) break;
      got = source.readInterleaved(chunk, kChunk);
      if (got == 0) break;  // the input is shorter than it was
      position += static_cast<std::int64_t>(got);
    }
  }
}

}  // namespace

std::string splitExtension(const FileReport& report) {
  std::string ext = report.file == AudioSource::kStandardInput ? "" : lowerExtension(report.file);
  if (ext.empty() || ext == "raw") return "wav";
  const int format = sndfileFormatFor("x." + ext, 0);
  if (format == 0 || !formatRefusal(format, report.sampleRate, report.channels).empty()) return "wav";
  return ext;
}

// The segment number keeps the names distinct even when two starts round to the same millisecond.
// With the stem `x`, the second segment, on channel 1 and starting at sample 24000, becomes
// `x-002-ch1-1.500s.wav`; a negative channel leaves out the `-ch` part.
std::vector<std::string> splitFileNames(const std::string& dir, const FileReport& report) {
  const std::string ext = splitExtension(report);
  const std::string stem = recordingId(report.file);
  std::vector<std::string> names;
  char middle[64];
  for (std::size_t i = 0; i < report.segments.size(); ++i) {
    const Segment& segment = report.segments[i];
    if (segment.channel >= 0) {
      std::snprintf(middle, sizeof middle, "-%03zu-ch%d-%.3fs.", i + 1, segment.channel,
                    static_cast<double>(segment.startSample) / kVadRate);
    } else {
      std::snprintf(middle, sizeof middle, "-%03zu-%.3fs.", i + 1, static_cast<double>(segment.startSample) / kVadRate);
    }
    names.push_back((std::filesystem::path(dir) / (stem + middle + ext)).string());
  }
  return names;
}

void writeSpeech(const std::string& input, const std::optional<RawFormat>& raw, const FileReport& report,
                 const std::string& path, OutputFiles& files) {
  AudioFileWriter speech =
      openForWriting(files, path, "--write-speech", report, sndfileFormatFor(path, inputFormatOf(input, raw)));
  forEachSegmentAudio(input, raw, report,
                      [&](std::size_t, const float* data, std::size_t frames) { speech.write(data, frames); });
  // Reached only when every segment was read and written without an exception.
  speech.commit();
}

void splitSpeech(const std::string& input, const std::optional<RawFormat>& raw, const FileReport& report,
                 const std::string& dir, OutputFiles& files) {
  std::error_code error;
  if (!std::filesystem::is_directory(dir, error)) {
    // The query above may leave an error for a missing folder; this call clears it on success, so
    // the test below sees only a failure to create.
    std::filesystem::create_directories(dir, error);
    if (error) throw OutputError("cannot make the folder '" + dir + "': " + error.message());
  }
  const std::vector<std::string> names = splitFileNames(dir, report);
  for (const std::string& name : names) files.checkTarget(name, "--split-dir", false);
  const int inputFormat = inputFormatOf(input, raw);
  const auto open = [&](std::size_t index) {
    return openForWriting(files, names[index], "--split-dir", report, sndfileFormatFor(names[index], inputFormat));
  };
  // One file open at a time: a segment's audio comes whole before the next one's, and each file
  // is renamed into place as soon as the next segment begins.
  std::optional<std::size_t> current;
  std::optional<AudioFileWriter> speech;
  std::size_t done = 0;  // files 0 .. done-1 are in place
  // Brings files done to index - 1 into place, in order. If segment 1 of 0, 1 and 2 has no frames,
  // the sink goes from 0 to 2: the call with 2 commits file 0, makes file 1 empty, and only then
  // is file 2 opened.
  const auto finishUpTo = [&](std::size_t index) {
    for (; done < index; ++done) {
      if (current && *current == done) {
        speech->commit();
        speech.reset();
        current.reset();
      } else {
        open(done).commit();  // a segment with no frames (rounded away) still gets its file
      }
    }
  };
  forEachSegmentAudio(input, raw, report, [&](std::size_t index, const float* data, std::size_t frames) {
    // An empty `current` differs from every index, so the first piece opens its file here too;
    // later pieces of the same segment go on into the open one.
    if (current != index) {
      finishUpTo(index);
      speech.emplace(open(index));
      current = index;
    }
    speech->write(data, frames);
  });
  // No next segment follows to commit the last file, so this does it, and also makes the files of
  // trailing segments without frames. With no segments it does nothing.
  finishUpTo(names.size());
}

}  // namespace kestrawl::tools
