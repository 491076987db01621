// ModelInstance: the caller's declarations, the current network and the prediction path.
//
// Two halves. The Impl holds what the caller declared (per input: a shape, an owned buffer or a
// caller's vector; output-to-input bindings) and the current Network. A Network is this
// instance's hold on a SharedNetwork (shared_network.h): the mapping of the declarations onto the
// model, the executors with this instance's working memory (network_executor.h), and the outputs
// of the latest run.
//
// Threads: everything but prepareModelFrom* and trialPrediction on a prepared network runs on the
// caller's ("prediction") thread. Those two may run anywhere at the same time, so the only Impl
// state they read is `snapshot`, the Declarations that the prediction thread replaces (never
// mutates) under `snapshotMutex`; the prediction thread is the only writer, so it reads the
// pointer without the lock, and predictions never take it.
#include "kestrawl/extensions/onnx/model_instance.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "declarations.h"
#include "executor_choice.h"
#include "kestrawl/logger.h"
#include "model_interface.h"
#include "network_executor.h"
#include "onnx_runtime_executor.h"
#include "shared_network.h"
#include "silero_binding.h"

namespace kestrawl::extensions::onnx {

namespace {

[[noreturn]] void failRuntime(const std::string& what) { throw std::runtime_error("ModelInstance: " + what); }
[[noreturn]] void failArgument(const std::string& what) { throw std::invalid_argument("ModelInstance: " + what); }

// Model files are read whole; protobuf cannot parse more than this anyway.
constexpr std::uintmax_t kMaxModelBytes = (std::uintmax_t{1} << 31) - 1;

// The shape of one bound input, checked against its values: the declared dims, or the model's
// shape with its one free dimension sized from the count. Throws std::runtime_error (no prefix).
BoundInput boundInput(const TensorInfo& model, ElementType type, const void* data, std::size_t count, bool hasDims,
                      const std::vector<int64_t>& dims, std::vector<int64_t>& derived) {
  const int64_t* shape = nullptr;
  std::size_t rank = 0;
  if (hasDims) {
    shape = dims.data();
    rank = dims.size();
  } else {
    if (model.freeDims > 1) {
      throw std::runtime_error("input " + inQuotes(model.name) + " has several free dimensions " +
                               shapeText(model.shape) + "; declare its shape with setDims");
    }
    derived = model.shape;
    if (model.freeDims == 1) {
      if (model.fixedCount == 0 || count == 0 || count % model.fixedCount != 0) {
        throw std::runtime_error("input " + inQuotes(model.name) + " holds " + std::to_string(count) +
                                 " values, which do not fill its shape " + shapeText(model.shape) +
                                 " (expected a positive multiple of " + std::to_string(model.fixedCount) + ")");
      }
      derived[model.freeIndex] = static_cast<int64_t>(count / model.fixedCount);
    }
    shape = derived.data();
    rank = derived.size();
  }
  const std::size_t expected = elementCount(shape, rank);
  if (expected != count) {
    throw std::runtime_error("input " + inQuotes(model.name) + " holds " + std::to_string(count) +
                             " values, but its shape " + shapeText(shape, rank) + " expects " +
                             std::to_string(expected));
  }
  return {type, data, count, shape, rank};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Network: this instance's hold on a shared network. Built on any thread by prepare*; from the
// swap on, used only by the prediction thread; destroyed wherever its owner lets go of it.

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
  }

  const ModelInterface& model() const { return shared->interface(); }

  // The executor for a prediction with these inputs: the dedicated one when it covers them,
  // ONNX Runtime otherwise (its working memory is created on the first such prediction).
  NetworkExecutor& executorFor(std::span<const BoundInput> inputs) {
    if (silero && silero->covers(inputs)) return *silero;
    if (!ort) ort = std::make_unique<OnnxRuntimeExecutor>(shared->session(), model());
    return *ort;
  }

