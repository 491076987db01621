/*
 * Turns model bytes into a network and runs predictions on it, through the Silero executor or ONNX
 * Runtime. Loading resolves the network against one snapshot of the declarations. A prediction
 * then binds the live slots, lets the network choose an executor for those inputs, runs it with
 * the spare buffers as targets, and swaps these in once the sizes agree. A trial takes the same
 * route on supplied or zero values and buffers of its own, so the slots stay as they were.
 */
#include "instance_impl.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "executor_choice.h"
#include "kestrawl/logger.h"

namespace kestrawl::extensions::onnx {

// Loading: on any thread, reading only the snapshot of the instance.

ModelInstance::NetworkPtr ModelInstance::Impl::prepare(const std::string& source, std::string_view bytes) const {
  // Taken once, so the whole load is checked against a single set of declarations even if the
  // prediction thread publishes another meanwhile.
  std::shared_ptr<const Declarations> declared = declarations();
  const auto cannot = [&](const std::string& why) { failRuntime("cannot load model from " + source + ": " + why); };
  Executor requested = Executor::Automatic;
  const silero::Kernels* kernels = nullptr;
  try {
    requested = chosenExecutor(executorPreference.load());
    // The pointer stays null only when ONNX Runtime was requested, and that case also skips the
    // block below that dereferences it.
    if (requested != Executor::OnnxRuntime) kernels = &chosenKernels(kernelPreference.load());
  } catch (const std::runtime_error& e) {
    cannot(e.what());
  }
  std::shared_ptr<const SharedNetwork> shared = SharedNetwork::obtain(bytes);
  std::unique_ptr<silero::SileroBinding> binding;
  std::string why;
  if (requested != Executor::OnnxRuntime) {
    // Under Automatic, a model that serves 16000 but refuses 8000 still gets a binding; the same
    // model fails the load when Silero was requested outright.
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
      // Obtained during the load so that a failure surfaces here and not in the first prediction.
      // With a binding present, this step is skipped.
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
    // The local pointer was moved into the network above, so the shared part must be reached
    // through the network from here on.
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

// The prediction path. On the Silero executor, once a prediction of the same shapes has run on
// this network (the trial a load makes counts), it allocates nothing and takes no lock; ONNX
// Runtime allocates inside each of its runs (onnx_runtime_executor.h).

void ModelInstance::Impl::bindInputs(Network& net) {
  // Bound values are stored in the order of the model's inputs, whatever order the caller declared
  // them in; a negative slot index means the input was never declared.
  const ModelInterface& m = net.model();
  for (std::size_t i = 0; i < m.inputs.size(); ++i) {
    const int s = net.inputSlot[i];
    Slot* slot = s >= 0 ? &slots[static_cast<std::size_t>(s)] : nullptr;
    const void* data = nullptr;
    std::size_t count = 0;
    // The order of these tests matters: a view follows the by-reference pointer for any source but
    // Owned, so an input with no source must be ruled out first.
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

void ModelInstance::Impl::predict(Network& net) {
  bindInputs(net);
  NetworkExecutor* executor = nullptr;
  try {
    executor = &net.executorFor(net.bound);
  } catch (const std::runtime_error& e) {
    failRuntime(std::string("prediction failed: ") + e.what());
  }
  const Declarations& declared = *net.resolvedFor;
  // Targets are cleared first because the last prediction's swap turned its spare buffers into the
  // inputs' owned ones. Only bound outputs get a target again.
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
    // For example, an output of 128 values bound to an input that owns 256 stops here, with the
    // slots not yet swapped and the latest results still those of the previous prediction.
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
    // An executor may leave a result in memory other than the target. It is then copied into the
    // spare buffer, since the swap below hands that buffer to the input, and the latest result is
    // pointed there too.
    if (net.run[o].data != net.targets[o].data) {
      std::memcpy(net.targets[o].data, net.run[o].data, net.run[o].count * elementSize(slot.type));
      net.latest[o].data = net.targets[o].data;
    }
    // Swapping vectors moves no elements and keeps pointers valid, so the latest output still
    // points at its values, which are now what the next prediction reads as this input.
    slot.swapOwned();
  }
}

// One prediction on `net` with the declarations `declared` and `values`; nothing published.
void ModelInstance::Impl::trial(Network& net, std::shared_ptr<const Declarations> declared,
                                const std::vector<TrialInput>& values) const {
  const auto fail = [&](const std::string& why) {
    failRuntime("the model from " + net.source + " does not run as declared: " + why);
  };
  // Comparing pointers is enough because a published snapshot is replaced, never mutated. The
  // pointer is copied here, not moved, as the rest of the trial still reads it.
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
    const auto given =
        std::find_if(values.begin(), values.end(), [&](const TrialInput& v) { return v.name == in.name; });
    // Supplied values win over zeros, and an owned input of 256 floats without any becomes 256
    // zeros. An input of undefined type is passed over here and fails below only if the model
    // reads it.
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
    // Sized in bytes from the declared count: 256 floats take 1024 bytes. These buffers stand in
    // for the slots' spares and vanish with the trial.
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
    // The same size rule as in a real prediction, checked against the declared count, so a binding
    // that cannot fit is reported without touching the instance.
    if (outputs[o].count != targets[o].count) {
      fail("its output " + inQuotes(declared->bindings[b].output) + " has " + std::to_string(outputs[o].count) +
           " values, but the input " + inQuotes(declared->inputs[declared->bindings[b].input].name) +
           " it is bound to holds " + std::to_string(targets[o].count));
    }
  }
}

}  // namespace kestrawl::extensions::onnx
