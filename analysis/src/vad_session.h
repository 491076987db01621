// VadSession: kestrawl-vad's host side. It loads the SileroVAD extension once, through the host
// API alone, and runs one VAD node over each input, collecting the speech segments.
//
// Main idea: per input, a new node (a NodeLane) is created with the session's settings (so sample
// indices start at 0 for every input), announced a mono bus at the input's rate, and fed buffers
// of `blockMs` like a live host. With eachChannel there is one such node per channel, fed in the
// same pass, buffer by buffer in channel order. At the end of the input each node's action
// "endOfStream" analyses what its resampler still holds and the last partial frame (completed
// with silence), and closes a segment still open: at the end of the audio, marked closedAtEnd,
// when speech runs into it. The end of the audio, in 16 kHz samples, is round(frames * 16000 /
// rate), as the node counts it.
//
// Sample indices: the node's events carry signed 32-bit indices; the session widens them to 64
// bits next to its own count of samples fed, so an input longer than 2^31 samples at 16 kHz
// (37 hours) still yields increasing indices. speechStarted carries the start that the segment's
// speechEnded will carry.
//
// Errors: NodeError when the node refuses the settings or the model for this input (its rate can
// pick another branch of the network, so the next input may do well); InputError
// (audio_source.h) for a problem with one input.
//
// Threads: [main thread]; the node's events run on it, inside consume. analyse() may also run on
// several threads at once (kestrawl-vad -j), one input each: the nodes are created and destroyed
// one at a time, under the session's lock, and each is fed on its own thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio_source.h"
#include "node_source.h"

namespace kestrawl {
class Node;
class NodeFactory;
}  // namespace kestrawl

namespace kestrawl::tools {

class NodeLane;

class NodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The node refused the model file it was given (not a Silero network, unreadable, ...).
class ModelError : public NodeError {
 public:
  using NodeError::NodeError;
};

inline constexpr std::uint32_t kVadRate = 16000;
inline constexpr double kDefaultMaxSpeechDurationS = 30.0;

// The node's configuration and model, as the command line gives them.
struct VadSettings {
  int frameSize = 512;
  double threshold = 0.5;
  int minSilenceDurationMs = 100;
  int speechPadMs = 0;
  // The node's "analysisRate": 16000 or 8000; 0 picks it by the input's rate, 8000 for inputs at
  // 8 kHz or below, 16000 otherwise. A report holds the rate chosen.
  int analysisRate = 16000;
  bool analysisRateGiven = false;    // chosen on the command line: the json output shows it
  std::string modelPath;             // empty: the network embedded in the extension
  std::string modelName;             // as the reports name it: "v5", "v6" or the file given
  double maxSpeechDurationS = 30.0;  // the node's "maxSpeechDurationS": longer speech is split
};

// The analysis rate `settings` choose for an input at `inputRate`.
int analysisRateFor(const VadSettings& settings, std::uint32_t inputRate);

// One speech segment in 16 kHz samples, end one past the last sample.
struct Segment {
  std::int64_t startSample = 0;
  std::int64_t endSample = 0;
  bool closedAtEnd = false;
  int channel = -1;  // the input channel (0-based) with FeedOptions::eachChannel; -1: the mix
  // The segment goes on from the one before it on its channel, which the segment limit
  // (maxSpeechDurationS) cut at a pause: the node reported no speechStarted for it.
  bool continued = false;
  // With eachChannel, the places (from 0) of the segment's speechStarted and speechEnded among
  // the live events of every channel of the input, as the jsonl output writes them; -1: none
  // (no speechStarted for a continued segment) or not recorded.
  int startedOrder = -1;
  int endedOrder = -1;
  // The segment limit made the end (the node's "cutByLimit"): the segment edits never merge the
  // next segment into this one.
  bool cutByLimit = false;
  bool operator==(const Segment&) const = default;
};

struct FileReport {
  std::string file;
  std::uint32_t sampleRate = 0;
  std::uint32_t channels = 0;
  std::int64_t frames = 0;      // at the input rate
  std::int64_t samples16k = 0;  // round(frames * 16000 / sampleRate)
  VadSettings settings;
  bool perChannel = false;        // each channel analysed apart: every segment names its channel
  std::vector<Segment> segments;  // by start (then channel)
  bool interrupted = false;       // a stop request ended the input before its end
  std::string shortfall;          // what the input lacks against its header (AudioSource::shortfall)
  // Empty when the results cover the whole input; otherwise why not: "interrupted" (a stop
  // request), "truncated" (fewer frames than the header promised), "read error".
  std::string incomplete;
  // Side outputs of this input (--plot, --write-speech, ...) that could not be written; the
  // segments above stay valid.
  std::vector<std::string> outputErrors;
  std::string error;  // not empty: the input could not be analysed, and nothing above but
                      // `file` holds

