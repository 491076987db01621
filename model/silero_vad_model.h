// SileroVADModel: the Silero VAD network with its recurrent state and 64-sample context, and the
// speech segmentation it drives, one frame at a time.
//
// Main idea: each frame of `windowSize` samples at `sampleRate` is analysed as consecutive
// network windows of 512 samples (at 16 kHz; the only length the network takes), each preceded
// by the 64 samples before it: the last 64 of the previous window, zeros before the first frame.
// The recurrent state and the context carry across windows and frames. The frame's speech
// probability is the largest of its windows' probabilities (speech anywhere in the frame
// counts); one segmentation step per frame turns it into a VADStepResult.
//
// Tensors: "input" float {1, 576}, this object's `modelInput` read in place; "state" float
// {2, 1, 128}, owned by the model instance and refreshed from "stateN" after every prediction;
// "sr" int64 scalar, `srInput` read in place; "output" float, element 0 the probability.
//
// Reloading: loadModel switches to another network file; the sample counter, the context and the
// segmentation state carry on. A failed reload changes nothing: the old network keeps running
// and getModelPath still names it. For reloading while another thread streams, prepareModel
// does the loading on the calling thread and adoptModel switches it in between two frames.
//
// Threads: not thread-safe. process, adoptModel, setThreshold and setMinSilenceDurationMs run on
// the thread that streams audio ([audio thread]); prepareModel is [any thread] and may run while
// process runs; everything else [main thread] when no frame is being processed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kestrawl/extensions/onnx/model_instance.h"
#include "speech_segmenter.h"
#include "vad_step_result.h"

namespace kestrawl::extensions::silerovad {

class SileroVADModel : public onnx::ModelInstance {
 public:
  // A network loaded and checked, with its path, ready to be switched in by adoptModel.
  struct PreparedModel {
    onnx::ModelInstance::NetworkPtr network;
    std::string path;
  };

  // Builds the model from ONNX bytes in memory. Durations in milliseconds; `frameDurationMs` ×
  // sampleRate / 1000 is the frame length. Throws what loading the network throws.
  SileroVADModel(int sampleRate, int frameDurationMs, float threshold, int minSilenceDurationMs, int speechPadMs,
                 const char* modelData, int modelDataSize);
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
  // [any thread] Loads and checks the network at `path` without touching the running one.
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
  std::int64_t getNetworkWindowSize() const { return networkWindowSize; }
  std::int64_t getSampleRate() const { return sampleRate; }

 private:
  void configure(int sampleRate, int frameDurationMs, float threshold, int minSilenceDurationMs, int speechPadMs,
                 int minSpeechDurationMs, float maxSpeechDurationSeconds);

  std::string sourcePath;
  std::int32_t contextSize = 64;
  std::vector<float> context;
  std::int64_t windowSize = 0;         // samples per frame
  std::int64_t networkWindowSize = 0;  // samples per network window (512 at 16 kHz)
  std::int64_t inputSize = 0;          // contextSize + networkWindowSize: one network input
  std::int32_t samplesPerMs = 0;
  std::int64_t sampleRate = 0;
  std::uint32_t processedSamples = 0;
  std::int32_t stateSize = 256;
  std::vector<std::int64_t> stateShape{2, 1, 128};
  std::vector<std::int64_t> srInput;
  std::vector<float> modelInput;  // bound by reference as "input"; its address never changes
  float speechProbability = 0.0f;
  SpeechSegmenter segmenter;
};

}  // namespace kestrawl::extensions::silerovad
