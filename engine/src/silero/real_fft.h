// RealFft: the forward DFT of one fixed length of real samples, planned once with FFTW.
//
// Contract: the constructor plans (FFTW's planner is made thread-safe for the whole process the
// first time, so loads on several threads, or a host that plans its own transforms, are safe).
// A plan is immutable: transform() runs it on the caller's arrays (FFTW's new-array execute),
// allocates nothing, takes no lock and may run on several threads at once, each with its own
// arrays. Output bin f is (re, im) of sum x[k] e^(-2 pi i f k / n) for f <= n / 2.
#pragma once

#include <cstddef>
#include <memory>

struct fftwf_plan_s;

namespace kestrawl::extensions::onnx::silero {

class RealFft {
 public:
  explicit RealFft(std::size_t length);  // std::runtime_error when FFTW cannot plan it

  std::size_t length() const { return length_; }
  std::size_t outputFloats() const { return outputFloats(length_); }
  static std::size_t outputFloats(std::size_t length) { return 2 * (length / 2 + 1); }
  // `input` holds length() samples, `output` outputFloats() values; both 64-byte aligned
  // (AlignedFloats), as the arrays the plan was made on.
  void transform(const float* input, float* output) const;

 private:
  struct PlanDeleter {
    void operator()(fftwf_plan_s* plan) const;
  };
  std::size_t length_;
  std::unique_ptr<fftwf_plan_s, PlanDeleter> plan_;
};

}  // namespace kestrawl::extensions::onnx::silero