  double durationSeconds() const { return sampleRate ? static_cast<double>(frames) / sampleRate : 0.0; }
};

struct FeedOptions {
  double blockMs = 10.0;
  std::optional<std::uint32_t> channel;  // none: the average of all channels
  // One node per channel, fed in the same pass; `channel` is then ignored.
  bool eachChannel = false;
  // Asked before each read: true ends the input there (a stop signal).
  std::function<bool()> stopRequested;
};

// Called as the nodes report, on the calling thread of analyse(). `channel` is the lane's input
// channel with FeedOptions::eachChannel, otherwise -1.
struct SessionCallbacks {
  std::function<void(std::int64_t estimatedStart, int channel)> speechStarted;
  std::function<void(const Segment&)> speechEnded;
  std::function<void(std::int64_t framesRead)> progress;
  // Set: the nodes are asked for their per-frame probabilities ("speechProbabilityEvents"), and
  // this gets each analysed frame of the real audio: its index, its first 16 kHz sample, its
  // probability.
  std::function<void(std::int64_t frame, std::int64_t frameStart, float probability, int channel)> speechProbability;
  // The mono audio as it goes to a node, at the input rate (the closing silence excluded).
  std::function<void(const float* samples, std::size_t frames, int channel)> audio;
  // After each read of the input has gone to the nodes, once per lane: for a caller that holds
  // segments, to ask the lane how far its node has decided (NodeLane::earliestNextStart).
  std::function<void(NodeLane& lane, int channel)> afterRead;
};

class VadSession : public NodeSource {
 public:
  static constexpr const char* kEntryPoint = "kestrawl::extensions::silerovad::SileroVADExtension::load";
  static constexpr const char* kExtensionName = "SileroVAD";
  static constexpr const char* kNodeType = "VAD";

  // Loads the extension library at `extensionPath`; std::runtime_error with the loader's reason.
  VadSession(const std::string& extensionPath, VadSettings settings);
  ~VadSession() override;

  // Nodes for lanes of this session's kind (NodeSource); the first keeps the network loaded.
  std::unique_ptr<Node> createNode(const VadSettings& settings, bool probabilities) override;
  void destroyNode(Node* node) noexcept override;

  // Runs a new node over `source` to its end. The network is loaded for the first input only:
  // the next input's node shares it.
  FileReport analyse(AudioSource& source, const std::string& file, const FeedOptions& options,
                     const SessionCallbacks& callbacks = {});
  // The same with `settings` in place of the session's own: one session serves inputs that ask
  // for different settings (the server's requests), its network loaded once for all.
  FileReport analyse(AudioSource& source, const std::string& file, const FeedOptions& options,
                     const SessionCallbacks& callbacks, const VadSettings& settings);

  // `value` is a node index modulo 2^32; the answer is the 64-bit index congruent to it that lies
  // nearest to `near`.
  static std::int64_t widenSampleIndex(std::int64_t value, std::int64_t near);
  // round(frames * 16000 / rate).
  static std::int64_t toVadSamples(std::int64_t frames, std::uint32_t rate);

 private:
  VadSettings settings_;
  std::shared_ptr<NodeFactory> factory_;
  std::mutex nodesMutex_;  // creating and destroying nodes
  // An idle node made with the first input's and kept for the session: nodes that load the same
  // model share one network, so it stays loaded between inputs and is loaded once for all.
  std::unique_ptr<Node> networkHolder_;
};

// The extension next to the running program: <dir of /proc/self/exe>/../lib/libKestrawlSileroVAD.so.
std::string defaultExtensionPath();

}  // namespace kestrawl::tools
