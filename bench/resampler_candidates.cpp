/*
 * Wraps several sample-rate conversion libraries, plus the audio graph's own resampler, behind one
 * streaming interface and measures how cleanly each converts single tones. measureResponse builds
 * one converter through makeConverter, then sends it a list of tones by way of measureTone, which
 * restarts it before each tone so that no state carries over. Each convert call takes a short
 * piece of mono input and returns how many samples it wrote, so output may lag behind input and
 * filter state lives inside the converter. Three of the libraries are compiled in by macros, and
 * the same macros decide what makeConverter can build and what availableCandidates lists.
 */
#include "resampler_candidates.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>
#include <stdexcept>

#include "kestrawl/audio_buffer.h"
#include "kestrawl/audio_bus.h"
#include "kestrawl/audio_graph_resampler.h"

#ifdef KESTRAWL_BENCH_ZITA
#include <zita-resampler/resampler.h>
#endif
#ifdef KESTRAWL_BENCH_SPEEX
#include <speex/speex_resampler.h>
#endif
#ifdef KESTRAWL_BENCH_LIQUID
#include <liquid/liquid.h>
#include <complex>
#endif

namespace kestrawl::bench {

namespace {

class SoxrConverter final : public StreamConverter {
 public:
  // The tuned variant swaps the stock quality recipe for a 16-bit one and then sets its band edges
  // by hand. Both variants are linear phase and use one thread.
  SoxrConverter(std::uint32_t inRate, std::uint32_t outRate, bool tuned) {
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, SOXR_LINEAR_PHASE);
    if (tuned) {
      quality = soxr_quality_spec(SOXR_16_BITQ, SOXR_LINEAR_PHASE);
      // The edges are fractions of the lower rate's Nyquist frequency, so they match the ones
      // measureResponse tests: with 16 kHz as the lower rate, the passband ends at 7500 Hz and the
      // stopband begins at 8000 Hz.
      quality.passband_end = 15.0 / 16.0;
      quality.stopband_begin = 1.0;
    }
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr_error_t error = nullptr;
    converter_ = soxr_create(inRate, outRate, 1, &error, &io, &quality, &runtime);
    if (error != nullptr) throw std::runtime_error(error);
  }
  ~SoxrConverter() override { soxr_delete(converter_); }
  // Clears the signal history but keeps the configuration, so the filter need not be designed
  // again for each tone.
  void restart() override { soxr_clear(converter_); }
  std::size_t convert(const float* in, std::size_t frames, float* out, std::size_t room) override {
    std::size_t written = 0;
    std::size_t used = 0;
    soxr_process(converter_, in, frames, &used, out, room, &written);
    return written;
  }

 private:
  soxr_t converter_ = nullptr;
};

#ifdef KESTRAWL_BENCH_ZITA
class ZitaConverter final : public StreamConverter {
 public:
  ZitaConverter(std::uint32_t inRate, std::uint32_t outRate, unsigned hlen) {
    if (resampler_.setup(inRate, outRate, 1, hlen) != 0) throw std::runtime_error("zita-resampler: setup refused");
  }
  void restart() override { resampler_.reset(); }
  // The library works through its public counters: process() lowers out_count for each sample it
  // writes, so the room given minus the count left is the number written. With room 500 and 340
  // left, 160 were written.
  std::size_t convert(const float* in, std::size_t frames, float* out, std::size_t room) override {
    resampler_.inp_count = static_cast<unsigned>(frames);
    // The field is a non-const pointer although the input is only read, hence the cast.
    resampler_.inp_data = const_cast<float*>(in);
    resampler_.out_count = static_cast<unsigned>(room);
    resampler_.out_data = out;
    resampler_.process();
    return room - resampler_.out_count;
  }

