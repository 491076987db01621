// ModelInstance::Network: one instance's hold on a SharedNetwork (shared_network.h): the mapping
// of the instance's declarations onto the model, the executors with this instance's working
// memory (network_executor.h), and the outputs of the latest run.
//
// Threads: built on any thread by prepare*; from the swap on, used only by the prediction thread;
// destroyed wherever its owner lets go of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "declarations.h"
#include "kestrawl/extensions/onnx/model_instance.h"
#include "model_interface.h"
#include "network_executor.h"
#include "onnx_runtime_executor.h"
#include "shared_network.h"
#include "silero_binding.h"

namespace kestrawl::extensions::onnx {

// The errors of the instance's calls, prefixed "ModelInstance: ".
[[noreturn]] void failRuntime(const std::string& what);
[[noreturn]] void failArgument(const std::string& what);

// The shape of one bound input, checked against its values: the declared dims, or the model's
// shape with its one free dimension sized from the count. Throws std::runtime_error (no prefix).
BoundInput boundInput(const TensorInfo& model, ElementType type, const void* data, std::size_t count, bool hasDims,
                      const std::vector<int64_t>& dims, std::vector<int64_t>& derived);

class ModelInstance::Network {
 public:
  Network(std::shared_ptr<const SharedNetwork> sharedNetwork, std::unique_ptr<silero::SileroBinding> binding)
      : shared(std::move(sharedNetwork)), silero(std::move(binding)) {
    const std::size_t inputs = model().inputs.size(), outputs = model().outputs.size();
    derived.resize(inputs);
    bound.resize(inputs);
    targets.resize(outputs);
    run.resize(outputs);
    latest.resize(outputs);
    if (!silero) ort = std::make_unique<OnnxRuntimeExecutor>(shared->session(), model());
  }

  const ModelInterface& model() const { return shared->interface(); }

  // The executor for a prediction with these inputs: the dedicated one when it covers them,
  // ONNX Runtime otherwise. Without the dedicated executor, ONNX Runtime's side is created with
  // the network (on the loading thread); beside it, on the first prediction it does not cover,
  // which opens the shared session under its lock if no one did: a trial run of those inputs on
  // the loading thread (trialPrediction on the prepared network) gets that done there.
  NetworkExecutor& executorFor(std::span<const BoundInput> inputs) {
    if (silero && silero->covers(inputs)) return *silero;
    if (!ort) ort = std::make_unique<OnnxRuntimeExecutor>(shared->session(), model());
    return *ort;
  }

  // Maps the declarations onto this model, or throws std::runtime_error with the reason (no
  // prefix: the caller says which model). Changes nothing unless every declaration fits.
  void resolve(std::shared_ptr<const Declarations> declared);

  std::shared_ptr<const SharedNetwork> shared;
  std::unique_ptr<silero::SileroBinding> silero;
  std::unique_ptr<OnnxRuntimeExecutor> ort;
  std::string source;  // where it was loaded from, for messages

  // The declarations this network was mapped against; predictions re-map when the instance's
  // snapshot is a different one (a declaration made after prepare*).
  std::shared_ptr<const Declarations> resolvedFor;
  std::vector<int> inputSlot;              // per model input: the declared slot, or -1
  std::vector<std::size_t> bindingOutput;  // per Declarations::Binding: the model output

  // Per prediction, sized once.
  std::vector<std::vector<int64_t>> derived;  // per input: its shape when the model's is used
  std::vector<BoundInput> bound;
  std::vector<OutputTarget> targets;
  std::vector<RunOutput> run;
  std::vector<RunOutput> latest;  // the published outputs
  bool hasLatest = false;
};

}  // namespace kestrawl::extensions::onnx
