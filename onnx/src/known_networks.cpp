/*
 * Recognises a model by its bytes and builds the interface and weights of a recognised one from
 * tables. knownNetwork() filters by size, then compares SHA-256 digests; the entry it returns goes
 * to interfaceOf(), and its layout goes to readLayout() together with the same bytes. LayoutReader
 * walks the layout once, front to back, copying weights out of the bytes as it meets their runs. A
 * mismatch it detects turns the whole result into nullopt, so a partly filled network is not
 * returned.
 */
#include "known_networks.h"

#include <nettle/sha2.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <vector>

#include "vouched_bytes.h"

namespace kestrawl::extensions::onnx::silero {

namespace {

#include "known_layouts.inc"

// Both entries have the same size, so only the digest tells them apart. Digests are compared as
// text with what sha256Hex() gives and must be lower-case. The table is static, so pointers to its
// entries stay valid.
constexpr KnownNetwork kKnown[] = {
    {"Silero VAD v5.0", 2327524, "2623a2953f6ff3d2c1e61740c6cdb7168133479b267dfef114a4a3cc5bdd788f", kSileroInputs,
     kSileroOutputs, kSileroV5Layout},
    {"Silero VAD v6.0", 2327524, "1a153a22f4509e292a94e67d6f9b85e8deb25b4988682b7e174c65279d8788e3", kSileroInputs,
     kSileroOutputs, kSileroV6Layout},
};

// Reads a layout front to back; any value out of place or any run outside the bytes ends it.
class LayoutReader {
 public:
  // The reader keeps views only, so the layout and the bytes must outlive it; the float vectors it
  // returns are copies.
  LayoutReader(std::span<const int64_t> layout, std::string_view bytes) : layout_(layout), bytes_(bytes) {}

  int64_t next() {
    if (at_ == layout_.size()) throw std::out_of_range("the layout ends early");
    return layout_[at_++];
  }
  // Checks a value before it serves as a loop limit or an unsigned size.
  int64_t count(int64_t most) {
    const int64_t n = next();
    if (n < 0 || n > most) throw std::out_of_range("a count out of range");
    return n;
  }
  std::vector<float> floats() {
    std::vector<float> out;
    const int64_t runs = count(1 << 16);
    // Sized once: growing run by run would copy the weights and touch fresh pages again and again.
    std::size_t total = 0;
    // Looks ahead without moving at_: the count of run r lies at at_ + 2r + 1. A layout that ends
    // early just stops this loop, and next() reports it below. The clamp keeps the sum in range:
    // 65536 runs of at most 2^32 add up to no more than 2^48.
    for (int64_t r = 0; r < runs && at_ + 2 * static_cast<std::size_t>(r) + 1 < layout_.size(); ++r) {
      total += static_cast<std::size_t>(std::clamp<int64_t>(layout_[at_ + 2 * r + 1], 0, int64_t{1} << 32));
    }
    // Capped by the floats the bytes could hold, so a wrong count cannot ask for a huge
    // reservation.
    out.reserve(std::min(total, bytes_.size() / sizeof(float)));
    for (int64_t r = 0; r < runs; ++r) {
      const int64_t offset = next(), n = next();
      // The order of the tests matters: once n is known to fit, n * sizeof(float) cannot overflow
      // and the subtraction cannot go below zero. In 100 bytes, a run of 10 floats takes 40, so
      // its offset may be at most 60.
      if (offset < 0 || n < 0 || static_cast<uint64_t>(n) > bytes_.size() / sizeof(float) ||
          static_cast<uint64_t>(offset) > bytes_.size() - static_cast<std::size_t>(n) * sizeof(float)) {
        throw std::out_of_range("a run outside the bytes");
      }
      const std::size_t first = out.size();
      out.resize(first + static_cast<std::size_t>(n));
      // memcpy, because a run may begin at an offset that is not aligned for float.
      std::memcpy(out.data() + first, bytes_.data() + offset, static_cast<std::size_t>(n) * sizeof(float));
    }
    return out;
  }
  bool done() const { return at_ == layout_.size(); }

