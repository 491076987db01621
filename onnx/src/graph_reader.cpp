/*
 * Forwards each request to a function looked up by its C name in a separate library, which the
 * first request opens; the function pointer or the error text is then kept for the process.
 */
#include "graph_reader.h"

#include <dlfcn.h>

#include "dependency_library.h"

namespace kestrawl::extensions::onnx {

namespace {

using ReadFunction = decltype(&kestrawlReadSileroGraph);

struct OpenedReader {
  ReadFunction read = nullptr;
  std::string error;
};

OpenedReader openReader() {
  OpenedReader opened;
  std::string why;
  void* library = openDependency({KESTRAWL_ONNX_GRAPH_LIBRARY}, why);
  if (library == nullptr) {
    opened.error = "the ONNX graph reader cannot be opened: " + why;
    return opened;
  }
  opened.read = reinterpret_cast<ReadFunction>(::dlsym(library, "kestrawlReadSileroGraph"));
  if (opened.read == nullptr) {
    opened.error = "the ONNX graph reader " KESTRAWL_ONNX_GRAPH_LIBRARY " has no kestrawlReadSileroGraph";
  }
  return opened;  // it stays open for the life of the process
}

}  // namespace

std::optional<silero::SileroNetwork> readSileroGraph(std::string_view bytes, std::string& why) {
  // Static initialisation runs once even when several threads arrive together. A failed opening is
  // kept as well, so later calls report the same error without trying again.
  static const OpenedReader reader = openReader();
  std::optional<silero::SileroNetwork> network;
  if (reader.read == nullptr) {
    why = reader.error;
    return network;
  }
  reader.read(bytes.data(), bytes.size(), &network, &why);
  return network;
}

}  // namespace kestrawl::extensions::onnx
