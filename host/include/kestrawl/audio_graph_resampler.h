// AudioGraphResampler: brings a stream of buffers at any sample rate to a fixed rate and cuts it
// into blocks of a fixed number of frames, for nodes that analyse audio block by block.
//
// Main idea: the node owns a resampler built for (rate, frames), installs a process callback and
// hands it every incoming bus list from its consume(). The resampler reads each buffer's own
// sample rate, converts it (libsoxr, high quality, linear phase) and calls the callback once per
// complete block of exactly `frames` frames at `rate`, with the channels of the input. What does
// not fill a block waits for the next call.
//
//   AudioGraphResampler resampler(16000, 512);
//   resampler.setNumberOfBuses(1, 0);
//   resampler.setProcessCallback([&](AudioBusList& in, AudioBusList&) {
//     analyse(*in.getBus(0).getBuffer());  // 512 frames at 16 kHz
//     return true;
//   });
//   resampler.process(inputs, outputs);     // per host buffer, any rate
//
// Timing: the filter's delay is compensated, so output frame n stands for input time n / rate
// (an impulse at 48 kHz frame 48000 comes out at 16 kHz frame 16000, within one frame). Input at
// exactly `rate` passes through untouched, bit for bit, with no filter and no delay.
//
// Format changes: when a buffer arrives with another sample rate or channel count than the one
// before, the conversion restarts: the old converter is drained into the pending block first (a
// rate change loses nothing), then a new one starts. A channel-count change also drops the
// partial block of the old channel count, which cannot be joined to the new one.
//
// Memory: working buffers are sized on the first buffer of a format and grow only for a larger
// input; in steady state process() allocates nothing. The converter is created (or cleared, after
// a flush or reset) on the first buffer of a stream; that allocates and costs about a millisecond.
//
// Errors: a callback that throws leaves process() with the exception; the frames of the blocks
// before it were delivered, the block it was given counts as delivered, and the rest of that
// input buffer is dropped. The resampler stays consistent and takes the next buffer as usual.
//
// Threads: the constructor, setNumberOfBuses and setProcessCallback [main thread], before audio
// flows; process, flush and reset [audio thread]. One thread at a time; nothing here locks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "kestrawl/audio_bus.h"

namespace kestrawl {

class AudioGraphResampler {
 public:
  using ProcessCallback = std::function<bool(AudioBusList& inputs, AudioBusList& outputs)>;

  // `rate`: output sample rate in Hz; `frames`: frames per delivered block. Both must be
  // positive (std::invalid_argument otherwise).
  AudioGraphResampler(int rate, int frames);
  ~AudioGraphResampler();
  AudioGraphResampler(const AudioGraphResampler&) = delete;
  AudioGraphResampler& operator=(const AudioGraphResampler&) = delete;

  // Supported: one input bus and no output bus (the default). Anything else answers false and
  // changes nothing.
  bool setNumberOfBuses(int inputs, int outputs);
  void setProcessCallback(ProcessCallback callback);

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