  // Maps the declarations onto this model, or throws std::runtime_error with the reason (no
  // prefix: the caller says which model). Changes nothing unless every declaration fits.
  void resolve(std::shared_ptr<const Declarations> declared) {
    const ModelInterface& m = model();
    std::vector<int> slots(m.inputs.size(), -1);
    for (std::size_t s = 0; s < declared->inputs.size(); ++s) {
      const Declarations::Input& decl = declared->inputs[s];
      const int i = m.findInput(decl.name);
      if (i < 0) {
        throw std::runtime_error("it has no input " + inQuotes(decl.name) + " (its inputs are: " +
                                 joined(m.inputNames()) + ")");
      }
      const TensorInfo& t = m.inputs[static_cast<std::size_t>(i)];
      if (decl.type != ElementType::Undefined && t.type != decl.type) {
        throw std::runtime_error("its input " + inQuotes(decl.name) + " holds " + typeName(t.type) +
                                 " values, but it is declared with " + typeName(decl.type) + " values");
      }
      slots[static_cast<std::size_t>(i)] = static_cast<int>(s);
    }
    std::vector<std::size_t> outputs;
    for (const Declarations::Binding& b : declared->bindings) {
      const int o = m.findOutput(b.output);
      if (o < 0) {
        throw std::runtime_error("it has no output " + inQuotes(b.output) + " (its outputs are: " +
                                 joined(m.outputNames()) + ")");
      }
      const Declarations::Input& target = declared->inputs[b.input];
      const TensorInfo& t = m.outputs[static_cast<std::size_t>(o)];
      if (t.type != target.type) {
        throw std::runtime_error("its output " + inQuotes(b.output) + " holds " + typeName(t.type) +
                                 " values, but the input " + inQuotes(target.name) + " bound to it holds " +
                                 typeName(target.type) + " values");
      }
      outputs.push_back(static_cast<std::size_t>(o));
    }
    inputSlot = std::move(slots);
    bindingOutput = std::move(outputs);
    resolvedFor = std::move(declared);
  }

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

void ModelInstance::NetworkDeleter::operator()(Network* network) const { delete network; }

// ---------------------------------------------------------------------------------------------
// Impl: the declarations and the current network.

struct ModelInstance::Impl {
  enum class Source { None, Owned, ByRef };

  // One declared input. Lives in a deque: getOwnedInput hands out references that must survive
  // later declarations.
  struct Slot {
    std::string name;
    ElementType type = ElementType::Undefined;
    bool hasDims = false;
    std::vector<int64_t> dims;
    Source source = Source::None;
    // Owned values, and the spare buffer an output bound to this input is written into; the two
    // trade places after each prediction.
    std::vector<float> ownedFloat, spareFloat;
    std::vector<int64_t> ownedInt64, spareInt64;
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
    std::vector<T>& spare() {
      if constexpr (std::is_same_v<T, float>) {
        return spareFloat;
      } else {
        return spareInt64;
      }
    }
    // The values the model reads; false for a type this library does not hold.
    bool view(const void*& data, std::size_t& count) {
      if (type == ElementType::Float) return viewOf<float>(data, count);
      if (type == ElementType::Int64) return viewOf<int64_t>(data, count);
      return false;
    }
    template <typename T>
    bool viewOf(const void*& data, std::size_t& count) {
      std::vector<T>& v = source == Source::Owned ? owned<T>() : *static_cast<std::vector<T>*>(byRef);
      data = v.data();
      count = v.size();
      return true;
    }
    // The spare buffer, as large as the owned one (it grows only when the caller resized that).
    OutputTarget spareTarget() {
      if (type == ElementType::Float) return spareOf<float>();
      return spareOf<int64_t>();
    }
    template <typename T>
    OutputTarget spareOf() {
      std::vector<T>& s = spare<T>();
      if (s.size() != owned<T>().size()) s.resize(owned<T>().size());
      return {s.data(), s.size()};
    }
    void swapOwned() {
      ownedFloat.swap(spareFloat);
      ownedInt64.swap(spareInt64);
    }
  };

  NetworkPtr network;
  std::deque<Slot> slots;  // index = Declarations::inputs index

  // Written on the prediction thread under snapshotMutex; read there without it, and by
  // prepare* and trials (any thread) under it.
  mutable std::mutex snapshotMutex;
  std::shared_ptr<const Declarations> snapshot = std::make_shared<const Declarations>();

