// Reading one ONNX node's attributes and axes. See node_attributes.h.
#include "node_attributes.h"

#include <onnx/onnx_pb.h>

#include <algorithm>

#include "dataflow.h"

namespace kestrawl::extensions::onnx::silero {

using ::onnx::AttributeProto;
using ::onnx::NodeProto;

// An unnamed node, which ONNX allows, is shown by its first output's name instead. The cuts count
// bytes: a 130-byte name becomes its first 120 and "...".
std::string describe(const NodeProto& node) {
  std::string name = node.name();
  if (name.empty() && node.output_size() > 0) name = node.output(0);
  if (name.size() > 120) name = name.substr(0, 120) + "...";
  return node.op_type().substr(0, 40) + " node \"" + name + "\"";
}

// The scan runs on after a match, since stopping there would let a second attribute of that name
// pass unseen. The pointer leads into `node` and lasts only as long as it does.
const AttributeProto* attribute(const NodeProto& node, const char* name) {
  const AttributeProto* found = nullptr;
  for (const AttributeProto& a : node.attribute()) {
    if (a.name() != name) continue;
    if (found != nullptr) refuse(describe(node) + " has the attribute " + name + " twice");
    found = &a;
  }
  return found;
}

int64_t intAttribute(const NodeProto& node, const char* name, int64_t fallback) {
  const AttributeProto* a = attribute(node, name);
  if (a == nullptr) return fallback;
  if (a->type() != AttributeProto::INT) refuse(describe(node) + ": its attribute " + name + " is not an integer");
  return a->i();
}

// An absent attribute and an empty list give the same result, so a caller that must tell them
// apart has to ask `attribute`. The length is checked before anything is copied.
std::vector<int64_t> intsAttribute(const NodeProto& node, const char* name) {
  const AttributeProto* a = attribute(node, name);
  if (a == nullptr) return {};
  if (a->type() != AttributeProto::INTS)
    refuse(describe(node) + ": its attribute " + name + " is not a list of integers");
  if (a->ints_size() > 64) refuse(describe(node) + ": its attribute " + name + " is too long");
  return {a->ints().begin(), a->ints().end()};
}

std::string stringAttribute(const NodeProto& node, const char* name, const std::string& fallback) {
  const AttributeProto* a = attribute(node, name);
  if (a == nullptr) return fallback;
  if (a->type() != AttributeProto::STRING) refuse(describe(node) + ": its attribute " + name + " is not a string");
  return a->s();
}

// For rank 3, -1 becomes 2 and 3 is refused; for rank 0 the range is empty, so every axis is
// refused.
std::size_t normalisedAxis(int64_t axis, std::size_t rank, const NodeProto& node) {
  const auto r = static_cast<int64_t>(rank);
  if (axis < -r || axis >= r) {
    refuse(describe(node) + " has the axis " + std::to_string(axis) + " for a tensor of rank " + std::to_string(rank));
  }
  return static_cast<std::size_t>(axis < 0 ? axis + r : axis);
}

// Normalising comes before the duplicate check because -1 and 2 name the same axis of a rank 3
// tensor; sorting then puts equal axes side by side for `adjacent_find`.
std::vector<std::size_t> normalisedAxes(const std::vector<int64_t>& axes, std::size_t rank, const NodeProto& node) {
  std::vector<std::size_t> out;
  for (const int64_t a : axes) out.push_back(normalisedAxis(a, rank, node));
  std::sort(out.begin(), out.end());
  if (std::adjacent_find(out.begin(), out.end()) != out.end()) refuse(describe(node) + " names an axis twice");
  return out;
}

}  // namespace kestrawl::extensions::onnx::silero
