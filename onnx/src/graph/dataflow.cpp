// The specialiser: the walk over the graph (inputs, initializers, nodes in order, If inlined), the
// budget it keeps, and the reading of tensors; each operator's folding and shape inference is a
// rule of its own (dataflow_ops.h). See dataflow.h.
#include "dataflow.h"

#include <onnx/onnx_pb.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <set>
#include <utility>

#include "dataflow_ops.h"
#include "node_attributes.h"

namespace kestrawl::extensions::onnx::silero {

using ::onnx::AttributeProto;
using ::onnx::GraphProto;
using ::onnx::ModelProto;
using ::onnx::NodeProto;
using ::onnx::TensorProto;

// readValues copies raw_data with memcpy and swaps no bytes, so a big-endian build must fail here.
static_assert(std::endian::native == std::endian::little, "ONNX raw data is little-endian");

// Does not return, so code after a failed check may rely on the condition having held.
void refuse(const std::string& why) { throw Refusal(why); }

std::string shapeText(const std::vector<int64_t>& dims) {
  std::string s = "[";
  for (std::size_t i = 0; i < dims.size(); ++i) s += (i ? ", " : "") + std::to_string(dims[i]);
  return s + "]";
}

std::string shapeText(const Shape& shape) {
  std::string s = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    s += i ? ", " : "";
    s += shape[i].length ? std::string("length") : std::to_string(shape[i].size);
  }
  return s + "]";
}

// The limit is tested after each factor. With a limit of 1000, [50, 30] gives 50, then 1500, and
// is refused; [2000, 0] is refused before its zero is reached, while [0, 2000] counts 0. No
// dimensions count as 1, a scalar.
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

// Returns 0 as soon as one dimension follows the input's length, so 0 means either an unknown
// count or an empty tensor. An empty shape gives 1.
std::size_t elementCount(const Shape& shape) {
  std::size_t n = 1;
  for (const Dim& d : shape) {
    if (d.length) return 0;
    n *= static_cast<std::size_t>(d.size);  // sizes are bounded where shapes are made
  }
  return n;
}

// Kinds other than Float are read from i. A Float 3.0 gives 3, and 2.5 is refused; the range test
// is written negated so that NaN fails it as well. A k past the end makes at() throw
// std::out_of_range, not a Refusal.
int64_t Constant::intAt(std::size_t k) const {
  if (kind != Kind::Float) return i.at(k);
  const float v = f.at(k);
  // Outside this range the conversion would be undefined; no index or size is that large.
  if (!(v >= -9.0e15f && v <= 9.0e15f) || std::trunc(v) != v) {
    refuse("the float value " + std::to_string(v) + " is used where an integer is needed");
  }
  return static_cast<int64_t>(v);
}

