// SileroVADNode: a sink node that reports where speech starts and ends in its mono input.
//
// Main idea: the node brings its input to 16 kHz and cuts it into frames of `frameSize` samples
// (512, 1024 or 1536) with an AudioGraphResampler, runs the Silero VAD network on each frame and
// turns the probabilities into speech segments. Sample indices are int, at 16 kHz, counted from 0
// at the node's construction; an end is one past the last sample.
//   - "speechStarted" {"start"}: a segment opened; "start" is the index its "speechEnded" will
//     carry as "start".
//   - "speechEnded" {"start", "end", "closedAtEnd", "cutByLimit"}: a segment closed;
//     "closedAtEnd" (bool) is true only for a segment that endOfStream closed at the end of the
//     audio, because it was still running there; "cutByLimit" (bool) is true when the segment
//     limit ("maxSpeechDurationS") made the end: the speech did not pause there for the minimum
//     silence, and it may go on from a pause inside the segment with no speechStarted (the next
//     speechEnded then carries that pause's end as its start).
//   - "speechProbability" (only with the configuration key "speechProbabilityEvents" true): one
//     per analysed frame, a KWAny holding the frame's float probability, in frame order; the n-th
//     since construction covers samples [n × frameSize, (n + 1) × frameSize). It comes before the
//     frame's speechStarted or speechEnded.
// The optional callbacks onSpeechStarted(previousStart, start), onSpeechEnded(start, end) and
// onSpeechProbability(frameStart, probability) run just before the matching events, on the same
// thread; the events are built from the callbacks' arguments after they return.
//
// Usual scenarios:
//   - a live host: consume() per buffer; speechStarted and speechEnded follow as the audio goes.
//   - a file or a stream that ends: consume() to the last buffer, then callAction("endOfStream")
//     (or endOfStream()): the audio the resampler still holds and the last partial frame
//     (completed with silence) are analysed, and a segment still open is closed. Then the next
//     stream can follow on the same node.
//
// Configuration at creation (ascending key order, as the map holds them): "analysisRate" (16000),
// "frameSize" (512), "maxSpeechDurationS" (30), "minSilenceDurationMs" (100), "speechPadMs" (0),
// "speechProbabilityEvents" (false), "threshold" (0.5); other keys are logged and ignored.
//   - "maxSpeechDurationS": the longest segment in seconds, 1 to 3600 (anything else is refused);
//     speech that runs longer is cut as at the default 30 s (the segmenter's maxSpeechSamples is
//     sampleRate × this − a frame − 2 × padding). Without the key the node is exactly as before.
//   - "analysisRate": 16000, or 8000 to analyse with the network's 8 kHz branch (telephone
//     audio): the input is brought to 8 kHz instead, each frame has frameSize / 2 samples (the
//     same duration) with 32 samples of context, and the network is fed sr = 8000. Event indices
//     stay in the 16 kHz timeline (an 8 kHz index × 2), and the durations keep their meaning in
//     milliseconds. Any other value is refused: "SileroVAD does not support analysis rate: N". Values afterwards:
//     "threshold",
// "minSilenceDurationMs", "modelFilePath"; actions "loadModel" {"modelPath"} (does what setting
// "modelFilePath" does) and "endOfStream" (no parameters; answers an empty KWAny).
// Read-only value "earliestNextStart" (int, a 16 kHz index like the events'): no speechEnded still
// to come carries a start before it. It is the start of the segment open now (also one that goes
// on after the segment limit cut the one before it, which had no speechStarted), or, with none
// open, the end of the audio analysed so far (the first sample of the next frame). A host that
// pads and merges segments knows from it when a segment it holds can no longer change; the count
// of samples fed overstates it by what the resampler and the partial frame hold. It never goes
// back (the counter's wrap aside), and reflects the last frame analysed, also from within a
// listener of that frame's events. The bound holds for reads between two calls that feed the node
// and inside its listeners; a read on another thread during a call may already reflect a frame
// whose events are still being sent.
//
// Limits (configuration and setValue alike; a refused value throws std::runtime_error naming it
// and changes nothing: fields, model, getValue answers):
//   - "threshold": any finite float. NaN and ±infinity are refused. Values outside [0, 1] are
//     taken as given: above 1 no frame is speech, so nothing is ever detected. A frame is
//     silence below threshold - 0.15 (the hysteresis), floored at 0.01 so that a threshold under
//     0.16 still ends speech, and never above the threshold itself; at or below 0 every frame is
//     speech.
//   - "minSilenceDurationMs": 0 to 268435455 (kMaxMinSilenceDurationMs), so that its count of 16
//     kHz samples fits the segmenter's unsigned 32 bits.
//   - "speechPadMs": 0 to maxSpeechPadMs(frameSize) (14983 for 512-sample frames), so that the
//     30 s segment limit, less a frame and twice the padding, stays positive.
//
// End of stream (endOfStream): the resampler's held samples are pushed through and the last
// frame is completed with silence; events of those frames are emitted as usual, except that an
// end past the real audio is put at the end of the audio (closedAtEnd true) and a segment that
// only the padding opened is not reported. A segment still open is then closed where more silence
// would have closed it: at the start of the silence already running in it (closedAtEnd false)
// when its speech before that is longer than the minimum speech (250 ms); otherwise at the end of
// the audio (closedAtEnd true). The end of the audio is the input frames consume() took in this
// stream, at their rate, brought to 16 kHz and rounded to the nearest sample (plus the frames
// handed to processFrame directly). Afterwards the network's recurrent state and context are
// those of a new node and no segment is open. The timeline goes on after the padded last frame:
// the next stream's first sample has the index the counter has reached, so indices never go
// back, and the frames of a stream are the same as on a new node.
//
// Threads:
//   - constructor, destructor, setBusFormat(s), assigning the callbacks: [main thread], while no
//     audio flows;
//   - consume, processFrame, endOfStream (and callAction("endOfStream")): [audio thread], one at
//     a time; events, callbacks and the latency log line run there;
//   - setValue, getValue, callAction (but "endOfStream") and the setters and getters behind them:
//     [any thread], also while consume runs.
//
// The audio thread's budget: consume, processFrame and endOfStream, with the events and callbacks
// they run, allocate nothing, free nothing, take no lock and make no system call, over the
// node's whole life (plugin/tests/test_audio_thread_realtime.cpp holds them to it at every rate
// of the resampler's table): setBusFormat has the resampler build the announced rate's filter and
// buffers on the main thread; event names and payloads are built at construction and reused
// (ReusablePayload: a listener that keeps a payload makes the next one be copied, at its cost);
// a reload is loaded and tried on the value call's thread, swapped in with a pointer exchange
// and the old network freed by the next value call. What stays outside: the latency line, which
// goes to the host's log sink (kestrawl::Logger: the sink's cost is the host's); what listeners
// and callbacks do themselves; and a first buffer at a rate setBusFormat did not announce (or
// outside the resampler's table, through soxr), whose filter is then built on the audio thread.
//
// How value calls stay off the audio thread's back: value calls are serialised among themselves
// by a mutex that the audio thread never takes. A new threshold or minimum silence is stored in
// an atomic and flagged; the audio thread hands it to the model at the next frame boundary. A new
// model file is checked and fully loaded on the calling thread, then left in a one-slot mailbox
// (an atomic pointer); the audio thread switches it in between two frames with a pointer exchange
// and leaves the old network in a second slot, which the next value call (or the destructor)
// destroys. So a frame runs entirely on one network, the audio thread never waits for file I/O,
// parsing or a lock (the network's ONNX Runtime side, where one is needed, is made by the
// reload's trial frame), and a reload that fails changes nothing: the error leaves the value call and
// the running network, its path and the audio flow are untouched. getValue answers the value
// last set, even before the audio thread has picked it up.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kestrawl/audio_graph_resampler.h"
#include "kestrawl/extensions/onnx/onnx_ml_sink_node.h"
#include "silero_vad_model.h"

