/*
 * Opens ONNX Runtime with the dynamic loader and hands out the process-wide objects built on it.
 * loadOnnxRuntime stores the API pointer that the Ort:: wrappers call through, so each accessor
 * here calls it before touching any of them. The load result, environment and memory description
 * are function-local statics, which C++ initializes once even when several threads arrive
 * together.
 */
#include "runtime_environment.h"

#include <dlfcn.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "dependency_library.h"

namespace kestrawl::extensions::onnx {

namespace {

// See the header: the only point before any thread of this library exists.
__attribute__((constructor)) void keepTelemetryOff() { ::setenv("ORT_DISABLE_TELEMETRY", "1", 0); }

// The API of the ONNX Runtime this process opened, or the reason it has none.
struct LoadedRuntime {
  // Null exactly when openRuntime has filled in `error`.
  const OrtApi* api = nullptr;
  std::string error;
};

LoadedRuntime openRuntime() {
  LoadedRuntime loaded;
  std::string reasons;
  void* library = openDependency({"libonnxruntime.so.1", "libonnxruntime.so"}, reasons);
  if (library == nullptr) {
    loaded.error = "ONNX Runtime cannot be opened: " + reasons;
    return loaded;
  }
  using GetApiBase = const OrtApiBase* (*)();
  const auto getApiBase = reinterpret_cast<GetApiBase>(::dlsym(library, "OrtGetApiBase"));
  const OrtApiBase* base = getApiBase != nullptr ? getApiBase() : nullptr;
  if (base == nullptr) {
    loaded.error = "the library opened as ONNX Runtime has no OrtGetApiBase";
    return loaded;
  }
  // GetApi returns null when the library is older than the headers this was compiled with; the
  // version string still works then, because it comes from the base.
  loaded.api = base->GetApi(ORT_API_VERSION);
  if (loaded.api == nullptr) {
    loaded.error = std::string("ONNX Runtime ") + base->GetVersionString() + " does not serve API version " +
                   std::to_string(ORT_API_VERSION) + " (ONNX Runtime 1." + std::to_string(ORT_API_VERSION) +
                   " or newer is needed)";
  }
  return loaded;  // the library stays open for the life of the process, as the environment does
}

}  // namespace

void loadOnnxRuntime() {
  static const LoadedRuntime loaded = [] {
    // A failure is kept as a value instead of thrown here: an exception leaving a static's
    // initializer would make the next call run it again.
    LoadedRuntime r = openRuntime();
    if (r.api != nullptr) Ort::InitApi(r.api);
    return r;
  }();
  if (loaded.api == nullptr) throw std::runtime_error(loaded.error);
}

Ort::Env& runtimeEnvironment() {
  loadOnnxRuntime();
  static Ort::Env* const env = [] {
    auto* created = new Ort::Env(ORT_LOGGING_LEVEL_WARNING, "kestrawl");
    created->DisableTelemetryEvents();
    return created;
  }();
  return *env;
}

const OrtMemoryInfo* cpuMemory() {
  loadOnnxRuntime();
  static Ort::MemoryInfo* const info =
      new Ort::MemoryInfo(Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeDefault));
  return *info;
}

Ort::SessionOptions sessionOptions() {
  loadOnnxRuntime();
  // Constructing the options already calls the API, hence the load first. Each caller gets its own
  // copy to change.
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
