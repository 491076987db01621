// ModelInstance: the public calls, over the declarations and the current network
// (instance_impl.h) and the network's mapping and executors (instance_network.h).
#include "kestrawl/extensions/onnx/model_instance.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <variant>

#include "executor_choice.h"
#include "instance_impl.h"

namespace kestrawl::extensions::onnx {

namespace {

// Model files are read whole; protobuf cannot parse more than this anyway.
constexpr std::uintmax_t kMaxModelBytes = (std::uintmax_t{1} << 31) - 1;

}  // namespace

// A provider other than CpuProvider is refused at construction, so the caller learns of it before
// loading a model.
ModelInstance::ModelInstance(const ExecutionProvider& provider) : impl_(std::make_unique<Impl>()) {
  if (!std::holds_alternative<CpuProvider>(provider)) {
    throw std::runtime_error(std::string("ModelInstance: the ") + providerName(provider) +
                             " execution provider is not available in this build");
  }
}

// Defaulted here rather than in the class, because destroying impl_ needs the complete Impl from
// instance_impl.h.
ModelInstance::~ModelInstance() = default;

// The network is handed back, not installed: it takes effect when the caller passes it to
// swapModel(). Null data and a size of 0 are refused alike.
ModelInstance::NetworkPtr ModelInstance::prepareModelFromData(const char* data, unsigned int size) const {
  const std::string source = std::to_string(size) + " bytes";
  if (data == nullptr || size == 0) failRuntime("cannot load model from " + source + ": no data");
  return impl_->prepare(source, std::string_view(data, size));
}

ModelInstance::NetworkPtr ModelInstance::prepareModelFromPath(const std::string& path) const {
  const std::string source = inQuotes(path);
  // The runtime's own messages for these are obscure (a protobuf parse failure for a directory).
  std::error_code error;
  // The overload with an error code reports failure without throwing. The one result answers all
  // three questions below, so the file system is asked once.
  const auto status = std::filesystem::status(path, error);
  if (!std::filesystem::exists(status)) failRuntime("cannot load model from " + source + ": no such file");
  if (std::filesystem::is_directory(status)) {
    failRuntime("cannot load model from " + source + ": it is a directory, not a model file");
  }
  // A FIFO would block the read until a writer comes (a value call that never returns); sockets
  // and devices are no model files either.
  if (!std::filesystem::is_regular_file(status))
    failRuntime("cannot load model from " + source + ": not a regular file");
  std::ifstream file(path, std::ios::binary);
  if (!file) failRuntime("cannot load model from " + source + ": it cannot be opened");
  // Read whole, bounded by what the file holds: its size is a hint, not a promise.
  std::string bytes;
  // The file can still grow or shrink after this call, so the size serves only for an early
  // refusal and for the reservation. If it cannot be had, reading goes on and the limit inside the
  // loop does the work.
  const std::uintmax_t expected = std::filesystem::file_size(path, error);
  if (!error && expected > kMaxModelBytes) {
    failRuntime("cannot load model from " + source + ": " + std::to_string(expected) +
                " bytes, more than a model file holds");
  }
  if (!error) bytes.reserve(static_cast<std::size_t>(expected));
  char chunk[1 << 16];
  // The last read usually comes up short and counts as failed, though gcount() still holds its
  // bytes; without the second test the tail would be lost. A file of 150000 bytes arrives as
  // 65536, 65536 and 18928.
  while (file.read(chunk, sizeof chunk) || file.gcount() > 0) {
    bytes.append(chunk, static_cast<std::size_t>(file.gcount()));
    // Tested after each chunk, so a file that keeps growing is stopped at most one chunk past the
    // limit.
    if (bytes.size() > kMaxModelBytes)
      failRuntime("cannot load model from " + source + ": more bytes than a model file holds");
  }
  // Reaching the end also sets the stream's fail state, so only bad() tells a real read error from
  // a normal finish.
  if (file.bad()) failRuntime("cannot load model from " + source + ": reading failed");
  if (bytes.empty()) failRuntime("cannot load model from " + source + ": the file is empty");
  return impl_->prepare(source, bytes);
}

// Preparing comes first: if it throws, the current network stays in force. After the swap the
// local pointer holds the previous network, which is destroyed on return.
void ModelInstance::loadModelFromData(const char* data, unsigned int size) {
  NetworkPtr network = prepareModelFromData(data, size);
  impl_->network.swap(network);
}

void ModelInstance::loadModelFromPath(const std::string& path) {
  NetworkPtr network = prepareModelFromPath(path);
  impl_->network.swap(network);
}

// A null pointer is ignored, so this call cannot take away a loaded model. Otherwise the caller's
// pointer receives the previous network, or null if there was none, and the caller decides where
// that one is destroyed.
void ModelInstance::swapModel(NetworkPtr& network) noexcept {
  if (network) impl_->network.swap(network);
}

// Tries the network the caller still holds, before it is swapped in. The overload below uses the
// current network and the instance's snapshot instead.
void ModelInstance::trialPrediction(NetworkPtr& network, const std::vector<TrialInput>& values) const {
  if (!network) failArgument("trialPrediction: no model");
  impl_->trial(*network, impl_->declarations(), values);
}

void ModelInstance::trialPrediction(const std::vector<TrialInput>& values) {
  impl_->trial(impl_->requireNetwork(), impl_->snapshot, values);
}

bool ModelInstance::isLoaded() const { return impl_->network != nullptr; }

void ModelInstance::setExecutorPreference(Executor preference) { impl_->executorPreference.store(preference); }

void ModelInstance::setKernelPreference(KernelSet preference) { impl_->kernelPreference.store(preference); }

bool ModelInstance::kernelSetAvailable(KernelSet set) { return kernelsFor(set) != nullptr; }

// Goes by what the current network has, not by the stored preference. The answer stays Silero even
// when executorFor() sends inputs that the dedicated executor does not cover to ONNX Runtime. With
// no model loaded it is OnnxRuntime.
ModelInstance::Executor ModelInstance::activeExecutor() const {
  return impl_->network && impl_->network->silero ? Executor::Silero : Executor::OnnxRuntime;
}

// With no model loaded the list is empty; this is no error, unlike in the calls that go through
// requireNetwork().
std::vector<std::string> ModelInstance::getInputNames() const {
  return impl_->network ? impl_->network->model().inputNames() : std::vector<std::string>{};
}

std::vector<std::string> ModelInstance::getOutputNames() const {
  return impl_->network ? impl_->network->model().outputNames() : std::vector<std::string>{};
}

// The name and all dims are checked before a slot is declared, so a refused call leaves no trace.
// A dimension of 0 passes this check; -1 does not.
void ModelInstance::setDims(const std::string& input, std::vector<int64_t> dims) {
  const Network& net = impl_->requireNetwork();
  net.model().inputIndexOrThrow(input);
  for (const int64_t d : dims) {
    if (d < 0) {
      failArgument("setDims: input " + inQuotes(input) + " cannot have the shape " + shapeText(dims) +
                   ": dimensions must be known");
    }
  }
  // Undefined, because a shape says nothing about the element type; resolve() skips its type check
  // for such a slot.
  Impl::Slot& slot = impl_->declareSlot(input, ElementType::Undefined);
  // Repeating the same dims publishes nothing, so calling this before every prediction does not
  // force the network to be mapped again.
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
  // assign() overwrites the whole buffer even when the count is unchanged, so each call starts
  // again from zeros. The owned and spare buffers are kept at the same length.
  slot.owned<T>().assign(static_cast<std::size_t>(count), T{});
  slot.spare<T>().assign(static_cast<std::size_t>(count), T{});
  slot.source = Impl::Source::Owned;
  // Drops the address of a caller's vector left by an earlier setInputByRef(), which the slot no
  // longer reads.
  slot.byRef = nullptr;
  impl_->publish();
}

// Only the vector's address is stored, so the vector must stay alive and in place for as long as
// the input refers to it.
template <typename T>
void ModelInstance::setInputByRef(const std::string& input, std::vector<T>& values) {
  Impl& im = *impl_;
  // Re-binding a declared name (every frame, typically) finds its slot and stores a pointer:
  // no model lookup, no snapshot, no lock, no allocation.
  const int s = im.findSlot(input);
  Impl::Slot* slot = nullptr;
  // The short way needs a slot of exactly this type. A new name, or a slot with another type, goes
  // through typedSlot().
  if (s >= 0 && im.slots[static_cast<std::size_t>(s)].type == elementTypeOf<T>()) {
    slot = &im.slots[static_cast<std::size_t>(s)];
  } else {
    slot = &im.typedSlot<T>("setInputByRef", input);
  }
  // Checked before the source is changed, so a refused call leaves the slot's buffer and its
  // binding as they were.
  if (slot->boundTarget) {
    failArgument("setInputByRef: input " + inQuotes(input) +
                 " receives an output after each prediction (bindIO); it reads its owned buffer");
  }
  // Pointing a by-reference slot at another vector does not alter the declarations, so nothing is
  // published. A slot created in this call is published whatever source it started with.
  const bool changed = slot->source != Impl::Source::ByRef || s < 0;
  slot->source = Impl::Source::ByRef;
  slot->byRef = &values;
  if (changed) im.publish();
}

// Everything is checked against the current model and slots before the declarations are touched.
// resizeInput() has to come first, since the output needs an owned buffer to go to.
void ModelInstance::bindIO(const std::string& output, const std::string& input) {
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
  // The counts can be compared only when the output has no free dimension; otherwise its size is
  // not known before a run. An output of 256 values is refused for an input that owns 128.
  if (out.freeDims == 0 && out.fixedCount != count) {
    failArgument("bindIO: output " + inQuotes(output) + " has " + std::to_string(out.fixedCount) +
                 " values, but input " + inQuotes(input) + " owns " + std::to_string(count));
  }
  const std::size_t target = static_cast<std::size_t>(s);
  // The current snapshot may be shared with networks mapped against it, so the change goes into a
  // copy. The new pointer is also what makes runPrediction() map the network again.
  auto next = std::make_shared<Declarations>(*im.snapshot);
  bool replaced = false;
  for (Declarations::Binding& b : next->bindings) {
    // An input receives one output at most, so a second call for it replaces the first. One output
    // may feed several inputs.
    if (b.input == target) {
      if (b.output == output) return;  // already in force
      b.output = output;
      replaced = true;
    }
  }
  if (!replaced) next->bindings.push_back({output, target});
  im.replaceSnapshot(std::move(next));
  // Set last, once the binding is in force; from then on setInputByRef() refuses this input.
  slot.boundTarget = true;
}

// Returns a reference to the slot's own vector, so writes go straight into the input. Its length
// should be changed through resizeInput(), which keeps the spare buffer in step.
template <typename T>
std::vector<T>& ModelInstance::getOwnedInput(const std::string& input) {
  Impl& im = *impl_;
  const int s = im.findSlot(input);
  if (s >= 0) {
    Impl::Slot& slot = im.slots[static_cast<std::size_t>(s)];
    if (slot.type == elementTypeOf<T>() && slot.source == Impl::Source::Owned) return slot.owned<T>();
  }
  // From here on the call can only fail; the model is consulted just to give the most exact
  // reason: an unknown name, a wrong type or a missing buffer.
  const Network& net = im.requireNetwork();
  const TensorInfo& model = net.model().inputs[net.model().inputIndexOrThrow(input)];
  if (model.type != elementTypeOf<T>()) {
    failArgument(std::string("getOwnedInput<") + typeName(elementTypeOf<T>()) + ">: input " + inQuotes(input) +
                 " holds " + typeName(model.type) + " values, not " + typeName(elementTypeOf<T>()));
  }
  failArgument("getOwnedInput: input " + inQuotes(input) + " has no owned buffer; call resizeInput first");
}

void ModelInstance::runPrediction() {
  Impl& im = *impl_;
  Network& net = im.requireNetwork();
  // A network prepared before a later declaration is mapped again, once.
  if (net.resolvedFor != im.snapshot) {
    // resolve() gives the bare reason, and the context is added here. A failure leaves resolvedFor
    // as it was, so the next prediction tries the mapping again.
    try {
      net.resolve(im.snapshot);
    } catch (const std::runtime_error& e) {
      failRuntime(std::string("the current model does not fit the declarations: ") + e.what());
    }
  }
  // The network's mapping now belongs to the current snapshot, either from before or from the call
  // above.
  im.predict(net);
}

namespace {

// Name and type are checked before hasLatest, so a misspelt output or a wrong T is reported even
// when no prediction has run. `call` is the public method's name, for the message.
template <typename T>
std::size_t checkedOutput(const ModelInstance::Network& net, const ModelInterface& model, bool hasLatest,
                          const char* call, const std::string& output) {
  (void)net;
  const std::size_t index = model.outputIndexOrThrow(output);
  const TensorInfo& t = model.outputs[index];
  if (t.type != elementTypeOf<T>()) {
    failArgument(std::string(call) + "<" + typeName(elementTypeOf<T>()) + ">: output " + inQuotes(output) + " holds " +
                 typeName(t.type) + " values, not " + typeName(elementTypeOf<T>()));
  }
  // The flag belongs to the network, not the instance: after a swap, the outputs of the previous
  // model no longer count.
  if (!hasLatest) failRuntime(std::string(call) + ": no prediction has run on this model yet");
  return index;
}

}  // namespace

template <typename T>
std::vector<T> ModelInstance::getOutputValues(const std::string& output) const {
  const Network& net = impl_->requireNetwork();
  const std::size_t o = checkedOutput<T>(net, net.model(), net.hasLatest, "getOutputValues", output);
  const T* values = static_cast<const T*>(net.latest[o].data);
  // The values are copied, so the result stays valid after later predictions. Null data gives an
  // empty vector.
  return values == nullptr ? std::vector<T>{} : std::vector<T>(values, values + net.latest[o].count);
}

template <typename T>
T ModelInstance::getOutputValue(const std::string& output, std::size_t index) const {
  const Network& net = impl_->requireNetwork();
  const std::size_t o = checkedOutput<T>(net, net.model(), net.hasLatest, "getOutputValue", output);
  // Checked before the pointer is used: an output of one value accepts index 0 only, and an empty
  // one accepts none.
  if (index >= net.latest[o].count) {
    throw std::out_of_range("ModelInstance: getOutputValue: index " + std::to_string(index) +
                            " is out of range for output " + inQuotes(output) + " (" +
                            std::to_string(net.latest[o].count) + " values)");
  }
  // Reads the one value in place, without copying the output as getOutputValues() does. The cast
  // relies on checkedOutput() having matched T to the output's type.
  return static_cast<const T*>(net.latest[o].data)[index];
}

// The templates are defined in this source file, so other sources can link only to the
// instantiations listed here. Supporting another element type takes a line for each of the five
// templates.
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
