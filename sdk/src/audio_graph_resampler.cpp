#include "kestrawl/audio_graph_resampler.h"

#include <soxr.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrawl/audio_buffer.h"
#include "polyphase_kernels.h"
#include "polyphase_plan.h"
#include "polyphase_stream.h"

namespace kestrawl {

namespace {

struct SoxrDeleter {
  void operator()(soxr_t converter) const noexcept { soxr_delete(converter); }
};
using SoxrHandle = std::unique_ptr<struct soxr, SoxrDeleter>;

// soxr's internal FIFOs grow by realloc whenever a request does not fit and the consumed head is
// still small (<= 16 KiB), then keep their size. Fed as a live stream they keep growing by small
// steps for thousands of calls (one frame per call grows them one frame at a time). Priming a
// fresh converter with one large block of silence sizes them past anything a stream asks for
// later. Measured with soxr 0.1.3 for 8..192 kHz, 1..2 channels, blocks of 160..1536 frames and
// host buffers of 1..16384 frames: no allocation after the prime. Blocks of 4096 frames and more
// still see one or two FIFO growths in the first few buffers, then none. The prime costs about
// 0.4..1.7 ms (stereo) once per converter start.
constexpr double kPrimeSeconds = 0.5;
constexpr double kPrimeBlocks = 4.0;
// Past this (absurd rates or blocks) the prime would cost more memory than the FIFOs it sizes;
// the stream then works the same, it may just allocate now and then.
constexpr std::uint64_t kMaxPrimeFrames = std::uint64_t{1} << 20;

}  // namespace

struct AudioGraphResampler::Impl {
  Impl(std::uint32_t outRate, std::uint32_t blockFrames, bool soxr)
      : rate(outRate), frames(blockFrames), soxrOnly(soxr) {
    // The kernel set (KESTRAWL_SDK_SIMD) is decided here, on the main thread, and a bad value
    // fails every construction, whichever converter it asks for: a stream starting on the audio
    // thread only reads the decision.
    resampling::selectedKernels();
    // The hosts' usual rates find their tables built when the first buffer arrives.
    if (!soxrOnly) resampling::preparePolyphasePlans(outRate);
  }

  bool process(const AudioBuffer<float>& input, AudioBusList& outputs);
  bool flush(AudioBusList& outputs, bool padLastBlock);
  void prepare(std::uint32_t inputRate, std::uint32_t channels);
  void reset();

  void ensureChannels(std::uint32_t channels);
  bool passThrough(const AudioBuffer<float>& input, AudioBusList& outputs);
  void startPolyphase(const resampling::PolyphasePlan& plan, std::uint32_t channels);
  bool convertPolyphase(const AudioBuffer<float>& input, AudioBusList& outputs);
  bool drainPolyphase(AudioBusList& outputs);
  // Moves `count` staged frames of every channel into the pending block, delivering each block
  // it fills.
  bool emit(std::size_t count, AudioBusList& outputs);
  bool startConverter(std::uint32_t inputRate, std::uint32_t channels);
  bool prime(std::uint32_t inputRate);
  bool convert(const AudioBuffer<float>& input, AudioBusList& outputs);
  bool drain(AudioBusList& outputs);
  // One soxr_process() call writing into the pending block (or, while priming output is still
  // being dropped, into its free tail); delivers the block when it fills. `input` null drains.
  struct Pull {
    std::size_t used = 0;      // input frames soxr took
    std::size_t produced = 0;  // output frames it wrote
    std::size_t room = 0;      // output frames it was offered
    bool accepted = true;      // false when the callback answered false
    bool failed = false;       // soxr error: the converter must restart
  };
  Pull pull(const void* input, std::size_t inputFrames, AudioBusList& outputs);
  bool deliver(float* const* channels, AudioBusList& outputs);

  const std::uint32_t rate;
  const std::uint32_t frames;
  const bool soxrOnly;  // Converter::Soxr: every rate through soxr, as before the polyphase path
  ProcessCallback callback;

  // Format of the stream in progress; 0 channels while there is none.
  std::uint32_t streamRate = 0;
  std::uint32_t streamChannels = 0;

  // Which converter the current stream runs through; `live` means it holds signal of that
  // stream. A converter that is not live restarts (soxr: cleared and primed) before it takes
  // input again.
  enum class Engine { kNone, kPolyphase, kSoxr };
  Engine engine = Engine::kNone;
  bool live = false;

