// Vector kernels of the Silero executor, one set per instruction set, chosen once per process.
//
// Contract shared by every set: `len` and both strides are multiples of kLanes (16 floats), the
// rows of `w` and of `x` are zero-padded up to their stride, and nothing is allocated. Results
// differ between sets only in the order of the additions (fp32 rounding), never in what is summed.
#pragma once

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

namespace kestrawl::extensions::onnx::silero {

inline constexpr std::size_t kLanes = 16;
inline constexpr std::size_t kMaxColumns = 4;

inline constexpr std::size_t roundUpToLanes(std::size_t n) { return (n + kLanes - 1) / kLanes * kLanes; }

// y[c * rows + r] = sum over k < len of w[r * wStride + k] * x[c * xStride + k],
// for r < rows and c < columns (1 <= columns <= kMaxColumns).
using RowsTimesColumns = void (*)(const float* w, std::size_t rows, std::size_t len,
                                  std::size_t wStride, const float* x, std::size_t columns,
                                  std::size_t xStride, float* y);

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
  const char* name;  // "portable", "avx2", "avx512"
  RowsTimesColumns rowsTimesColumns;
};

const Kernels& portableKernels();
#if defined(__x86_64__) || defined(__i386__)
const Kernels& avx2Kernels();    // needs AVX2 and FMA
const Kernels& avx512Kernels();  // needs AVX-512F
#endif

// The best set this CPU runs, unless KESTRAWL_ONNX_SIMD (portable|avx2|avx512) asks for another
// one that it also runs (for tests and benchmarks). Called when a network is loaded; each
// executor keeps the set it was given.
const Kernels& selectedKernels();
// The set named `name` if this CPU runs it, else null.
const Kernels* kernelsNamed(const char* name);

// 64-byte aligned floats, zero-initialised, sized once.
class AlignedFloats {
 public:
  AlignedFloats() = default;
  explicit AlignedFloats(std::size_t count)
      : data_(count == 0 ? nullptr
                         : static_cast<float*>(::operator new(count * sizeof(float), kAlignment))),
        size_(count) {
    for (std::size_t i = 0; i < size_; ++i) data_[i] = 0.0f;
  }
  AlignedFloats(AlignedFloats&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  AlignedFloats& operator=(AlignedFloats&& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    return *this;
  }
  AlignedFloats(const AlignedFloats&) = delete;
  AlignedFloats& operator=(const AlignedFloats&) = delete;
  ~AlignedFloats() {
    if (data_ != nullptr) ::operator delete(data_, kAlignment);
  }
  float* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  static constexpr std::align_val_t kAlignment{64};
  float* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace kestrawl::extensions::onnx::silero
