// ModelInterface::of a graph: built into the graph reader's library (graph_reader.h), the only
// one that links the ONNX message classes.
#include <onnx/onnx_pb.h>

#include <set>

#include "model_interface.h"

namespace kestrawl::extensions::onnx {

namespace {

TensorInfo fromValueInfo(const ::onnx::ValueInfoProto& v) {
  if (!v.type().has_tensor_type()) return TensorInfo::declared(v.name(), false, ElementType::Undefined, {});
  const auto& tensor = v.type().tensor_type();
  std::vector<int64_t> shape;
  for (const auto& d : tensor.shape().dim()) shape.push_back(d.has_dim_value() ? d.dim_value() : -1);
  return TensorInfo::declared(v.name(), true, static_cast<ElementType>(tensor.elem_type()), std::move(shape));
}

}  // namespace

ModelInterface ModelInterface::of(const ::onnx::ModelProto& model) {
  // As ONNX Runtime lists them: graph inputs that are not initializers, then the outputs.
  std::set<std::string> initializers;
  for (const auto& t : model.graph().initializer()) initializers.insert(t.name());
  ModelInterface m;
  for (const auto& v : model.graph().input()) {
    if (initializers.count(v.name()) == 0) m.inputs.push_back(fromValueInfo(v));
  }
  for (const auto& v : model.graph().output()) m.outputs.push_back(fromValueInfo(v));
  return m;
}

}  // namespace kestrawl::extensions::onnx
