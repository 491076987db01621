// The check of a recognised Silero network against ONNX Runtime, once per distinct network that
// is not one of the known releases (known_networks.h).
//
// Each branch runs both ways on frames that exercise it: speech-like harmonics, silence and
// near-silence, loud clipped tones and full-scale noise, with the state carried from frame to
// frame, at the shortest, a usual and the longest input length it takes. Every output is
// compared, the whole state included: the probability to 1e-4, the state to 1e-4 relative to
// max(1, |value|). A branch that differs is dropped from the model (it runs on ONNX Runtime),
// with the reason.
//
// Threads: [any thread]; the session may serve other threads at the same time.
#pragma once

struct OrtSession;

namespace kestrawl::extensions::onnx {
struct ModelInterface;
}

namespace kestrawl::extensions::onnx::silero {

class SileroModel;

void crossCheck(SileroModel& model, OrtSession* session, const ModelInterface& interface);

}  // namespace kestrawl::extensions::onnx::silero
