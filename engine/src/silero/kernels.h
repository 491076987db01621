// Vector kernels of the Silero executor, one set per instruction set, chosen once per process.
//
// Matrices are stored in panels of kPanel rows: panel p holds rows [p * kPanel, (p + 1) * kPanel)
// as `len` consecutive groups of kPanel floats, group k being column k of those rows. A product
// then streams each panel once, front to back, and every input value is broadcast against a
// whole group, so no horizontal sums are needed. Rows beyond a matrix's real rows are zero.
//
// Each set's file is built with its instruction set, so this header holds only constants,
// declarations and forColumns, which each file instantiates with lambdas of its own: nothing
// that such a file could compile, with external linkage, for another CPU.
//
// Contract shared by every set: nothing is allocated, inputs are only read, and results differ
// between sets only in the order of the additions (fp32 rounding), never in what is summed.
// `w` and `bias` are 64-byte aligned, so that no load of them splits a cache line; no set relies
// on it for correctness (every vector load and store is an unaligned one).
#pragma once

#include <cstddef>
#include <type_traits>

namespace kestrawl::extensions::onnx::silero {

inline constexpr std::size_t kPanel = 64;
inline constexpr std::size_t kMaxColumns = 4;

inline constexpr std::size_t kMaxSparse = 1024;

// For r < panels * kPanel and c < columns (1 <= columns <= kMaxColumns):
//   v = bias[r] + sum over k < len of w[(r / kPanel) * panelStride + k * kPanel + r % kPanel] * x[c * xStride + k]
//   y[c * yStride + r] = relu ? max(0, v) : v        (a NaN stays NaN)
// `w` may point into the middle of a panel (panelStride counts a whole panel), so a product can
// skip the leading columns of a matrix. With len <= kMaxSparse, the terms whose x[k] is zero in
// every column may be skipped, weights unread: the inputs after a Relu are mostly zeros. With
// one column every set skips them; with more, the vector sets do where enough are zero for it to
// pay. That changes no finite result.
using PanelProduct = void (*)(const float* w, std::size_t panels, std::size_t panelStride, std::size_t len,
                              const float* x, std::size_t columns, std::size_t xStride, const float* bias, bool relu,
                              float* y, std::size_t yStride);

// product(), where x[o] is known to be zero (a convolution's padding) for o < dataBegin and for
// o >= dataEnd: the terms reading it may be skipped, weights unread. That changes no finite
// result.
using PaddedProduct = void (*)(const float* w, std::size_t panels, std::size_t panelStride, std::size_t len,
                               const float* x, std::size_t columns, std::size_t xStride, std::size_t dataBegin,
                               std::size_t dataEnd, const float* bias, bool relu, float* y, std::size_t yStride);

// One LSTM step for `hidden` cells (a multiple of 16), gates in the order i, o, f, c, each a run
// of `hidden` pre-activations (biases included) in `gates`:
//   c' = sigmoid(f) * c + sigmoid(i) * tanh(c~),  h' = sigmoid(o) * tanh(c')
using LstmCell = void (*)(const float* gates, const float* cPrev, std::size_t hidden, float* hOut, float* cOut);

// The magnitudes |X[f]| for f < bins (<= 129) of the 256-point DFT of `frames` windowed frames:
// frame t is x[t * hop + k] * window[k], k < 256, and its magnitudes go to
// magnitudes[t * stride + f]. `window` is 64-byte aligned (for speed only, as `w` above); x
// need not be.
using StftMagnitudes256 = void (*)(const float* x, std::size_t frames, std::size_t hop, const float* window,
                                   std::size_t bins, float* magnitudes, std::size_t stride);

// W256^(l k1) for k1, l < 16, at [k1][l]: the twiddles between the two 16-point passes of a
// 256-point DFT. Filled in the portable dispatch file when the library loads, so that no file
// built for an instruction set runs code of its own at load time, on a CPU that may lack it.
struct Twiddles256 {
  alignas(64) float re[16][16];
  alignas(64) float im[16][16];
};
extern const Twiddles256 kTwiddles256;

// Calls `block(std::integral_constant<std::size_t, C>{})` with C = `columns` (1..kMaxColumns), so
// that each kernel set instantiates its fixed-width inner loop once per column count.
template <typename Block>
inline void forColumns(std::size_t columns, Block&& block) {
  switch (columns) {
    case 1: block(std::integral_constant<std::size_t, 1>{}); break;
    case 2: block(std::integral_constant<std::size_t, 2>{}); break;
    case 3: block(std::integral_constant<std::size_t, 3>{}); break;
    default: block(std::integral_constant<std::size_t, kMaxColumns>{}); break;
  }
}

struct Kernels {
  const char* name;  // "portable", "avx2", "avx512", "neon"
  PanelProduct product;
  PaddedProduct paddedProduct;
  LstmCell lstmCell;
  StftMagnitudes256 stft256;  // null in a set without one (the executor then runs FFTW)
};

const Kernels& portableKernels();
#if defined(__x86_64__) || defined(__i386__)
const Kernels& avx2Kernels();    // needs AVX2 and FMA
const Kernels& avx512Kernels();  // needs AVX-512F
#endif
#if defined(__aarch64__)
const Kernels& neonKernels();  // the AArch64 baseline: every such CPU runs it
#endif

// The best set this CPU runs.
const Kernels& bestKernels();
// The set named `name` ("portable", "avx2", "avx512", "neon") if this CPU runs it, else null.
const Kernels* kernelsNamed(const char* name);

// Scalar forms shared by the sets for what they do not vectorise. tanh through exp: libm's tanhf
// costs several times an expf, and the absolute error of this form (about 1e-7) is far inside
// the agreement with ONNX Runtime the executor keeps; it saturates to +-1, and NaN stays NaN.
float sigmoidScalar(float x);
float tanhScalar(float x);

}  // namespace kestrawl::extensions::onnx::silero
