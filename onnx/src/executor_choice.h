// Which executor and which kernel set a load uses: the model instance's setting, or, where the
// instance leaves it Automatic, an override from the environment, read once per process:
//   KESTRAWL_ONNX_EXECUTOR = auto | onnxruntime | silero
//   KESTRAWL_ONNX_SIMD     = portable | avx2 | avx512 | neon
// A value that is not one of these, or a kernel set this CPU does not run, fails every load that
// would follow it, with a message naming the variable.
//
// Threads: [any thread].
#pragma once

#include "kestrawl/extensions/onnx/executor_kind.h"
#include "silero/kernels.h"

namespace kestrawl::extensions::onnx {

// The executor a load with `preference` asks for; Automatic: the Silero executor where it runs
// the model, ONNX Runtime otherwise. std::runtime_error for a bad environment value.
Executor chosenExecutor(Executor preference);
// The kernels a load with `preference` uses. std::runtime_error for a bad environment value or a
// set this CPU does not run.
const silero::Kernels& chosenKernels(KernelSet preference);
// The set named, if this CPU runs it (Automatic: the best it runs).
const silero::Kernels* kernelsFor(KernelSet set);

}  // namespace kestrawl::extensions::onnx