  // The rates the polyphase path serves: one stream per channel over a shared plan, and the
  // frames each push made, per channel (channel c at staged[c * stagedStride]).
  std::vector<resampling::PolyphaseStream> polyphase;
  std::vector<float> staged;
  std::size_t stagedStride = 0;
  // Streams started by prepare() for the format announced next, with nothing pushed yet; the
  // first stream of that format takes them over (a swap) instead of starting its own.
  std::vector<resampling::PolyphaseStream> preparedStreams;
  const resampling::PolyphasePlan* preparedPlan = nullptr;
  std::uint32_t preparedChannels = 0;

  // Every other rate: one soxr converter, kept across streams of the same format (soxr_clear()
  // is cheaper than a new filter design).
  SoxrHandle converter;
  std::uint32_t converterRate = 0;
  std::uint32_t converterChannels = 0;
  // Output frames of the priming silence soxr still holds back (its own delay compensation
  // releases them only as real input arrives); they are dropped, not delivered.
  std::uint64_t discard = 0;

  // Pending block, planar: channel c at blockSamples[c * frames]. Sized for the largest channel
  // count seen so far; never shrinks.
  std::vector<float> blockSamples;
  std::vector<float*> blockPointers;
  std::vector<float*> viewPointers;     // into the caller's buffer, for whole blocks
  std::vector<soxr_cbuf_t> soxrInputs;  // per channel, advanced as soxr consumes
  std::vector<soxr_buf_t> soxrOutputs;  // per channel, into the pending block
  std::uint32_t capacityChannels = 0;
  std::uint32_t pendingFrames = 0;

