// Recognition of the Silero VAD graph; see silero_graph.h for what is matched.
//
// The weights are folded, not looked up by name: a small evaluator runs the constant
// sub-expressions the exporter left in the graph (Constant, Slice, Concat, Unsqueeze, Reshape,
// Transpose, Cast, ConstantOfShape, Identity) under ONNX semantics, so the reflection pads and the
// LSTM gate order come out of the graph itself.
#include "silero_graph.h"

#include <onnx/onnx_pb.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <unordered_map>

namespace kestrawl::extensions::onnx::silero {
namespace {

using ::onnx::AttributeProto;
using ::onnx::GraphProto;
using ::onnx::ModelProto;
using ::onnx::NodeProto;
using ::onnx::TensorProto;

// Thrown while matching; becomes the `why` of recogniseSileroNetwork.
struct Refusal : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Throwing lets a mismatch at whatever depth end the whole match without return codes. Being
// marked noreturn, it can also close a value-returning method such as foldNode without a dummy
// return.
[[noreturn]] void refuse(const std::string& why) { throw Refusal(why); }

std::string shapeText(const std::vector<int64_t>& dims) {
  std::string s = "[";
  for (std::size_t i = 0; i < dims.size(); ++i) s += (i ? ", " : "") + std::to_string(dims[i]);
  return s + "]";
}

// A folded constant: float or int64 values in row-major order.
struct Folded {
  // isFloat decides which of `f` and `i` holds the values; the other stays empty. Code that reads
  // a vector directly must look at the flag first, while count() and intAt() do so themselves.
  bool isFloat = false;
  std::vector<int64_t> dims;
  std::vector<float> f;
  std::vector<int64_t> i;
  std::size_t count() const { return isFloat ? f.size() : i.size(); }
  // A float value is truncated toward zero here, so 2.7 reads as 2. This is also how Cast to int64
  // converts.
  int64_t intAt(std::size_t k) const { return isFloat ? static_cast<int64_t>(f[k]) : i[k]; }
};

std::size_t product(const std::vector<int64_t>& dims) {
  // Starting from 1 gives a scalar, whose dims are empty, one element; a zero dimension gives 0.
  // Negative sizes are refused before the cast to std::size_t, which would turn them into huge
  // counts.
  std::size_t n = 1;
  for (const int64_t d : dims) {
    if (d < 0) refuse("a constant has a negative dimension " + shapeText(dims));
    n *= static_cast<std::size_t>(d);
  }
  return n;
}

// Values of `src` at the flat indices `from`, with shape `dims`.
Folded gathered(const Folded& src, std::vector<int64_t> dims, const std::vector<std::size_t>& from) {
  // `from` must hold product(dims) entries, in row-major order of the result. Slice and Transpose
  // meet this by building it with forEachIndex over the same dims that they pass here.
  Folded out;
  out.isFloat = src.isFloat;
  out.dims = std::move(dims);
  for (const std::size_t k : from) {
    if (src.isFloat) {
      out.f.push_back(src.f[k]);
    } else {
      out.i.push_back(src.i[k]);
    }
  }
  return out;
}

std::vector<std::size_t> stridesOf(const std::vector<int64_t>& dims) {
  // Works from the last dimension backwards, each stride being the next one times the next size:
  // [2, 3, 4] gives [12, 4, 1]. Empty dims give an empty result.
  std::vector<std::size_t> s(dims.size(), 1);
  for (std::size_t d = dims.size(); d-- > 1;) s[d - 1] = s[d] * static_cast<std::size_t>(dims[d]);
  return s;
}

// Calls visit(multiIndex) for every index of `dims` in row-major order.
template <typename F>
void forEachIndex(const std::vector<int64_t>& dims, F&& visit) {
  // A zero dimension makes n 0, so visit is never called; empty dims give one call with an empty
  // index, which is how scalars pass through Slice and Transpose.
  const std::size_t n = product(dims);
  std::vector<int64_t> idx(dims.size(), 0);
  for (std::size_t k = 0; k < n; ++k) {
    visit(idx);
    // Counts like an odometer: the last index advances first, and one that reaches its size
    // returns to 0 and carries to the left. For [2, 3] the order is (0,0), (0,1), (0,2), (1,0) and
    // so on. After the final visit everything wraps to 0, but k ends the loop.
    for (std::size_t d = dims.size(); d-- > 0;) {
      if (++idx[d] < dims[d]) break;
      idx[d] = 0;
    }
  }
}

// A tensor's n values, from raw_data (little-endian, as ONNX stores it) or from the typed field.
template <typename T, typename Repeated>
void readValues(const TensorProto& t, const Repeated& typed, std::size_t n, const std::string& what,
                const std::vector<int64_t>& dims, std::vector<T>& values) {
  // The typed field is copied without a length check here; fromTensor compares the count with the
  // shape afterwards. That also catches a tensor with neither raw nor typed values whose shape
  // asks for some.
  if (t.raw_data().empty()) {
    values.assign(typed.begin(), typed.end());
    return;
  }
  // The byte count has to match exactly before the memcpy below, which copies n * sizeof(T) bytes
  // whatever raw_data holds. A float tensor of shape [2, 3] needs 24 bytes.
  if (t.raw_data().size() != n * sizeof(T)) {
    refuse(what + " holds " + std::to_string(t.raw_data().size()) + " bytes, but its shape " + shapeText(dims) +
           " needs " + std::to_string(n * sizeof(T)));
  }
  values.resize(n);
  std::memcpy(values.data(), t.raw_data().data(), n * sizeof(T));
}

Folded fromTensor(const TensorProto& t, const std::string& what) {
  Folded out;
  out.dims.assign(t.dims().begin(), t.dims().end());
  const std::size_t n = product(out.dims);
  // With external data the tensor itself carries no values, so this is tested before the count
  // check could report a misleading "holds 0 values".
  if (t.data_location() == TensorProto::EXTERNAL) refuse(what + " keeps its values in an external file");
  if (t.data_type() == TensorProto::FLOAT) {
    out.isFloat = true;
    readValues(t, t.float_data(), n, what, out.dims, out.f);
  } else if (t.data_type() == TensorProto::INT64) {
    readValues(t, t.int64_data(), n, what, out.dims, out.i);
  } else {
    refuse(what + " has element type " + std::to_string(t.data_type()) + ", not float or int64");
  }
  if (out.count() != n) {
    refuse(what + " holds " + std::to_string(out.count()) + " values, but its shape " +
           shapeText(out.dims) + " needs " + std::to_string(n));
  }
  return out;
}

const AttributeProto* attribute(const NodeProto& node, const char* name) {
  // The returned pointer refers into the node, so it stays valid as long as the parsed model does.
  // Null means the attribute is absent, which callers treat either as the ONNX default or as a
  // reason to refuse.
  for (const AttributeProto& a : node.attribute()) {
    if (a.name() == name) return &a;
  }
  return nullptr;
}

int64_t intAttribute(const NodeProto& node, const char* name, int64_t fallback) {
  const AttributeProto* a = attribute(node, name);
  return a == nullptr ? fallback : a->i();
}

std::vector<int64_t> intsAttribute(const NodeProto& node, const char* name) {
  const AttributeProto* a = attribute(node, name);
  return a == nullptr ? std::vector<int64_t>{} : std::vector<int64_t>(a->ints().begin(), a->ints().end());
}

std::string describe(const NodeProto& node) {
  return node.op_type() + " node " + (node.name().empty() ? "producing \"" + node.output(0) + "\"" : "\"" + node.name() + "\"");
}

// One graph's names: who produces each value, who consumes it. Subgraphs see their parents'.
class Scope {
 public:
  // The maps store pointers into `graph` and the scope keeps a pointer to its parent, so both must
  // outlive it. Nothing from a parent is copied; lookups climb the parent chain instead.
  Scope(const GraphProto& graph, const Scope* parent) : graph_(graph), parent_(parent) {
    for (const TensorProto& t : graph.initializer()) initializers_[t.name()] = &t;
    for (const NodeProto& n : graph.node()) {
      for (const std::string& o : n.output()) {
        // An empty name is how ONNX marks an omitted optional input or output. Indexing it would
        // make unrelated nodes look as if they shared a value.
        if (!o.empty()) producers_[o] = &n;
      }
      for (const std::string& i : n.input()) {
        // A node that reads the same value twice is entered twice, so onlyConsumer counts uses
        // rather than distinct nodes: a Mul(x, x) makes two.
        if (!i.empty()) consumers_[i].push_back(&n);
      }
    }
  }
  const GraphProto& graph() const { return graph_; }