namespace {

// Fills values with exactly n elements from whichever form the tensor uses. rawElementSize is the
// width of one element in raw_data, which may be less than sizeof(T): INT32 comes with 4 and BOOL
// with 1, both into int64_t. An empty tensor takes the typed path.
template <typename T, typename Repeated>
void readValues(const TensorProto& t, const Repeated& typed, std::size_t n, const std::string& what,
                std::vector<T>& values, std::size_t rawElementSize) {
  if (!t.raw_data().empty()) {
    if (typed.size() != 0) refuse(what + " holds its values twice (raw and typed)");
    std::size_t bytes = 0;
    // The byte count must match exactly: a shape of [3] with 4-byte elements needs 12. Without
    // this the copies below could read past the end of raw_data.
    if (__builtin_mul_overflow(n, rawElementSize, &bytes) || t.raw_data().size() != bytes) {
      refuse(what + " holds " + std::to_string(t.raw_data().size()) + " bytes, but its shape " +
             shapeText(std::vector<int64_t>(t.dims().begin(), t.dims().end())) + " needs " + std::to_string(n) +
             " values of " + std::to_string(rawElementSize) + " bytes");
    }
    values.resize(n);
    const char* raw = t.raw_data().data();
    if (rawElementSize == sizeof(T)) {
      if (n > 0) std::memcpy(values.data(), raw, n * sizeof(T));
      return;
    }
    for (std::size_t k = 0; k < n; ++k) {
      if (rawElementSize == 4) {  // int32 into int64
        int32_t v = 0;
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
  values.assign(typed.begin(), typed.end());
}

}  // namespace

// Accepts only values held in the message itself. The limit is applied through checkedCount before
// readValues allocates, so a huge declared shape costs no memory.
Constant readTensor(const TensorProto& t, std::size_t limit, const std::string& what) {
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
      out.kind = Constant::Kind::Int64;
      readValues(t, t.int32_data(), n, what, out.i, 4);
      break;
    case TensorProto::BOOL:
      out.kind = Constant::Kind::Bool;
      readValues(t, t.int32_data(), n, what, out.i, 1);
      // Typed bools come as int32 values, so a 2 becomes 1 here. The raw path has already reduced
      // them to 0 and 1.
      for (int64_t& v : out.i) v = v != 0;
      break;
    default:
      refuse(what + " has the element type " + std::to_string(t.data_type()) + ", not float, int64, int32 or bool");
  }
  return out;
}

// One specialisation: the walk over the graph under one set of Facts, building the data path.
// Constants folded from pure inputs (initializers and what follows from them alone) are cached
// in the owner and shared by later specialisations; those that depend on a fact are not.
class Specialiser::Run final : public DataPath {
 public:
  Run(Specialiser& owner, const Facts& facts) : DataPath(facts.frames), owner_(owner), facts_(facts) {}

  // Inputs enter the scope before any node can read them, and outputs are looked up once the nodes
  // have run. An output may name an input or an initializer directly, since all share the scope.
  // flow_ is moved out, so a Run serves for one call.
  Dataflow evaluateModel() {
    const GraphProto& graph = owner_.model_.graph();
    Scope scope{nullptr, {}};
    declareInputs(graph, scope);
    evaluateNodes(graph, scope, 0);
    for (const auto& output : graph.output()) {
      const Value* v = scope.find(output.name());
      if (v == nullptr) refuse("the graph output \"" + output.name() + "\" is produced by no node");
      if (flow_.outputs.count(output.name()) != 0) refuse("the graph has two outputs named \"" + output.name() + "\"");
      flow_.outputs[output.name()] = *v;
    }
    return std::move(flow_);
  }

  // Not pure: a shape may rest on this run's facts, so it must not reach the owner's cache.
  Value shapeConstant(Constant c, const std::string& what) override { return make(std::move(c), false, what); }

 private:
  // The names of one graph, linked to those of the enclosing graph. find walks outward, so a
  // branch sees outer values, and its own names hide equal outer ones. The parent must outlive the
  // scope.
  struct Scope {
    const Scope* parent;
    std::unordered_map<std::string, Value> values;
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
    // The counter lives in the owner and specialise does not reset it, so the budget covers its
    // runs together. A budget of 100 admits 100 visits and refuses the next.
    if (++owner_.visits_ > owner_.budget_.nodeVisits) {
      refuse("the graph needs more than " + std::to_string(owner_.budget_.nodeVisits) +
             " node evaluations to analyse (at " + describe(node) + ")");
    }
  }
  // Wraps a constant and charges its elements to the owner's running total, which spans runs.
  // Checking the single tensor first bounds what one call can add. Constants taken from the
  // owner's cache do not pass here again, so they are charged once.
  Value make(Constant c, bool pure, const std::string& what) {
    if (c.count() > owner_.budget_.tensorElements) refuse(what + " is too large to fold");
    owner_.elements_ += c.count();
    if (owner_.elements_ > owner_.budget_.elements) {
      refuse("folding the graph's constants needs more than the " + std::to_string(owner_.budget_.elements) +
             " values this file's size allows (at " + what + ")");
    }
    Value v;
    v.constant = std::make_shared<const Constant>(std::move(c));
    // Purity is recorded by address. The callers then store the same pointer in the owner's cache,
    // so the address cannot be reused for another constant during the run.
    if (pure) pure_.insert(v.constant.get());
    return v;
  }
  bool isPure(const Value& v) const { return v.constant && pure_.count(v.constant.get()) != 0; }

  // --- graph inputs ---

  void declareInputs(const GraphProto& graph, Scope& scope) {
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
      if (auto it = facts_.integers.find(name); it != facts_.integers.end()) {
        scope.values[name] = declaredInteger(name, type.tensor_type(), it->second);
      } else if (auto shape = facts_.shapes.find(name); shape != facts_.shapes.end()) {
        scope.values[name] = declaredSignal(name, type.tensor_type(), shape->second);
      } else {
        refuse("the graph has an input \"" + name + "\" besides those it is analysed for");
      }
    }
    // The loop above rejects inputs without a fact; these two reject facts without an input, such
    // as a misspelt name.
    for (const auto& [name, value] : facts_.integers) {
      if (!seen.count(name)) refuse("the graph has no input \"" + name + "\"");
    }
    for (const auto& [name, shape] : facts_.shapes) {
      if (!seen.count(name)) refuse("the graph has no input \"" + name + "\"");
    }
  }

  // The declared dimensions of a graph input, -1 for one without a value.
  static std::vector<int64_t> declaredDims(const ::onnx::TypeProto_Tensor& type) {
    std::vector<int64_t> declared;
    for (const auto& d : type.shape().dim()) declared.push_back(d.has_dim_value() ? d.dim_value() : -1);
    return declared;
  }

  // An input fixed to `value`: a constant, though not a pure one (it is this run's fact).
  Value declaredInteger(const std::string& name, const ::onnx::TypeProto_Tensor& type, int64_t value) {
    const std::vector<int64_t> declared = declaredDims(type);
    if (type.elem_type() != TensorProto::INT64) refuse("the graph input \"" + name + "\" is not int64");
    // Admitted are no shape, a scalar, [1], and one dimension without a value; [2] and [1, 1] are
    // refused.
    if (type.has_shape() && !(declared.empty() || (declared.size() == 1 && (declared[0] == 1 || declared[0] < 0)))) {
      refuse("the graph input \"" + name + "\" has the shape " + shapeText(declared) + ", not a single value");
    }
    Constant c;
    c.kind = Constant::Kind::Int64;
    if (!declared.empty()) c.dims = {1};
    c.i = {value};
    return make(std::move(c), false, "the input \"" + name + "\"");
  }

  // A live float input of the shape `shape`, which its declaration must admit.
  Value declaredSignal(const std::string& name, const ::onnx::TypeProto_Tensor& type, const Shape& shape) {
    const std::vector<int64_t> declared = declaredDims(type);
    if (type.elem_type() != TensorProto::FLOAT) refuse("the graph input \"" + name + "\" is not float");
    if (!type.has_shape() || declared.size() != shape.size()) {
      refuse("the graph input \"" + name + "\" is not of rank " + std::to_string(shape.size()));
    }
    for (std::size_t d = 0; d < declared.size(); ++d) {
      const Dim& want = shape[d];
      // Dimensions without a value admit anything. For a wanted [1, length], a declared [1, -1]
      // passes, but [1, 512] is refused, because a fixed size cannot follow the length.
      if (declared[d] >= 0 && (want.length || declared[d] != want.size)) {
        refuse("the graph input \"" + name + "\" has the shape " + shapeText(declared) + ", which does not admit " +
               shapeText(shape));
      }
    }
    LiveNode in;
    in.op = "Input";
    in.name = name;
    in.text = name;
    in.outputs = {shape};
    return add(std::move(in))[0];
  }

  // --- graphs ---

  void evaluateNodes(const GraphProto& graph, Scope& scope, int depth) {
    // Initializers come first, since nodes may read them. Nodes then run in file order without
    // sorting, and inputsOf refuses a name not yet defined.
    defineInitializers(graph, scope);
    for (const NodeProto& node : graph.node()) {
      visit(node);
      if (!node.domain().empty() && node.domain() != "ai.onnx") {
        refuse(describe(node) + " is of the domain \"" + node.domain().substr(0, 40) + "\"");
      }
      std::vector<Value> outputs = evaluate(node, inputsOf(node, scope), scope, depth);
      // A rule may give more outputs than the node names, but not fewer. The check also keeps the
      // index below in range.
      if (outputs.size() < static_cast<std::size_t>(node.output_size())) {
        refuse(describe(node) + " has more outputs than its operator gives");
      }
      for (int k = 0; k < node.output_size(); ++k) {
        // An empty name marks an omitted output; defining it would make a second omitted one look
        // like a duplicate.
        if (!node.output(k).empty())
          define(scope, node.output(k), outputs[static_cast<std::size_t>(k)], describe(node));
      }
    }
  }

  // Initializers are read once per Specialiser and shared by every run.
  void defineInitializers(const GraphProto& graph, Scope& scope) {
    for (const TensorProto& t : graph.initializer()) {
      // operator[] creates an empty entry, which stays empty if readTensor refuses, so empty means
      // not yet read. The key is the tensor's address, so the graph must not change while the
      // Specialiser is in use.
      auto& cached = owner_.pure_[&t];
      if (cached.empty()) {
        Value v = make(readTensor(t, owner_.budget_.tensorElements, "the initializer \"" + t.name() + "\""), true,
                       "the initializer \"" + t.name() + "\"");
        cached.push_back(v.constant);
      }
      Value v;
      v.constant = cached[0];
      // make marks the constant pure only in the run that read it. pure_ starts empty in each run,
      // so a cached constant must be marked again, or nodes fed by it would no longer count as
      // pure.
      pure_.insert(v.constant.get());
      define(scope, t.name(), v, "an initializer");
    }
  }

  // The values `node` reads, an empty name giving an absent value.
  static std::vector<Value> inputsOf(const NodeProto& node, const Scope& scope) {
    std::vector<Value> inputs;
    for (const std::string& name : node.input()) {
      if (name.empty()) {
        // An omitted optional input still takes its place: for the inputs x, empty, y, the rule
        // finds y at index 2.
        inputs.emplace_back();
        continue;
      }
      const Value* v = scope.find(name);
      if (v == nullptr)
        refuse(describe(node) + " reads \"" + name.substr(0, 120) + "\", which no earlier node produces");
      inputs.push_back(*v);
    }
    return inputs;
  }

  // Checks this scope alone, so a branch may reuse an outer name, while two definitions in one
  // graph are refused.
  void define(Scope& scope, const std::string& name, const Value& v, const std::string& by) {
    if (!scope.values.emplace(name, v).second) refuse(by + " defines \"" + name.substr(0, 120) + "\" a second time");
  }

  std::vector<Value> evaluateBranch(const NodeProto& node, const GraphProto& graph, const Scope& parent, int depth) {
    // Tested before recursing, so it also bounds the stack. With a budget of 2, branches run at
    // depths 1 and 2, and one nested inside depth 2 is refused.
    if (depth + 1 > owner_.budget_.depth) refuse(describe(node) + " nests subgraphs too deeply");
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

  std::vector<Value> evaluate(const NodeProto& node, const std::vector<Value>& in, const Scope& scope, int depth) {
    // If is handled apart because it needs the scope and depth, which rules are not given.
    if (node.op_type() == "If") return evaluateIf(node, in, scope, depth);
    const OpRule* rule = findOpRule(node.op_type());
    // A node without inputs meets this test as well, so one that only produces a constant can be
    // folded. A node of constants whose rule has no fold goes on to the live rule.
    const bool allConstant = std::none_of(in.begin(), in.end(), [](const Value& v) { return v.live(); });
    if (allConstant && rule != nullptr && rule->fold != nullptr) return folded(*rule, node, in);
    if (rule == nullptr || rule->live == nullptr) {
      refuse(describe(node) + " is on the data path, and it is not an operator the executor computes");
    }
    return rule->live(*this, node, in);
  }

  // The branch an If takes, inlined: its condition must be folded, and not from the input's length.
  std::vector<Value> evaluateIf(const NodeProto& node, const std::vector<Value>& in, const Scope& scope, int depth) {
    if (in.size() != 1 || !in[0].constant) refuse(describe(node) + " branches on a value that is not a constant");
    const Constant& c = *in[0].constant;
    // Choosing a branch by such a value would make the structure of the data path depend on the
    // input's length.
    if (c.followsLength) refuse(describe(node) + " branches on the length of the input");
    if (c.count() != 1) refuse(describe(node) + " branches on a tensor of " + std::to_string(c.count()) + " values");
    // Int64 and Bool conditions both lie in i. Only the branch taken is evaluated, so an operator
    // without a rule in the other one causes no refusal.
    const bool taken = c.isFloat() ? c.f[0] != 0.0f : c.i[0] != 0;
    const AttributeProto* branch = attribute(node, taken ? "then_branch" : "else_branch");
    if (branch == nullptr || branch->type() != AttributeProto::GRAPH) refuse(describe(node) + " lacks a branch");
    return evaluateBranch(node, branch->g(), scope, depth);
  }

  // A node of constants folded by its rule; cached in the owner when every input is pure. The
  // output follows the input's length when an input does.
  std::vector<Value> folded(const OpRule& rule, const NodeProto& node, const std::vector<Value>& in) {
    // Absent inputs hold no constant and leave pure as it is. One impure constant keeps the result
    // out of the owner's cache, where it would carry this run's facts into later runs.
    bool pure = true, lengthy = false;
    for (const Value& v : in) {
      if (v.constant && !isPure(v)) pure = false;
      lengthy = lengthy || (v.constant && v.constant->followsLength);
    }
    if (pure) {
      // Looked up before folding, so a later run neither repeats the work nor pays for its
      // elements again.
      auto it = owner_.pure_.find(&node);
      if (it != owner_.pure_.end()) return restored(it->second);
    }
    Constant c = rule.fold(node, in, owner_.budget_.tensorElements);
    // The rule may set the flag itself, so it is combined, not overwritten.
    c.followsLength = c.followsLength || lengthy;
    std::vector<Value> out{make(std::move(c), pure, describe(node))};
    if (pure) owner_.pure_[&node] = {out[0].constant};
    return out;
  }

  // Marks cached constants pure for this run, as defineInitializers does; make is bypassed, so
  // nothing is charged.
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

  // Both are references, so owner and facts must outlive the run, which specialise keeps as a
  // local. The owner carries the cache and counters from run to run; pure_ belongs to this run
  // alone.
  Specialiser& owner_;
  const Facts& facts_;
  std::set<const Constant*> pure_;
};

Specialiser::Specialiser(const ModelProto& model, Budget budget) : model_(model), budget_(budget) {}

// Each call walks the graph with a fresh Run. A Refusal passes to the caller, but the constants
// cached and the budget spent up to then stay with the Specialiser.
Dataflow Specialiser::specialise(const Facts& facts) {
  Run run(*this, facts);
  return run.evaluateModel();
}

}  // namespace kestrawl::extensions::onnx::silero
