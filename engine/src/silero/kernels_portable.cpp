// Portable kernels: plain C++, any CPU. The innermost loops run over a panel's kPanel rows with
// independent sums, which the compiler turns into whatever vectors the target has.
#include <cmath>
#include <cstddef>

#include "kernels.h"

namespace kestrawl::extensions::onnx::silero {

float sigmoidScalar(float x) { return 1.0f / (1.0f + std::exp(-x)); }
float tanhScalar(float x) { return 1.0f - 2.0f / (std::exp(2.0f * x) + 1.0f); }

namespace {

void product(const float* w, std::size_t panels, std::size_t panelStride, std::size_t len, const float* x,
             std::size_t columns, std::size_t xStride, const float* bias, bool relu, float* y, std::size_t yStride) {
  for (std::size_t p = 0; p < panels; ++p) {
    const float* wp = w + p * panelStride;
    for (std::size_t c = 0; c < columns; ++c) {
      const float* xc = x + c * xStride;
      float acc[kPanel];
      for (std::size_t j = 0; j < kPanel; ++j) acc[j] = bias[p * kPanel + j];
      for (std::size_t k = 0; k < len; ++k) {
        const float v = xc[k];
        if (columns == 1 && len <= kMaxSparse && v == 0.0f) continue;  // as the vector sets skip
        for (std::size_t j = 0; j < kPanel; ++j) acc[j] += wp[k * kPanel + j] * v;
      }
      float* yc = y + c * yStride + p * kPanel;
      for (std::size_t j = 0; j < kPanel; ++j) yc[j] = relu && acc[j] < 0.0f ? 0.0f : acc[j];
    }
  }
}

// Padding holds zeros: summing its terms gives what skipping them would.
void paddedProduct(const float* w, std::size_t panels, std::size_t panelStride, std::size_t len, const float* x,
                   std::size_t columns, std::size_t xStride, std::size_t, std::size_t, const float* bias, bool relu,
                   float* y, std::size_t yStride) {
  product(w, panels, panelStride, len, x, columns, xStride, bias, relu, y, yStride);
}

void lstmCell(const float* gates, const float* cPrev, std::size_t hidden, float* hOut, float* cOut) {
  const float* i = gates;
  const float* o = gates + hidden;
  const float* f = gates + 2 * hidden;
  const float* g = gates + 3 * hidden;
  for (std::size_t k = 0; k < hidden; ++k) {
    const float c = sigmoidScalar(f[k]) * cPrev[k] + sigmoidScalar(i[k]) * tanhScalar(g[k]);
    cOut[k] = c;
    hOut[k] = sigmoidScalar(o[k]) * tanhScalar(c);
  }
}

}  // namespace

const Kernels& portableKernels() {
  static const Kernels kernels{"portable", &product, &paddedProduct, &lstmCell, nullptr};
  return kernels;
}

}  // namespace kestrawl::extensions::onnx::silero
