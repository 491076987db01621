/*
 * Turns element types, shapes and name lists into text for messages, and computes element sizes
 * and counts with markers for what cannot be sized.
 */
#include "tensor_types.h"

#include <limits>

namespace kestrawl::extensions::onnx {

const char* typeName(ElementType type) {
  switch (type) {
    case ElementType::Float: return "float";
    case ElementType::Uint8: return "uint8";
    case ElementType::Int8: return "int8";
    case ElementType::Uint16: return "uint16";
    case ElementType::Int16: return "int16";
    case ElementType::Int32: return "int32";
    case ElementType::Int64: return "int64";
    case ElementType::String: return "string";
    case ElementType::Bool: return "bool";
    case ElementType::Float16: return "float16";
    case ElementType::Double: return "double";
    case ElementType::Uint32: return "uint32";
    case ElementType::Uint64: return "uint64";
    case ElementType::Bfloat16: return "bfloat16";
    case ElementType::Undefined: return "no tensor type";
  }
  // Reached by values without an enumerator, such as 14, which a cast from ONNX's numbering can
  // produce. With no default in the switch, compilers can warn when a new enumerator lacks a name.
  return "another element type";
}

std::size_t elementSize(ElementType type) {
  switch (type) {
    case ElementType::Uint8:
    case ElementType::Int8:
    case ElementType::Bool: return 1;
    case ElementType::Uint16:
    case ElementType::Int16:
    case ElementType::Float16:
    case ElementType::Bfloat16: return 2;
    case ElementType::Float:
    case ElementType::Int32:
    case ElementType::Uint32: return 4;
    case ElementType::Int64:
    case ElementType::Uint64:
    case ElementType::Double: return 8;
    // Strings, Undefined and values without an enumerator end here, so a caller must test for 0
    // before dividing by the size.
    default: return 0;
  }
}

// Rank 0 gives "[]", and dims is then not read.
std::string shapeText(const int64_t* dims, std::size_t rank) {
  std::string out = "[";
  for (std::size_t i = 0; i < rank; ++i) {
    if (i > 0) out += ", ";
    out += dims[i] < 0 ? std::string("?") : std::to_string(dims[i]);
  }
  return out + "]";
}

// Rank 0 counts as one element, a scalar. A negative dimension answers SIZE_MAX, the same as an
// overflow. Dimensions are multiplied from left to right, so {0, 2^40, 2^40} gives 0, while {2^40,
// 2^40, 0} overflows before the zero is reached.
std::size_t elementCount(const int64_t* dims, std::size_t rank) {
  std::size_t count = 1;
  for (std::size_t i = 0; i < rank; ++i) {
    if (dims[i] < 0 || __builtin_mul_overflow(count, static_cast<std::size_t>(dims[i]), &count)) {
      return std::numeric_limits<std::size_t>::max();
    }
  }
  return count;
}

std::string inQuotes(const std::string& text) { return "\"" + text + "\""; }

std::string joined(const std::vector<std::string>& names) {
  if (names.empty()) return "(none)";
  std::string out;
  for (const std::string& name : names) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

}  // namespace kestrawl::extensions::onnx
