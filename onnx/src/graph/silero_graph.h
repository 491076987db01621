// Recognition of a Silero VAD network (the v5/v6 family): what each of its sample-rate branches
// computes, proved from the graph's dataflow rather than assumed from its operator names.
//
// Contract: a graph with inputs "input" (float [batch, samples]), "state" (float [2, batch, H]),
// "sr" (int64) and outputs "output", "stateN". For each sample rate the executor may be asked
// (16000 and 8000), the graph is specialised with "sr" fixed to it, one batch row, a free number
// of samples and each number of STFT frames the kernels take (dataflow.h); a branch is recognised
// when, for every frame count that ends the encoder with one time step, the data path is exactly
//   "output" = view of Sigmoid(Conv 1x1 (H -> 1) of Relu(view of h'))
//   "stateN" = Concat along its outermost axis of views of h' and c'
//   (h', c') = the last state of one LSTM (forward, default activations, hidden H) over
//              X = view of the encoder's output (one time step), from h = state[0], c = state[1]
//   encoder  = [Relu(Conv(., W, b))] x layers, one-dimensional, ungrouped, undilated
//   input of the encoder = Sqrt(Pow(re, 2) + Pow(im, 2)), re and im the channels [0, F) and
//              [F, 2F) of Conv(Unsqueeze(Pad(input, reflect, time axis only)), basis [2F, 1, K],
//              stride S, no pads, no bias)
// with every weight folded from the graph's constants and the same network for every frame
// count. One matcher per part (outputs, decoder, LSTM, encoder, STFT) checks its part and hands
// the value it reads on to the next. Anything else leaves that branch to ONNX Runtime, with the
// reason.
//
// Threads: [any thread]; the functions are pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "silero/silero_network.h"

namespace onnx {
class ModelProto;
}

namespace kestrawl::extensions::onnx::silero {

// The network, or nullopt with `why` saying what did not match (for each rate).
// `sizeHint` (the model's size in bytes) bounds what folding its constants may hold.
std::optional<SileroNetwork> recogniseSileroNetwork(const ::onnx::ModelProto& model, std::size_t sizeHint,
                                                    std::string& why);
std::optional<SileroNetwork> recogniseSileroNetwork(const void* data, std::size_t size, std::string& why);

}  // namespace kestrawl::extensions::onnx::silero
