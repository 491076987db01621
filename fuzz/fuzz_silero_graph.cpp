// The Silero graph reader and the executor's set-up, on structural mutations of the real network.
//
// An input is a short script of edits applied to a Silero network's ModelProto, held parsed: one
// run in 32 the real v5 network, the others a small Silero-shaped network built from scratch
// (tests/support/silero_shaped_model.h) with the same dataflow, on which a run costs a fraction of
// a millisecond instead of tens. The edits: attribute values, tensor dimensions and data lengths, node order,
// rewired inputs and outputs, constants, deleted, duplicated and retyped nodes, each aimed at a
// node or tensor chosen by the script. The mutated graph goes through the recogniser, and every
// branch it proves through the weight layout and one frame of the executor at the shortest and
// longest input it claims to take; no ONNX Runtime session is made. So the scripts stay small
// (they are the corpus: fuzz/corpus/fuzz_silero_graph/), and libFuzzer's byte mutations of a
// script are structural mutations of the graph.
//
// Allowed: a refusal (the recogniser's reason, or the executor's), or a network the executor runs.
// Not allowed: a crash, a hang, a sanitizer report, memory beyond the budget the file's size allows.
#include <fuzzer/FuzzedDataProvider.h>
#include <onnx/onnx_pb.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "graph/silero_graph.h"
#include "silero/kernels.h"
#include "silero/silero_executor.h"
#include "silero/silero_weights.h"
#include "silero_shaped_model.h"