  AudioBuffer<float> blockView;
  AudioBusArray<1> blockInputs;
};

void AudioGraphResampler::Impl::ensureChannels(std::uint32_t channels) {
  if (channels <= capacityChannels) return;
  blockSamples.resize(std::size_t{channels} * frames, 0.0f);
  blockPointers.resize(channels);
  viewPointers.resize(channels);
  soxrInputs.resize(channels);
  soxrOutputs.resize(channels);
  for (std::uint32_t c = 0; c < channels; ++c) {
    blockPointers[c] = blockSamples.data() + std::size_t{c} * frames;
  }
  capacityChannels = channels;
}

bool AudioGraphResampler::Impl::deliver(float* const* channels, AudioBusList& outputs) {
  // The block counts as delivered before the callback runs, so a throwing callback leaves no
  // half-delivered block behind.
  pendingFrames = 0;
  blockView = AudioBuffer<float>(channels, streamChannels, frames, rate);
  blockInputs.getBus(0).setBuffer(&blockView);
  return callback(blockInputs, outputs);
}

bool AudioGraphResampler::Impl::process(const AudioBuffer<float>& input, AudioBusList& outputs) {
  const std::uint32_t inputRate = input.getSampleRate();
  const std::uint32_t channels = input.getNumberOfChannels();
  bool ok = true;
  if (streamChannels != 0 && (inputRate != streamRate || channels != streamChannels)) {
    if (live) ok = drain(outputs);
    if (channels != streamChannels) pendingFrames = 0;
  }
  ensureChannels(channels);
  streamRate = inputRate;
  streamChannels = channels;

  if (inputRate == rate) return passThrough(input, outputs) && ok;
  if (const resampling::PolyphasePlan* plan = soxrOnly ? nullptr : resampling::findPolyphasePlan(inputRate, rate)) {
    if (!live) startPolyphase(*plan, channels);
    return convertPolyphase(input, outputs) && ok;
  }
  if (!startConverter(inputRate, channels)) return false;
  return convert(input, outputs) && ok;
}

void AudioGraphResampler::Impl::prepare(std::uint32_t inputRate, std::uint32_t channels) {
  if (inputRate == 0 || channels == 0) return;
  ensureChannels(channels);
  if (inputRate == rate) return;
  if (const resampling::PolyphasePlan* plan = soxrOnly ? nullptr : resampling::findPolyphasePlan(inputRate, rate)) {
    if (live && engine == Engine::kPolyphase && streamRate == inputRate && streamChannels == channels) return;
    if (preparedStreams.size() < channels) preparedStreams.resize(channels);
    for (std::uint32_t c = 0; c < channels; ++c) preparedStreams[c].start(*plan);
    if (staged.size() < preparedStreams[0].maxOutput() * channels)
      staged.resize(preparedStreams[0].maxOutput() * channels);
    preparedPlan = plan;
    preparedChannels = channels;
    return;
  }
  // soxr keeps one converter: it can be made ready only while no stream holds it.
  if (live) return;
  if (startConverter(inputRate, channels)) {
    streamRate = inputRate;
    streamChannels = channels;
  }
}

void AudioGraphResampler::Impl::startPolyphase(const resampling::PolyphasePlan& plan, std::uint32_t channels) {
  if (preparedPlan == &plan && preparedChannels == channels) {
    // Started at prepare() and untouched since: the same state start() would give.
    polyphase.swap(preparedStreams);
    preparedPlan = nullptr;
  } else {
    if (polyphase.size() < channels) polyphase.resize(channels);
    for (std::uint32_t c = 0; c < channels; ++c) polyphase[c].start(plan);
  }
  stagedStride = polyphase[0].maxOutput();
  if (staged.size() < stagedStride * channels) staged.resize(stagedStride * channels);
  engine = Engine::kPolyphase;
  live = true;
}

bool AudioGraphResampler::Impl::emit(std::size_t count, AudioBusList& outputs) {
  bool ok = true;
  std::size_t offset = 0;
  while (offset < count) {
    const std::size_t take = std::min<std::size_t>(frames - pendingFrames, count - offset);
    for (std::uint32_t c = 0; c < streamChannels; ++c) {
      std::memcpy(blockPointers[c] + pendingFrames, staged.data() + c * stagedStride + offset, take * sizeof(float));
    }
    pendingFrames += static_cast<std::uint32_t>(take);
    offset += take;
    if (pendingFrames == frames && !deliver(blockPointers.data(), outputs)) ok = false;
  }
  return ok;
}

bool AudioGraphResampler::Impl::convertPolyphase(const AudioBuffer<float>& input, AudioBusList& outputs) {
  bool ok = true;
  const std::size_t total = input.getNumberOfFrames();
  for (std::size_t offset = 0; offset < total;) {
    const std::size_t count = std::min(resampling::PolyphaseStream::kMaxPush, total - offset);
    std::size_t produced = 0;
    for (std::uint32_t c = 0; c < streamChannels; ++c) {
      produced = polyphase[c].push(input.getReadPointer(c) + offset, count, staged.data() + c * stagedStride);
    }
    offset += count;
    if (!emit(produced, outputs)) ok = false;
  }
  return ok;
}

bool AudioGraphResampler::Impl::drainPolyphase(AudioBusList& outputs) {
  // Not live from here on: a callback that throws mid-drain leaves a stream to restart.
  live = false;
  bool ok = true;
  // As many output frames as the input spans, rounded up: zeros push out what the filters hold.
  const std::uint64_t target = (polyphase[0].inputFrames() * rate + streamRate - 1) / streamRate;
  while (polyphase[0].outputFrames() < target) {
    const std::uint64_t before = polyphase[0].outputFrames();
    std::size_t produced = 0;
    for (std::uint32_t c = 0; c < streamChannels; ++c) {
      produced = polyphase[c].push(nullptr, resampling::PolyphaseStream::kMaxPush, staged.data() + c * stagedStride);
    }
    if (!emit(static_cast<std::size_t>(std::min<std::uint64_t>(produced, target - before)), outputs)) ok = false;
  }
  return ok;
}

bool AudioGraphResampler::Impl::passThrough(const AudioBuffer<float>& input, AudioBusList& outputs) {
  bool ok = true;
  const std::uint32_t total = input.getNumberOfFrames();
  std::uint32_t offset = 0;
  while (offset < total) {
    if (pendingFrames == 0 && total - offset >= frames) {
      // The callback only reads the block, so it may look straight into the caller's buffer.
      for (std::uint32_t c = 0; c < streamChannels; ++c) {
        viewPointers[c] = input.getWritePointer(c) + offset;
      }
      offset += frames;
      if (!deliver(viewPointers.data(), outputs)) ok = false;
      continue;
    }
    const std::uint32_t take = std::min(frames - pendingFrames, total - offset);
    for (std::uint32_t c = 0; c < streamChannels; ++c) {
      std::memcpy(blockPointers[c] + pendingFrames, input.getReadPointer(c) + offset,
                  std::size_t{take} * sizeof(float));
    }
    pendingFrames += take;
    offset += take;
    if (pendingFrames == frames && !deliver(blockPointers.data(), outputs)) ok = false;
  }
  return ok;
}

bool AudioGraphResampler::Impl::startConverter(std::uint32_t inputRate, std::uint32_t channels) {
  if (converter && converterRate == inputRate && converterChannels == channels) {
    if (live) return true;
    if (soxr_clear(converter.get()) != nullptr) {
      converter.reset();
      return false;
    }
  } else {
    converter.reset();  // before the new one, so two filters never coexist
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_S, SOXR_FLOAT32_S);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, SOXR_LINEAR_PHASE);
    // One thread: soxr must not spread work over a thread pool from the audio thread.
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr_error_t error = nullptr;
    converter.reset(soxr_create(inputRate, rate, channels, &error, &io, &quality, &runtime));
    if (error != nullptr || !converter) {
      converter.reset();
      return false;
    }
    converterRate = inputRate;
    converterChannels = channels;
  }
  if (!prime(inputRate)) {
    converter.reset();
    return false;
  }
  engine = Engine::kSoxr;
  live = true;
  return true;
}

