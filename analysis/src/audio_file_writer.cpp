/*
 * Chooses a libsndfile format from a file name, checks that it can hold the rate and channels, and
 * encodes float samples into an OutputFile. The format code comes from sndfileFormatFor; the
 * constructor refuses 0, or what formatRefusal objects to, before it creates the OutputFile.
 * Samples then go from write() through libsndfile to the Descriptor callbacks, which put the
 * encoded bytes on the OutputFile's descriptor. The Descriptor's error is shared state: write()
 * and commit() check it beside libsndfile's own result. commit() comes last, as it gives up the
 * handle that write() needs.
 */
#include "audio_file_writer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <initializer_list>

namespace kestrawl::tools {

std::string lowerExtension(const std::string& path) {
  std::string ext = std::filesystem::path(path).extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  // tolower is undefined for negative values, which bytes above 127 are where char is signed.
  // "a/Talk.WAV" ends as "wav".
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

namespace {

// The major format whose usual extension is `ext`, from libsndfile's own list.
int majorFormatFor(const std::string& ext) {
  // A list entry carries a single extension, so other spellings are matched before the list is
  // asked.
  if (ext == "ogg" || ext == "oga" || ext == "opus") return SF_FORMAT_OGG;
  if (ext == "mp3") return SF_FORMAT_MPEG;
  if (ext == "aif") return SF_FORMAT_AIFF;
  int count = 0;
  sf_command(nullptr, SFC_GET_FORMAT_MAJOR_COUNT, &count, sizeof count);
  for (int i = 0; i < count; ++i) {
    SF_FORMAT_INFO info{};
    // The index goes in through `format`, and the call overwrites it with the format's code.
    info.format = i;
    if (sf_command(nullptr, SFC_GET_FORMAT_MAJOR, &info, sizeof info) != 0) continue;
    // RAW is passed over because a headerless file would record neither rate nor channels.
    if (info.extension && ext == info.extension && info.format != SF_FORMAT_RAW) return info.format;
  }
  return 0;
}

std::string inQuotes(const std::string& path) { return "'" + path + "'"; }

}  // namespace

// libsndfile writes through these callbacks rather than on the descriptor itself, so that a failed
// write(2) is seen whatever the encoder makes of it: libsndfile's MPEG writer ignores it (a full
// disk gives a cut-off file and no error), and its Vorbis writer calls it an internal error.
struct AudioFileWriter::Descriptor {
  int fd = -1;
  int error = 0;  // errno of the first call that failed

  static Descriptor& of(void* self) { return *static_cast<Descriptor*>(self); }
  static sf_count_t length(void* self) {
    struct stat st {};
    return ::fstat(of(self).fd, &st) == 0 ? static_cast<sf_count_t>(st.st_size) : -1;
  }
  static sf_count_t seek(sf_count_t offset, int whence, void* self) {
    const off_t at = ::lseek(of(self).fd, static_cast<off_t>(offset), whence);
    if (at < 0) of(self).fail(errno);
    return at;
  }
  static sf_count_t read(void* into, sf_count_t count, void* self) {
    for (;;) {
      const ssize_t got = ::read(of(self).fd, into, static_cast<std::size_t>(count));
      if (got >= 0) return got;
      if (errno != EINTR) {
        of(self).fail(errno);
        // To libsndfile 0 looks like the end of the file; the recorded error tells the two apart.
        return 0;
      }
    }
  }
  static sf_count_t write(const void* from, sf_count_t count, void* self) {
    const auto* bytes = static_cast<const char*>(from);
    sf_count_t done = 0;
    // write(2) may take less than asked: if 1000 of 4096 bytes go out, the next call offers the
    // 3096 from byte 1000 on. After a failure the short count is returned.
    while (done < count) {
      const ssize_t put = ::write(of(self).fd, bytes + done, static_cast<std::size_t>(count - done));
      if (put > 0) {
        done += put;
      } else if (put < 0 && errno == EINTR) {
        continue;
      } else {
        of(self).fail(put < 0 ? errno : ENOSPC);  // a write that takes nothing: no room
        break;
      }
    }
    return done;
  }
  static sf_count_t tell(void* self) { return seek(0, SEEK_CUR, self); }
  void fail(int reason) {
    // Later failures may only follow from the first, so they don't replace it. Nothing clears it,
    // so every later write() on this writer throws too.
    if (error == 0) error = reason;
  }
};

int sndfileFormatFor(const std::string& path, int inputFormat) {
  const std::string ext = lowerExtension(path);
  const int major = majorFormatFor(ext);
  if (major == 0) return 0;
  // Must come before the Ogg test: majorFormatFor answers Ogg for "opus" too, which would give
  // Vorbis.
  if (ext == "opus") return SF_FORMAT_OGG | SF_FORMAT_OPUS;
  if (major == SF_FORMAT_OGG) return SF_FORMAT_OGG | SF_FORMAT_VORBIS;
  if (major == SF_FORMAT_MPEG) return SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III;
  // sf_format_check wants a rate and channels as well; these plain values let it judge the pairing
  // of container and encoding. The real ones are left to formatRefusal.
  SF_INFO probe{};
  probe.samplerate = 16000;
  probe.channels = 1;
  // In order of preference: 24-bit PCM input stays 24-bit in FLAC, while float input, which FLAC
  // cannot hold, falls to 16-bit PCM. An `inputFormat` of 0 states no preference and is skipped.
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
  // Opus and MP3 are tested ahead of the general check so that the message can name the accepted
  // rates: 44100 Hz is refused for Opus but passes for MP3.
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

AudioFileWriter::AudioFileWriter(OutputFiles& files, const std::string& path, const std::string& what, int format,
                                 std::uint32_t rate, std::uint32_t channels, bool replace)
    : channels_(channels) {
  if (format == 0) throw OutputError("cannot tell an audio format from the name " + inQuotes(path));
  if (const std::string refusal = formatRefusal(format, rate, channels); !refusal.empty()) {
    throw OutputError("cannot write " + inQuotes(path) + ": " + refusal);
  }
  out_ = std::make_unique<OutputFile>(files, path, what, replace);
  SF_INFO info{};
  info.samplerate = static_cast<int>(rate);
  info.channels = static_cast<int>(channels);
  info.format = format;
  // On the heap because libsndfile keeps this pointer: moving the writer leaves the address
  // unchanged.
  descriptor_ = std::make_unique<Descriptor>();
  descriptor_->fd = out_->fd();
  // One table serves all writers, since each one's state travels in the user pointer.
  static SF_VIRTUAL_IO io{Descriptor::length, Descriptor::seek, Descriptor::read, Descriptor::write, Descriptor::tell};
  file_.reset(sf_open_virtual(&io, SFM_WRITE, &info, descriptor_.get()));
  if (!file_) throw OutputError(failure("cannot write ", sf_strerror(nullptr)));
  // Beyond full scale is clipped, not wrapped around, where the format holds integers.
  if (sf_command(file_.get(), SFC_SET_CLIPPING, nullptr, SF_TRUE) != SF_TRUE) {
    throw OutputError("cannot write " + inQuotes(path) + ": libsndfile does not clip its samples");
  }
}

// Defaulted here, where Descriptor is complete, as unique_ptr needs to delete it.
AudioFileWriter::AudioFileWriter(AudioFileWriter&&) noexcept = default;

AudioFileWriter& AudioFileWriter::operator=(AudioFileWriter&& other) noexcept {
  // This writer's handle closes before its file goes, as in the destructor.
  file_.reset();
  out_ = std::move(other.out_);
  descriptor_ = std::move(other.descriptor_);
  file_ = std::move(other.file_);
  channels_ = other.channels_;
  return *this;
}

// Closing can still write through the callbacks, so the Descriptor and the open file must outlive
// the handle. After commit() or a move the handle is null and this does nothing.
AudioFileWriter::~AudioFileWriter() { file_.reset(); }

const std::string& AudioFileWriter::path() const { return out_->path(); }

void AudioFileWriter::write(const float* interleaved, std::size_t frames) {
  for (std::size_t done = 0; done < frames;) {
    // 10000 frames go out as 4096, 4096 and 1808; zero frames make no call.
    const auto count = static_cast<sf_count_t>(std::min(kBlockFrames, frames - done));
    // A full count alone proves nothing, as an encoder may hide a failed callback.
    if (sf_writef_float(file_.get(), interleaved + done * channels_, count) != count || descriptor_->error != 0) {
      throw OutputError(failure("cannot write ", sf_strerror(file_.get())));
    }
    done += static_cast<std::size_t>(count);
  }
}

void AudioFileWriter::commit() {
  // release() rather than reset(), which would drop sf_close's result; the destructor then has
  // nothing to close again.
  const int closed = sf_close(file_.release());
  // The handle is gone, so the reason is looked up by number. Throwing here keeps a file whose
  // last bytes failed from being renamed into place.
  if (closed != 0 || descriptor_->error != 0) throw OutputError(failure("cannot finish ", sf_error_number(closed)));
  out_->commit();
}

std::string AudioFileWriter::failure(const char* what, const char* reason) const {
  // The system's reason (a full disk) says more than what an encoder made of it.
  const int error = descriptor_ ? descriptor_->error : 0;
  return what + inQuotes(out_->path()) + ": " + (error != 0 ? std::strerror(error) : reason);
}

}  // namespace kestrawl::tools
