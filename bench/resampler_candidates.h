// The streaming resamplers Debian ships, each behind one small interface, and a response
// measurement that treats any of them (and AudioGraphResampler) alike: the evaluation behind the
// graph resampler's choice of filter, kept so that it can be run again (bench_components'
// BM_Candidate* benchmarks).
//
// A converter takes input in calls of any size and writes what it can; it keeps its own delay
// (nothing here compensates it), which the response measurement does not care about.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kestrawl::bench {

class StreamConverter {
 public:
  virtual ~StreamConverter() = default;
  // Takes all `frames` input samples (mono) and writes up to `room` output samples to `out`;
  // answers how many it wrote. `room` of frames * out / in + 64 is always enough.
  virtual std::size_t convert(const float* in, std::size_t frames, float* out, std::size_t room) = 0;
  // Back to a fresh stream (what each library offers for it), without a new filter design.
  virtual void restart() = 0;
};

enum class Candidate {
  kSoxrHq,            // libsoxr, high quality, linear phase (the graph resampler's converter before)
  kSoxrTuned,         // libsoxr at 16 bits of precision, passband to 15/16 of the output's Nyquist
  kZita32,            // zita-resampler, hlen 32 (its default quality)
  kZita96,            // zita-resampler, hlen 96 (its highest)
  kSpeex10,           // speexdsp, quality 10 (its highest)
  kSpeex8,            // speexdsp, quality 8
  kLiquidRational,    // liquid-dsp rresamp (rational polyphase), Kaiser, 90 dB, sized for our filter targets
  kLiquidMultiStage,  // liquid-dsp msresamp (half-band stages, then arbitrary), 90 dB
  kGraphResampler,    // kestrawl::AudioGraphResampler, blocks of 512
};

const char* candidateName(Candidate candidate);
// Null when the library is not built in or refuses the rates.
std::unique_ptr<StreamConverter> makeConverter(Candidate candidate, std::uint32_t inRate, std::uint32_t outRate);
// Which candidates this build has.
std::vector<Candidate> availableCandidates();

// Tone by tone through one converter, restarted before each tone: the gain at each passband tone (least-squares fit at
// its frequency), and for each tone that the output rate cannot hold, everything that comes out (its alias and whatever
// else), relative to the input's level.
struct Response {
  double passbandEdgeHz = 0.0;          // 15/32 of the lower of the two rates
  double stopbandEdgeHz = 0.0;          // half the lower of the two rates
  double passbandMaxDeviationDb = 0.0;  // largest |gain| in dB from 50 Hz to the passband edge
  double stopbandRejectionDb = 0.0;     // smallest rejection from the stopband edge to the input's Nyquist
  double worstStopbandHz = 0.0;
  std::size_t tones = 0;
};
Response measureResponse(Candidate candidate, std::uint32_t inRate, std::uint32_t outRate);

}  // namespace kestrawl::bench
