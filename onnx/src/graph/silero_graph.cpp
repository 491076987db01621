// The part matchers of the Silero recogniser, over a specialised dataflow (dataflow.h). Each
// part starts from the value the part after it reads and proves how that value is computed.
#include "silero_graph.h"

#include <onnx/onnx_pb.h>

#include <algorithm>
#include <limits>

#include "../graph_reader.h"
#include "dataflow.h"
#include "silero/kernels.h"

namespace kestrawl::extensions::onnx::silero {
namespace {

// Bounds the size the file declares for "state" before any shape or zero-filled bias is built from
// it.
constexpr int64_t kMaxHidden = 4096;
constexpr std::size_t kMaxSamples = std::size_t{1} << 20;

// Views (reshapes, squeezes, means over one element) pass values on unchanged, in order.
Value throughViews(const Dataflow& flow, Value v) {
  // A chain without a cycle meets each node at most once, so more steps than there are nodes
  // proves a loop. The result may be a constant, which callers rule out with `expect` or `live()`.
  for (std::size_t guard = 0; v.live() && flow.node(v).op == "View"; ++guard) {
    if (guard > flow.nodes.size()) refuse("the data path has a cycle of views");
    v = flow.node(v).inputs.at(0);
  }
  return v;
}

// Checks the operator only, not which output `v` names, so callers that need one LSTM state test
// `output` themselves. The reference points into `flow`.
const LiveNode& expect(const Dataflow& flow, const Value& v, const char* op, const std::string& role) {
  if (!v.live()) refuse(role + " is a constant, not computed from the inputs");
  const LiveNode& n = flow.node(v);
  if (n.op != op)
    refuse(role + " is computed by " + (n.op == "Input" ? "the input \"" + n.text + "\"" : n.name) + ", not by a " +
           op + " node");
  return n;
}

// An input past the end of the list is refused like a computed one, so for an optional bias
// callers test `inputs.size()` first.
const ConstantPtr& constantInput(const LiveNode& n, std::size_t k, const std::string& role) {
  if (k >= n.inputs.size() || !n.inputs[k].constant) refuse(role + " is not a constant of the graph");
  return n.inputs[k].constant;
}

// Two folded constants hold the same values: the same object (a constant folded once serves
// every specialisation) or equal contents.
bool sameValues(const ConstantPtr& a, const ConstantPtr& b) {
  // Two null pointers also match here, which makes two missing biases equal. A missing bias and an
  // explicit one of zeros differ, although `branch()` would write the same numbers for both.
  if (a == b) return true;
  if (!a || !b) return false;
  return a->kind == b->kind && a->dims == b->dims && a->f == b->f && a->i == b->i;
}

// `zeros` is the length used for a null constant only; an existing one is returned at its own
// length.
std::vector<float> valuesOr(const ConstantPtr& c, std::size_t zeros) {
  return c ? c->f : std::vector<float>(zeros, 0.0f);
}

bool isInput(const Dataflow& flow, const Value& v, const char* name) {
  return v.live() && flow.node(v).op == "Input" && flow.node(v).text == name;
}

// `v` has to be live, since a constant has no node to look up; callers test that first.
const Shape& shapeOf(const Dataflow& flow, const Value& v) {
  return flow.node(v).outputs.at(static_cast<std::size_t>(v.output));
}

Shape dims(std::initializer_list<int64_t> sizes) {
  Shape s;
  for (const int64_t d : sizes) s.push_back(Dim{d, false});
  return s;
}

// --- outputs: the probability and the new state ---

struct Outputs {
  Value sigmoid;  // the probability before its views
  int lstm = -1;  // the LSTM whose last state both outputs carry
};

// Starts the backward walk: it finds the sigmoid behind "output" and the one LSTM behind "stateN",
// and the decoder and LSTM matchers go on from these two.
Outputs matchOutputs(const Dataflow& flow, int64_t hidden) {
  const auto output = flow.outputs.find("output");
  const auto stateN = flow.outputs.find("stateN");
  if (output == flow.outputs.end() || stateN == flow.outputs.end())
    refuse("the outputs are not \"output\" and \"stateN\"");
  // The live test comes first because `shapeOf` needs a node. Exactly one element means that the
  // views passed next cannot hide other values.
  if (!output->second.live() || elementCount(shapeOf(flow, output->second)) != 1) {
    refuse("\"output\" is not one value computed from the inputs");
  }
  Outputs out;
  out.sigmoid = throughViews(flow, output->second);
  expect(flow, out.sigmoid, "Sigmoid", "\"output\"");

  if (!stateN->second.live() || shapeOf(flow, stateN->second) != dims({2, 1, hidden})) {
    refuse("\"stateN\" is not of the shape [2, 1, " + std::to_string(hidden) + "]");
  }
  const LiveNode& concat = expect(flow, throughViews(flow, stateN->second), "Concat", "\"stateN\"");
  const Shape& joined = shapeOf(flow, throughViews(flow, stateN->second));
  // Parts lie one after the other in memory only if every dimension before the axis is 1. Joined
  // along axis 0 there is nothing to check; a [2, 128] result joined along axis 1 would alternate
  // 64 values of each part, and is refused since joined[0] is 2.
  const auto axis = static_cast<std::size_t>(concat.ints.at(0));
  for (std::size_t d = 0; d < axis; ++d) {
    if (joined[d].size != 1) refuse("\"stateN\" interleaves its parts (concatenated along an inner axis)");
  }
  if (concat.inputs.size() != 2) refuse("\"stateN\" is not made of two parts");
  for (int k = 0; k < 2; ++k) {
    const Value part = throughViews(flow, concat.inputs[static_cast<std::size_t>(k)]);
    const char* role = k == 0 ? "the first half of \"stateN\"" : "the second half of \"stateN\"";
    expect(flow, part, "LSTM", role);
    // The LSTM's outputs are the whole sequence (0), the last hidden state (1) and the last cell
    // state (2), so half k has to be output k + 1.
    if (part.output != k + 1)
      refuse(std::string(role) + " is not the LSTM's last " + (k == 0 ? "hidden" : "cell") + " state");
    // `lstm` is still -1 for the first half, which sets it; the second half then has to name the
    // same node.
    if (out.lstm >= 0 && out.lstm != part.node) refuse("the halves of \"stateN\" come from different LSTM nodes");
    out.lstm = part.node;
  }
  return out;
}

// --- decoder: Relu, a 1x1 convolution to one channel, the sigmoid ---

struct Decoder {
  ConstantPtr weight, bias;
};

// Walks back from the sigmoid through Conv and Relu to the LSTM. Views are passed only between the
// Relu and the LSTM; one anywhere else in this chain is refused.
Decoder matchDecoder(const Dataflow& flow, const Value& sigmoid, int lstm, int64_t hidden) {
  const LiveNode& conv = expect(flow, flow.node(sigmoid).inputs.at(0), "Conv", "the probability's logit");
  if (conv.lengthConv) refuse("the decoder convolution reads the input's length");
  const Constant& w = *constantInput(conv, 1, "the decoder weight");
  if (w.dims != std::vector<int64_t>{1, hidden, 1}) {
    refuse("the decoder weight has the shape " + shapeText(w.dims) + ", expected [1, " + std::to_string(hidden) +
           ", 1]");
  }
  // The Conv's `ints` start with stride, begin pad and end pad. The stride needs no check: a
  // kernel of one over a single step gives one output whatever it is.
  if (conv.ints.at(1) != 0 || conv.ints.at(2) != 0) refuse("the decoder convolution pads");
  if (shapeOf(flow, conv.inputs[0]) != dims({1, hidden, 1}))
    refuse("the decoder does not read one step of the hidden state");
  const LiveNode& relu = expect(flow, conv.inputs[0], "Relu", "the decoder's input");
  const Value h = throughViews(flow, relu.inputs.at(0));
  // Comparing the node with `lstm` ties the probability to the same LSTM that "stateN" comes from,
  // so both outputs describe one step of one cell.
  if (!h.live() || h.node != lstm || h.output != 1) refuse("the decoder does not read the LSTM's last hidden state");
  Decoder d;
  d.weight = conv.inputs[1].constant;
  if (conv.inputs.size() > 2) d.bias = constantInput(conv, 2, "the decoder bias");
  return d;
}

// --- LSTM: one step from "state", over the encoder's output ---

struct Lstm {
  Value x;              // the encoder's output
  ConstantPtr w, r, b;  // b null: no bias
};

Lstm matchLstm(const Dataflow& flow, int lstmNode, int64_t hidden) {
  const LiveNode& lstm = flow.nodes.at(static_cast<std::size_t>(lstmNode));
  if (lstm.ints.at(0) != hidden) {
    refuse("the LSTM has " + std::to_string(lstm.ints.at(0)) + " cells, \"state\" " + std::to_string(hidden));
  }
  // The LSTM reads [time, batch, features], so the first two sizes have to be 1 for a single step
  // of a single row.
  const Shape& xShape = shapeOf(flow, lstm.inputs.at(0));
  if (xShape.at(0).size != 1 || xShape.at(1).size != 1) {
    refuse("the encoder does not end with one time step of one batch row (the LSTM reads " + shapeText(xShape) + ")");
  }
  const Value x = throughViews(flow, lstm.inputs[0]);
  expect(flow, x, "Relu", "the LSTM's input");
  // Compares the size before the views with the features the LSTM reads: for [1, 1, 128] the Relu
  // has to give exactly 128 values, for instance as [1, 128, 1].
  if (elementCount(shapeOf(flow, x)) != static_cast<std::size_t>(xShape[2].size)) {
    refuse("the LSTM's input is not one step of the encoder's output");
  }
  for (int k = 0; k < 2; ++k) {
    const char* role = k == 0 ? "the LSTM's initial hidden state" : "the LSTM's initial cell state";
    // Inputs 5 and 6 of an ONNX LSTM are the initial hidden and cell states. ONNX lets them be
    // left out and then starts from zeros, which would ignore "state", so an absent one is
    // refused.
    const Value v = lstm.inputs.at(5 + static_cast<std::size_t>(k));
    if (v.absent()) refuse(std::string(role) + " is not read from \"state\"");
    const LiveNode& gather = expect(flow, throughViews(flow, v), "Gather", role);
    // The Gather's `ints` hold axis and index. Hidden has to be state[0] and cell state[1], the
    // order `matchOutputs` demands of "stateN", so one call's output can be the next call's
    // "state".
    if (!isInput(flow, gather.inputs.at(0), "state") || gather.ints.at(0) != 0 || gather.ints.at(1) != k) {
      refuse(std::string(role) + " is not state[" + std::to_string(k) + "]");
    }
  }
  Lstm l;
  l.x = x;
  l.w = constantInput(lstm, 1, "the LSTM input weight");
  l.r = constantInput(lstm, 2, "the LSTM recurrent weight");
  if (lstm.inputs.size() > 3) l.b = lstm.inputs[3].constant;
  return l;
}

// --- encoder: Conv + Relu layers back to the magnitude ---

struct Layer {
  int64_t inChannels = 0, outChannels = 0, kernel = 0, stride = 1, padBegin = 0, padEnd = 0;
  ConstantPtr weight, bias;  // bias null: none
};

// Walks from the last Relu towards the input, one Conv and Relu pair a turn, and hands the Sqrt it
// ends on back through `magnitude`. Roles count from the end because the number of layers is not
// known yet.
std::vector<Layer> matchEncoder(const Dataflow& flow, Value relu, Value& magnitude) {
  std::vector<Layer> layers;
  for (;;) {
    const std::string role = "encoder layer " + std::to_string(layers.size()) + " from the end";
    const LiveNode& r = expect(flow, relu, "Relu", role);
    const LiveNode& conv = expect(flow, r.inputs.at(0), "Conv", role + "'s input");
    if (conv.lengthConv) refuse(role + " reads the input's length");
    Layer l;
    l.weight = constantInput(conv, 1, role + "'s weight");
    // A Conv weight is laid out as [out channels, in channels, kernel]. The sizes come from it
    // alone, which is why `sameNetwork` need not compare them separately.
    l.outChannels = l.weight->dims[0];
    l.inChannels = l.weight->dims[1];
    l.kernel = l.weight->dims[2];
    l.stride = conv.ints.at(0);
    l.padBegin = conv.ints.at(1);
    l.padEnd = conv.ints.at(2);
    if (conv.inputs.size() > 2) l.bias = constantInput(conv, 2, role + "'s bias");
    layers.push_back(std::move(l));
    // Also what ends the loop if the layers never reach a Sqrt.
    if (layers.size() > kMaxEncoderLayers)
      refuse("the encoder has more than " + std::to_string(kMaxEncoderLayers) + " layers");
    // An input that is neither a Sqrt nor a Relu is refused by `expect` on the next turn, and so
    // is a view between two layers.
    const Value in = conv.inputs[0];
    if (in.live() && flow.node(in).op == "Sqrt") {
      magnitude = in;
      break;
    }
    relu = in;
  }
  // Layers were collected last first; the executor's order, and the `front()` that `matchBranch`
  // checks, need the first layer first.
  std::reverse(layers.begin(), layers.end());
  return layers;
}

// --- STFT: the reflection pad, the basis convolution, the magnitude ---

struct Stft {
  int64_t padLeft = 0, padRight = 0, bins = 0, window = 0, hop = 0;
  ConstantPtr basis;
};

// The channel range [lo, hi) of the basis convolution that `v` holds, through slices only.
std::pair<int64_t, int64_t> channelRange(const Dataflow& flow, Value v, int& convNode, int64_t& channels) {
  // Slices are met from the reader back to the convolution, but each one's offsets count within
  // its own input, so they are collected here and replayed from the convolution outwards.
  std::vector<const LiveNode*> slices;
  while (v.live() && flow.node(v).op == "Slice") {
    slices.push_back(&flow.node(v));
    v = flow.node(v).inputs.at(0);
    if (slices.size() > 16) refuse("the magnitude reads the STFT through too many slices");
  }
  const LiveNode& conv = expect(flow, v, "Conv", "the magnitude's operand");
  if (!conv.lengthConv) refuse("the magnitude does not read the convolution over the samples");
  // `convNode` carries over between the calls for the two terms: the first call sets it, and the
  // second has to arrive at the same convolution.
  if (convNode >= 0 && convNode != v.node) refuse("the magnitude reads two different STFT convolutions");
  convNode = v.node;
  const Shape& shape = shapeOf(flow, v);
  channels = shape.at(1).size;
  int64_t lo = 0, hi = channels;
  for (auto it = slices.rbegin(); it != slices.rend(); ++it) {
    const std::vector<int64_t>& s = (*it)->ints;  // {axis, first, step, count} per sliced axis
    for (std::size_t k = 0; k + 3 < s.size(); k += 4) {
      const int64_t axis = s[k], first = s[k + 1], step = s[k + 2], count = s[k + 3];
      if (axis != 1) {
        // A slice along another axis passes only if it keeps everything, that is, starts at 0 with
        // step 1 and takes the full size of what it reads.
        const int64_t size = shapeOf(flow, (*it)->inputs[0]).at(static_cast<std::size_t>(axis)).size;
        if (first != 0 || step != 1 || count != size)
          refuse((*it)->name + " cuts the STFT along axis " + std::to_string(axis));
        continue;
      }
      if (step != 1) refuse((*it)->name + " takes every " + std::to_string(step) + "th channel");
      // `first` counts from the range held so far. With 258 channels, a slice at 100 of 100
      // channels and then one at 10 of 20 give [100, 200) and then [110, 130).
      lo += first;
      hi = lo + count;
    }
  }
  return {lo, hi};
}

// Expects Sqrt(Add(Pow, Pow)) with the exponent 2, both terms cut from one convolution, then goes
// back through the convolution to the reflection pad on "input".
Stft matchStft(const Dataflow& flow, const Value& magnitude) {
  const LiveNode& sqrt = flow.node(magnitude);
  const LiveNode& add = expect(flow, sqrt.inputs.at(0), "Add", "the squared magnitude");
  int convNode = -1;
  int64_t channels = 0;
  std::vector<std::pair<int64_t, int64_t>> ranges;
  for (int k = 0; k < 2; ++k) {
    const LiveNode& pow =
        expect(flow, add.inputs.at(static_cast<std::size_t>(k)), "Pow", "a term of the squared magnitude");
    const Constant& e = *constantInput(pow, 1, "the magnitude's exponent");
    if (e.f.at(0) != 2.0f) refuse("the magnitude squares with the exponent " + std::to_string(e.f[0]));
    ranges.push_back(channelRange(flow, pow.inputs.at(0), convNode, channels));
  }
  // Addition commutes, so the graph may name either half first; sorting leaves a single order to
  // compare.
  std::sort(ranges.begin(), ranges.end());
  if (channels % 2 != 0 || channels < 2) refuse("the STFT has an odd number of channels");
  const int64_t bins = channels / 2;
  // With 258 channels there are 129 bins, and the terms have to be exactly [0, 129) and [129,
  // 258). Any overlap, gap or shift is refused.
  if (ranges[0] != std::pair<int64_t, int64_t>{0, bins} || ranges[1] != std::pair<int64_t, int64_t>{bins, channels}) {
    refuse("the magnitude does not pair the channels [0, " + std::to_string(bins) + ") with [" + std::to_string(bins) +
           ", " + std::to_string(channels) + ")");
  }
  const LiveNode& conv = flow.nodes.at(static_cast<std::size_t>(convNode));
  if (conv.inputs.size() > 2) refuse("the STFT convolution has a bias");
  if (conv.ints.at(1) != 0 || conv.ints.at(2) != 0) refuse("the STFT convolution pads");
  const Constant& basis = *constantInput(conv, 1, "the STFT basis");
  if (basis.dims.at(1) != 1)
    refuse("the STFT basis has the shape " + shapeText(basis.dims) + ", expected [2 x bins, 1, window]");
  // The pad works on [batch, time] and the convolution reads [batch, channel, time], so a view
  // that adds the channel axis is expected between them.
  const LiveNode& pad = expect(flow, throughViews(flow, conv.inputs.at(0)), "Pad", "the STFT's input");
  if (pad.text != "reflect") refuse(pad.name + " does not reflect");
  if (!isInput(flow, pad.inputs.at(0), "input")) refuse(pad.name + " does not pad \"input\"");
  const std::vector<int64_t>& pads = pad.ints;  // [batch begin, time begin, batch end, time end]
  // Four entries mean two axes, since ONNX lists all begins and then all ends. Both batch entries
  // have to be 0, leaving 1 and 3 for the time axis.
  if (pads.size() != 4 || pads[0] != 0 || pads[2] != 0) refuse(pad.name + " does not pad only the time axis");
  Stft s;
  s.padLeft = pads[1];
  s.padRight = pads[3];
  s.bins = bins;
  s.window = basis.dims[2];
  s.hop = conv.ints.at(0);
  s.basis = conv.inputs[1].constant;
  return s;
}

// What one specialisation proved, holding the graph's constants rather than copies of them.
struct BranchMatch {
  Stft stft;
  std::vector<Layer> encoder;
  int64_t hidden = 0;
  Lstm lstm;
  Decoder decoder;

