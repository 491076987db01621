// ModelInstance on ONNX Runtime's C++ API.
//
// Two halves. The Impl holds what the caller declared (per input: a shape, an owned buffer or a
// caller's vector; output-to-input bindings) and the current Network. A Network holds one
// Ort::Session and everything derived from it: the model's names and declared types and shapes,
// the tensors cached over the inputs, and the output buffers it runs into.
//
// Threads: everything but prepareModelFrom* runs on the caller's ("prediction") thread. prepare*
// may run anywhere at the same time, so the only Impl state it reads is `snapshot`, an immutable
// snapshot of the declared names and types that the prediction thread replaces (never mutates)
// under `snapshotMutex` whenever a declaration adds a name, a type or a binding. The prediction
// thread is the only writer, so it reads the pointer without the lock; predictions never take it.
//
// A Network whose model is recognised as a Silero VAD network also holds a SileroExecutor
// (silero/): predict() hands it the runs it covers (sr = 16000, the shapes it supports) and
// ONNX Runtime every other run, with the same checks, publication and bindings around both.
#include "kestrawl/extensions/onnx/model_instance.h"

#include <onnxruntime_cxx_api.h>

#include "kestrawl/logger.h"
#include "aligned_array.h"
#include "silero/silero_executor.h"
#include "silero/silero_graph.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace kestrawl::extensions::onnx {

namespace model_instance_internal {

using ElementType = ONNXTensorElementDataType;
constexpr ElementType kNoType = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;

// The declarations as prepare* needs them to check a model. Immutable once published.
struct Interface {
  struct Input {
    std::string name;
    ElementType type = kNoType;  // kNoType: only a shape was declared
  };
  struct Binding {
    std::string output;
    std::size_t input = 0;  // index into inputs
  };
  std::vector<Input> inputs;  // index = the Impl's slot index
  std::vector<Binding> bindings;
};

// Output storage the runtime writes into. 64-byte aligned: the CPU kernels vectorise.
using AlignedBuffer = AlignedArray<std::byte>;

}  // namespace model_instance_internal

namespace {

using namespace model_instance_internal;

template <typename T>
constexpr ElementType elementTypeOf() {
  if constexpr (std::is_same_v<T, float>) {
    return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
  } else {
    static_assert(std::is_same_v<T, int64_t>, "ModelInstance supports float and int64_t");
    return ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64;
  }
}

const char* typeName(ElementType type) {
  switch (type) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT: return "float";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8: return "uint8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8: return "int8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT16: return "uint16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT16: return "int16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32: return "int32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64: return "int64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_STRING: return "string";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL: return "bool";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16: return "float16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE: return "double";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT32: return "uint32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT64: return "uint64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BFLOAT16: return "bfloat16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED: return "no tensor type";
    default: return "another element type";
  }
}

// Bytes per element; 0 for types whose values do not live in a flat buffer (strings) or that
// this library does not size.
std::size_t elementSize(ElementType type) {
  switch (type) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8:
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8:
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL: return 1;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT16:
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT16:
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16:
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BFLOAT16: return 2;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT:
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32:
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT32: return 4;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64:
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT64:
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE: return 8;
    default: return 0;
  }
}

std::string inQuotes(const std::string& text) { return "\"" + text + "\""; }

std::string joined(const std::vector<std::string>& names) {
  if (names.empty()) return "(none)";
  std::string out;
  for (const std::string& name : names) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

std::string shapeText(const int64_t* dims, std::size_t rank) {
  std::string out = "[";
  for (std::size_t i = 0; i < rank; ++i) {
    if (i > 0) out += ", ";
    out += dims[i] < 0 ? std::string("?") : std::to_string(dims[i]);
  }
  return out + "]";
}

std::size_t elementCount(const int64_t* dims, std::size_t rank) {
  std::size_t count = 1;
  for (std::size_t i = 0; i < rank; ++i) count *= static_cast<std::size_t>(dims[i]);
  return count;
}

[[noreturn]] void failRuntime(const std::string& what) {
  throw std::runtime_error("ModelInstance: " + what);
}
[[noreturn]] void failArgument(const std::string& what) {
  throw std::invalid_argument("ModelInstance: " + what);
}

// The process's one runtime environment, created on first use. Intentionally never destroyed:
// sessions may live in static objects (a host's plug-in registry, a test fixture) whose
// destructors run at exit in an order we do not control, and releasing the Env before a session
// that still uses it is undefined behaviour inside ONNX Runtime. One leaked Env per process is
// the price of a safe exit.
//
// Telemetry is switched off before the Env exists: the runtime's Linux builds (1.30 at least)
// start an uploader thread inside CreateEnv unless ORT_DISABLE_TELEMETRY is set. With an Env that
// is never destroyed, that thread keeps running while the runtime's own statics are destroyed at
// exit (a use-after-free that AddressSanitizer reports), and a plug-in has no business sending
// data anywhere. overwrite = 0: a value the user set explicitly wins.
Ort::Env& runtimeEnvironment() {
  static Ort::Env* const env = [] {
    ::setenv("ORT_DISABLE_TELEMETRY", "1", 0);
    auto* created = new Ort::Env(ORT_LOGGING_LEVEL_WARNING, "kestrawl");
    created->DisableTelemetryEvents();
    return created;
  }();
  return *env;
}

// Describes the caller's buffers that input and output tensors wrap. Never destroyed, for the
// same exit-order reason as the Env; created once so that predictions create none.
const OrtMemoryInfo* cpuMemory() {
  static Ort::MemoryInfo* const info =
      new Ort::MemoryInfo(Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeDefault));
  return *info;
}

