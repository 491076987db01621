#include "real_fft.h"

#include <fftw3.h>

#include <climits>
#include <mutex>
#include <stdexcept>
#include <string>

namespace kestrawl::extensions::onnx::silero {

RealFft::RealFft(std::size_t length)
    : length_(length), input_(length), output_(2 * (length / 2 + 1)) {
  if (length < 2 || length > static_cast<std::size_t>(INT_MAX)) {
    throw std::runtime_error("cannot plan an FFT of " + std::to_string(length) + " samples");
  }
  static std::once_flag threadSafe;
  std::call_once(threadSafe, [] { fftwf_make_planner_thread_safe(); });
  // FFTW_ESTIMATE plans without running trial transforms, in microseconds, and leaves the arrays
  // untouched; the plan then always runs on this instance's own aligned arrays.
  plan_ = fftwf_plan_dft_r2c_1d(static_cast<int>(length), input_.data(),
                                reinterpret_cast<fftwf_complex*>(output_.data()), FFTW_ESTIMATE);
  if (plan_ == nullptr) throw std::runtime_error("FFTW cannot plan an FFT of " + std::to_string(length) + " samples");
}

RealFft::~RealFft() { fftwf_destroy_plan(plan_); }

void RealFft::transform() { fftwf_execute(plan_); }

}  // namespace kestrawl::extensions::onnx::silero
