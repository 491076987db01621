// ModelInterface: a model's own inputs and outputs, as the model declares them: names, element
// types and shapes (a free dimension is -1). Read from an ONNX Runtime session, or from the
// model's graph where no session exists yet; for the same model both give the same interface.
//
// Threads: immutable once built; [any thread].
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tensor_types.h"

namespace Ort {
struct Session;
}
namespace onnx {
class ModelProto;
}

namespace kestrawl::extensions::onnx {

struct TensorInfo {
  std::string name;
  bool isTensor = false;
  ElementType type = ElementType::Undefined;
  std::vector<int64_t> shape;  // -1: a free (symbolic or unknown) dimension
  int freeDims = 0;
  std::size_t freeIndex = 0;   // the last free dimension
  std::size_t fixedCount = 1;  // product of the dimensions that are not free

  // A tensor or other value as a model declares it, the counts derived from `shape`.
  static TensorInfo declared(std::string name, bool isTensor, ElementType type, std::vector<int64_t> shape);
};

struct ModelInterface {
  std::vector<TensorInfo> inputs;
  std::vector<TensorInfo> outputs;

  static ModelInterface of(Ort::Session& session);
  // In the graph reader's library (graph_reader.h), which links the ONNX message classes.
  static ModelInterface of(const ::onnx::ModelProto& model);

  int findInput(const std::string& name) const { return find(inputs, name); }
  int findOutput(const std::string& name) const { return find(outputs, name); }
  std::vector<std::string> inputNames() const { return names(inputs); }
  std::vector<std::string> outputNames() const { return names(outputs); }
  // std::invalid_argument "ModelInstance: unknown input "x"; the model's inputs are: ..."
  std::size_t inputIndexOrThrow(const std::string& name) const { return indexOrThrow(inputs, name, "input"); }
  std::size_t outputIndexOrThrow(const std::string& name) const { return indexOrThrow(outputs, name, "output"); }

  bool operator==(const ModelInterface& other) const;

 private:
  static int find(const std::vector<TensorInfo>& tensors, const std::string& name);
  static std::vector<std::string> names(const std::vector<TensorInfo>& tensors);
  static std::size_t indexOrThrow(const std::vector<TensorInfo>& tensors, const std::string& name, const char* kind);
};

}  // namespace kestrawl::extensions::onnx
