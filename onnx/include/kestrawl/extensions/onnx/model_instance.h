// ModelInstance: a loaded ONNX model behind named tensors.
//
// Main idea: load a model, declare its tensors once (shapes, buffers the instance owns, caller
// vectors read in place, outputs copied back into inputs after each run), then run predictions
// and read outputs by name. The declarations outlive the model: loading another model into the
// same instance keeps them all in force.
//
// Usual scenario (a recurrent model):
//   ModelInstance m(CpuProvider{});
//   m.loadModelFromData(bytes, size);
//   m.setDims("input", {1, 576});
//   m.setDims("state", {2, 1, 128});
//   m.resizeInput<float>("state", 256);           // owned by the instance, zeros
//   m.setInputByRef<int64_t>("sr", sampleRate);   // caller's vector, read in place
//   m.bindIO("stateN", "state");                  // after each run: state = stateN
//   for (each frame) {
//     fill(input);
//     m.setInputByRef<float>("input", input);
//     m.runPrediction();
//     float p = m.getOutputValue<float>("output");
//   }
//
// Shapes: an input declared with setDims has that shape; one without takes the model's declared
// shape, with a single free dimension (if any) sized from the element count. A by-reference vector
// must hold exactly the shape's element count when a prediction runs.
//
// Many instances, one network: a model is loaded once per process for each distinct content
// (the same bytes from memory or from any file). Every instance that loads it shares the network
// (its weights, the Silero executor's layout, an ONNX Runtime session where one is needed) and
// holds only its own declarations and working memory, a few kilobytes; the network is freed
// when the last instance holding it lets go. Loading bytes already loaded costs a comparison of
// the bytes.
//
// Executors: ONNX Runtime on the CPU, one environment per process, one intra-op and one inter-op
// thread, no spinning: inference runs on the caller's thread. A model recognised at load as a
// Silero VAD network of the v5/v6 family (inputs "input", "state", "sr"; outputs "output",
// "stateN"; each sample-rate branch's STFT basis, encoder, LSTM and decoder proved from the
// graph's dataflow, weights read from the model's bytes) also runs on a dedicated fp32 executor
// with vector kernels chosen for the CPU: each prediction with sr = 16000 or 8000 (where that
// branch was recognised), "input" [1, samples] of a length its encoder reduces to one step (576
// for 512-sample frames at 16 kHz, 288 at 8 kHz) and "state" [2, 1, H] runs there; every other
// prediction runs on ONNX Runtime. Results agree with ONNX Runtime to about 1e-6 (not bit for
// bit). The released Silero networks are known by their content and were held to ONNX Runtime by
// this library's tests; any other recognised network is checked against ONNX Runtime once, when
// it is first loaded. The choice, per load:
//   setExecutorPreference(Executor::Automatic) (the default): the Silero executor when the model
//   is recognised, otherwise ONNX Runtime, with the reason at debug level (kestrawl::Logger);
//   Executor::OnnxRuntime: ONNX Runtime only; Executor::Silero: a model that is not recognised (a
//   corrupted Silero file included) fails to load with the reason.
//   setKernelPreference(KernelSet::Automatic) (the default): the best kernel set the CPU runs.
// Where an instance leaves a preference Automatic, the environment variables
// KESTRAWL_ONNX_EXECUTOR (auto|onnxruntime|silero) and KESTRAWL_ONNX_SIMD (portable|avx2|avx512|neon),
// read once per process, override it; an unknown value fails every load with the variable named.
//
// Switching models while predictions run: prepareModelFromPath/Data load and check a model on any
// thread without touching what predictions use; trialPrediction runs it once with the
// declarations in force, on the loading thread, so a model that does not run with them is refused
// before it is used; swapModel then switches it in with a pointer exchange on the prediction
// thread and hands back the previous model, to be destroyed elsewhere. loadModelFromPath/Data load
// and swap at once.
//
// Errors are std::runtime_error (std::invalid_argument for a caller's mistake) with the engine's
// reason and the name, path or byte count involved: a model that does not load, an unknown input
// or output name (the message lists the model's names), an element type or element count that
// does not match, a prediction before a model is loaded or with an input still unset. A failed
// load leaves the previous model in place and working.
//
// Threads: an instance is used by one thread at a time ([main thread] for declarations and
// loads, [audio thread] for runPrediction, swapModel and the output reads: the thread that runs
// predictions, which in a node is its audio thread), except
// prepareModelFromPath/Data and trialPrediction on a prepared model, which are [any thread] and
// may run while another thread runs predictions. Per prediction nothing is created that could
// be created once: a prediction on the Silero executor allocates nothing and takes no lock once
// one of the same shapes has run on that model (a trialPrediction on the loading thread counts).
// ONNX Runtime allocates inside each of its runs, and the first prediction that goes to it on a
// model that also has the Silero executor creates its working memory and may open its session
// (under the network's lock), unless a trial of those inputs did that already.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kestrawl/extensions/onnx/execution_provider.h"
#include "kestrawl/extensions/onnx/executor_kind.h"