bool AudioGraphResampler::Impl::prime(std::uint32_t inputRate) {
  discard = 0;
  // The silence must span a whole number of output frames, so that dropping exactly that many
  // output frames puts the stream back at time 0 with no fractional shift.
  const std::uint64_t common = std::gcd(std::uint64_t{inputRate}, std::uint64_t{rate});
  const std::uint64_t inputStep = inputRate / common;
  const std::uint64_t outputStep = rate / common;
  const double target =
      std::max(kPrimeSeconds * inputRate, kPrimeBlocks * frames * static_cast<double>(inputRate) / rate);
  const std::uint64_t steps =
      std::max<std::uint64_t>(1, static_cast<std::uint64_t>(target / static_cast<double>(inputStep)) + 1);
  const std::uint64_t silenceFrames = steps * inputStep;
  const std::uint64_t droppedFrames = steps * outputStep;
  if (silenceFrames > kMaxPrimeFrames || droppedFrames > kMaxPrimeFrames) return true;

  // Transient buffers: this runs only when a converter starts, which allocates anyway. Every
  // channel reads the same silence and writes the same scratch, which is never read.
  std::vector<float> silence(silenceFrames, 0.0f);
  std::vector<float> scratch(droppedFrames);
  std::fill(soxrInputs.begin(), soxrInputs.begin() + converterChannels, silence.data());
  std::fill(soxrOutputs.begin(), soxrOutputs.begin() + converterChannels, scratch.data());
  // soxr takes all the silence in one call (the room matches it exactly); the loop only guards
  // against it rounding the ratio down by a frame. The pointers need not advance: all zeros.
  std::uint64_t fed = 0;
  std::uint64_t produced = 0;
  while (fed < silenceFrames && produced < droppedFrames) {
    std::size_t used = 0;
    std::size_t written = 0;
    if (soxr_process(converter.get(), soxrInputs.data(), silenceFrames - fed, &used, soxrOutputs.data(),
                     droppedFrames - produced, &written) != nullptr) {
      return false;
    }
    if (used == 0 && written == 0) break;
    fed += used;
    produced += written;
  }
  // Whatever the silence still owes is dropped as it comes out ahead of the stream.
  discard = fed * outputStep / inputStep - produced;
  return true;
}

AudioGraphResampler::Impl::Pull AudioGraphResampler::Impl::pull(const void* input, std::size_t inputFrames,
                                                                AudioBusList& outputs) {
  Pull step;
  step.room = frames - pendingFrames;
  if (discard > 0) step.room = static_cast<std::size_t>(std::min<std::uint64_t>(step.room, discard));
  for (std::uint32_t c = 0; c < streamChannels; ++c) {
    soxrOutputs[c] = blockPointers[c] + pendingFrames;
  }
  // Passing `used` makes soxr take only the input that the room can turn into output, which
  // bounds its FIFOs whatever the host buffer size.
  if (soxr_process(converter.get(), input, inputFrames, &step.used, soxrOutputs.data(), step.room, &step.produced) !=
      nullptr) {
    live = false;
    step.failed = true;
    return step;
  }
  if (discard > 0) {
    discard -= step.produced;
    return step;
  }
  pendingFrames += static_cast<std::uint32_t>(step.produced);
  if (pendingFrames == frames) step.accepted = deliver(blockPointers.data(), outputs);
  return step;
}

