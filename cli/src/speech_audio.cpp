/*
 * Saves the detected speech as audio, either all segments joined in one file (writeSpeech) or one
 * file per segment (splitSpeech). Both read the input a second time through forEachSegmentAudio,
 * which cuts out the frames of each segment in report order and passes them to a callback that
 * writes them. The container comes from the output's name, and the sample encoding follows the
 * input's where that container accepts it. Problems are thrown as InputError or OutputError, and
 * existing files are refused unless force is set.
 */
#include "speech_audio.h"

#include <sndfile.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "output_format.h"

namespace kestrawl::tools {

namespace {

std::string lowerExtension(const std::string& path) {
  std::string ext = std::filesystem::path(path).extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  // The cast to unsigned char matters: tolower is undefined for negative values, which bytes above
  // 127 have where char is signed.
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

// The major format whose usual extension is `ext`, from libsndfile's own list.
int majorFormatFor(const std::string& ext) {
  // These spellings are matched by hand because libsndfile's list holds a single extension for
  // each major format.
  if (ext == "ogg" || ext == "oga" || ext == "opus") return SF_FORMAT_OGG;
  if (ext == "mp3") return SF_FORMAT_MPEG;
  if (ext == "aif") return SF_FORMAT_AIFF;
  int count = 0;
  sf_command(nullptr, SFC_GET_FORMAT_MAJOR_COUNT, &count, sizeof count);
  for (int i = 0; i < count; ++i) {
    SF_FORMAT_INFO info{};
    // `format` works both ways: the list index goes in and the format code comes out. Headerless
    // RAW is skipped, and 0 at the end means that no format was found.
    info.format = i;
    sf_command(nullptr, SFC_GET_FORMAT_MAJOR, &info, sizeof info);
    if (info.extension && ext == info.extension && info.format != SF_FORMAT_RAW) return info.format;
  }
  return 0;
}

struct SndfileCloser {
  void operator()(SNDFILE* file) const { sf_close(file); }
};
using SndfilePtr = std::unique_ptr<SNDFILE, SndfileCloser>;

SndfilePtr openForWriting(const std::string& path, const FileReport& report, int inputFormat, bool force) {
  const int format = sndfileFormatFor(path, inputFormat);
  // Both refusals come before sf_open, which in write mode would create the file or truncate an
  // existing one.
  if (format == 0) throw OutputError("cannot tell an audio format from the name '" + path + "'");
  std::error_code error;
  if (!force && std::filesystem::exists(path, error)) {
    throw OutputError("'" + path + "' exists (--force overwrites it)");
  }
  SF_INFO info{};
  info.samplerate = static_cast<int>(report.sampleRate);
  info.channels = static_cast<int>(report.channels);
  info.format = format;
  SndfilePtr file(sf_open(path.c_str(), SFM_WRITE, &info));
  // With no handle to ask, sf_strerror(nullptr) gives the reason of the last failed open.
  if (!file) throw OutputError("cannot write '" + path + "': " + sf_strerror(nullptr));
  return file;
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
  std::vector<float> chunk;  // interleaved
  std::int64_t position = 0;  // input frames read so far; the chunk holds the last `got` of them
  std::size_t got = 0;
  for (std::size_t index = 0; index < report.segments.size(); ++index) {
    const Segment& s = report.segments[index];
    // Segments count samples at the VAD's rate; the cutting below works in frames of the input's
    // own rate.
    const std::int64_t begin = inputSampleIndex(s.startSample, report.sampleRate, report.frames);
    const std::int64_t end = inputSampleIndex(s.endSample, report.sampleRate, report.frames);
    // The chunk in hand covers the frames from position - got up to position. With position 131072
    // and got 65536, a segment beginning at 70000 reuses it, while one beginning at 60000 lies
    // behind it and needs the input opened again from the start.
    if (begin < position - static_cast<std::int64_t>(got)) {
      // Segments of different channels overlap: this one began before the chunk in hand.
      source = AudioSource::open(input, raw);
      position = 0;
      got = 0;
    }
    // Takes the overlap of segment and chunk before reading more, so a chunk left by the previous
    // segment is used first. With full chunks, a segment from 60000 to 70000 reaches the sink as
    // 5536 frames from the first chunk and 4464 from the second.
    for (;;) {
      const std::int64_t chunkStart = position - static_cast<std::int64_t>(got);
      const std::int64_t from = std::max(begin, chunkStart);
      const std::int64_t to = std::min(end, position);
      if (from < to) {
        const auto first = static_cast<std::size_t>(from - chunkStart);
        const auto frames = static_cast<std::size_t>(to - from);
        sink(index, chunk.data() + first * channels, frames);
      }
      // Stops without dropping the chunk, because the next segment may begin inside it. A segment
      // whose begin equals its end never reaches the sink.
      if (end <= position) break;
      got = source.readInterleaved(chunk, kChunk);
      if (got == 0) break;  // the input is shorter than it was
      position += static_cast<std::int64_t>(got);
    }
  }
}

void writeFrames(SNDFILE* file, const std::string& path, const float* data, std::size_t frames) {
  // A short count, such as on a full disk, is treated as a failure.
  if (sf_writef_float(file, data, static_cast<sf_count_t>(frames)) != static_cast<sf_count_t>(frames)) {
    throw OutputError("cannot write '" + path + "': " + sf_strerror(file));
  }
}

}  // namespace

int sndfileFormatFor(const std::string& path, int inputFormat) {
  const std::string ext = lowerExtension(path);
  const int major = majorFormatFor(ext);
  if (major == 0) return 0;
  // Must come before the general Ogg case, because majorFormatFor gives the same major format for
  // opus, ogg and oga.
  if (ext == "opus") return SF_FORMAT_OGG | SF_FORMAT_OPUS;
  if (major == SF_FORMAT_OGG) return SF_FORMAT_OGG | SF_FORMAT_VORBIS;
  if (major == SF_FORMAT_MPEG) return SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III;
  SF_INFO probe{};
  // The rate and channel count only fill in the probe, so that the check is about container and
  // encoding. Whether the real rate and channels are accepted shows in sf_open.
  probe.samplerate = 16000;
  probe.channels = 1;
  // Tries the input's own encoding first, then 16-bit PCM, then float. A 24-bit input stays 24-bit
  // in a WAV file, while a float input going to FLAC, which has no float encoding, becomes 16-bit.
  // An input format of 0 has no encoding to keep and is skipped.
  for (const int subtype : {inputFormat & SF_FORMAT_SUBMASK, int{SF_FORMAT_PCM_16}, int{SF_FORMAT_FLOAT}}) {
    probe.format = major | subtype;
    if (subtype != 0 && sf_format_check(&probe)) return probe.format;
  }
  return 0;
}

std::vector<std::string> splitFileNames(const std::string& dir, const FileReport& report) {
  std::string ext = report.file == AudioSource::kStandardInput ? "" : lowerExtension(report.file);
  // Standard input, names without an extension and extensions that cannot be written all fall back
  // to WAV.
  if (ext.empty() || majorFormatFor(ext) == 0 || ext == "raw") ext = "wav";
  const std::string stem = recordingId(report.file);
  std::vector<std::string> names;
  char middle[64];
  // The number counts from 1 and keeps names distinct even when two channels have segments
  // starting together. A second segment starting at 1.25 s gets the middle part -002-1.250s, or
  // -002-ch0-1.250s when it belongs to channel 0; a negative channel means none.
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
                 const std::string& path, bool force) {
  // Opened here only to learn the input's encoding; the audio itself is read by
  // forEachSegmentAudio.
  const int inputFormat = input == AudioSource::kStandardInput ? 0 : AudioSource::open(input, raw).sndfileFormat();
  SndfilePtr file = openForWriting(path, report, inputFormat, force);
  forEachSegmentAudio(input, raw, report, [&](std::size_t, const float* data, std::size_t frames) {
    writeFrames(file.get(), path, data, frames);
  });
  // Closed by hand because the closer ignores sf_close's result, and closing can still fail while
  // the last data and the header are written. If an exception comes earlier, the unique_ptr closes
  // the file.
  if (sf_close(file.release()) != 0) throw OutputError("cannot finish '" + path + "'");
}

void splitSpeech(const std::string& input, const std::optional<RawFormat>& raw, const FileReport& report,
                 const std::string& dir, bool force) {
  std::error_code error;
  if (!std::filesystem::is_directory(dir, error)) {
    std::filesystem::create_directories(dir, error);
    if (error) throw OutputError("cannot make the folder '" + dir + "': " + error.message());
  }
  const std::vector<std::string> names = splitFileNames(dir, report);
  // All names are checked before any file is written, so a refusal leaves no partial set behind.
  // That is also why the opens below pass force as true.
  if (!force) {
    for (const std::string& name : names)
      if (std::filesystem::exists(name, error)) throw OutputError("'" + name + "' exists (--force overwrites it)");
  }
  const int inputFormat = input == AudioSource::kStandardInput ? 0 : AudioSource::open(input, raw).sndfileFormat();
  std::vector<SndfilePtr> files(names.size());
  // Index of the file now open; names.size() means none yet.
  std::size_t open = names.size();
  forEachSegmentAudio(input, raw, report, [&](std::size_t index, const float* data, std::size_t frames) {
    // Empty on the first piece of a segment. A segment that spans chunks calls this again and
    // continues in the file already open.
    if (!files[index]) {
      // One file open at a time: a segment's audio comes whole before the next one's.
      if (open < names.size()) files[open].reset();
      files[index] = openForWriting(names[index], report, inputFormat, true);
      open = index;
    }
    writeFrames(files[index].get(), names[index], data, frames);
  });
  // Closes the last segment's file before the folder is looked at again.
  files.clear();
  // A segment with no frames (rounded away) still gets its file, empty, so names stay in order.
  for (const std::string& name : names)
    if (!std::filesystem::exists(name, error)) openForWriting(name, report, inputFormat, true);
}

}  // namespace kestrawl::tools