  std::atomic<Executor> executorPreference{Executor::Automatic};
  std::atomic<KernelSet> kernelPreference{KernelSet::Automatic};

  Network& requireNetwork() const {
    if (!network) failRuntime("no model loaded");
    return *network;
  }

  std::shared_ptr<const Declarations> declarations() const {
    std::lock_guard<std::mutex> lock(snapshotMutex);
    return snapshot;
  }

  // Publishes the declarations as the slots now stand.
  void publish() {
    auto next = std::make_shared<Declarations>();
    for (std::size_t s = 0; s < slots.size(); ++s) {
      const Slot& slot = slots[s];
      Declarations::Input in;
      in.name = slot.name;
      in.type = slot.type;
      in.hasDims = slot.hasDims;
      in.dims = slot.dims;
      in.owned = slot.source == Source::Owned;
      in.ownedCount = slot.type == ElementType::Int64 ? slot.ownedInt64.size() : slot.ownedFloat.size();
      next->inputs.push_back(std::move(in));
    }
    next->bindings = snapshot->bindings;
    replaceSnapshot(std::move(next));
  }
  void replaceSnapshot(std::shared_ptr<const Declarations> next) {
    std::shared_ptr<const Declarations> previous;
    std::lock_guard<std::mutex> lock(snapshotMutex);
    previous = std::exchange(snapshot, std::move(next));
  }

  int findSlot(const std::string& name) const {
    for (std::size_t s = 0; s < slots.size(); ++s) {
      if (slots[s].name == name) return static_cast<int>(s);
    }
    return -1;
  }

  // The slot for `name`, added if new; `type` (Undefined: none) is recorded if the slot had
  // none. The caller has checked both against the current model and publishes its change.
  Slot& declareSlot(const std::string& name, ElementType type) {
    int s = findSlot(name);
    if (s < 0) {
      slots.emplace_back();
      slots.back().name = name;
      s = static_cast<int>(slots.size() - 1);
    }
    Slot& slot = slots[static_cast<std::size_t>(s)];
    if (type != ElementType::Undefined) slot.type = type;
    return slot;
  }

  // Checks that the current model has `input` holding T; returns the slot, declaring it.
  template <typename T>
  Slot& typedSlot(const char* call, const std::string& input) {
    const Network& net = requireNetwork();
    const TensorInfo& model = net.model().inputs[net.model().inputIndexOrThrow(input)];
    if (model.type != elementTypeOf<T>()) {
      failArgument(std::string(call) + "<" + typeName(elementTypeOf<T>()) + ">: input " + inQuotes(input) +
                   " holds " + typeName(model.type) + " values, not " + typeName(elementTypeOf<T>()));
    }
    return declareSlot(input, elementTypeOf<T>());
  }

  // --- loading ---

  NetworkPtr prepare(const std::string& source, std::string_view bytes) const {
    std::shared_ptr<const Declarations> declared = declarations();
    const auto cannot = [&](const std::string& why) { failRuntime("cannot load model from " + source + ": " + why); };
    Executor requested = Executor::Automatic;
    const silero::Kernels* kernels = nullptr;
    try {
      requested = chosenExecutor(executorPreference.load());
      if (requested != Executor::OnnxRuntime) kernels = &chosenKernels(kernelPreference.load());
    } catch (const std::runtime_error& e) {
      cannot(e.what());
    }
    std::shared_ptr<const SharedNetwork> shared = SharedNetwork::obtain(bytes);
    std::unique_ptr<silero::SileroBinding> binding;
    std::string why;
    if (requested != Executor::OnnxRuntime) {
      const silero::SileroModel* model = shared->silero(why);
      // Requested outright, the executor must run every sample rate it serves.
      if (requested == Executor::Silero && (model == nullptr || !model->refusals().empty())) {
        cannot("the Silero executor was requested, but this is not a Silero VAD network it runs: " + why);
      }
      if (model != nullptr) binding = std::make_unique<silero::SileroBinding>(*model, *kernels);
    }
    if (!shared->loadError().empty()) cannot(shared->loadError());
    if (!binding) {
      try {
        shared->session();  // every prediction needs it
      } catch (const std::exception& e) {
        cannot(e.what());
      }
    }
    NetworkPtr net(new Network(std::move(shared), std::move(binding)));
    net->source = source;
    try {
      net->resolve(std::move(declared));
    } catch (const std::runtime_error& e) {
      cannot(e.what());
    }
    if (net->silero) {
      const std::string detail = net->shared->silero(why)->description();
      Logger::debug("ModelInstance: " + source + " runs on the Silero executor (" + net->silero->kernelName() +
                    " kernels; " + detail + ")" +
                    (net->shared->knownRelease().empty() ? "" : ", a known release: " + net->shared->knownRelease()) +
                    (why.empty() ? "" : "; other rates on ONNX Runtime: " + why));
    } else if (requested != Executor::OnnxRuntime) {
      Logger::debug("ModelInstance: " + source + " runs on ONNX Runtime only: " + why);
    }
    return net;
  }

