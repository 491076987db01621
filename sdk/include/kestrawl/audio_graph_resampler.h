// AudioGraphResampler: brings a stream of buffers at any sample rate to a fixed rate and cuts it
// into blocks of a fixed number of frames, for nodes that analyse audio block by block.
//
// Main idea: the node owns a resampler built for (rate, frames), installs a process callback and
// hands it every incoming bus list from its consume(). The resampler reads each buffer's own
// sample rate, converts it and calls the callback once per complete block of exactly `frames`
// frames at `rate`, with the channels of the input. What does not fill a block waits for the
// next call.
//
//   AudioGraphResampler resampler(16000, 512);
//   resampler.setNumberOfBuses(1, 0);
//   resampler.setProcessCallback([&](AudioBusList& in, AudioBusList&) {
//     analyse(*in.getBus(0).getBuffer());  // 512 frames at 16 kHz
//     return true;
//   });
//   resampler.process(inputs, outputs);     // per host buffer, any rate
//
// Two converters:
//   - Output rates 16000 and 8000 from the rates hosts use (8000, 11025, 16000, 22050, 24000,
//     32000, 44100, 48000, 88200, 96000): our own polyphase FIR chain (sdk/src/
//     polyphase_plan.h): half-bands while the rate is high, then one sharp stage, vectorised.
//   - Every other pair of rates: libsoxr, high quality, linear phase.
// Converter::Soxr, given to the constructor, sends every rate through soxr, as before the polyphase
// path existed: for comparisons.
// The polyphase kernels are the best set the CPU runs (AVX-512, AVX2 + FMA, NEON on AArch64, or
// portable); the environment variable KESTRAWL_SDK_SIMD=portable|avx2|avx512|neon, read once by the first
// constructor, forces one, for tests. A value that is no set, or a set this CPU cannot run, makes
// every constructor throw std::runtime_error naming the variable and the value.
//
// The polyphase filter, measured through this class (sdk/tests/test_audio_graph_resampler.cpp),
// with `lower` the lower of the two rates:
//   - linear phase (symmetric Kaiser-windowed sinc stages);
//   - passband flat within 0.1 dB up to 15/32 of `lower` (7.5 kHz for 16 kHz output, 3.75 kHz for
//     8 kHz); measured: within 0.0005 dB;
//   - stopband at least 90 dB from 1/2 of `lower` (8 kHz, 4 kHz) up: a tone that would alias into
//     the output's band, or an image of upsampling, stays below the 16-bit noise floor; measured:
//     92 dB or more, worst just above the edge;
//   - stages for 48 -> 16 kHz: a 41-tap half-band (21 nonzero) to 24 kHz, then 2/3 with 2 phases
//     of 282 taps; 44.1 -> 16 kHz: a 49-tap half-band to 22.05 kHz, then 8/7, 5/7 and 8/9
//     (25.2, 18, 16 kHz; the last one sharp, 211 taps per phase). 8 kHz output runs the same
//     stages at half the rates.
//
// Timing: the filter's delay is compensated, so output frame n stands for input time n / rate
// (an impulse at 48 kHz frame 48000 comes out at 16 kHz frame 16000: on the polyphase path
// exactly, with a symmetric response around it; through soxr within one frame). Input at exactly
// `rate` passes through untouched, bit for bit, with no filter and no delay. How the host cuts
// the input into buffers (any size from 1 frame up) never changes a bit of the output.
//
// Format changes: when a buffer arrives with another sample rate or channel count than the one
// before, the conversion restarts: the old converter is drained into the pending block first (a
// rate change loses nothing), then a new one starts. A channel-count change also drops the
// partial block of the old channel count, which cannot be joined to the new one.
//
// Memory and start-up: the polyphase path keeps per channel only each stage's history and one
// push of frames between stages (about 4 KiB per channel at 48 kHz, 20 KiB at 44.1 kHz, plus
// the pending block); its coefficient tables (3 to 13 KiB per pair of rates, 0.5 MiB for
// 11025 -> 16000) are shared
// by every resampler in the process, immutable, each designed once on first use (0.1 to 0.5 ms;
// 3 ms for 11025 -> 16000), safely from any number of threads at once. The constructor designs
// the 44.1 and 48 kHz tables of its rate if no resampler did before, so the audio thread finds
// them built; a stream then starts (first buffer, or after a flush or reset) with a few small
// allocations the first time and no priming. prepare() does all of that for an announced format
// on the main thread, so that the audio thread's first buffer finds it ready. The soxr path creates its converter (or
// clears it) on the first buffer of a stream and primes it with half a second of silence, about a millisecond. In
// steady state process() allocates nothing on either path.
//
// Errors: a callback that throws leaves process() with the exception; the frames of the blocks
// before it were delivered, the block it was given counts as delivered, and the rest of that
// input buffer is dropped. The resampler stays consistent and takes the next buffer as usual.
//
// Threads: the constructor, setNumberOfBuses and setProcessCallback [main thread], before audio
// flows; process, flush and reset [audio thread]. One thread at a time per resampler; separate
// resamplers may run on separate threads; prepare [main thread] while no audio flows. The only
// lock is the one-time design of a table, which a first stream at a rate whose table no one
// built yet (neither the constructor nor prepare) waits for.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "kestrawl/audio_bus.h"

