#include "forward_only_stream.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

namespace kestrawl::tools {

namespace {

sf_count_t fileLength(void*) {
  // The parsers refuse a stream of unknown (-1) or zero length; a length no position reaches
  // lets them trust the sizes in the header instead.
  return std::numeric_limits<sf_count_t>::max();
}
sf_count_t seekCallback(sf_count_t offset, int whence, void* self) {
  return static_cast<ForwardOnlyStream*>(self)->seek(offset, whence);
}
sf_count_t readCallback(void* destination, sf_count_t count, void* self) {
  return static_cast<ForwardOnlyStream*>(self)->read(destination, count);
}
sf_count_t writeCallback(const void*, sf_count_t, void*) { return 0; }
sf_count_t tellCallback(void* self) { return static_cast<ForwardOnlyStream*>(self)->tell(); }

}  // namespace

ForwardOnlyStream::ForwardOnlyStream(int fd, int stopFd, std::function<bool()> stopRequested)
    : fd_(fd), stopFd_(stopFd), stopRequested_(std::move(stopRequested)) {}

bool ForwardOnlyStream::waitForData() {
  // Every wait is a poll, never a read: a FIFO is read without blocking (AudioSource opens it so,
  // lest the open itself wait for a writer), and a stop must end any wait.
  for (;;) {
    if (stopRequested_ && stopRequested_()) return false;
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};  // a negative descriptor is ignored
    if (::poll(fds, 2, stopRequested_ ? kStopCheckMs : -1) < 0) {
      if (errno == EINTR) continue;
      return true;  // the read reports the problem
    }
    if (fds[1].revents != 0) return false;
    if (fds[0].revents != 0) return true;
  }
}

SF_VIRTUAL_IO& ForwardOnlyStream::callbacks() {
  static SF_VIRTUAL_IO io{fileLength, seekCallback, readCallback, writeCallback, tellCallback};
  return io;
}

std::int64_t ForwardOnlyStream::readNew(char* destination, std::int64_t count) {
  std::int64_t done = 0;
  while (done < count && !endOfStream_) {
    if (!waitForData()) {
      endOfStream_ = true;
      break;
    }
    const ssize_t got = ::read(fd_, destination + done, static_cast<std::size_t>(count - done));
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) {
      endOfStream_ = true;  // an error ends the stream as well; libsndfile sees a short read
      break;
    }
    const auto inWindow =
        std::min<std::int64_t>(got, std::max<std::int64_t>(0, static_cast<std::int64_t>(kReplayWindow) - received_));
    if (inWindow > 0) window_.insert(window_.end(), destination + done, destination + done + inWindow);
    received_ += got;
    done += got;
  }
  return done;
}

std::int64_t ForwardOnlyStream::read(void* destination, std::int64_t count) {
  auto* out = static_cast<char*>(destination);
  std::int64_t done = 0;
  // Replaying is only ever needed after a seek back, which seek() allows only while every byte
  // received is still in the window.
  if (position_ < received_) {
    const std::int64_t replay = std::min(count, received_ - position_);
    std::memcpy(out, window_.data() + position_, static_cast<std::size_t>(replay));
    done = replay;
    position_ += replay;
  }
  const std::int64_t fresh = readNew(out + done, count - done);
  position_ += fresh;
  return done + fresh;
}

std::int64_t ForwardOnlyStream::seek(std::int64_t offset, int whence) {
  std::int64_t target = 0;
  if (whence == SEEK_SET) {
    target = offset;
  } else if (whence == SEEK_CUR) {
    target = position_ + offset;
  } else {
    return -1;  // the end of a stream is not known before it is reached
  }
  if (target < 0) return -1;
  if (target <= received_) {
    if (target < received_ && received_ > static_cast<std::int64_t>(window_.size())) return -1;
    position_ = target;
    return position_;
  }
  if (target - received_ > kMaxForwardSkip) return -1;
  position_ = received_;
  char scratch[4096];
  while (position_ < target) {
    const std::int64_t got =
        readNew(scratch, std::min<std::int64_t>(static_cast<std::int64_t>(sizeof scratch), target - position_));
    if (got == 0) break;
    position_ += got;
  }
  return position_;
}

}  // namespace kestrawl::tools
