// The Silero VAD releases this library ships and tests, by the SHA-256 of their bytes.
//
// A model whose bytes are one of these is a network the test suite holds to ONNX Runtime (to 1e-5
// on speech and on seeded audio, at every input length and with every kernel set), so a load of
// it skips the check against ONNX Runtime (silero_cross_check.h) and creates no session unless a
// prediction needs one. Any other bytes, a single bit changed included, are checked.
//
// Each release also carries what recognising it finds (silero_graph.h): its interface, and its
// network with every weight given as runs of little-endian floats in the release's own bytes. A
// load of a known release reads its network straight out of its bytes: no parse of the graph,
// no folding of its constants for every branch and frame count, which take most of a first
// load's time. The SHA-256 makes the bytes the ones the layout was taken from; the tests hold
// every layout to what recognition finds in its file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "model_interface.h"
#include "silero/silero_network.h"

namespace kestrawl::extensions::onnx::silero {

struct KnownTensor {
  const char* name;
  ElementType type;
  std::span<const int64_t> shape;  // -1: a free dimension
};

struct KnownNetwork {
  const char* name;    // "Silero VAD v5.0"
  std::size_t size;    // of the release's file, in bytes
  const char* sha256;  // lower-case hex
  std::span<const KnownTensor> inputs, outputs;
  // The network, in the order readLayout() takes it:
  //   network: hidden, branches, then each branch
  //   branch:  sampleRate padLeft padRight bins window hop hidden minFrames maxFrames minSamples
  //            maxSamples layers, floats(basis), per layer [in out kernel stride padBegin padEnd
  //            floats(weight) floats(bias)], floats(lstmW) floats(lstmR) floats(lstmB)
  //            floats(decoderWeight) floats(decoderBias, one value)
  //   floats:  runs, then each run's byte offset and count of floats
  std::span<const int64_t> layout;
};

// The release these bytes are, or null. Only bytes of a release's size are hashed.
const KnownNetwork* knownNetwork(std::string_view bytes);
// Its interface, as ModelInterface::of(its graph) reads it.
ModelInterface interfaceOf(const KnownNetwork& known);
// Its network, read from `bytes` (the release's own); nullopt when the layout does not fit them.
std::optional<SileroNetwork> readLayout(std::span<const int64_t> layout, std::string_view bytes);
// Lower-case hex SHA-256 of `bytes`.
std::string sha256Hex(std::string_view bytes);

}  // namespace kestrawl::extensions::onnx::silero
