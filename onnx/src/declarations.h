// Declarations: what a ModelInstance's caller declared about its inputs, as one immutable
// snapshot that loads on other threads read while the prediction thread goes on.
//
// The prediction thread replaces the snapshot (never mutates it) whenever a declaration adds a
// name, a type, a shape, an owned buffer's size or a binding; rebinding a by-reference vector,
// done every frame, changes none of these and publishes nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tensor_types.h"

namespace kestrawl::extensions::onnx {

struct Declarations {
  struct Input {
    std::string name;
    ElementType type = ElementType::Undefined;  // Undefined: only a shape was declared
    bool hasDims = false;
    std::vector<int64_t> dims;
    bool owned = false;  // the instance owns its values (resizeInput)
    std::size_t ownedCount = 0;
  };
  struct Binding {
    std::string output;
    std::size_t input = 0;  // index into inputs
  };
  std::vector<Input> inputs;  // index = the instance's slot index
  std::vector<Binding> bindings;
};

}  // namespace kestrawl::extensions::onnx
