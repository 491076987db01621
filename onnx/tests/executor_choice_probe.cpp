// Loads a model with the executor or kernel preference given and prints what it runs on:
// "Silero <kernels>" or "OnnxRuntime", or "error: <message>". The executor-choice test runs it
// with environment overrides, which a process reads only once.
//
//   executor_choice_probe automatic|onnxruntime|silero|portable|avx2|avx512|neon MODEL
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "kestrawl/extensions/onnx/model_instance.h"
#include "kestrawl/logger.h"

int main(int argc, char** argv) {
  using kestrawl::extensions::onnx::ModelInstance;
  if (argc != 3) return 2;
  const std::string preference = argv[1];
  std::string kernels;
  kestrawl::Logger::setMinimumLevel(kestrawl::Logger::Level::Debug);
  kestrawl::Logger::setSink([&](kestrawl::Logger::Level, std::string_view line) {
    const auto at = line.find(" kernels");
    const auto open = line.rfind('(', at);
    if (at != std::string_view::npos && open != std::string_view::npos) kernels = line.substr(open + 1, at - open - 1);
  });
  try {
    ModelInstance model;
    if (preference == "onnxruntime") model.setExecutorPreference(ModelInstance::Executor::OnnxRuntime);
    if (preference == "silero") model.setExecutorPreference(ModelInstance::Executor::Silero);
    if (preference == "portable") model.setKernelPreference(ModelInstance::KernelSet::Portable);
    if (preference == "avx2") model.setKernelPreference(ModelInstance::KernelSet::Avx2);
    if (preference == "avx512") model.setKernelPreference(ModelInstance::KernelSet::Avx512);
    if (preference == "neon") model.setKernelPreference(ModelInstance::KernelSet::Neon);
    model.loadModelFromPath(argv[2]);
    if (model.activeExecutor() == ModelInstance::Executor::Silero) {
      std::printf("Silero %s\n", kernels.c_str());
    } else {
      std::printf("OnnxRuntime\n");
    }
  } catch (const std::exception& e) {
    std::printf("error: %s\n", e.what());
  }
  return 0;
}
