// Recognises a Silero VAD network (the v5/v6 family) in ONNX bytes and extracts what its 16 kHz
// branch computes, read from the graph with the ONNX protobuf schema rather than assumed.
//
// Contract: a graph with inputs "input" (float [batch, samples]), "state" (float [2, batch, H]),
// "sr" (int64) and outputs "output", "stateN", whose top level branches on Equal(sr, 16000) with
// an If; that If's 16 kHz branch must be, in ONNX ops:
//   Pad(input, mode=reflect) -> Unsqueeze(axis 1) -> Conv(basis [2F, 1, K], stride S, no pads)
//   -> magnitude sqrt(Pow(re, 2) + Pow(im, 2)), re = channels [0, F), im = channels [F, 2F)
//   -> 4 x (Conv(k, symmetric pads, stride) + Relu) -> LSTM(hidden H, default activations,
//   forward, initial state from "state") -> Relu -> Conv 1x1 (H -> 1) -> Sigmoid -> ReduceMean.
// Every weight is folded from Constant nodes (with the Slice/Concat/Unsqueeze that reorder the
// LSTM gates) and checked against the shape the next layer needs. Anything else is refused
// with the reason; nothing is guessed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrawl::extensions::onnx::silero {

struct ConvLayer {
  int64_t inChannels = 0;
  int64_t outChannels = 0;
  int64_t kernel = 0;
  int64_t stride = 1;
  int64_t pad = 0;              // on both sides
  std::vector<float> weight;    // [out][in][kernel], as in the graph
  std::vector<float> bias;      // [out]
};

struct SileroNetwork {
  int64_t padLeft = 0;          // reflection padding of the samples
  int64_t padRight = 0;
  int64_t bins = 0;             // F: the basis has 2F rows, real parts first
  int64_t window = 0;           // K
  int64_t hop = 0;              // S
  std::vector<float> basis;     // [2F][K]
  std::vector<ConvLayer> encoder;
  int64_t hidden = 0;           // H
  std::vector<float> lstmW;     // [4H][In], ONNX gate order i, o, f, c
  std::vector<float> lstmR;     // [4H][H]
  std::vector<float> lstmB;     // [8H]: Wb then Rb
  std::vector<float> decoderWeight;  // [H]
  float decoderBias = 0.0f;
};

// The network, or nullopt with `why` saying what did not match.
std::optional<SileroNetwork> recogniseSileroNetwork(const void* data, std::size_t size,
                                                    std::string& why);

}  // namespace kestrawl::extensions::onnx::silero