namespace kestrawl::extensions::silerovad {

class SileroVADNode : public onnx::OnnxMLSinkNode {
 public:
  // Called with two fields of the step result; the node builds the event from them after the
  // callback returns.
  using SpeechCallback = std::function<void(int&, int&)>;
  // Called for every analysed frame with its first 16 kHz sample index and its probability.
  using ProbabilityCallback = std::function<void(int frameStart, float probability)>;

  static constexpr unsigned int kMaxMinSilenceDurationMs = 268435455;  // × 16 < 2^32

  // [main thread] Builds a ready node from its configuration. std::runtime_error "SileroVAD does
  // not support frame size: N" for a frame size other than 512, 1024 or 1536; unknown keys are
  // logged and ignored; any other failure (a value the conversion refuses, the model) passes out.
  explicit SileroVADNode(const KWAnyMap& config);
  ~SileroVADNode() override;
  SileroVADNode(const SileroVADNode&) = delete;
  SileroVADNode& operator=(const SileroVADNode&) = delete;

  // [any thread]
  Result<void> setValue(const std::string& name, const KWAny& value) override;
  Result<KWAny> getValue(const std::string& name) override;
  Result<KWAny> callAction(const std::string& name, const KWAnyMap& parameters) override;

  // [main thread] True for one channel, and the resampler is made ready for the format's rate
  // (AudioGraphResampler::prepare); otherwise an error line and false.
  bool setBusFormat(const AudioBusFormat& format) override;
  using SingleBusAudioSinkNode::consume;
  // [audio thread] Hands the bus's buffer, uncopied, to the resampler; answers its result.
  bool consume(AudioBus& input) override;
  // [audio thread] One 16 kHz mono frame of `frameSize` samples.
  void processFrame(AudioBuffer<float>& frame) override;

