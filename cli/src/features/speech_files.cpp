/*
 * Refuses unusable requests for speech audio before the run starts, then passes the two
 * destinations to the per-input steps, which do the cutting. Call check before apply, since apply
 * copies the values without looking at them. The single speech file is claimed by name here;
 * segment files are not, because their numbers and start times are unknown until the audio is
 * analysed.
 */
#include "features/speech_files.h"

#include <filesystem>
#include <map>

#include "output_format.h"
#include "speech_audio.h"

namespace kestrawl::tools {

void SpeechFilesFeature::addOptions(CLI::App& app) {
  app.add_option("--write-speech", writeSpeechPath,
                 "Write the speech (after padding), concatenated, at the input's rate and channels; the "
                 "format follows the extension (wav, flac, ogg, opus, mp3, ...). One input only.")
      ->option_text("FILE");
  app.add_option("--split-dir", splitDir,
                 "Write each segment to its own file in this folder: <input>-<number>-<start>s.<extension> "
                 "(the input's format when libsndfile writes it at the input's rate, wav otherwise). Inputs "
                 "with the same name in different folders are refused: their files would collide.")
      ->option_text("DIR");
}

void SpeechFilesFeature::check(const std::vector<std::string>& inputs, OutputFiles& files) const {
  if (!writeSpeechPath.empty()) {
    if (inputs.size() > 1) {
      throw UsageError("--write-speech takes one input (" + std::to_string(inputs.size()) +
                       " given); --split-dir takes many");
    }
    // A result of 0 means no writable format for this name. Testing it now saves a full analysis
    // that could not be stored.
    if (sndfileFormatFor(writeSpeechPath, 0) == 0) {
      throw UsageError("--write-speech '" + writeSpeechPath +
                       "': no audio format libsndfile writes has that extension (wav, flac, ogg, opus, mp3, ...)");
    }
    files.claim(writeSpeechPath, "--write-speech");
  }
  if (!splitDir.empty()) {
    std::error_code error;
    // A missing folder passes. The error code overloads keep a failed lookup from throwing; it
    // then counts as missing.
    if (std::filesystem::exists(splitDir, error) && !std::filesystem::is_directory(splitDir, error)) {
      throw UsageError("--split-dir '" + splitDir + "' is a file, not a folder");
    }
    // The segment files are named after the input's name alone (and an extension that can fall
    // back to wav): two inputs of one name could write the same files, or mix their segments.
    std::map<std::string, std::string> names;
    for (const std::string& input : inputs) {
      // emplace leaves an existing entry alone and returns it, so at->second is the earlier input.
      // With a/talk.wav and b/talk.wav, the second call adds nothing and the message names both.
      const auto [at, added] = names.emplace(recordingId(input), input);
      if (!added) {
        throw UsageError("--split-dir: '" + at->second + "' and '" + input + "' would write the same files (" +
                         recordingId(input) + "-NNN-...); give inputs with different names");
      }
    }
  }
}

// Empty strings are copied too and stand for options that were not given.
void SpeechFilesFeature::apply(StepOptions& steps) const {
  steps.writeSpeechPath = writeSpeechPath;
  steps.splitDir = splitDir;
}

}  // namespace kestrawl::tools