 private:
  Resampler resampler_;
};
#endif

#ifdef KESTRAWL_BENCH_SPEEX
class SpeexConverter final : public StreamConverter {
 public:
  SpeexConverter(std::uint32_t inRate, std::uint32_t outRate, int quality) {
    int error = 0;
    state_ = speex_resampler_init(1, inRate, outRate, quality, &error);
    if (state_ == nullptr) throw std::runtime_error(speex_resampler_strerror(error));
  }
  ~SpeexConverter() override { speex_resampler_destroy(state_); }
  void restart() override { speex_resampler_reset_mem(state_); }
  std::size_t convert(const float* in, std::size_t frames, float* out, std::size_t room) override {
    std::size_t written = 0;
    // A single call may take only part of the input, so the loop goes on until the input is used
    // up or the output is full.
    while (frames > 0 && written < room) {
      // Both lengths go in as what is on offer and come back as what was really consumed and
      // produced, which is why they are set afresh on each pass.
      spx_uint32_t inLen = static_cast<spx_uint32_t>(frames);
      spx_uint32_t outLen = static_cast<spx_uint32_t>(room - written);
      speex_resampler_process_float(state_, 0, in, &inLen, out + written, &outLen);
      in += inLen;
      frames -= inLen;
      written += outLen;
      // Without progress on either side another pass would change nothing and the loop would never
      // end.
      if (inLen == 0 && outLen == 0) break;
    }
    return written;
  }

 private:
  SpeexResamplerState* state_ = nullptr;
};
#endif

#ifdef KESTRAWL_BENCH_LIQUID
// rresamp takes exactly Q input samples per call and gives P; the rest waits here.
class LiquidRationalConverter final : public StreamConverter {
 public:
  LiquidRationalConverter(std::uint32_t inRate, std::uint32_t outRate) {
    // Dividing by the common factor gives the smallest whole block: 44100 to 16000 has the factor
    // 100, so 441 samples go in and 160 come out; 48000 to 16000 becomes 3 in and 1 out.
    const std::uint32_t common = std::gcd(inRate, outRate);
    interp_ = outRate / common;
    decim_ = inRate / common;
    // Filter semi-length m in samples at the lower rate; bandwidth relative to the filter's
    // rate: the cut-off between 15/16 and the whole of the lower rate's Nyquist.
    // Bandwidth relative to the input rate: the cut-off half-way through the transition band,
    // from 15/32 to 1/2 of the lower rate. Semi-length m in input samples: a Kaiser filter of
    // 90 dB over a transition of 1/32 of the lower rate spans about 183 / lower seconds.
    const double lower = std::min(inRate, outRate);
    // 31/64 is the midpoint of 15/32 and 32/64. From 48 kHz to 16 kHz the cut-off is 7750 Hz,
    // which is about 0.161 of the input rate.
    const double bandwidth = (31.0 / 64.0) * lower / inRate;
    // The length grows with the decimation: 48 kHz to 16 kHz gives 274.2, rounded up to 275, while
    // any upsampling gives 92.
    const auto semiLength = static_cast<unsigned>(std::ceil(91.4 * inRate / lower));
    resampler_ = rresamp_rrrf_create_kaiser(interp_, decim_, semiLength, static_cast<float>(bandwidth), 90.0f);
    if (resampler_ == nullptr) throw std::runtime_error("liquid rresamp: create refused");
    // Its default output scale depends on the design; set unity gain at DC from a measurement:
    // a constant input, long enough to fill the filter.
    interp_ = rresamp_rrrf_get_interp(resampler_);
    decim_ = rresamp_rrrf_get_decim(resampler_);
    std::vector<float> ones(decim_, 1.0f), out(interp_);
    // Runs until more than four semi-lengths of ones have gone in, so that the last output is the
    // settled DC level. For 48 kHz to 16 kHz the limit is 1112 samples, which takes 371 blocks of
    // 3.
    for (unsigned block = 0; block * decim_ < 4 * semiLength + 4 * decim_; ++block) {
      rresamp_rrrf_execute(resampler_, ones.data(), out.data());
    }
    float scale = 0.0f;
    rresamp_rrrf_get_scale(resampler_, &scale);
    // The output is proportional to the scale, so dividing the present scale by the settled output
    // brings DC to one: a scale of 1 that yields 2 becomes 0.5.
    rresamp_rrrf_set_scale(resampler_, scale / out.back());
    // Removes the ones from the filter's memory; otherwise they would ring into the first real
    // signal.
    rresamp_rrrf_reset(resampler_);
    interp_ = rresamp_rrrf_get_interp(resampler_);
    decim_ = rresamp_rrrf_get_decim(resampler_);
    pending_.reserve(decim_);
  }
  ~LiquidRationalConverter() override { rresamp_rrrf_destroy(resampler_); }
  void restart() override {
    rresamp_rrrf_reset(resampler_);
    // The partly filled block belongs to the old signal too, so it has to go along with the
    // filter's memory.
    pending_.clear();
  }
  // Gathers input sample by sample and runs the filter each time a block is full. An incomplete
  // block stays in pending_ for the next call, so a call shorter than decim_ can rightly return 0.
  std::size_t convert(const float* in, std::size_t frames, float* out, std::size_t room) override {
    std::size_t written = 0;
    for (std::size_t i = 0; i < frames; ++i) {
      pending_.push_back(in[i]);
      if (pending_.size() == decim_) {
        if (written + interp_ > room) break;
        rresamp_rrrf_execute(resampler_, pending_.data(), out + written);
        written += interp_;
        pending_.clear();
      }
    }
    return written;
  }

