/*
 * Builds an ONNX model in memory, node by node, and returns it as serialised bytes.
 * sileroShapedModel() lays out the outer graph, whose If node holds two subgraphs, and branch()
 * fills each of them through a Builder that appends nodes and hands back the names of their
 * outputs. Those names are what wires the graph together. One seeded random generator runs through
 * both branches, so the order of the calls decides which weights each layer gets.
 */
#include "silero_shaped_model.h"

#include <onnx/onnx_pb.h>

#include <cmath>
#include <numbers>
#include <random>

namespace kestrawl::testing {

namespace {

using ::onnx::AttributeProto;
using ::onnx::GraphProto;
using ::onnx::NodeProto;
using ::onnx::TensorProto;

// Appends nodes to one graph in call order. Nested calls append the inputs before the node that
// reads them, which gives the topological order ONNX demands. The graph and the generator are held
// by reference and must outlive the builder.
class Builder {
 public:
  Builder(GraphProto& g, std::string prefix, std::mt19937& rng) : g_(g), prefix_(std::move(prefix)), rng_(rng) {}

  // The counter makes names unique within one builder only: prefix "t_", base "f" and counter 3
  // give "t_f_3". The differing prefixes keep the two branches apart.
  std::string name(const std::string& base) { return prefix_ + base + "_" + std::to_string(counter_++); }

  // The product of dims must equal the number of values; empty dims make a scalar of one value.
  // The bytes go in as they lie in memory, and ONNX reads raw_data as little-endian.
  std::string floats(std::vector<int64_t> dims, std::vector<float> values) {
    const std::string out = name("f");
    NodeProto& n = node("Constant", {}, out);
    AttributeProto* a = n.add_attribute();
    a->set_name("value");
    a->set_type(AttributeProto::TENSOR);
    TensorProto* t = a->mutable_t();
    t->set_data_type(TensorProto::FLOAT);
    for (const int64_t d : dims) t->add_dims(d);
    t->set_raw_data(std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float)));
    return out;
  }
  // Draws one value per element, so {8, 9, 3} moves the shared generator on by 216 values and
  // affects all weights made later.
  std::string random(std::vector<int64_t> dims, float scale) {
    std::size_t n = 1;
    for (const int64_t d : dims) n *= static_cast<std::size_t>(d);
    std::normal_distribution<float> d(0.0f, scale);
    std::vector<float> v(n);
    for (float& x : v) x = d(rng_);
    return floats(std::move(dims), std::move(v));
  }
  // With scalar set the tensor has no dimensions and must hold exactly one value. Gather then
  // drops the indexed axis instead of keeping it with size 1.
  std::string ints(std::vector<int64_t> values, bool scalar = false) {
    const std::string out = name("i");
    NodeProto& n = node("Constant", {}, out);
    AttributeProto* a = n.add_attribute();
    a->set_name("value");
    a->set_type(AttributeProto::TENSOR);
    TensorProto* t = a->mutable_t();
    t->set_data_type(TensorProto::INT64);
    if (!scalar) t->add_dims(static_cast<int64_t>(values.size()));
    for (const int64_t v : values) t->add_int64_data(v);
    return out;
  }

  // The returned node belongs to the graph; callers use the reference to add attributes or further
  // outputs.
  NodeProto& node(const std::string& op, std::vector<std::string> inputs, const std::string& output) {
    NodeProto* n = g_.add_node();
    n->set_op_type(op);
    n->set_name(prefix_ + op + "_" + std::to_string(counter_++));
    for (const std::string& i : inputs) n->add_input(i);
    n->add_output(output);
    return *n;
  }
  std::string op(const std::string& type, std::vector<std::string> inputs) {
    const std::string out = name(type);
    node(type, std::move(inputs), out);
    return out;
  }
  static void intsAttribute(NodeProto& n, const char* attr, std::vector<int64_t> values) {
    AttributeProto* a = n.add_attribute();
    a->set_name(attr);
    a->set_type(AttributeProto::INTS);
    for (const int64_t v : values) a->add_ints(v);
  }
  static void intAttribute(NodeProto& n, const char* attr, int64_t value) {
    AttributeProto* a = n.add_attribute();
    a->set_name(attr);
    a->set_type(AttributeProto::INT);
    a->set_i(value);
  }

 private:
  GraphProto& g_;
  std::string prefix_;
  std::mt19937& rng_;
  int counter_ = 0;
};

