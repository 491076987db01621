// Chooses the kernel set once per process from what the CPU reports (__builtin_cpu_supports),
// so that one shipped binary runs everywhere and uses AVX2/AVX-512 where they exist. On AArch64
// NEON is part of the architecture: its set needs no check.
#include <cmath>
#include <cstring>
#include <initializer_list>

#include "kernels.h"

namespace kestrawl::extensions::onnx::silero {
namespace {

Twiddles256 makeTwiddles256() {
  Twiddles256 t{};
  for (int k1 = 0; k1 < 16; ++k1) {
    for (int l = 0; l < 16; ++l) {
      const double angle = 2.0 * 3.14159265358979323846 * static_cast<double>(l * k1) / 256.0;
      t.re[k1][l] = static_cast<float>(std::cos(angle));
      t.im[k1][l] = static_cast<float>(-std::sin(angle));
    }
  }
  return t;
}

}  // namespace

const Twiddles256 kTwiddles256 = makeTwiddles256();

const Kernels* kernelsNamed(const char* name) {
  if (name == nullptr) return nullptr;
  if (std::strcmp(name, "portable") == 0) return &portableKernels();
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  if (std::strcmp(name, "avx2") == 0 && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
    return &avx2Kernels();
  }
  if (std::strcmp(name, "avx512") == 0 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx2") &&
      __builtin_cpu_supports("fma")) {
    return &avx512Kernels();
  }
#endif
#if defined(__aarch64__)
  if (std::strcmp(name, "neon") == 0) return &neonKernels();
#endif
  return nullptr;
}

const Kernels& bestKernels() {
  for (const char* name : {"avx512", "avx2", "neon"}) {
    if (const Kernels* k = kernelsNamed(name)) return *k;
  }
  return portableKernels();
}

}  // namespace kestrawl::extensions::onnx::silero
