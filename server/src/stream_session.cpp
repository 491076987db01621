/*
 * Bytes pass through decoder_ into float samples, the samples through stream_ into events and
 * probabilities, and both leave as JSON lines appended to the caller's vector. audio() and
 * control() may come in any order until finish(), which control() also calls when a message asks
 * for the end. From then on finished_ makes all three answer Ended without touching the stream.
 * The counters gathered by audio() and render() become the totals of the end line.
 */
#include "stream_session.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <exception>

#include "control_message.h"
#include "output_format.h"

namespace kestrawl::server {

namespace {

// A line of the CLI's renderer, without its newline: a text message is one line.
std::string message(std::string line) {
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

// Seconds rounded to the millisecond, from a count at the analysis rate and not at the stream's:
// 24010 samples at 16 kHz are 1.500625 s, written as 1.501.
double roundedSeconds(std::int64_t samples16k) {
  return std::round(static_cast<double>(samples16k) / tools::kVadRate * 1000.0) / 1000.0;
}

}  // namespace

StreamSession::StreamSession(tools::NodeSource& source, const StreamRequest& request, std::string id)
    : id_(std::move(id)),
      rate_(request.rate),
      channels_(request.channels),
      probabilities_(request.probabilities),
      frameSize_(request.options.node.frameSize),
      decoder_(request.format, request.channels),
      stream_(source, request.rate, request.options) {}

StreamSession::~StreamSession() = default;

void StreamSession::render(const std::vector<tools::LaneEvent>& events, std::vector<std::string>& lines) {
  for (const tools::LaneEvent& event : events) {
    if (event.started) {
      open_ = true;
      ++started_;
      lines.push_back(message(tools::renderSpeechStartedLine(id_, event.start, rate_)));
      continue;
    }
    tools::Segment segment{event.start, event.end, event.closedAtEnd, -1};
    // Read before open_ is cleared: an end directly after another end, with no start between,
    // finds open_ false and is marked continued.
    segment.continued = !open_;
    open_ = false;
    ++segments_;
    speechSamples_ += event.end - event.start;
    lines.push_back(message(tools::renderSpeechEndedLine(id_, segment, rate_)));
  }
}

void StreamSession::renderProbabilities(std::vector<std::string>& lines) {
  std::vector<float> values = stream_.takeProbabilities();
  if (values.empty()) return;
  nlohmann::ordered_json line{{"event", "probabilities"},
                              {"file", id_},
                              {"frame", probabilityFrames_},
                              {"frameSamples", frameSize_},
                              {"values", values}};
  // Advanced only after the line is built, so `frame` is the index of the line's first value:
  // lines of 3 and 2 values carry frames 0 and 3.
  probabilityFrames_ += static_cast<std::int64_t>(values.size());
  lines.push_back(line.dump());
}

StreamStatus StreamSession::audio(const std::uint8_t* data, std::size_t size, std::vector<float>& scratch,
                                  std::vector<std::string>& lines) noexcept {
  if (finished_) return StreamStatus::Ended;
  try {
    const std::size_t frames = decoder_.decode(data, size, scratch);
    // A message may complete no frame at all; the decoder keeps its bytes for the next one.
    if (frames == 0) return StreamStatus::Ok;
    framesTotal_ += static_cast<std::int64_t>(frames);
    const std::vector<tools::LaneEvent> events = stream_.push(scratch.data(), frames, channels_);
    if (probabilities_) renderProbabilities(lines);
    if (!events.empty()) render(events, lines);
    return StreamStatus::Ok;
  } catch (const std::exception& e) {
    failure_ = e.what();
    return StreamStatus::Failed;
  }
}

StreamStatus StreamSession::control(std::string_view text, std::vector<std::string>& lines) noexcept {
  if (finished_) return StreamStatus::Ended;
  try {
    const ControlMessage parsed = parseControlMessage(text);
    if (!parsed.valid) return StreamStatus::BadData;
    for (const ControlError& error : parsed.errors) lines.push_back(renderControlError(id_, error));
    // A value the stream refuses with invalid_argument becomes an error line and the message's
    // other settings still apply; any other std::exception reaches the outer catch and makes the
    // call answer Failed.
    const auto apply = [&](const char* parameter, const std::string& value, auto&& set) {
      try {
        set();
      } catch (const std::invalid_argument& e) {
        lines.push_back(renderControlError(id_, ControlError{parameter, value, e.what()}));
      }
    };
    if (parsed.threshold) {
      apply("threshold", nlohmann::json(*parsed.threshold).dump(),
            [&] { stream_.setThreshold(static_cast<float>(*parsed.threshold)); });
    }
    if (parsed.minSilenceMs) {
      apply("min_silence_ms", std::to_string(*parsed.minSilenceMs),
            [&] { stream_.setMinSilenceDurationMs(*parsed.minSilenceMs); });
    }
    // Last, so settings sent in the same message are in force when finish() ends the stream.
    if (parsed.end) return finish(lines) == StreamStatus::Failed ? StreamStatus::Failed : StreamStatus::Ended;
    return StreamStatus::Ok;
  } catch (const std::exception& e) {
    failure_ = e.what();
    return StreamStatus::Failed;
  }
}

StreamStatus StreamSession::finish(std::vector<std::string>& lines, const std::string& incomplete) noexcept {
  if (finished_) return StreamStatus::Ended;
  // Set before the work that can throw, so a finish() that fails is not run a second time.
  finished_ = true;
  try {
    render(stream_.end(), lines);
    nlohmann::ordered_json line{{"event", "end"}, {"file", id_}, {"complete", incomplete.empty()}};
    if (!incomplete.empty()) line["incomplete"] = incomplete;
    line["sampleRate"] = rate_;
    line["channels"] = channels_;
    line["frames"] = framesTotal_;
    // Counted in input frames at the stream's own rate, unlike `speech` below: 12000 frames at
    // 8000 Hz give 1.5.
    line["duration"] = std::round(static_cast<double>(framesTotal_) / rate_ * 1000.0) / 1000.0;
    line["segments"] = segments_;
    line["speech"] = roundedSeconds(speechSamples_);
    if (decoder_.carriedBytes() > 0) line["droppedBytes"] = decoder_.carriedBytes();
    lines.push_back(line.dump());
    return StreamStatus::Ended;
  } catch (const std::exception& e) {
    failure_ = e.what();
    return StreamStatus::Failed;
  }
}

}  // namespace kestrawl::server
