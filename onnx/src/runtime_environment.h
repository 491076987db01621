// The process's ONNX Runtime: its one environment, the memory description of caller buffers, and
// the options every session gets. Created on first use, never destroyed.
//
// Loaded on first use: the library does not link ONNX Runtime. A process that runs only networks
// the Silero executor knows (the embedded one among them) never maps its 46 MB nor pays its
// relocations at start-up; the first call of any function here opens libonnxruntime.so.1 (found
// through this library's run path: beside it when installed, where the build found it otherwise,
// then the system's library path) and checks that it serves the API version these headers are
// for. Without it those calls throw std::runtime_error with the loader's reason, and only models
// that need ONNX Runtime fail to load.
//
// Why never destroyed: sessions may live in static objects (a host's plug-in registry, a test
// fixture) whose destructors run at exit in an order we do not control, and releasing the
// environment before a session that still uses it is undefined behaviour inside ONNX Runtime.
// One environment per process is the price of a safe exit.
//
// Telemetry: ONNX Runtime's Linux builds (1.30 at least) start an uploader thread inside the
// environment's creation unless ORT_DISABLE_TELEMETRY is set, and that thread outlives the
// runtime's own statics at exit (a use-after-free AddressSanitizer reports). The runtime reads
// only that variable, and only before the environment exists: no API call, environment option
// or session option acts earlier (DisableTelemetryEvents needs the environment, so it comes too
// late for the thread). So this library sets the variable, unless the host has set it, in a
// constructor that runs while the library is being loaded: no thread of this library exists yet
// then, and the dynamic loader holds its lock. A host that calls getenv on another thread while it
// loads this library should set the variable itself first (any value but "0" keeps telemetry
// off, "0" turns it on), which this library never overrides.
//
// Threads: [any thread].
#pragma once

#include <onnxruntime_cxx_api.h>

namespace kestrawl::extensions::onnx {

// Opens ONNX Runtime once per process and makes the C++ API usable; std::runtime_error when it
// cannot be opened or is too old (each call retries nothing: the first outcome stands).
void loadOnnxRuntime();

Ort::Env& runtimeEnvironment();
// Describes the caller's buffers that input and output tensors wrap; created once, so that
// predictions create none.
const OrtMemoryInfo* cpuMemory();
// Inference on the caller's thread only: one intra-op and one inter-op thread, sequential
// execution, no spinning (an idle plug-in burns no CPU between frames).
Ort::SessionOptions sessionOptions();

}  // namespace kestrawl::extensions::onnx
