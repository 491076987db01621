/*
 * Turns what an ONNX Runtime session declares about its inputs and outputs into plain TensorInfo
 * values, then compares them and looks them up by name. Reading a session sends each value through
 * fromTypeInfo to TensorInfo::declared, where free dimensions are normalized and the counts
 * derived. Lookups scan in declared order, so the index they return is the value's position in the
 * model.
 */
#include "model_interface.h"

#include <onnxruntime_cxx_api.h>

#include <stdexcept>

namespace kestrawl::extensions::onnx {

namespace {

// Values that are not tensors, such as sequences and maps, have no tensor shape to ask for, so
// they get an empty one and an Undefined type. The cast keeps the number, so ElementType has to
// number its types as ONNX Runtime does.
TensorInfo fromTypeInfo(const char* name, const Ort::TypeInfo& info) {
  const bool isTensor = info.GetONNXType() == ONNX_TYPE_TENSOR;
  if (!isTensor) return TensorInfo::declared(name, false, ElementType::Undefined, {});
  auto tensor = info.GetTensorTypeAndShapeInfo();
  return TensorInfo::declared(name, true, static_cast<ElementType>(tensor.GetElementType()), tensor.GetShape());
}

}  // namespace

ModelInterface ModelInterface::of(Ort::Session& session) {
  ModelInterface m;
  Ort::AllocatorWithDefaultOptions allocator;
  for (std::size_t i = 0; i < session.GetInputCount(); ++i) {
    // The allocated name lives until the end of this statement, by which time declared's by-value
    // string has copied it.
    m.inputs.push_back(fromTypeInfo(session.GetInputNameAllocated(i, allocator).get(), session.GetInputTypeInfo(i)));
  }
  for (std::size_t i = 0; i < session.GetOutputCount(); ++i) {
    m.outputs.push_back(fromTypeInfo(session.GetOutputNameAllocated(i, allocator).get(), session.GetOutputTypeInfo(i)));
  }
  return m;
}

TensorInfo TensorInfo::declared(std::string name, bool isTensor, ElementType type, std::vector<int64_t> shape) {
  TensorInfo t;
  t.name = std::move(name);
  t.isTensor = isTensor;
  t.type = type;
  t.shape = std::move(shape);
  for (std::size_t d = 0; d < t.shape.size(); ++d) {
    // Any negative size becomes -1, so shapes compare equal however a free dimension was written.
    // Shape {2, -1, 128} gives freeDims 1, freeIndex 1 and fixedCount 256; a dimension of 0 makes
    // fixedCount 0.
    if (t.shape[d] < 0) {
      t.shape[d] = -1;
      ++t.freeDims;
      t.freeIndex = d;
    } else if (__builtin_mul_overflow(t.fixedCount, static_cast<std::size_t>(t.shape[d]), &t.fixedCount)) {
      throw std::runtime_error("the model declares " + inQuotes(t.name) + " with the shape " + shapeText(t.shape) +
                               ", too large to hold");
    }
  }
  return t;
}

bool ModelInterface::operator==(const ModelInterface& other) const {
  const auto same = [](const std::vector<TensorInfo>& a, const std::vector<TensorInfo>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t k = 0; k < a.size(); ++k) {
      // The derived counts are left out because equal shapes yield equal counts.
      if (a[k].name != b[k].name || a[k].isTensor != b[k].isTensor || a[k].type != b[k].type ||
          a[k].shape != b[k].shape) {
        return false;
      }
    }
    return true;
  };
  return same(inputs, other.inputs) && same(outputs, other.outputs);
}

int ModelInterface::find(const std::vector<TensorInfo>& tensors, const std::string& name) {
  for (std::size_t i = 0; i < tensors.size(); ++i) {
    if (tensors[i].name == name) return static_cast<int>(i);
  }
  return -1;
}

std::vector<std::string> ModelInterface::names(const std::vector<TensorInfo>& tensors) {
  std::vector<std::string> out;
  for (const TensorInfo& t : tensors) out.push_back(t.name);
  return out;
}

std::size_t ModelInterface::indexOrThrow(const std::vector<TensorInfo>& tensors, const std::string& name,
                                         const char* kind) {
  const int i = find(tensors, name);
  if (i < 0) {
    throw std::invalid_argument(std::string("ModelInstance: unknown ") + kind + " " + inQuotes(name) +
                                "; the model's " + kind + "s are: " + joined(names(tensors)));
  }
  return static_cast<std::size_t>(i);
}

}  // namespace kestrawl::extensions::onnx