namespace {

namespace silero = kestrawl::extensions::onnx::silero;
using ::onnx::AttributeProto;
using ::onnx::GraphProto;
using ::onnx::ModelProto;
using ::onnx::NodeProto;
using ::onnx::TensorProto;

const ModelProto& small() {
  static const ModelProto* const model = [] {
    auto* m = new ModelProto();
    m->ParseFromString(kestrawl::testing::sileroShapedModel(kestrawl::testing::SileroShape{}));
    return m;
  }();
  return *model;
}

const ModelProto& released() {
  static const ModelProto* const model = [] {
    std::ifstream in(KESTRAWL_MODEL_V5, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto* m = new ModelProto();
    if (!m->ParseFromString(bytes)) {
      std::fprintf(stderr, "fuzz_silero_graph: cannot read %s\n", KESTRAWL_MODEL_V5);
      std::abort();
    }
    return m;
  }();
  return *model;
}

constexpr int64_t kInteresting[] = {0,
                                    1,
                                    -1,
                                    2,
                                    3,
                                    5,
                                    10,
                                    64,
                                    127,
                                    128,
                                    129,
                                    256,
                                    4096,
                                    4097,
                                    int64_t{1} << 31,
                                    -(int64_t{1} << 31),
                                    int64_t{1} << 32,
                                    int64_t{1} << 40,
                                    int64_t{1} << 62,
                                    std::numeric_limits<int64_t>::max(),
                                    std::numeric_limits<int64_t>::min()};

int64_t interesting(FuzzedDataProvider& in) {
  if (in.ConsumeBool()) return in.PickValueInArray(kInteresting);
  return in.ConsumeIntegralInRange<int64_t>(-300, 300);
}

void collectGraphs(GraphProto* g, std::vector<GraphProto*>& out) {
  out.push_back(g);
  for (NodeProto& n : *g->mutable_node()) {
    for (AttributeProto& a : *n.mutable_attribute()) {
      if (a.has_g()) collectGraphs(a.mutable_g(), out);
    }
  }
}

template <typename T>
T* pick(FuzzedDataProvider& in, std::vector<T*>& items) {
  if (items.empty()) return nullptr;
  return items[in.ConsumeIntegralInRange<std::size_t>(0, items.size() - 1)];
}

// The tensors a script may edit: initializers and Constant values.
void collectTensors(const std::vector<GraphProto*>& graphs, std::vector<TensorProto*>& out) {
  for (GraphProto* g : graphs) {
    for (TensorProto& t : *g->mutable_initializer()) out.push_back(&t);
    for (NodeProto& n : *g->mutable_node()) {
      for (AttributeProto& a : *n.mutable_attribute()) {
        if (a.has_t()) out.push_back(a.mutable_t());
      }
    }
  }
}

void edit(FuzzedDataProvider& in, ModelProto& model) {
  std::vector<GraphProto*> graphs;
  collectGraphs(model.mutable_graph(), graphs);
  GraphProto* g = pick(in, graphs);
  const auto anyNode = [&]() -> NodeProto* {
    if (g->node_size() == 0) return nullptr;
    return g->mutable_node(in.ConsumeIntegralInRange<int>(0, g->node_size() - 1));
  };
  switch (in.ConsumeIntegralInRange<int>(0, 10)) {
    case 0: {  // an integer attribute, or one element of a list of them
      NodeProto* n = anyNode();
      if (n == nullptr || n->attribute_size() == 0) return;
      AttributeProto* a = n->mutable_attribute(in.ConsumeIntegralInRange<int>(0, n->attribute_size() - 1));
      if (a->type() == AttributeProto::INT) a->set_i(interesting(in));
      if (a->type() == AttributeProto::INTS) {
        if (a->ints_size() > 0 && in.ConsumeBool()) {
          a->set_ints(in.ConsumeIntegralInRange<int>(0, a->ints_size() - 1), interesting(in));
        } else if (in.ConsumeBool()) {
          a->add_ints(interesting(in));
        } else {
          a->clear_ints();
        }
      }
      if (a->type() == AttributeProto::STRING)
        a->set_s(in.PickValueInArray({"reflect", "edge", "constant", "NOTSET", "SAME_UPPER", "reverse"}));
      return;
    }
    case 1: {  // a dimension of a tensor
      std::vector<TensorProto*> tensors;
      collectTensors(graphs, tensors);
      TensorProto* t = pick(in, tensors);
      if (t == nullptr) return;
      if (t->dims_size() > 0 && in.ConsumeBool()) {
        t->set_dims(in.ConsumeIntegralInRange<int>(0, t->dims_size() - 1), interesting(in));
      } else if (in.ConsumeBool()) {
        t->add_dims(interesting(in));
      } else if (t->dims_size() > 0) {
        t->mutable_dims()->RemoveLast();
      }
      return;
    }
    case 2: {  // the bytes behind a tensor
      std::vector<TensorProto*> tensors;
      collectTensors(graphs, tensors);
      TensorProto* t = pick(in, tensors);
      if (t == nullptr) return;
      std::string& raw = *t->mutable_raw_data();
      const std::size_t size = in.ConsumeIntegralInRange<std::size_t>(0, raw.size() + 16);
      raw.resize(size, static_cast<char>(in.ConsumeIntegral<uint8_t>()));
      return;
    }
    case 3: {  // the order of two nodes
      if (g->node_size() < 2) return;
      g->mutable_node()->SwapElements(in.ConsumeIntegralInRange<int>(0, g->node_size() - 1),
                                      in.ConsumeIntegralInRange<int>(0, g->node_size() - 1));
      return;
    }
    case 4: {  // an input read from another value of the graph
      NodeProto* n = anyNode();
      NodeProto* from = anyNode();
      if (n == nullptr || from == nullptr || n->input_size() == 0 || from->output_size() == 0) return;
      n->set_input(in.ConsumeIntegralInRange<int>(0, n->input_size() - 1),
                   in.ConsumeBool() ? from->output(in.ConsumeIntegralInRange<int>(0, from->output_size() - 1)) : "");
      return;
    }
    case 5: {  // an output renamed to another value's name (a graph output among them)
      NodeProto* n = anyNode();
      if (n == nullptr || n->output_size() == 0) return;
      std::string name;
      if (g->output_size() > 0 && in.ConsumeBool()) {
        name = g->output(in.ConsumeIntegralInRange<int>(0, g->output_size() - 1)).name();
      } else if (NodeProto* other = anyNode(); other != nullptr && other->output_size() > 0) {
        name = other->output(0);
      }
      n->set_output(in.ConsumeIntegralInRange<int>(0, n->output_size() - 1), name);
      return;
    }
    case 6: {  // one value of a small constant
      std::vector<TensorProto*> tensors;
      collectTensors(graphs, tensors);
      TensorProto* t = pick(in, tensors);
      if (t == nullptr || t->raw_data().size() > 64 || t->raw_data().empty()) return;
      std::string& raw = *t->mutable_raw_data();
      if (t->data_type() == TensorProto::INT64 && raw.size() >= 8) {
        const int64_t v = interesting(in);
        raw.replace(in.ConsumeIntegralInRange<std::size_t>(0, raw.size() / 8 - 1) * 8, 8,
                    reinterpret_cast<const char*>(&v), 8);
      } else if (t->data_type() == TensorProto::FLOAT && raw.size() >= 4) {
        const float v =
            in.PickValueInArray({0.0f, 1.0f, 2.0f, -2.0f, 0.5f, 1e30f, -1e-30f, std::numeric_limits<float>::quiet_NaN(),
                                 std::numeric_limits<float>::infinity()});
        raw.replace(in.ConsumeIntegralInRange<std::size_t>(0, raw.size() / 4 - 1) * 4, 4,
                    reinterpret_cast<const char*>(&v), 4);
      }
      return;
    }
    case 7: {  // a node deleted
      if (g->node_size() == 0) return;
      g->mutable_node()->DeleteSubrange(in.ConsumeIntegralInRange<int>(0, g->node_size() - 1), 1);
      return;
    }
    case 8: {  // a node repeated
      NodeProto* n = anyNode();
      if (n != nullptr) *g->add_node() = NodeProto(*n);
      return;
    }
    case 9: {  // a node of another operator
      NodeProto* n = anyNode();
      if (n == nullptr) return;
      n->set_op_type(
          in.PickValueInArray({"Identity", "Relu",    "Sigmoid",   "Sqrt",       "Add",    "Mul",       "Conv", "Slice",
                               "Concat",   "Reshape", "Unsqueeze", "Squeeze",    "Gather", "Transpose", "Cast", "Shape",
                               "Equal",    "If",      "LSTM",      "ReduceMean", "Pad",    "Pow"}));
      return;
    }
    case 10: {  // the graph's interface
      auto* values =
          in.ConsumeBool() ? model.mutable_graph()->mutable_input() : model.mutable_graph()->mutable_output();
      if (values->empty()) return;
      auto* shape = values->Mutable(in.ConsumeIntegralInRange<int>(0, values->size() - 1))
                        ->mutable_type()
                        ->mutable_tensor_type()
                        ->mutable_shape();
      if (shape->dim_size() > 0)
        shape->mutable_dim(in.ConsumeIntegralInRange<int>(0, shape->dim_size() - 1))->set_dim_value(interesting(in));
      return;
    }
  }
}

// Every branch the recogniser proves must be laid out or refused, and then run.
void exercise(const silero::SileroNetwork& network) {
  std::vector<float> state(static_cast<std::size_t>(2 * network.hidden), 0.0f), stateOut(state.size());
  for (const silero::SileroBranch& branch : network.branches) {
    std::unique_ptr<silero::SileroWeights> weights;
    try {
      weights = std::make_unique<silero::SileroWeights>(branch);
    } catch (const std::runtime_error&) {
      continue;
    }
    const silero::SileroWeights* branches[] = {weights.get()};
    silero::SileroExecutor executor(branches, silero::bestKernels());
    for (const std::size_t length : {weights->minSamples(), weights->maxSamples()}) {
      std::vector<float> samples(length);
      for (std::size_t k = 0; k < length; ++k) samples[k] = 0.25f * static_cast<float>((k * 37) % 17) / 17.0f - 0.1f;
      float probability = 0.0f;
      executor.run(*weights, samples.data(), length, state.data(), &probability, stateOut.data());
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const bool real = in.ConsumeIntegralInRange<int>(0, 31) == 31;
  ModelProto model(real ? released() : small());
  for (int edits = 0; edits < 8 && in.remaining_bytes() > 0; ++edits) edit(in, model);
  std::string why;
  if (const auto network = silero::recogniseSileroNetwork(model, real ? 2327524 : 30000, why)) exercise(*network);
  return 0;
}