// Inference runs on the caller's thread only: one intra-op and one inter-op thread, sequential
// execution, and no spinning, so that an idle plug-in burns no CPU between frames.
Ort::SessionOptions sessionOptions() {
  Ort::SessionOptions options;
  options.SetIntraOpNumThreads(1);
  options.SetInterOpNumThreads(1);
  options.SetExecutionMode(ORT_SEQUENTIAL);
  options.AddConfigEntry("session.intra_op.allow_spinning", "0");
  options.AddConfigEntry("session.inter_op.allow_spinning", "0");
  options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
  options.SetLogSeverityLevel(ORT_LOGGING_LEVEL_WARNING);
  return options;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Network: a session and everything derived from it. Built on any thread by prepare*; from the
// swap on, used only by the prediction thread; destroyed wherever its owner lets go of it.

class ModelInstance::Network {
 public:
  struct Tensor {  // one of the model's inputs or outputs, as the model declares it
    std::string name;
    bool isTensor = false;
    ElementType type = kNoType;
    std::vector<int64_t> shape;  // -1: a free (symbolic or unknown) dimension
    int freeDims = 0;
    std::size_t freeIndex = 0;
    std::size_t fixedCount = 1;  // product of the dimensions that are not free
  };

  // Per model input: the tensor currently wrapped around the bound buffer, recreated only when
  // the buffer's address, its element count or the shape changes.
  struct InputCache {
    const void* data = nullptr;
    std::size_t count = 0;
    std::vector<int64_t> shape;          // shape of the cached tensor
    std::vector<int64_t> derived;        // the model's shape with its free dimension filled in
    std::vector<int64_t> preallocShape;  // input shape the output buffers were sized under
  };

  // Per model output: buffers sized from an earlier run, written by the runtime in place. Two
  // of them, so that a run writes into the one that is not published: a failed run leaves the
  // published values untouched.
  struct OutputBuffers {
    std::vector<int64_t> shape;
    std::size_t count = 0;
    AlignedBuffer storage[2];
  };

  explicit Network(Ort::Session&& s) : session(std::move(s)) {
    Ort::AllocatorWithDefaultOptions allocator;
    const std::size_t inputCount = session.GetInputCount();
    const std::size_t outputCount = session.GetOutputCount();
    for (std::size_t i = 0; i < inputCount; ++i) {
      inputs.push_back(describe(session.GetInputNameAllocated(i, allocator).get(),
                                session.GetInputTypeInfo(i)));
    }
    for (std::size_t i = 0; i < outputCount; ++i) {
      outputs.push_back(describe(session.GetOutputNameAllocated(i, allocator).get(),
                                 session.GetOutputTypeInfo(i)));
    }
    // The strings no longer move once both vectors are complete.
    for (const Tensor& t : inputs) inputNamePtrs.push_back(t.name.c_str());
    for (const Tensor& t : outputs) outputNamePtrs.push_back(t.name.c_str());

    inputSlot.assign(inputCount, -1);
    inputCache.resize(inputCount);
    for (std::size_t i = 0; i < inputCount; ++i) {
      inputValues.emplace_back(nullptr);
      inputCache[i].derived = inputs[i].shape;
    }
    for (auto& set : preallocValues) {
      for (std::size_t o = 0; o < outputCount; ++o) set.emplace_back(nullptr);
    }
    for (std::size_t o = 0; o < outputCount; ++o) {
      runValues.emplace_back(nullptr);
      publishedValues.emplace_back(nullptr);
    }
    buffers.resize(outputCount);
    runData.assign(outputCount, nullptr);
    runCount.assign(outputCount, 0);
    runShapes.resize(outputCount);
    latestData.assign(outputCount, nullptr);
    latestCount.assign(outputCount, 0);
  }

  static Tensor describe(const char* name, const Ort::TypeInfo& info) {
    Tensor t;
    t.name = name;
    t.isTensor = info.GetONNXType() == ONNX_TYPE_TENSOR;
    if (t.isTensor) {
      auto tensorInfo = info.GetTensorTypeAndShapeInfo();
      t.type = tensorInfo.GetElementType();
      t.shape = tensorInfo.GetShape();
      for (std::size_t d = 0; d < t.shape.size(); ++d) {
        if (t.shape[d] < 0) {
          ++t.freeDims;
          t.freeIndex = d;
        } else {
          t.fixedCount *= static_cast<std::size_t>(t.shape[d]);
        }
      }
    }
    return t;
  }

  int findInput(const std::string& name) const { return find(inputs, name); }
  int findOutput(const std::string& name) const { return find(outputs, name); }
  static int find(const std::vector<Tensor>& tensors, const std::string& name) {
    for (std::size_t i = 0; i < tensors.size(); ++i) {
      if (tensors[i].name == name) return static_cast<int>(i);
    }
    return -1;
  }
  std::vector<std::string> inputNames() const { return names(inputs); }
  std::vector<std::string> outputNames() const { return names(outputs); }
  static std::vector<std::string> names(const std::vector<Tensor>& tensors) {
    std::vector<std::string> out;
    for (const Tensor& t : tensors) out.push_back(t.name);
    return out;
  }

  std::size_t inputIndexOrThrow(const std::string& name) const { return indexOrThrow(inputs, name, "input"); }
  std::size_t outputIndexOrThrow(const std::string& name) const { return indexOrThrow(outputs, name, "output"); }
  static std::size_t indexOrThrow(const std::vector<Tensor>& tensors, const std::string& name, const char* kind) {
    const int i = find(tensors, name);
    if (i < 0) {
      failArgument(std::string("unknown ") + kind + " " + inQuotes(name) + "; the model's " + kind +
                   "s are: " + joined(names(tensors)));
    }
    return static_cast<std::size_t>(i);
  }

  // Maps the declarations onto this model, or throws std::runtime_error with the reason (no
  // prefix: the caller says which model). Changes nothing unless every declaration fits.
  void resolve(std::shared_ptr<const Interface> declared) {
    std::vector<int> slots(inputs.size(), -1);
    for (std::size_t s = 0; s < declared->inputs.size(); ++s) {
      const Interface::Input& decl = declared->inputs[s];
      const int i = findInput(decl.name);
      if (i < 0) {
        throw std::runtime_error("it has no input " + inQuotes(decl.name) + " (its inputs are: " +
                                 joined(inputNames()) + ")");
      }
      const Tensor& model = inputs[static_cast<std::size_t>(i)];
      if (decl.type != kNoType && model.type != decl.type) {
        throw std::runtime_error("its input " + inQuotes(decl.name) + " holds " +
                                 typeName(model.type) + " values, but it is declared with " +
                                 typeName(decl.type) + " values");
      }
      slots[static_cast<std::size_t>(i)] = static_cast<int>(s);
    }
    std::vector<std::size_t> bound;
    for (const Interface::Binding& b : declared->bindings) {
      const int o = findOutput(b.output);
      if (o < 0) {
        throw std::runtime_error("it has no output " + inQuotes(b.output) + " (its outputs are: " +
                                 joined(outputNames()) + ")");
      }
      const Interface::Input& target = declared->inputs[b.input];
      const Tensor& model = outputs[static_cast<std::size_t>(o)];
      if (model.type != target.type) {
        throw std::runtime_error("its output " + inQuotes(b.output) + " holds " +
                                 typeName(model.type) + " values, but the input " +
                                 inQuotes(target.name) + " bound to it holds " +
                                 typeName(target.type) + " values");
      }
      bound.push_back(static_cast<std::size_t>(o));
    }
    inputSlot = std::move(slots);
    bindingOutput = std::move(bound);
    resolvedFor = std::move(declared);
  }

  Ort::Session session;
  std::vector<Tensor> inputs;
  std::vector<Tensor> outputs;
  std::vector<const char*> inputNamePtrs;
  std::vector<const char*> outputNamePtrs;
  // Null options: the runtime's defaults, and nothing to create per run.
  Ort::RunOptions runOptions{nullptr};

  // The declarations this network was mapped against; predictions re-map when the instance's
  // snapshot is a different one (a declaration made after prepare*).
  std::shared_ptr<const Interface> resolvedFor;
  std::vector<int> inputSlot;              // per model input: the declared slot, or -1
  std::vector<std::size_t> bindingOutput;  // per Interface::Binding: the model output

  std::vector<Ort::Value> inputValues;  // contiguous: handed to Run as an array
  std::vector<InputCache> inputCache;

  // Outputs. Preallocated sets 0 and 1 wrap buffers[o].storage[0 or 1]; when they cannot be used
  // (no run yet, an input shape changed, the runtime refused their shape) the runtime allocates
  // into runValues, which on success trade places with publishedValues.
  std::vector<OutputBuffers> buffers;
  std::vector<Ort::Value> preallocValues[2];
  bool preallocReady = false;
  bool preallocDisabled = false;  // outputs whose shape does not follow the inputs' shapes
  int preallocMisses = 0;
  std::vector<Ort::Value> runValues;
  std::vector<Ort::Value> publishedValues;

  // The run in progress (candidates) and the latest successful run (published).
  std::vector<const void*> runData;
  std::vector<std::size_t> runCount;
  std::vector<std::vector<int64_t>> runShapes;  // filled on runtime-allocated runs only
  std::vector<const void*> latestData;
  std::vector<std::size_t> latestCount;
  int publishedSet = -1;  // 0 or 1: a preallocated set; 2: the runtime-allocated one; 3: silero
  bool hasLatest = false;

  // The Silero executor, when the model was recognised; null otherwise. Indices of the tensors
  // it reads and writes, and the buffers its outputs are published from.
  std::unique_ptr<silero::SileroExecutor> silero;
  std::size_t sileroInput = 0, sileroState = 0, sileroRate = 0;
  std::size_t sileroOutput = 0, sileroStateN = 0;
  // Two sets, like the preallocated ones: a run writes the set that is not published, so a run
  // that fails after the executor (a binding that does not fit) leaves the published values.
  float sileroProbability[2] = {0.0f, 0.0f};
  std::vector<float> sileroStateOut[2];
  int sileroSpare = 0;
};

void ModelInstance::NetworkDeleter::operator()(Network* network) const { delete network; }

// ---------------------------------------------------------------------------------------------
// Impl: the declarations and the current network.

struct ModelInstance::Impl {
  enum class Source { None, Owned, ByRef };

  // One declared input. Lives in a deque: getOwnedInput hands out references that must survive
  // later declarations.
  struct Slot {
    std::string name;
    ElementType type = kNoType;
    bool hasDims = false;
    std::vector<int64_t> dims;
    Source source = Source::None;
    std::vector<float> ownedFloat;
    std::vector<int64_t> ownedInt64;
    void* byRef = nullptr;  // a std::vector<T>* for T of `type`, owned by the caller
    bool boundTarget = false;

    template <typename T>
    std::vector<T>& owned() {
      if constexpr (std::is_same_v<T, float>) {
        return ownedFloat;
      } else {
        return ownedInt64;
      }
    }
    template <typename T>
    void viewOf(void*& data, std::size_t& count) {
      std::vector<T>& v = source == Source::Owned ? owned<T>() : *static_cast<std::vector<T>*>(byRef);
      data = v.data();
      count = v.size();
    }
    // The values the model reads; false for a type this library does not hold.
    bool view(void*& data, std::size_t& count) {
      if (type == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
        viewOf<float>(data, count);
      } else if (type == ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64) {
        viewOf<int64_t>(data, count);
      } else {
        return false;
      }
      return true;
    }
  };

  NetworkPtr network;
  std::deque<Slot> slots;  // index = Interface::inputs index

  // Written on the prediction thread under snapshotMutex; read there without it, and by
  // prepare* (any thread) under it.
  mutable std::mutex snapshotMutex;
  std::shared_ptr<const Interface> snapshot = std::make_shared<const Interface>();

  Network& requireNetwork() const {
    if (!network) failRuntime("no model loaded");
    return *network;
  }

  void publish(std::shared_ptr<const Interface> next) {
    std::shared_ptr<const Interface> previous;
    std::lock_guard<std::mutex> lock(snapshotMutex);
    previous = std::exchange(snapshot, std::move(next));
  }

  int findSlot(const std::string& name) const {
    for (std::size_t s = 0; s < slots.size(); ++s) {
      if (slots[s].name == name) return static_cast<int>(s);
    }
    return -1;
  }

  // The slot for `name`, added (and published) if new; `type` (kNoType: none) is recorded if the
  // slot had none. The caller has checked both against the current model.
  Slot& declareSlot(const std::string& name, ElementType type) {
    int s = findSlot(name);
    if (s >= 0 && (type == kNoType || slots[static_cast<std::size_t>(s)].type == type)) {
      return slots[static_cast<std::size_t>(s)];
    }
    auto next = std::make_shared<Interface>(*snapshot);
    if (s < 0) {
      next->inputs.push_back({name, type});
      slots.emplace_back();
      slots.back().name = name;
      s = static_cast<int>(slots.size() - 1);
    } else {
      next->inputs[static_cast<std::size_t>(s)].type = type;
    }
    Slot& slot = slots[static_cast<std::size_t>(s)];
    slot.type = type == kNoType ? slot.type : type;
    publish(std::move(next));
    return slot;
  }

  // Checks that the current model has `input` holding T; returns the slot, declaring it.
  template <typename T>
  Slot& typedSlot(const char* call, const std::string& input) {
    const Network& net = requireNetwork();
    const Network::Tensor& model = net.inputs[net.inputIndexOrThrow(input)];
    if (model.type != elementTypeOf<T>()) {
      failArgument(std::string(call) + "<" + typeName(elementTypeOf<T>()) + ">: input " +
                   inQuotes(input) + " holds " + typeName(model.type) + " values, not " +
                   typeName(elementTypeOf<T>()));
    }
    return declareSlot(input, elementTypeOf<T>());
  }

  // Which executor a load asks for: the instance's preference, else KESTRAWL_ONNX_EXECUTOR.
  Executor requestedExecutor(const std::string& source) const {
    const auto preference = static_cast<Executor>(executorPreference.load(std::memory_order_relaxed));
    if (preference != Executor::Automatic) return preference;
    const char* env = std::getenv("KESTRAWL_ONNX_EXECUTOR");
    if (env == nullptr || *env == '\0' || std::strcmp(env, "auto") == 0) return Executor::Automatic;
    if (std::strcmp(env, "onnxruntime") == 0) return Executor::OnnxRuntime;
    if (std::strcmp(env, "silero") == 0) return Executor::Silero;
    failRuntime("cannot load model from " + source + ": KESTRAWL_ONNX_EXECUTOR is " + inQuotes(env) +
                "; it must be auto, onnxruntime or silero");
  }

  // `readBytes` gives the model's bytes for recognition (called only when it may be used).
  template <typename T, typename B>
  NetworkPtr prepare(const std::string& source, T&& createSession, B&& readBytes) const {
    std::shared_ptr<const Interface> declarations;
    {
      std::lock_guard<std::mutex> lock(snapshotMutex);
      declarations = snapshot;
    }
    const Executor requested = requestedExecutor(source);
    std::optional<silero::SileroNetwork> recognised;
    std::string why;
    if (requested != Executor::OnnxRuntime) {
      try {
        const std::string_view bytes = readBytes();
        recognised = silero::recogniseSileroNetwork(bytes.data(), bytes.size(), why);
      } catch (const std::exception& e) {
        why = std::string("its bytes could not be read: ") + e.what();
      }
      // Refused before ONNX Runtime sees the model: a corrupted Silero file gets this reason.
      if (!recognised && requested == Executor::Silero) {
        failRuntime("cannot load model from " + source +
                    ": the Silero executor was requested, but this is not a Silero VAD network it "
                    "runs: " + why);
      }
    }
    NetworkPtr net;
    try {
      net.reset(new Network(createSession()));
      net->resolve(std::move(declarations));
    } catch (const std::exception& e) {
      failRuntime("cannot load model from " + source + ": " + e.what());
    }
    if (recognised) {
      attachSilero(*net, *recognised, why);
      if (!net->silero && requested == Executor::Silero) {
        failRuntime("cannot load model from " + source + ": the Silero executor was requested, but " + why);
      }
    }
    if (!net->silero && requested != Executor::OnnxRuntime) {
      Logger::debug("ModelInstance: " + source + " runs on ONNX Runtime only: " + why);
    } else if (net->silero) {
      Logger::debug("ModelInstance: " + source + " runs on the Silero executor (" +
                    net->silero->kernelName() + " kernels, " + net->silero->stftMethod() + " STFT) at 16 kHz");
    }
    return net;
  }

  // Builds the executor for `net` and checks it against ONNX Runtime on a few deterministic
  // frames per supported input length; on any mismatch the network stays ONNX Runtime only.
  static void attachSilero(Network& net, const silero::SileroNetwork& recognised, std::string& why) {
    const int input = net.findInput("input"), state = net.findInput("state"), rate = net.findInput("sr");
    const int output = net.findOutput("output"), stateN = net.findOutput("stateN");
    if (input < 0 || state < 0 || rate < 0 || output < 0 || stateN < 0 || net.inputs.size() != 3 ||
        net.outputs.size() != 2) {
      why = "ONNX Runtime reports other inputs or outputs than the graph's";
      return;
    }
    std::unique_ptr<silero::SileroExecutor> executor;
    try {
      executor = std::make_unique<silero::SileroExecutor>(recognised, silero::selectedKernels());
    } catch (const std::exception& e) {
      why = std::string("the executor cannot run it: ") + e.what();
      return;
    }
    const std::size_t stateSize = executor->stateSize();
    const int64_t hidden = static_cast<int64_t>(stateSize / 2);
    std::vector<std::size_t> lengths{executor->minSamples(), executor->maxSamples()};
    if (executor->supportsSamples(576)) lengths.push_back(576);
    std::vector<float> stateOut(stateSize);
    try {
      for (const std::size_t length : lengths) {
        std::vector<float> samples(length), stateIn(stateSize, 0.0f), stateRef(stateSize, 0.0f);
        uint32_t seed = 12345u + static_cast<uint32_t>(length);
        int64_t sr = 16000;
        const std::array<int64_t, 2> inputShape{1, static_cast<int64_t>(length)};
        const std::array<int64_t, 3> stateShape{2, 1, hidden};
        for (int frame = 0; frame < 3; ++frame) {
          for (float& v : samples) {
            seed = seed * 1664525u + 1013904223u;
            v = (static_cast<float>(seed >> 8) / 16777216.0f - 0.5f) * 0.6f;
          }
          std::array<Ort::Value, 3> values{Ort::Value{nullptr}, Ort::Value{nullptr}, Ort::Value{nullptr}};
          values[static_cast<std::size_t>(input)] =
              Ort::Value::CreateTensor<float>(cpuMemory(), samples.data(), length, inputShape.data(), 2);
          values[static_cast<std::size_t>(state)] =
              Ort::Value::CreateTensor<float>(cpuMemory(), stateRef.data(), stateSize, stateShape.data(), 3);
          values[static_cast<std::size_t>(rate)] = Ort::Value::CreateTensor<int64_t>(cpuMemory(), &sr, 1, nullptr, 0);
          auto out = net.session.Run(Ort::RunOptions{nullptr}, net.inputNamePtrs.data(), values.data(), 3,
                                     net.outputNamePtrs.data(), 2);
          const float* refProbability = out[static_cast<std::size_t>(output)].GetTensorData<float>();
          const float* refState = out[static_cast<std::size_t>(stateN)].GetTensorData<float>();
          if (out[static_cast<std::size_t>(stateN)].GetTensorTypeAndShapeInfo().GetElementCount() != stateSize ||
              out[static_cast<std::size_t>(output)].GetTensorTypeAndShapeInfo().GetElementCount() != 1) {
            why = "ONNX Runtime's outputs do not have the sizes the executor gives";
            return;
          }
          float probability = 0.0f;
          executor->run(samples.data(), length, stateIn.data(), &probability, stateOut.data());
          float worst = std::fabs(probability - refProbability[0]);
          for (std::size_t k = 0; k < stateSize; ++k) worst = std::max(worst, std::fabs(stateOut[k] - refState[k]));
          if (!(worst <= 1e-4f)) {
            why = "the executor differs from ONNX Runtime by " + std::to_string(worst) + " on " +
                  std::to_string(length) + " samples";
            return;
          }
          std::copy_n(refState, stateSize, stateRef.begin());
          stateIn = stateOut;
        }
      }
    } catch (const Ort::Exception& e) {
      why = std::string("ONNX Runtime could not run the check: ") + e.what();
      return;
    }
    net.sileroInput = static_cast<std::size_t>(input);
    net.sileroState = static_cast<std::size_t>(state);
    net.sileroRate = static_cast<std::size_t>(rate);
    net.sileroOutput = static_cast<std::size_t>(output);
    net.sileroStateN = static_cast<std::size_t>(stateN);
    net.sileroStateOut[0].assign(stateSize, 0.0f);
    net.sileroStateOut[1].assign(stateSize, 0.0f);
    net.silero = std::move(executor);
  }

  std::atomic<int> executorPreference{static_cast<int>(Executor::Automatic)};

  // --- the prediction path: allocation-free once caches are warm, lock-free always ---

  void bindInputs(Network& net) {
    for (std::size_t i = 0; i < net.inputs.size(); ++i) {
      const Network::Tensor& model = net.inputs[i];
      const int s = net.inputSlot[i];
      Slot* slot = s >= 0 ? &slots[static_cast<std::size_t>(s)] : nullptr;
      void* data = nullptr;
      std::size_t count = 0;
      if (slot == nullptr || slot->source == Source::None || !slot->view(data, count)) {
        failRuntime("input " + inQuotes(model.name) +
                    " is not set: give it values with resizeInput or setInputByRef");
      }
      Network::InputCache& cache = net.inputCache[i];
      const int64_t* dims = nullptr;
      std::size_t rank = 0;
      if (slot->hasDims) {
        dims = slot->dims.data();
        rank = slot->dims.size();
      } else {
        if (model.freeDims > 1) {
          failRuntime("input " + inQuotes(model.name) + " has several free dimensions " +
                      shapeText(model.shape.data(), model.shape.size()) +
                      "; declare its shape with setDims");
        }
        if (model.freeDims == 1) {
          if (model.fixedCount == 0 || count % model.fixedCount != 0 || count == 0) {
            failRuntime("input " + inQuotes(model.name) + " holds " + std::to_string(count) +
                        " values, which do not fill its shape " +
                        shapeText(model.shape.data(), model.shape.size()) +
                        " (expected a positive multiple of " + std::to_string(model.fixedCount) +
                        ")");
          }
          cache.derived[model.freeIndex] = static_cast<int64_t>(count / model.fixedCount);
        }
        dims = cache.derived.data();
        rank = cache.derived.size();
      }
      const std::size_t expected = elementCount(dims, rank);
      if (expected != count) {
        failRuntime("input " + inQuotes(model.name) + " holds " + std::to_string(count) +
                    " values, but its shape " + shapeText(dims, rank) + " expects " +
                    std::to_string(expected));
      }
      const bool sameShape = cache.shape.size() == rank &&
                             std::equal(cache.shape.begin(), cache.shape.end(), dims);
      if (cache.data != data || cache.count != count || !sameShape || !net.inputValues[i]) {
        try {
          net.inputValues[i] = Ort::Value::CreateTensor(
              cpuMemory(), data, count * elementSize(model.type), dims, rank, model.type);
        } catch (const Ort::Exception& e) {
          failRuntime("input " + inQuotes(model.name) + ": " + e.what());
        }
        cache.data = data;
        cache.count = count;
        cache.shape.assign(dims, dims + rank);
      }
    }
  }

  void runInto(Network& net, std::vector<Ort::Value>& outputs) {
    net.session.Run(net.runOptions, net.inputNamePtrs.data(), net.inputValues.data(),
                    net.inputValues.size(), net.outputNamePtrs.data(), outputs.data(),
                    outputs.size());
  }

  // Runs with the runtime allocating the outputs, into net.runValues; fills the candidates.
  void runAllocating(Network& net) {
    for (Ort::Value& v : net.runValues) v = Ort::Value{nullptr};
    try {
      runInto(net, net.runValues);
    } catch (const Ort::Exception& e) {
      failRuntime(std::string("prediction failed: ") + e.what());
    }
    for (std::size_t o = 0; o < net.outputs.size(); ++o) {
      const Ort::Value& v = net.runValues[o];
      net.runData[o] = nullptr;
      net.runCount[o] = 0;
      net.runShapes[o].clear();
      if (v && v.IsTensor()) {
        auto info = v.GetTensorTypeAndShapeInfo();
        net.runCount[o] = info.GetElementCount();
        net.runShapes[o] = info.GetShape();
        net.runData[o] = v.GetTensorRawData();
      }
    }
  }

  // Sizes both preallocated sets from the latest runtime-allocated run, unless an output cannot
  // be preallocated. Runs while set 2 is published, so neither set is in use.
  void rebuildPreallocation(Network& net) {
    net.preallocReady = false;
    if (net.preallocDisabled) return;
    for (std::size_t o = 0; o < net.outputs.size(); ++o) {
      if (!net.outputs[o].isTensor || elementSize(net.outputs[o].type) == 0 ||
          net.runCount[o] == 0 || net.runData[o] == nullptr) {
        return;
      }
    }
    try {
      for (std::size_t o = 0; o < net.outputs.size(); ++o) {
        Network::OutputBuffers& b = net.buffers[o];
        const std::size_t bytes = net.runCount[o] * elementSize(net.outputs[o].type);
        b.shape = net.runShapes[o];
        b.count = net.runCount[o];
        for (int k = 0; k < 2; ++k) {
          b.storage[k] = AlignedBuffer(bytes);
          net.preallocValues[k][o] =
              Ort::Value::CreateTensor(cpuMemory(), b.storage[k].data(), bytes, b.shape.data(),
                                       b.shape.size(), net.outputs[o].type);
        }
      }
    } catch (const Ort::Exception&) {
      return;  // the runtime-allocated path keeps working
    }
    for (Network::InputCache& cache : net.inputCache) cache.preallocShape = cache.shape;
    net.preallocReady = true;
  }

  bool inputsMatchPreallocation(const Network& net) const {
    for (const Network::InputCache& cache : net.inputCache) {
      if (cache.shape != cache.preallocShape) return false;
    }
    return true;
  }

  // Whether the bound inputs are a run the Silero executor covers.
  static bool sileroRuns(const Network& net) {
    const Network::InputCache& input = net.inputCache[net.sileroInput];
    const Network::InputCache& state = net.inputCache[net.sileroState];
    const Network::InputCache& rate = net.inputCache[net.sileroRate];
    const std::size_t stateSize = net.silero->stateSize();
    return rate.count == 1 && *static_cast<const int64_t*>(rate.data) == 16000 &&
           input.shape.size() == 2 && input.shape[0] == 1 && net.silero->supportsSamples(input.count) &&
           state.count == stateSize && state.shape.size() == 3 && state.shape[0] == 2 && state.shape[1] == 1 &&
           static_cast<std::size_t>(state.shape[2]) * 2 == stateSize;
  }

  void predict(Network& net) {
    bindInputs(net);

    int producedSet = 2;
    bool produced = false;
    if (net.silero && sileroRuns(net)) {
      const int set = net.sileroSpare;
      net.silero->run(static_cast<const float*>(net.inputCache[net.sileroInput].data),
                      net.inputCache[net.sileroInput].count,
                      static_cast<const float*>(net.inputCache[net.sileroState].data), &net.sileroProbability[set],
                      net.sileroStateOut[set].data());
      net.runData[net.sileroOutput] = &net.sileroProbability[set];
      net.runCount[net.sileroOutput] = 1;
      net.runData[net.sileroStateN] = net.sileroStateOut[set].data();
      net.runCount[net.sileroStateN] = net.sileroStateOut[set].size();
      producedSet = 3;
      produced = true;
    } else if (net.preallocReady && inputsMatchPreallocation(net)) {
      const int target = net.publishedSet == 0 ? 1 : 0;
      try {
        runInto(net, net.preallocValues[target]);
        for (std::size_t o = 0; o < net.outputs.size(); ++o) {
          net.runData[o] = net.buffers[o].storage[target].data();
          net.runCount[o] = net.buffers[o].count;
        }
        producedSet = target;
        produced = true;
      } catch (const Ort::Exception&) {
        // Most likely an output whose shape depends on the values, not on the input shapes:
        // run again letting the runtime size the outputs, and stop preallocating for this
        // model if it keeps happening. A failure for any other reason fails again below.
      }
    }
    const bool retried = !produced && net.preallocReady;
    if (!produced) runAllocating(net);

    // The bound inputs must fit before anything is published: a failed run changes nothing.
    const Interface& declared = *net.resolvedFor;
    // Binding b's input slot, with its storage.
    const auto boundInput = [&](std::size_t b, void*& data, std::size_t& count) -> Slot& {
      Slot& target = slots[declared.bindings[b].input];
      target.view(data, count);
      return target;
    };
    for (std::size_t b = 0; b < declared.bindings.size(); ++b) {
      const std::size_t o = net.bindingOutput[b];
      void* data = nullptr;
      std::size_t count = 0;
      const Slot& target = boundInput(b, data, count);
      if (net.runCount[o] != count) {
        failRuntime("bindIO: output " + inQuotes(declared.bindings[b].output) + " has " +
                    std::to_string(net.runCount[o]) + " values, but input " +
                    inQuotes(target.name) + " owns " + std::to_string(count));
      }
    }

    if (producedSet == 2) std::swap(net.runValues, net.publishedValues);
    if (producedSet == 3) net.sileroSpare = 1 - net.sileroSpare;
    net.publishedSet = producedSet;
    std::copy(net.runData.begin(), net.runData.end(), net.latestData.begin());
    std::copy(net.runCount.begin(), net.runCount.end(), net.latestCount.begin());
    net.hasLatest = true;

    if (producedSet == 2) {
      if (retried && ++net.preallocMisses >= 3) net.preallocDisabled = true;
      rebuildPreallocation(net);
    }

    for (std::size_t b = 0; b < declared.bindings.size(); ++b) {
      void* data = nullptr;
      std::size_t count = 0;
      const Slot& target = boundInput(b, data, count);
      std::memcpy(data, net.latestData[net.bindingOutput[b]], count * elementSize(target.type));
    }
  }
};

// ---------------------------------------------------------------------------------------------

ModelInstance::ModelInstance(const ExecutionProvider& provider) : impl_(std::make_unique<Impl>()) {
  if (!std::holds_alternative<CpuProvider>(provider)) {
    throw std::runtime_error(std::string("ModelInstance: the ") + providerName(provider) +
                             " execution provider is not available in this build");
  }
}

ModelInstance::~ModelInstance() = default;

ModelInstance::NetworkPtr ModelInstance::prepareModelFromData(const char* data,
                                                              unsigned int size) const {
  const std::string source = std::to_string(size) + " bytes";
  if (data == nullptr || size == 0) failRuntime("cannot load model from " + source + ": no data");
  return impl_->prepare(
      source, [&] { return Ort::Session(runtimeEnvironment(), data, size, sessionOptions()); },
      [&] { return std::string_view(data, size); });
}

ModelInstance::NetworkPtr ModelInstance::prepareModelFromPath(const std::string& path) const {
  const std::string source = inQuotes(path);
  // The runtime's own messages for these are obscure (a protobuf parse failure for a directory).
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  if (!std::filesystem::exists(status)) {
    failRuntime("cannot load model from " + source + ": no such file");
  }
  if (std::filesystem::is_directory(status)) {
    failRuntime("cannot load model from " + source + ": it is a directory, not a model file");
  }
  // A FIFO would block the runtime's open() until a writer comes (a value call that never
  // returns); sockets and devices are no model files either.
  if (!std::filesystem::is_regular_file(status)) {
    failRuntime("cannot load model from " + source + ": not a regular file");
  }
  std::string bytes;
  return impl_->prepare(
      source, [&] { return Ort::Session(runtimeEnvironment(), path.c_str(), sessionOptions()); },
      [&] {
        // Only a regular file is read twice (here, then by the runtime): a FIFO or a device
        // would hand its bytes to the first reader only, or block the second open.
        if (!std::filesystem::is_regular_file(status)) throw std::runtime_error("it is not a regular file");
        std::ifstream file(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        if (!file.good() && !file.eof()) throw std::runtime_error("reading failed");
        return std::string_view(bytes);
      });
}

void ModelInstance::loadModelFromData(const char* data, unsigned int size) const {
  NetworkPtr network = prepareModelFromData(data, size);
  impl_->network.swap(network);
}

void ModelInstance::loadModelFromPath(const std::string& path) const {
  NetworkPtr network = prepareModelFromPath(path);
  impl_->network.swap(network);
}

void ModelInstance::swapModel(NetworkPtr& network) noexcept {
  if (network) impl_->network.swap(network);
}

bool ModelInstance::isLoaded() const { return impl_->network != nullptr; }

void ModelInstance::setExecutorPreference(Executor preference) {
  impl_->executorPreference.store(static_cast<int>(preference), std::memory_order_relaxed);
}

ModelInstance::Executor ModelInstance::activeExecutor() const {
  return impl_->network && impl_->network->silero ? Executor::Silero : Executor::OnnxRuntime;
}

std::vector<std::string> ModelInstance::getInputNames() const {
  return impl_->network ? impl_->network->inputNames() : std::vector<std::string>{};
}

std::vector<std::string> ModelInstance::getOutputNames() const {
  return impl_->network ? impl_->network->outputNames() : std::vector<std::string>{};
}

void ModelInstance::setDims(const std::string& input, std::vector<int64_t> dims) {
  const Network& net = impl_->requireNetwork();
  net.inputIndexOrThrow(input);
  for (const int64_t d : dims) {
    if (d < 0) {
      failArgument("setDims: input " + inQuotes(input) + " cannot have the shape " +
                   shapeText(dims.data(), dims.size()) + ": dimensions must be known");
    }
  }
  Impl::Slot& slot = impl_->declareSlot(input, kNoType);
  slot.dims = std::move(dims);
  slot.hasDims = true;
}

template <typename T>
void ModelInstance::resizeInput(const std::string& input, int count) {
  if (count < 0) {
    failArgument("resizeInput: input " + inQuotes(input) + " cannot hold " + std::to_string(count) +
                 " values");
  }
  Impl::Slot& slot = impl_->typedSlot<T>("resizeInput", input);
  slot.owned<T>().assign(static_cast<std::size_t>(count), T{});
  slot.source = Impl::Source::Owned;
  slot.byRef = nullptr;
}

template <typename T>
void ModelInstance::setInputByRef(const std::string& input, std::vector<T>& values) {
  Impl& im = *impl_;
  // Re-binding a declared name (every frame, typically) finds its slot and stores a pointer:
  // no model lookup, no snapshot, no lock, no allocation.
  const int s = im.findSlot(input);
  Impl::Slot* slot = nullptr;
  if (s >= 0 && im.slots[static_cast<std::size_t>(s)].type == elementTypeOf<T>()) {
    slot = &im.slots[static_cast<std::size_t>(s)];
  } else {
    slot = &im.typedSlot<T>("setInputByRef", input);
  }
  if (slot->boundTarget) {
    failArgument("setInputByRef: input " + inQuotes(input) +
                 " receives an output after each prediction (bindIO); it reads its owned buffer");
  }
  slot->source = Impl::Source::ByRef;
  slot->byRef = &values;
}

void ModelInstance::bindIO(const std::string& output, const std::string& input) const {
  Impl& im = *impl_;
  const Network& net = im.requireNetwork();
  const Network::Tensor& out = net.outputs[net.outputIndexOrThrow(output)];
  const Network::Tensor& in = net.inputs[net.inputIndexOrThrow(input)];
  const int s = im.findSlot(input);
  if (s < 0 || im.slots[static_cast<std::size_t>(s)].source != Impl::Source::Owned) {
    failArgument("bindIO: input " + inQuotes(input) +
                 " has no owned buffer to receive output " + inQuotes(output) +
                 "; call resizeInput first");
  }
  Impl::Slot& slot = im.slots[static_cast<std::size_t>(s)];
  if (out.type != in.type) {
    failArgument("bindIO: output " + inQuotes(output) + " holds " + typeName(out.type) +
                 " values, but input " + inQuotes(input) + " holds " + typeName(in.type));
  }
  void* data = nullptr;
  std::size_t count = 0;
  slot.view(data, count);
  if (out.freeDims == 0 && out.fixedCount != count) {
    failArgument("bindIO: output " + inQuotes(output) + " has " + std::to_string(out.fixedCount) +
                 " values, but input " + inQuotes(input) + " owns " + std::to_string(count));
  }

  const std::size_t target = static_cast<std::size_t>(s);
  const Interface& current = *im.snapshot;
  auto next = std::make_shared<Interface>(current);
  bool replaced = false;
  for (Interface::Binding& b : next->bindings) {
    if (b.input == target) {
      if (b.output == output) return;  // already in force
      b.output = output;
      replaced = true;
    }
  }
  if (!replaced) next->bindings.push_back({output, target});
  im.publish(std::move(next));
  slot.boundTarget = true;
}

template <typename T>
std::vector<T>& ModelInstance::getOwnedInput(const std::string& input) {
  Impl& im = *impl_;
  const int s = im.findSlot(input);
  if (s >= 0) {
    Impl::Slot& slot = im.slots[static_cast<std::size_t>(s)];
    if (slot.type == elementTypeOf<T>() && slot.source == Impl::Source::Owned) {
      return slot.owned<T>();
    }
  }
  const Network& net = im.requireNetwork();
  const Network::Tensor& model = net.inputs[net.inputIndexOrThrow(input)];
  if (model.type != elementTypeOf<T>()) {
    failArgument(std::string("getOwnedInput<") + typeName(elementTypeOf<T>()) + ">: input " +
                 inQuotes(input) + " holds " + typeName(model.type) + " values, not " +
                 typeName(elementTypeOf<T>()));
  }
  failArgument("getOwnedInput: input " + inQuotes(input) +
               " has no owned buffer; call resizeInput first");
}

void ModelInstance::runPrediction() const {
  Impl& im = *impl_;
  Network& net = im.requireNetwork();
  // A network prepared before a later declaration is mapped again, once.
  if (net.resolvedFor != im.snapshot) {
    try {
      net.resolve(im.snapshot);
    } catch (const std::runtime_error& e) {
      failRuntime(std::string("the current model does not fit the declarations: ") + e.what());
    }
  }
  im.predict(net);
}

namespace {

template <typename T>
const ModelInstance::Network::Tensor& checkedOutput(const ModelInstance::Network& net,
                                                    const char* call, const std::string& output,
                                                    std::size_t& index) {
  index = net.outputIndexOrThrow(output);
  const auto& model = net.outputs[index];
  if (model.type != elementTypeOf<T>()) {
    failArgument(std::string(call) + "<" + typeName(elementTypeOf<T>()) + ">: output " +
                 inQuotes(output) + " holds " + typeName(model.type) + " values, not " +
                 typeName(elementTypeOf<T>()));
  }
  if (!net.hasLatest) failRuntime(std::string(call) + ": no prediction has run on this model yet");
  return model;
}

}  // namespace

template <typename T>
std::vector<T> ModelInstance::getOutputValues(const std::string& output) const {
  const Network& net = impl_->requireNetwork();
  std::size_t o = 0;
  checkedOutput<T>(net, "getOutputValues", output, o);
  const T* values = static_cast<const T*>(net.latestData[o]);
  return values == nullptr ? std::vector<T>{} : std::vector<T>(values, values + net.latestCount[o]);
}

template <typename T>
T ModelInstance::getOutputValue(const std::string& output, std::size_t index) const {
  const Network& net = impl_->requireNetwork();
  std::size_t o = 0;
  checkedOutput<T>(net, "getOutputValue", output, o);
  if (index >= net.latestCount[o]) {
    throw std::out_of_range("ModelInstance: getOutputValue: index " + std::to_string(index) +
                            " is out of range for output " + inQuotes(output) + " (" +
                            std::to_string(net.latestCount[o]) + " values)");
  }
  return static_cast<const T*>(net.latestData[o])[index];
}

template void ModelInstance::resizeInput<float>(const std::string&, int);
template void ModelInstance::resizeInput<int64_t>(const std::string&, int);
template void ModelInstance::setInputByRef<float>(const std::string&, std::vector<float>&);
template void ModelInstance::setInputByRef<int64_t>(const std::string&, std::vector<int64_t>&);
template std::vector<float>& ModelInstance::getOwnedInput<float>(const std::string&);
template std::vector<int64_t>& ModelInstance::getOwnedInput<int64_t>(const std::string&);
template std::vector<float> ModelInstance::getOutputValues<float>(const std::string&) const;
template std::vector<int64_t> ModelInstance::getOutputValues<int64_t>(const std::string&) const;
template float ModelInstance::getOutputValue<float>(const std::string&, std::size_t) const;
template int64_t ModelInstance::getOutputValue<int64_t>(const std::string&, std::size_t) const;

}  // namespace kestrawl::extensions::onnx