  // `lstm.x` is left out because its node index has a meaning only within its own dataflow. The
  // encoder lengths are compared before the loop, which indexes both lists.
  bool sameNetwork(const BranchMatch& o) const {
    if (stft.padLeft != o.stft.padLeft || stft.padRight != o.stft.padRight || stft.bins != o.stft.bins ||
        stft.window != o.stft.window || stft.hop != o.stft.hop || !sameValues(stft.basis, o.stft.basis) ||
        hidden != o.hidden || encoder.size() != o.encoder.size() || !sameValues(lstm.w, o.lstm.w) ||
        !sameValues(lstm.r, o.lstm.r) || !sameValues(lstm.b, o.lstm.b) ||
        !sameValues(decoder.weight, o.decoder.weight) || !sameValues(decoder.bias, o.decoder.bias)) {
      return false;
    }
    for (std::size_t k = 0; k < encoder.size(); ++k) {
      const Layer& a = encoder[k];
      const Layer& b = o.encoder[k];
      if (a.stride != b.stride || a.padBegin != b.padBegin || a.padEnd != b.padEnd || !sameValues(a.weight, b.weight) ||
          !sameValues(a.bias, b.bias)) {
        return false;
      }
    }
    return true;
  }

  // Copies the weights out, so the result does not depend on the graph's constants.
  // `recogniseBranch` calls it once, after all frame counts are compared, so matching them copies
  // no weights.
  SileroBranch branch() const {
    SileroBranch b;
    b.padLeft = stft.padLeft;
    b.padRight = stft.padRight;
    b.bins = stft.bins;
    b.window = stft.window;
    b.hop = stft.hop;
    b.basis = stft.basis->f;
    for (const Layer& l : encoder) {
      ConvLayer c;
      c.inChannels = l.inChannels;
      c.outChannels = l.outChannels;
      c.kernel = l.kernel;
      c.stride = l.stride;
      c.padBegin = l.padBegin;
      c.padEnd = l.padEnd;
      c.weight = l.weight->f;
      c.bias = valuesOr(l.bias, static_cast<std::size_t>(l.outChannels));
      b.encoder.push_back(std::move(c));
    }
    b.hidden = hidden;
    b.lstmW = lstm.w->f;
    b.lstmR = lstm.r->f;
    // ONNX gives the LSTM's bias 8 x hidden values, an input and a recurrent one for each of its
    // four gates and cells; a hidden size of 128 without bias gets 1024 zeros.
    b.lstmB = valuesOr(lstm.b, static_cast<std::size_t>(8 * hidden));
    b.decoderWeight = decoder.weight->f;
    b.decoderBias = decoder.bias ? decoder.bias->f.at(0) : 0.0f;
    return b;
  }
};

// The order is fixed by the data: the outputs give the sigmoid and LSTM, the LSTM gives the
// encoder's end, and the encoder gives the magnitude that the STFT match starts from.
BranchMatch matchBranch(const Dataflow& flow, int64_t hidden) {
  const Outputs outputs = matchOutputs(flow, hidden);
  BranchMatch m;
  m.hidden = hidden;
  m.decoder = matchDecoder(flow, outputs.sigmoid, outputs.lstm, hidden);
  m.lstm = matchLstm(flow, outputs.lstm, hidden);
  Value magnitude;
  m.encoder = matchEncoder(flow, m.lstm.x, magnitude);
  m.stft = matchStft(flow, magnitude);
  // `front()` exists because `matchEncoder` stores a layer before it can leave its loop.
  if (m.encoder.front().inChannels != m.stft.bins) refuse("the encoder does not read the magnitudes");
  return m;
}

// The input lengths that give `frames` STFT frames: [K + (F-1)S - P, K + F S - 1 - P], P the
// pads, and more samples than either reflection pad (reflection needs it).
std::pair<int64_t, int64_t> samplesFor(const SileroBranch& b, int64_t frames) {
  // With a window of 256, a hop of 128 and pads of 64 in total, 4 frames need 256 + 384 - 64 = 576
  // to 256 + 512 - 1 - 64 = 703 samples. Five frames start at 704, so successive ranges meet
  // without a gap.
  const int64_t pads = b.padLeft + b.padRight;
  const int64_t lo =
      std::max({b.window + (frames - 1) * b.hop - pads, std::max(b.padLeft, b.padRight) + 1, int64_t{1}});
  const int64_t hi = b.window + frames * b.hop - 1 - pads;
  return {lo, hi};
}

// Tries each frame count in turn. Refusals before the first match are skipped and the first one
// after it ends the search, so the accepted counts are contiguous: if 1 to 3 fail, 4 matches and 5
// fails, both limits are 4.
SileroBranch recogniseBranch(Specialiser& specialiser, int64_t rate, int64_t hidden) {
  std::optional<BranchMatch> network;
  int64_t minFrames = 0, maxFrames = 0;
  std::string firstRefusal;
  for (int64_t frames = 1; frames <= static_cast<int64_t>(kMaxColumns); ++frames) {
    Facts facts;
    facts.integers["sr"] = rate;
    // The sample count stays open, marked by the `true`; `facts.frames` fixes the number of steps
    // the convolution over it gives.
    facts.shapes["input"] = Shape{Dim{1, false}, Dim{0, true}};
    facts.shapes["state"] = dims({2, 1, hidden});
    facts.frames = frames;
    std::optional<BranchMatch> candidate;
    try {
      candidate = matchBranch(specialiser.specialise(facts), hidden);
    } catch (const Refusal& e) {
      if (firstRefusal.empty()) firstRefusal = e.what();
      if (network) break;  // the frame counts the executor takes end here
      continue;
    }
    // Stands outside the `try` on purpose of scope: a different network at a later frame count
    // refuses the whole rate instead of just ending the range.
    if (network && !network->sameNetwork(*candidate)) {
      refuse("the network computed for " + std::to_string(frames) + " STFT frames is not the one for " +
             std::to_string(minFrames));
    }
    if (!network) {
      network = std::move(candidate);
      minFrames = frames;
    }
    maxFrames = frames;
  }
  // Reports the refusal for the lowest frame count tried, the only one kept.
  if (!network) refuse(firstRefusal);
  SileroBranch b = network->branch();
  b.sampleRate = rate;
  b.minFrames = minFrames;
  b.maxFrames = maxFrames;
  // The shortest input comes from the fewest frames and the longest from the most. Both are
  // checked as signed numbers before the casts below; `samplesFor` keeps the lower one at 1 or
  // more.
  const auto low = samplesFor(b, b.minFrames), high = samplesFor(b, b.maxFrames);
  if (low.first > high.second) refuse("no input length gives the STFT frames the network takes");
  if (high.second > static_cast<int64_t>(kMaxSamples))
    refuse("the network takes inputs longer than the executor holds");
  b.minSamples = static_cast<std::size_t>(low.first);
  b.maxSamples = static_cast<std::size_t>(high.second);
  return b;
}

// Read before any specialisation because the hidden size is one of its facts. Only the rank and
// the last size are checked here; `recogniseBranch` then sets the shape to [2, 1, hidden].
int64_t declaredHidden(const ::onnx::ModelProto& model) {
  for (const auto& v : model.graph().input()) {
    if (v.name() != "state") continue;
    const auto& shape = v.type().tensor_type().shape();
    if (shape.dim_size() != 3 || !shape.dim(2).has_dim_value())
      refuse("\"state\" is not of the shape [2, batch, hidden]");
    const int64_t h = shape.dim(2).dim_value();
    if (h < 1 || h > kMaxHidden) refuse("\"state\" has the hidden size " + std::to_string(h));
    return h;
  }
  refuse("the graph has no input \"state\"");
}

}  // namespace

// Succeeds if at least one rate matches, leaving the other rates' reasons in `net.refusals`; `why`
// is written only when nothing is returned.
std::optional<SileroNetwork> recogniseSileroNetwork(const ::onnx::ModelProto& model, std::size_t sizeHint,
                                                    std::string& why) {
  // Folding may hold a few times the values the file stores (slices and concatenations copy),
  // never more: a small file cannot make the reader hold gigabytes.
  Budget budget;
  // The floor applies before doubling: a 10,000-byte model still gets 2,097,152 elements, one of
  // 3,000,000 bytes gets 6,000,000.
  budget.elements = std::max<std::size_t>(sizeHint, 1 << 20) * 2;
  try {
    SileroNetwork net;
    net.hidden = declaredHidden(model);
    Specialiser specialiser(model, budget);
    for (const int64_t rate : kSileroRates) {
      // The inner `try` keeps a refusal at one rate from discarding the others. A refusal from
      // `declaredHidden` or the specialiser's constructor concerns every rate and goes to the
      // outer one.
      try {
        net.branches.push_back(recogniseBranch(specialiser, rate, net.hidden));
      } catch (const Refusal& e) {
        net.refusals.push_back("at " + std::to_string(rate) + " Hz: " + e.what());
      }
    }
    if (net.branches.empty()) {
      // Cleared first because the caller's string may hold old text, and its being empty decides
      // whether a separator is added.
      why.clear();
      for (const std::string& r : net.refusals) why += (why.empty() ? "" : "; ") + r;
      return std::nullopt;
    }
    return net;
  } catch (const Refusal& e) {
    why = e.what();
  } catch (const std::bad_alloc&) {
    why = "the graph could not be read: out of memory";
  }
  return std::nullopt;
}

std::optional<SileroNetwork> recogniseSileroNetwork(const void* data, std::size_t size, std::string& why) {
  // `ParseFromArray` takes the length as an int, so a larger size has to be turned away before the
  // cast.
  if (data == nullptr || size == 0 || size > static_cast<std::size_t>((std::numeric_limits<int>::max)())) {
    why = "no model bytes";
    return std::nullopt;
  }
  ::onnx::ModelProto model;
  if (!model.ParseFromArray(data, static_cast<int>(size))) {
    why = "the bytes are not an ONNX model";
    return std::nullopt;
  }
  return recogniseSileroNetwork(model, size, why);
}

}  // namespace kestrawl::extensions::onnx::silero

void kestrawlReadSileroGraph(const char* data, std::size_t size,
                             std::optional<kestrawl::extensions::onnx::silero::SileroNetwork>* network,
                             std::string* why) noexcept {
  // The function is `noexcept`, so an exception leaving it would end the process. This catches
  // what the recogniser does not, such as the `out_of_range` of an `at()` call or a failed
  // allocation while parsing.
  try {
    *network = kestrawl::extensions::onnx::silero::recogniseSileroNetwork(data, size, *why);
  } catch (const std::exception& e) {
    // Drops any network the caller's object held before the call, so a failure cannot be taken for
    // a result.
    network->reset();
    *why = e.what();
  }
}
