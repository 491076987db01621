// Portable kernels: plain C++, any CPU. Sixteen partial sums per dot product, so that the
// compiler can keep them in vector registers and the rounding resembles the vector sets'.
#include <cstddef>

#include "kernels.h"

namespace kestrawl::extensions::onnx::silero {
namespace {

void rowsTimesColumns(const float* w, std::size_t rows, std::size_t len, std::size_t wStride,
                      const float* x, std::size_t columns, std::size_t xStride, float* y) {
  for (std::size_t c = 0; c < columns; ++c) {
    const float* xc = x + c * xStride;
    for (std::size_t r = 0; r < rows; ++r) {
      const float* wr = w + r * wStride;
      float partial[kLanes] = {};
      for (std::size_t k = 0; k < len; k += kLanes) {
#pragma GCC unroll 16
        for (std::size_t l = 0; l < kLanes; ++l) partial[l] += wr[k + l] * xc[k + l];
      }
      float sum = 0.0f;
      for (std::size_t l = 0; l < kLanes; ++l) sum += partial[l];
      y[c * rows + r] = sum;
    }
  }
}

}  // namespace

const Kernels& portableKernels() {
  static const Kernels kernels{"portable", &rowsTimesColumns};
  return kernels;
}

}  // namespace kestrawl::extensions::onnx::silero
