// The specialiser: folding under ONNX operator semantics (opset 13 to 18 forms of the operators
// it knows), If inlining, and shape inference for the data path's operators. See dataflow.h.
#include "dataflow.h"

#include <onnx/onnx_pb.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <utility>

namespace kestrawl::extensions::onnx::silero {

using ::onnx::AttributeProto;
using ::onnx::GraphProto;
using ::onnx::ModelProto;
using ::onnx::NodeProto;
using ::onnx::TensorProto;

// readValues copies raw bytes straight into floats and integers without swapping them, so a
// big-endian build has to stop here rather than misread every weight.
static_assert(std::endian::native == std::endian::little, "ONNX raw data is little-endian");

// Throws and never returns, so the code after a failed check may rely on the condition. Functions
// such as fold and live end in a call to it instead of a return.
void refuse(const std::string& why) { throw Refusal(why); }

// Text for refusal messages: {1, 64, 3} gives "[1, 64, 3]" and a scalar's empty list gives "[]".
std::string shapeText(const std::vector<int64_t>& dims) {
  std::string s = "[";
  for (std::size_t i = 0; i < dims.size(); ++i) s += (i ? ", " : "") + std::to_string(dims[i]);
  return s + "]";
}

// An axis that follows the input's length prints as the word, because its size is not a number to
// report: "[1, length]".
std::string shapeText(const Shape& shape) {
  std::string s = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    s += i ? ", " : "";
    s += shape[i].length ? std::string("length") : std::to_string(shape[i].size);
  }
  return s + "]";
}

// The product is tested after each factor, so neither overflow nor an oversized shape gets
// through. The order matters: with a limit of 1000, {0, 5000} gives 0, but {5000, 0} is refused at
// its first factor. An empty list is a scalar and gives 1.
std::size_t checkedCount(const std::vector<int64_t>& dims, std::size_t limit, const std::string& what) {
  std::size_t n = 1;
  for (const int64_t d : dims) {
    if (d < 0) refuse(what + " has a negative dimension in " + shapeText(dims));
    std::size_t next = 0;
    if (__builtin_mul_overflow(n, static_cast<std::size_t>(d), &next) || next > limit) {
      refuse(what + " has the shape " + shapeText(dims) + ", more than the " + std::to_string(limit) +
             " elements allowed");
    }
    n = next;
  }
  return n;
}

// A shape with a length axis has no known count and gives 0, the same answer as a truly empty
// shape. A caller that must tell them apart has to look at the axes too, as the Size case in live
// does.
std::size_t elementCount(const Shape& shape) {
  std::size_t n = 1;
  for (const Dim& d : shape) {
    if (d.length) return 0;
    n *= static_cast<std::size_t>(d.size);  // sizes are bounded where shapes are made
  }
  return n;
}

int64_t Constant::intAt(std::size_t k) const {
  if (kind != Kind::Float) return i.at(k);
  // The range test below is written as a negated "inside" test so that NaN, for which each
  // comparison is false, is refused too.
  const float v = f.at(k);
  // Outside this range the conversion would be undefined; no index or size is that large.
  if (!(v >= -9.0e15f && v <= 9.0e15f) || std::trunc(v) != v) {
    refuse("the float value " + std::to_string(v) + " is used where an integer is needed");
  }
  return static_cast<int64_t>(v);
}

