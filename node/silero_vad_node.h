// SileroVADNode: a sink node that reports where speech starts and ends in its mono input.
//
// Main idea: the node brings its input to 16 kHz and cuts it into frames of `frameSize` samples
// (512, 1024 or 1536) with an AudioGraphResampler, runs the Silero VAD network on each frame and
// turns the probabilities into speech segments. A segment opening emits "speechStarted" (no data);
// a segment closing emits "speechEnded" with {"start", "end"}: int sample indices at 16 kHz,
// counted from 0 at the node's construction, the end one past the last sample. The optional
// callbacks onSpeechStarted(previousStart, start) and onSpeechEnded(start, end) run just before
// the events, on the same thread.
//
// Configuration at creation: "frameSize" (512), "threshold" (0.5), "minSilenceDurationMs" (100),
// "speechPadMs" (0). Values afterwards: "threshold", "minSilenceDurationMs", "modelFilePath"; the
// action "loadModel" {"modelPath"} does what setting "modelFilePath" does.
//
// Threads:
//   - constructor, destructor, setBusFormat(s), assigning the callbacks: [main thread], while no
//     audio flows;
//   - consume, processFrame: [audio thread], one at a time; events, callbacks and the latency log
//     line run there;
//   - setValue, getValue, callAction and the setters and getters behind them: [any thread], also
//     while consume runs.
//
// How value calls stay off the audio thread's back: value calls are serialised among themselves
// by a mutex that the audio thread never takes. A new threshold or minimum silence is stored in
// an atomic and flagged; the audio thread hands it to the model at the next frame boundary. A new
// model file is checked and fully loaded on the calling thread, then left in a one-slot mailbox
// (an atomic pointer); the audio thread switches it in between two frames with a pointer exchange
// and leaves the old network in a second slot, which the next value call (or the destructor)
// destroys. So a frame runs entirely on one network, the audio thread never waits for file I/O,
// parsing or a lock, and a reload that fails changes nothing: the error leaves the value call and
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

  // [main thread] True for one channel; otherwise an error line and false.
  bool setBusFormat(const AudioBusFormat& format) override;
  using SingleBusAudioSinkNode::consume;
  // [audio thread] Hands the bus's buffer, uncopied, to the resampler; answers its result.
  bool consume(AudioBus& input) override;
  // [audio thread] One 16 kHz mono frame of `frameSize` samples.
  void processFrame(AudioBuffer<float>& frame) override;

  static bool isSupportedFrameSize(unsigned int frameSize);

  // [any thread] Checks that something exists at `path`, loads the network from it on this
  // thread and has the audio thread switch to it at the next frame.
  void setModelFilePath(const std::string& path);
  // [any thread] The path last set; empty while the embedded network runs.
  std::string getModelFilePath() const;
  void setMinSilenceDurationMs(unsigned int ms);
  unsigned int getMinSilenceDurationMs() const;
  void setThreshold(float threshold);
  float getThreshold() const;
  unsigned int getSampleRate() const { return sampleRate; }
  unsigned int getFrameSize() const { return frameSize; }
  unsigned int getFrameDurationMs() const { return frameDurationMs; }
  unsigned int getSpeechPadMs() const { return speechPadMs; }

  // [audio thread] The node's model and frame buffer, for inspection between frames.
  const SileroVADModel& getModel() const { return *model; }
  const std::vector<float>& getFrameBuffer() const { return frameBuffer; }

  SpeechCallback onSpeechStarted;
  SpeechCallback onSpeechEnded;

 private:
  void applyPendingChanges() noexcept;
  void releaseRetiredModel();

  std::uint32_t sampleRate = 16000;
  std::uint32_t frameDurationMs = 32;
  std::uint32_t frameSize = 512;
  std::atomic<float> threshold{0.5f};
  std::atomic<std::uint32_t> minSilenceDurationMs{100};
  std::uint32_t speechPadMs = 0;
  std::unique_ptr<SileroVADModel> model;
  std::vector<float> frameBuffer;
  std::unique_ptr<AudioGraphResampler> resampler;
  // The "speechStarted" payload, an empty map built once: copies of a KWAny share their map, so
  // emitting it allocates nothing.
  const KWAny speechStartedData{KWAnyMap{}};

  // Hand-over from value calls to the audio thread (see the header comment).
  mutable std::mutex controlMutex;         // value calls only
  std::string modelFilePath;               // guarded by controlMutex
  std::atomic<bool> parametersChanged{false};
  std::atomic<SileroVADModel::PreparedModel*> pendingModel{nullptr};   // value call → audio
  std::atomic<SileroVADModel::PreparedModel*> retiredModel{nullptr};   // audio → value call
};

}  // namespace kestrawl::extensions::silerovad
