// A Silero VAD network as the executor computes it: each sample-rate branch's STFT basis,
// encoder convolutions, LSTM and decoder, with every weight as plain numbers. Recognising one in
// an ONNX graph is the graph reader's work (onnx/src/graph/silero_graph.h); the engine only reads
// this description, so it needs no ONNX or protobuf header.
//
// Threads: [any thread]; plain data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kestrawl::extensions::onnx::silero {

// The most encoder layers a network may have (and the executor holds).
inline constexpr std::size_t kMaxEncoderLayers = 16;

struct ConvLayer {
  int64_t inChannels = 0;
  int64_t outChannels = 0;
  int64_t kernel = 0;
  int64_t stride = 1;
  int64_t padBegin = 0;
  int64_t padEnd = 0;
  std::vector<float> weight;  // [out][in][kernel], as in the graph
  std::vector<float> bias;    // [out]
};

// What one sample-rate branch computes.
struct SileroBranch {
  int64_t sampleRate = 0;
  int64_t padLeft = 0;  // reflection padding of the samples
  int64_t padRight = 0;
  int64_t bins = 0;          // F: the basis has 2F rows, real parts first
  int64_t window = 0;        // K
  int64_t hop = 0;           // S
  std::vector<float> basis;  // [2F][K]
  std::vector<ConvLayer> encoder;
  int64_t hidden = 0;                // H
  std::vector<float> lstmW;          // [4H][In], ONNX gate order i, o, f, c
  std::vector<float> lstmR;          // [4H][H]
  std::vector<float> lstmB;          // [8H]: Wb then Rb
  std::vector<float> decoderWeight;  // [H]
  float decoderBias = 0.0f;
  // The STFT frame counts proved, and the input lengths that give them.
  int64_t minFrames = 0, maxFrames = 0;
  std::size_t minSamples = 0, maxSamples = 0;
};

struct SileroNetwork {
  int64_t hidden = 0;                  // "state" is [2, 1, hidden]
  std::vector<SileroBranch> branches;  // by sample rate; at least one
  std::vector<std::string> refusals;   // why a rate the executor serves is not among them
  const SileroBranch* branchFor(int64_t sampleRate) const {
    for (const SileroBranch& b : branches) {
      if (b.sampleRate == sampleRate) return &b;
    }
    return nullptr;
  }
};

// The sample rates the executor is asked for, in the order they are recognised.
inline constexpr int64_t kSileroRates[] = {16000, 8000};

}  // namespace kestrawl::extensions::onnx::silero