  // [audio thread] The stream ended (see the header comment); the same as
  // callAction("endOfStream"). What a listener or callback throws leaves it; calling it again
  // then finishes the stream.
  void endOfStream();

  static bool isSupportedFrameSize(unsigned int frameSize);
  static bool isSupportedAnalysisRate(unsigned int rate);  // 16000 or 8000
  // The largest "speechPadMs" for `frameSize` (in 16 kHz samples) at `analysisRate` and the
  // segment limit: the limit less a frame, over two paddings; (30 s × 16000 − frameSize − 1) / 32
  // at 16 kHz and the default 30 s.
  static unsigned int maxSpeechPadMs(unsigned int frameSize, unsigned int analysisRate = 16000,
                                     float maxSpeechSeconds = kDefaultMaxSpeechDurationS);
  static constexpr float kDefaultMaxSpeechDurationS = 30.0f;
  static constexpr float kMinMaxSpeechDurationS = 1.0f;
  static constexpr float kMaxMaxSpeechDurationS = 3600.0f;

  // [any thread] Checks that something exists at `path`, loads the network from it on this
  // thread and has the audio thread switch to it at the next frame.
  void setModelFilePath(const std::string& path);
  // [any thread] The path last set; empty while the embedded network runs.
  std::string getModelFilePath() const;
  // [any thread] The value "earliestNextStart" (header comment), as the last frame left it.
  int getEarliestNextStart() const { return earliestNextStart.load(std::memory_order_relaxed); }
  // [any thread] std::runtime_error above kMaxMinSilenceDurationMs, nothing changed.
  void setMinSilenceDurationMs(unsigned int ms);
  unsigned int getMinSilenceDurationMs() const;
  // [any thread] std::runtime_error for NaN or ±infinity, nothing changed.
  void setThreshold(float threshold);
  float getThreshold() const;
  // The analysis rate: 16000, or 8000 with "analysisRate" 8000.
  unsigned int getSampleRate() const { return sampleRate; }
  // Samples per analysis frame at the analysis rate: frameSize, or frameSize / 2 at 8 kHz.
  unsigned int getAnalysisFrameSize() const { return analysisFrameSize; }
  unsigned int getFrameSize() const { return frameSize; }
  unsigned int getFrameDurationMs() const { return frameDurationMs; }
  unsigned int getSpeechPadMs() const { return speechPadMs; }
  bool hasSpeechProbabilityEvents() const { return speechProbabilityEvents; }

