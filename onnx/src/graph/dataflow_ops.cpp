// The specialiser's rules, one operator at a time: its fold (all inputs constant) beside its
// shape inference on the data path, then the table that finds them by op type. See dataflow_ops.h.
#include "dataflow_ops.h"

#include <onnx/onnx_pb.h>

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "node_attributes.h"

namespace kestrawl::extensions::onnx::silero {

using ::onnx::AttributeProto;
using ::onnx::NodeProto;
using ::onnx::TensorProto;

// Returns one Value for each output of the appended node, all carrying the node's index. The
// caller must have filled `outputs` before this call, because their number decides how many Values
// come back: an LSTM with three output shapes gets three Values, numbered 0 to 2.
std::vector<Value> DataPath::add(LiveNode n) {
  // The size before the push is the position the node will take, which is how Dataflow::node finds
  // it again. The output count is read here too, since `n` is moved from below.
  const int index = static_cast<int>(flow_.nodes.size());
  const std::size_t outputs = n.outputs.size();
  // May reallocate the node list, so a reference into a node that was taken before this call must
  // not be used after it. The rules below finish their output shapes first and add the node last.
  flow_.nodes.push_back(std::move(n));
  std::vector<Value> out(outputs);
  for (std::size_t k = 0; k < outputs; ++k) {
    out[k].node = index;
    out[k].output = static_cast<int>(k);
  }
  return out;
}

namespace {

// It has a second use in liveSlice, where it takes the place of the unknown size of the length
// dimension.
constexpr int64_t kMaxDim = int64_t{1} << 31;  // no dimension of a network this small is larger
constexpr int64_t kMaxChannels = 4096;         // channels, kernel taps, hidden cells
constexpr int64_t kMaxStride = 4096;

// --- inputs, as the rules read them ---

const Constant& need(const std::vector<Value>& in, std::size_t k, const NodeProto& node) {
  // Covers both a list that is too short and an input that is empty or live. The length mark is
  // not looked at here, so folds may work on values that depend on the input's length; a data-path
  // parameter goes through parameter() instead.
  if (k >= in.size() || !in[k].constant) refuse(describe(node) + " lacks its input " + std::to_string(k));
  return *in[k].constant;
}

// Null stands for three cases: the list is too short, the input was left empty, or it is live. A
// rule that has to tell a live input apart asks live() itself, as liveLstm does for its bias.
const Constant* optional(const std::vector<Value>& in, std::size_t k) {
  return k < in.size() && in[k].constant ? in[k].constant.get() : nullptr;
}

// A constant parameter of a data-path node: it must not depend on the input's length.
const Constant& parameter(const std::vector<Value>& in, std::size_t k, const NodeProto& node) {
  const Constant& c = need(in, k, node);
  // Such a value would be built from the placeholder size of a symbolic dimension, so a shape or
  // index derived from it would describe no real input.
  if (c.followsLength) refuse(describe(node) + " takes a parameter computed from the input's length");
  return c;
}

// Reads a constant as a flat list. Bools pass as well, being stored in `i` as 0 and 1. The length
// mark is lost in the returned vector, so callers that care about it must test it before the
// conversion.
std::vector<int64_t> integers(const Constant& c, const NodeProto& node) {
  if (c.isFloat()) refuse(describe(node) + " takes floats where integers are needed");
  // Rank 0 is accepted and gives a list of one element, so a scalar axis or index works like a
  // list holding one number.
  if (c.dims.size() > 1)
    refuse(describe(node) + " takes a tensor of rank " + std::to_string(c.dims.size()) + " where a list is needed");
  return c.i;
}

// Also refuses an input that is missing or empty. The result refers into `in`, so it stays valid
// just as long as that vector does.
const Value& liveInput(const std::vector<Value>& in, std::size_t k, const NodeProto& node) {
  if (k >= in.size() || !in[k].live())
    refuse(describe(node) + " mixes constants into the data path (input " + std::to_string(k) + ")");
  return in[k];
}

// Fills what the operators have in common; the caller still adds `ints`, `text` and above all
// `outputs` before handing the node to DataPath::add. The op is passed separately from the ONNX
// node because view() records several ONNX operators under one name.
LiveNode started(const NodeProto& node, const std::string& op, std::vector<Value> inputs) {
  LiveNode n;
  n.op = op;
  n.name = describe(node);
  // Borrowed, not copied: the NodeProto must outlive the data path that points at it.
  n.proto = &node;
  n.inputs = std::move(inputs);
  return n;
}

// Once this returns, the `size` of each dimension is a real number and may enter products and
// sums. Rules that can carry the length through untouched, such as Unsqueeze or Pow, do not call
// it.
void requireConcrete(const Shape& s, const NodeProto& node) {
  for (const Dim& d : s) {
    if (d.length) refuse(describe(node) + " works along the input's length, which only the first convolution may");
  }
}

// --- moving folded values ---

std::vector<std::size_t> stridesOf(const std::vector<int64_t>& dims) {
  // Row-major strides, built from the last axis backwards: dims [2, 3, 4] start as [1, 1, 1], then
  // s[1] = 1 * 4 and s[0] = 4 * 3, giving [12, 4, 1]. For rank 0 the loop does not run and the
  // result is empty.
  std::vector<std::size_t> s(dims.size(), 1);
  for (std::size_t d = dims.size(); d-- > 1;) s[d - 1] = s[d] * static_cast<std::size_t>(dims[d]);
  return s;
}

// Calls visit(index) for every multi-index of `dims` in row-major order.
template <typename F>
void forEachIndex(const std::vector<int64_t>& dims, std::size_t count, F&& visit) {
  // `count` must be the product of `dims`, as it alone ends the loop. A scalar has an empty index
  // and a count of 1, so it is visited once; with a zero dimension the count is 0 and nothing is
  // visited.
  std::vector<int64_t> idx(dims.size(), 0);
  for (std::size_t k = 0; k < count; ++k) {
    visit(idx);
    // Counts like an odometer: the last axis moves first, and an axis that reaches its size
    // returns to 0 and carries into the one before it. For [2, 3] the order is (0,0), (0,1),
    // (0,2), (1,0) and so on.
    for (std::size_t d = dims.size(); d-- > 0;) {
      if (++idx[d] < dims[d]) break;
      idx[d] = 0;
    }
  }
}

// Output element k is the source element at flat offset from[k]. The offsets are not checked here
// and `from` must hold as many entries as `dims` has elements; the caller guarantees both.
Constant gathered(const Constant& src, std::vector<int64_t> dims, const std::vector<std::size_t>& from) {
  Constant out;
  out.kind = src.kind;
  out.dims = std::move(dims);
  // The rearranged values are as dependent on the input's length as the source was, so the mark
  // has to travel with them.
  out.followsLength = src.followsLength;
  if (src.isFloat()) {
    out.f.reserve(from.size());
    for (const std::size_t k : from) out.f.push_back(src.f[k]);
  } else {
    out.i.reserve(from.size());
    for (const std::size_t k : from) out.i.push_back(src.i[k]);
  }
  return out;
}

// The elements of `src` at first[d] + i * step[d] along each axis d, i < dims[d]: copied a row
// (the last axis) at a time.
Constant strided(const Constant& src, const std::vector<int64_t>& dims, const std::vector<int64_t>& first,
                 const std::vector<int64_t>& step) {
  // `dims`, `first` and `step` need one entry per source axis, and each index they lead to must
  // lie inside the source; nothing is checked here, foldSlice gets them from sliceAxis. Example: a
  // source of [4, 5] with dims [2, 2], first [1, 4] and step [2, -2] reads the flat offsets 9, 7,
  // 19 and 17.
  Constant out;
  out.kind = src.kind;
  out.dims = dims;
  out.followsLength = src.followsLength;
  const std::size_t rank = dims.size();
  // A scalar has no last axis, and `rank - 1` below would wrap around, so its one value is copied
  // directly.
  if (rank == 0) {
    out.f = src.f;
    out.i = src.i;
    return out;
  }
  const auto srcStrides = stridesOf(src.dims);
  std::size_t rows = 1;
  for (std::size_t d = 0; d + 1 < rank; ++d) rows *= static_cast<std::size_t>(dims[d]);
  const auto rowLength = static_cast<std::size_t>(dims[rank - 1]);
  // With an empty last axis there is nothing to copy, yet `rows` is a product that leaves that
  // zero out and could be very large. Setting it to 0 avoids looping over empty rows.
  if (rowLength == 0) rows = 0;
  std::vector<int64_t> idx(rank - 1, 0);
  // Generic over the element type, so the same walk serves the float and the integer storage.
  const auto copyRows = [&](const auto& from, auto& to) {
    to.reserve(rows * rowLength);
    for (std::size_t r = 0; r < rows; ++r) {
      std::size_t k = 0;
      // `k` becomes the flat offset of the row's start, from the outer axes alone. The sum first +
      // idx * step is formed in signed arithmetic, because a negative step makes the product
      // negative while the sum is still a valid index.
      for (std::size_t d = 0; d + 1 < rank; ++d)
        k += static_cast<std::size_t>(first[d] + idx[d] * step[d]) * srcStrides[d];
      const int64_t firstInRow = first[rank - 1], stepInRow = step[rank - 1];
      // Neighbouring elements can be copied as one range; other steps, negative ones included,
      // pick elements singly.
      if (stepInRow == 1) {
        const auto begin = from.begin() + static_cast<std::ptrdiff_t>(k + static_cast<std::size_t>(firstInRow));
        to.insert(to.end(), begin, begin + static_cast<std::ptrdiff_t>(rowLength));
      } else {
        for (std::size_t j = 0; j < rowLength; ++j) {
          to.push_back(from[k + static_cast<std::size_t>(firstInRow + static_cast<int64_t>(j) * stepInRow)]);
        }
      }
      // Advances the outer axes with carry. The last axis is left out because the row copy has
      // already covered it.
      for (std::size_t d = rank - 1; d-- > 0;) {
        if (++idx[d] < dims[d]) break;
        idx[d] = 0;
      }
    }
  };
  if (src.isFloat()) {
    copyRows(src.f, out.f);
  } else {
    copyRows(src.i, out.i);
  }
  return out;
}

// --- Constant ---

Constant foldConstant(const NodeProto& node, const std::vector<Value>&, std::size_t limit) {
  // The ONNX operator stores its value in exactly one of several attributes; with none or with two
  // of them the value would be undefined or ambiguous.
  if (node.attribute_size() != 1) refuse(describe(node) + " must have exactly one attribute");
  const AttributeProto& a = node.attribute(0);
  Constant c;
  if (a.name() == "value" && a.type() == AttributeProto::TENSOR) {
    c = readTensor(a.t(), limit, describe(node));
  } else if (a.name() == "value_float" && a.type() == AttributeProto::FLOAT) {
    // `dims` stays empty, which makes this a scalar of rank 0, while the list forms below and
    // above set one dimension equal to their length. Later rules tell the two apart, for instance
    // when Gather drops or keeps an axis.
    c.f = {a.f()};
  } else if (a.name() == "value_floats" && a.type() == AttributeProto::FLOATS) {
    c.dims = {a.floats_size()};
    c.f.assign(a.floats().begin(), a.floats().end());
  } else if (a.name() == "value_int" && a.type() == AttributeProto::INT) {
    c.kind = Constant::Kind::Int64;
    c.i = {a.i()};
  } else if (a.name() == "value_ints" && a.type() == AttributeProto::INTS) {
    c.kind = Constant::Kind::Int64;
    c.dims = {a.ints_size()};
    c.i.assign(a.ints().begin(), a.ints().end());
  } else {
    refuse(describe(node) + " has a value of a kind this reader does not fold");
  }
  return c;
}

// --- Identity, Cast ---

Constant foldIdentity(const NodeProto& node, const std::vector<Value>& in, std::size_t) { return need(in, 0, node); }

// Adds no node: the output is the input's own Value, so later nodes refer straight to the producer
// and the matchers do not meet an Identity.
std::vector<Value> liveIdentity(DataPath&, const NodeProto& node, const std::vector<Value>& in) {
  return {liveInput(in, 0, node)};
}

Constant foldCast(const NodeProto& node, const std::vector<Value>& in, std::size_t) {
  const Constant& x = need(in, 0, node);
  // The fallback -1 equals none of the element types tested below, so a Cast without its target
  // type ends in the refusal.
  const int64_t to = intAttribute(node, "to", -1);
  Constant out;
  out.dims = x.dims;
  if (to == TensorProto::FLOAT) {
    out.kind = Constant::Kind::Float;
    // One of the two lists is empty for a given kind, so a float source is copied here and the
    // loop below does nothing, while an integer or bool source is converted by the loop. Integers
    // beyond 2^24 in magnitude may be rounded, as float has 24 significant bits.
    if (x.isFloat()) out.f = x.f;
    for (const int64_t v : x.i) out.f.push_back(static_cast<float>(v));
  } else if (to == TensorProto::INT64 || to == TensorProto::INT32) {
    // Kind has one integer type, so both ONNX integer types end up in 64-bit storage. Going
    // through intAt means that a float such as 2.5 is refused instead of being cut to 2.
    out.kind = Constant::Kind::Int64;
    for (std::size_t k = 0; k < x.count(); ++k) out.i.push_back(x.intAt(k));
  } else if (to == TensorProto::BOOL) {
    out.kind = Constant::Kind::Bool;
    // Whatever is not zero becomes 1. A NaN compares unequal to zero and so counts as true, and
    // -0.0 as false.
    for (std::size_t k = 0; k < x.count(); ++k) out.i.push_back(x.isFloat() ? x.f[k] != 0.0f : x.i[k] != 0);
  } else {
    refuse(describe(node) + " casts to the element type " + std::to_string(to));
  }
  return out;
}

// Live values are treated as float throughout, so a cast to float changes nothing and passes its
// input on without a node. A cast to another type would need a typed data path, which LiveNode
// cannot express.
std::vector<Value> liveCast(DataPath&, const NodeProto& node, const std::vector<Value>& in) {
  if (intAttribute(node, "to", -1) != TensorProto::FLOAT)
    refuse(describe(node) + " casts the data path to another type");
  return {liveInput(in, 0, node)};
}

// --- ConstantOfShape ---

Constant foldConstantOfShape(const NodeProto& node, const std::vector<Value>& in, std::size_t limit) {
  const std::vector<int64_t> dims = integers(need(in, 0, node), node);
  Constant value;
  // ONNX fills with a float zero when the attribute is absent; the attribute replaces both the
  // value and the element type.
  value.f = {0.0f};
  if (const AttributeProto* v = attribute(node, "value")) {
    if (v->type() != AttributeProto::TENSOR) refuse(describe(node) + " has a value that is not a tensor");
    value = readTensor(v->t(), 1, describe(node));
  }
  // This also catches a tensor without elements, for which reading element 0 below would run past
  // the end.
  if (value.count() != 1) refuse(describe(node) + " has a value that is not a single element");
  Constant out;
  out.kind = value.kind;
  out.dims = dims;
  // The dimensions are themselves values out of the graph, so a few numbers could ask for a huge
  // tensor. The count is held against `limit` before the fill allocates.
  const std::size_t n = checkedCount(dims, limit, describe(node));
  if (out.isFloat()) out.f.assign(n, value.f[0]);
  else out.i.assign(n, value.i[0]);
  return out;
}

// --- Unsqueeze, Squeeze ---

// Their axes: the second input (opset 13 on) or the attribute.
std::vector<int64_t> axesOf(const NodeProto& node, const std::vector<Value>& in) {
  // An input takes precedence over the attribute. An empty result means that no axes were given,
  // which the callers treat differently: Unsqueeze refuses it, Squeeze drops the dimensions of
  // size 1.
  if (const Constant* a = optional(in, 1)) {
    if (a->followsLength) refuse(describe(node) + " takes its axes from the input's length");
    return integers(*a, node);
  }
  return intsAttribute(node, "axes");
}

std::vector<int64_t> unsqueezed(const NodeProto& node, std::vector<int64_t> dims, const std::vector<int64_t>& axes) {
  if (axes.empty()) refuse(describe(node) + " has no axes");
  // The axes name positions in the output, so they are normalised against the larger rank.
  // Inserting one after another relies on ascending order: [3, 4] with axes 0 and 3 becomes [1, 3,
  // 4] and then [1, 3, 4, 1], whereas position 3 would not exist yet if it came first.
  for (const std::size_t a : normalisedAxes(axes, dims.size() + axes.size(), node)) {
    dims.insert(dims.begin() + static_cast<std::ptrdiff_t>(a), 1);
  }
  return dims;
}

std::vector<int64_t> squeezed(const NodeProto& node, std::vector<int64_t> dims, const std::vector<int64_t>& axes) {
  std::vector<std::size_t> remove;
  // Without axes, each dimension of size 1 goes, and a shape that has none is returned unchanged.
  if (axes.empty()) {
    for (std::size_t d = 0; d < dims.size(); ++d) {
      if (dims[d] == 1) remove.push_back(d);
    }
  } else {
    remove = normalisedAxes(axes, dims.size(), node);
  }
  // Erasing from the back keeps the smaller positions valid: removing 0 and 2 from [1, 5, 1] gives
  // [1, 5] and then [5]. The size test matters for axes the graph names; those chosen above are 1
  // already.
  for (auto it = remove.rbegin(); it != remove.rend(); ++it) {
    if (dims[*it] != 1) refuse(describe(node) + " squeezes a dimension of size " + std::to_string(dims[*it]));
    dims.erase(dims.begin() + static_cast<std::ptrdiff_t>(*it));
  }
  return dims;
}

Constant foldUnsqueeze(const NodeProto& node, const std::vector<Value>& in, std::size_t) {
  // Works on a copy of the whole constant, values and length mark included, and replaces just the
  // dims. Inserting ones does not alter the row-major order or the element count, which is why the
  // element limit is not consulted.
  Constant x = need(in, 0, node);
  x.dims = unsqueezed(node, x.dims, axesOf(node, in));
  return x;
}

Constant foldSqueeze(const NodeProto& node, const std::vector<Value>& in, std::size_t) {
  Constant x = need(in, 0, node);
  x.dims = squeezed(node, x.dims, axesOf(node, in));
  return x;
}

// The length dimension may pass through here: it only shifts position and stays symbolic, since
// the inserted dimensions are plain ones.
std::vector<Value> liveUnsqueeze(DataPath& path, const NodeProto& node, const std::vector<Value>& in) {
  const Value& x = liveInput(in, 0, node);
  const Shape& s = path.shapeOf(x);
  const std::vector<int64_t> axes = axesOf(node, in);
  Shape out = s;
  if (axes.empty()) refuse(describe(node) + " has no axes");
  for (const std::size_t a : normalisedAxes(axes, s.size() + axes.size(), node)) {
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(a), Dim{1, false});
  }
  return path.view(node, x, std::move(out));
}

std::vector<Value> liveSqueeze(DataPath& path, const NodeProto& node, const std::vector<Value>& in) {
  const Value& x = liveInput(in, 0, node);
  const Shape& s = path.shapeOf(x);
  const std::vector<int64_t> axes = axesOf(node, in);
  std::vector<std::size_t> remove;
  if (axes.empty()) {
    for (std::size_t d = 0; d < s.size(); ++d) {
      // The `size` of the length dimension says nothing about the real length, so it must not be
      // mistaken for a 1 and removed.
      if (!s[d].length && s[d].size == 1) remove.push_back(d);
    }
  } else {
    remove = normalisedAxes(axes, s.size(), node);
  }
  Shape out = s;
  for (auto it = remove.rbegin(); it != remove.rend(); ++it) {
    // Tested on `s`, which keeps its original positions while `out` shrinks.
    if (s[*it].length || s[*it].size != 1) refuse(describe(node) + " squeezes a dimension that is not 1");
    out.erase(out.begin() + static_cast<std::ptrdiff_t>(*it));
  }
  return path.view(node, x, std::move(out));
}

// --- Reshape ---

std::vector<int64_t> reshaped(const NodeProto& node, const std::vector<int64_t>& from, std::vector<int64_t> to) {
  const bool allowZero = intAttribute(node, "allowzero", 0) != 0;
  std::size_t count = 1;
  for (const int64_t d : from) count *= static_cast<std::size_t>(d);
  std::size_t known = 1;
  int free = -1;
  for (std::size_t d = 0; d < to.size(); ++d) {
    // A 0 copies the input's dimension at the same position, unless `allowzero` makes it a literal
    // zero. It is replaced before the product is updated, so the copied size counts towards
    // `known`.
    if (to[d] == 0 && !allowZero) {
      if (d >= from.size()) refuse(describe(node) + " copies a dimension the input does not have");
      to[d] = from[d];
    }
    if (to[d] == -1) {
      if (free >= 0) refuse(describe(node) + " has two free dimensions");
      free = static_cast<int>(d);
      continue;
    }
    if (to[d] < 0 || to[d] > kMaxDim) refuse(describe(node) + " has the dimension " + std::to_string(to[d]));
    // The limit on one dimension does not bound the product: three dimensions of 2^31 already
    // exceed 64 bits. A wrapped product could equal the element count by accident and pass the
    // comparison below.
    if (__builtin_mul_overflow(known, static_cast<std::size_t>(to[d]), &known))
      refuse(describe(node) + " is too large");
  }
  if (free >= 0) {
    // With a known product of 0 the free dimension could be anything, and the division would be by
    // zero. A remainder means no whole size fits, as for 24 elements in [5, -1].
    if (known == 0 || count % known != 0) refuse(describe(node) + " cannot fill its free dimension");
    to[static_cast<std::size_t>(free)] = static_cast<int64_t>(count / known);
    known = count;
  }
  // A filled free dimension has already settled this, so the comparison decides for targets given
  // in full.
  if (known != count) {
    refuse(describe(node) + " turns " + shapeText(from) + " into " + shapeText(to) + ", another element count");
  }
  return to;
}

Constant foldReshape(const NodeProto& node, const std::vector<Value>& in, std::size_t) {
  Constant x = need(in, 0, node);
  // Row-major values stay where they are under a reshape, and `reshaped` has proved the count
  // equal, so replacing the dims is enough.
  x.dims = reshaped(node, x.dims, integers(need(in, 1, node), node));
  return x;
}

std::vector<Value> liveReshape(DataPath& path, const NodeProto& node, const std::vector<Value>& in) {
  const Value& x = liveInput(in, 0, node);
  const Shape& s = path.shapeOf(x);
  // The element count has to be compared, and a symbolic length has none. From here on each size
  // is a number and can be passed to the same `reshaped` that the fold uses.
  requireConcrete(s, node);
  std::vector<int64_t> dims;
  for (const Dim& d : s) dims.push_back(d.size);
  Shape out;
  for (const int64_t d : reshaped(node, dims, integers(parameter(in, 1, node), node))) out.push_back(Dim{d, false});
  return path.view(node, x, std::move(out));
}

// --- Transpose ---

Constant foldTranspose(const NodeProto& node, const std::vector<Value>& in, std::size_t) {
  const Constant& x = need(in, 0, node);
  const std::size_t rank = x.dims.size();
  std::vector<int64_t> perm = intsAttribute(node, "perm");
  // Without a permutation ONNX reverses the axes, so rank 3 gets [2, 1, 0].
  if (perm.empty()) {
    for (std::size_t d = 0; d < rank; ++d) perm.push_back(static_cast<int64_t>(rank - 1 - d));
  }
  if (perm.size() != rank) refuse(describe(node) + " has a permutation of the wrong length");
  // Right length, right range and no repeats together make it a permutation. Without the last test
  // [0, 0] would pass, reading one axis twice and leaving the other out.
  std::vector<bool> used(rank, false);
  for (const int64_t p : perm) {
    if (p < 0 || p >= static_cast<int64_t>(rank) || used[static_cast<std::size_t>(p)]) {
      refuse(describe(node) + " has a permutation that is not one");
    }
    used[static_cast<std::size_t>(p)] = true;
  }
  std::vector<int64_t> dims(rank);
  for (std::size_t d = 0; d < rank; ++d) dims[d] = x.dims[static_cast<std::size_t>(perm[d])];
  // Output axis d walks source axis perm[d], so it takes that axis's stride. For dims [2, 3] and
  // the permutation [1, 0] the strides are [3, 1], and output (2, 1) reads offset 2 * 1 + 1 * 3 =
  // 5, the source's element (1, 2).
  const auto srcStrides = stridesOf(x.dims);
  std::vector<std::size_t> from;
  from.reserve(x.count());
  forEachIndex(dims, x.count(), [&](const std::vector<int64_t>& idx) {
    std::size_t k = 0;
    for (std::size_t d = 0; d < rank; ++d)
      k += static_cast<std::size_t>(idx[d]) * srcStrides[static_cast<std::size_t>(perm[d])];
    from.push_back(k);
  });
  return gathered(x, dims, from);
}

// --- Concat ---

// The output's dims: the inputs' (checked to agree off `axis`, and to be of one kind) with their
// sizes along `axis` summed.
std::vector<int64_t> concatenatedDims(const NodeProto& node, const std::vector<Value>& in, const Constant& first,
                                      std::size_t ax) {
  const std::size_t rank = first.dims.size();
  std::vector<int64_t> dims = first.dims;
  // Starts from zero because the loop goes over the first input as well and would otherwise count
  // it twice.
  dims[ax] = 0;
  for (std::size_t k = 0; k < in.size(); ++k) {
    // Proves that each input is a constant, which foldConcat relies on when it later dereferences
    // them without asking again.
    const Constant& p = need(in, k, node);
    if (p.kind != first.kind || p.dims.size() != rank)
      refuse(describe(node) + " concatenates tensors of different kinds or ranks");
    for (std::size_t d = 0; d < rank; ++d) {
      if (d != ax && p.dims[d] != first.dims[d]) refuse(describe(node) + " concatenates tensors of different shapes");
    }
    if (__builtin_add_overflow(dims[ax], p.dims[ax], &dims[ax]) || dims[ax] > kMaxDim)
      refuse(describe(node) + " is too large");
  }
  return dims;
}

Constant foldConcat(const NodeProto& node, const std::vector<Value>& in, std::size_t limit) {
  if (in.empty()) refuse(describe(node) + " has no inputs");
  const Constant& first = need(in, 0, node);
  const std::size_t rank = first.dims.size();
  if (rank == 0) refuse(describe(node) + " concatenates scalars");
  // The axis has no default in ONNX. The fallback lies outside the range of axes of whatever rank,
  // so a missing attribute cannot pass for a valid axis.
  const std::size_t ax = normalisedAxis(intAttribute(node, "axis", std::numeric_limits<int64_t>::min()), rank, node);
  const std::vector<int64_t> dims = concatenatedDims(node, in, first, ax);
  checkedCount(dims, limit, describe(node));
  // `outer` counts the blocks in front of the axis, `inner` the elements behind one index along
  // it. Both come from the output dims, which agree with each input's away from the axis.
  std::size_t outer = 1, inner = 1;
  for (std::size_t d = 0; d < ax; ++d) outer *= static_cast<std::size_t>(dims[d]);
  for (std::size_t d = ax + 1; d < rank; ++d) inner *= static_cast<std::size_t>(dims[d]);
  Constant out;
  out.kind = first.kind;
  out.dims = dims;
  // Takes one chunk from each input in turn for every outer block. Joining [2, 1] and [2, 2] along
  // axis 1 gives chunks of 1 and 2 elements, so the order is a0, b0, b1, a1, b2, b3.
  for (std::size_t o = 0; o < outer; ++o) {
    for (std::size_t k = 0; k < in.size(); ++k) {
      const Constant& p = *in[k].constant;
      const std::size_t chunk = static_cast<std::size_t>(p.dims[ax]) * inner;
      const auto from = static_cast<std::ptrdiff_t>(o * chunk), to = static_cast<std::ptrdiff_t>((o + 1) * chunk);
      if (out.isFloat()) {
        out.f.insert(out.f.end(), p.f.begin() + from, p.f.begin() + to);
      } else {
        out.i.insert(out.i.end(), p.i.begin() + from, p.i.begin() + to);
      }
    }
  }
  return out;
}

// All inputs have to be live, as liveInput refuses a constant among them.
std::vector<Value> liveConcat(DataPath& path, const NodeProto& node, const std::vector<Value>& in) {
  if (in.empty()) refuse(describe(node) + " has no inputs");
  const Shape& first = path.shapeOf(liveInput(in, 0, node));
  requireConcrete(first, node);
  if (first.empty()) refuse(describe(node) + " concatenates scalars");
  const std::size_t ax =
      normalisedAxis(intAttribute(node, "axis", std::numeric_limits<int64_t>::min()), first.size(), node);
  LiveNode n = started(node, "Concat", {});
  Shape out = first;
  out[ax].size = 0;
  for (std::size_t k = 0; k < in.size(); ++k) {
    const Shape& p = path.shapeOf(liveInput(in, k, node));
    if (p.size() != first.size()) refuse(describe(node) + " concatenates tensors of different ranks");
    for (std::size_t d = 0; d < p.size(); ++d) {
      // Dim compares the length flag along with the size, so a symbolic dimension does not match a
      // number.
      if (d != ax && !(p[d] == first[d])) refuse(describe(node) + " concatenates tensors of different shapes");
    }
    out[ax].size += p[ax].size;
    if (out[ax].size > kMaxDim) refuse(describe(node) + " is too large");
    n.inputs.push_back(in[k]);
  }
  // The axis is stored normalised, so a matcher sees 1 and not -1 for the last of two axes.
  n.ints = {static_cast<int64_t>(ax)};
  n.outputs = {out};
  return path.add(std::move(n));
}

// --- Slice ---

// One input slice, normalised under ONNX semantics: the first index, the step and
// the count of elements taken along `axis` of a dimension of size `n`.
struct SliceAxis {
  std::size_t axis = 0;
  int64_t first = 0, step = 1, count = 0;
};

SliceAxis sliceAxis(std::size_t axis, int64_t n, int64_t start, int64_t end, int64_t step, const NodeProto& node) {
  if (step == 0) refuse(describe(node) + " has a zero step");
  // The negative branch divides by -step, and the smallest int64 has no positive counterpart.
  if (step == std::numeric_limits<int64_t>::min()) refuse(describe(node) + " has an invalid step");
  SliceAxis s;
  s.axis = axis;
  s.step = step;
  // n is at most kMaxDim, so these sums cannot overflow; the counts are ceil(span / |step|),
  // written so that a step near the int64 limits cannot overflow either.
  int64_t b = start < 0 ? std::max<int64_t>(start, -n) + n : std::min(start, n);
  // A negative end counts from the back but may come out as -1, one place before the front. A
  // descending slice needs that to include index 0: with n = 5, start -1, step -1 and the smallest
  // int64 as end, b = 4, e = -1 and the count is 5.
  int64_t e = end < 0 ? std::max<int64_t>(end, -n - 1) + n : std::min(end, n);
  // Ascending, both bounds may equal n, and a start at or behind the end selects nothing. With n =
  // 10, start 1, end 8 and step 3 the count is (8 - 1 - 1) / 3 + 1 = 3, for the indices 1, 4 and
  // 7.
  if (step > 0) {
    b = std::clamp<int64_t>(b, 0, n);
    e = std::clamp<int64_t>(e, 0, n);
    s.count = e > b ? (e - b - 1) / step + 1 : 0;
  } else {
    // Descending, the start has to be a real index, so it stops at n - 1, while the end is
    // exclusive and may be -1.
    b = std::clamp<int64_t>(b, 0, n - 1);
    e = std::clamp<int64_t>(e, -1, n - 1);
    s.count = b > e ? (b - e - 1) / (-step) + 1 : 0;
  }
  s.first = b;
  return s;
}

// Slice's starts, ends, axes and steps, checked against each other and the input's rank;
// sizeOf(axis) is the size of the input along an axis.
template <typename SizeOf>
std::vector<SliceAxis> sliceAxes(const NodeProto& node, const std::vector<Value>& in, std::size_t rank, SizeOf sizeOf) {
  // None of the lists may depend on the input's length, for a folded slice no less than for a live
  // one, since both come through here.
  const std::vector<int64_t> starts = integers(parameter(in, 1, node), node);
  const std::vector<int64_t> ends = integers(parameter(in, 2, node), node);
  std::vector<int64_t> axes, steps;
  if (optional(in, 3)) axes = integers(parameter(in, 3, node), node);
  if (optional(in, 4)) steps = integers(parameter(in, 4, node), node);
  if (ends.size() != starts.size() || (optional(in, 3) && axes.size() != starts.size()) ||
      (optional(in, 4) && steps.size() != starts.size())) {
    refuse(describe(node) + " has lists of starts, ends, axes and steps of different lengths");
  }
  // ONNX assigns the bounds to the leading axes when none are named: two starts apply to axes 0
  // and 1.
  if (axes.empty()) {
    for (std::size_t k = 0; k < starts.size(); ++k) axes.push_back(static_cast<int64_t>(k));
  }
  normalisedAxes(axes, rank, node);  // refuses an axis named twice
  std::vector<SliceAxis> out;
  for (std::size_t k = 0; k < starts.size(); ++k) {
    // Normalised singly so that the axis stays paired with starts[k], ends[k] and steps[k]. The
    // caller writes each result into the slot of its axis, which is why an axis named twice must
    // have been refused above.
    const std::size_t axis = normalisedAxis(axes[k], rank, node);
    out.push_back(sliceAxis(axis, sizeOf(axis), starts[k], ends[k], steps.empty() ? 1 : steps[k], node));
  }
  return out;
}

Constant foldSlice(const NodeProto& node, const std::vector<Value>& in, std::size_t limit) {
  const Constant& x = need(in, 0, node);
  std::vector<int64_t> dims = x.dims;
  // Axes the slice does not name keep first 0, step 1 and their full size, so `strided` copies
  // them whole.
  std::vector<int64_t> first(dims.size(), 0), step(dims.size(), 1);
  for (const SliceAxis& a : sliceAxes(node, in, dims.size(), [&](std::size_t d) { return x.dims[d]; })) {
    first[a.axis] = a.first;
    step[a.axis] = a.step;
    dims[a.axis] = a.count;
  }
  // Called for its refusal; the count itself is not needed. It comes before `strided`, which
  // allocates for these dims.
  checkedCount(dims, limit, describe(node));
  return strided(x, dims, first, step);
}

std::vector<Value> liveSlice(DataPath& path, const NodeProto& node, const std::vector<Value>& in) {
  const Value& x = liveInput(in, 0, node);
  const Shape& s = path.shapeOf(x);
  LiveNode n = started(node, "Slice", {x});
  Shape out = s;
  // The length dimension has no size to normalise against, so it borrows kMaxDim. A slice over the
  // whole axis then shows as first 0, step 1 and count kMaxDim, as with start 0 and the largest
  // int64 as end, which is cut to kMaxDim.
  for (const SliceAxis& a :
       sliceAxes(node, in, s.size(), [&](std::size_t d) { return s[d].length ? kMaxDim : s[d].size; })) {
    if (s[a.axis].length) {
      // An end of 100 gives the count 100 and an end of -1 gives kMaxDim - 1, so both are refused:
      // the result would depend on how long the input is. A full slice leaves the dimension
      // symbolic and adds nothing to `ints`.
      if (a.first != 0 || a.step != 1 || a.count != kMaxDim) refuse(describe(node) + " cuts the input's length");
      continue;
    }
    out[a.axis].size = a.count;
    // Four numbers for each sliced axis of known size, in this order and already normalised: axis,
    // first index, step, count.
    n.ints.insert(n.ints.end(), {static_cast<int64_t>(a.axis), a.first, a.step, a.count});
  }
  n.outputs = {out};
  return path.add(std::move(n));
}

// --- Gather ---

Constant foldGather(const NodeProto& node, const std::vector<Value>& in, std::size_t limit) {
  const Constant& x = need(in, 0, node);
  const Constant& indices = need(in, 1, node);
  if (x.dims.empty()) refuse(describe(node) + " gathers from a scalar");
  const std::size_t ax = normalisedAxis(intAttribute(node, "axis", 0), x.dims.size(), node);
  std::vector<int64_t> idx = integers(indices, node);
  // The indexed axis is replaced by the dims of the indices: [2, 3, 4] gathered along axis 1 with
  // five indices gives [2, 5, 4], and with a scalar index [2, 4].
  std::vector<int64_t> dims(x.dims.begin(), x.dims.begin() + static_cast<std::ptrdiff_t>(ax));
  dims.insert(dims.end(), indices.dims.begin(), indices.dims.end());
  dims.insert(dims.end(), x.dims.begin() + static_cast<std::ptrdiff_t>(ax) + 1, x.dims.end());
  const std::size_t n = checkedCount(dims, limit, describe(node));
  const int64_t size = x.dims[ax];
  std::size_t outer = 1, inner = 1;
  for (std::size_t d = 0; d < ax; ++d) outer *= static_cast<std::size_t>(x.dims[d]);
  for (std::size_t d = ax + 1; d < x.dims.size(); ++d) inner *= static_cast<std::size_t>(x.dims[d]);
  // Done on the local copy and before any element is read, because the copy below trusts these
  // indices. For a size of 3, -1 becomes 2, while 3 and -4 are refused; with a size of 0 no index
  // passes.
  for (int64_t& j : idx) {
    if (j < -size || j >= size)
      refuse(describe(node) + " gathers the index " + std::to_string(j) + " of " + std::to_string(size));
    if (j < 0) j += size;
  }
  Constant out;
  out.kind = x.kind;
  out.dims = dims;
  const auto copy = [&](const auto& from, auto& to) {
    // `n` has been held against the limit, so the reservation is bounded by it.
    to.reserve(n);
    for (std::size_t o = 0; o < outer; ++o) {
      for (const int64_t j : idx) {
        // One index selects a run of `inner` neighbouring elements. In [2, 3, 4] along axis 1,
        // outer block 1 and index 2 start at (1 * 3 + 2) * 4 = 20 and cover 20 to 23.
        const auto begin =
            from.begin() +
            static_cast<std::ptrdiff_t>((o * static_cast<std::size_t>(size) + static_cast<std::size_t>(j)) * inner);
        to.insert(to.end(), begin, begin + static_cast<std::ptrdiff_t>(inner));
      }
    }
  };
  if (x.isFloat()) {
    copy(x.f, out.f);
  } else {
    copy(x.i, out.i);
  }
  return out;
}

std::vector<Value> liveGather(DataPath& path, const NodeProto& node, const std::vector<Value>& in) {
  const Value& x = liveInput(in, 0, node);
  const Shape& s = path.shapeOf(x);
  const Constant& indices = parameter(in, 1, node);
  if (s.empty()) refuse(describe(node) + " gathers from a scalar");
  const std::size_t ax = normalisedAxis(intAttribute(node, "axis", 0), s.size(), node);
  // Other axes may be gathered from while the length stays in the shape, but an index along the
  // length could be checked against nothing.
  if (s[ax].length) refuse(describe(node) + " gathers along the input's length");
  const std::vector<int64_t> idx = integers(indices, node);
  if (idx.size() != 1) refuse(describe(node) + " gathers more than one index from the data path");
  int64_t j = idx[0];
  if (j < -s[ax].size || j >= s[ax].size)
    refuse(describe(node) + " gathers the index " + std::to_string(j) + " of " + std::to_string(s[ax].size));
  if (j < 0) j += s[ax].size;
  LiveNode n = started(node, "Gather", {x});
  Shape out(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(ax));
  // A scalar index removes the axis; a list of one keeps it with size 1. Both take the same
  // element, so the output shape alone records the difference.
  if (!indices.dims.empty()) out.push_back(Dim{1, false});
  out.insert(out.end(), s.begin() + static_cast<std::ptrdiff_t>(ax) + 1, s.end());
  // The index moves into `ints`, made non-negative, so the node's inputs hold just the data.
  n.ints = {static_cast<int64_t>(ax), j};
  n.outputs = {out};
  return path.add(std::move(n));
}

// --- Shape, Size ---

// Shape's output for `dims` (its start and end attributes applied); it follows the input's length
// when a dimension it reads is marked in `lengths` (empty: none is).
Constant shapeValues(const NodeProto& node, const std::vector<int64_t>& dims, const std::vector<bool>& lengths) {
  const auto rank = static_cast<int64_t>(dims.size());
  int64_t start = intAttribute(node, "start", 0), end = intAttribute(node, "end", rank);
  // Out-of-range bounds are clamped, not refused, as ONNX specifies for Shape. For rank 3 a start
  // of -1 becomes 2 and the default end is 3, so the last dimension alone is returned; a start
  // behind the end gives an empty list.
  start = std::clamp<int64_t>(start < 0 ? start + rank : start, 0, rank);
  end = std::clamp<int64_t>(end < 0 ? end + rank : end, 0, rank);
  Constant c;
  c.kind = Constant::Kind::Int64;
  for (int64_t d = start; d < end; ++d) {
    c.i.push_back(dims[static_cast<std::size_t>(d)]);
    // The mark depends on the dimensions actually read: taking just the batch size of a tensor
    // whose last dimension is the length gives an ordinary constant.
    if (!lengths.empty() && lengths[static_cast<std::size_t>(d)]) c.followsLength = true;
  }
  c.dims = {static_cast<int64_t>(c.i.size())};
  return c;
}

Constant foldShape(const NodeProto& node, const std::vector<Value>& in, std::size_t) {
  return shapeValues(node, need(in, 0, node).dims, {});
}

// A live input yields a constant here: the shape is known although the values are not. This lets
// arithmetic on shapes be folded while the tensor itself stays on the data path.
std::vector<Value> liveShape(DataPath& path, const NodeProto& node, const std::vector<Value>& in) {
  const Shape& s = path.shapeOf(liveInput(in, 0, node));
  std::vector<int64_t> dims;
  std::vector<bool> lengths;
  for (const Dim& d : s) {
    dims.push_back(d.size);
    lengths.push_back(d.length);
  }
  return {path.shapeConstant(shapeValues(node, dims, lengths), describe(node))};
}

Constant foldSize(const NodeProto& node, const std::vector<Value>& in, std::size_t) {
  Constant c;
  c.kind = Constant::Kind::Int64;
  c.i = {static_cast<int64_t>(need(in, 0, node).count())};
  return c;
}

std::vector<Value> liveSize(DataPath& path, const NodeProto& node, const std::vector<Value>& in) {
  const Shape& s = path.shapeOf(liveInput(in, 0, node));
  Constant c;
  c.kind = Constant::Kind::Int64;
  c.i = {static_cast<int64_t>(elementCount(s))};
  // elementCount gives 0 for a shape with a symbolic dimension, which is no real count; the mark
  // is what tells later rules not to rely on it.
  c.followsLength = std::any_of(s.begin(), s.end(), [](const Dim& d) { return d.length; });
  return {path.shapeConstant(std::move(c), describe(node))};
}

// --- Equal, Not ---

Constant foldEqual(const NodeProto& node, const std::vector<Value>& in, std::size_t) {
  const Constant& a = need(in, 0, node);
  const Constant& b = need(in, 1, node);
  // Integers and bools may be compared with each other, since both are kept in `i`.
  if (a.isFloat() != b.isFloat()) refuse(describe(node) + " compares tensors of different element types");
  // Broadcasting is supported for a single element against a tensor, and other shapes must match
  // exactly. The result takes the shape of the other side: [4] against a scalar gives four bools.
  const bool scalarB = b.count() == 1, scalarA = a.count() == 1;
  if (a.dims != b.dims && !scalarA && !scalarB) refuse(describe(node) + " compares tensors of different shapes");
  const Constant& big = scalarB ? a : b;
  Constant out;
  out.kind = Constant::Kind::Bool;
  out.dims = big.dims;
  for (std::size_t k = 0; k < big.count(); ++k) {
    const std::size_t ka = scalarA ? 0 : k, kb = scalarB ? 0 : k;
    // Floats are compared exactly, so a NaN equals nothing, itself included. The result is stored
    // as 0 or 1, which foldNot relies on.
    out.i.push_back(a.isFloat() ? a.f[ka] == b.f[kb] : a.i[ka] == b.i[kb]);
  }
  return out;
}

Constant foldNot(const NodeProto& node, const std::vector<Value>& in, std::size_t) {
  Constant x = need(in, 0, node);
  // The negation below maps every nonzero value to 0, which is right for bools but would silently
  // lose an integer's value.
  if (x.kind != Constant::Kind::Bool) refuse(describe(node) + " negates a tensor that is not boolean");
  for (int64_t& v : x.i) v = !v;
  return x;
}

// --- Pad ---

std::vector<Value> livePad(DataPath& path, const NodeProto& node, const std::vector<Value>& in) {
  const Value& x = liveInput(in, 0, node);
  const Shape& s = path.shapeOf(x);
  if (optional(in, 3)) refuse(describe(node) + " pads chosen axes only");
  std::vector<int64_t> pads = integers(parameter(in, 1, node), node);
  // ONNX lists all the begins first and then all the ends, so axis d uses pads[d] and pads[d +
  // rank]. A shape of [1, 100] with pads [0, 3, 0, 5] becomes [1, 108].
  if (pads.size() != 2 * s.size())
    refuse(describe(node) + " has " + std::to_string(pads.size()) + " pads for a tensor of rank " +
           std::to_string(s.size()));
  LiveNode n = started(node, "Pad", {x});
  n.text = stringAttribute(node, "mode", "constant");
  Shape out = s;
  for (std::size_t d = 0; d < s.size(); ++d) {
    const int64_t b = pads[d], e = pads[d + s.size()];
    // Negative pads would crop in ONNX and are refused. The upper bound also keeps the addition
    // below from overflowing.
    if (b < 0 || e < 0 || b > kMaxChannels || e > kMaxChannels)
      refuse(describe(node) + " has the pads " + shapeText(pads));
    // A padded length is still an unknown length, so the dimension stays symbolic; the amounts
    // remain readable in `ints`.
    if (!s[d].length) out[d].size = s[d].size + b + e;
  }
  n.ints = pads;
  n.outputs = {out};
  return path.add(std::move(n));
}

// --- Conv ---

// The attribute `name` of a one-dimensional convolution: its one value, or `fallback` when absent.
int64_t oneDimensional(const NodeProto& node, const char* name, int64_t fallback) {
  const std::vector<int64_t> v = intsAttribute(node, name);
  // The attribute reader returns an empty list when nothing was given, so an absent attribute
  // takes the ONNX default the caller passes in.
  if (v.empty()) return fallback;
  if (v.size() != 1) refuse(describe(node) + " is not one-dimensional (" + name + ")");
  return v[0];
}

std::vector<Value> liveConv(DataPath& path, const NodeProto& node, const std::vector<Value>& in) {
  const Value& x = liveInput(in, 0, node);
  const Shape& s = path.shapeOf(x);
  const Constant& w = parameter(in, 1, node);
  const Constant* b = optional(in, 2) ? &parameter(in, 2, node) : nullptr;
  if (in.size() > 3) refuse(describe(node) + " has too many inputs");
  // Batch and channels must be numbers, while the time dimension may be the input's length, which
  // is handled further down.
  if (s.size() != 3 || s[0].length || s[1].length)
    refuse(describe(node) + " is not a one-dimensional convolution of [batch, channels, time]");
  if (!w.isFloat() || w.dims.size() != 3)
    refuse(describe(node) + " has the weight shape " + shapeText(w.dims) + ", not [out, in, kernel]");
  const int64_t out = w.dims[0], channels = w.dims[1], kernel = w.dims[2];
  if (intAttribute(node, "group", 1) != 1) refuse(describe(node) + " is a grouped convolution");
  // With grouping ruled out, each filter spans all input channels, so the weight's second
  // dimension must equal the input's.
  if (channels != s[1].size)
    refuse(describe(node) + " has weights for " + std::to_string(channels) + " input channels, but reads " +
           std::to_string(s[1].size));
  if (out < 1 || out > kMaxChannels || kernel < 1 || kernel > kMaxChannels || channels > kMaxChannels) {
    refuse(describe(node) + " has the weight shape " + shapeText(w.dims));
  }
  if (b != nullptr && (!b->isFloat() || b->dims != std::vector<int64_t>{out}))
    refuse(describe(node) + " has a bias of the shape " + shapeText(b->dims));
  if (oneDimensional(node, "dilations", 1) != 1) refuse(describe(node) + " is dilated");
  // The kernel size is taken from the weight; the attribute may repeat it but not contradict it.
  // Passing the kernel as fallback lets an absent attribute through.
  if (oneDimensional(node, "kernel_shape", kernel) != kernel)
    refuse(describe(node) + " has a kernel_shape that is not its weight's");
  const std::string autoPad = stringAttribute(node, "auto_pad", "NOTSET");
  // The mode is text from the model, so the message quotes at most 20 characters of it.
  if (autoPad != "NOTSET") refuse(describe(node) + " uses auto_pad " + autoPad.substr(0, 20));
  const int64_t stride = oneDimensional(node, "strides", 1);
  std::vector<int64_t> pads = intsAttribute(node, "pads");
  if (pads.empty()) pads = {0, 0};
  if (pads.size() != 2) refuse(describe(node) + " is not one-dimensional (pads)");
  if (stride < 1 || stride > kMaxStride || pads[0] < 0 || pads[1] < 0 || pads[0] > kMaxChannels ||
      pads[1] > kMaxChannels) {
    refuse(describe(node) + " has the stride " + std::to_string(stride) + " and the pads " + shapeText(pads));
  }
  LiveNode n = started(node, "Conv", {x, in[1]});
  if (b != nullptr) n.inputs.push_back(in[2]);
  int64_t timeSteps = 0;
  // With an unknown length the number of steps cannot be computed, so it is taken from the facts
  // and the output becomes concrete. The claim ensures that a single convolution uses that number;
  // a second one over the length would have a step count of its own.
  if (s[2].length) {
    if (!path.claimLengthConv()) refuse(describe(node) + " is a second convolution over the input's length");
    n.lengthConv = true;
    timeSteps = path.frames();
  } else {
    const int64_t span = s[2].size + pads[0] + pads[1];
    // Needed before the division: integer division rounds towards zero, so a span one short of the
    // kernel with stride 2 would give -1 / 2 + 1 = 1 step instead of none. Example of a valid
    // case: size 100, pads 3 and 3, kernel 7 and stride 2 give (106 - 7) / 2 + 1 = 50.
    if (span < kernel) refuse(describe(node) + " has a kernel longer than its padded input");
    timeSteps = (span - kernel) / stride + 1;
  }
  n.ints = {stride, pads[0], pads[1]};
  n.outputs = {Shape{s[0], Dim{out, false}, Dim{timeSteps, false}}};
  return path.add(std::move(n));
}

// --- LSTM ---

// The attributes of an LSTM the executor computes: forward, the default activations unparametrised,
// no clip, separate gates, the default layout; its hidden size.
int64_t lstmHidden(const NodeProto& node) {
  const int64_t hidden = intAttribute(node, "hidden_size", 0);
  // The upper bound keeps the products 4 * hidden and 8 * hidden in liveLstm small, so the
  // expected shapes cannot overflow.
  if (hidden < 1 || hidden > kMaxChannels) refuse(describe(node) + " has the hidden size " + std::to_string(hidden));
  const std::string direction = stringAttribute(node, "direction", "forward");
  if (direction != "forward") refuse(describe(node) + " is not forward (" + direction.substr(0, 20) + ")");
  if (const AttributeProto* act = attribute(node, "activations")) {
    // Naming the defaults is accepted, but in exactly this order and spelling, because the three
    // functions serve the gates, the cell input and the hidden output in turn.
    const std::vector<std::string> expected{"Sigmoid", "Tanh", "Tanh"};
    if (act->type() != AttributeProto::STRINGS ||
        std::vector<std::string>(act->strings().begin(), act->strings().end()) != expected) {
      refuse(describe(node) + " has other activations");
    }
  }
  // Their mere presence is refused, whatever values they hold.
  if (attribute(node, "activation_alpha") || attribute(node, "activation_beta"))
    refuse(describe(node) + " parametrises its activations");
  if (attribute(node, "clip")) refuse(describe(node) + " clips");
  if (intAttribute(node, "input_forget", 0) != 0 || intAttribute(node, "layout", 0) != 0) {
    refuse(describe(node) + " couples gates or uses another layout");
  }
  return hidden;
}

std::vector<Value> liveLstm(DataPath& path, const NodeProto& node, const std::vector<Value>& in) {
  const Value& x = liveInput(in, 0, node);
  const Shape& s = path.shapeOf(x);
  requireConcrete(s, node);
  if (s.size() != 3)
    refuse(describe(node) + " reads an input of rank " + std::to_string(s.size()) + ", not [time, batch, features]");
  const int64_t hidden = lstmHidden(node);
  if (in.size() > 8) refuse(describe(node) + " has too many inputs");
  // ONNX fixes the input positions: 1 and 2 are the weights, 3 the bias, 4 the sequence lengths, 5
  // and 6 the initial hidden and cell state, 7 the peepholes. An optional one may be present but
  // empty, hence the test for absence and not just for the list's size.
  if (in.size() > 4 && !in[4].absent()) refuse(describe(node) + " has sequence lengths");
  if (in.size() > 7 && !in[7].absent()) refuse(describe(node) + " has peepholes");
  const int64_t features = s[2].size;
  // The weights of three gates and the cell input are stacked in one tensor, hence 4 * hidden; the
  // bias holds one set for the input and one for the recurrence, hence 8. A hidden size of 8 with
  // 5 features expects [1, 32, 5], [1, 32, 8] and [1, 64].
  const std::vector<int64_t> wDims{1, 4 * hidden, features}, rDims{1, 4 * hidden, hidden}, bDims{1, 8 * hidden};
  const Constant& w = parameter(in, 1, node);
  const Constant& r = parameter(in, 2, node);
  if (!w.isFloat() || w.dims != wDims)
    refuse(describe(node) + " has the input weight shape " + shapeText(w.dims) + ", expected " + shapeText(wDims));
  if (!r.isFloat() || r.dims != rDims)
    refuse(describe(node) + " has the recurrent weight shape " + shapeText(r.dims) + ", expected " + shapeText(rDims));
  LiveNode n = started(node, "LSTM", {x, in[1], in[2]});
  const Shape state{Dim{1, false}, s[1], Dim{hidden, false}};
  // Fills positions 3 to 6 even when the node lists fewer inputs, so the live node has seven
  // inputs in ONNX order and a matcher can index them without checking the list's size.
  for (std::size_t k = 3; k < 7; ++k) n.inputs.push_back(k < in.size() ? in[k] : Value{});
  if (const Constant* bias = optional(in, 3)) {
    if (bias->followsLength || !bias->isFloat() || bias->dims != bDims)
      refuse(describe(node) + " has the bias shape " + shapeText(bias->dims) + ", expected " + shapeText(bDims));
  } else if (in.size() > 3 && in[3].live()) {
    // `optional` gives null for a live bias as well as for none; without this branch a bias
    // computed at run time would look like a missing one.
    refuse(describe(node) + " computes its bias");
  }
  // Each state is either live with the expected shape or absent. A constant one is refused, so the
  // state a matcher finds here comes from the data path.
  for (std::size_t k = 5; k < 7; ++k) {
    if (k < in.size() && in[k].live() && path.shapeOf(in[k]) != state) {
      refuse(describe(node) + " has an initial state of the shape " + shapeText(path.shapeOf(in[k])) + ", expected " +
             shapeText(state));
    }
    if (k < in.size() && in[k].constant) refuse(describe(node) + " has a constant initial state");
  }
  n.ints = {hidden};
  // All three outputs are described whether or not the graph uses them: the hidden state at every
  // time step, then the final hidden and cell state. The extra dimension of 1 is the number of
  // directions.
  n.outputs = {Shape{s[0], Dim{1, false}, s[1], Dim{hidden, false}}, state, state};
  return path.add(std::move(n));
}

// --- elementwise: Pow, Add, Sqrt, Relu, Sigmoid ---

std::vector<Value> livePow(DataPath& path, const NodeProto& node, const std::vector<Value>& in) {
  const Value& x = liveInput(in, 0, node);
  const Constant& e = parameter(in, 1, node);
  if (!e.isFloat() || e.count() != 1) refuse(describe(node) + " raises to a power that is not one float");
  // The exponent stays an input beside the base, so a matcher can read its value from the
  // constant.
  LiveNode n = started(node, "Pow", {x, in[1]});
  n.outputs = {path.shapeOf(x)};
  return path.add(std::move(n));
}

std::vector<Value> liveAdd(DataPath& path, const NodeProto& node, const std::vector<Value>& in) {
  const Value& a = liveInput(in, 0, node);
  const Value& b = liveInput(in, 1, node);
  // Broadcasting is not supported, so the shapes must agree in full, including which dimension is
  // the length.
  if (path.shapeOf(a) != path.shapeOf(b)) refuse(describe(node) + " adds tensors of different shapes");
  LiveNode n = started(node, "Add", {a, b});
  n.outputs = {path.shapeOf(a)};
  return path.add(std::move(n));
}

// Shared by Relu, Sigmoid and Sqrt, which keep the shape and differ in their op type alone. They
// work element by element, so a symbolic length may pass through.
std::vector<Value> liveUnary(DataPath& path, const NodeProto& node, const std::vector<Value>& in) {
  if (in.size() != 1) refuse(describe(node) + " has more than one input");
  const Value& x = liveInput(in, 0, node);
  LiveNode n = started(node, node.op_type(), {x});
  n.outputs = {path.shapeOf(x)};
  return path.add(std::move(n));
}

// --- ReduceMean ---

std::vector<Value> liveReduceMean(DataPath& path, const NodeProto& node, const std::vector<Value>& in) {
  const Value& x = liveInput(in, 0, node);
  const Shape& s = path.shapeOf(x);
  requireConcrete(s, node);
  std::vector<int64_t> axes = intsAttribute(node, "axes");
  // Axes given as an input replace those of the attribute, which covers both ways ONNX has of
  // passing them.
  if (optional(in, 1)) axes = integers(parameter(in, 1, node), node);
  const bool keep = intAttribute(node, "keepdims", 1) != 0;
  std::vector<std::size_t> reduced;
  // No axes means all of them, unless the node asks for an empty list to do nothing; then the
  // input is passed on without a node.
  if (axes.empty()) {
    if (intAttribute(node, "noop_with_empty_axes", 0) != 0) return {x};
    for (std::size_t d = 0; d < s.size(); ++d) reduced.push_back(d);
  } else {
    reduced = normalisedAxes(axes, s.size(), node);
  }
  Shape out;
  bool singleton = true;
  for (std::size_t d = 0; d < s.size(); ++d) {
    const bool r = std::find(reduced.begin(), reduced.end(), d) != reduced.end();
    // Tracks whether each reduced axis has size 1. With no axis to reduce, as for a scalar, it
    // stays true.
    if (r && s[d].size != 1) singleton = false;
    // Kept axes retain their size, and reduced ones become 1 or vanish: [2, 3, 7] reduced over
    // axis 2 gives [2, 3, 1], or [2, 3] with keepdims 0.
    if (!r) out.push_back(s[d]);
    if (r && keep) out.push_back(Dim{1, false});
  }
  // The mean over axes of size 1 is the value itself.
  if (singleton) return path.view(node, x, std::move(out));
  LiveNode n = started(node, "ReduceMean", {x});
  n.outputs = {out};
  return path.add(std::move(n));
}

// Sorted by op type, for the binary search below.
constexpr std::array kRules{
    OpRule{"Add", nullptr, liveAdd},
    OpRule{"Cast", foldCast, liveCast},
    OpRule{"Concat", foldConcat, liveConcat},
    OpRule{"Constant", foldConstant, nullptr},
    OpRule{"ConstantOfShape", foldConstantOfShape, nullptr},
    OpRule{"Conv", nullptr, liveConv},
    OpRule{"Equal", foldEqual, nullptr},
    OpRule{"Gather", foldGather, liveGather},
    OpRule{"Identity", foldIdentity, liveIdentity},
    OpRule{"LSTM", nullptr, liveLstm},
    OpRule{"Not", foldNot, nullptr},
    OpRule{"Pad", nullptr, livePad},
    OpRule{"Pow", nullptr, livePow},
    OpRule{"ReduceMean", nullptr, liveReduceMean},
    OpRule{"Relu", nullptr, liveUnary},
    OpRule{"Reshape", foldReshape, liveReshape},
    OpRule{"Shape", foldShape, liveShape},
    OpRule{"Sigmoid", nullptr, liveUnary},
    OpRule{"Size", foldSize, liveSize},
    OpRule{"Slice", foldSlice, liveSlice},
    OpRule{"Sqrt", nullptr, liveUnary},
    OpRule{"Squeeze", foldSqueeze, liveSqueeze},
    OpRule{"Transpose", foldTranspose, nullptr},
    OpRule{"Unsqueeze", foldUnsqueeze, liveUnsqueeze},
};
// A new rule put in the wrong place stops the build here; otherwise the binary search could miss
// it, or others, at run time. The order is by character code, so capitals sort before small
// letters.
static_assert(std::is_sorted(kRules.begin(), kRules.end(),
                             [](const OpRule& a, const OpRule& b) { return a.op < b.op; }));

}  // namespace

// Records a change of shape that leaves the elements and their order alone. Reshape, Squeeze,
// Unsqueeze and a mean over axes of size 1 all arrive here, so a matcher has one op to recognise.
// The caller must have made sure that both shapes hold the same elements.
std::vector<Value> DataPath::view(const NodeProto& node, const Value& x, Shape shape) {
  LiveNode n = started(node, "View", {x});
  n.outputs = {std::move(shape)};
  return add(std::move(n));
}

// The pointer refers into the static table and stays valid for the whole program. In a rule found
// here either handler may be null, as for Add, which has no fold, or Equal, which has no live
// form, so the caller tests the one it needs.
const OpRule* findOpRule(std::string_view op) {
  const auto it = std::lower_bound(kRules.begin(), kRules.end(), op,
                                   [](const OpRule& rule, std::string_view name) { return rule.op < name; });
  // The search returns the first entry not below the name, which need not be the name itself:
  // looking up "Clip" lands on "Concat". The comparison turns such a near miss into null.
  return it != kRules.end() && it->op == op ? &*it : nullptr;
}

}  // namespace kestrawl::extensions::onnx::silero