 private:
  std::span<const int64_t> layout_;
  std::string_view bytes_;
  std::size_t at_ = 0;
};

}  // namespace

// Keeps the order of the tables, so an index into the result is also an index into known.inputs or
// known.outputs.
ModelInterface interfaceOf(const KnownNetwork& known) {
  const auto infos = [](std::span<const KnownTensor> tensors) {
    std::vector<TensorInfo> out;
    for (const KnownTensor& t : tensors) {
      out.push_back(TensorInfo::declared(t.name, true, t.type, std::vector<int64_t>(t.shape.begin(), t.shape.end())));
    }
    return out;
  };
  return ModelInterface{infos(known.inputs), infos(known.outputs)};
}

// Layout values carry no tags, so these reads must keep the order given at KnownNetwork::layout.
// Two scalar reads swapped by mistake would exchange their values without an error.
std::optional<SileroNetwork> readLayout(std::span<const int64_t> layout, std::string_view bytes) {
  // The runs are the model's little-endian floats, copied as they are.
  if constexpr (std::endian::native != std::endian::little) return std::nullopt;
  if (layout.empty()) return std::nullopt;
  try {
    LayoutReader in(layout, bytes);
    SileroNetwork network;
    network.hidden = in.next();
    const int64_t branches = in.count(static_cast<int64_t>(std::size(kSileroRates)));
    for (int64_t k = 0; k < branches; ++k) {
      SileroBranch& b = network.branches.emplace_back();
      b.sampleRate = in.next();
      b.padLeft = in.next();
      b.padRight = in.next();
      b.bins = in.next();
      b.window = in.next();
      b.hop = in.next();
      b.hidden = in.next();
      b.minFrames = in.next();
      b.maxFrames = in.next();
      // These two become std::size_t, so they go through count(): a negative value would otherwise
      // turn into an enormous size.
      b.minSamples = static_cast<std::size_t>(in.count(int64_t{1} << 32));
      b.maxSamples = static_cast<std::size_t>(in.count(int64_t{1} << 32));
      const int64_t layers = in.count(static_cast<int64_t>(kMaxEncoderLayers));
      b.basis = in.floats();
      for (int64_t l = 0; l < layers; ++l) {
        ConvLayer& c = b.encoder.emplace_back();
        c.inChannels = in.next();
        c.outChannels = in.next();
        c.kernel = in.next();
        c.stride = in.next();
        c.padBegin = in.next();
        c.padEnd = in.next();
        c.weight = in.floats();
        c.bias = in.floats();
      }
      b.lstmW = in.floats();
      b.lstmR = in.floats();
      b.lstmB = in.floats();
      b.decoderWeight = in.floats();
      const std::vector<float> bias = in.floats();
      if (bias.size() != 1) return std::nullopt;
      b.decoderBias = bias[0];
    }
    // Values left over mean that the layout and these reads disagree, even if each single read
    // succeeded.
    if (!in.done()) return std::nullopt;
    return network;
  } catch (const std::out_of_range&) {
    // Only the reader's own out_of_range becomes nullopt; a failed allocation still reaches the
    // caller.
    return std::nullopt;
  }
}

std::string sha256Hex(std::string_view bytes) {
  sha256_ctx context;
  sha256_init(&context);
  sha256_update(&context, bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()));
  uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_digest(&context, sizeof digest, digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * sizeof digest);
  // The high half of each byte comes first: 0x2f is written as "2f".
  for (const uint8_t byte : digest) {
    out += kHex[byte >> 4];
    out += kHex[byte & 15];
  }
  return out;
}

const KnownNetwork* knownNetwork(std::string_view bytes) {
  // The SHA-256 of a model is a millisecond for these sizes; bytes of another size are none of them,
  // and bytes the build hashed beside them (vouched_bytes.h) are not hashed again.
  if (std::none_of(std::begin(kKnown), std::end(kKnown), [&](const KnownNetwork& k) { return k.size == bytes.size(); }))
    return nullptr;
  const std::optional<std::string> vouched = vouchedSha256(bytes);
  // Either way the digest must be in the same lower-case text form, since the comparison below is
  // by characters.
  const std::string digest = vouched ? *vouched : sha256Hex(bytes);
  for (const KnownNetwork& k : kKnown) {
    if (digest == k.sha256) return &k;
  }
  return nullptr;
}

}  // namespace kestrawl::extensions::onnx::silero
