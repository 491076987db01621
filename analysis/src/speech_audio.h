// --write-speech FILE and --split-dir DIR: the speech itself, cut from the input.
//
// Main idea: after the analysis the input is read again from its start (so only inputs that can
// be opened twice, files, are accepted), and the frames of each reported segment (after
// --min-speech-ms and --speech-pad-ms), at the input's own rate and with all its channels, are
// copied out with libsndfile:
//   - writeSpeech: every segment, one after the other, into one file;
//   - splitSpeech: one file per segment, named <input name>-<segment number, from 1, 3 digits or
//     more>[-ch<channel> with --each-channel]-<start in seconds, 3 decimals>s.<extension of the
//     input> (wav when libsndfile cannot write that format, or for raw PCM). The files hold every
//     channel of the input.
// The format of a written file follows its extension: wav, flac, ogg/oga (Vorbis), opus, mp3,
// aiff, caf, w64, au and the rest libsndfile writes. The samples keep the input's encoding when
// the format takes it (16-bit PCM otherwise; Vorbis, Opus and MP3 are lossy).
//
// Every file goes through AudioFileWriter (audio_file_writer.h), under OutputFiles' rule: written
// whole to a temporary file, then renamed into place; an existing file is kept without --force,
// and splitSpeech checks every name before it writes the first file. A format that cannot take the
// input's rate or channels (Opus at 44.1 kHz, MP3 with more than 2 channels) is refused before
// anything is written: writeSpeech fails, splitSpeech falls back to wav. Errors: OutputError
// naming the file and the reason (libsndfile's, the system's or ours); InputError when the input
// cannot be read again.
//
// Threads: [main thread].
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio_file_writer.h"
#include "audio_source.h"
#include "output_files.h"
#include "vad_session.h"

namespace kestrawl::tools {

// The names splitSpeech writes under `dir`, in segment order.
std::vector<std::string> splitFileNames(const std::string& dir, const FileReport& report);

// The extension of the files splitSpeech writes for `report`.
std::string splitExtension(const FileReport& report);

void writeSpeech(const std::string& input, const std::optional<RawFormat>& raw, const FileReport& report,
                 const std::string& path, OutputFiles& files);
void splitSpeech(const std::string& input, const std::optional<RawFormat>& raw, const FileReport& report,
                 const std::string& dir, OutputFiles& files);

}  // namespace kestrawl::tools