namespace kestrawl {

class AudioGraphResampler {
 public:
  using ProcessCallback = std::function<bool(AudioBusList& inputs, AudioBusList& outputs)>;

  enum class Converter { Automatic, Soxr };

  // `rate`: output sample rate in Hz; `frames`: frames per delivered block. Both must be
  // positive (std::invalid_argument otherwise); std::runtime_error for a bad KESTRAWL_SDK_SIMD.
  // [main thread]
  AudioGraphResampler(int rate, int frames, Converter converter = Converter::Automatic);
  ~AudioGraphResampler();
  AudioGraphResampler(const AudioGraphResampler&) = delete;
  AudioGraphResampler& operator=(const AudioGraphResampler&) = delete;

  // Supported: one input bus and no output bus (the default). Anything else answers false and
  // changes nothing.
  bool setNumberOfBuses(int inputs, int outputs);
  void setProcessCallback(ProcessCallback callback);

  // [main thread, while no audio flows] Makes ready what the first buffer of `inputRate` with
  // `channels` channels would otherwise make on the audio thread: the pending block, the
  // polyphase table (designed if no resampler did before) and its streams, or the soxr converter
  // primed. The stream in progress is left as it is; a later buffer of another format still
  // drains it first. Nothing is delivered. Non-positive values change nothing. After it, the
  // first process() of that format allocates nothing and takes no lock, and on the polyphase
  // path neither do later streams of it (after a flush or reset). On the soxr path a stream after
  // a flush is primed again on the audio thread (a transient buffer), and a soxr rate announced
  // while a stream of another format is live is left to its first buffer (one converter at a
  // time).
  void prepare(int inputRate, int channels);

  // Converts the buffer of input bus 0 and delivers every block it completes. Answers false when
  // a callback answered false (the later blocks are still delivered), when no callback is set
  // (the audio is dropped), or when the input list has no bus or the bus has no buffer. A buffer
  // with no frames, no channels or a zero sample rate is ignored (true).
  bool process(AudioBusList& inputs, AudioBusList& outputs);

  // End of stream: drains the converter and delivers the blocks that completes. With
  // `padLastBlock` a final partial block is completed with zeros and delivered too; otherwise it
  // is kept. The converter then starts afresh with the next buffer. Without a callback it drops
  // what is pending and answers false.
  bool flush(AudioBusList& outputs, bool padLastBlock = false);
  // Drops everything pending, converter state included.
  void reset();

  int getRate() const;
  int getFrames() const;
  // Frames waiting for the next block (converted frames, not counting what the converter still
  // holds).
  std::uint32_t getPendingFrames() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrawl
