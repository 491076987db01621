/*
 * Analyses one uploaded audio file and turns every outcome it handles into an HTTP status with a
 * JSON body. analyseUpload writes the body to a TemporaryFile, opens it by path as an AudioSource,
 * runs the session over it with the request's settings and renders the single report. The
 * temporary file is declared before the source and so outlives it, which the path needs.
 */
#include "segments_analysis.h"

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "audio_source.h"
#include "input_steps.h"
#include "output_files.h"
#include "output_format.h"
#include "vad_session.h"

namespace kestrawl::server {

namespace {

// A descriptor closed on every way out.
class TemporaryFile {
 public:
  TemporaryFile() {
    const char* dir = std::getenv("TMPDIR");
    fd_ = ::open(dir && *dir ? dir : "/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    // Kept for write(), since a constructor can only report by throwing; a failed open thus
    // reaches the caller as a failed write.
    if (fd_ < 0) error_ = errno;
  }
  ~TemporaryFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  // 0 on success, otherwise the errno of the failing call.
  int write(std::string_view bytes) const {
    if (fd_ < 0) return error_;
    // ::write may take only part of the bytes, so the view shrinks by what was written until it is
    // empty; a call interrupted by a signal is repeated.
    while (!bytes.empty()) {
      const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
      if (written < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return ::lseek(fd_, 0, SEEK_SET) < 0 ? errno : 0;
  }
  // Valid only inside this process and while this object keeps the descriptor open.
  std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }

 private:
  int fd_ = -1;
  int error_ = 0;
};

}  // namespace

// dump() escapes quotes and control characters, so message goes in as plain text; it must be valid
// UTF-8, or dump() throws.
std::string errorBody(const std::string& message) { return nlohmann::json{{"error", message}}.dump() + "\n"; }

HttpAnswer analyseUpload(tools::VadSession& session, const StreamRequest& request, std::string_view body,
                         const std::string& id, const std::string& modelV6) {
  TemporaryFile file;
  if (const int error = file.write(body)) {
    return {507, errorBody(std::string("cannot hold the file for its analysis: ") + std::strerror(error))};
  }
  tools::VadSettings settings = request.options.node;
  settings.modelPath = request.model == "v6" ? modelV6 : std::string();
  std::optional<tools::RawFormat> raw;
  // Without a rate, raw stays empty and the reader gets no raw format.
  if (request.rate != 0) {
    raw = tools::RawFormat{
        request.rate, request.channels,
        request.format == SampleFormat::F32le ? tools::RawFormat::Encoding::F32 : tools::RawFormat::Encoding::S16};
  }
  try {
    tools::AudioSource source = tools::AudioSource::open(file.path(), raw);
    if (source.sampleRate() < kMinSampleRate) {
      return {422, errorBody("the file's sample rate, " + std::to_string(source.sampleRate()) + " Hz, is below " +
                             std::to_string(kMinSampleRate) + " Hz")};
    }
    tools::OutputFiles files(false);
    tools::StepOptions steps;
    steps.minSpeechMs = request.options.minSpeechMs;
    steps.speechPadMs = request.options.speechPadMs;
    steps.inputCount = 1;
    tools::RunSteps run(steps, settings, files);
    std::unique_ptr<tools::InputSteps> input = run.begin(id, 0);
    tools::SessionCallbacks callbacks;
    // The order matters: the steps get the callbacks before the session runs with them, and finish
    // gets the report before it is rendered.
    input->hook(callbacks, source.sampleRate());
    tools::FileReport report = session.analyse(source, id, tools::FeedOptions{}, callbacks, settings);
    input->finish(report, raw);
    return {200, tools::renderReports(tools::OutputFormat::Json, {report})};
  } catch (const tools::InputError& e) {
    // Handlers are tried in order, so this one stays first: an InputError is the upload's doing
    // and answers 422, while the other exceptions below answer 500.
    return {422, errorBody(std::string("not audio the reader takes: ") + e.what())};
  } catch (const std::exception& e) {
    return {500, errorBody(std::string("the analysis failed: ") + e.what())};
  }
}

}  // namespace kestrawl::server
