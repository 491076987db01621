// The ONNX graph reader: parses a model's graph and recognises a Silero network in it
// (silero/silero_graph.h). It lives in a library of its own, libKestrawlOnnxGraph, which this
// library opens on the first model that needs it: only the reader uses protobuf and the ONNX
// message classes, and a process whose models are all known releases (silero/known_networks.h)
// never loads them, which spares a quarter of its start-up.
//
// The reader is found as this library's own dependencies are: through its run path (beside it when
// installed, the build's library folder otherwise).
//
// Threads: [any thread]; the first call opens the library, once per process.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "graph/silero_graph.h"

namespace kestrawl::extensions::onnx {

// recogniseSileroNetwork(bytes), or nullopt with `why`, which says so when the reader cannot be
// opened.
std::optional<silero::SileroNetwork> readSileroGraph(std::string_view bytes, std::string& why);

}  // namespace kestrawl::extensions::onnx

// What the reader exports, by C name so that it can be looked up at run time.
extern "C" void kestrawlReadSileroGraph(const char* data, std::size_t size,
                                        std::optional<kestrawl::extensions::onnx::silero::SileroNetwork>* network,
                                        std::string* why) noexcept;
