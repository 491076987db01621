// ModelInstance::Impl: what the caller declared (per input: a shape, an owned buffer or a caller's
// vector; output-to-input bindings) and the current Network (instance_network.h).
//
// Threads: everything but prepare and trial on a prepared network runs on the caller's
// ("prediction") thread. Those two may run anywhere at the same time, so the only Impl state they
// read is `snapshot`, the Declarations that the prediction thread replaces (never mutates) under
// `snapshotMutex`; the prediction thread is the only writer, so it reads the pointer without the
// lock, and predictions never take it.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "instance_network.h"

namespace kestrawl::extensions::onnx {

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

  // Mutable access only through a mutable instance, although the pointer would allow it from a
  // const one: a const call must not reach a network it could change.
  Network& requireNetwork() {  // NOLINT(readability-make-member-function-const)
    if (!network) failRuntime("no model loaded");
    return *network;
  }
  const Network& requireNetwork() const {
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
      failArgument(std::string(call) + "<" + typeName(elementTypeOf<T>()) + ">: input " + inQuotes(input) + " holds " +
                   typeName(model.type) + " values, not " + typeName(elementTypeOf<T>()));
    }
    return declareSlot(input, elementTypeOf<T>());
  }

  // Loads and checks a network against the declarations in force. [any thread]
  NetworkPtr prepare(const std::string& source, std::string_view bytes) const;

  // The prediction path. [audio thread]
  void bindInputs(Network& net);
  void predict(Network& net);

  // One prediction on `net` with the declarations `declared` and `values`; nothing of the
  // instance is published or changed. [any thread] for a prepared network.
  void trial(Network& net, std::shared_ptr<const Declarations> declared, const std::vector<TrialInput>& values) const;
};

}  // namespace kestrawl::extensions::onnx
