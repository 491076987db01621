// Execution providers a ModelInstance can be asked for. This build runs on the CPU; the other
// alternatives are accepted as types and refused at construction with a clear error, so that code
// written for hosts with accelerators compiles unchanged.
#pragma once

#include <string>
#include <variant>

namespace kestrawl::extensions::onnx {

struct CpuProvider {};
struct CudaProvider {
  int deviceId = 0;
};
struct OpenVinoProvider {
  std::string deviceType = "CPU";
};
struct DirectMLProvider {
  int deviceId = 0;
};
struct CoreMLProvider {};

using ExecutionProvider = std::variant<CpuProvider, CudaProvider, OpenVinoProvider, DirectMLProvider, CoreMLProvider>;

// "CPU", "CUDA", "OpenVINO", "DirectML", "CoreML".
const char* providerName(const ExecutionProvider& provider);

}  // namespace kestrawl::extensions::onnx
