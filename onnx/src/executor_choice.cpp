/*
 * Resolves a load's executor and kernel set: an explicit preference is used as given, and only
 * Automatic consults the environment. environment() parses both variables into one Overrides
 * value, and chosenExecutor and chosenKernels throw its stored error before using the parsed
 * settings. kernelsFor turns a set into a kernel table, with null meaning that none is available.
 */
#include "executor_choice.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace kestrawl::extensions::onnx {

namespace {

struct Overrides {
  Executor executor = Executor::Automatic;
  KernelSet kernels = KernelSet::Automatic;
  std::string error;  // a bad value, reported by every load
};

const Overrides& environment() {
  // A function-local static is initialised once even when threads race, so later changes to the
  // variables have no effect. A bad value is stored, not thrown, because a throwing initialiser
  // would run again on the next call.
  static const Overrides overrides = [] {
    Overrides o;
    if (const char* e = std::getenv("KESTRAWL_ONNX_EXECUTOR"); e != nullptr && *e != '\0') {
      if (std::strcmp(e, "onnxruntime") == 0) {
        o.executor = Executor::OnnxRuntime;
      } else if (std::strcmp(e, "silero") == 0) {
        o.executor = Executor::Silero;
      } else if (std::strcmp(e, "auto") != 0) {
        o.error = std::string("KESTRAWL_ONNX_EXECUTOR is \"") + e + "\"; it must be auto, onnxruntime or silero";
      }
    }
    if (const char* s = std::getenv("KESTRAWL_ONNX_SIMD"); s != nullptr && *s != '\0') {
      if (std::strcmp(s, "portable") == 0) {
        o.kernels = KernelSet::Portable;
      } else if (std::strcmp(s, "avx2") == 0) {
        o.kernels = KernelSet::Avx2;
      } else if (std::strcmp(s, "avx512") == 0) {
        o.kernels = KernelSet::Avx512;
      } else if (std::strcmp(s, "neon") == 0) {
        o.kernels = KernelSet::Neon;
      } else if (o.error.empty()) {
        o.error = std::string("KESTRAWL_ONNX_SIMD is \"") + s + "\"; it must be portable, avx2, avx512 or neon";
      }
      // Only the first error is kept, so after a bad executor value the kernel set is not checked.
      if (o.error.empty() && kernelsFor(o.kernels) == nullptr) {
        o.error = std::string("KESTRAWL_ONNX_SIMD is \"") + s + "\", which this CPU does not run";
      }
    }
    return o;
  }();
  return overrides;
}

const char* setName(KernelSet set) {
  switch (set) {
    case KernelSet::Portable: return "portable";
    case KernelSet::Avx2: return "avx2";
    case KernelSet::Avx512: return "avx512";
    case KernelSet::Neon: return "neon";
    case KernelSet::Automatic: break;
  }
  return nullptr;
}

}  // namespace

const silero::Kernels* kernelsFor(KernelSet set) {
  // Automatic must be answered first, since setName gives null for it.
  if (set == KernelSet::Automatic) return &silero::bestKernels();
  return silero::kernelsNamed(setName(set));
}

Executor chosenExecutor(Executor preference) {
  if (preference != Executor::Automatic) return preference;
  const Overrides& o = environment();
  // The error is shared, so a bad KESTRAWL_ONNX_SIMD also stops an Automatic executor choice.
  if (!o.error.empty()) throw std::runtime_error(o.error);
  return o.executor;
}

const silero::Kernels& chosenKernels(KernelSet preference) {
  if (preference == KernelSet::Automatic) {
    const Overrides& o = environment();
    if (!o.error.empty()) throw std::runtime_error(o.error);
    preference = o.kernels;
  }
  const silero::Kernels* k = kernelsFor(preference);
  if (k == nullptr)
    throw std::runtime_error(std::string("the ") + setName(preference) + " kernels do not run on this CPU");
  return *k;
}

}  // namespace kestrawl::extensions::onnx