bool AudioGraphResampler::Impl::convert(const AudioBuffer<float>& input, AudioBusList& outputs) {
  bool ok = true;
  const std::size_t total = input.getNumberOfFrames();
  std::size_t consumed = 0;
  for (;;) {
    for (std::uint32_t c = 0; c < streamChannels; ++c) {
      soxrInputs[c] = input.getReadPointer(c) + consumed;
    }
    const Pull step = pull(soxrInputs.data(), total - consumed, outputs);
    if (step.failed) return false;
    if (!step.accepted) ok = false;
    consumed += step.used;
    // Input used up and room left over: soxr has nothing more to give until new input arrives.
    if (consumed == total && step.produced < step.room) return ok;
  }
}

bool AudioGraphResampler::Impl::drain(AudioBusList& outputs) {
  if (engine == Engine::kPolyphase) return drainPolyphase(outputs);
  // Not live from here on: a callback that throws mid-drain leaves a converter to restart.
  live = false;
  bool ok = true;
  for (;;) {
    const Pull step = pull(nullptr, 0, outputs);
    if (step.failed) return false;
    if (!step.accepted) ok = false;
    if (step.produced == 0) return ok;
  }
}

bool AudioGraphResampler::Impl::flush(AudioBusList& outputs, bool padLastBlock) {
  if (!callback) {
    reset();
    return false;
  }
  bool ok = true;
  if (live && !drain(outputs)) ok = false;
  if (padLastBlock && pendingFrames > 0) {
    for (std::uint32_t c = 0; c < streamChannels; ++c) {
      std::fill(blockPointers[c] + pendingFrames, blockPointers[c] + frames, 0.0f);
    }
    if (!deliver(blockPointers.data(), outputs)) ok = false;
  }
  return ok;
}

void AudioGraphResampler::Impl::reset() {
  pendingFrames = 0;
  live = false;
  discard = 0;
  streamRate = 0;
  streamChannels = 0;
}

AudioGraphResampler::AudioGraphResampler(int rate, int frames, Converter converter) {
  if (rate <= 0) throw std::invalid_argument("AudioGraphResampler: rate must be positive");
  if (frames <= 0) throw std::invalid_argument("AudioGraphResampler: frames must be positive");
  impl_ = std::make_unique<Impl>(static_cast<std::uint32_t>(rate), static_cast<std::uint32_t>(frames),
                                 converter == Converter::Soxr);
}

AudioGraphResampler::~AudioGraphResampler() = default;

bool AudioGraphResampler::setNumberOfBuses(int inputs, int outputs) { return inputs == 1 && outputs == 0; }

void AudioGraphResampler::setProcessCallback(ProcessCallback callback) { impl_->callback = std::move(callback); }

bool AudioGraphResampler::process(AudioBusList& inputs, AudioBusList& outputs) {
  if (inputs.getNumberOfBuses() == 0) return false;
  const AudioBuffer<float>* input = inputs.getBus(0).getBuffer();
  if (input == nullptr) return false;
  if (!impl_->callback) return false;
  if (input->getNumberOfFrames() == 0 || input->getNumberOfChannels() == 0 || input->getSampleRate() == 0) {
    return true;
  }
  return impl_->process(*input, outputs);
}

bool AudioGraphResampler::flush(AudioBusList& outputs, bool padLastBlock) {
  return impl_->flush(outputs, padLastBlock);
}

void AudioGraphResampler::reset() { impl_->reset(); }

void AudioGraphResampler::prepare(int inputRate, int channels) {
  if (inputRate <= 0 || channels <= 0) return;
  impl_->prepare(static_cast<std::uint32_t>(inputRate), static_cast<std::uint32_t>(channels));
}

int AudioGraphResampler::getRate() const { return static_cast<int>(impl_->rate); }
int AudioGraphResampler::getFrames() const { return static_cast<int>(impl_->frames); }
std::uint32_t AudioGraphResampler::getPendingFrames() const { return impl_->pendingFrames; }

}  // namespace kestrawl