  // --- the prediction path: allocation-free once caches are warm, lock-free always ---

  void bindInputs(Network& net) {
    const ModelInterface& m = net.model();
    for (std::size_t i = 0; i < m.inputs.size(); ++i) {
      const int s = net.inputSlot[i];
      Slot* slot = s >= 0 ? &slots[static_cast<std::size_t>(s)] : nullptr;
      const void* data = nullptr;
      std::size_t count = 0;
      if (slot == nullptr || slot->source == Source::None || !slot->view(data, count)) {
        failRuntime("input " + inQuotes(m.inputs[i].name) +
                    " is not set: give it values with resizeInput or setInputByRef");
      }
      try {
        net.bound[i] = boundInput(m.inputs[i], slot->type, data, count, slot->hasDims, slot->dims, net.derived[i]);
      } catch (const std::runtime_error& e) {
        failRuntime(e.what());
      }
    }
  }

  void predict(Network& net) {
    bindInputs(net);
    NetworkExecutor* executor = nullptr;
    try {
      executor = &net.executorFor(net.bound);
    } catch (const std::runtime_error& e) {
      failRuntime(std::string("prediction failed: ") + e.what());
    }
    const Declarations& declared = *net.resolvedFor;
    std::fill(net.targets.begin(), net.targets.end(), OutputTarget{});
    for (std::size_t b = 0; b < declared.bindings.size(); ++b) {
      net.targets[net.bindingOutput[b]] = slots[declared.bindings[b].input].spareTarget();
    }
    try {
      executor->run(net.bound, net.targets, net.run);
    } catch (const std::runtime_error& e) {
      failRuntime(e.what());
    }
    // The bound inputs must fit before anything is published: a failed run changes nothing.
    for (std::size_t b = 0; b < declared.bindings.size(); ++b) {
      const std::size_t o = net.bindingOutput[b];
      const OutputTarget& spare = net.targets[o];
      if (net.run[o].count != spare.count) {
        failRuntime("bindIO: output " + inQuotes(declared.bindings[b].output) + " has " +
                    std::to_string(net.run[o].count) + " values, but input " +
                    inQuotes(slots[declared.bindings[b].input].name) + " owns " + std::to_string(spare.count));
      }
    }
    executor->published();
    std::copy(net.run.begin(), net.run.end(), net.latest.begin());
    net.hasLatest = true;
    for (std::size_t b = 0; b < declared.bindings.size(); ++b) {
      const std::size_t o = net.bindingOutput[b];
      Slot& slot = slots[declared.bindings[b].input];
      if (net.run[o].data != net.targets[o].data) {
        std::memcpy(net.targets[o].data, net.run[o].data, net.run[o].count * elementSize(slot.type));
        net.latest[o].data = net.targets[o].data;
      }
      slot.swapOwned();
    }
  }

