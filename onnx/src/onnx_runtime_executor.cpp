/*
 * Runs a session with input tensors that borrow the caller's memory and outputs that land either
 * in one of two preallocated sets or in memory the runtime allocates. The first run lets the
 * runtime allocate, and published() then sizes both sets from its results. Later runs with the
 * same input shapes alternate between the sets, always writing the one that is not published.
 * Anything that does not fit falls back to runtime allocation. run() records where its outputs
 * went in lastRun, and published() depends on that record, so it has to follow the run it
 * publishes.
 */
#include "onnx_runtime_executor.h"

#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <stdexcept>
#include <string>

#include "runtime_environment.h"

namespace kestrawl::extensions::onnx {

namespace {

using OutputBuffer = AlignedArray<std::byte>;

// Which buffers the outputs of a run are in.
enum class OutputSet { None, PreallocatedA, PreallocatedB, RuntimeAllocated };

// Only meaningful for the two preallocated sets; the other values also map to 0.
std::size_t indexOf(OutputSet set) { return set == OutputSet::PreallocatedB ? 1 : 0; }

}  // namespace

struct OnnxRuntimeExecutor::State {
  OrtSession* session;
  const ModelInterface& model;
  // These point into the strings of `model`, so its names must stay in place as long as this state
  // does.
  std::vector<const char*> inputNames, outputNames;

  // Per input, the tensors last wrapped around its buffers: two, used alternately.
  struct Wrapped {
    const void* data = nullptr;
    std::size_t count = 0;
    std::vector<int64_t> shape;
    Ort::Value value{nullptr};
  };
  struct InputTensors {
    Wrapped entries[2];
    std::size_t next = 0;
  };
  std::vector<InputTensors> inputTensors;
  // Borrowed handles; the tensors themselves are owned by inputTensors.
  std::vector<const OrtValue*> inputValues;              // handed to Run
  std::vector<std::vector<int64_t>> inputShapes;         // of the latest run
  std::vector<std::vector<int64_t>> preallocatedShapes;  // the input shapes the buffers were sized under

  // Preallocated output sets A and B, and the runtime-allocated ones.
  struct Buffers {
    std::vector<int64_t> shape;
    std::size_t count = 0;
    OutputBuffer storage[2];
  };
  std::vector<Buffers> buffers;
  // Tensor [k][o] borrows buffers[o].storage[k], so the two are replaced together.
  std::vector<Ort::Value> preallocated[2];
  bool preallocationReady = false;
  bool preallocationDisabled = false;
  int preallocationMisses = 0;
  std::vector<Ort::Value> runValues, publishedValues;
  std::vector<RunOutput> runOutputs;
  std::vector<std::vector<int64_t>> runShapes;
  OutputSet lastRun = OutputSet::None;
  OutputSet publishedSet = OutputSet::None;
  // Whether the latest run first failed on the preallocated buffers and then succeeded with
  // runtime allocation; published() counts these.
  bool lastRunRetried = false;

  State(OrtSession* s, const ModelInterface& m) : session(s), model(m) {
    for (const TensorInfo& t : model.inputs) inputNames.push_back(t.name.c_str());
    for (const TensorInfo& t : model.outputs) outputNames.push_back(t.name.c_str());
    inputTensors.resize(model.inputs.size());
    inputValues.assign(model.inputs.size(), nullptr);
    inputShapes.resize(model.inputs.size());
    buffers.resize(model.outputs.size());
    for (auto& set : preallocated) {
      for (std::size_t o = 0; o < model.outputs.size(); ++o) set.emplace_back(nullptr);
    }
    for (std::size_t o = 0; o < model.outputs.size(); ++o) {
      runValues.emplace_back(nullptr);
      publishedValues.emplace_back(nullptr);
    }
    runOutputs.resize(model.outputs.size());
    runShapes.resize(model.outputs.size());
  }

  // Reuses a tensor when address, count and shape all match, and otherwise replaces the older of
  // the two entries. With buffers P and Q alternating, the first run wraps P in entry 0, the
  // second wraps Q in entry 1, and from the third on nothing is created.
  void wrapInputs(std::span<const BoundInput> inputs) {
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      const BoundInput& in = inputs[i];
      InputTensors& tensors = inputTensors[i];
      Wrapped* found = nullptr;
      for (Wrapped& w : tensors.entries) {
        if (w.value && w.data == in.data && w.count == in.count && w.shape.size() == in.rank &&
            std::equal(w.shape.begin(), w.shape.end(), in.dims)) {
          found = &w;
        }
      }
      if (found == nullptr) {
        found = &tensors.entries[tensors.next];
        tensors.next = 1 - tensors.next;
        try {
          // The tensor borrows the memory and copies nothing, so new values written into the same
          // buffer are seen without wrapping it again. The const_cast only satisfies the API's
          // signature; the buffer is used as an input.
          found->value =
              Ort::Value::CreateTensor(cpuMemory(), const_cast<void*>(in.data), in.count * elementSize(in.type),
                                       in.dims, in.rank, static_cast<ONNXTensorElementDataType>(in.type));
        } catch (const Ort::Exception& e) {
          // An empty value never matches in the search above, so this entry stays unused until a
          // later wrap succeeds.
          found->value = Ort::Value{nullptr};
          throw std::runtime_error("input " + inQuotes(model.inputs[i].name) + ": " + e.what());
        }
        found->data = in.data;
        found->count = in.count;
        found->shape.assign(in.dims, in.dims + in.rank);
      }
      inputValues[i] = found->value;
      inputShapes[i].assign(in.dims, in.dims + in.rank);
    }
  }

