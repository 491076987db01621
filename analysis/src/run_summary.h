// --summary and the --reference scores as text tables: a line per input and one for all of them.
//
// Summary columns: audio (s), speech (s, after --min-speech-ms and --speech-pad-ms), share of the
// audio that is speech, segments, and the real-time factor: the wall time spent on the input
// (reading, the network, the segments; not the speech files written) over its duration.
// The totals add the times up; their share and real-time factor are those of the sums. The last
// column, complete, says "yes" or why the input's results stop short (FileReport::incomplete);
// the totals row "no" when any input's do.
//
// Score columns (scoring.h): precision, recall, F1, false-alarm rate, median start and end
// boundary errors in ms; the last line pools every scored input's frames and boundaries.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "scoring.h"

namespace kestrawl::tools {

struct InputTotals {
  std::string file;
  double audioSeconds = 0.0;
  double speechSeconds = 0.0;
  std::size_t segments = 0;
  double wallSeconds = 0.0;
  std::string incomplete;  // FileReport::incomplete; the column "complete" shows "yes" for empty
};

std::string renderSummary(const std::vector<InputTotals>& inputs);

struct InputScores {
  std::string file;
  Scores scores;
};

std::string renderScores(const std::vector<InputScores>& inputs);

}  // namespace kestrawl::tools
