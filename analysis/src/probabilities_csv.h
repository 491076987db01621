// --probabilities FILE: the network's speech probability for every frame, as CSV, for tuning
// --threshold.
//
// Columns: file, frame (0-based), startSample (the frame's first 16 kHz sample), time (s, six
// decimals), probability (six decimals), speech (1 when the frame lies in one of the node's
// segments, before --min-speech-ms and --speech-pad-ms, else 0); with --each-channel a channel
// column follows, a row per frame and channel, the channels of a frame together. Frames of the silence the
// session appends after the audio are not listed.
//
// Threads: one at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vad_session.h"

namespace kestrawl::tools {

class ProbabilityTable {
 public:
  void add(std::int64_t frame, std::int64_t frameStart, float probability, int channel = -1);
  // Ends the current input: its rows go into the table with the segments that mark speech (of
  // the frame's own channel); `perChannel` adds the channel column.
  void finishInput(const std::string& file, const std::vector<Segment>& nodeSegments, bool perChannel = false);
  static std::string header(bool perChannel) {
    return perChannel ? "file,frame,startSample,time,probability,speech,channel\n"
                      : "file,frame,startSample,time,probability,speech\n";
  }
  // The rows so far, without the header.
  const std::string& csv() const { return csv_; }

 private:
  struct Frame {
    std::int64_t frame;
    std::int64_t start;
    float probability;
    int channel;
  };
  std::vector<Frame> frames_;
  std::string csv_;
};

}  // namespace kestrawl::tools
