/*
 * Turns the user's model choice into the path a node loads, where an empty path means the embedded
 * network, and rejects a missing file with an error worded for the caller's own syntax.
 */
#include "model_choice.h"

#include <filesystem>
#include <stdexcept>

namespace kestrawl::tools {

std::string shippedModelDir() {
  std::error_code error;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
  // When the link cannot be read, the working directory stands in for the program's folder. An
  // executable at /opt/k/bin/kestrawl-vad gives /opt/k/share/kestrawl-silero-vad/models, the ".."
  // being folded away as text.
  const std::filesystem::path dir = error ? std::filesystem::current_path() : exe.parent_path();
  return (dir / ".." / "share" / "kestrawl-silero-vad" / "models").lexically_normal().string();
}

std::string resolveModelChoice(const std::string& choice, const std::string& modelDir, ModelArgument argument) {
  if (choice.empty() || choice == "v5") return {};
  const bool option = argument == ModelArgument::Option;
  const auto quoted = [](const std::string& name) { return "'" + name + "'"; };
  if (choice == "v6") {
    const std::string path = (std::filesystem::path(modelDir) / "silero_vad_v6.onnx").string();
    std::error_code error;
    // With the error_code overload, a path that cannot be examined counts as missing, so the
    // caller gets the message below and not a filesystem_error.
    if (!std::filesystem::is_regular_file(path, error)) {
      throw std::runtime_error(std::string(option ? "--model v6" : "model='v6'") +
                               ": the network is not where it ships, " + path);
    }
    return path;
  }
  std::error_code error;
  if (!std::filesystem::exists(choice, error)) {
    throw std::runtime_error((option ? "--model " : "model=") + quoted(choice) + ": no such file; the choices are " +
                             (option ? "v5" : quoted("v5")) + " (built into the extension), " +
                             (option ? "v6" : quoted("v6")) + " (shipped beside it) or " +
                             (option ? "an ONNX model file" : "the path of an ONNX model file"));
  }
  return choice;
}

}  // namespace kestrawl::tools
