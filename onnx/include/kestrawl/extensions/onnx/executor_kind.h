// Which executor runs a model's predictions, and which vector kernels the dedicated Silero
// executor uses: the choices a model instance offers per load (model_instance.h), apart from the
// instance itself so that what only chooses needs nothing of the instance.
#pragma once

namespace kestrawl::extensions::onnx {

enum class Executor { Automatic, OnnxRuntime, Silero };
// Avx2 and Avx512 run on x86-64 CPUs that have them, Neon on every AArch64 CPU; Portable everywhere.
enum class KernelSet { Automatic, Portable, Avx2, Avx512, Neon };

}  // namespace kestrawl::extensions::onnx
