// Dataflow: an ONNX graph specialised for known inputs, every field read as hostile.
//
// Main idea: the graph is evaluated once for one set of facts about its inputs: the value of an
// integer input (the sample rate), the shape of the float inputs, with one dimension standing for
// the input's length, and the number of time steps the first convolution over that length gives.
// Everything that then follows from constants alone is folded (weights, pads, the conditions of
// If nodes, shapes read with Shape), the branch each If takes is inlined, and what remains is the
// data path: a small graph of live nodes from the graph inputs to the graph outputs, each with
// its attributes checked and its output shapes inferred. A recogniser then matches that data
// path part by part (silero_graph.cpp); anything the specialiser does not understand is refused
// with the reason, never guessed. Each operator the specialiser knows is one rule, its folding
// beside its shape inference (dataflow_ops.h).
//
// The input's length is never a number here: a dimension that follows it stays symbolic, and a
// value computed from it (Shape of such a tensor) is marked as depending on the length, so a
// graph that branches on the input's length, or reshapes by it, is refused. The one convolution
// that reads the length-dependent signal produces `frames` time steps, the specialisation's
// parameter; every shape after it is concrete.
//
// Hostile input: every size is checked before it is used (products in 64 bits with overflow
// checks, element counts against the bytes really present), every attribute against the shapes
// it applies to; nodes are evaluated once each, in the graph's own (topological) order, so a
// chain that uses a value many times costs what its length costs; a budget bounds the node
// visits, the subgraph depth and the elements folded constants may hold, whatever the file
// claims. Nothing is allocated for a tensor before the data that fills it has been seen.
//
// Threads: a Specialiser belongs to one thread; the ModelProto it reads must not change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace onnx {
class GraphProto;
class ModelProto;
class NodeProto;
class TensorProto;
class AttributeProto;
}  // namespace onnx

namespace kestrawl::extensions::onnx::silero {

// Why a graph is not what the reader or a recogniser can prove; the message says what and where.
struct Refusal : std::runtime_error {
  using std::runtime_error::runtime_error;
};
[[noreturn]] void refuse(const std::string& why);

std::string shapeText(const std::vector<int64_t>& dims);
// The product of `dims` (all checked non-negative); a Refusal naming `what` on overflow past
// `limit`.
std::size_t checkedCount(const std::vector<int64_t>& dims, std::size_t limit, const std::string& what);

// A folded tensor: float, int64 or bool values (bools as 0/1), row-major.
struct Constant {
  enum class Kind { Float, Int64, Bool };
  Kind kind = Kind::Float;
  std::vector<int64_t> dims;
  std::vector<float> f;        // Kind::Float
  std::vector<int64_t> i;      // Kind::Int64 and Kind::Bool
  bool followsLength = false;  // computed from the shape of a tensor whose length follows the input's

  std::size_t count() const { return kind == Kind::Float ? f.size() : i.size(); }
  bool isFloat() const { return kind == Kind::Float; }
  int64_t intAt(std::size_t k) const;  // an integer view (Refusal for a float that is not one)
};
using ConstantPtr = std::shared_ptr<const Constant>;

// The values of a TensorProto, checked against its dims, with `limit` elements at most.
Constant readTensor(const ::onnx::TensorProto& tensor, std::size_t limit, const std::string& what);

// One dimension of a live tensor: a size, or the input's length (whatever it is).
struct Dim {
  int64_t size = 0;
  bool length = false;
  bool operator==(const Dim&) const = default;
};
using Shape = std::vector<Dim>;
std::string shapeText(const Shape& shape);
std::size_t elementCount(const Shape& shape);  // 0 when a dimension is the length

// A value in the specialised graph: a folded constant, a live node's output, or nothing (an
// optional input left empty).
struct Value {
  ConstantPtr constant;
  int node = -1;
  int output = 0;
  bool live() const { return node >= 0; }
  bool absent() const { return !constant && node < 0; }
};

// A node of the data path. Its inputs may be live or constant; `attributes` of the ONNX node are
// read through `proto`, already checked for what `op` relies on.
struct LiveNode {
  std::string op;                            // the ONNX op type, or "Input" for a graph input, "View" for a reshape
  std::string name;                          // for messages
  const ::onnx::NodeProto* proto = nullptr;  // null for inputs and views
  std::vector<Value> inputs;
  std::vector<Shape> outputs;
  // Per op, what the specialiser checked and the matchers read.
  std::vector<int64_t> ints;  // Conv: {stride, padBegin, padEnd}; Pad: pads; Gather: {axis, index};
                              // Concat, ReduceMean: axis/axes; Slice: {axis, start, end, step}...
  std::string text;           // Pad: mode; Input: the graph input's name
  bool lengthConv = false;    // the convolution over the length-dependent signal
};

// What is known of the graph's inputs for one specialisation.
struct Facts {
  std::map<std::string, int64_t> integers;  // inputs fixed to a value (int64, rank 0 or [1])
  std::map<std::string, Shape> shapes;      // live float inputs and their shapes
  int64_t frames = 1;                       // time steps of the convolution over the length
};

struct Budget {
  std::size_t nodeVisits = 200000;        // node evaluations, subgraphs included, over all runs
  std::size_t elements = 0;               // values folded constants may hold, over all runs
  std::size_t tensorElements = 1u << 24;  // one tensor at the most
  int depth = 8;                          // nested subgraphs
};

struct Dataflow {
  std::vector<LiveNode> nodes;
  std::map<std::string, Value> outputs;  // the graph's outputs by name
  const LiveNode& node(const Value& v) const { return nodes.at(static_cast<std::size_t>(v.node)); }
};

// Evaluates a model's main graph under Facts. One Specialiser serves several specialisations
// of the same model: constants that do not depend on the facts are folded once and shared.
class Specialiser {
 public:
  Specialiser(const ::onnx::ModelProto& model, Budget budget);
  Dataflow specialise(const Facts& facts);

 private:
  class Run;
  const ::onnx::ModelProto& model_;
  Budget budget_;
  std::size_t visits_ = 0;
  std::size_t elements_ = 0;
  // Folded outputs of nodes (and initializers) whose values follow from constants alone.
  std::unordered_map<const void*, std::vector<ConstantPtr>> pure_;
};

}  // namespace kestrawl::extensions::onnx::silero
