// StreamSession: one live stream of kestrawl-vad-server apart from the network: the bytes of its
// binary messages in, the text lines it answers out.
//
// Main idea: a SpeechStream (analysis/src/speech_stream.h) over a node from the server's
// NodeSource, fed each message as it arrives, so an event leaves with the message that completed
// the frame deciding it. Events are rendered by the CLI's own jsonl functions (output_format.h),
// the `file` field holding the stream's id, so the lines are the CLI's `--format jsonl` lines for
// the same audio and options. finish() ends the node and adds the end line with the stream's
// totals.
//
// Errors: nothing here throws across the connection's loop. audio() and finish() answer Failed
// when the node refuses the audio or cannot end (the connection closes with 1011), control()
// answers BadData for text that is not a control message (1007); a refused value is an error line
// and the stream goes on.
//
// Memory: the decoded samples go to the caller's scratch buffer, which keeps its capacity; lines
// are made only for events, which are rare next to messages. Threads: one thread at a time (the connection's).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pcm_decoder.h"
#include "speech_stream.h"
#include "stream_query.h"

namespace kestrawl::tools {
class NodeSource;
}

namespace kestrawl::server {

enum class StreamStatus { Ok, Ended, BadData, Failed };

class StreamSession {
 public:
  // NodeError (vad_session.h) when the node refuses the settings: the caller answers before the
  // upgrade.
  StreamSession(tools::NodeSource& source, const StreamRequest& request, std::string id);
  ~StreamSession();
  StreamSession(const StreamSession&) = delete;
  StreamSession& operator=(const StreamSession&) = delete;

  // Lines are appended to `lines`, each one text message, without a newline. `scratch` holds the
  // decoded samples for the call: the worker's one buffer, shared by its streams, stays in the
  // core's cache where a buffer per stream would not.
  StreamStatus audio(const std::uint8_t* data, std::size_t size, std::vector<float>& scratch,
                     std::vector<std::string>& lines) noexcept;
  StreamStatus control(std::string_view text, std::vector<std::string>& lines) noexcept;
  // The node's last events and the end line; `incomplete` (empty: none) is why the stream stops
  // short, as the CLI's "interrupted". Later calls add nothing.
  StreamStatus finish(std::vector<std::string>& lines, const std::string& incomplete = {}) noexcept;

  const std::string& id() const { return id_; }
  bool finished() const { return finished_; }
  std::int64_t framesIn() const { return stream_.framesFed(); }
  const std::string& failure() const { return failure_; }
  // Analysis frames of the network the audio so far fills: 16 kHz samples / frameSize.
  std::int64_t analysisFrames() const { return tools::VadSession::toVadSamples(framesTotal_, rate_) / frameSize_; }
  std::int64_t startedEvents() const { return started_; }
  std::int64_t endedEvents() const { return segments_; }

 private:
  void render(const std::vector<tools::LaneEvent>& events, std::vector<std::string>& lines);
  void renderProbabilities(std::vector<std::string>& lines);

  std::string id_;
  std::uint32_t rate_;
  unsigned channels_;
  bool probabilities_;
  int frameSize_;
  PcmDecoder decoder_;
  tools::SpeechStream stream_;
  bool open_ = false;  // a speechStarted not yet ended: a speechEnded without one is "continued"
  bool finished_ = false;
  std::int64_t framesTotal_ = 0;  // input frames, kept past finish()
  std::int64_t started_ = 0;
  std::int64_t segments_ = 0;
  std::int64_t speechSamples_ = 0;  // 16 kHz
  std::int64_t probabilityFrames_ = 0;
  std::string failure_;
};

}  // namespace kestrawl::server