  // An Ort::Value holds nothing but its OrtValue pointer, which lets the vector pass as the array
  // of pointers Run expects. A null slot asks the runtime to allocate that output; a filled one is
  // written in place.
  void runInto(std::vector<Ort::Value>& outputs) {
    Ort::ThrowOnError(Ort::GetApi().Run(session, nullptr, inputNames.data(), inputValues.data(), inputValues.size(),
                                        outputNames.data(), outputNames.size(),
                                        reinterpret_cast<OrtValue**>(outputs.data())));
  }

  void runAllocating() {
    // After a swap in published(), these can be the values published before the current ones; they
    // are released here, while the current ones sit in publishedValues.
    for (Ort::Value& v : runValues) v = Ort::Value{nullptr};
    try {
      runInto(runValues);
    } catch (const Ort::Exception& e) {
      throw std::runtime_error(std::string("prediction failed: ") + e.what());
    }
    for (std::size_t o = 0; o < runValues.size(); ++o) {
      const Ort::Value& v = runValues[o];
      // An output that is no tensor stays at null and 0, which also keeps rebuildPreallocation
      // from preallocating.
      runOutputs[o] = {};
      runShapes[o].clear();
      if (v && v.IsTensor()) {
        auto info = v.GetTensorTypeAndShapeInfo();
        runOutputs[o] = {v.GetTensorRawData(), info.GetElementCount()};
        runShapes[o] = info.GetShape();
      }
    }
    lastRun = OutputSet::RuntimeAllocated;
  }

  // Sizes both preallocated sets from the latest runtime-allocated run. Runs while that run's
  // outputs are the published ones, so neither set is in use.
  void rebuildPreallocation() {
    // Cleared first, so every early return below leaves runs on the allocating path, even with the
    // buffers half rebuilt.
    preallocationReady = false;
    if (preallocationDisabled) return;
    for (std::size_t o = 0; o < model.outputs.size(); ++o) {
      // One unsuitable output rules out preallocation for all, since a run passes the whole set at
      // once.
      if (!model.outputs[o].isTensor || elementSize(model.outputs[o].type) == 0 || runOutputs[o].count == 0 ||
          runOutputs[o].data == nullptr) {
        return;
      }
    }
    try {
      for (std::size_t o = 0; o < model.outputs.size(); ++o) {
        Buffers& b = buffers[o];
        const std::size_t bytes = runOutputs[o].count * elementSize(model.outputs[o].type);
        b.shape = runShapes[o];
        b.count = runOutputs[o].count;
        for (int k = 0; k < 2; ++k) {
          // Each set gets its own full copy of the space: 128 elements of 4 bytes take 512 bytes
          // in A and 512 in B.
          b.storage[k] = OutputBuffer(bytes);
          preallocated[k][o] =
              Ort::Value::CreateTensor(cpuMemory(), b.storage[k].data(), bytes, b.shape.data(), b.shape.size(),
                                       static_cast<ONNXTensorElementDataType>(model.outputs[o].type));
        }
      }
    } catch (const Ort::Exception&) {
      return;  // the runtime-allocated path keeps working
    }
    preallocatedShapes = inputShapes;
    preallocationReady = true;
  }
};

OnnxRuntimeExecutor::OnnxRuntimeExecutor(OrtSession* session, const ModelInterface& model)
    : state_(std::make_unique<State>(session, model)) {}

OnnxRuntimeExecutor::~OnnxRuntimeExecutor() = default;

void OnnxRuntimeExecutor::run(std::span<const BoundInput> inputs, std::span<const OutputTarget>,
                              std::span<RunOutput> outputs) {
  State& s = *state_;
  s.wrapInputs(inputs);
  s.lastRunRetried = false;
  if (s.preallocationReady && s.inputShapes == s.preallocatedShapes) {
    // Starting from a runtime-allocated publication, published runs go A, B, A and so on. A run
    // that is never published leaves publishedSet alone, so the next one overwrites the same
    // target.
    const OutputSet target =
        s.publishedSet == OutputSet::PreallocatedA ? OutputSet::PreallocatedB : OutputSet::PreallocatedA;
    try {
      s.runInto(s.preallocated[indexOf(target)]);
      for (std::size_t o = 0; o < outputs.size(); ++o) {
        outputs[o] = {s.buffers[o].storage[indexOf(target)].data(), s.buffers[o].count};
      }
      s.lastRun = target;
      return;
    } catch (const Ort::Exception&) {
      // Most likely an output whose shape depends on the values: run again letting the runtime
      // size the outputs. A failure for any other reason fails again below.
      s.lastRunRetried = true;
    }
  }
  s.runAllocating();
  std::copy(s.runOutputs.begin(), s.runOutputs.end(), outputs.begin());
}

void OnnxRuntimeExecutor::published() {
  State& s = *state_;
  if (s.lastRun == OutputSet::RuntimeAllocated) {
    // The swap moves handles, not tensor memory, so the pointers run() handed out stay valid.
    std::swap(s.runValues, s.publishedValues);
    s.publishedSet = OutputSet::RuntimeAllocated;
    // Misses add up over the executor's life, and successful runs between them do not reset the
    // count. The flag has to be set before the rebuild below, which reads it.
    if (s.lastRunRetried && ++s.preallocationMisses >= 3) s.preallocationDisabled = true;
    // New input shapes arrive here too: their first run allocates, and publishing it resizes both
    // sets for them.
    s.rebuildPreallocation();
  } else {
    s.publishedSet = s.lastRun;
  }
}

}  // namespace kestrawl::extensions::onnx
