/*
 * Identifies a model by hashing its bytes with OpenSSL and comparing the hex text with a fixed
 * table, whose digests must therefore be lower case.
 */
#include "known_networks.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace kestrawl::extensions::onnx::silero {

namespace {

constexpr KnownNetwork kKnown[] = {
    {"Silero VAD v5.0", "2623a2953f6ff3d2c1e61740c6cdb7168133479b267dfef114a4a3cc5bdd788f"},
    {"Silero VAD v6.0", "1a153a22f4509e292a94e67d6f9b85e8deb25b4988682b7e174c65279d8788e3"},
};

}  // namespace

std::string sha256Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("cannot compute the SHA-256 of the model");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // SHA-256 sets length to 32, giving 64 characters, high nibble first: byte 0x2f becomes "2f".
  for (unsigned int k = 0; k < length; ++k) {
    out += kHex[digest[k] >> 4];
    out += kHex[digest[k] & 15];
  }
  return out;
}

const KnownNetwork* knownNetwork(std::string_view bytes) {
  const std::string digest = sha256Hex(bytes);
  for (const KnownNetwork& k : kKnown) {
    // Points into the static table, so it stays valid after return and callers must not free it.
    if (digest == k.sha256) return &k;
  }
  return nullptr;
}

}  // namespace kestrawl::extensions::onnx::silero