  // [audio thread] The node's model and frame buffer, for inspection between frames.
  const SileroVADModel& getModel() const { return *model; }
  const std::vector<float>& getFrameBuffer() const { return frameBuffer; }

  SpeechCallback onSpeechStarted;
  SpeechCallback onSpeechEnded;
  ProbabilityCallback onSpeechProbability;

 private:
  void applyPendingChanges() noexcept;
  // [audio thread] After each frame and at the end of a stream: "earliestNextStart" for any thread.
  void publishEarliestNextStart() noexcept;
  void releaseRetiredModel();
  void emitSpeechEnded(VADStepResult& result, bool closedAtEnd);
  // The 16 kHz samples of real audio in the current stream so far.
  std::uint64_t streamSamples() const;
  // Whether `index` lies at or after the end of the stream being ended.
  bool pastStreamEnd(std::int32_t index) const;
  void startStream();
  // A model index (at the analysis rate) in the 16 kHz timeline of the events.
  std::int32_t toTimeline(std::int32_t index) const;

  std::uint32_t sampleRate = 16000;
  std::uint32_t frameDurationMs = 32;
  std::uint32_t frameSize = 512;
  std::uint32_t analysisFrameSize = 512;  // frameSize at the analysis rate
  std::uint32_t timelineScale = 1;        // 16 kHz samples per analysis sample
  std::atomic<float> threshold{0.5f};
  std::atomic<std::uint32_t> minSilenceDurationMs{100};
  std::uint32_t speechPadMs = 0;
  float maxSpeechDurationS = kDefaultMaxSpeechDurationS;  // the segment limit, fixed at creation
  bool speechProbabilityEvents = false;
  std::unique_ptr<SileroVADModel> model;
  std::vector<float> frameBuffer;
  std::unique_ptr<AudioGraphResampler> resampler;
  // The events' names and payloads, built once: emitEvent takes a std::string (the per-frame
  // event's name is too long to be built without an allocation), and a payload map reused under
  // the same keys builds nothing per event (ReusablePayload, any.h).
  const std::string speechProbabilityEvent{"speechProbability"};
  const std::string speechStartedEvent{"speechStarted"};
  const std::string speechEndedEvent{"speechEnded"};
  ReusablePayload startedPayload{KWAnyMap{{"start", KWAny(0)}}};
  ReusablePayload endedPayload{
      KWAnyMap{{"start", KWAny(0)}, {"end", KWAny(0)}, {"closedAtEnd", KWAny(false)}, {"cutByLimit", KWAny(false)}}};

  // The stream being fed, for endOfStream. [audio thread] Input frames are counted per rate
  // (a rate change folds the count so far into 16 kHz samples).
  std::uint32_t streamOrigin = 0;          // the counter when the stream began
  std::uint64_t streamEarlierSamples = 0;  // 16 kHz samples of the input at earlier rates
  std::uint64_t streamRateFrames = 0;      // input frames at streamRate
  std::uint32_t streamRate = 0;
  std::uint64_t streamDirectSamples = 0;  // frames handed to processFrame, not by the resampler
  bool resamplerDelivering = false;
  bool endingStream = false;
  std::uint32_t streamEnd = 0;  // while endingStream: the end of the real audio

  // Hand-over from value calls to the audio thread (see the header comment).
  mutable std::mutex controlMutex;  // value calls only
  std::string modelFilePath;        // guarded by controlMutex
  std::atomic<bool> parametersChanged{false};
  std::atomic<SileroVADModel::PreparedModel*> pendingModel{nullptr};  // value call → audio
  std::atomic<SileroVADModel::PreparedModel*> retiredModel{nullptr};  // audio → value call
  std::atomic<std::int32_t> earliestNextStart{0};                     // audio → any thread
};

}  // namespace kestrawl::extensions::silerovad
