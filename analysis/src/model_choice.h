// --model: which Silero network kestrawl-vad runs.
//
//   - "v5": the network embedded in the extension (the default; the same bytes as the shipped
//     silero_vad_v5.onnx);
//   - "v6": silero_vad_v6.onnx from the tool's model folder, share/kestrawl-silero-vad/models/
//     beside bin/ (in an install, the .deb, and the build tree alike);
//   - anything else: a model file path, as given; it must exist (the error lists the choices).
#pragma once

#include <string>

namespace kestrawl::tools {

// <dir of the running program>/../share/kestrawl-silero-vad/models
std::string shippedModelDir();

// How the errors name the choice: as kestrawl-vad's option (--model v6) or as the Python
// module's argument (model='v6').
enum class ModelArgument { Option, Keyword };

// The node's model path for `choice`: empty for the embedded network. std::runtime_error naming
// the choice and the missing file when "v6" is not where it ships or a file given does not exist.
std::string resolveModelChoice(const std::string& choice, const std::string& modelDir = shippedModelDir(),
                               ModelArgument argument = ModelArgument::Option);

}  // namespace kestrawl::tools
