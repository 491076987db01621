// Which executor runs a model's predictions, and which vector kernels the dedicated Silero
// executor uses: the choices a model instance offers per load (model_instance.h), apart from the
// instance itself so that what only chooses needs nothing of the instance.
#pragma once

namespace kestrawl::extensions::onnx {

enum class Executor { Automatic, OnnxRuntime, Silero };
enum class KernelSet { Automatic, Portable, Avx2, Avx512 };

}  // namespace kestrawl::extensions::onnx
