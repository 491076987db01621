/*
 * Maps the alternative held by a provider variant to a fixed name through std::visit; the results
 * are string literals, so the pointer outlives the provider.
 */
#include "kestrawl/extensions/onnx/execution_provider.h"

#include <type_traits>

namespace kestrawl::extensions::onnx {

const char* providerName(const ExecutionProvider& provider) {
  return std::visit(
      [](const auto& p) -> const char* {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, CpuProvider>) {
          return "CPU";
        } else if constexpr (std::is_same_v<P, CudaProvider>) {
          return "CUDA";
        } else if constexpr (std::is_same_v<P, OpenVinoProvider>) {
          return "OpenVINO";
        } else if constexpr (std::is_same_v<P, DirectMLProvider>) {
          return "DirectML";
        } else {
          // The condition depends on P, so an alternative added to the variant without its own
          // branch stops the build here.
          static_assert(std::is_same_v<P, CoreMLProvider>, "every provider needs a name");
          return "CoreML";
        }
      },
      provider);
}

}  // namespace kestrawl::extensions::onnx
