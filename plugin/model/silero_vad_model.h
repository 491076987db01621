// SileroVADModel: the Silero VAD network with its recurrent state and context, and the speech
// segmentation it drives, one frame at a time.
//
// Main idea: a frame is `windowSize` samples at `sampleRate` (16000, or 8000 for the network's
// telephone branch). It is analysed as consecutive network steps of 512 samples at 16 kHz (256
// at 8 kHz: the only length the network takes), each preceded by the context: the last 64
// samples (32 at 8 kHz) before it, zeros before the first frame. The recurrent state and the
// context carry across steps and frames. The frame's speech probability is the largest of its
// steps' probabilities (speech anywhere in the frame counts); one segmentation step per frame
// turns it into a VADStepResult. Every sample count and index here is at `sampleRate`.
//
// Tensors: "input" float {1, 576} at 16 kHz ({1, 288} at 8 kHz), this object's `modelInput` read
// in place; "state" float {2, 1, 128}, owned by the model instance and refreshed from "stateN"
// after every prediction; "sr" int64 scalar, `srInput` read in place (the sample rate, which
// chooses the network's branch); "output" float, element 0 the probability.
//
// Reloading: loadModel switches to another network file; the sample counter, the context and the
// segmentation state carry on. A network is accepted only if it runs with this model's tensors:
// loading is followed by one trial frame through the new network (silence, on the loading
// thread), so a file that loads but cannot run these shapes (another hidden size, say) is
// refused with the reason. A failed reload changes nothing: the old network keeps running and
// getModelPath still names it. For reloading while another thread streams, prepareModel does the
// loading and the trial on the calling thread and adoptModel switches it in between two frames.
//
// Networks are shared: every model (every node) that loads the same bytes uses one copy of the
// network in the process (model_instance.h); this object holds only its stream's state.
//
// Threads: one thread at a time, except prepareModel. process, adoptModel, setThreshold and
// setMinSilenceDurationMs run on the thread that streams audio ([audio thread]); prepareModel is
// [any thread] and may run while process runs; everything else [main thread] when no frame is
// being processed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kestrawl/extensions/onnx/model_instance.h"
#include "speech_segmenter.h"
#include "vad_step_result.h"

namespace kestrawl::extensions::silerovad {

class SileroVADModel {
 public:
  // A network loaded and checked, with its path, ready to be switched in by adoptModel.
  struct PreparedModel {
    onnx::ModelInstance::NetworkPtr network;
    std::string path;
  };

  // Which executor and kernels run the network (model_instance.h); the defaults let the library
  // choose.
  struct Inference {
    onnx::ModelInstance::Executor executor = onnx::ModelInstance::Executor::Automatic;
    onnx::ModelInstance::KernelSet kernels = onnx::ModelInstance::KernelSet::Automatic;
  };

  // [main thread] Builds the model from ONNX bytes in memory. Durations in milliseconds;
  // `frameDurationMs` × sampleRate / 1000 is the frame length. Throws what loading the network
  // throws, or the reason it cannot run a frame.
  SileroVADModel(int sampleRate, int frameDurationMs, float threshold, int minSilenceDurationMs, int speechPadMs,
                 const char* modelData, int modelDataSize);
  SileroVADModel(int sampleRate, int frameDurationMs, float threshold, int minSilenceDurationMs, int speechPadMs,
                 const char* modelData, int modelDataSize, const Inference& inference);
  // The same with another segment limit than 30 s (the node's "maxSpeechDurationS").
  SileroVADModel(int sampleRate, int frameDurationMs, float threshold, int minSilenceDurationMs, int speechPadMs,
                 const char* modelData, int modelDataSize, const Inference& inference, float maxSpeechDurationSeconds);
  SileroVADModel(const SileroVADModel&) = delete;
  SileroVADModel& operator=(const SileroVADModel&) = delete;

  // [audio thread] Analyses one frame of `windowSize` samples (a shorter frame is completed with
  // zeros, a longer one is cut). A failed prediction throws and leaves the sample counter, the
  // context and the segmentation state as they were.
  VADStepResult process(const std::vector<float>& frame);

  // [audio thread] The stream ended at counter value `audioEnd` (the end of its real audio, at
  // most getProcessedSamples()): closes the segment still open (SpeechSegmenter::endStream) and
  // gives the next frame the recurrent state and context of a new stream (zeros). The sample
  // counter goes on. No allocation.
  VADStepResult endStream(std::uint32_t audioEnd);

  // [main thread] Reloads the network from an ONNX file; on failure nothing changes and the
  // error leaves.
  void loadModel(const std::string& path);
  // [any thread] Loads the network at `path` and runs one trial frame through it, without
  // touching the running one.
  PreparedModel prepareModel(const std::string& path) const;
  // [audio thread] Switches `prepared` in (a pointer exchange, no allocation); `prepared` then
  // holds the previous network and path, to be released on another thread.
  void adoptModel(PreparedModel& prepared) noexcept;

  // Path of the file the running network came from; empty for the bytes given at construction.
  const std::string& getModelPath() const { return sourcePath; }

  void setThreshold(float threshold) { segmenter.setThreshold(threshold); }
  void setMinSilenceDurationMs(int ms) { segmenter.setMinSilenceDurationMs(ms); }

  const SpeechSegmenter& getSegmenter() const { return segmenter; }
  const std::vector<float>& getContext() const { return context; }
  const std::vector<float>& getModelInput() const { return modelInput; }
  std::uint32_t getProcessedSamples() const { return processedSamples; }
  float getSpeechProbability() const { return speechProbability; }
  std::int64_t getWindowSize() const { return windowSize; }
  std::int64_t getInputSize() const { return inputSize; }
  std::int64_t getNetworkStepSize() const { return networkStepSize; }
  std::int32_t getContextSize() const { return contextSize; }
  std::int64_t getSampleRate() const { return sampleRate; }

  // The model instance that runs the network, for inspection (which executor runs it) and for
  // tests that reach past this class; its declarations are this object's, do not change them.
  // [main thread] when no frame is being processed.
  const onnx::ModelInstance& getModelInstance() const { return instance; }
  onnx::ModelInstance& getModelInstance() { return instance; }

 private:
  void configure(int sampleRate, int frameDurationMs, float threshold, int minSilenceDurationMs, int speechPadMs,
                 int minSpeechDurationMs, float maxSpeechDurationSeconds);
  // The values of one trial step of silence, as a frame would run it.
  std::vector<onnx::ModelInstance::TrialInput> trialSilence() const;

  onnx::ModelInstance instance;
  std::string sourcePath;
  std::int32_t contextSize = 64;  // 64 at 16 kHz, 32 at 8 kHz
  std::vector<float> context;
  std::int64_t windowSize = 0;       // samples per frame
  std::int64_t networkStepSize = 0;  // new samples per network input (512 at 16 kHz)
  std::int64_t inputSize = 0;        // contextSize + networkStepSize: one network input
  std::int32_t samplesPerMs = 0;
  std::int64_t sampleRate = 0;
  std::uint32_t processedSamples = 0;
  std::int32_t stateSize = 256;
  std::vector<std::int64_t> stateShape{2, 1, 128};
  std::vector<std::int64_t> srInput;
  std::vector<float> modelInput;  // bound by reference as "input" once; its address never changes
  float speechProbability = 0.0f;
  SpeechSegmenter segmenter;
};

}  // namespace kestrawl::extensions::silerovad
