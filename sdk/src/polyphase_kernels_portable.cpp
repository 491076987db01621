// The resampler's baseline kernels: the vector of sixteen floats is four vectors of 16 bytes
// (SSE registers on x86-64, NEON ones on ARM), in the compiler's generic vectors, which every
// target lowers to what it has. Loads and stores go through memcpy: no alignment is assumed.
#include <cstring>

#include "polyphase_kernels.h"
#include "polyphase_vector_kernels.h"

namespace kestrawl::resampling {
namespace {

struct Portable {
  typedef float Part __attribute__((vector_size(16)));
  static constexpr std::size_t kPartLanes = 4;
  static constexpr bool kPin = false;
  static Part loadu(const float* p) {
    Part v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
  static void storeu(float* p, Part v) { std::memcpy(p, &v, sizeof v); }
  static Part zero() { return Part{}; }
  static Part set1(float c) { return Part{c, c, c, c}; }
  static Part add(Part a, Part b) { return a + b; }
  // No fused multiply-add in the baseline instruction set: a multiply, then an add.
  static Part mulAdd(Part a, Part b, Part c) { return a * b + c; }
};

}  // namespace

const Kernels& portableKernels() {
  static constexpr Kernels kernels = PolyphaseKernels<Portable>::kernels("portable");
  return kernels;
}

}  // namespace kestrawl::resampling
