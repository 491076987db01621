/*
 * Prepares what ONNX Runtime sessions need: one process-wide environment, one CPU memory
 * description, and options that keep a session to a single thread. The environment and the memory
 * description are built on first use and never deleted, so code running at process exit can still
 * use them.
 */
#include "runtime_environment.h"

#include <cstdlib>

namespace kestrawl::extensions::onnx {

namespace {

// See the header: the only point before any thread of this library exists.
__attribute__((constructor)) void keepTelemetryOff() { ::setenv("ORT_DISABLE_TELEMETRY", "1", 0); }

}  // namespace

Ort::Env& runtimeEnvironment() {
  static Ort::Env* const env = [] {
    auto* created = new Ort::Env(ORT_LOGGING_LEVEL_WARNING, "kestrawl");
    // Needed as well as the variable: setenv with overwrite 0 leaves a value the user already set.
    created->DisableTelemetryEvents();
    return created;
  }();
  return *env;
}

const OrtMemoryInfo* cpuMemory() {
  static Ort::MemoryInfo* const info =
      new Ort::MemoryInfo(Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeDefault));
  return *info;
}

Ort::SessionOptions sessionOptions() {
  Ort::SessionOptions options;
  options.SetIntraOpNumThreads(1);
  options.SetInterOpNumThreads(1);
  options.SetExecutionMode(ORT_SEQUENTIAL);
  options.AddConfigEntry("session.intra_op.allow_spinning", "0");
  options.AddConfigEntry("session.inter_op.allow_spinning", "0");
  options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
  options.SetLogSeverityLevel(ORT_LOGGING_LEVEL_WARNING);
  return options;
}

}  // namespace kestrawl::extensions::onnx