 private:
  rresamp_rrrf resampler_ = nullptr;
  unsigned interp_ = 1;
  unsigned decim_ = 1;
  std::vector<float> pending_;
};

// Takes the ratio as a float instead of a whole-number fraction, and accepts input of any length,
// so it needs no pending block. The 90 dB stopband attenuation is the same figure the rational
// converter asks for.
class LiquidMultiStageConverter final : public StreamConverter {
 public:
  LiquidMultiStageConverter(std::uint32_t inRate, std::uint32_t outRate) {
    resampler_ = msresamp_rrrf_create(static_cast<float>(outRate) / static_cast<float>(inRate), 90.0f);
    if (resampler_ == nullptr) throw std::runtime_error("liquid msresamp: create refused");
  }
  ~LiquidMultiStageConverter() override { msresamp_rrrf_destroy(resampler_); }
  void restart() override { msresamp_rrrf_reset(resampler_); }
  // The room is left unnamed because the library call takes no output capacity: the caller's
  // buffer must hold everything one call can yield.
  std::size_t convert(const float* in, std::size_t frames, float* out, std::size_t) override {
    unsigned written = 0;
    msresamp_rrrf_execute(resampler_, const_cast<float*>(in), static_cast<unsigned>(frames), out, &written);
    return written;
  }

 private:
  msresamp_rrrf resampler_ = nullptr;
};
#endif

// Adapts a resampler that hands out its result through a callback. convert stores the destination
// in members, the callback appends blocks there while process() runs, and written_ is then the
// answer.
class GraphConverter final : public StreamConverter {
 public:
  GraphConverter(std::uint32_t inRate, std::uint32_t outRate)
      : inRate_(inRate), resampler_(static_cast<int>(outRate), 512) {
    // The callback captures this, so the object must stay at one address; makeConverter keeps it
    // on the heap behind a unique_ptr.
    resampler_.setProcessCallback([this](AudioBusList& inputs, AudioBusList&) {
      const AudioBuffer<float>& block = *inputs.getBus(0).getBuffer();
      // Limits the copy to the space left, so a block that overshoots the room is cut at its end.
      const std::size_t take = std::min<std::size_t>(block.getNumberOfFrames(), room_ - written_);
      std::copy_n(block.getReadPointer(0), take, out_ + written_);
      written_ += take;
      return true;
    });
  }
  void restart() override { resampler_.reset(); }
  std::size_t convert(const float* in, std::size_t frames, float* out, std::size_t room) override {
    // These three must be set before process(), because the callback writes through them during
    // that call.
    out_ = out;
    room_ = room;
    written_ = 0;
    float* channels[1] = {const_cast<float*>(in)};
    AudioBuffer<float> buffer(channels, 1, static_cast<std::uint32_t>(frames), inRate_);
    inputs_.getBus(0).setBuffer(&buffer);
    resampler_.process(inputs_, outputs_);
    return written_;
  }

