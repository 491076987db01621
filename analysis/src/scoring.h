// --reference FILE: scoring the reported segments against hand-made (or another tool's) labels,
// so that --threshold and --min-silence-ms can be tuned on one's own data.
//
// References: RTTM (SPEAKER lines: the file id, the channel, onset and duration in seconds), the
// tool's own CSV (a header naming at least start and end, in seconds; a file column names the
// recording), or an Audacity label track (start, end and an optional label, tab- or
// space-separated). A format is told from the content: RTTM lines begin with a type word, a CSV
// with its header, label lines with a number. Lines that are empty or begin with '#' (or ';'
// in RTTM) are skipped.
//
// Matching an input to its labels, first that applies:
//   1. labels whose name (RTTM's file id, a CSV's file column) is a tail of the input's absolute
//      path, in any reference: its file name without or with the extension, or that with some of
//      the folders above it (white space and control characters read as '_', as recordingId
//      writes them), the longest such tail first. So `x`, `x.wav` and `s1/x.wav` all name
//      /corpus/s1/x.wav, and the ids recordingIds() gives two recordings of one name in one RTTM
//      output (`s1/x.wav`, `s2/x.wav`) each find their own;
//   2. as many references as inputs: the one at the input's position, if it names no recording
//      (a label track, a CSV without a file column, or an empty file);
//   3. a reference that names no recording and whose file name (without extension) is the
//      input's recording id.
// A reference that names recordings (RTTM, CSV with a file column) serves those alone.
//
// Scores, over 10 ms frames (frame k is [10k, 10k + 10) ms, the last one cut at the end of the
// audio; it counts as speech when its middle lies in a segment): precision TP / (TP + FP), recall TP / (TP + FN), F1,
// false-alarm rate FP / (FP + TN); and the boundary errors: a reference segment's start is compared with the start of
// the first reported segment that overlaps it, its end with the end of the last one (so a segment reported in pieces is
// measured at its outer boundaries), and the median of |reported - reference| is taken over the starts and over the
// ends, in ms. A ratio without a denominator is NaN (shown as "n/a").
//
// Errors: ReferenceError naming the file, the line and what is wrong with it.
// Threads: one at a time.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrawl::tools {

class ReferenceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// [start, end) in seconds.
struct TimeSpan {
  double start = 0.0;
  double end = 0.0;
  bool operator==(const TimeSpan&) const = default;
};

// One reference file: spans per recording id ("" when the format names none), sorted and with
// overlaps merged.
struct Reference {
  std::string path;
  std::map<std::string, std::vector<TimeSpan>> recordings;
};

// `text` is the content of the file at `path` (named in errors).
Reference parseReference(const std::string& text, const std::string& path);
Reference readReference(const std::string& path);

// The labels for input number `index` of `inputCount` (see the matching rules), or nothing.
std::optional<std::vector<TimeSpan>> findReference(const std::vector<Reference>& references, const std::string& input,
                                                   std::size_t index, std::size_t inputCount);

// Frame counts and boundary errors; Scores add up over inputs.
struct Scores {
  std::int64_t truePositive = 0, falsePositive = 0, falseNegative = 0, trueNegative = 0;  // frames
  std::vector<double> startErrorsMs, endErrorsMs;  // absolute, one per paired reference segment

  void add(const Scores& other);
  double precision() const;
  double recall() const;
  double f1() const;
  double falseAlarmRate() const;
  double medianStartErrorMs() const;
  double medianEndErrorMs() const;
};

inline constexpr double kScoreFrameSeconds = 0.010;

// `hypothesis` and `reference` sorted, without overlaps; `durationSeconds` the audio's length.
Scores score(const std::vector<TimeSpan>& hypothesis, const std::vector<TimeSpan>& reference, double durationSeconds);

}  // namespace kestrawl::tools
