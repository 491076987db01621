// The time steps a convolution produces: `kernel` taps moved by `stride` over `in` steps with
// `pads` steps of padding in all; 0 when the kernel is longer than the padded input.
#pragma once

#include <cstddef>

namespace kestrawl::extensions::onnx::silero {

constexpr std::size_t convSteps(std::size_t in, std::size_t kernel, std::size_t stride, std::size_t pads) {
  return in + pads < kernel ? 0 : (in + pads - kernel) / stride + 1;
}

}  // namespace kestrawl::extensions::onnx::silero
