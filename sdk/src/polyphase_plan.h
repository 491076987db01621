// PolyphasePlan: how the graph resampler's own path brings one input rate to one analysis rate,
// as a chain of linear-phase FIR stages with their coefficient tables. Plans are immutable and
// shared by every resampler in the process; each is built once, on first use.
//
// A chain: half-band decimators (rate / 2) while the halved rate stays at least 1.25 times the
// output rate; then one rational stage (L / M, reduced) that lands on the output rate and holds
// the sharp filter, except for the 44.1 kHz family, whose 320/441 goes in three steps of few
// phases, 8/7, 5/7 and 8/9 (22050 -> 25200 -> 18000 -> 16000), the last one sharp. Each stage is centred (its delay is
// taken out by reading ahead), so stage output j stands for time j / stageOutputRate exactly and the chain needs no
// further compensation.
//
// The filter of the whole chain, with `lower` the lower of the input and output rates:
//   - passband: flat within 0.1 dB up to 15/32 of `lower` (7.5 kHz for 16 kHz, 3.75 kHz for 8 kHz);
//   - stopband: at least 90 dB from 1/2 of `lower` (8 kHz, 4 kHz) up;
//   - the sharp stage: cut-off at 31/64 of `lower`, transition 1/32 of it, designed for 92 dB;
//     each half-band for 100 dB over its alias band (from its half rate minus the output's
//     Nyquist), the 8/7 and 5/7 steps for 100 dB from their output rate minus the output's
//     Nyquist (what they let through above that Nyquist lands where a later stage removes it);
//   - Kaiser-windowed sinc, odd length, symmetric: linear phase; each phase scaled to unit gain
//     at DC;
//   - 48 -> 16 kHz: a 41-tap half-band (21 nonzero), then 2 phases of 282 taps at 24 kHz;
//     44.1 -> 16 kHz: a 49-tap half-band, then 8/7 (8 phases of 16 taps), 5/7 (5 of 81) and 8/9
//     (8 of 211);
//   - 11025 -> 16000 (640/441, upsampling) alone keeps a stage of many phases.
//
// Stages of 1, 2, 5 or 8 phases are computed over blocks of 32 outputs per phase (one vector
// lane per output, each input window loaded once for all phases), the others as one dot
// product per output; the instruction set (AVX-512, AVX2 + FMA or baseline) is chosen when the
// library loads. Either way each output's arithmetic runs in one fixed order, so how the input is
// cut into pushes never changes a bit of the output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kestrawl::resampling {

// One window of a blocked stage: output group g reads input stream r at g + k, which a stream's
// buffer keeps at row r, column g + k - origin; `offset` is r * rowCapacity + k. Each phase
// weights the window with its own coefficient (zero where it does not read it), so a window is
// loaded once for both phases.
inline constexpr std::uint32_t kMaxBlockPhases = 8;
struct BlockTap {
  std::int32_t offset = 0;
  float coefficient[kMaxBlockPhases] = {};
};

// Two-phase stages read each stream's windows as one run of consecutive group offsets, so that
// a vector loaded once serves both halves of a block: the one at offset + i is the first half of
// window i and the second half of window i - 16. Coefficients run in pairs (phase 0, phase 1),
// `first` counting pairs.
struct BlockRun {
  std::int32_t offset = 0;  // the first window's offset, as BlockTap::offset
  std::uint32_t count = 0;  // windows, at least 16 (a stage with a shorter run keeps to `taps`)
  std::uint32_t first = 0;
};

// Input x[i] is read as M streams (x[g * M + r] is stream r at g); output y[g * L + s] is phase s
// of group g: the sum over the windows of coefficient[s] times the window. Windows whose every
// coefficient is zero (every other half-band tap) are gone. For one and two phases the windows
// come in 4 / L interleaved partial sums, so their count is a multiple of 4 / L.
struct BlockStage {
  std::uint32_t phases = 1;   // L, 1, 2, 5 or 8
  std::uint32_t streams = 1;  // M
  std::vector<BlockTap> taps;
  std::vector<BlockRun> runs;  // two phases: the same windows, by stream (or empty)
  std::vector<float> runCoefficients;
  std::int32_t oldestGroup = 0;  // over all taps: the oldest group offset k a group reads (<= 0)
  std::int32_t newestInput = 0;  // the newest input group g reads is x[g * M + newestInput]
};

// Output n reads input from base(n) - taps + 1 to base(n), weighted by row phase(n) of the table,
// stored oldest input first: base(n) = floor((n * M + centre) / L), phase(n) = (n * M + centre) mod L.
struct DotStage {
  std::uint32_t phases = 1;  // L
  std::uint32_t step = 1;    // M
  std::uint32_t taps = 0;    // per phase, a multiple of 16 (zero-padded)
  std::uint64_t centre = 0;  // the prototype's centre, in samples at rate input * L
  std::vector<float> table;  // [phases][taps]
};

struct Stage {
  std::uint32_t inputRate = 0;
  std::uint32_t outputRate = 0;
  // What one push through the chain (PolyphaseStream::kMaxPush input frames) brings to this
  // stage and takes from it, at most, and the floats a stream keeps per row of its buffer.
  std::size_t maxInput = 0;
  std::size_t maxOutput = 0;
  std::size_t rowCapacity = 0;
  bool blocked = false;  // BlockStage (one or two phases) or DotStage
  BlockStage block;
  DotStage dot;
};

struct PolyphasePlan {
  std::uint32_t inputRate = 0;
  std::uint32_t outputRate = 0;
  std::vector<Stage> stages;
  std::size_t tableBytes() const;
};

// The outputs a blocked stage computes at once, per phase (one vector register pair).
inline constexpr std::uint32_t kBlockGroups = 32;
// Input frames one push takes, at most (the first stage's maxInput).
inline constexpr std::size_t kMaxPushFrames = 512;

// [any thread] The plan for this pair of rates, or null when this path does not serve it (output
// rates 16000 and 8000; input rates 8000, 11025, 16000, 22050, 24000, 32000, 44100, 48000, 88200,
// 96000, not equal to the output rate). The first call for a pair designs its tables (under a
// millisecond for the 48 kHz family, a few for the 44.1 kHz one) while concurrent callers for the
// same pair wait; every later call is one atomic load.
const PolyphasePlan* findPolyphasePlan(std::uint32_t inputRate, std::uint32_t outputRate);

// [any thread] Designs the plans of the hosts' usual rates (44.1 and 48 kHz) for `outputRate`
// ahead of the first stream, so that the audio thread finds them built.
void preparePolyphasePlans(std::uint32_t outputRate);

}  // namespace kestrawl::resampling