 private:
  std::uint32_t inRate_;
  AudioGraphResampler resampler_;
  AudioBusArray<1> inputs_;
  // No output buses are needed, as the samples leave through the callback.
  AudioBusArray<0> outputs_;
  float* out_ = nullptr;
  std::size_t room_ = 0;
  std::size_t written_ = 0;
};

// One tone through a fresh converter: the gain at `hz` when the output can hold it (0 otherwise),
// and the level of everything else that comes out, both relative to the input's amplitude.
struct ToneResult {
  double gain = 0.0;
  double spurious = 0.0;
};

// Sends 0.6 s of a sine through the converter, fits the same frequency to the middle of the
// output, and treats what the fit does not explain as spurious. The converter must not be null.
ToneResult measureTone(StreamConverter* converter, std::uint32_t inRate, std::uint32_t outRate, double hz) {
  converter->restart();
  constexpr double kAmplitude = 0.5;
  constexpr double kSeconds = 0.6;
  const auto frames = static_cast<std::size_t>(kSeconds * inRate);
  std::vector<float> input(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    input[i] = static_cast<float>(kAmplitude * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / inRate));
  }
  // The expected length plus slack for a converter that delivers in bursts: 28800 samples from 48
  // kHz to 16 kHz give 9600 + 4096.
  std::vector<float> output(frames * outRate / inRate + 4096);
  std::size_t produced = 0;
  // 10 ms calls, as a host sends them.
  const std::size_t call = inRate / 100;
  for (std::size_t offset = 0; offset < frames; offset += call) {
    const std::size_t count = std::min(call, frames - offset);
    produced += converter->convert(input.data() + offset, count, output.data() + produced, output.size() - produced);
  }
  // The middle of the output: away from every filter's start and from what it still holds.
  const std::size_t begin = outRate / 8;
  // Drops an eighth of a second at both ends. At 16 kHz with 9600 samples produced, 2000 to 7600
  // is kept; with 4000 or fewer the range is empty and both results stay 0.
  const std::size_t end = produced > outRate / 8 + begin ? produced - outRate / 8 : begin;
  const auto n = static_cast<double>(end - begin);
  ToneResult result;
  if (n <= 0) return result;
  std::vector<double> residual(output.begin() + static_cast<std::ptrdiff_t>(begin),
                               output.begin() + static_cast<std::ptrdiff_t>(end));
  // A tone at or above the output's Nyquist cannot be represented, so the fit is skipped and all
  // output counts as spurious. Exactly at Nyquist the sine terms would vanish and leave the
  // determinant at practically zero.
  if (hz < outRate / 2.0) {
    // Least squares for a sin + b cos at the tone (the 2 x 2 normal equations, no leakage).
    const double w = 2.0 * std::numbers::pi * hz / outRate;
    double ss = 0, cc = 0, sc = 0, ys = 0, yc = 0;
    for (std::size_t i = 0; i < residual.size(); ++i) {
      const double s = std::sin(w * static_cast<double>(i)), c = std::cos(w * static_cast<double>(i));
      ss += s * s;
      cc += c * c;
      sc += s * c;
      ys += residual[i] * s;
      yc += residual[i] * c;
    }
    const double det = ss * cc - sc * sc;
    const double a = (ys * cc - yc * sc) / det;
    const double b = (yc * ss - ys * sc) / det;
    // Combining both parts gives the amplitude whatever the phase, so the converter's delay does
    // not matter. A fitted amplitude of 0.5 is a gain of 1.
    result.gain = std::hypot(a, b) / kAmplitude;
    // Takes the fitted tone away, leaving images, aliases and noise.
    for (std::size_t i = 0; i < residual.size(); ++i) {
      residual[i] -= a * std::sin(w * static_cast<double>(i)) + b * std::cos(w * static_cast<double>(i));
    }
  }
  double energy = 0.0;
  for (double v : residual) energy += v * v;
  // RMS against the input tone's RMS.
  result.spurious = std::sqrt(energy / n) / (kAmplitude / std::numbers::sqrt2);
  return result;
}

}  // namespace

const char* candidateName(Candidate candidate) {
  switch (candidate) {
    case Candidate::kSoxrHq: return "soxr_hq";
    case Candidate::kSoxrTuned: return "soxr_16bit";
    case Candidate::kZita32: return "zita_hlen32";
    case Candidate::kZita96: return "zita_hlen96";
    case Candidate::kSpeex10: return "speex_q10";
    case Candidate::kSpeex8: return "speex_q8";
    case Candidate::kLiquidRational: return "liquid_rresamp";
    case Candidate::kLiquidMultiStage: return "liquid_msresamp";
    case Candidate::kGraphResampler: return "graph_resampler";
  }
  // Reached only by a value outside the listed enumerators; with no default in the switch, a
  // compiler can warn about a candidate that lacks a name.
  return "?";
}