// Declares no graph inputs: the subgraphs of an If take none, and "input" and "state" are found by
// name in the outer graph.
void branch(GraphProto& g, const SileroShape::Branch& s, int64_t hidden, std::mt19937& rng, const std::string& prefix) {
  Builder b(g, prefix, rng);
  // The spectrum of a real signal is symmetric, so a window of 16 needs only 9 bins.
  const int64_t bins = s.window / 2 + 1;
  // STFT: reflection pad on time, the basis convolution, the magnitude of its two halves.
  NodeProto& pad = b.node("Pad", {"input", b.ints({0, 0, 0, s.padRight})}, prefix + "padded");
  AttributeProto* mode = pad.add_attribute();
  mode->set_name("mode");
  mode->set_type(AttributeProto::STRING);
  mode->set_s("reflect");
  // Conv wants a channel axis: [batch, time] becomes [batch, 1, time].
  const std::string signal = b.op("Unsqueeze", {prefix + "padded", b.ints({1})});
  std::vector<float> basis(static_cast<std::size_t>(2 * bins * s.window));
  std::normal_distribution<float> noise(0.0f, 0.3f);
  for (int64_t f = 0; f < bins; ++f) {
    for (int64_t k = 0; k < s.window; ++k) {
      // The periodic Hann window divides by the window size, not by one less: for 16 it is 0 at k
      // = 0 and 1 at k = 8.
      const double w =
          0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(s.window));
      // Whole turns are removed in integers first, so equal phases give identical values: f = 8, k
      // = 15 is 120 % 16 = 8, an angle of pi.
      const double angle =
          2.0 * std::numbers::pi * static_cast<double>((f * k) % s.window) / static_cast<double>(s.window);
      // Cosine rows fill the first half and negated sine rows the second. noise() draws only
      // without dftBasis, so that flag also changes every weight drawn afterwards.
      basis[static_cast<std::size_t>(f * s.window + k)] =
          s.dftBasis ? static_cast<float>(w * std::cos(angle)) : noise(rng);
      basis[static_cast<std::size_t>((bins + f) * s.window + k)] =
          s.dftBasis ? static_cast<float>(-w * std::sin(angle)) : noise(rng);
    }
  }
  const std::string spectra = b.name("spectra");
  NodeProto& stft = b.node("Conv", {signal, b.floats({2 * bins, 1, s.window}, basis)}, spectra);
  Builder::intsAttribute(stft, "strides", {s.hop});
  Builder::intsAttribute(stft, "kernel_shape", {s.window});
  // The inputs after the data are starts, ends and axes: channels 0 to bins are the real part, the
  // next bins the imaginary part.
  const std::string re = b.op("Slice", {spectra, b.ints({0}), b.ints({bins}), b.ints({1})});
  const std::string im = b.op("Slice", {spectra, b.ints({bins}), b.ints({2 * bins}), b.ints({1})});
  const std::string two = b.floats({}, {2.0f});
  std::string x = b.op("Sqrt", {b.op("Add", {b.op("Pow", {re, two}), b.op("Pow", {im, two})})});

  // Encoder.
  int64_t channels = bins;
  for (const SileroShape::Layer& l : s.encoder) {
    // One over the root of the inputs per output keeps the signal's size roughly level from layer
    // to layer: 9 channels and kernel 3 give 1 / sqrt(27), about 0.19.
    const float scale = 1.0f / std::sqrt(static_cast<float>(channels * l.kernel));
    const std::string conv = b.name("conv");
    NodeProto& c = b.node("Conv", {x, b.random({l.out, channels, l.kernel}, scale), b.random({l.out}, 0.1f)}, conv);
    Builder::intsAttribute(c, "strides", {l.stride});
    Builder::intsAttribute(c, "pads", {l.padBegin, l.padEnd});
    Builder::intsAttribute(c, "kernel_shape", {l.kernel});
    x = b.op("Relu", {conv});
    channels = l.out;
  }

  // One LSTM step from state[0], state[1], over the encoder's single time step.
  const std::string features = b.op("Unsqueeze", {b.op("Squeeze", {x, b.ints({2})}), b.ints({0})});
  const std::string h0 = b.op("Unsqueeze", {b.op("Gather", {"state", b.ints({0}, true)}), b.ints({0})});
  const std::string c0 = b.op("Unsqueeze", {b.op("Gather", {"state", b.ints({1}, true)}), b.ints({0})});
  const float scale = 1.0f / std::sqrt(static_cast<float>(hidden));
  // An ONNX LSTM stacks the weights of three gates and the cell, hence 4 * hidden rows, and
  // separate biases for input and recurrence, hence 8 * hidden.
  NodeProto& lstm = b.node("LSTM",
                           {features, b.random({1, 4 * hidden, channels}, scale),
                            b.random({1, 4 * hidden, hidden}, scale), b.random({1, 8 * hidden}, 0.1f), "", h0, c0},
                           prefix + "y");
  // Outputs go by position: the hidden state must come second and the cell state third.
  lstm.add_output(prefix + "yh");
  lstm.add_output(prefix + "yc");
  Builder::intAttribute(lstm, "hidden_size", hidden);

  // Decoder and outputs.
  const std::string h = b.op("Unsqueeze", {b.op("Squeeze", {prefix + "yh", b.ints({0})}), b.ints({2})});
  const std::string logit = b.op("Conv", {b.op("Relu", {h}), b.random({1, hidden, 1}, scale), b.random({1}, 0.1f)});
  NodeProto& mean = b.node("ReduceMean", {b.op("Sigmoid", {logit})}, prefix + "probability");
  // The axes are an attribute in the opset this model declares; later opsets take them as an
  // input, so raising it means changing this node.
  Builder::intsAttribute(mean, "axes", {2});
  Builder::intAttribute(mean, "keepdims", 0);
  // Joining two [1, batch, hidden] tensors gives [2, batch, hidden], the layout of "state", so a
  // caller can feed the result back in.
  NodeProto& state = b.node("Concat", {prefix + "yh", prefix + "yc"}, prefix + "state");
  Builder::intAttribute(state, "axis", 0);
  // An If matches branch outputs to its own by position, so both branches must list the
  // probability first.
  g.add_output()->set_name(prefix + "probability");
  g.add_output()->set_name(prefix + "state");
}