  const NodeProto* producer(const std::string& name) const {
    // Searches from the innermost graph outwards. An initializer met on the way ends the search
    // with null, because it hides a node of the same name further out. Graph inputs are in neither
    // map, so they also end as null.
    for (const Scope* s = this; s != nullptr; s = s->parent_) {
      auto it = s->producers_.find(name);
      if (it != s->producers_.end()) return it->second;
      if (s->initializers_.count(name) != 0) return nullptr;
    }
    return nullptr;
  }
  const TensorProto* initializer(const std::string& name) const {
    for (const Scope* s = this; s != nullptr; s = s->parent_) {
      // Mirrors producer(): a node output at a nearer level, or at the same one, wins over an
      // initializer. The two lookups therefore never both answer for one name.
      if (s->producers_.count(name) != 0) return nullptr;
      auto it = s->initializers_.find(name);
      if (it != s->initializers_.end()) return it->second;
    }
    return nullptr;
  }
  // The consumers of `name` in this graph (not in subgraphs).
  std::vector<const NodeProto*> consumers(const std::string& name) const {
    auto it = consumers_.find(name);
    return it == consumers_.end() ? std::vector<const NodeProto*>{} : it->second;
  }
  const NodeProto& onlyConsumer(const std::string& name, const char* op) const {
    // Used to walk the graph forwards along a chain. Insisting on a single user proves that no
    // other node of this graph reads the intermediate value, so the matched chain can be computed
    // as one piece.
    const auto users = consumers(name);
    if (users.size() != 1 || users[0]->op_type() != op) {
      refuse("\"" + name + "\" should feed exactly one " + op + " node, it feeds " +
             std::to_string(users.size()) + " node(s)" +
             (users.empty() ? "" : " (the first is " + users[0]->op_type() + ")"));
    }
    return *users[0];
  }

  Folded fold(const std::string& name, int depth = 0) const {
    // Each producer crossed adds one to depth. The limit ends the recursion on a malformed graph
    // whose nodes feed each other in a cycle, which would otherwise exhaust the stack.
    if (depth > 64) refuse("the constant \"" + name + "\" is too deeply nested");
    // Initializers end the recursion; other names are evaluated through the node that produces
    // them. Results are not cached, so a constant that is used twice is computed twice.
    if (const TensorProto* t = initializer(name)) return fromTensor(*t, "initializer \"" + name + "\"");
    const NodeProto* node = producer(name);
    if (node == nullptr) refuse("\"" + name + "\" is not a constant of the graph (no Constant node produces it)");
    return foldNode(*node, depth);
  }
  std::optional<Folded> foldOptional(const NodeProto& node, int input, int depth) const {
    // Trailing optional inputs may be missing from the list or present with an empty name; both
    // mean "not given". A given input that is not constant still refuses instead of returning
    // nullopt.
    if (node.input_size() <= input || node.input(input).empty()) return std::nullopt;
    return fold(node.input(input), depth + 1);
  }

