// The Silero VAD releases this library ships and tests, by the SHA-256 of their bytes.
//
// A model whose bytes are one of these is a network the test suite holds to ONNX Runtime (to 1e-5
// on speech and on seeded audio, at every input length and with every kernel set), so a load of
// it skips the check against ONNX Runtime (silero_cross_check.h) and creates no session unless a
// prediction needs one. Any other bytes, a single bit changed included, are checked.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrawl::extensions::onnx::silero {

struct KnownNetwork {
  const char* name;    // "Silero VAD v5.0"
  const char* sha256;  // lower-case hex
};

// The release these bytes are, or null.
const KnownNetwork* knownNetwork(std::string_view bytes);
// Lower-case hex SHA-256 of `bytes`.
std::string sha256Hex(std::string_view bytes);

}  // namespace kestrawl::extensions::onnx::silero
