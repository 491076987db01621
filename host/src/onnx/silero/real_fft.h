// RealFft: the forward DFT of one fixed length of real samples, planned once with FFTW.
//
// Contract: the constructor plans (FFTW's planner is made thread-safe for the whole process the
// first time, so loads on several threads, or a host that plans its own transforms, are safe);
// transform() reads input() and writes output(), allocates nothing and takes no lock; each
// instance serves one thread at a time. Output bin f is (re, im) of sum x[k] e^(-2 pi i f k / n)
// for f <= n / 2.
#pragma once

#include <cstddef>

#include "../aligned_array.h"

struct fftwf_plan_s;

namespace kestrawl::extensions::onnx::silero {

class RealFft {
 public:
  explicit RealFft(std::size_t length);  // std::runtime_error when FFTW cannot plan it
  ~RealFft();
  RealFft(const RealFft&) = delete;
  RealFft& operator=(const RealFft&) = delete;

  std::size_t length() const { return length_; }
  float* input() { return input_.data(); }                // length() samples
  const float* output() const { return output_.data(); }  // length() / 2 + 1 pairs (re, im)
  void transform();

 private:
  std::size_t length_;
  AlignedFloats input_, output_;
  fftwf_plan_s* plan_ = nullptr;
};

}  // namespace kestrawl::extensions::onnx::silero