namespace kestrawl::extensions::onnx {

class ModelInstance {
 public:
  // A loaded model, checked against an instance's declarations, not yet switched in.
  class Network;
  struct NetworkDeleter {
    void operator()(Network* network) const;
  };
  using NetworkPtr = std::unique_ptr<Network, NetworkDeleter>;

  // No model is loaded yet. A provider other than CpuProvider throws std::runtime_error
  // "... execution provider is not available in this build".
  explicit ModelInstance(const ExecutionProvider& provider = CpuProvider{});
  virtual ~ModelInstance();
  ModelInstance(const ModelInstance&) = delete;
  ModelInstance& operator=(const ModelInstance&) = delete;

  // [main thread] Load a model, replacing the current one; the declarations stay in force
  // and are checked against it (a declared name the new model lacks fails the load).
  void loadModelFromData(const char* data, unsigned int size);
  void loadModelFromPath(const std::string& path);

  // [any thread] Load and check a model without switching it in.
  NetworkPtr prepareModelFromData(const char* data, unsigned int size) const;
  NetworkPtr prepareModelFromPath(const std::string& path) const;
  // [audio thread] Switch `network` in; afterwards `network` holds the previous model (null
  // if there was none). No allocation, no lock. A null `network` changes nothing.
  void swapModel(NetworkPtr& network) noexcept;

  // Values for one trial prediction, by input name: the inputs read by reference (owned inputs
  // start from zeros).
  struct TrialInput {
    std::string name;
    std::vector<float> floats;  // for a float input
    std::vector<int64_t> ints;  // for an int64 input
  };
  // [any thread] One prediction on the prepared `network` with the declarations in force and
  // `values`, as runPrediction would run it after swapModel; nothing of the instance or of its
  // current model changes. Throws what that prediction would throw, and std::invalid_argument for
  // an input read by reference that `values` lacks.
  void trialPrediction(NetworkPtr& network, const std::vector<TrialInput>& values) const;
  // [main thread] The same on the current model, while no prediction runs.
  void trialPrediction(const std::vector<TrialInput>& values);

  bool isLoaded() const;
  // Names of the current model's inputs and outputs, in the model's order.
  std::vector<std::string> getInputNames() const;
  std::vector<std::string> getOutputNames() const;

  using Executor = onnx::Executor;  // executor_kind.h
  using KernelSet = onnx::KernelSet;
  // For the loads that follow; the loaded model keeps its choice. [main thread]
  void setExecutorPreference(Executor preference);
  // For the loads that follow; a set the CPU does not run fails those loads. [main thread]
  void setKernelPreference(KernelSet preference);
  // Whether this CPU runs `set`. [any thread]
  static bool kernelSetAvailable(KernelSet set);
  // Silero when the current model has the Silero executor (some of its predictions run there),
  // else OnnxRuntime; Automatic never.
  Executor activeExecutor() const;

  // Declarations. Each names an input (or output) of the loaded model.
  void setDims(const std::string& input, std::vector<int64_t> dims);
  // The instance owns `count` elements for `input`, all zero (T = float or int64_t).
  template <typename T>
  void resizeInput(const std::string& input, int count);
  // The instance reads `values` in place at each prediction: keep it alive and do not resize it
  // while bound. Binding the same vector again is cheap.
  template <typename T>
  void setInputByRef(const std::string& input, std::vector<T>& values);
  // After every prediction, the owned buffer of `input` holds the values of `output`. The
  // instance keeps two buffers for `input` and alternates them (no copy when the executor writes
  // the output in place): the vector getOwnedInput returns stays the same object, its data
  // pointer changes from run to run.
  void bindIO(const std::string& output, const std::string& input);
  // The owned buffer of `input` (resizeInput); for reading or resetting state.
  template <typename T>
  std::vector<T>& getOwnedInput(const std::string& input);

  // [audio thread] One run of the model on the current inputs. On failure the outputs and the
  // bound inputs keep their values from the run before.
  void runPrediction();

  // A copy of `output`'s values from the latest run. An output bound to an input (bindIO) reads
  // as that input does after the run.
  template <typename T>
  std::vector<T> getOutputValues(const std::string& output) const;
  // One value of `output` from the latest run, without copying the rest.
  template <typename T>
  T getOutputValue(const std::string& output, std::size_t index = 0) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

extern template void ModelInstance::resizeInput<float>(const std::string&, int);
extern template void ModelInstance::resizeInput<int64_t>(const std::string&, int);
extern template void ModelInstance::setInputByRef<float>(const std::string&, std::vector<float>&);
extern template void ModelInstance::setInputByRef<int64_t>(const std::string&, std::vector<int64_t>&);
extern template std::vector<float>& ModelInstance::getOwnedInput<float>(const std::string&);
extern template std::vector<int64_t>& ModelInstance::getOwnedInput<int64_t>(const std::string&);
extern template std::vector<float> ModelInstance::getOutputValues<float>(const std::string&) const;
extern template std::vector<int64_t> ModelInstance::getOutputValues<int64_t>(const std::string&) const;
extern template float ModelInstance::getOutputValue<float>(const std::string&, std::size_t) const;
extern template int64_t ModelInstance::getOutputValue<int64_t>(const std::string&, std::size_t) const;

}  // namespace kestrawl::extensions::onnx
