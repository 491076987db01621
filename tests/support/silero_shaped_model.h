// Silero-shaped networks built from scratch: the dataflow of a Silero VAD network (an If on
// sr == 16000 choosing between two branches; per branch a reflection pad, an STFT as a
// convolution with a basis, the magnitude, Conv + Relu layers, one LSTM step from "state", a 1x1
// decoder and a sigmoid) with sizes and weights of one's choosing, as a serialised ONNX model
// that ONNX Runtime runs. For tests that hold the executor to ONNX Runtime on networks other than
// the released ones, and for the graph fuzzer, whose runs are fast on a small one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kestrawl::testing {

struct SileroShape {
  struct Layer {
    int64_t out = 8, kernel = 3, stride = 1, padBegin = 1, padEnd = 1;
  };
  struct Branch {
    int64_t window = 16;  // STFT window K; bins = K / 2 + 1
    int64_t hop = 8;
    int64_t padRight = 8;  // reflection pad after the samples
    bool dftBasis = true;  // a Hann-windowed DFT (the FFT path), else random rows (the matrix path)
    std::vector<Layer> encoder{{8, 3, 1, 1, 1}, {8, 3, 2, 1, 1}, {8, 3, 2, 1, 1}, {8, 3, 1, 1, 1}};
  };
  Branch at16k, at8k;
  int64_t hidden = 16;
  std::uint32_t seed = 1;  // of the weights
};

// The serialised ModelProto (IR 8, opset 16).
std::string sileroShapedModel(const SileroShape& shape);

}  // namespace kestrawl::testing