 private:
  Folded foldNode(const NodeProto& node, int depth) const {
    const std::string& op = node.op_type();
    // Fetches a required input, folded one level deeper. Operators below call this for what ONNX
    // makes mandatory and foldOptional for the rest.
    const auto in = [&](int k) {
      if (node.input_size() <= k || node.input(k).empty()) refuse(describe(node) + " lacks input " + std::to_string(k));
      return fold(node.input(k), depth + 1);
    };
    if (op == "Constant") {
      // Accepts the tensor form of Constant; a node that uses another form, such as value_float or
      // value_ints, is refused.
      const AttributeProto* v = attribute(node, "value");
      if (v == nullptr || !v->has_t()) refuse(describe(node) + " has no tensor value");
      return fromTensor(v->t(), "constant \"" + node.output(0) + "\"");
    }
    if (op == "Identity") return in(0);
    if (op == "Cast") {
      Folded x = in(0);
      const int64_t to = intAttribute(node, "to", 0);
      Folded out;
      out.dims = x.dims;
      if (to == TensorProto::FLOAT) {
        out.isFloat = true;
        for (std::size_t k = 0; k < x.count(); ++k) out.f.push_back(x.isFloat ? x.f[k] : static_cast<float>(x.i[k]));
      } else if (to == TensorProto::INT64) {
        for (std::size_t k = 0; k < x.count(); ++k) out.i.push_back(x.intAt(k));
      } else {
        refuse(describe(node) + " casts to an unsupported type");
      }
      return out;
    }
    if (op == "ConstantOfShape") {
      Folded shape = in(0);
      Folded value;
      value.isFloat = true;
      // Without a `value` attribute ONNX fills with a float32 zero, so that is the starting point.
      // A given attribute replaces both the number and the element type.
      value.f = {0.0f};
      if (const AttributeProto* v = attribute(node, "value")) value = fromTensor(v->t(), describe(node));
      if (value.count() != 1) refuse(describe(node) + " has a value that is not a single element");
      Folded out;
      out.isFloat = value.isFloat;
      out.dims = shape.i;
      const std::size_t n = product(out.dims);
      // The shape comes from the model, so a few bytes could ask for an enormous fill. The cap of
      // 16,777,216 elements is applied before anything is allocated.
      if (n > (1u << 24)) refuse(describe(node) + " is too large");
      if (out.isFloat) out.f.assign(n, value.f[0]); else out.i.assign(n, value.i[0]);
      return out;
    }
    if (op == "Unsqueeze" || op == "Squeeze") {
      Folded x = in(0);
      std::vector<int64_t> axes = intsAttribute(node, "axes");
      // Older opsets give the axes as an attribute, newer ones as the second input; the input wins
      // when it is there.
      if (auto a = foldOptional(node, 1, depth)) axes = a->i;
      std::vector<int64_t> dims = x.dims;
      if (op == "Unsqueeze") {
        const int64_t rank = static_cast<int64_t>(dims.size() + axes.size());
        for (int64_t& a : axes) a = a < 0 ? a + rank : a;
        // Axes count positions in the result, so negative ones are resolved against the output
        // rank and insertion goes in ascending order, each insert leaving the earlier positions in
        // place. For dims [4, 5] and axes {0, -1} the rank is 4, the axes become {0, 3}, and the
        // dims grow to [1, 4, 5] and then [1, 4, 5, 1].
        std::sort(axes.begin(), axes.end());
        for (const int64_t a : axes) {
          if (a < 0 || a > static_cast<int64_t>(dims.size())) refuse(describe(node) + " has an invalid axis");
          dims.insert(dims.begin() + a, 1);
        }
      } else {
        const int64_t rank = static_cast<int64_t>(dims.size());
        for (int64_t& a : axes) a = a < 0 ? a + rank : a;
        // Descending order, the reverse of Unsqueeze: erasing the highest axis first leaves the
        // lower positions unchanged. Repeated axes are not merged before this loop.
        std::sort(axes.rbegin(), axes.rend());
        for (const int64_t a : axes) {
          if (a < 0 || a >= rank || dims[static_cast<std::size_t>(a)] != 1) refuse(describe(node) + " has an invalid axis");
          dims.erase(dims.begin() + a);
        }
      }
      x.dims = std::move(dims);
      return x;
    }
    if (op == "Reshape") {
      Folded x = in(0);
      Folded shape = in(1);
      std::vector<int64_t> dims = shape.i;
      int64_t known = 1;
      int free = -1;
      for (std::size_t d = 0; d < dims.size(); ++d) {
        // A 0 in the requested shape copies the input's dimension at that position, and a single
        // -1 takes whatever remains. For an input [2, 3, 4] and shape [0, -1], known becomes 2 and
        // the free dimension 24 / 2 = 12.
        if (dims[d] == 0 && d < x.dims.size()) dims[d] = x.dims[d];
        if (dims[d] == -1) {
          if (free >= 0) refuse(describe(node) + " has two free dimensions");
          free = static_cast<int>(d);
        } else {
          known *= dims[d];
        }
      }
      if (free >= 0) dims[static_cast<std::size_t>(free)] = known == 0 ? 0 : static_cast<int64_t>(x.count()) / known;
      // Catches what the division above rounds away: 10 elements into [4, -1] gives [4, 2], whose
      // product is 8, and is refused. Negative sizes other than -1 are refused inside product().
      if (product(dims) != x.count()) refuse(describe(node) + " does not preserve the element count");
      x.dims = std::move(dims);
      return x;
    }
    if (op == "Transpose") {
      Folded x = in(0);
      std::vector<int64_t> perm = intsAttribute(node, "perm");
      const std::size_t rank = x.dims.size();
      // Without `perm`, ONNX reverses the dimensions.
      if (perm.empty()) for (std::size_t d = 0; d < rank; ++d) perm.push_back(static_cast<int64_t>(rank - 1 - d));
      if (perm.size() != rank) refuse(describe(node) + " has a permutation of the wrong rank");
      std::vector<int64_t> dims(rank);
      for (std::size_t d = 0; d < rank; ++d) dims[d] = x.dims[static_cast<std::size_t>(perm[d])];
      const auto srcStrides = stridesOf(x.dims);
      std::vector<std::size_t> from;
      forEachIndex(dims, [&](const std::vector<int64_t>& idx) {
        std::size_t k = 0;
        // Output axis d walks along source axis perm[d], so the output index is multiplied by that
        // axis's source stride. With source dims [2, 3] and perm [1, 0] the strides are [3, 1],
        // and output index (2, 1) reads flat element 2 * 1 + 1 * 3 = 5.
        for (std::size_t d = 0; d < rank; ++d) k += static_cast<std::size_t>(idx[d]) * srcStrides[static_cast<std::size_t>(perm[d])];
        from.push_back(k);
      });
      return gathered(x, dims, from);
    }
    if (op == "Concat") {
      std::vector<Folded> parts;
      for (int k = 0; k < node.input_size(); ++k) parts.push_back(in(k));
      if (parts.empty()) refuse(describe(node) + " has no inputs");
      const int64_t rank = static_cast<int64_t>(parts[0].dims.size());
      int64_t axis = intAttribute(node, "axis", 0);
      axis = axis < 0 ? axis + rank : axis;
      if (axis < 0 || axis >= rank) refuse(describe(node) + " has an invalid axis");
      const auto ax = static_cast<std::size_t>(axis);
      std::vector<int64_t> dims = parts[0].dims;
      // The joined axis starts at zero and sums over the parts, the first one included; the other
      // axes must agree with the first part.
      dims[ax] = 0;
      for (const Folded& p : parts) {
        if (p.dims.size() != dims.size() || p.isFloat != parts[0].isFloat) refuse(describe(node) + " joins mismatched tensors");
        for (std::size_t d = 0; d < dims.size(); ++d) {
          if (d != ax && p.dims[d] != parts[0].dims[d]) refuse(describe(node) + " joins mismatched shapes");
        }
        dims[ax] += p.dims[ax];
      }
      std::size_t outer = 1, inner = 1;
      for (std::size_t d = 0; d < ax; ++d) outer *= static_cast<std::size_t>(dims[d]);
      for (std::size_t d = ax + 1; d < dims.size(); ++d) inner *= static_cast<std::size_t>(dims[d]);
      Folded out;
      out.isFloat = parts[0].isFloat;
      out.dims = dims;
      // Row-major data is joined by interleaving: for each position of the axes before `ax`, one
      // contiguous chunk is taken from each part in turn. Joining [2, 3] and [2, 1] on axis 1 has
      // outer 2 and inner 1, so the output is three values, one value, three values, one value.
      for (std::size_t o = 0; o < outer; ++o) {
        for (const Folded& p : parts) {
          const std::size_t chunk = static_cast<std::size_t>(p.dims[ax]) * inner;
          if (out.isFloat) {
            out.f.insert(out.f.end(), p.f.begin() + static_cast<std::ptrdiff_t>(o * chunk), p.f.begin() + static_cast<std::ptrdiff_t>((o + 1) * chunk));
          } else {
            out.i.insert(out.i.end(), p.i.begin() + static_cast<std::ptrdiff_t>(o * chunk), p.i.begin() + static_cast<std::ptrdiff_t>((o + 1) * chunk));
          }
        }
      }
      return out;
    }
    if (op == "Slice") {
      Folded x = in(0);
      const Folded starts = in(1);
      const Folded ends = in(2);
      const auto axesIn = foldOptional(node, 3, depth);
      const auto stepsIn = foldOptional(node, 4, depth);
      const std::size_t rank = x.dims.size();
      // Axes that no entry names keep these defaults: start 0, step 1 and full length.
      std::vector<int64_t> first(rank, 0), step(rank, 1), dims = x.dims;
      for (std::size_t k = 0; k < starts.count(); ++k) {
        int64_t axis = axesIn ? axesIn->intAt(k) : static_cast<int64_t>(k);
        axis = axis < 0 ? axis + static_cast<int64_t>(rank) : axis;
        if (axis < 0 || axis >= static_cast<int64_t>(rank)) refuse(describe(node) + " has an invalid axis");
        const auto a = static_cast<std::size_t>(axis);
        const int64_t n = x.dims[a];
        const int64_t s = stepsIn ? stepsIn->intAt(k) : 1;
        if (s == 0) refuse(describe(node) + " has a zero step");
        int64_t b = starts.intAt(k), e = ends.intAt(k);
        b = b < 0 ? b + n : b;
        e = e < 0 ? e + n : e;
        if (s > 0) {
          // Clamping handles the "to the end" markers that exporters write as huge numbers. The
          // length is then a division rounded up: from 0 to 10 in steps of 3 gives (10 - 0 + 2) /
          // 3 = 4 elements, namely 0, 3, 6 and 9.
          b = std::clamp<int64_t>(b, 0, n);
          e = std::clamp<int64_t>(e, 0, n);
          dims[a] = e > b ? (e - b + s - 1) / s : 0;
        } else {
          b = std::clamp<int64_t>(b, 0, n - 1);
          // Going backwards, the exclusive end may be -1, meaning "past element 0", so it has a
          // different clamp range from the start. On an axis of 5 with start -1, a hugely negative
          // end and step -2, b is 4 and e is -1, giving (4 + 1 + 2 - 1) / 2 = 3 elements: 4, 2 and
          // 0.
          e = std::clamp<int64_t>(e, -1, n - 1);
          dims[a] = b > e ? (b - e - s - 1) / (-s) : 0;
        }
        first[a] = b;
        step[a] = s;
      }
      const auto srcStrides = stridesOf(x.dims);
      std::vector<std::size_t> from;
      forEachIndex(dims, [&](const std::vector<int64_t>& idx) {
        std::size_t k = 0;
        // The sum inside the cast is made in signed arithmetic because step may be negative. With
        // the clamps above it lands within the axis, so the unsigned conversion loses nothing.
        for (std::size_t d = 0; d < rank; ++d) k += static_cast<std::size_t>(first[d] + idx[d] * step[d]) * srcStrides[d];
        from.push_back(k);
      });
      return gathered(x, dims, from);
    }
    refuse(describe(node) + " is not a constant expression this recogniser folds");
  }