// Returns null for a candidate whose library is not compiled in, so callers should choose from
// availableCandidates.
std::unique_ptr<StreamConverter> makeConverter(Candidate candidate, std::uint32_t inRate, std::uint32_t outRate) {
  switch (candidate) {
    case Candidate::kSoxrHq: return std::make_unique<SoxrConverter>(inRate, outRate, false);
    case Candidate::kSoxrTuned: return std::make_unique<SoxrConverter>(inRate, outRate, true);
#ifdef KESTRAWL_BENCH_ZITA
    case Candidate::kZita32: return std::make_unique<ZitaConverter>(inRate, outRate, 32);
    case Candidate::kZita96: return std::make_unique<ZitaConverter>(inRate, outRate, 96);
#endif
#ifdef KESTRAWL_BENCH_SPEEX
    case Candidate::kSpeex10: return std::make_unique<SpeexConverter>(inRate, outRate, 10);
    case Candidate::kSpeex8: return std::make_unique<SpeexConverter>(inRate, outRate, 8);
#endif
#ifdef KESTRAWL_BENCH_LIQUID
    case Candidate::kLiquidRational: return std::make_unique<LiquidRationalConverter>(inRate, outRate);
    case Candidate::kLiquidMultiStage: return std::make_unique<LiquidMultiStageConverter>(inRate, outRate);
#endif
    case Candidate::kGraphResampler: return std::make_unique<GraphConverter>(inRate, outRate);
    default: return nullptr;
  }
}

// The conditions here must match those in makeConverter, or a listed candidate would come back as
// null.
std::vector<Candidate> availableCandidates() {
  std::vector<Candidate> out = {Candidate::kSoxrHq, Candidate::kSoxrTuned};
#ifdef KESTRAWL_BENCH_ZITA
  out.insert(out.end(), {Candidate::kZita32, Candidate::kZita96});
#endif
#ifdef KESTRAWL_BENCH_SPEEX
  out.insert(out.end(), {Candidate::kSpeex10, Candidate::kSpeex8});
#endif
#ifdef KESTRAWL_BENCH_LIQUID
  out.insert(out.end(), {Candidate::kLiquidRational, Candidate::kLiquidMultiStage});
#endif
  out.push_back(Candidate::kGraphResampler);
  return out;
}

// Finds the largest passband gain error and the strongest spurious output over a grid of tones.
// For 48 kHz to 16 kHz the edges are 7500 and 8000 Hz, and the grid has 318 tones.
Response measureResponse(Candidate candidate, std::uint32_t inRate, std::uint32_t outRate) {
  Response response;
  const double lower = std::min(inRate, outRate);
  response.passbandEdgeHz = lower * 15.0 / 32.0;
  response.stopbandEdgeHz = lower / 2.0;
  std::vector<double> tones;
  for (double hz = 50.0; hz < response.passbandEdgeHz; hz += 50.0) tones.push_back(hz);
  // The loop stops short of the edge, where droop is usually greatest, so the edge is added by
  // itself.
  tones.push_back(response.passbandEdgeHz);
  // Every tone at or above the stopband edge aliases (downsampling); for upsampling, every tone
  // has an image above the input's Nyquist. Denser just above the edge, where filters leak most.
  if (inRate > outRate) {
    for (double step : {5.0, 10.0, 20.0, 30.0, 50.0, 75.0, 100.0, 150.0})
      tones.push_back(response.stopbandEdgeHz + step);
    for (double hz = response.stopbandEdgeHz; hz < inRate / 2.0; hz += 100.0) tones.push_back(hz);
  } else {
    // The transition band, whose images land just above the input's Nyquist.
    for (double hz = response.passbandEdgeHz + 25.0; hz < inRate / 2.0; hz += 25.0) tones.push_back(hz);
  }
  double worst = 0.0;
  const auto converter = makeConverter(candidate, inRate, outRate);
  for (double hz : tones) {
    const ToneResult r = measureTone(converter.get(), inRate, outRate, hz);
    if (hz <= response.passbandEdgeHz) {
      // The absolute value makes boost and droop count alike: a gain of 0.99 is about 0.09 dB. The
      // floor keeps a gain of 0 finite, at 240 dB.
      response.passbandMaxDeviationDb =
          std::max(response.passbandMaxDeviationDb, std::fabs(20.0 * std::log10(std::max(r.gain, 1e-12))));
    }
    // In the transition band only the spurious part counts (the tone itself may fade).
    if (r.spurious > worst) {
      worst = r.spurious;
      // This is the frequency of the input tone, not of its alias: 8005 Hz sampled down to 16 kHz
      // appears at 7995 Hz but is recorded as 8005. Passband tones compete here as well.
      response.worstStopbandHz = hz;
    }
  }
  // A spurious level of 0.001 gives 60 dB; the floor caps the figure at 240 dB when nothing
  // spurious was measured.
  response.stopbandRejectionDb = -20.0 * std::log10(std::max(worst, 1e-12));
  response.tones = tones.size();
  return response;
}

}  // namespace kestrawl::bench
