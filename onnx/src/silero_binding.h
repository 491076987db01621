// The Silero binding: how a recognised Silero VAD network meets ModelInstance.
//
// SileroModel (shared, immutable) holds the branches' weights and where the network's tensors
// sit in the model's interface: inputs "input" (float [1, samples]), "state" (float [2, 1, H]),
// "sr" (int64, one value); outputs "output" (one float) and "stateN" (float [2, 1, H]).
// SileroBinding (one per model instance) is the NetworkExecutor that runs it: it covers a
// prediction when "sr" names a recognised branch (16000 or 8000 Hz), "input" is one row of a
// length that branch takes and "state" is [2, 1, H]; every other prediction is ONNX Runtime's.
// "stateN" is written straight into the target the instance offers (the spare buffer of the
// input it is bound to), the probability into one of two values of its own.
//
// Threads: SileroModel [any thread]; SileroBinding [audio thread] (the instance's prediction
// thread), allocation-free.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "model_interface.h"
#include "network_executor.h"
#include "silero/silero_executor.h"
#include "silero/silero_network.h"
#include "silero/silero_weights.h"

namespace kestrawl::extensions::onnx::silero {

// The tensors' places in the model's interface.
struct SileroTensors {
  std::size_t input = 0, state = 0, rate = 0, output = 0, stateN = 0;
  // Null (with `why`) when the interface is not exactly the network's.
  static std::optional<SileroTensors> find(const ModelInterface& model, std::string& why);
};

class SileroModel {
 public:
  // std::runtime_error when the executor cannot run any branch of `network`.
  SileroModel(const SileroNetwork& network, const SileroTensors& tensors);

  const SileroTensors& tensors() const { return tensors_; }
  std::size_t stateSize() const { return 2 * hidden_; }
  const SileroWeights* branchFor(int64_t sampleRate) const;
  std::span<const SileroWeights* const> branches() const { return branchPointers_; }
  // "16000 Hz (FFT STFT) and 8000 Hz (FFT STFT)", for log lines.
  std::string description() const;
  // Branches the executor cannot run, with the reason (they stay with ONNX Runtime).
  const std::vector<std::string>& refusals() const { return refusals_; }
  // Drops the branch at `sampleRate` (a failed check against ONNX Runtime), with the reason.
  void drop(int64_t sampleRate, const std::string& why);

 private:
  SileroTensors tensors_;
  std::size_t hidden_ = 0;
  std::vector<std::unique_ptr<SileroWeights>> branches_;
  std::vector<const SileroWeights*> branchPointers_;
  std::vector<std::string> refusals_;
};

class SileroBinding final : public NetworkExecutor {
 public:
  SileroBinding(const SileroModel& model, const Kernels& kernels);

  const char* name() const override { return "Silero"; }
  const char* kernelName() const { return executor_.kernelName(); }
  bool covers(std::span<const BoundInput> inputs) const override;
  void run(std::span<const BoundInput> inputs, std::span<const OutputTarget> targets,
           std::span<RunOutput> outputs) override;
  void published() override { spare_ = 1 - spare_; }

 private:
  const SileroWeights* coveringBranch(std::span<const BoundInput> inputs) const;

  const SileroModel& model_;
  SileroExecutor executor_;
  // Two sets of outputs: a run writes the one that is not published.
  float probability_[2] = {0.0f, 0.0f};
  std::vector<float> stateOut_[2];
  int spare_ = 0;
};

}  // namespace kestrawl::extensions::onnx::silero