  const GraphProto& graph_;
  const Scope* parent_;
  std::unordered_map<std::string, const NodeProto*> producers_;
  std::unordered_map<std::string, std::vector<const NodeProto*>> consumers_;
  std::unordered_map<std::string, const TensorProto*> initializers_;
};

std::vector<int64_t> shapeOfValue(const ::onnx::ValueInfoProto& v) {
  std::vector<int64_t> dims;
  // A symbolic or unknown dimension becomes -1. Callers have to treat that as "not stated", as the
  // hidden-size check in recognise does.
  for (const auto& d : v.type().tensor_type().shape().dim()) dims.push_back(d.has_dim_value() ? d.dim_value() : -1);
  return dims;
}

void requireDims(const Folded& t, const std::vector<int64_t>& dims, const std::string& what) {
  // The match is exact, rank included, and an int64 tensor fails even with the right shape, since
  // callers go on to read `f` directly.
  if (t.dims != dims || !t.isFloat) {
    refuse(what + " has the shape " + shapeText(t.dims) + (t.isFloat ? "" : " (not float)") + ", expected " + shapeText(dims));
  }
}

// Convolution attributes common to every Conv of the network: 1-D, one group, no dilation.
struct ConvAttributes {
  int64_t kernel = 0, stride = 1, padBegin = 0, padEnd = 0;
};

ConvAttributes convAttributes(const NodeProto& conv, int64_t weightKernel) {
  ConvAttributes a;
  // Reads a list attribute that must have one entry per spatial axis. Missing or empty yields the
  // fallback; two entries would mean a 2-D convolution and are refused.
  const auto one = [&](const char* name, int64_t fallback) {
    const AttributeProto* p = attribute(conv, name);
    if (p == nullptr || p->ints_size() == 0) return fallback;
    if (p->ints_size() != 1) refuse(describe(conv) + " is not one-dimensional (" + name + ")");
    return static_cast<int64_t>(p->ints(0));
  };
  if (intAttribute(conv, "group", 1) != 1) refuse(describe(conv) + " is a grouped convolution");
  if (one("dilations", 1) != 1) refuse(describe(conv) + " is dilated");
  // NOTSET is the mode in which the explicit `pads` apply. Under the others the padding follows
  // from the input length or is zero, and the values read below would not describe the node.
  if (const AttributeProto* p = attribute(conv, "auto_pad"); p != nullptr && p->s() != "NOTSET") {
    refuse(describe(conv) + " uses auto_pad " + p->s());
  }
  a.kernel = one("kernel_shape", weightKernel);
  if (a.kernel != weightKernel) refuse(describe(conv) + " has a kernel_shape that does not match its weight");
  a.stride = one("strides", 1);
  const auto pads = intsAttribute(conv, "pads");
  if (!pads.empty()) {
    // For one spatial axis ONNX stores pads as [begin, end].
    if (pads.size() != 2) refuse(describe(conv) + " is not one-dimensional (pads)");
    a.padBegin = pads[0];
    a.padEnd = pads[1];
  }
  if (a.stride < 1 || a.padBegin < 0 || a.padEnd < 0) refuse(describe(conv) + " has invalid strides or pads");
  return a;
}

void collectLstms(const GraphProto& graph, const Scope& scope, std::vector<std::unique_ptr<Scope>>& scopes,
                  std::vector<std::pair<const NodeProto*, const Scope*>>& out) {
  for (const NodeProto& n : graph.node()) {
    // Pairs the node with the scope it sits in, because its weight names have to be resolved from
    // there outwards.
    if (n.op_type() == "LSTM") out.emplace_back(&n, &scope);
    for (const AttributeProto& a : n.attribute()) {
      if (a.has_g()) {
        // Scopes live behind unique_ptr so that their addresses survive the growth of the vector;
        // `out` and nested scopes keep plain pointers to them. The caller must keep `scopes` alive
        // while it uses `out`.
        scopes.push_back(std::make_unique<Scope>(a.g(), &scope));
        collectLstms(a.g(), *scopes.back(), scopes, out);
      }
    }
  }
}

// The channel range [lo, hi) of `conv` that `name` holds, tracing back through Cast, Identity
// and Slice (slices on other axes must keep everything).
std::pair<int64_t, int64_t> channelRange(const Scope& scope, std::string name, const NodeProto& conv, int64_t channels) {
  int64_t lo = 0, hi = channels;
  std::vector<const NodeProto*> slices;
  // Walks from the squared value back to the convolution, noting slices on the way. The guard
  // bounds the walk if malformed nodes form a loop.
  for (int guard = 0; name != conv.output(0); ++guard) {
    const NodeProto* n = scope.producer(name);
    if (n == nullptr || guard > 16 || (n->op_type() != "Cast" && n->op_type() != "Identity" && n->op_type() != "Slice")) {
      refuse("the magnitude does not read the STFT convolution through slices only");
    }
    if (n->op_type() == "Cast" && intAttribute(*n, "to", 0) != TensorProto::FLOAT) refuse(describe(*n) + " does not cast to float");
    if (n->op_type() == "Slice") slices.push_back(n);
    name = n->input(0);
  }
  // The slices were collected from the end backwards, so they are replayed in reverse to follow
  // the data: each one's indices refer to the result of the one before it.
  for (auto it = slices.rbegin(); it != slices.rend(); ++it) {
    const NodeProto& s = **it;
    const Folded starts = scope.fold(s.input(1));
    const Folded ends = scope.fold(s.input(2));
    const auto axes = scope.foldOptional(s, 3, 0);
    const auto steps = scope.foldOptional(s, 4, 0);
    for (std::size_t k = 0; k < starts.count(); ++k) {
      int64_t axis = axes ? axes->intAt(k) : static_cast<int64_t>(k);
      // The convolution output has rank 3, [batch, channel, time], and the accepted nodes keep
      // that rank, so -2 means the channel axis.
      axis = axis < 0 ? axis + 3 : axis;
      if (steps && steps->intAt(k) != 1) refuse(describe(s) + " has a step other than 1");
      int64_t b = starts.intAt(k), e = ends.intAt(k);
      if (axis == 1) {
        const int64_t n = hi - lo;
        b = std::clamp<int64_t>(b < 0 ? b + n : b, 0, n);
        e = std::clamp<int64_t>(e < 0 ? e + n : e, 0, n);
        // `hi` is set first because both lines need the old `lo`. Indices are relative to the
        // current range: [2, 10) sliced by 1 to 4 becomes [3, 6). The max turns an inverted slice
        // into an empty range.
        hi = lo + std::max(e, b);
        lo = lo + b;
      } else if (b != 0 || e < (std::numeric_limits<int32_t>::max)()) {
        refuse(describe(s) + " cuts the STFT output along axis " + std::to_string(axis));
      }
    }
  }
  return {lo, hi};
}

SileroNetwork recognise(const ModelProto& model) {
  const GraphProto& top = model.graph();
  // The stages below follow the data from the inputs to the probability, and each one starts from
  // a node or size found earlier, so their order matters. A mismatch leaves through refuse().
  Scope scope(top, nullptr);

  // The interface.
  const auto findInput = [&](const char* name) -> const ::onnx::ValueInfoProto* {
    for (const auto& v : top.input()) if (v.name() == name) return &v;
    return nullptr;
  };
  const auto* input = findInput("input");
  const auto* state = findInput("state");
  const auto* sr = findInput("sr");
  if (input == nullptr || state == nullptr || sr == nullptr) refuse("the inputs are not \"input\", \"state\", \"sr\"");
  if (input->type().tensor_type().elem_type() != TensorProto::FLOAT ||
      state->type().tensor_type().elem_type() != TensorProto::FLOAT ||
      sr->type().tensor_type().elem_type() != TensorProto::INT64) {
    refuse("\"input\" and \"state\" must hold float, \"sr\" int64");
  }
  if (shapeOfValue(*input).size() != 2) refuse("\"input\" is not of rank 2");
  const auto stateDims = shapeOfValue(*state);
  // The leading 2 stands for h and c. The hidden size is compared later, once the LSTM has
  // supplied it.
  if (stateDims.size() != 3 || stateDims[0] != 2) refuse("\"state\" is not of shape [2, batch, hidden]");
  bool hasOutput = false, hasStateN = false;
  for (const auto& v : top.output()) {
    hasOutput = hasOutput || v.name() == "output";
    hasStateN = hasStateN || v.name() == "stateN";
  }
  if (!hasOutput || !hasStateN) refuse("the outputs are not \"output\" and \"stateN\"");

  // The If on sr == 16000.
  const GraphProto* branch = nullptr;
  for (const NodeProto& n : top.node()) {
    if (n.op_type() != "If") continue;
    const NodeProto* eq = scope.producer(n.input(0));
    if (eq == nullptr || eq->op_type() != "Equal" || eq->input_size() != 2) continue;
    // Equal is symmetric, so `sr` may be on either side, and the other operand must fold to the
    // rate. If nodes that test something else are passed over.
    const int srSide = eq->input(0) == "sr" ? 0 : (eq->input(1) == "sr" ? 1 : -1);
    if (srSide < 0) continue;
    const Folded rate = scope.fold(eq->input(1 - srSide));
    if (rate.count() != 1 || rate.intAt(0) != 16000) continue;
    const AttributeProto* then = attribute(n, "then_branch");
    if (then == nullptr || !then->has_g()) refuse(describe(n) + " has no then_branch");
    if (branch != nullptr) refuse("the graph branches on sr == 16000 twice");
    branch = &then->g();
  }
  if (branch == nullptr) refuse("no If node branches on sr == 16000");
  // The branch gets the top graph as its parent, so weights stored as top-level initializers are
  // found from inside it.
  Scope b(*branch, &scope);
  SileroNetwork net;

  // Reflection padding of the samples.
  const NodeProto* pad = nullptr;
  for (const NodeProto& n : branch->node()) {
    if (n.op_type() == "Pad" && n.input_size() > 0 && n.input(0) == "input") {
      if (pad != nullptr) refuse("the 16 kHz branch pads \"input\" twice");
      pad = &n;
    }
  }
  if (pad == nullptr) refuse("the 16 kHz branch does not pad \"input\"");
  // A missing mode is refused as well, since the ONNX default is constant padding.
  if (const AttributeProto* mode = attribute(*pad, "mode"); mode == nullptr || mode->s() != "reflect") {
    refuse(describe(*pad) + " does not reflect");
  }
  if (pad->input_size() < 2 || pad->input_size() > 3 || (pad->input_size() == 3 && !pad->input(2).empty())) {
    refuse(describe(*pad) + " has constant values or axes");
  }
  const Folded pads = b.fold(pad->input(1));
  // For a rank-2 input the four values are [batch begin, time begin, batch end, time end]. [0, 0,
  // 0, 64], for instance, gives padLeft 0 and padRight 64.
  if (pads.count() != 4 || pads.intAt(0) != 0 || pads.intAt(2) != 0 || pads.intAt(1) < 0 || pads.intAt(3) < 0) {
    refuse(describe(*pad) + " does not pad only the time axis");
  }
  net.padLeft = pads.intAt(1);
  net.padRight = pads.intAt(3);

  // STFT as a convolution with a fixed basis.
  const NodeProto& unsq = b.onlyConsumer(pad->output(0), "Unsqueeze");
  {
    std::vector<int64_t> axes = intsAttribute(unsq, "axes");
    if (auto a = b.foldOptional(unsq, 1, 0)) axes = a->i;
    // Turns [batch, samples] into [batch, 1, samples], the one-channel input that the convolution
    // with the basis expects.
    if (axes != std::vector<int64_t>{1}) refuse(describe(unsq) + " does not add the channel axis");
  }
  const NodeProto& stft = b.onlyConsumer(unsq.output(0), "Conv");
  if (stft.input_size() > 2 && !stft.input(2).empty()) refuse("the STFT convolution has a bias");
  const Folded basis = b.fold(stft.input(1));
  // The first dimension has to be even because channel k is later paired with channel k + bins to
  // form one magnitude.
  if (basis.dims.size() != 3 || basis.dims[1] != 1 || basis.dims[0] < 2 || basis.dims[0] % 2 != 0 || !basis.isFloat) {
    refuse("the STFT basis has the shape " + shapeText(basis.dims) + ", expected [2 x bins, 1, window]");
  }
  const ConvAttributes stftConv = convAttributes(stft, basis.dims[2]);
  if (stftConv.padBegin != 0 || stftConv.padEnd != 0) refuse("the STFT convolution pads");
  net.bins = basis.dims[0] / 2;
  net.window = basis.dims[2];
  net.hop = stftConv.stride;
  net.basis = basis.f;

  // Magnitude: Sqrt(Add(Pow(re, 2), Pow(im, 2))).
  const NodeProto* sqrtNode = nullptr;
  // The search restarts at the Sqrt and works backwards, because the convolution's output can feed
  // several slices and so cannot be followed with onlyConsumer. channelRange closes the gap by
  // requiring the walk to end at `stft`.
  for (const NodeProto& n : branch->node()) {
    if (n.op_type() == "Sqrt") {
      if (sqrtNode != nullptr) refuse("the 16 kHz branch has two Sqrt nodes");
      sqrtNode = &n;
    }
  }
  if (sqrtNode == nullptr) refuse("the 16 kHz branch computes no magnitude (no Sqrt)");
  const NodeProto* add = b.producer(sqrtNode->input(0));
  if (add == nullptr || add->op_type() != "Add" || add->input_size() != 2) refuse("the magnitude is not the square root of a sum");
  std::vector<std::pair<int64_t, int64_t>> ranges;
  for (int k = 0; k < 2; ++k) {
    const NodeProto* pow = b.producer(add->input(k));
    if (pow == nullptr || pow->op_type() != "Pow") refuse("the magnitude does not add two squares");
    const Folded e = b.fold(pow->input(1));
    if (e.count() != 1 || !e.isFloat || e.f[0] != 2.0f) refuse("the magnitude squares with an exponent other than 2");
    ranges.push_back(channelRange(b, pow->input(0), stft, basis.dims[0]));
  }
  // Sorting makes the order of the two addends irrelevant. With 129 bins the ranges must be
  // exactly [0, 129) and [129, 258); an overlap, a gap or a dropped bin would be a different
  // magnitude.
  std::sort(ranges.begin(), ranges.end());
  if (ranges[0] != std::pair<int64_t, int64_t>{0, net.bins} || ranges[1] != std::pair<int64_t, int64_t>{net.bins, 2 * net.bins}) {
    refuse("the magnitude does not pair channels [0, " + std::to_string(net.bins) + ") with [" +
           std::to_string(net.bins) + ", " + std::to_string(2 * net.bins) + ")");
  }

  // Encoder: Conv + Relu, repeated while the next consumer is a Conv.
  std::string x = sqrtNode->output(0);
  int64_t channels = net.bins;
  std::vector<const NodeProto*> encoderConvs;
  for (;;) {
    const auto users = b.consumers(x);
    // The normal way out of the loop: the last Relu's output is read by something other than a
    // single Conv. `channels` then holds the width that the LSTM input must have.
    if (users.size() != 1 || users[0]->op_type() != "Conv") break;
    const NodeProto& conv = *users[0];
    encoderConvs.push_back(&conv);
    const std::string layer = "encoder layer " + std::to_string(net.encoder.size());
    if (conv.input_size() < 3 || conv.input(2).empty()) refuse(layer + " has no bias");
    const Folded w = b.fold(conv.input(1));
    const Folded bias = b.fold(conv.input(2));
    // Comparing the weight's second dimension with the running channel count ties each layer to
    // the one before it, the first one to the number of bins.
    if (w.dims.size() != 3 || !w.isFloat || w.dims[1] != channels) {
      refuse(layer + " has the weight shape " + shapeText(w.dims) + ", expected [out, " + std::to_string(channels) + ", kernel]");
    }
    requireDims(bias, {w.dims[0]}, layer + "'s bias");
    const ConvAttributes a = convAttributes(conv, w.dims[2]);
    // ConvLayer carries a single pad value for both ends.
    if (a.padBegin != a.padEnd) refuse(layer + " pads asymmetrically");
    ConvLayer l;
    l.inChannels = channels;
    l.outChannels = w.dims[0];
    l.kernel = a.kernel;
    l.stride = a.stride;
    l.pad = a.padBegin;
    l.weight = w.f;
    l.bias = bias.f;
    net.encoder.push_back(std::move(l));
    channels = w.dims[0];
    // Moves on to the activation's output, and refuses if the convolution feeds something besides
    // one Relu.
    x = b.onlyConsumer(conv.output(0), "Relu").output(0);
    // SileroExecutor holds its layers in a fixed array of 16. The test runs after the push, so 16
    // layers pass and a 17th is refused.
    if (net.encoder.size() > 16) refuse("the encoder has more than 16 layers");
  }
  if (net.encoder.empty()) refuse("no encoder convolution follows the magnitude");

  // LSTM: every LSTM node of the branch (one per state shape) must carry the same weights.
  std::vector<std::unique_ptr<Scope>> scopes;
  std::vector<std::pair<const NodeProto*, const Scope*>> lstms;
  collectLstms(*branch, b, scopes, lstms);
  if (lstms.empty()) refuse("the 16 kHz branch has no LSTM");
  for (std::size_t k = 0; k < lstms.size(); ++k) {
    const NodeProto& lstm = *lstms[k].first;
    const Scope& s = *lstms[k].second;
    const int64_t h = intAttribute(lstm, "hidden_size", 0);
    if (h <= 0) refuse(describe(lstm) + " has no hidden_size");
    // Direction and activations may be absent, since the ONNX defaults are forward and Sigmoid,
    // Tanh, Tanh; when written out, they must say the same.
    if (const AttributeProto* d = attribute(lstm, "direction"); d != nullptr && d->s() != "forward") refuse(describe(lstm) + " is not forward");
    if (const AttributeProto* act = attribute(lstm, "activations")) {
      const std::vector<std::string> expected{"Sigmoid", "Tanh", "Tanh"};
      if (std::vector<std::string>(act->strings().begin(), act->strings().end()) != expected) refuse(describe(lstm) + " has other activations");
    }
    if (attribute(lstm, "clip") != nullptr) refuse(describe(lstm) + " clips");
    if (intAttribute(lstm, "input_forget", 0) != 0 || intAttribute(lstm, "layout", 0) != 0) refuse(describe(lstm) + " couples gates or uses another layout");
    // Input 4 is the sequence lengths and input 7 the peephole weights; both must be left out. The
    // size test comes first so that the indexing after it stays in range.
    if (lstm.input_size() < 7 || lstm.input(3).empty() || !lstm.input(4).empty() || lstm.input(5).empty() ||
        lstm.input(6).empty() || (lstm.input_size() > 7 && !lstm.input(7).empty())) {
      refuse(describe(lstm) + " does not have the inputs X, W, R, B, initial_h, initial_c only");
    }
    const Folded w = s.fold(lstm.input(1));
    const Folded r = s.fold(lstm.input(2));
    const Folded bias = s.fold(lstm.input(3));
    // The 4 * h rows are the four gates. The bias has 8 * h values, one set for W and one for R: h
    // = 128 gives 512 rows and 1024 bias values. The leading 1 is the single direction.
    requireDims(w, {1, 4 * h, channels}, "the LSTM input weight");
    requireDims(r, {1, 4 * h, h}, "the LSTM recurrent weight");
    requireDims(bias, {1, 8 * h}, "the LSTM bias");
    if (k == 0) {
      net.hidden = h;
      net.lstmW = w.f;
      net.lstmR = r.f;
      net.lstmB = bias.f;
    } else if (h != net.hidden || w.f != net.lstmW || r.f != net.lstmR || bias.f != net.lstmB) {
      refuse("the LSTM nodes of the 16 kHz branch carry different weights");
    }
  }
  // A symbolic hidden dimension was read as -1 and passes without comparison.
  if (stateDims[2] >= 0 && stateDims[2] != net.hidden) refuse("\"state\" does not match the LSTM's hidden size");

  // Decoder: Relu -> Conv 1x1 (H -> 1) -> Sigmoid, then ReduceMean over time.
  const NodeProto* dec = nullptr;
  for (const NodeProto& n : branch->node()) {
    // Identifies the decoder by elimination: nodes are compared by address with the convolutions
    // already matched, and exactly one must be left over.
    if (n.op_type() != "Conv" || &n == &stft ||
        std::find(encoderConvs.begin(), encoderConvs.end(), &n) != encoderConvs.end()) {
      continue;
    }
    if (dec != nullptr) refuse("the 16 kHz branch has more convolutions than the decoder's");
    dec = &n;
  }
  if (dec == nullptr) refuse("the 16 kHz branch has no decoder convolution");
  const NodeProto* decRelu = b.producer(dec->input(0));
  if (decRelu == nullptr || decRelu->op_type() != "Relu") refuse("the decoder convolution does not read a Relu");
  if (dec->input_size() < 3 || dec->input(2).empty()) refuse("the decoder convolution has no bias");
  const Folded decW = b.fold(dec->input(1));
  const Folded decB = b.fold(dec->input(2));
  // One output channel, the LSTM's hidden size as input and a kernel of 1: a dot product with the
  // hidden state for one time step.
  requireDims(decW, {1, net.hidden, 1}, "the decoder weight");
  requireDims(decB, {1}, "the decoder bias");
  const ConvAttributes decA = convAttributes(*dec, 1);
  if (decA.stride != 1 || decA.padBegin != 0 || decA.padEnd != 0) refuse("the decoder convolution strides or pads");
  // Called for its check alone; the returned node is not needed.
  b.onlyConsumer(dec->output(0), "Sigmoid");
  bool hasMean = false;
  for (const NodeProto& n : branch->node()) hasMean = hasMean || n.op_type() == "ReduceMean";
  if (!hasMean) refuse("the 16 kHz branch does not average the probabilities over time");
  net.decoderWeight = decW.f;
  net.decoderBias = decB.f[0];

  // Sizes the executor relies on.
  if (static_cast<int64_t>(net.basis.size()) != 2 * net.bins * net.window) refuse("the STFT basis is incomplete");
  for (const ConvLayer& l : net.encoder) {
    // Sizes multiply out to the element count: 128 outputs, 129 inputs and a kernel of 3 need
    // 49,536 weights and 128 biases.
    if (static_cast<int64_t>(l.weight.size()) != l.outChannels * l.inChannels * l.kernel ||
        static_cast<int64_t>(l.bias.size()) != l.outChannels) {
      refuse("an encoder layer's weights are incomplete");
    }
  }
  return net;
}

}  // namespace

std::optional<SileroNetwork> recogniseSileroNetwork(const void* data, std::size_t size, std::string& why) {
  // ParseFromArray takes its length as an int, so a larger size is rejected before the cast below
  // could change it.
  if (data == nullptr || size == 0 || size > static_cast<std::size_t>((std::numeric_limits<int>::max)())) {
    why = "no model bytes";
    return std::nullopt;
  }
  // The scopes and node pointers used while matching refer into this local model, so none of them
  // may be kept in the returned network.
  ModelProto model;
  if (!model.ParseFromArray(data, static_cast<int>(size))) {
    why = "the bytes are not an ONNX model";
    return std::nullopt;
  }
  try {
    return recognise(model);
  } catch (const Refusal& e) {
    why = e.what();
  } catch (const std::exception& e) {
    why = std::string("the graph could not be read: ") + e.what();
  }
  return std::nullopt;
}

}  // namespace kestrawl::extensions::onnx::silero