namespace {

// Also stands in for the unknown length when live normalises a Slice, so it must stay larger than
// any real end a model would cut at.
constexpr int64_t kMaxDim = int64_t{1} << 31;  // no dimension of a network this small is larger
constexpr int64_t kMaxChannels = 4096;         // channels, kernel taps, hidden cells
constexpr int64_t kMaxStride = 4096;

// Fills `values` from whichever of the two ONNX encodings the tensor uses. T is the type in memory
// and rawElementSize the width in the raw bytes; they differ for int32 and bool, which are widened
// to int64. A tensor without elements has no raw bytes and passes through the typed path with a
// count of 0.
template <typename T, typename Repeated>
void readValues(const TensorProto& t, const Repeated& typed, std::size_t n, const std::string& what,
                std::vector<T>& values, std::size_t rawElementSize) {
  if (!t.raw_data().empty()) {
    if (typed.size() != 0) refuse(what + " holds its values twice (raw and typed)");
    std::size_t bytes = 0;
    // The byte count must match exactly, which is what keeps the copies below inside the buffer: a
    // float tensor of shape [2, 3] needs 6 * 4 = 24 bytes, no more and no fewer.
    if (__builtin_mul_overflow(n, rawElementSize, &bytes) || t.raw_data().size() != bytes) {
      refuse(what + " holds " + std::to_string(t.raw_data().size()) + " bytes, but its shape " +
             shapeText(std::vector<int64_t>(t.dims().begin(), t.dims().end())) + " needs " +
             std::to_string(n) + " values of " + std::to_string(rawElementSize) + " bytes");
    }
    values.resize(n);
    const char* raw = t.raw_data().data();
    // Equal widths mean the bytes already have the layout of T, as for float and int64, and one
    // copy does it.
    if (rawElementSize == sizeof(T)) {
      if (n > 0) std::memcpy(values.data(), raw, n * sizeof(T));
      return;
    }
    for (std::size_t k = 0; k < n; ++k) {
      if (rawElementSize == 4) {  // int32 into int64
        int32_t v = 0;
        // Copied rather than read through a pointer, since the bytes of a protobuf string need not
        // be aligned for an int32.
        std::memcpy(&v, raw + k * 4, 4);
        values[k] = static_cast<T>(v);
      } else {  // bool, one byte each
        values[k] = static_cast<T>(raw[k] != 0);
      }
    }
    return;
  }
  if (static_cast<std::size_t>(typed.size()) != n) {
    refuse(what + " holds " + std::to_string(typed.size()) + " values, but its shape " +
           shapeText(std::vector<int64_t>(t.dims().begin(), t.dims().end())) + " needs " + std::to_string(n));
  }
  // Converts element by element, so int32_data widens into int64 here. Typed bools arrive as
  // stored, and readTensor reduces them to 0 or 1 afterwards.
  values.assign(typed.begin(), typed.end());
}

// Names a node for messages. A node without a name is called by its first output, and both the
// operator and the name are cut short so that text from the model cannot swell the message.
std::string describe(const NodeProto& node) {
  std::string name = node.name();
  if (name.empty() && node.output_size() > 0) name = node.output(0);
  if (name.size() > 120) name = name.substr(0, 120) + "...";
  return node.op_type().substr(0, 40) + " node \"" + name + "\"";
}

// The search goes on after a match in order to refuse duplicates, where taking the first or the
// last would be a silent choice. The result is null when the attribute is missing, and otherwise
// points into the node.
const AttributeProto* attribute(const NodeProto& node, const char* name) {
  const AttributeProto* found = nullptr;
  for (const AttributeProto& a : node.attribute()) {
    if (a.name() != name) continue;
    if (found != nullptr) refuse(describe(node) + " has the attribute " + name + " twice");
    found = &a;
  }
  return found;
}

// The fallback is for a missing attribute alone. One of the wrong type is refused, because using
// the default would change what the node means.
int64_t intAttribute(const NodeProto& node, const char* name, int64_t fallback) {
  const AttributeProto* a = attribute(node, name);
  if (a == nullptr) return fallback;
  if (a->type() != AttributeProto::INT) refuse(describe(node) + ": its attribute " + name + " is not an integer");
  return a->i();
}

// A missing attribute and an empty list both come back empty, so callers treat empty as "use the
// default".
std::vector<int64_t> intsAttribute(const NodeProto& node, const char* name) {
  const AttributeProto* a = attribute(node, name);
  if (a == nullptr) return {};
  if (a->type() != AttributeProto::INTS) refuse(describe(node) + ": its attribute " + name + " is not a list of integers");
  if (a->ints_size() > 64) refuse(describe(node) + ": its attribute " + name + " is too long");
  return {a->ints().begin(), a->ints().end()};
}

std::string stringAttribute(const NodeProto& node, const char* name, const std::string& fallback) {
  const AttributeProto* a = attribute(node, name);
  if (a == nullptr) return fallback;
  if (a->type() != AttributeProto::STRING) refuse(describe(node) + ": its attribute " + name + " is not a string");
  return a->s();
}

// An axis in [-rank, rank) made non-negative.
std::size_t normalisedAxis(int64_t axis, std::size_t rank, const NodeProto& node) {
  // For rank 3, -1 becomes 2 and 3 is refused; for rank 0 no axis is valid. Concat passes the
  // smallest int64 when its required axis is missing, and that value always fails this test.
  const auto r = static_cast<int64_t>(rank);
  if (axis < -r || axis >= r) {
    refuse(describe(node) + " has the axis " + std::to_string(axis) + " for a tensor of rank " + std::to_string(rank));
  }
  return static_cast<std::size_t>(axis < 0 ? axis + r : axis);
}

// Distinct axes in [-rank, rank), made non-negative and sorted.
std::vector<std::size_t> normalisedAxes(const std::vector<int64_t>& axes, std::size_t rank, const NodeProto& node) {
  // Duplicates can only be found after normalising: for rank 3, -1 and 2 are the same axis.
  // Sorting puts equal axes side by side, and the callers that insert or erase dimensions depend
  // on the ascending order.
  std::vector<std::size_t> out;
  for (const int64_t a : axes) out.push_back(normalisedAxis(a, rank, node));
  std::sort(out.begin(), out.end());
  if (std::adjacent_find(out.begin(), out.end()) != out.end()) refuse(describe(node) + " names an axis twice");
  return out;
}

// One input slice, normalised under ONNX semantics: the first index, the step and
// the count of elements taken along `axis` of a dimension of size `n`.
struct SliceAxis {
  std::size_t axis = 0;
  // Element k of the slice sits at first + k * step for k < count. The step may be negative. When
  // count is 0, first may lie one past the end and must not be used as an index.
  int64_t first = 0, step = 1, count = 0;
};

// Works out one axis of a Slice, with out-of-range bounds clamped as ONNX asks. For n = 10, start
// -3, a huge end and step 2, b is 7, e is 10 and count is (10 - 7 - 1) / 2 + 1 = 2, which takes
// the indices 7 and 9.
SliceAxis sliceAxis(std::size_t axis, int64_t n, int64_t start, int64_t end, int64_t step, const NodeProto& node) {
  if (step == 0) refuse(describe(node) + " has a zero step");
  // The backward case negates the step, and this one value has no positive counterpart in int64.
  if (step == std::numeric_limits<int64_t>::min()) refuse(describe(node) + " has an invalid step");
  SliceAxis s;
  s.axis = axis;
  s.step = step;
  // n is at most kMaxDim, so these sums cannot overflow.
  int64_t b = start < 0 ? std::max<int64_t>(start, -n) + n : std::min(start, n);
  // The lower bound is one below that of start, so that a far negative end becomes -1, the place
  // before index 0. For n = 4, start -1, end -100 and step -1, b is 3, e is -1 and count is 4.
  // Stopping at 0 would lose the first element.
  int64_t e = end < 0 ? std::max<int64_t>(end, -n - 1) + n : std::min(end, n);
  if (step > 0) {
    b = std::clamp<int64_t>(b, 0, n);
    e = std::clamp<int64_t>(e, 0, n);
    // ceil((e - b) / step), without the sum that overflows for a step near 2^63.
    s.count = e > b ? (e - b - 1) / step + 1 : 0;
  } else {
    b = std::clamp<int64_t>(b, 0, n - 1);
    e = std::clamp<int64_t>(e, -1, n - 1);
    s.count = b > e ? (b - e - 1) / (-step) + 1 : 0;
  }
  s.first = b;
  return s;
}

// Row-major strides: {2, 3, 4} gives {12, 4, 1}. A scalar gives an empty list.
std::vector<std::size_t> stridesOf(const std::vector<int64_t>& dims) {
  std::vector<std::size_t> s(dims.size(), 1);
  for (std::size_t d = dims.size(); d-- > 1;) s[d - 1] = s[d] * static_cast<std::size_t>(dims[d]);
  return s;
}

// Calls visit(index) for every multi-index of `dims` in row-major order.
template <typename F>
void forEachIndex(const std::vector<int64_t>& dims, std::size_t count, F&& visit) {
  // `count` must be the product of `dims`, since it alone ends the loop. A scalar has a count of 1
  // and gets one visit with an empty index; a shape containing a zero gets none.
  std::vector<int64_t> idx(dims.size(), 0);
  for (std::size_t k = 0; k < count; ++k) {
    visit(idx);
    // Counts up like an odometer: the last axis moves first, and an axis that reaches its size
    // goes back to 0 and carries to its left. For {2, 3}, (0, 2) is followed by (1, 0).
    for (std::size_t d = dims.size(); d-- > 0;) {
      if (++idx[d] < dims[d]) break;
      idx[d] = 0;
    }
  }
}

// Builds a tensor of shape `dims` whose element k is the flat element from[k] of `src`. The caller
// must make `from` as long as the product of `dims` and keep its entries in range, as nothing is
// checked here. The length mark travels with the values.
Constant gathered(const Constant& src, std::vector<int64_t> dims, const std::vector<std::size_t>& from) {
  Constant out;
  out.kind = src.kind;
  out.dims = std::move(dims);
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
  Constant out;
  out.kind = src.kind;
  out.dims = dims;
  out.followsLength = src.followsLength;
  const std::size_t rank = dims.size();
  // A scalar has no last axis to copy along, so its single value is taken over directly.
  if (rank == 0) {
    out.f = src.f;
    out.i = src.i;
    return out;
  }
  const auto srcStrides = stridesOf(src.dims);
  std::size_t rows = 1;
  for (std::size_t d = 0; d + 1 < rank; ++d) rows *= static_cast<std::size_t>(dims[d]);
  const auto rowLength = static_cast<std::size_t>(dims[rank - 1]);
  // An empty row copies nothing, and its first index may lie past the end of the source. With no
  // rows, no offset is ever computed from it.
  if (rowLength == 0) rows = 0;
  std::vector<int64_t> idx(rank - 1, 0);
  const auto copyRows = [&](const auto& from, auto& to) {
    to.reserve(rows * rowLength);
    for (std::size_t r = 0; r < rows; ++r) {
      std::size_t k = 0;
      // The flat position where this row's plane starts, without the last axis. With a source of
      // {4, 5}, first 1 and step 2 on axis 0, the rows start at 1 * 5 = 5 and 3 * 5 = 15. The
      // signed sum is taken before the cast so that a negative step works.
      for (std::size_t d = 0; d + 1 < rank; ++d) k += static_cast<std::size_t>(first[d] + idx[d] * step[d]) * srcStrides[d];
      const int64_t firstInRow = first[rank - 1], stepInRow = step[rank - 1];
      // Neighbouring elements can be inserted as one range. Other steps, negative ones included,
      // have to be picked one by one.
      if (stepInRow == 1) {
        const auto begin = from.begin() + static_cast<std::ptrdiff_t>(k + static_cast<std::size_t>(firstInRow));
        to.insert(to.end(), begin, begin + static_cast<std::ptrdiff_t>(rowLength));
      } else {
        for (std::size_t j = 0; j < rowLength; ++j) {
          to.push_back(from[k + static_cast<std::size_t>(firstInRow + static_cast<int64_t>(j) * stepInRow)]);
        }
      }
      // Moves on to the next row with the same carrying as forEachIndex, over the leading axes
      // only. With rank 1 there are none, and the single row is already done.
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

}  // namespace

// Turns a protobuf tensor into a Constant, or refuses it. The shape is counted against `limit`
// before any value is read, so a shape alone cannot force a large allocation. `what` names the
// tensor in messages.
Constant readTensor(const TensorProto& t, std::size_t limit, const std::string& what) {
  // Such values lie outside the model that was handed in, so there is nothing here to read or to
  // measure.
  if (t.data_location() == TensorProto::EXTERNAL || t.external_data_size() > 0) {
    refuse(what + " keeps its values in an external file");
  }
  if (t.has_segment()) refuse(what + " is a segment of a tensor");
  Constant out;
  out.dims.assign(t.dims().begin(), t.dims().end());
  if (out.dims.size() > 8) refuse(what + " has " + std::to_string(out.dims.size()) + " dimensions");
  const std::size_t n = checkedCount(out.dims, limit, what);
  switch (t.data_type()) {
    case TensorProto::FLOAT:
      out.kind = Constant::Kind::Float;
      readValues(t, t.float_data(), n, what, out.f, 4);
      break;
    case TensorProto::INT64:
      out.kind = Constant::Kind::Int64;
      readValues(t, t.int64_data(), n, what, out.i, 8);
      break;
    case TensorProto::INT32:
      // Held as Int64 from here on, so the folding code has one integer kind to handle instead of
      // two.
      out.kind = Constant::Kind::Int64;
      readValues(t, t.int32_data(), n, what, out.i, 4);
      break;
    case TensorProto::BOOL:
      out.kind = Constant::Kind::Bool;
      readValues(t, t.int32_data(), n, what, out.i, 1);
      // The typed field may hold any int32 for a bool. Equal and Not compare and flip these values
      // directly, so they have to be exactly 0 or 1.
      for (int64_t& v : out.i) v = v != 0;
      break;
    default:
      refuse(what + " has the element type " + std::to_string(t.data_type()) + ", not float, int64, int32 or bool");
  }
  return out;
}

// ---------------------------------------------------------------------------------------------

class Specialiser::Run {
 public:
  // A Run analyses the graph for one set of facts. It keeps references, so the owner and the facts
  // must outlive it. The flow, the pure_ set and the convolution flag belong to the Run, while the
  // counters and the cache of folded constants belong to the owner and carry over to the next Run.
  Run(Specialiser& owner, const Facts& facts) : owner_(owner), facts_(facts) {}

  // Inputs are declared before any node is evaluated, both because nodes look them up and because
  // define then refuses an initializer or node output that takes an input's name. The result is
  // moved out at the end, so this can be called once per Run.
  Dataflow evaluateModel() {
    const GraphProto& graph = owner_.model_.graph();
    Scope scope{nullptr, {}};
    declareInputs(graph, scope);
    evaluateNodes(graph, scope, 0);
    for (const auto& output : graph.output()) {
      const Value* v = scope.find(output.name());
      if (v == nullptr) refuse("the graph output \"" + output.name() + "\" is produced by no node");
      if (flow_.outputs.count(output.name()) != 0) refuse("the graph has two outputs named \"" + output.name() + "\"");
      // A Value refers to its node by index, so this copy stays valid when the flow is moved to
      // the caller.
      flow_.outputs[output.name()] = *v;
    }
    return std::move(flow_);
  }

 private:
  struct Scope {
    // The graph around an If branch, or null at the top. It is a plain pointer, so the outer scope
    // must outlive the inner one; evaluateBranch sees to that by keeping the inner scope on its
    // own stack frame.
    const Scope* parent;
    std::unordered_map<std::string, Value> values;
    // Looks in the innermost graph first and then outward, which is how a branch reads values it
    // never declares. Null means that nothing evaluated so far has the name.
    const Value* find(const std::string& name) const {
      for (const Scope* s = this; s != nullptr; s = s->parent) {
        auto it = s->values.find(name);
        if (it != s->values.end()) return &it->second;
      }
      return nullptr;
    }
  };

  // --- budget ---

  void visit(const NodeProto& node) {
    // Counted on the owner, so one limit covers all the runs of a Specialiser. A node whose result
    // comes from the cache is still counted.
    if (++owner_.visits_ > owner_.budget_.nodeVisits) {
      refuse("the graph needs more than " + std::to_string(owner_.budget_.nodeVisits) +
             " node evaluations to analyse (at " + describe(node) + ")");
    }
  }
  // Wraps a constant as a Value and charges its elements to the owner's budget, which never gets
  // them back, even when the constant is dropped. `pure` says that no value from the facts went
  // into it, which lets folds of it enter the owner's cache.
  Value make(Constant c, bool pure, const std::string& what) {
    if (c.count() > owner_.budget_.tensorElements) refuse(what + " is too large to fold");
    owner_.elements_ += c.count();
    if (owner_.elements_ > owner_.budget_.elements) {
      refuse("folding the graph's constants needs more than the " + std::to_string(owner_.budget_.elements) +
             " values this file's size allows (at " + what + ")");
    }
    Value v;
    v.constant = std::make_shared<const Constant>(std::move(c));
    // Keyed by address, so a pure constant must stay alive for the whole run or its address could
    // be reused. The owner's cache holds on to it.
    if (pure) pure_.insert(v.constant.get());
    return v;
  }
  bool isPure(const Value& v) const { return v.constant && pure_.count(v.constant.get()) != 0; }

  // --- graphs ---

  void declareInputs(const GraphProto& graph, Scope& scope) {
    // Each graph input must be named in the facts: an integer becomes a constant, a shape becomes
    // a live Input node. An input the facts do not name is refused here, and a fact naming no
    // input is refused at the end.
    std::set<std::string> initializers;
    for (const TensorProto& t : graph.initializer()) initializers.insert(t.name());
    std::set<std::string> seen;
    for (const auto& input : graph.input()) {
      const std::string& name = input.name();
      if (!seen.insert(name).second) refuse("the graph has two inputs named \"" + name + "\"");
      if (initializers.count(name) != 0) {
        refuse("the graph input \"" + name + "\" has an initializer: a caller could replace the constant");
      }
      const auto& type = input.type();
      if (!type.has_tensor_type()) refuse("the graph input \"" + name + "\" is not a tensor");
      std::vector<int64_t> declared;
      // A missing shape and a scalar's shape both leave `declared` empty, and this flag tells them
      // apart.
      bool ranked = type.tensor_type().has_shape();
      // A dimension without a fixed value, such as a symbolic one, is noted as -1 and matches
      // whatever the facts give.
      for (const auto& d : type.tensor_type().shape().dim()) declared.push_back(d.has_dim_value() ? d.dim_value() : -1);
      if (auto it = facts_.integers.find(name); it != facts_.integers.end()) {
        if (type.tensor_type().elem_type() != TensorProto::INT64) refuse("the graph input \"" + name + "\" is not int64");
        // Accepts a scalar, [1] or a list of unknown size, each of which can hold the one value
        // supplied.
        if (ranked && !(declared.empty() || (declared.size() == 1 && (declared[0] == 1 || declared[0] < 0)))) {
          refuse("the graph input \"" + name + "\" has the shape " + shapeText(declared) + ", not a single value");
        }
        Constant c;
        c.kind = Constant::Kind::Int64;
        // Keeps the declared rank, since later nodes see it through Shape, Gather or Concat.
        if (!declared.empty()) c.dims = {1};
        c.i = {it->second};
        // Not pure: the value belongs to this run's facts, so folds that read it must not be kept
        // for another run.
        scope.values[name] = make(std::move(c), false, "the input \"" + name + "\"");
      } else if (auto shape = facts_.shapes.find(name); shape != facts_.shapes.end()) {
        if (type.tensor_type().elem_type() != TensorProto::FLOAT) refuse("the graph input \"" + name + "\" is not float");
        if (!ranked || declared.size() != shape->second.size()) {
          refuse("the graph input \"" + name + "\" is not of rank " + std::to_string(shape->second.size()));
        }
        for (std::size_t d = 0; d < declared.size(); ++d) {
          const Dim& want = shape->second[d];
          // A size fixed by the graph has to equal the wanted one, and no fixed size can stand for
          // the varying length. For a wanted [1, length], a declared [1, 512] is refused, while
          // unknown sizes pass.
          if (declared[d] >= 0 && (want.length || declared[d] != want.size)) {
            refuse("the graph input \"" + name + "\" has the shape " + shapeText(declared) + ", which does not admit " +
                   shapeText(shape->second));
          }
        }
        // The node has no inputs and takes its shape from the facts rather than from the graph,
        // whose own sizes may be unknown.
        LiveNode in;
        in.op = "Input";
        in.name = name;
        in.text = name;
        in.outputs = {shape->second};
        scope.values[name] = addNode(std::move(in))[0];
      } else {
        refuse("the graph has an input \"" + name + "\" besides those it is analysed for");
      }
    }
    for (const auto& [name, value] : facts_.integers) {
      if (!seen.count(name)) refuse("the graph has no input \"" + name + "\"");
    }
    for (const auto& [name, shape] : facts_.shapes) {
      if (!seen.count(name)) refuse("the graph has no input \"" + name + "\"");
    }
  }

  void evaluateNodes(const GraphProto& graph, Scope& scope, int depth) {
    // Evaluates one graph, the main one or a branch, in list order: first its initializers, then
    // each node. A node finds its inputs among names already defined, so a cycle or a use before
    // definition is refused at the lookup.
    for (const TensorProto& t : graph.initializer()) {
      auto& cached = owner_.pure_[&t];
      // Empty means this tensor has not been read yet. Later runs, and later visits to the same
      // branch, share the first copy and are not charged for it again.
      if (cached.empty()) {
        Value v = make(readTensor(t, owner_.budget_.tensorElements, "the initializer \"" + t.name() + "\""), true,
                       "the initializer \"" + t.name() + "\"");
        cached.push_back(v.constant);
      }
      Value v;
      v.constant = cached[0];
      // Each Run starts with an empty pure_ set, so a constant that comes from the cache has to be
      // entered again.
      pure_.insert(v.constant.get());
      define(scope, t.name(), v, "an initializer");
    }
    for (const NodeProto& node : graph.node()) {
      visit(node);
      // The same operator name in another domain may mean something else, and the code below goes
      // by the name alone.
      if (!node.domain().empty() && node.domain() != "ai.onnx") {
        refuse(describe(node) + " is of the domain \"" + node.domain().substr(0, 40) + "\"");
      }
      std::vector<Value> inputs;
      for (const std::string& name : node.input()) {
        // ONNX writes an omitted optional input as an empty name. An absent Value keeps its place
        // so that the inputs after it keep their positions.
        if (name.empty()) {
          inputs.emplace_back();
          continue;
        }
        const Value* v = scope.find(name);
        if (v == nullptr) refuse(describe(node) + " reads \"" + name.substr(0, 120) + "\", which no earlier node produces");
        inputs.push_back(*v);
      }
      std::vector<Value> outputs = evaluate(node, inputs, scope, depth);
      // A node may name fewer outputs than its operator has, as with an LSTM whose states are not
      // used. Naming more would read past the end of `outputs` in the loop below.
      if (outputs.size() < static_cast<std::size_t>(node.output_size())) {
        refuse(describe(node) + " has more outputs than its operator gives");
      }
      for (int k = 0; k < node.output_size(); ++k) {
        if (!node.output(k).empty()) define(scope, node.output(k), outputs[static_cast<std::size_t>(k)], describe(node));
      }
    }
  }

  void define(Scope& scope, const std::string& name, const Value& v, const std::string& by) {
    // emplace leaves an existing entry alone and reports it, so a name gets one value per graph.
    // Only this scope is checked: a branch may reuse an outer name, and find then sees the inner
    // value first.
    if (!scope.values.emplace(name, v).second) refuse(by + " defines \"" + name.substr(0, 120) + "\" a second time");
  }

  std::vector<Value> evaluateBranch(const NodeProto& node, const GraphProto& graph, const Scope& parent, int depth) {
    // Inlines the branch of an If. Its live nodes go into the same flow as those of the main
    // graph, so no trace of the If remains; its names disappear with the local scope, and just the
    // output Values are handed back. The depth limit bounds this recursion.
    if (depth + 1 > owner_.budget_.depth) refuse(describe(node) + " nests subgraphs too deeply");
    // ONNX gives an If branch no inputs of its own; it reads outer values by name through the
    // scope chain.
    if (graph.input_size() != 0) refuse(describe(node) + " has a branch with inputs");
    Scope scope{&parent, {}};
    evaluateNodes(graph, scope, depth + 1);
    if (graph.output_size() != node.output_size()) {
      refuse(describe(node) + " has a branch with " + std::to_string(graph.output_size()) + " outputs for its " +
             std::to_string(node.output_size()));
    }
    std::vector<Value> out;
    for (const auto& o : graph.output()) {
      const Value* v = scope.find(o.name());
      if (v == nullptr) refuse(describe(node) + " has a branch whose output \"" + o.name() + "\" no node produces");
      out.push_back(*v);
    }
    return out;
  }

  // --- one node ---

  static bool folds(const std::string& op) {
    // Must agree with the cases in fold: a name listed here without a case there ends in fold's
    // last refusal. An operator left out, such as Add, goes to live even when all its inputs are
    // constant, and is refused there for lack of live input.
    static const std::set<std::string> kFolding{"Constant", "Identity", "Cast", "ConstantOfShape", "Unsqueeze",
                                                "Squeeze", "Reshape", "Transpose", "Concat", "Slice", "Gather",
                                                "Shape", "Size", "Equal", "Not"};
    return kFolding.count(op) != 0;
  }

  std::vector<Value> evaluate(const NodeProto& node, const std::vector<Value>& in, const Scope& scope, int depth) {
    // Each node goes one of three ways: an If is replaced by its taken branch, a listed operator
    // with no live input is folded to constants, and the rest is checked and recorded by live.
    const std::string& op = node.op_type();
    if (op == "If") {
      if (in.size() != 1 || !in[0].constant) refuse(describe(node) + " branches on a value that is not a constant");
      const Constant& c = *in[0].constant;
      // One flow has to serve inputs of varying length, so a choice that could differ from one
      // length to the next cannot be settled here.
      if (c.followsLength) refuse(describe(node) + " branches on the length of the input");
      if (c.count() != 1) refuse(describe(node) + " branches on a tensor of " + std::to_string(c.count()) + " values");
      const bool taken = c.isFloat() ? c.f[0] != 0.0f : c.i[0] != 0;
      // Only the taken branch is looked up and evaluated, so the other may contain operators that
      // would be refused.
      const AttributeProto* branch = attribute(node, taken ? "then_branch" : "else_branch");
      if (branch == nullptr || branch->type() != AttributeProto::GRAPH) refuse(describe(node) + " lacks a branch");
      return evaluateBranch(node, branch->g(), scope, depth);
    }
    // An omitted input affects neither flag. A node without inputs, such as Constant, leaves both
    // true and is folded as pure.
    bool allConstant = true, pure = true;
    for (const Value& v : in) {
      if (v.live()) allConstant = false;
      if (v.constant && !isPure(v)) pure = false;
    }
    if (allConstant && folds(op)) {
      if (pure) {
        auto it = owner_.pure_.find(&node);
        if (it != owner_.pure_.end()) return restored(it->second);
      }
      std::vector<Value> out;
      for (Constant& c : fold(node, in)) out.push_back(make(std::move(c), pure, describe(node)));
      if (pure) {
        std::vector<ConstantPtr> keep;
        for (const Value& v : out) keep.push_back(v.constant);
        owner_.pure_[&node] = std::move(keep);
      }
      return out;
    }
    return live(node, in);
  }

  // Shares cached constants with this run without copying them or charging the element budget.
  // Entering them in pure_ makes the nodes that read them count as pure in turn.
  std::vector<Value> restored(const std::vector<ConstantPtr>& constants) {
    std::vector<Value> out;
    for (const ConstantPtr& c : constants) {
      Value v;
      v.constant = c;
      pure_.insert(c.get());
      out.push_back(v);
    }
    return out;
  }

  // Refuses an input that is missing, omitted or live. The reference is to the constant held by
  // `in`, so it lasts as long as that list does.
  static const Constant& need(const std::vector<Value>& in, std::size_t k, const NodeProto& node) {
    if (k >= in.size() || !in[k].constant) refuse(describe(node) + " lacks its input " + std::to_string(k));
    return *in[k].constant;
  }
  // A live input gives null just as an omitted one does. Where the difference matters, the caller
  // has to test live() itself, as lstm does for its bias.
  static const Constant* optional(const std::vector<Value>& in, std::size_t k) {
    return k < in.size() && in[k].constant ? in[k].constant.get() : nullptr;
  }
  // A constant parameter of a data-path node: it must not depend on the input's length.
  static const Constant& parameter(const std::vector<Value>& in, std::size_t k, const NodeProto& node) {
    const Constant& c = need(in, k, node);
    if (c.followsLength) refuse(describe(node) + " takes a parameter computed from the input's length");
    return c;
  }
  static std::vector<int64_t> integers(const Constant& c, const NodeProto& node) {
    // A scalar passes as a list of one value, which is how a single axis or index is often
    // written. Int32 and bool tensors pass too, since they are also held as integers.
    if (c.isFloat()) refuse(describe(node) + " takes floats where integers are needed");
    if (c.dims.size() > 1) refuse(describe(node) + " takes a tensor of rank " + std::to_string(c.dims.size()) + " where a list is needed");
    return c.i;
  }

  std::vector<Constant> fold(const NodeProto& node, const std::vector<Value>& in) {
    const std::string& op = node.op_type();
    const std::size_t limit = owner_.budget_.tensorElements;
    // Whether any input was computed from the input's length. `finish` passes the mark on to the
    // result, so it survives a chain of folds and reaches the checks in evaluate and parameter
    // that refuse such values.
    bool lengthy = false;
    for (const Value& v : in) lengthy = lengthy || (v.constant && v.constant->followsLength);
    const auto finish = [&](Constant c) {
      c.followsLength = c.followsLength || lengthy;
      return std::vector<Constant>{std::move(c)};
    };

    if (op == "Constant") {
      // The attributes are alternative spellings of one value, so two of them would be ambiguous
      // and none would leave no value.
      if (node.attribute_size() != 1) refuse(describe(node) + " must have exactly one attribute");
      const AttributeProto& a = node.attribute(0);
      Constant c;
      if (a.name() == "value" && a.type() == AttributeProto::TENSOR) {
        c = readTensor(a.t(), limit, describe(node));
      } else if (a.name() == "value_float" && a.type() == AttributeProto::FLOAT) {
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
      return finish(std::move(c));
    }
    if (op == "Identity") return finish(need(in, 0, node));
    if (op == "Cast") {
      const Constant& x = need(in, 0, node);
      const int64_t to = intAttribute(node, "to", -1);
      Constant out;
      out.dims = x.dims;
      if (to == TensorProto::FLOAT) {
        out.kind = Constant::Kind::Float;
        if (x.isFloat()) out.f = x.f;
        // A Constant fills either f or i, so this loop does nothing for a float input and the line
        // above does nothing for an integer one.
        for (const int64_t v : x.i) out.f.push_back(static_cast<float>(v));
      } else if (to == TensorProto::INT64 || to == TensorProto::INT32) {
        out.kind = Constant::Kind::Int64;
        // intAt refuses a float with a fraction, where ONNX would truncate it. A fraction headed
        // for an index or a size is treated as a sign of a graph this code does not understand.
        for (std::size_t k = 0; k < x.count(); ++k) out.i.push_back(x.intAt(k));
      } else if (to == TensorProto::BOOL) {
        out.kind = Constant::Kind::Bool;
        for (std::size_t k = 0; k < x.count(); ++k) out.i.push_back(x.isFloat() ? x.f[k] != 0.0f : x.i[k] != 0);
      } else {
        refuse(describe(node) + " casts to the element type " + std::to_string(to));
      }
      return finish(std::move(out));
    }
    if (op == "ConstantOfShape") {
      const std::vector<int64_t> dims = integers(need(in, 0, node), node);
      Constant value;
      value.f = {0.0f};
      if (const AttributeProto* v = attribute(node, "value")) {
        if (v->type() != AttributeProto::TENSOR) refuse(describe(node) + " has a value that is not a tensor");
        // The limit of 1 already stops a longer value while it is read. The count test below then
        // catches an empty one, which would leave value.f[0] or value.i[0] out of range.
        value = readTensor(v->t(), 1, describe(node));
      }
      if (value.count() != 1) refuse(describe(node) + " has a value that is not a single element");
      Constant out;
      out.kind = value.kind;
      out.dims = dims;
      // Also refuses negative dimensions, before anything is allocated. An empty shape list makes
      // a scalar, with n = 1.
      const std::size_t n = checkedCount(dims, limit, describe(node));
      if (out.isFloat()) out.f.assign(n, value.f[0]); else out.i.assign(n, value.i[0]);
      return finish(std::move(out));
    }
    if (op == "Unsqueeze" || op == "Squeeze") {
      Constant x = need(in, 0, node);
      // Adding or removing axes of size 1 leaves the row-major order alone, so only the dimensions
      // change. The same holds for Reshape below.
      x.dims = squeezed(node, x.dims, axesOf(node, in), op == "Unsqueeze");
      return finish(std::move(x));
    }
    if (op == "Reshape") {
      Constant x = need(in, 0, node);
      x.dims = reshaped(node, x.dims, integers(need(in, 1, node), node));
      return finish(std::move(x));
    }
    if (op == "Transpose") {
      const Constant& x = need(in, 0, node);
      const std::size_t rank = x.dims.size();
      std::vector<int64_t> perm = intsAttribute(node, "perm");
      // Without a permutation ONNX reverses the axes; for rank 3 that is {2, 1, 0}.
      if (perm.empty()) {
        for (std::size_t d = 0; d < rank; ++d) perm.push_back(static_cast<int64_t>(rank - 1 - d));
      }
      if (perm.size() != rank) refuse(describe(node) + " has a permutation of the wrong length");
      // Each axis has to appear once. A repeated one would pass the length and range tests and
      // still leave out part of the input.
      std::vector<bool> used(rank, false);
      for (const int64_t p : perm) {
        if (p < 0 || p >= static_cast<int64_t>(rank) || used[static_cast<std::size_t>(p)]) {
          refuse(describe(node) + " has a permutation that is not one");
        }
        used[static_cast<std::size_t>(p)] = true;
      }
      std::vector<int64_t> dims(rank);
      for (std::size_t d = 0; d < rank; ++d) dims[d] = x.dims[static_cast<std::size_t>(perm[d])];
      const auto srcStrides = stridesOf(x.dims);
      std::vector<std::size_t> from;
      from.reserve(x.count());
      forEachIndex(dims, x.count(), [&](const std::vector<int64_t>& idx) {
        std::size_t k = 0;
        // Output axis d walks along input axis perm[d], so it uses that axis's stride. For an
        // input of {2, 3} and perm {1, 0}, the strides are {3, 1}, and output index (2, 1) reads 2
        // * 1 + 1 * 3 = 5.
        for (std::size_t d = 0; d < rank; ++d) k += static_cast<std::size_t>(idx[d]) * srcStrides[static_cast<std::size_t>(perm[d])];
        from.push_back(k);
      });
      return finish(gathered(x, dims, from));
    }
    if (op == "Concat") {
      if (in.empty()) refuse(describe(node) + " has no inputs");
      const Constant& first = need(in, 0, node);
      const std::size_t rank = first.dims.size();
      if (rank == 0) refuse(describe(node) + " concatenates scalars");
      const std::size_t ax = normalisedAxis(intAttribute(node, "axis", std::numeric_limits<int64_t>::min()), rank, node);
      std::vector<int64_t> dims = first.dims;
      // Starts at 0 and grows by each input's size in the loop, the first input included. The
      // other dimensions must match those of the first.
      dims[ax] = 0;
      for (std::size_t k = 0; k < in.size(); ++k) {
        const Constant& p = need(in, k, node);
        if (p.kind != first.kind || p.dims.size() != rank) refuse(describe(node) + " concatenates tensors of different kinds or ranks");
        for (std::size_t d = 0; d < rank; ++d) {
          if (d != ax && p.dims[d] != first.dims[d]) refuse(describe(node) + " concatenates tensors of different shapes");
        }
        if (__builtin_add_overflow(dims[ax], p.dims[ax], &dims[ax]) || dims[ax] > kMaxDim) refuse(describe(node) + " is too large");
      }
      checkedCount(dims, limit, describe(node));
      // The result is `outer` blocks, each made of one chunk per input. Joining {2, 1} and {2, 2}
      // on axis 1 gives outer 2, inner 1 and chunks of 1 and 2, in the order a0, b0, b1, a1, b2,
      // b3.
      std::size_t outer = 1, inner = 1;
      for (std::size_t d = 0; d < ax; ++d) outer *= static_cast<std::size_t>(dims[d]);
      for (std::size_t d = ax + 1; d < rank; ++d) inner *= static_cast<std::size_t>(dims[d]);
      Constant out;
      out.kind = first.kind;
      out.dims = dims;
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
      return finish(std::move(out));
    }
    if (op == "Slice") {
      const Constant& x = need(in, 0, node);
      std::vector<int64_t> dims = x.dims;
      // Axes the node does not name keep these values, which together with their unchanged size
      // take the whole axis.
      std::vector<int64_t> first(dims.size(), 0), step(dims.size(), 1);
      for (const SliceAxis& a : sliceAxes(node, in, dims.size(), [&](std::size_t d) { return x.dims[d]; })) {
        first[a.axis] = a.first;
        step[a.axis] = a.step;
        dims[a.axis] = a.count;
      }
      checkedCount(dims, limit, describe(node));
      return finish(strided(x, dims, first, step));
    }
    if (op == "Gather") {
      const Constant& x = need(in, 0, node);
      const Constant& indices = need(in, 1, node);
      if (x.dims.empty()) refuse(describe(node) + " gathers from a scalar");
      const std::size_t ax = normalisedAxis(intAttribute(node, "axis", 0), x.dims.size(), node);
      std::vector<int64_t> idx = integers(indices, node);
      // The shape of the indices takes the place of the gathered axis. From {4, 3} on axis 0, a
      // scalar index gives {3}, while a list of one index gives {1, 3}.
      std::vector<int64_t> dims(x.dims.begin(), x.dims.begin() + static_cast<std::ptrdiff_t>(ax));
      dims.insert(dims.end(), indices.dims.begin(), indices.dims.end());
      dims.insert(dims.end(), x.dims.begin() + static_cast<std::ptrdiff_t>(ax) + 1, x.dims.end());
      const std::size_t n = checkedCount(dims, limit, describe(node));
      const int64_t size = x.dims[ax];
      std::size_t outer = 1, inner = 1;
      for (std::size_t d = 0; d < ax; ++d) outer *= static_cast<std::size_t>(x.dims[d]);
      for (std::size_t d = ax + 1; d < x.dims.size(); ++d) inner *= static_cast<std::size_t>(x.dims[d]);
      for (int64_t& j : idx) {
        // Refused before the negative indices are wrapped and before any copy, so the offsets
        // below stay inside the input.
        if (j < -size || j >= size) refuse(describe(node) + " gathers the index " + std::to_string(j) + " of " + std::to_string(size));
        if (j < 0) j += size;
      }
      Constant out;
      out.kind = x.kind;
      out.dims = dims;
      const auto copy = [&](const auto& from, auto& to) {
        to.reserve(n);
        for (std::size_t o = 0; o < outer; ++o) {
          for (const int64_t j : idx) {
            // Start of the run of `inner` elements for index j in outer block o. For an input of
            // {2, 3}, axis 1 and index -1, j is 2 and the offsets are (0 * 3 + 2) * 1 = 2 and (1 *
            // 3 + 2) * 1 = 5.
            const auto begin = from.begin() + static_cast<std::ptrdiff_t>((o * static_cast<std::size_t>(size) + static_cast<std::size_t>(j)) * inner);
            to.insert(to.end(), begin, begin + static_cast<std::ptrdiff_t>(inner));
          }
        }
      };
      if (x.isFloat()) {
        copy(x.f, out.f);
      } else {
        copy(x.i, out.i);
      }
      return finish(std::move(out));
    }
    // A constant has no length axis, hence the empty list of marks. `finish` still marks the
    // result when the constant itself came from the length.
    if (op == "Shape") return finish(shapeOf(node, need(in, 0, node).dims, {}));
    if (op == "Size") {
      Constant c;
      c.kind = Constant::Kind::Int64;
      c.i = {static_cast<int64_t>(need(in, 0, node).count())};
      return finish(std::move(c));
    }
    if (op == "Equal") {
      const Constant& a = need(in, 0, node);
      const Constant& b = need(in, 1, node);
      // Int64 and Bool may be compared with each other, since both are held as integers in i.
      if (a.isFloat() != b.isFloat()) refuse(describe(node) + " compares tensors of different element types");
      const bool scalarB = b.count() == 1, scalarA = a.count() == 1;
      // Broadcasting goes no further than a single element against a tensor; any other difference
      // in shape is refused.
      if (a.dims != b.dims && !scalarA && !scalarB) refuse(describe(node) + " compares tensors of different shapes");
      const Constant& big = scalarB ? a : b;
      Constant out;
      out.kind = Constant::Kind::Bool;
      out.dims = big.dims;
      for (std::size_t k = 0; k < big.count(); ++k) {
        const std::size_t ka = scalarA ? 0 : k, kb = scalarB ? 0 : k;
        out.i.push_back(a.isFloat() ? a.f[ka] == b.f[kb] : a.i[ka] == b.i[kb]);
      }
      return finish(std::move(out));
    }
    if (op == "Not") {
      Constant x = need(in, 0, node);
      // Negating with ! is right only for values of 0 and 1, which the Bool kind guarantees.
      if (x.kind != Constant::Kind::Bool) refuse(describe(node) + " negates a tensor that is not boolean");
      for (int64_t& v : x.i) v = !v;
      return finish(std::move(x));
    }
    // evaluate calls fold only for names that folds() accepts, so this is reached when a name is
    // added there without a case here.
    refuse(describe(node) + " is not an operator this reader folds");
  }

  // The axes of Unsqueeze or Squeeze: the second input (opset 13 on) or the attribute.
  std::vector<int64_t> axesOf(const NodeProto& node, const std::vector<Value>& in) {
    if (const Constant* a = optional(in, 1)) {
      if (a->followsLength) refuse(describe(node) + " takes its axes from the input's length");
      return integers(*a, node);
    }
    return intsAttribute(node, "axes");
  }

  static std::vector<int64_t> squeezed(const NodeProto& node, std::vector<int64_t> dims, const std::vector<int64_t>& axes,
                                       bool unsqueeze) {
    if (unsqueeze) {
      if (axes.empty()) refuse(describe(node) + " has no axes");
      // The axes refer to the result, hence the larger rank. Inserting in ascending order puts
      // each one in its final place: {3, 4} with axes 0 and 3 becomes {1, 3, 4} and then {1, 3, 4,
      // 1}.
      for (const std::size_t a : normalisedAxes(axes, dims.size() + axes.size(), node)) {
        dims.insert(dims.begin() + static_cast<std::ptrdiff_t>(a), 1);
      }
      return dims;
    }
    std::vector<std::size_t> remove;
    // Squeeze without axes drops each dimension of size 1.
    if (axes.empty()) {
      for (std::size_t d = 0; d < dims.size(); ++d) {
        if (dims[d] == 1) remove.push_back(d);
      }
    } else {
      remove = normalisedAxes(axes, dims.size(), node);
    }
    // Erases from the back so that the positions still to come stay right: {1, 3, 1} with axes 0
    // and 2 becomes {1, 3} and then {3}.
    for (auto it = remove.rbegin(); it != remove.rend(); ++it) {
      if (dims[*it] != 1) refuse(describe(node) + " squeezes a dimension of size " + std::to_string(dims[*it]));
      dims.erase(dims.begin() + static_cast<std::ptrdiff_t>(*it));
    }
    return dims;
  }

  // Resolves the target shape of a Reshape under ONNX rules. For {2, 3, 4} and the target {0, -1},
  // the 0 copies the 2, known is 2, count is 24, and the free dimension becomes 24 / 2 = 12. fold
  // and live share this.
  static std::vector<int64_t> reshaped(const NodeProto& node, const std::vector<int64_t>& from, std::vector<int64_t> to) {
    const bool allowZero = intAttribute(node, "allowzero", 0) != 0;
    std::size_t count = 1;
    for (const int64_t d : from) count *= static_cast<std::size_t>(d);
    std::size_t known = 1;
    int free = -1;
    for (std::size_t d = 0; d < to.size(); ++d) {
      // A 0 means "same as the input's dimension here" unless allowzero is set, and then it is a
      // real size of zero.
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
      if (__builtin_mul_overflow(known, static_cast<std::size_t>(to[d]), &known)) refuse(describe(node) + " is too large");
    }
    if (free >= 0) {
      // With a known product of 0 any size would fit the free dimension, so there is no answer to
      // give, and the test also prevents a division by zero.
      if (known == 0 || count % known != 0) refuse(describe(node) + " cannot fill its free dimension");
      to[static_cast<std::size_t>(free)] = static_cast<int64_t>(count / known);
      known = count;
    }
    if (known != count) {
      refuse(describe(node) + " turns " + shapeText(from) + " into " + shapeText(to) + ", another element count");
    }
    return to;
  }

  // Slice's starts, ends, axes and steps, checked against each other and the input's rank.
  template <typename SizeOf>
  std::vector<SliceAxis> sliceAxes(const NodeProto& node, const std::vector<Value>& in, std::size_t rank, SizeOf sizeOf) {
    const std::vector<int64_t> starts = integers(parameter(in, 1, node), node);
    const std::vector<int64_t> ends = integers(parameter(in, 2, node), node);
    std::vector<int64_t> axes, steps;
    if (optional(in, 3)) axes = integers(parameter(in, 3, node), node);
    if (optional(in, 4)) steps = integers(parameter(in, 4, node), node);
    if (ends.size() != starts.size() || (optional(in, 3) && axes.size() != starts.size()) ||
        (optional(in, 4) && steps.size() != starts.size())) {
      refuse(describe(node) + " has lists of starts, ends, axes and steps of different lengths");
    }
    // Without axes, the starts apply to the leading axes in order.
    if (axes.empty()) {
      for (std::size_t k = 0; k < starts.size(); ++k) axes.push_back(static_cast<int64_t>(k));
    }
    // Called only because it refuses an axis named twice. Its sorted result cannot be used:
    // starts[k], ends[k] and steps[k] belong to axes[k], and sorting would break that pairing. The
    // loop therefore normalises each axis again in the given order.
    const std::vector<std::size_t> distinct = normalisedAxes(axes, rank, node);
    (void)distinct;
    std::vector<SliceAxis> out;
    for (std::size_t k = 0; k < starts.size(); ++k) {
      const std::size_t axis = normalisedAxis(axes[k], rank, node);
      out.push_back(sliceAxis(axis, sizeOf(axis), starts[k], ends[k], steps.empty() ? 1 : steps[k], node));
    }
    return out;
  }

  static Constant shapeOf(const NodeProto& node, const std::vector<int64_t>& dims, const std::vector<bool>& lengths) {
    const auto rank = static_cast<int64_t>(dims.size());
    // Opset 15 lets Shape report a range of axes. Bounds may be negative and are clamped: for {1,
    // 64, 3} with start 1 and end -1, end becomes 2 and the result is {64}. A start at or past the
    // end gives an empty list.
    int64_t start = intAttribute(node, "start", 0), end = intAttribute(node, "end", rank);
    start = std::clamp<int64_t>(start < 0 ? start + rank : start, 0, rank);
    end = std::clamp<int64_t>(end < 0 ? end + rank : end, 0, rank);
    Constant c;
    c.kind = Constant::Kind::Int64;
    for (int64_t d = start; d < end; ++d) {
      c.i.push_back(dims[static_cast<std::size_t>(d)]);
      // Only the axes actually reported count. The batch size of a [1, length] input stays usable
      // as a parameter, while its second entry does not.
      if (!lengths.empty() && lengths[static_cast<std::size_t>(d)]) c.followsLength = true;
    }
    c.dims = {static_cast<int64_t>(c.i.size())};
    return c;
  }

  // --- the data path ---

  std::vector<Value> addNode(LiveNode n) {
    // A node is appended after the nodes it reads, so the list is already in an order in which it
    // can be executed. The Values returned hold the index and the output number, one for each
    // shape in n.outputs.
    const int index = static_cast<int>(flow_.nodes.size());
    const std::size_t outputs = n.outputs.size();
    flow_.nodes.push_back(std::move(n));
    std::vector<Value> out(outputs);
    for (std::size_t k = 0; k < outputs; ++k) {
      out[k].node = index;
      out[k].output = static_cast<int>(k);
    }
    return out;
  }

  // Valid for live values only, since others refer to no node. Do not hold the reference across
  // addNode, which appends to the same list; copy the shape first.
  const Shape& shapeOfValue(const Value& v) const {
    return flow_.nodes[static_cast<std::size_t>(v.node)].outputs[static_cast<std::size_t>(v.output)];
  }

  // Most data-path operators take their operands through this, so a constant or an omitted operand
  // is refused. An Add of a constant to live data therefore ends here.
  static const Value& liveInput(const std::vector<Value>& in, std::size_t k, const NodeProto& node) {
    if (k >= in.size() || !in[k].live()) refuse(describe(node) + " mixes constants into the data path (input " + std::to_string(k) + ")");
    return in[k];
  }

  LiveNode started(const NodeProto& node, const std::string& op, std::vector<Value> inputs) const {
    LiveNode n;
    n.op = op;
    n.name = describe(node);
    // Points into the model rather than copying the node, so the model has to stay alive for as
    // long as anyone reads it from the flow.
    n.proto = &node;
    n.inputs = std::move(inputs);
    return n;
  }

  // Called by operators that calculate with the sizes, because the size stored for a length axis
  // is no real count.
  static void requireConcrete(const Shape& s, const NodeProto& node) {
    for (const Dim& d : s) {
      if (d.length) refuse(describe(node) + " works along the input's length, which only the first convolution may");
    }
  }

  // Records a change of shape that leaves the elements and their order as they are. Reshape,
  // Squeeze, Unsqueeze and some ReduceMean nodes all end up as this one operation.
  std::vector<Value> view(const NodeProto& node, const Value& x, Shape shape) {
    LiveNode n = started(node, "View", {x});
    n.outputs = {std::move(shape)};
    return addNode(std::move(n));
  }

  // Checks a node that reads live data and records it with its output shape. The checks are strict
  // because a LiveNode carries few details: whatever ints, text and inputs do not express must
  // either be refused or make no difference to the result.
  std::vector<Value> live(const NodeProto& node, const std::vector<Value>& in) {
    const std::string& op = node.op_type();
    if (op == "Identity") return {liveInput(in, 0, node)};
    if (op == "Cast") {
      // Graph inputs on the data path are required to be float, so a cast to float changes nothing
      // and needs no node.
      if (intAttribute(node, "to", -1) != TensorProto::FLOAT) refuse(describe(node) + " casts the data path to another type");
      return {liveInput(in, 0, node)};
    }
    if (op == "Shape" || op == "Size") {
      const Shape& s = shapeOfValue(liveInput(in, 0, node));
      std::vector<int64_t> dims;
      std::vector<bool> lengths;
      for (const Dim& d : s) {
        dims.push_back(d.size);
        lengths.push_back(d.length);
      }
      Constant c;
      if (op == "Shape") {
        c = shapeOf(node, dims, lengths);
      } else {
        c.kind = Constant::Kind::Int64;
        c.i = {static_cast<int64_t>(elementCount(s))};
        // The count is 0 when an axis follows the length. This mark keeps that 0 from being used
        // as a real number, since a branch or a parameter that reads it is refused.
        c.followsLength = std::find(lengths.begin(), lengths.end(), true) != lengths.end();
      }
      // A shape is known without running the data path, so it becomes a constant and the nodes
      // reading it can fold. It is not pure, because the sizes come from this run's facts.
      return {make(std::move(c), false, describe(node))};
    }
    if (op == "Unsqueeze" || op == "Squeeze") {
      const Value& x = liveInput(in, 0, node);
      Shape s = shapeOfValue(x);
      std::vector<int64_t> dims;
      for (const Dim& d : s) dims.push_back(d.length ? -1 : d.size);
      const std::vector<int64_t> axes = axesOf(node, in);
      Shape out;
      if (op == "Unsqueeze") {
        out = s;
        if (axes.empty()) refuse(describe(node) + " has no axes");
        for (const std::size_t a : normalisedAxes(axes, s.size() + axes.size(), node)) {
          out.insert(out.begin() + static_cast<std::ptrdiff_t>(a), Dim{1, false});
        }
      } else {
        std::vector<std::size_t> remove;
        if (axes.empty()) {
          for (std::size_t d = 0; d < s.size(); ++d) {
            // The length axis is never dropped on its own, whatever size is stored for it.
            if (!s[d].length && s[d].size == 1) remove.push_back(d);
          }
        } else {
          remove = normalisedAxes(axes, s.size(), node);
        }
        out = s;
        for (auto it = remove.rbegin(); it != remove.rend(); ++it) {
          if (s[*it].length || s[*it].size != 1) refuse(describe(node) + " squeezes a dimension that is not 1");
          out.erase(out.begin() + static_cast<std::ptrdiff_t>(*it));
        }
      }
      return view(node, x, std::move(out));
    }
    if (op == "Reshape") {
      const Value& x = liveInput(in, 0, node);
      const Shape& s = shapeOfValue(x);
      // Both the element count and a free dimension of -1 need real sizes.
      requireConcrete(s, node);
      std::vector<int64_t> dims;
      for (const Dim& d : s) dims.push_back(d.size);
      Shape out;
      for (const int64_t d : reshaped(node, dims, integers(parameter(in, 1, node), node))) out.push_back(Dim{d, false});
      return view(node, x, std::move(out));
    }
    if (op == "Pad") {
      const Value& x = liveInput(in, 0, node);
      const Shape& s = shapeOfValue(x);
      if (optional(in, 3)) refuse(describe(node) + " pads chosen axes only");
      std::vector<int64_t> pads = integers(parameter(in, 1, node), node);
      if (pads.size() != 2 * s.size()) refuse(describe(node) + " has " + std::to_string(pads.size()) + " pads for a tensor of rank " + std::to_string(s.size()));
      LiveNode n = started(node, "Pad", {x});
      n.text = stringAttribute(node, "mode", "constant");
      Shape out = s;
      for (std::size_t d = 0; d < s.size(); ++d) {
        // ONNX lists all the leading pads and then all the trailing ones. For rank 2, {0, 64, 0,
        // 32} adds 64 before and 32 after axis 1.
        const int64_t b = pads[d], e = pads[d + s.size()];
        if (b < 0 || e < 0 || b > kMaxChannels || e > kMaxChannels) refuse(describe(node) + " has the pads " + shapeText(pads));
        // The length axis keeps its mark and stored size, and its padding is found only in ints. A
        // fixed size of 8 with pads 1 and 2 becomes 11.
        if (!s[d].length) out[d].size = s[d].size + b + e;
      }
      n.ints = pads;
      n.outputs = {out};
      return addNode(std::move(n));
    }
    if (op == "Conv") return conv(node, in);
    if (op == "Slice") {
      const Value& x = liveInput(in, 0, node);
      const Shape& s = shapeOfValue(x);
      LiveNode n = started(node, "Slice", {x});
      Shape out = s;
      // The length axis is given the size kMaxDim. An end at or beyond it then clamps to a count
      // of kMaxDim, recognisable as the whole axis, whereas an end of -1 gives one less and is
      // refused.
      for (const SliceAxis& a : sliceAxes(node, in, s.size(), [&](std::size_t d) { return s[d].length ? kMaxDim : s[d].size; })) {
        if (s[a.axis].length) {
          if (a.first != 0 || a.step != 1 || a.count != kMaxDim) refuse(describe(node) + " cuts the input's length");
          continue;
        }
        out[a.axis].size = a.count;
        // Four numbers per sliced axis: axis, first index, step and count. Taking 0 to 65 of axis
        // 1 adds 1, 0, 1, 65. A full slice of the length axis adds nothing.
        n.ints.insert(n.ints.end(), {static_cast<int64_t>(a.axis), a.first, a.step, a.count});
      }
      n.outputs = {out};
      return addNode(std::move(n));
    }
    if (op == "Pow") {
      const Value& x = liveInput(in, 0, node);
      const Constant& e = parameter(in, 1, node);
      if (!e.isFloat() || e.count() != 1) refuse(describe(node) + " raises to a power that is not one float");
      LiveNode n = started(node, "Pow", {x, in[1]});
      n.outputs = {shapeOfValue(x)};
      return addNode(std::move(n));
    }
    if (op == "Add") {
      const Value& a = liveInput(in, 0, node);
      const Value& b = liveInput(in, 1, node);
      // There is no broadcasting on the data path: both shapes must be the same, length marks
      // included.
      if (shapeOfValue(a) != shapeOfValue(b)) refuse(describe(node) + " adds tensors of different shapes");
      LiveNode n = started(node, "Add", {a, b});
      n.outputs = {shapeOfValue(a)};
      return addNode(std::move(n));
    }
    if (op == "Sqrt" || op == "Relu" || op == "Sigmoid") {
      if (in.size() != 1) refuse(describe(node) + " has more than one input");
      const Value& x = liveInput(in, 0, node);
      LiveNode n = started(node, op, {x});
      n.outputs = {shapeOfValue(x)};
      return addNode(std::move(n));
    }
    if (op == "Gather") {
      const Value& x = liveInput(in, 0, node);
      const Shape& s = shapeOfValue(x);
      const Constant& indices = parameter(in, 1, node);
      if (s.empty()) refuse(describe(node) + " gathers from a scalar");
      const std::size_t ax = normalisedAxis(intAttribute(node, "axis", 0), s.size(), node);
      if (s[ax].length) refuse(describe(node) + " gathers along the input's length");
      const std::vector<int64_t> idx = integers(indices, node);
      if (idx.size() != 1) refuse(describe(node) + " gathers more than one index from the data path");
      int64_t j = idx[0];
      if (j < -s[ax].size || j >= s[ax].size) refuse(describe(node) + " gathers the index " + std::to_string(j) + " of " + std::to_string(s[ax].size));
      if (j < 0) j += s[ax].size;
      LiveNode n = started(node, "Gather", {x});
      Shape out(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(ax));
      // A scalar index removes the axis and a list of one keeps it with size 1. From [2, 1, 128]
      // on axis 0, that gives [1, 128] or [1, 1, 128].
      if (!indices.dims.empty()) out.push_back(Dim{1, false});
      out.insert(out.end(), s.begin() + static_cast<std::ptrdiff_t>(ax) + 1, s.end());
      n.ints = {static_cast<int64_t>(ax), j};
      n.outputs = {out};
      return addNode(std::move(n));
    }
    if (op == "LSTM") return lstm(node, in);
    if (op == "Concat") {
      if (in.empty()) refuse(describe(node) + " has no inputs");
      const Shape& first = shapeOfValue(liveInput(in, 0, node));
      // The other inputs are compared with this one axis by axis, so a length axis here would
      // carry through to the result.
      requireConcrete(first, node);
      if (first.empty()) refuse(describe(node) + " concatenates scalars");
      const std::size_t ax = normalisedAxis(intAttribute(node, "axis", std::numeric_limits<int64_t>::min()), first.size(), node);
      LiveNode n = started(node, "Concat", {});
      Shape out = first;
      out[ax].size = 0;
      for (std::size_t k = 0; k < in.size(); ++k) {
        const Shape& p = shapeOfValue(liveInput(in, k, node));
        if (p.size() != first.size()) refuse(describe(node) + " concatenates tensors of different ranks");
        for (std::size_t d = 0; d < p.size(); ++d) {
          if (d != ax && !(p[d] == first[d])) refuse(describe(node) + " concatenates tensors of different shapes");
        }
        out[ax].size += p[ax].size;
        if (out[ax].size > kMaxDim) refuse(describe(node) + " is too large");
        n.inputs.push_back(in[k]);
      }
      n.ints = {static_cast<int64_t>(ax)};
      n.outputs = {out};
      return addNode(std::move(n));
    }
    if (op == "ReduceMean") {
      const Value& x = liveInput(in, 0, node);
      const Shape& s = shapeOfValue(x);
      requireConcrete(s, node);
      std::vector<int64_t> axes = intsAttribute(node, "axes");
      // Newer opsets pass the axes as an input and older ones as an attribute; the input wins when
      // it is present.
      if (optional(in, 1)) axes = integers(parameter(in, 1, node), node);
      const bool keep = intAttribute(node, "keepdims", 1) != 0;
      std::vector<std::size_t> reduced;
      if (axes.empty()) {
        // With this flag an empty list means "reduce nothing", so the input is passed on without a
        // node. Without it, an empty list means all axes.
        if (intAttribute(node, "noop_with_empty_axes", 0) != 0) return {x};
        for (std::size_t d = 0; d < s.size(); ++d) reduced.push_back(d);
      } else {
        reduced = normalisedAxes(axes, s.size(), node);
      }
      Shape out;
      bool singleton = true;
      for (std::size_t d = 0; d < s.size(); ++d) {
        const bool r = std::find(reduced.begin(), reduced.end(), d) != reduced.end();
        if (r && s[d].size != 1) singleton = false;
        // For [1, 128, 4] reduced over axis 2, the result is [1, 128, 1] with keepdims and [1,
        // 128] without.
        if (!r) out.push_back(s[d]);
        if (r && keep) out.push_back(Dim{1, false});
      }
      // The mean over axes of size 1 is the value itself.
      if (singleton) return view(node, x, std::move(out));
      LiveNode n = started(node, "ReduceMean", {x});
      n.outputs = {out};
      return addNode(std::move(n));
    }
    refuse(describe(node) + " is on the data path, and it is not an operator the executor computes");
  }

  // Accepts plain one-dimensional convolutions with constant weights. The node's ints hold just
  // the stride and the two pads, so groups, dilations and automatic padding, which could not be
  // passed on, are refused unless they have their neutral value.
  std::vector<Value> conv(const NodeProto& node, const std::vector<Value>& in) {
    const Value& x = liveInput(in, 0, node);
    const Shape& s = shapeOfValue(x);
    const Constant& w = parameter(in, 1, node);
    const Constant* b = optional(in, 2) ? &parameter(in, 2, node) : nullptr;
    if (in.size() > 3) refuse(describe(node) + " has too many inputs");
    if (s.size() != 3 || s[0].length || s[1].length) refuse(describe(node) + " is not a one-dimensional convolution of [batch, channels, time]");
    if (!w.isFloat() || w.dims.size() != 3) refuse(describe(node) + " has the weight shape " + shapeText(w.dims) + ", not [out, in, kernel]");
    const int64_t out = w.dims[0], channels = w.dims[1], kernel = w.dims[2];
    if (intAttribute(node, "group", 1) != 1) refuse(describe(node) + " is a grouped convolution");
    if (channels != s[1].size) refuse(describe(node) + " has weights for " + std::to_string(channels) + " input channels, but reads " + std::to_string(s[1].size));
    if (out < 1 || out > kMaxChannels || kernel < 1 || kernel > kMaxChannels || channels > kMaxChannels) {
      refuse(describe(node) + " has the weight shape " + shapeText(w.dims));
    }
    if (b != nullptr && (!b->isFloat() || b->dims != std::vector<int64_t>{out})) refuse(describe(node) + " has a bias of the shape " + shapeText(b->dims));
    // Reads a list attribute that must have one entry in one dimension. A missing one gives the
    // fallback, and a longer one belongs to a convolution over more dimensions.
    const auto single = [&](const char* name, int64_t fallback) {
      const std::vector<int64_t> v = intsAttribute(node, name);
      if (v.empty()) return fallback;
      if (v.size() != 1) refuse(describe(node) + " is not one-dimensional (" + name + ")");
      return v[0];
    };
    if (single("dilations", 1) != 1) refuse(describe(node) + " is dilated");
    if (single("kernel_shape", kernel) != kernel) refuse(describe(node) + " has a kernel_shape that is not its weight's");
    const std::string autoPad = stringAttribute(node, "auto_pad", "NOTSET");
    if (autoPad != "NOTSET") refuse(describe(node) + " uses auto_pad " + autoPad.substr(0, 20));
    const int64_t stride = single("strides", 1);
    std::vector<int64_t> pads = intsAttribute(node, "pads");
    if (pads.empty()) pads = {0, 0};
    if (pads.size() != 2) refuse(describe(node) + " is not one-dimensional (pads)");
    if (stride < 1 || stride > kMaxStride || pads[0] < 0 || pads[1] < 0 || pads[0] > kMaxChannels || pads[1] > kMaxChannels) {
      refuse(describe(node) + " has the stride " + std::to_string(stride) + " and the pads " + shapeText(pads));
    }
    LiveNode n = started(node, "Conv", {x, in[1]});
    if (b != nullptr) n.inputs.push_back(in[2]);
    int64_t steps = 0;
    // The number of output steps over the length axis is not computed here but taken from the
    // facts. From this node on the time axis has a fixed size, which is what lets later operators
    // calculate with it. The facts give one frame count, so a second such convolution is refused.
    if (s[2].length) {
      if (lengthConvSeen_) refuse(describe(node) + " is a second convolution over the input's length");
      lengthConvSeen_ = true;
      n.lengthConv = true;
      steps = facts_.frames;
    } else {
      const int64_t span = s[2].size + pads[0] + pads[1];
      // Without this test a short input would seem to give a step: for span 2, kernel 3 and stride
      // 2, the division -1 / 2 rounds to 0 and the formula returns 1.
      if (span < kernel) refuse(describe(node) + " has a kernel longer than its padded input");
      // One step for the first position and one for each further stride that fits. With size 4,
      // pads 1 and 1, kernel 3 and stride 2, span is 6 and steps is 3 / 2 + 1 = 2.
      steps = (span - kernel) / stride + 1;
    }
    n.ints = {stride, pads[0], pads[1]};
    n.outputs = {Shape{s[0], Dim{out, false}, Dim{steps, false}}};
    return addNode(std::move(n));
  }

  // Accepts a forward LSTM with the default activations and constant weights. The node records
  // only the hidden size, so options that would change the arithmetic, such as clipping, peepholes
  // or coupled gates, are refused instead of being dropped.
  std::vector<Value> lstm(const NodeProto& node, const std::vector<Value>& in) {
    const Value& x = liveInput(in, 0, node);
    const Shape& s = shapeOfValue(x);
    requireConcrete(s, node);
    if (s.size() != 3) refuse(describe(node) + " reads an input of rank " + std::to_string(s.size()) + ", not [time, batch, features]");
    const int64_t hidden = intAttribute(node, "hidden_size", 0);
    if (hidden < 1 || hidden > kMaxChannels) refuse(describe(node) + " has the hidden size " + std::to_string(hidden));
    const std::string direction = stringAttribute(node, "direction", "forward");
    if (direction != "forward") refuse(describe(node) + " is not forward (" + direction.substr(0, 20) + ")");
    if (const AttributeProto* act = attribute(node, "activations")) {
      // The ONNX defaults for one direction. Spelling them out is allowed, since it means the same
      // as leaving them away.
      const std::vector<std::string> expected{"Sigmoid", "Tanh", "Tanh"};
      if (act->type() != AttributeProto::STRINGS ||
          std::vector<std::string>(act->strings().begin(), act->strings().end()) != expected) {
        refuse(describe(node) + " has other activations");
      }
    }
    if (attribute(node, "activation_alpha") || attribute(node, "activation_beta")) refuse(describe(node) + " parametrises its activations");
    if (attribute(node, "clip")) refuse(describe(node) + " clips");
    if (intAttribute(node, "input_forget", 0) != 0 || intAttribute(node, "layout", 0) != 0) {
      refuse(describe(node) + " couples gates or uses another layout");
    }
    if (in.size() > 8) refuse(describe(node) + " has too many inputs");
    // Omitted inputs before a later one show up as absent Values, so presence has to be tested and
    // not just the length of the list.
    if (in.size() > 4 && !in[4].absent()) refuse(describe(node) + " has sequence lengths");
    if (in.size() > 7 && !in[7].absent()) refuse(describe(node) + " has peepholes");
    const int64_t features = s[2].size;
    // The leading 1 is the single direction, and the 4 covers the input, output and forget gates
    // and the cell. The bias has one such set for the input and one for the recurrence, hence 8.
    // With hidden 2 and features 3, the shapes are [1, 8, 3], [1, 8, 2] and [1, 16].
    const std::vector<int64_t> wDims{1, 4 * hidden, features}, rDims{1, 4 * hidden, hidden}, bDims{1, 8 * hidden};
    const Constant& w = parameter(in, 1, node);
    const Constant& r = parameter(in, 2, node);
    if (!w.isFloat() || w.dims != wDims) refuse(describe(node) + " has the input weight shape " + shapeText(w.dims) + ", expected " + shapeText(wDims));
    if (!r.isFloat() || r.dims != rDims) refuse(describe(node) + " has the recurrent weight shape " + shapeText(r.dims) + ", expected " + shapeText(rDims));
    LiveNode n = started(node, "LSTM", {x, in[1], in[2]});
    const Shape state{Dim{1, false}, s[1], Dim{hidden, false}};
    // Fills the places up to 6 even when the node leaves them out, so a reader of the flow finds
    // bias, sequence lengths, hidden state and cell state at fixed positions and tests them for
    // absence.
    for (std::size_t k = 3; k < 7; ++k) n.inputs.push_back(k < in.size() ? in[k] : Value{});
    if (const Constant* bias = optional(in, 3)) {
      if (bias->followsLength || !bias->isFloat() || bias->dims != bDims) refuse(describe(node) + " has the bias shape " + shapeText(bias->dims) + ", expected " + shapeText(bDims));
    } else if (in.size() > 3 && in[3].live()) {
      refuse(describe(node) + " computes its bias");
    }
    // Places 5 and 6 hold the initial hidden and cell state. Each may be omitted or come from the
    // data path with the shape [1, batch, hidden]; a constant one is refused.
    for (std::size_t k = 5; k < 7; ++k) {
      if (k < in.size() && in[k].live() && shapeOfValue(in[k]) != state) {
        refuse(describe(node) + " has an initial state of the shape " + shapeText(shapeOfValue(in[k])) + ", expected " + shapeText(state));
      }
      if (k < in.size() && in[k].constant) refuse(describe(node) + " has a constant initial state");
    }
    n.ints = {hidden};
    // All step outputs, with an axis for the direction after time, followed by the last hidden
    // state and the last cell state.
    n.outputs = {Shape{s[0], Dim{1, false}, s[1], Dim{hidden, false}}, state, state};
    return addNode(std::move(n));
  }

  Specialiser& owner_;
  const Facts& facts_;
  Dataflow flow_;
  // Constants made or restored in this run without a value from the facts. The pointers do not own
  // anything.
  std::set<const Constant*> pure_;
  // Set by the convolution that turns the input's length into a fixed number of frames, so that
  // conv can refuse another one.
  bool lengthConvSeen_ = false;
};

// The cache is keyed by the addresses of nodes and initializers inside model_, so these must not
// move or change while the Specialiser is in use.
Specialiser::Specialiser(const ModelProto& model, Budget budget) : model_(model), budget_(budget) {}

// Each call works on a fresh Run, but the visit and element counters are not reset, so repeated
// calls draw on the same budget. A Refusal thrown on the way passes to the caller, and no partial
// flow is returned.
Dataflow Specialiser::specialise(const Facts& facts) {
  Run run(*this, facts);
  return run.evaluateModel();
}

}  // namespace kestrawl::extensions::onnx::silero
