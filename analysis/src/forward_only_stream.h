// ForwardOnlyStream: libsndfile virtual I/O over a descriptor that cannot seek (a pipe, a
// terminal, a socket), so that `kestrawl-vad -` reads WAV, FLAC and Ogg from standard input while
// it streams.
//
// Why not sf_open_fd: on a pipe, libsndfile reads WAV but its FLAC decoder loses sync. Through
// virtual I/O every format works, provided the stream answers the few seeks the header parsers
// make: a rewind to the start after probing the format, and a jump past a chunk. So the stream
// keeps the first kReplayWindow bytes it reads, which makes a seek back into them possible while
// nothing beyond the window has been read, and serves a short forward seek by reading ahead. A
// seek it cannot serve answers -1, which the parsers take as "no trailing chunk" and carry on
// (the WAV parser probes past the data chunk that way).
//
// Stopping: with a stop descriptor, every wait for data also waits for that descriptor; once it is
// readable the stream ends there, as if the writer had closed it, with the bytes received so far.
// With a stop check, the stream asks it before each wait and at least every kStopCheckMs while it
// waits, and ends the same way once it answers true.
//
// Threads: one thread at a time, like the SNDFILE that reads through it.
#pragma once

#include <sndfile.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace kestrawl::tools {

class ForwardOnlyStream {
 public:
  static constexpr std::size_t kReplayWindow = 1 << 20;
  static constexpr std::int64_t kMaxForwardSkip = 1 << 16;
  static constexpr int kStopCheckMs = 50;

  // Reads `fd`, which stays open and owned by the caller, as does `stopFd` (-1: none).
  // `stopRequested` (none: no check) is called on the reading thread.
  explicit ForwardOnlyStream(int fd, int stopFd = -1, std::function<bool()> stopRequested = {});
  ForwardOnlyStream(const ForwardOnlyStream&) = delete;
  ForwardOnlyStream& operator=(const ForwardOnlyStream&) = delete;

  // The callbacks for sf_open_virtual, with `this` as their user data.
  static SF_VIRTUAL_IO& callbacks();

  std::int64_t read(void* destination, std::int64_t count);
  // -1 when the position cannot be reached (see the header comment).
  std::int64_t seek(std::int64_t offset, int whence);
  std::int64_t tell() const { return position_; }
  // Bytes taken from the descriptor so far.
  std::int64_t received() const { return received_; }

 private:
  // Reads up to `count` new bytes from the descriptor, recording those that fall in the window.
  std::int64_t readNew(char* destination, std::int64_t count);

  // Waits until `fd_` has data or the stop descriptor is readable; false for the latter.
  bool waitForData();

  int fd_;
  int stopFd_;
  std::function<bool()> stopRequested_;
  std::vector<char> window_;   // bytes [0, window_.size()) of the stream
  std::int64_t position_ = 0;  // the reader's position
  std::int64_t received_ = 0;  // bytes taken from the descriptor so far
  bool endOfStream_ = false;
};

}  // namespace kestrawl::tools
