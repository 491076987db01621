// Element types and shapes as ModelInstance and its executors speak of them.
//
// ElementType carries ONNX's own numbering of tensor element types (TensorProto.DataType), which
// ONNX Runtime's ONNXTensorElementDataType shares, so a value converts to either by a cast.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

namespace kestrawl::extensions::onnx {

enum class ElementType : int {
  Undefined = 0,
  Float = 1,
  Uint8 = 2,
  Int8 = 3,
  Uint16 = 4,
  Int16 = 5,
  Int32 = 6,
  Int64 = 7,
  String = 8,
  Bool = 9,
  Float16 = 10,
  Double = 11,
  Uint32 = 12,
  Uint64 = 13,
  Bfloat16 = 16,
};

template <typename T>
constexpr ElementType elementTypeOf() {
  if constexpr (std::is_same_v<T, float>) {
    return ElementType::Float;
  } else {
    static_assert(std::is_same_v<T, int64_t>, "ModelInstance supports float and int64_t");
    return ElementType::Int64;
  }
}

// "float", "int64", ...; "no tensor type" for Undefined.
const char* typeName(ElementType type);
// Bytes per element; 0 for types whose values do not live in a flat buffer (strings) or that
// this library does not size.
std::size_t elementSize(ElementType type);

// "[1, 576]", with "?" for a free dimension (negative).
std::string shapeText(const int64_t* dims, std::size_t rank);
inline std::string shapeText(const std::vector<int64_t>& dims) { return shapeText(dims.data(), dims.size()); }
// The product of the dimensions (all known); SIZE_MAX when it does not fit.
std::size_t elementCount(const int64_t* dims, std::size_t rank);

std::string inQuotes(const std::string& text);
std::string joined(const std::vector<std::string>& names);  // "a, b"; "(none)" when empty

}  // namespace kestrawl::extensions::onnx
