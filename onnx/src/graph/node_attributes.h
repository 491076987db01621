// Reading one ONNX node for the specialiser: its name for messages, its attributes and the axes
// they name, every field checked as hostile. Each reader refuses (dataflow.h) with the node's
// description and what was wrong; none guesses a value the file did not give, except the
// operator's documented default (`fallback`).
//
// Threads: any; the functions are pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace onnx {
class AttributeProto;
class NodeProto;
}  // namespace onnx

namespace kestrawl::extensions::onnx::silero {

// "<op> node "<name>"", both cut to a length a message can carry.
std::string describe(const ::onnx::NodeProto& node);

// The attribute `name`, or null when absent; a Refusal when the node has it twice.
const ::onnx::AttributeProto* attribute(const ::onnx::NodeProto& node, const char* name);
int64_t intAttribute(const ::onnx::NodeProto& node, const char* name, int64_t fallback);
std::vector<int64_t> intsAttribute(const ::onnx::NodeProto& node, const char* name);  // empty when absent
std::string stringAttribute(const ::onnx::NodeProto& node, const char* name, const std::string& fallback);

// An axis in [-rank, rank) made non-negative.
std::size_t normalisedAxis(int64_t axis, std::size_t rank, const ::onnx::NodeProto& node);
// Distinct axes in [-rank, rank), made non-negative and sorted.
std::vector<std::size_t> normalisedAxes(const std::vector<int64_t>& axes, std::size_t rank,
                                        const ::onnx::NodeProto& node);

}  // namespace kestrawl::extensions::onnx::silero
