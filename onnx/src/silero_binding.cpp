/*
 * Matches a model's interface to the Silero tensors, builds the weights of each branch that can
 * run, and routes fitting predictions to the executor. The positions found by find() are kept in
 * the model, and the binding uses them to index inputs, targets and outputs. One check,
 * coveringBranch(), decides for both covers() and run(), so the two cannot disagree on the same
 * inputs. Results go into a spare slot until published() swaps the slots.
 */
#include "silero_binding.h"

#include <cstring>
#include <stdexcept>

namespace kestrawl::extensions::onnx::silero {

// Tensors are looked up by name, so the model may declare them in any order. Shapes are not
// examined here; coveringBranch() checks them for each prediction.
std::optional<SileroTensors> SileroTensors::find(const ModelInterface& model, std::string& why) {
  const int input = model.findInput("input"), state = model.findInput("state"), rate = model.findInput("sr");
  const int output = model.findOutput("output"), stateN = model.findOutput("stateN");
  // Finding all five names with exactly three inputs and two outputs rules out an additional
  // tensor that the executor would ignore. It also makes the casts of the indices below valid.
  if (input < 0 || state < 0 || rate < 0 || output < 0 || stateN < 0 || model.inputs.size() != 3 ||
      model.outputs.size() != 2) {
    why = "its inputs and outputs are not exactly \"input\", \"state\", \"sr\" and \"output\", \"stateN\"";
    return std::nullopt;
  }
  if (model.inputs[static_cast<std::size_t>(input)].type != ElementType::Float ||
      model.inputs[static_cast<std::size_t>(state)].type != ElementType::Float ||
      model.inputs[static_cast<std::size_t>(rate)].type != ElementType::Int64 ||
      model.outputs[static_cast<std::size_t>(output)].type != ElementType::Float ||
      model.outputs[static_cast<std::size_t>(stateN)].type != ElementType::Float) {
    why = "its tensors do not hold the element types of a Silero network";
    return std::nullopt;
  }
  SileroTensors t;
  t.input = static_cast<std::size_t>(input);
  t.state = static_cast<std::size_t>(state);
  t.rate = static_cast<std::size_t>(rate);
  t.output = static_cast<std::size_t>(output);
  t.stateN = static_cast<std::size_t>(stateN);
  return t;
}

// A branch whose weights throw std::runtime_error becomes a refusal, and the others still load. If
// 16000 Hz loads and 8000 Hz throws, the model runs the first and keeps the reason for the second.
SileroModel::SileroModel(const SileroNetwork& network, const SileroTensors& tensors)
    : tensors_(tensors), hidden_(static_cast<std::size_t>(network.hidden)), refusals_(network.refusals) {
  for (const SileroBranch& b : network.branches) {
    try {
      branches_.push_back(std::make_unique<SileroWeights>(b));
    } catch (const std::runtime_error& e) {
      refusals_.push_back("at " + std::to_string(b.sampleRate) + " Hz the executor cannot run it: " + e.what());
    }
  }
  if (branches_.empty()) {
    std::string why;
    for (const std::string& r : refusals_) why += (why.empty() ? "" : "; ") + r;
    throw std::runtime_error(why);
  }
  // Same order as branches_, because drop() erases both vectors by one index. The weights are heap
  // objects, so erasing one entry leaves the other pointers valid.
  for (const auto& b : branches_) branchPointers_.push_back(b.get());
}

const SileroWeights* SileroModel::branchFor(int64_t sampleRate) const {
  for (const SileroWeights* b : branchPointers_) {
    if (b->sampleRate() == sampleRate) return b;
  }
  return nullptr;
}

// Frees the branch's weights, so pointers to them obtained earlier dangle afterwards. A rate the
// model does not hold changes nothing and records no refusal. Dropping the last branch is allowed
// and leaves branches() empty.
void SileroModel::drop(int64_t sampleRate, const std::string& why) {
  for (std::size_t k = 0; k < branches_.size(); ++k) {
    if (branches_[k]->sampleRate() != sampleRate) continue;
    branches_.erase(branches_.begin() + static_cast<std::ptrdiff_t>(k));
    branchPointers_.erase(branchPointers_.begin() + static_cast<std::ptrdiff_t>(k));
    refusals_.push_back("at " + std::to_string(sampleRate) + " Hz " + why);
    return;
  }
}

std::string SileroModel::description() const {
  std::string out;
  for (std::size_t k = 0; k < branchPointers_.size(); ++k) {
    // The last of several entries is preceded by " and ", the middle ones by a comma: three
    // branches read "a, b and c".
    out += (k == 0 ? "" : (k + 1 == branchPointers_.size() ? " and " : ", ")) +
           std::to_string(branchPointers_[k]->sampleRate()) + " Hz (" + branchPointers_[k]->stftMethod() + " STFT)";
  }
  return out;
}

// The model is held by reference and must outlive the binding. Both state buffers get their full
// size here, so run() has no need to resize them.
SileroBinding::SileroBinding(const SileroModel& model, const Kernels& kernels)
    : model_(model), executor_(model.branches(), kernels) {
  stateOut_[0].assign(model.stateSize(), 0.0f);
  stateOut_[1].assign(model.stateSize(), 0.0f);
}

const SileroWeights* SileroBinding::coveringBranch(std::span<const BoundInput> inputs) const {
  const SileroTensors& t = model_.tensors();
  const BoundInput& rate = inputs[t.rate];
  const BoundInput& input = inputs[t.input];
  const BoundInput& state = inputs[t.state];
  // Count and type are checked before the value is read as an int64.
  if (rate.count != 1 || rate.type != ElementType::Int64) return nullptr;
  const SileroWeights* branch = model_.branchFor(*static_cast<const int64_t*>(rate.data));
  if (branch == nullptr) return nullptr;
  const std::size_t stateSize = model_.stateSize();
  const bool inputFits = input.rank == 2 && input.dims[0] == 1 && branch->supportsSamples(input.count);
  // With a hidden size of 128, stateSize is 256: [2, 1, 128] passes, while [1, 2, 128] holds as
  // many values and is refused.
  const bool stateFits = state.count == stateSize && state.rank == 3 && state.dims[0] == 2 && state.dims[1] == 1 &&
                         static_cast<std::size_t>(state.dims[2]) * 2 == stateSize;
  return inputFits && stateFits ? branch : nullptr;
}

bool SileroBinding::covers(std::span<const BoundInput> inputs) const { return coveringBranch(inputs) != nullptr; }

void SileroBinding::run(std::span<const BoundInput> inputs, std::span<const OutputTarget> targets,
                        std::span<RunOutput> outputs) {
  const SileroWeights* branch = coveringBranch(inputs);
  if (branch == nullptr) throw std::logic_error("the Silero executor was asked for a prediction it does not cover");
  const SileroTensors& t = model_.tensors();
  const std::size_t stateSize = model_.stateSize();
  const OutputTarget& target = targets[t.stateN];
  // The offered target is used only if it holds exactly the state; otherwise the state goes to the
  // spare buffer.
  float* stateOut =
      target.data != nullptr && target.count == stateSize ? static_cast<float*>(target.data) : stateOut_[spare_].data();
  executor_.run(*branch, static_cast<const float*>(inputs[t.input].data), inputs[t.input].count,
                static_cast<const float*>(inputs[t.state].data), &probability_[spare_], stateOut);
  // Until published() flips spare_, another run writes the same slot again and leaves the
  // published one alone.
  outputs[t.output] = {&probability_[spare_], 1};
  outputs[t.stateN] = {stateOut, stateSize};
}

}  // namespace kestrawl::extensions::onnx::silero
