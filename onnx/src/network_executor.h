// NetworkExecutor: one way to run a loaded network, with one model instance's working memory.
//
// Main idea: a network is shared and immutable (shared_network.h); what runs it for one instance
// is an executor: ONNX Runtime (onnx_runtime_executor.h) runs any model, a dedicated executor
// (silero/silero_binding.h) runs the predictions it says it covers. Per prediction the instance
// binds its inputs, asks the dedicated executor whether it covers them, and runs it or ONNX
// Runtime:
//   bind inputs -> covers()? -> run() -> (bound outputs fit?) -> published()
//
// Outputs are double-buffered inside each executor: run() writes into buffers that the outputs
// published last do not use, and published() makes them the published ones, so a run that fails,
// or whose outputs do not fit the instance's bindings, leaves the published values untouched.
// For an output bound to an input (bindIO), the instance offers a target: the input's spare
// buffer. An executor that writes that output there saves the instance a copy.
//
// Threads: an executor serves one instance, on its prediction thread ([audio thread] for the VAD
// node); covers, run and published allocate nothing in steady state and take no lock (ONNX
// Runtime's own run aside).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "tensor_types.h"

namespace kestrawl::extensions::onnx {

// One input of a prediction as the instance bound it: the values read in place, and the shape.
struct BoundInput {
  ElementType type = ElementType::Undefined;
  const void* data = nullptr;
  std::size_t count = 0;
  const int64_t* dims = nullptr;
  std::size_t rank = 0;
};

// Where a run left one output; valid until the executor's next run after it is published.
struct RunOutput {
  const void* data = nullptr;
  std::size_t count = 0;
};

// A buffer the instance offers for an output (null when it offers none).
struct OutputTarget {
  void* data = nullptr;
  std::size_t count = 0;
};

class NetworkExecutor {
 public:
  virtual ~NetworkExecutor() = default;

  // "ONNX Runtime", "Silero": for messages.
  virtual const char* name() const = 0;
  // Whether this executor computes the prediction for `inputs` (one per model input, in the
  // model's order) exactly as the model defines it.
  virtual bool covers(std::span<const BoundInput> inputs) const = 0;
  // Runs the prediction. `targets` and `outputs` have one entry per model output. Throws
  // std::runtime_error with the reason when the run fails; the published outputs are untouched.
  virtual void run(std::span<const BoundInput> inputs, std::span<const OutputTarget> targets,
                   std::span<RunOutput> outputs) = 0;
  // The outputs of the latest run are now the published ones.
  virtual void published() = 0;
};

}  // namespace kestrawl::extensions::onnx
