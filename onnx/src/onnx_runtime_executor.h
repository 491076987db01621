// OnnxRuntimeExecutor: runs a network on ONNX Runtime for one model instance.
//
// The session belongs to the shared network and serves every instance at once (ONNX Runtime
// allows concurrent Run calls on one session); this object holds only the instance's side: the
// tensors wrapped around its bound input buffers, created once per buffer and shape (two per
// input, for an input whose buffer alternates), and the output buffers runs write into.
//
// Outputs: after a run whose outputs ONNX Runtime allocated, two sets of buffers are sized from
// it and later runs write into the one that is not published, as long as the input shapes stay
// those the buffers were sized under. An output whose shape depends on the values (not only on
// the input shapes) makes the runtime refuse the buffers; then the run is repeated with the
// runtime allocating, and after three such misses this instance stops preallocating.
//
// Threads: [audio thread] (the instance's prediction thread), see network_executor.h. The runtime itself allocates
// inside each run (about 300 allocations per Silero frame); this object allocates only when an input buffer or shape is
// new.
#pragma once

#include <memory>
#include <vector>

#include "aligned_array.h"
#include "model_interface.h"
#include "network_executor.h"

struct OrtSession;
struct OrtValue;

namespace kestrawl::extensions::onnx {

class OnnxRuntimeExecutor final : public NetworkExecutor {
 public:
  // `session` and `model` outlive this executor (both belong to the shared network).
  OnnxRuntimeExecutor(OrtSession* session, const ModelInterface& model);
  ~OnnxRuntimeExecutor() override;

  const char* name() const override { return "ONNX Runtime"; }
  bool covers(std::span<const BoundInput>) const override { return true; }
  void run(std::span<const BoundInput> inputs, std::span<const OutputTarget> targets,
           std::span<RunOutput> outputs) override;
  void published() override;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kestrawl::extensions::onnx