  // One prediction on `net` with the declarations `declared` and `values`; nothing published.
  void trial(Network& net, std::shared_ptr<const Declarations> declared, const std::vector<TrialInput>& values) const {
    const auto fail = [&](const std::string& why) {
      failRuntime("the model from " + net.source + " does not run as declared: " + why);
    };
    if (net.resolvedFor != declared) {
      try {
        net.resolve(declared);
      } catch (const std::runtime_error& e) {
        fail(e.what());
      }
    }
    const ModelInterface& m = net.model();
    // The values each declared input holds for the trial.
    std::vector<std::vector<float>> floats(declared->inputs.size());
    std::vector<std::vector<int64_t>> ints(declared->inputs.size());
    for (std::size_t s = 0; s < declared->inputs.size(); ++s) {
      const Declarations::Input& in = declared->inputs[s];
      const auto given = std::find_if(values.begin(), values.end(), [&](const TrialInput& v) { return v.name == in.name; });
      if (given != values.end()) {
        floats[s] = given->floats;
        ints[s] = given->ints;
      } else if (in.owned) {
        if (in.type == ElementType::Float) floats[s].assign(in.ownedCount, 0.0f);
        if (in.type == ElementType::Int64) ints[s].assign(in.ownedCount, 0);
      } else if (in.type != ElementType::Undefined) {
        failArgument("trialPrediction: no values for input " + inQuotes(in.name) + ", which is read by reference");
      }
    }
    for (std::size_t i = 0; i < m.inputs.size(); ++i) {
      const int s = net.inputSlot[i];
      if (s < 0 || declared->inputs[static_cast<std::size_t>(s)].type == ElementType::Undefined) {
        fail("input " + inQuotes(m.inputs[i].name) + " is not set: give it values with resizeInput or setInputByRef");
      }
      const auto slot = static_cast<std::size_t>(s);
      const Declarations::Input& in = declared->inputs[slot];
      const bool isFloat = in.type == ElementType::Float;
      const void* data = isFloat ? static_cast<const void*>(floats[slot].data()) : ints[slot].data();
      const std::size_t count = isFloat ? floats[slot].size() : ints[slot].size();
      try {
        net.bound[i] = boundInput(m.inputs[i], in.type, data, count, in.hasDims, in.dims, net.derived[i]);
      } catch (const std::runtime_error& e) {
        fail(e.what());
      }
    }
    std::vector<std::vector<std::byte>> spares;
    std::vector<OutputTarget> targets(m.outputs.size());
    spares.reserve(declared->bindings.size());
    for (std::size_t b = 0; b < declared->bindings.size(); ++b) {
      const Declarations::Input& in = declared->inputs[declared->bindings[b].input];
      spares.emplace_back(in.ownedCount * elementSize(in.type));
      targets[net.bindingOutput[b]] = {spares.back().data(), in.ownedCount};
    }
    std::vector<RunOutput> outputs(m.outputs.size());
    try {
      net.executorFor(net.bound).run(net.bound, targets, outputs);
    } catch (const std::runtime_error& e) {
      fail(e.what());
    }
    for (std::size_t b = 0; b < declared->bindings.size(); ++b) {
      const std::size_t o = net.bindingOutput[b];
      if (outputs[o].count != targets[o].count) {
        fail("its output " + inQuotes(declared->bindings[b].output) + " has " + std::to_string(outputs[o].count) +
             " values, but the input " + inQuotes(declared->inputs[declared->bindings[b].input].name) +
             " it is bound to holds " + std::to_string(targets[o].count));
      }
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

ModelInstance::NetworkPtr ModelInstance::prepareModelFromData(const char* data, unsigned int size) const {
  const std::string source = std::to_string(size) + " bytes";
  if (data == nullptr || size == 0) failRuntime("cannot load model from " + source + ": no data");
  return impl_->prepare(source, std::string_view(data, size));
}

ModelInstance::NetworkPtr ModelInstance::prepareModelFromPath(const std::string& path) const {
  const std::string source = inQuotes(path);
  // The runtime's own messages for these are obscure (a protobuf parse failure for a directory).
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  if (!std::filesystem::exists(status)) failRuntime("cannot load model from " + source + ": no such file");
  if (std::filesystem::is_directory(status)) {
    failRuntime("cannot load model from " + source + ": it is a directory, not a model file");
  }
  // A FIFO would block the read until a writer comes (a value call that never returns); sockets
  // and devices are no model files either.
  if (!std::filesystem::is_regular_file(status)) failRuntime("cannot load model from " + source + ": not a regular file");
  std::ifstream file(path, std::ios::binary);
  if (!file) failRuntime("cannot load model from " + source + ": it cannot be opened");
  // Read whole, bounded by what the file holds: its size is a hint, not a promise.
  std::string bytes;
  const std::uintmax_t expected = std::filesystem::file_size(path, error);
  if (!error && expected > kMaxModelBytes) {
    failRuntime("cannot load model from " + source + ": " + std::to_string(expected) + " bytes, more than a model file holds");
  }
  if (!error) bytes.reserve(static_cast<std::size_t>(expected));
  char chunk[1 << 16];
  while (file.read(chunk, sizeof chunk) || file.gcount() > 0) {
    bytes.append(chunk, static_cast<std::size_t>(file.gcount()));
    if (bytes.size() > kMaxModelBytes) failRuntime("cannot load model from " + source + ": more bytes than a model file holds");
  }
  if (file.bad()) failRuntime("cannot load model from " + source + ": reading failed");
  if (bytes.empty()) failRuntime("cannot load model from " + source + ": the file is empty");
  return impl_->prepare(source, bytes);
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

void ModelInstance::trialPrediction(NetworkPtr& network, const std::vector<TrialInput>& values) const {
  if (!network) failArgument("trialPrediction: no model");
  impl_->trial(*network, impl_->declarations(), values);
}

void ModelInstance::trialPrediction(const std::vector<TrialInput>& values) const {
  impl_->trial(impl_->requireNetwork(), impl_->snapshot, values);
}

bool ModelInstance::isLoaded() const { return impl_->network != nullptr; }

void ModelInstance::setExecutorPreference(Executor preference) { impl_->executorPreference.store(preference); }

void ModelInstance::setKernelPreference(KernelSet preference) { impl_->kernelPreference.store(preference); }

bool ModelInstance::kernelSetAvailable(KernelSet set) { return kernelsFor(set) != nullptr; }

ModelInstance::Executor ModelInstance::activeExecutor() const {
  return impl_->network && impl_->network->silero ? Executor::Silero : Executor::OnnxRuntime;
}

std::vector<std::string> ModelInstance::getInputNames() const {
  return impl_->network ? impl_->network->model().inputNames() : std::vector<std::string>{};
}

std::vector<std::string> ModelInstance::getOutputNames() const {
  return impl_->network ? impl_->network->model().outputNames() : std::vector<std::string>{};
}

void ModelInstance::setDims(const std::string& input, std::vector<int64_t> dims) {
  const Network& net = impl_->requireNetwork();
  net.model().inputIndexOrThrow(input);
  for (const int64_t d : dims) {
    if (d < 0) {
      failArgument("setDims: input " + inQuotes(input) + " cannot have the shape " + shapeText(dims) +
                   ": dimensions must be known");
    }
  }
  Impl::Slot& slot = impl_->declareSlot(input, ElementType::Undefined);
  if (slot.hasDims && slot.dims == dims) return;
  slot.dims = std::move(dims);
  slot.hasDims = true;
  impl_->publish();
}

template <typename T>
void ModelInstance::resizeInput(const std::string& input, int count) {
  if (count < 0) {
    failArgument("resizeInput: input " + inQuotes(input) + " cannot hold " + std::to_string(count) + " values");
  }
  Impl::Slot& slot = impl_->typedSlot<T>("resizeInput", input);
  slot.owned<T>().assign(static_cast<std::size_t>(count), T{});
  slot.spare<T>().assign(static_cast<std::size_t>(count), T{});
  slot.source = Impl::Source::Owned;
  slot.byRef = nullptr;
  impl_->publish();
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
  const bool changed = slot->source != Impl::Source::ByRef || s < 0;
  slot->source = Impl::Source::ByRef;
  slot->byRef = &values;
  if (changed) im.publish();
}

void ModelInstance::bindIO(const std::string& output, const std::string& input) const {
  Impl& im = *impl_;
  const Network& net = im.requireNetwork();
  const TensorInfo& out = net.model().outputs[net.model().outputIndexOrThrow(output)];
  const TensorInfo& in = net.model().inputs[net.model().inputIndexOrThrow(input)];
  const int s = im.findSlot(input);
  if (s < 0 || im.slots[static_cast<std::size_t>(s)].source != Impl::Source::Owned) {
    failArgument("bindIO: input " + inQuotes(input) + " has no owned buffer to receive output " + inQuotes(output) +
                 "; call resizeInput first");
  }
  Impl::Slot& slot = im.slots[static_cast<std::size_t>(s)];
  if (out.type != in.type) {
    failArgument("bindIO: output " + inQuotes(output) + " holds " + typeName(out.type) + " values, but input " +
                 inQuotes(input) + " holds " + typeName(in.type));
  }
  const void* data = nullptr;
  std::size_t count = 0;
  slot.view(data, count);
  if (out.freeDims == 0 && out.fixedCount != count) {
    failArgument("bindIO: output " + inQuotes(output) + " has " + std::to_string(out.fixedCount) +
                 " values, but input " + inQuotes(input) + " owns " + std::to_string(count));
  }
  const std::size_t target = static_cast<std::size_t>(s);
  auto next = std::make_shared<Declarations>(*im.snapshot);
  bool replaced = false;
  for (Declarations::Binding& b : next->bindings) {
    if (b.input == target) {
      if (b.output == output) return;  // already in force
      b.output = output;
      replaced = true;
    }
  }
  if (!replaced) next->bindings.push_back({output, target});
  im.replaceSnapshot(std::move(next));
  slot.boundTarget = true;
}

template <typename T>
std::vector<T>& ModelInstance::getOwnedInput(const std::string& input) {
  Impl& im = *impl_;
  const int s = im.findSlot(input);
  if (s >= 0) {
    Impl::Slot& slot = im.slots[static_cast<std::size_t>(s)];
    if (slot.type == elementTypeOf<T>() && slot.source == Impl::Source::Owned) return slot.owned<T>();
  }
  const Network& net = im.requireNetwork();
  const TensorInfo& model = net.model().inputs[net.model().inputIndexOrThrow(input)];
  if (model.type != elementTypeOf<T>()) {
    failArgument(std::string("getOwnedInput<") + typeName(elementTypeOf<T>()) + ">: input " + inQuotes(input) +
                 " holds " + typeName(model.type) + " values, not " + typeName(elementTypeOf<T>()));
  }
  failArgument("getOwnedInput: input " + inQuotes(input) + " has no owned buffer; call resizeInput first");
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
std::size_t checkedOutput(const ModelInstance::Network& net, const ModelInterface& model, bool hasLatest,
                          const char* call, const std::string& output) {
  (void)net;
  const std::size_t index = model.outputIndexOrThrow(output);
  const TensorInfo& t = model.outputs[index];
  if (t.type != elementTypeOf<T>()) {
    failArgument(std::string(call) + "<" + typeName(elementTypeOf<T>()) + ">: output " + inQuotes(output) +
                 " holds " + typeName(t.type) + " values, not " + typeName(elementTypeOf<T>()));
  }
  if (!hasLatest) failRuntime(std::string(call) + ": no prediction has run on this model yet");
  return index;
}

}  // namespace

template <typename T>
std::vector<T> ModelInstance::getOutputValues(const std::string& output) const {
  const Network& net = impl_->requireNetwork();
  const std::size_t o = checkedOutput<T>(net, net.model(), net.hasLatest, "getOutputValues", output);
  const T* values = static_cast<const T*>(net.latest[o].data);
  return values == nullptr ? std::vector<T>{} : std::vector<T>(values, values + net.latest[o].count);
}

template <typename T>
T ModelInstance::getOutputValue(const std::string& output, std::size_t index) const {
  const Network& net = impl_->requireNetwork();
  const std::size_t o = checkedOutput<T>(net, net.model(), net.hasLatest, "getOutputValue", output);
  if (index >= net.latest[o].count) {
    throw std::out_of_range("ModelInstance: getOutputValue: index " + std::to_string(index) +
                            " is out of range for output " + inQuotes(output) + " (" +
                            std::to_string(net.latest[o].count) + " values)");
  }
  return static_cast<const T*>(net.latest[o].data)[index];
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
