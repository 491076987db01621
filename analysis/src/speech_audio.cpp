#include "speech_audio.h"

#include <sndfile.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>

#include "output_format.h"

namespace kestrawl::tools {

namespace {

std::string lowerExtension(const std::string& path) {
  std::string ext = std::filesystem::path(path).extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

// The major format whose usual extension is `ext`, from libsndfile's own list.
int majorFormatFor(const std::string& ext) {
  if (ext == "ogg" || ext == "oga" || ext == "opus") return SF_FORMAT_OGG;
  if (ext == "mp3") return SF_FORMAT_MPEG;
  if (ext == "aif") return SF_FORMAT_AIFF;
  int count = 0;
  sf_command(nullptr, SFC_GET_FORMAT_MAJOR_COUNT, &count, sizeof count);
  for (int i = 0; i < count; ++i) {
    SF_FORMAT_INFO info{};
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

// An audio file on its way to `path`: libsndfile writes into the temporary file of `out`.
// libsndfile's handle is closed before the file under it, whichever way a SpeechFile goes.
struct SpeechFile {
  std::unique_ptr<OutputFile> out;
  SndfilePtr file;

  SpeechFile() = default;
  SpeechFile(SpeechFile&&) = default;
  SpeechFile& operator=(SpeechFile&& other) noexcept {
    file.reset();
    out = std::move(other.out);
    file = std::move(other.file);
    return *this;
  }
  ~SpeechFile() { file.reset(); }

  void finish() {
    const int closed = sf_close(file.release());
    if (closed != 0) throw OutputError("cannot finish '" + out->path() + "': " + sf_error_number(closed));
    out->commit();
  }
};

SpeechFile openForWriting(OutputFiles& files, const std::string& path, const char* what, const FileReport& report,
                          int format) {
  if (format == 0) throw OutputError("cannot tell an audio format from the name '" + path + "'");
  if (const std::string refusal = formatRefusal(format, report.sampleRate, report.channels); !refusal.empty()) {
    throw OutputError("cannot write '" + path + "': " + refusal);
  }
  SpeechFile speech;
  speech.out = std::make_unique<OutputFile>(files, path, what);
  SF_INFO info{};
  info.samplerate = static_cast<int>(report.sampleRate);
  info.channels = static_cast<int>(report.channels);
  info.format = format;
  speech.file.reset(sf_open_fd(speech.out->fd(), SFM_WRITE, &info, SF_FALSE));
  if (!speech.file) throw OutputError("cannot write '" + path + "': " + sf_strerror(nullptr));
  return speech;
}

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
      position = 0;
      got = 0;
    }
    for (;;) {
      const std::int64_t chunkStart = position - static_cast<std::int64_t>(got);
      const std::int64_t from = std::max(begin, chunkStart);
      const std::int64_t to = std::min(end, position);
      if (from < to) {
        const auto first = static_cast<std::size_t>(from - chunkStart);
        const auto frames = static_cast<std::size_t>(to - from);
        sink(index, chunk.data() + first * channels, frames);
      }
      if (end <= position) break;
      got = source.readInterleaved(chunk, kChunk);
      if (got == 0) break;  // the input is shorter than it was
      position += static_cast<std::int64_t>(got);
    }
  }
}

void writeFrames(SNDFILE* file, const std::string& path, const float* data, std::size_t frames) {
  if (sf_writef_float(file, data, static_cast<sf_count_t>(frames)) != static_cast<sf_count_t>(frames)) {
    throw OutputError("cannot write '" + path + "': " + sf_strerror(file));
  }
}

}  // namespace

int sndfileFormatFor(const std::string& path, int inputFormat) {
  const std::string ext = lowerExtension(path);
  const int major = majorFormatFor(ext);
  if (major == 0) return 0;
  if (ext == "opus") return SF_FORMAT_OGG | SF_FORMAT_OPUS;
  if (major == SF_FORMAT_OGG) return SF_FORMAT_OGG | SF_FORMAT_VORBIS;
  if (major == SF_FORMAT_MPEG) return SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III;
  SF_INFO probe{};
  probe.samplerate = 16000;
  probe.channels = 1;
  for (const int subtype : {inputFormat & SF_FORMAT_SUBMASK, int{SF_FORMAT_PCM_16}, int{SF_FORMAT_FLOAT}}) {
    probe.format = major | subtype;
    if (subtype != 0 && sf_format_check(&probe)) return probe.format;
  }
  return 0;
}

std::string formatRefusal(int format, std::uint32_t rate, std::uint32_t channels) {
  const auto listed = [rate](std::initializer_list<std::uint32_t> rates) {
    return std::find(rates.begin(), rates.end(), rate) != rates.end();
  };
  if ((format & SF_FORMAT_SUBMASK) == SF_FORMAT_OPUS && !listed({8000, 12000, 16000, 24000, 48000})) {
    return "Opus takes 8, 12, 16, 24 or 48 kHz, not " + std::to_string(rate) + " Hz";
  }
  if ((format & SF_FORMAT_TYPEMASK) == SF_FORMAT_MPEG) {
    if (!listed({8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000})) {
      return "MP3 takes 8 to 48 kHz at its own rates, not " + std::to_string(rate) + " Hz";
    }
    if (channels > 2) return "MP3 takes 1 or 2 channels, not " + std::to_string(channels);
  }
  SF_INFO probe{};
  probe.samplerate = static_cast<int>(rate);
  probe.channels = static_cast<int>(channels);
  probe.format = format;
  if (!sf_format_check(&probe)) {
    return "the format cannot hold " + std::to_string(channels) + " channel(s) at " + std::to_string(rate) + " Hz";
  }
  return {};
}

std::string splitExtension(const FileReport& report) {
  std::string ext = report.file == AudioSource::kStandardInput ? "" : lowerExtension(report.file);
  if (ext.empty() || majorFormatFor(ext) == 0 || ext == "raw") return "wav";
  const int format = sndfileFormatFor("x." + ext, 0);
  if (format == 0 || !formatRefusal(format, report.sampleRate, report.channels).empty()) return "wav";
  return ext;
}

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
  SpeechFile speech =
      openForWriting(files, path, "--write-speech", report, sndfileFormatFor(path, inputFormatOf(input, raw)));
  forEachSegmentAudio(input, raw, report, [&](std::size_t, const float* data, std::size_t frames) {
    writeFrames(speech.file.get(), path, data, frames);
  });
  speech.finish();
}

void splitSpeech(const std::string& input, const std::optional<RawFormat>& raw, const FileReport& report,
                 const std::string& dir, OutputFiles& files) {
  std::error_code error;
  if (!std::filesystem::is_directory(dir, error)) {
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
  SpeechFile speech;
  std::size_t done = 0;  // files 0 .. done-1 are in place
  const auto finishUpTo = [&](std::size_t index) {
    for (; done < index; ++done) {
      if (current && *current == done) {
        speech.finish();
        current.reset();
      } else {
        open(done).finish();  // a segment with no frames (rounded away) still gets its file
      }
    }
  };
  forEachSegmentAudio(input, raw, report, [&](std::size_t index, const float* data, std::size_t frames) {
    if (current != index) {
      finishUpTo(index);
      speech = open(index);
      current = index;
    }
    writeFrames(speech.file.get(), names[index], data, frames);
  });
  finishUpTo(names.size());
}

}  // namespace kestrawl::tools
