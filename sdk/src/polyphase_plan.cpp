#include "polyphase_plan.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <numbers>
#include <numeric>
#include <utility>

namespace kestrawl::resampling {

namespace {

// Designed stopband attenuations. Kaiser's length formula runs short for the short half-band
// filters, and two or three of them may add their leaks, so they get more margin.
constexpr double kRationalAttenuationDb = 92.0;
constexpr double kHalfBandAttenuationDb = 100.0;
constexpr std::array<std::uint32_t, 2> kOutputRates = {16000, 8000};
constexpr std::array<std::uint32_t, 10> kInputRates = {8000,  11025, 16000, 22050, 24000,
                                                       32000, 44100, 48000, 88200, 96000};
// Half-band stages run while the halved rate stays above this many times the output rate, so
// that each one's transition band (from the output's Nyquist to its half rate minus that) stays
// wide and its filter short.
constexpr double kHalvingMargin = 1.25;

// Zeroth-order modified Bessel function of the first kind, by its power series (converges fast
// for the window's arguments, at most about 10).
double besselI0(double x) {
  const double quarter = x * x / 4.0;
  double term = 1.0;
  double sum = 1.0;
  for (int k = 1; k < 64 && term > sum * 1e-17; ++k) {
    term *= quarter / (static_cast<double>(k) * k);
    sum += term;
  }
  return sum;
}

double kaiserBeta(double attenuationDb) { return 0.1102 * (attenuationDb - 8.7); }

// Odd length of a Kaiser-windowed lowpass with this transition width (Hz) at `rate`.
std::size_t kaiserLength(double transitionHz, double rate, double attenuationDb) {
  const double width = 2.0 * std::numbers::pi * transitionHz / rate;
  auto order = static_cast<std::size_t>(std::ceil((attenuationDb - 7.95) / (2.285 * width)));
  if (order % 2 == 1) ++order;
  return order + 1;
}

// The prototype lowpass at `rate`, cut-off `cutoffHz`, `length` taps (odd), centred at
// (length - 1) / 2. A tap that falls on a zero of the sinc is exactly zero (the half-band's
// every other tap).
std::vector<double> kaiserLowpass(double cutoffHz, double rate, double attenuationDb, std::size_t length) {
  const double beta = kaiserBeta(attenuationDb);
  const double normaliser = besselI0(beta);
  const double centre = static_cast<double>(length - 1) / 2.0;
  const double band = 2.0 * cutoffHz / rate;  // sinc argument per sample
  std::vector<double> h(length);
  for (std::size_t i = 0; i <= (length - 1) / 2; ++i) {
    const double t = static_cast<double>(i) - centre;
    const double x = band * t;
    double sinc = 1.0;
    if (t != 0.0) {
      const double nearest = std::round(x);
      sinc = (x == nearest) ? 0.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
    }
    const double r = t / centre;
    const double window = besselI0(beta * std::sqrt(std::max(0.0, 1.0 - r * r))) / normaliser;
    h[i] = band * sinc * window;
    h[length - 1 - i] = h[i];
  }
  return h;
}

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Scales each phase's taps (h[p], h[p + L], ...) to sum to one, so that every output of a
// constant input is that constant, whatever its phase.
void normalisePhases(std::vector<double>& h, std::uint32_t phases) {
  for (std::uint32_t p = 0; p < phases; ++p) {
    double sum = 0.0;
    for (std::size_t i = p; i < h.size(); i += phases) sum += h[i];
    for (std::size_t i = p; i < h.size(); i += phases) h[i] /= sum;
  }
}

Stage makeStage(std::uint32_t inputRate, std::uint32_t outputRate, const std::vector<double>& h, std::size_t maxInput) {
  Stage stage;
  stage.inputRate = inputRate;
  stage.outputRate = outputRate;
  const std::uint32_t common = std::gcd(inputRate, outputRate);
  const std::uint32_t phases = outputRate / common;
  const std::uint32_t step = inputRate / common;
  const std::size_t length = h.size();
  const auto centre = static_cast<std::int64_t>((length - 1) / 2);
  const std::size_t perPhase = (length + phases - 1) / phases;
  auto tap = [&](std::int64_t index) {
    return index < static_cast<std::int64_t>(length) ? h[static_cast<std::size_t>(index)] : 0.0;
  };

  stage.maxInput = maxInput;
  if (phases <= 2 || phases == 5 || phases == 8) {
    stage.blocked = true;
    BlockStage& b = stage.block;
    b.phases = phases;
    b.streams = step;
    // Taps as (stream, group offset, coefficient) first; flat offsets once the row size is known.
    struct Tap {
      std::int64_t stream, group;
      double coefficient;
    };
    std::vector<std::vector<Tap>> lists(phases);
    std::int64_t oldest = 0;
    std::int64_t newestInput = 0;
    for (std::uint32_t s = 0; s < phases; ++s) {
      // Output g * L + s sits at time (g * L + s) * M + centre at the prototype's rate.
      const std::int64_t position = static_cast<std::int64_t>(s) * step + centre;
      const std::int64_t phase = position % phases;
      const std::int64_t newest = position / phases;  // input index within the group's span
      for (std::size_t k = 0; k < perPhase; ++k) {
        const double c = tap(phase + static_cast<std::int64_t>(k) * phases);
        if (c == 0.0) continue;
        const std::int64_t j = newest - static_cast<std::int64_t>(k);
        const std::int64_t group = floorDiv(j, step);
        lists[s].push_back({j - group * step, group, c});
        oldest = std::min(oldest, group);
        newestInput = std::max(newestInput, j);
      }
    }
    b.oldestGroup = static_cast<std::int32_t>(oldest);
    b.newestInput = static_cast<std::int32_t>(newestInput);
    // A row keeps what the next block reads (from its oldest tap to a block past its newest),
    // plus one push.
    stage.rowCapacity = static_cast<std::size_t>(-oldest) + kBlockGroups +
                        static_cast<std::size_t>(newestInput / step) + (maxInput + step - 1) / step + 4;
    stage.maxOutput = (maxInput / (std::size_t{kBlockGroups} * step) + 2) * kBlockGroups * phases;
    // One window per (stream, group offset), newest first, carrying each phase's coefficient.
    for (std::int64_t group = floorDiv(newestInput, step); group >= oldest; --group) {
      for (std::int64_t stream = step - 1; stream >= 0; --stream) {
        BlockTap window;
        window.offset = static_cast<std::int32_t>(stream * static_cast<std::int64_t>(stage.rowCapacity) + group);
        bool used = false;
        for (std::uint32_t s = 0; s < phases; ++s) {
          for (const Tap& t : lists[s]) {
            if (t.stream == stream && t.group == group) {
              window.coefficient[s] = static_cast<float>(t.coefficient);
              used = true;
            }
          }
        }
        if (used) b.taps.push_back(window);
      }
    }
    if (phases == 2) {
      // Each stream's windows from its oldest to its newest nonzero one, zeros in the gaps.
      for (std::int64_t stream = 0; stream < step; ++stream) {
        std::int64_t low = std::numeric_limits<std::int64_t>::max(), high = std::numeric_limits<std::int64_t>::min();
        for (std::uint32_t s = 0; s < phases; ++s) {
          for (const Tap& t : lists[s]) {
            if (t.stream != stream) continue;
            low = std::min(low, t.group);
            high = std::max(high, t.group);
          }
        }
        if (low > high) continue;
        BlockRun run;
        run.offset = static_cast<std::int32_t>(stream * static_cast<std::int64_t>(stage.rowCapacity) + low);
        run.count = static_cast<std::uint32_t>(high - low + 1);
        run.first = static_cast<std::uint32_t>(b.runCoefficients.size() / 2);
        b.runCoefficients.resize(b.runCoefficients.size() + 2 * run.count, 0.0f);
        for (std::uint32_t s = 0; s < phases; ++s) {
          for (const Tap& t : lists[s]) {
            if (t.stream != stream) continue;
            b.runCoefficients[2 * (run.first + static_cast<std::size_t>(t.group - low)) + s] =
                static_cast<float>(t.coefficient);
          }
        }
        b.runs.push_back(run);
      }
      const bool longRuns =
          std::all_of(b.runs.begin(), b.runs.end(), [](const BlockRun& r) { return r.count >= kBlockGroups / 2; });
      if (!longRuns) {
        b.runs.clear();
        b.runCoefficients.clear();
      }
    }
    // Padding windows add zero at a place already read.
    const std::size_t multiple = phases <= 2 ? 4 / phases : 1;
    while (b.taps.size() % multiple != 0) b.taps.push_back({b.taps.back().offset, {}});
    return stage;
  }

  DotStage& d = stage.dot;
  d.phases = phases;
  d.step = step;
  d.taps = static_cast<std::uint32_t>((perPhase + 15) / 16 * 16);
  d.centre = static_cast<std::uint64_t>(centre);
  // The window of the next output, the inputs it may still wait for, and one push.
  stage.rowCapacity = d.taps + maxInput + step / phases + 4;
  stage.maxOutput = maxInput * phases / step + 2;
  d.table.assign(std::size_t{phases} * d.taps, 0.0f);
  for (std::uint32_t p = 0; p < phases; ++p) {
    float* row = d.table.data() + std::size_t{p} * d.taps;
    for (std::size_t k = 0; k < perPhase; ++k) {
      // Row entries run oldest input first: entry taps - 1 - k weights input base - k.
      row[d.taps - 1 - k] = static_cast<float>(tap(static_cast<std::int64_t>(p + k * phases)));
    }
  }
  return stage;
}

std::unique_ptr<PolyphasePlan> design(std::uint32_t inputRate, std::uint32_t outputRate) {
  auto plan = std::make_unique<PolyphasePlan>();
  plan->inputRate = inputRate;
  plan->outputRate = outputRate;
  const double nyquist = outputRate / 2.0;
  std::uint32_t rate = inputRate;
  std::size_t maxInput = kMaxPushFrames;
  while (rate % 2 == 0 && rate / 2.0 >= kHalvingMargin * outputRate) {
    // Half-band: cut-off at a quarter of the rate; flat to the output's Nyquist, stopped from
    // half the rate minus that (whatever lies there would fold onto the output's band).
    const double transition = rate / 2.0 - 2.0 * nyquist;
    std::vector<double> h =
        kaiserLowpass(rate / 4.0, rate, kHalfBandAttenuationDb, kaiserLength(transition, rate, kHalfBandAttenuationDb));
    normalisePhases(h, 1);
    plan->stages.push_back(makeStage(rate, rate / 2, h, maxInput));
    maxInput = plan->stages.back().maxOutput;
    rate /= 2;
  }
  // The 44.1 kHz family's last step, 320/441, would need the sharp filter in 320 phases, one dot
  // product per output. It goes in three steps of few phases instead, 8/7, 5/7 and 8/9 (22050 ->
  // 25200 -> 18000 -> 16000), each computed over blocks; the first two only keep the output's
  // band clean (flat to its Nyquist, stopped from their own rate minus that, where whatever lies
  // would fold onto the band; what they let through in between lands where a later stage
  // removes it), the last holds the sharp filter.
  if (std::uint64_t{rate} * 320 == std::uint64_t{outputRate} * 441) {
    for (auto [up, down] : {std::pair{8u, 7u}, std::pair{5u, 7u}}) {
      const std::uint32_t next = rate / down * up;
      const double stepRate = static_cast<double>(rate) * up;
      std::vector<double> h = kaiserLowpass(next / 2.0, stepRate, kHalfBandAttenuationDb,
                                            kaiserLength(next - 2.0 * nyquist, stepRate, kHalfBandAttenuationDb));
      normalisePhases(h, up);
      plan->stages.push_back(makeStage(rate, next, h, maxInput));
      maxInput = plan->stages.back().maxOutput;
      rate = next;
    }
  }
  const std::uint32_t common = std::gcd(rate, outputRate);
  const std::uint32_t phases = outputRate / common;
  const double lower = std::min<double>(rate, outputRate);
  const double prototypeRate = static_cast<double>(rate) * phases;
  // Passband to 15/32 of the lower rate, stopband from 1/2 of it: the cut-off half-way.
  std::vector<double> h = kaiserLowpass(lower * 31.0 / 64.0, prototypeRate, kRationalAttenuationDb,
                                        kaiserLength(lower / 32.0, prototypeRate, kRationalAttenuationDb));
  normalisePhases(h, phases);
  plan->stages.push_back(makeStage(rate, outputRate, h, maxInput));
  return plan;
}

struct Slot {
  std::once_flag once;
  std::unique_ptr<PolyphasePlan> plan;
};

// Never destroyed: a resampler that outlives static destruction still finds its plan.
std::array<Slot, kOutputRates.size() * kInputRates.size()>& slots() {
  static auto* all = new std::array<Slot, kOutputRates.size() * kInputRates.size()>();
  return *all;
}

}  // namespace

std::size_t PolyphasePlan::tableBytes() const {
  std::size_t bytes = 0;
  for (const Stage& s : stages) {
    bytes += s.dot.table.size() * sizeof(float);
    bytes += s.block.taps.size() * sizeof(BlockTap);
    bytes += s.block.runs.size() * sizeof(BlockRun) + s.block.runCoefficients.size() * sizeof(float);
  }
  return bytes;
}

const PolyphasePlan* findPolyphasePlan(std::uint32_t inputRate, std::uint32_t outputRate) {
  if (inputRate == outputRate) return nullptr;
  const auto out = std::find(kOutputRates.begin(), kOutputRates.end(), outputRate);
  const auto in = std::find(kInputRates.begin(), kInputRates.end(), inputRate);
  if (out == kOutputRates.end() || in == kInputRates.end()) return nullptr;
  Slot& slot = slots()[static_cast<std::size_t>(out - kOutputRates.begin()) * kInputRates.size() +
                       static_cast<std::size_t>(in - kInputRates.begin())];
  std::call_once(slot.once, [&] { slot.plan = design(inputRate, outputRate); });
  return slot.plan.get();
}

void preparePolyphasePlans(std::uint32_t outputRate) {
  for (std::uint32_t inputRate : {48000u, 44100u}) findPolyphasePlan(inputRate, outputRate);
}

}  // namespace kestrawl::resampling
