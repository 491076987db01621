#include "real_fft.h"

#include <fftw3.h>

#include <climits>
#include <mutex>
#include <stdexcept>
#include <string>

#include "../aligned_array.h"

namespace kestrawl::extensions::onnx::silero {

void RealFft::PlanDeleter::operator()(fftwf_plan_s* plan) const { fftwf_destroy_plan(plan); }

RealFft::RealFft(std::size_t length) : length_(length) {
  if (length < 2 || length > (std::size_t{1} << 24)) {
    throw std::runtime_error("cannot plan an FFT of " + std::to_string(length) + " samples");
  }
  static std::once_flag threadSafe;
  std::call_once(threadSafe, [] { fftwf_make_planner_thread_safe(); });
  // FFTW_ESTIMATE plans without trial transforms, in microseconds, and leaves the arrays
  // untouched. The arrays have the alignment every caller's arrays have, which new-array
  // execution requires.
  AlignedFloats input(length), output(outputFloats());
  plan_.reset(fftwf_plan_dft_r2c_1d(static_cast<int>(length), input.data(),
                                    reinterpret_cast<fftwf_complex*>(output.data()), FFTW_ESTIMATE));
  if (!plan_) throw std::runtime_error("FFTW cannot plan an FFT of " + std::to_string(length) + " samples");
}

void RealFft::transform(const float* input, float* output) const {
  // An out-of-place real-to-complex plan leaves its input untouched.
  fftwf_execute_dft_r2c(plan_.get(), const_cast<float*>(input), reinterpret_cast<fftwf_complex*>(output));
}

}  // namespace kestrawl::extensions::onnx::silero