// A negative size becomes a symbolic dimension named after its position: {2, -1, 16} is declared
// as 2, n2, 16. Empty dims still create the shape, which declares a scalar rather than an unknown
// rank.
void declare(::onnx::ValueInfoProto* v, const char* name, int type, std::vector<int64_t> dims) {
  v->set_name(name);
  auto* t = v->mutable_type()->mutable_tensor_type();
  t->set_elem_type(type);
  auto* shape = t->mutable_shape();
  for (const int64_t d : dims) {
    auto* dim = shape->add_dim();
    if (d >= 0) {
      dim->set_dim_value(d);
    } else {
      dim->set_dim_param("n" + std::to_string(shape->dim_size()));
    }
  }
}

}  // namespace

std::string sileroShapedModel(const SileroShape& shape) {
  ::onnx::ModelProto model;
  model.set_ir_version(8);
  model.add_opset_import()->set_version(16);
  GraphProto* g = model.mutable_graph();
  g->set_name("silero_shaped");
  declare(g->add_input(), "input", TensorProto::FLOAT, {-1, -1});
  declare(g->add_input(), "state", TensorProto::FLOAT, {2, -1, shape.hidden});
  declare(g->add_input(), "sr", TensorProto::INT64, {});
  declare(g->add_output(), "output", TensorProto::FLOAT, {-1, 1});
  declare(g->add_output(), "stateN", TensorProto::FLOAT, {-1, -1, -1});

  std::mt19937 rng(shape.seed);
  Builder top(*g, "", rng);
  // Any rate other than 16000 takes the else branch; nothing checks that it is 8000.
  NodeProto& equal = top.node("Equal", {"sr", top.ints({16000}, true)}, "is16k");
  (void)equal;
  NodeProto& choice = top.node("If", {"is16k"}, "chosen_probability");
  choice.add_output("chosen_state");
  // The 16 kHz branch draws its weights first, so a change to its shape also changes the weights
  // of the other.
  for (const char* which : {"then_branch", "else_branch"}) {
    AttributeProto* a = choice.add_attribute();
    a->set_name(which);
    a->set_type(AttributeProto::GRAPH);
    const bool at16k = std::string(which) == "then_branch";
    a->mutable_g()->set_name(at16k ? "at16k" : "at8k");
    branch(*a->mutable_g(), at16k ? shape.at16k : shape.at8k, shape.hidden, rng, at16k ? "t_" : "e_");
  }
  // The graph's outputs must carry the names declared above, so Identity nodes pass the If's
  // results on under them.
  top.node("Identity", {"chosen_probability"}, "output");
  top.node("Identity", {"chosen_state"}, "stateN");
  return model.SerializeAsString();
}

}  // namespace kestrawl::testing
