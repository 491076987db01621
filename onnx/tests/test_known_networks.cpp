// A known release's network is read out of its bytes by its layout instead of being recognised
// from its graph: the layout must give exactly what recognition finds, value for value, and a
// layout that does not fit the bytes must be refused, never read past them. When a release's
// file changes, the first test prints its layout afresh, ready for known_layouts.inc.
#include <gtest/gtest.h>
#include <onnx/onnx_pb.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "graph/silero_graph.h"
#include "known_networks.h"
#include "model_interface.h"

namespace kestrawl::extensions::onnx::silero {
namespace {

// Binary mode matters because a layout's offsets count raw bytes. A path that cannot be opened
// gives an empty string, not an error, so the release test checks for that first.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The runs of `values` in `bytes`: the whole where its bytes occur, else each half in turn.
void writeFloats(const float* values, std::size_t count, std::string_view bytes, std::vector<int64_t>& runs) {
  // The search compares bytes, not float values, so 0.0 and -0.0 stay distinct and a match may
  // start at an offset that is not a multiple of four. The first occurrence wins.
  const auto* first = reinterpret_cast<const char*>(values);
  const auto at = std::search(bytes.begin(), bytes.end(), first, first + count * sizeof(float));
  if (at != bytes.end()) {
    // A run is two numbers: the offset in bytes, then the length in floats.
    runs.push_back(at - bytes.begin());
    runs.push_back(static_cast<int64_t>(count));
    return;
  }
  // The recursion must stop here: half of 1 is 0, so the second half would again be the same
  // single value, without end.
  if (count == 1) throw std::runtime_error("a value that is nowhere in the bytes");
  // Left half before right half, so that the runs joined in order give back the values. Five
  // floats split into 2 and 3.
  writeFloats(values, count / 2, bytes, runs);
  writeFloats(values + count / 2, count - count / 2, bytes, runs);
}

// The number of runs has to precede them, so they are collected apart first. Eight floats found
// whole at byte 100 become 1, 100, 8; an empty vector becomes a lone 0.
void writeFloats(const std::vector<float>& values, std::string_view bytes, std::vector<int64_t>& out) {
  std::vector<int64_t> runs;
  if (!values.empty()) writeFloats(values.data(), values.size(), bytes, runs);
  out.push_back(static_cast<int64_t>(runs.size() / 2));
  out.insert(out.end(), runs.begin(), runs.end());
}

// The layout of `network` in `bytes`, in the order KnownNetwork::layout gives.
std::vector<int64_t> writeLayout(const SileroNetwork& network, std::string_view bytes) {
  // These two header numbers and the twelve that open a branch put the basis's run count at index
  // 14 in a layout, which the refusal test below relies on.
  std::vector<int64_t> out{network.hidden, static_cast<int64_t>(network.branches.size())};
  for (const SileroBranch& b : network.branches) {
    out.insert(out.end(), {b.sampleRate, b.padLeft, b.padRight, b.bins, b.window, b.hop, b.hidden, b.minFrames,
                           b.maxFrames, static_cast<int64_t>(b.minSamples), static_cast<int64_t>(b.maxSamples),
                           static_cast<int64_t>(b.encoder.size())});
    writeFloats(b.basis, bytes, out);
    for (const ConvLayer& c : b.encoder) {
      // Six numbers, then the weight's runs, then the bias's. A layer without a bias still writes
      // its 0, which keeps the positions of what follows readable.
      out.insert(out.end(), {c.inChannels, c.outChannels, c.kernel, c.stride, c.padBegin, c.padEnd});
      writeFloats(c.weight, bytes, out);
      writeFloats(c.bias, bytes, out);
    }
    writeFloats(b.lstmW, bytes, out);
    writeFloats(b.lstmR, bytes, out);
    writeFloats(b.lstmB, bytes, out);
    writeFloats(b.decoderWeight, bytes, out);
    // Wrapped in a one-element vector so that a single value takes the same form as the rest: 1,
    // offset, 1.
    writeFloats({b.decoderBias}, bytes, out);
  }
  return out;
}

std::string asSource(const std::string& name, const std::vector<int64_t>& layout) {
  std::ostringstream s;
  s << "constexpr int64_t " << name << "[] = {";
  // Three spaces here and the one that starts each item make an indent of four.
  std::string line = "\n   ";
  for (const int64_t v : layout) {
    std::string item = " ";
    item += std::to_string(v);
    item += ',';
    // The leading newline counts towards the 100, so a printed line has at most 99 characters.
    if (line.size() + item.size() > 100) {
      s << line;
      line = "\n   ";
    }
    line += item;
  }
  s << line << "\n};\n";
  return s.str();
}

std::string describe(const ModelInterface& m) {
  std::string out;
  // The heading is chosen by the list's address, not its contents, so inputs and outputs that
  // happen to be equal are still labelled correctly.
  for (const auto* list : {&m.inputs, &m.outputs}) {
    out += list == &m.inputs ? "inputs:" : "; outputs:";
    for (const TensorInfo& t : *list) {
      out += " " + t.name + " type " + std::to_string(static_cast<int>(t.type)) +
             (t.isTensor ? "" : " (not a tensor)") + " shape [";
      for (std::size_t d = 0; d < t.shape.size(); ++d) out += (d > 0 ? ", " : "") + std::to_string(t.shape[d]);
      out += "]";
    }
  }
  return out;
}

// The size test comes first, which keeps memcmp within both buffers. Comparing bits lets a NaN
// equal itself and tells 0.0 from -0.0, which == on floats would not.
bool sameFloats(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// Every field, the weights bit for bit.
bool sameNetwork(const SileroNetwork& a, const SileroNetwork& b) {
  // Equal branch counts are settled before the loop, so index k is valid in both networks; the
  // encoder sizes below do the same for l.
  if (a.hidden != b.hidden || a.branches.size() != b.branches.size() || a.refusals != b.refusals) return false;
  for (std::size_t k = 0; k < a.branches.size(); ++k) {
    const SileroBranch &x = a.branches[k], &y = b.branches[k];
    if (x.sampleRate != y.sampleRate || x.padLeft != y.padLeft || x.padRight != y.padRight || x.bins != y.bins ||
        x.window != y.window || x.hop != y.hop || x.hidden != y.hidden || x.minFrames != y.minFrames ||
        x.maxFrames != y.maxFrames || x.minSamples != y.minSamples || x.maxSamples != y.maxSamples ||
        x.encoder.size() != y.encoder.size() || !sameFloats(x.basis, y.basis) || !sameFloats(x.lstmW, y.lstmW) ||
        !sameFloats(x.lstmR, y.lstmR) || !sameFloats(x.lstmB, y.lstmB) ||
        !sameFloats(x.decoderWeight, y.decoderWeight) || !sameFloats({x.decoderBias}, {y.decoderBias})) {
      return false;
    }
    for (std::size_t l = 0; l < x.encoder.size(); ++l) {
      const ConvLayer &c = x.encoder[l], &d = y.encoder[l];
      if (c.inChannels != d.inChannels || c.outChannels != d.outChannels || c.kernel != d.kernel ||
          c.stride != d.stride || c.padBegin != d.padBegin || c.padEnd != d.padEnd || !sameFloats(c.weight, d.weight) ||
          !sameFloats(c.bias, d.bias)) {
        return false;
      }
    }
  }
  return true;
}

// One row per release under test. The table name does not take part in the comparison: it labels
// the printed layout and names the test.
struct Release {
  const char* file;
  const char* name;
  const char* table;  // its layout's name in known_layouts.inc
};

class KnownRelease : public ::testing::TestWithParam<Release> {};

TEST_P(KnownRelease, LayoutAndInterfaceAreWhatRecognitionFinds) {
  const std::string bytes = readFile(GetParam().file);
  ASSERT_FALSE(bytes.empty()) << GetParam().file;
  // The lookup depends on the file's contents, not its path. A changed file therefore stops at the
  // next assertion, which prints the new hash and prevents a null dereference below.
  const KnownNetwork* known = knownNetwork(bytes);
  ASSERT_NE(known, nullptr) << GetParam().file << " is not known by its SHA-256 " << sha256Hex(bytes);
  EXPECT_STREQ(known->name, GetParam().name);

  std::string why;
  // Recognition from the graph supplies the expected network; the layout is the side being tested.
  const auto recognised = recogniseSileroNetwork(bytes.data(), bytes.size(), why);
  ASSERT_TRUE(recognised) << why;
  const auto read = readLayout(known->layout, bytes);
  // A refused layout is caught by the first operand before it is dereferenced. The message is
  // built only on failure, so a passing run does not pay for writeLayout's searches.
  EXPECT_TRUE(read && sameNetwork(*read, *recognised))
      << known->name << ": its layout does not give what recognition finds; today's layout is\n"
      << asSource(GetParam().table, writeLayout(*recognised, bytes));

  ::onnx::ModelProto graph;
  ASSERT_TRUE(graph.ParseFromString(bytes));
  EXPECT_TRUE(interfaceOf(*known) == ModelInterface::of(graph))
      << known->name << ": its interface is " << describe(ModelInterface::of(graph)) << ", not "
      << describe(interfaceOf(*known));
}

// Test names may hold only letters and digits, which rules out "Silero VAD v5.0". Skipping the
// table name's leading k gives SileroV5Layout.
INSTANTIATE_TEST_SUITE_P(Releases, KnownRelease,
                         ::testing::Values(Release{KESTRAWL_MODEL_V5, "Silero VAD v5.0", "kSileroV5Layout"},
                                           Release{KESTRAWL_MODEL_V6, "Silero VAD v6.0", "kSileroV6Layout"}),
                         [](const auto& release) { return std::string(release.param.table + 1); });

TEST(KnownNetworks, ALayoutThatDoesNotFitTheBytesIsRefused) {
  const std::string bytes = readFile(KESTRAWL_MODEL_V5);
  const KnownNetwork* known = knownNetwork(bytes);
  ASSERT_NE(known, nullptr);
  const std::vector<int64_t> good(known->layout.begin(), known->layout.end());
  // The unaltered layout must be accepted first; otherwise the refusals below would prove nothing
  // about the changes made to it.
  ASSERT_TRUE(readLayout(good, bytes));
  // Where the basis's first run sits: network (2), branch (12), then the basis's run count.
  constexpr std::size_t kRuns = 14, kOffset = 15, kCount = 16;
  // With exactly one run, indices 15 and 16 are that run's offset and count, as the cases below
  // assume.
  ASSERT_EQ(good[kRuns], 1);

  const auto changed = [&](std::size_t at, int64_t value) {
    std::vector<int64_t> l = good;
    l[at] = value;
    return l;
  };
  const int64_t size = static_cast<int64_t>(bytes.size());
  struct Case {
    const char* what;
    std::vector<int64_t> layout;
    std::string bytes;
  };
  // Apart from the empty layout, each case spoils one thing. An offset of `size` starts just past
  // the last byte; a count of `size / 4` floats covers about the whole file, so it overruns from a
  // basis further in. The truncated case keeps the good layout and halves the bytes.
  const Case cases[] = {
      {"ends early", std::vector<int64_t>(good.begin(), good.end() - 1), bytes},
      {"has a value too many",
       [&] {
         auto l = good;
         l.push_back(0);
         return l;
       }(),
       bytes},
      {"starts a run past the end", changed(kOffset, size), bytes},
      {"runs past the end", changed(kCount, size / 4), bytes},
      {"has a negative offset", changed(kOffset, -4), bytes},
      {"has a negative count", changed(kCount, -1), bytes},
      {"has a huge run count", changed(kRuns, int64_t{1} << 40), bytes},
      {"has more branches than rates", changed(1, 3), bytes},
      {"is read against truncated bytes", good, bytes.substr(0, bytes.size() / 2)},
      {"is empty", {}, bytes},
  };
  for (const Case& c : cases) EXPECT_FALSE(readLayout(c.layout, c.bytes)) << "a layout that " << c.what;
}

}  // namespace
}  // namespace kestrawl::extensions::onnx::silero
