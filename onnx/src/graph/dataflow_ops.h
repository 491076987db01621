// The specialiser's operators: one rule per ONNX operator it knows, looked up by op type.
//
// Main idea: the specialiser (dataflow.h) walks the graph and, for each node, asks the rule of its
// operator for one of two things. When every input is a folded constant and the operator folds,
// `fold` computes the output under ONNX semantics (opset 13 to 18 forms). Otherwise the node is on
// the data path and `live` checks its attributes and parameters against the shapes it reads,
// infers its output shapes and adds it to the data path (or passes a value on, for an identity,
// or folds what the shapes alone decide, for Shape and Size). An operator without a `fold` never
// folds; one without a `live` is refused on the data path. If is not here: it is control flow,
// evaluated by the specialiser itself.
//
// Contracts: a rule refuses (Refusal) with the node's description and what was wrong, and never
// allocates for a tensor before it has checked the element count against `limit`. The walk's
// budget (node visits, folded elements) is the specialiser's, not the rules'.
//
// Threads: the table is immutable; a DataPath belongs to the one thread that specialises.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dataflow.h"

namespace kestrawl::extensions::onnx::silero {

// The data path one specialisation builds, as the rules see it.
class DataPath {
 public:
  explicit DataPath(int64_t frames) : frames_(frames) {}
  virtual ~DataPath() = default;
  DataPath(const DataPath&) = delete;
  DataPath& operator=(const DataPath&) = delete;

  // Adds `n`; its outputs as values, in order.
  std::vector<Value> add(LiveNode n);
  const Shape& shapeOf(const Value& live) const {
    return flow_.nodes[static_cast<std::size_t>(live.node)].outputs[static_cast<std::size_t>(live.output)];
  }
  // A view of `x` (a reshape: the same values in another shape) made by `node`.
  std::vector<Value> view(const ::onnx::NodeProto& node, const Value& x, Shape shape);

  // The time steps the convolution over the input's length gives (Facts::frames).
  int64_t frames() const { return frames_; }
  // Claims the one convolution over the input's length: false when another already has.
  bool claimLengthConv() { return !std::exchange(lengthConvSeen_, true); }

  // A constant decided by the data path's shapes (Shape, Size of a live tensor): charged to the
  // budget, and never shared with another specialisation.
  virtual Value shapeConstant(Constant c, const std::string& what) = 0;

 protected:
  Dataflow flow_;

 private:
  int64_t frames_;
  bool lengthConvSeen_ = false;
};

// The outputs of a node whose inputs are all constants; `limit` bounds the elements of each.
using FoldFn = Constant (*)(const ::onnx::NodeProto& node, const std::vector<Value>& in, std::size_t limit);
// The outputs of a node on the data path.
using LiveFn = std::vector<Value> (*)(DataPath& path, const ::onnx::NodeProto& node, const std::vector<Value>& in);

struct OpRule {
  std::string_view op;  // the ONNX op type
  FoldFn fold;          // null: never folded
  LiveFn live;          // null: refused on the data path
};

// The rule for `op`, or null for an operator the specialiser does not know.
const OpRule* findOpRule(std::string_view op);

}  // namespace kestrawl::extensions::onnx::silero
