/*
 * Opens a separate shared library on the first read and forwards the model's bytes to one function
 * in it; if that set-up failed, a read returns an empty optional and the stored reason.
 */
#include "graph_reader.h"

#include <dlfcn.h>

namespace kestrawl::extensions::onnx {

namespace {

using ReadFunction = decltype(&kestrawlReadSileroGraph);

struct OpenedReader {
  ReadFunction read = nullptr;
  std::string error;
};

OpenedReader openReader() {
  OpenedReader opened;
  // RTLD_NOW makes an unresolved function fail here, with a reason, rather than in the middle of a
  // read.
  void* library = ::dlopen(KESTRAWL_ONNX_GRAPH_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = ::dlerror();
    opened.error = std::string("the ONNX graph reader cannot be opened: ") + (why != nullptr ? why : KESTRAWL_ONNX_GRAPH_LIBRARY);
    return opened;
  }
  opened.read = reinterpret_cast<ReadFunction>(::dlsym(library, "kestrawlReadSileroGraph"));
  if (opened.read == nullptr) opened.error = "the ONNX graph reader " KESTRAWL_ONNX_GRAPH_LIBRARY " has no kestrawlReadSileroGraph";
  return opened;  // it stays open for the life of the process
}

}  // namespace

std::optional<silero::SileroNetwork> readSileroGraph(std::string_view bytes, std::string& why) {
  // Initialised once, even under concurrent first calls; a failure is kept too, so later calls do
  // not retry.
  static const OpenedReader reader = openReader();
  std::optional<silero::SileroNetwork> network;
  if (reader.read == nullptr) {
    why = reader.error;
    return network;
  }
  // Both sides must agree on the layout of the optional and the string passed by address.
  reader.read(bytes.data(), bytes.size(), &network, &why);
  return network;
}

}  // namespace kestrawl::extensions::onnx
