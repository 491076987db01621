/*
 * Formats per-input results as fixed-width text tables with a closing totals row. Both tables work
 * alike: fileColumn sizes the first column, one row function prints each input, and the same
 * function prints an accumulated record at the end. The totals row is thus computed from summed
 * raw values, not by averaging the rows above it.
 */
#include "run_summary.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace kestrawl::tools {

namespace {

// The name of a table's totals row, and the width of its file column: the widest of the inputs'
// names, that row's and "file".
struct FileColumn {
  std::string totalName;
  int width = 4;
};

// A template because the two row types share nothing but the member `file`.
template <typename Row>
FileColumn fileColumn(const std::vector<Row>& inputs) {
  FileColumn c;
  c.totalName = "all " + std::to_string(inputs.size()) + (inputs.size() == 1 ? " input" : " inputs");
  std::size_t width = std::max<std::size_t>(4, c.totalName.size());
  for (const auto& r : inputs) width = std::max(width, r.file.size());
  c.width = static_cast<int>(width);
  return c;
}

std::string summaryRow(const std::string& name, int width, const InputTotals& t) {
  // An input without audio shows 0 instead of dividing by zero. For the totals these are ratios of
  // sums: 5 s of speech in 10 s and 3 s in 30 s give 8 / 40 = 20 %, not the mean of 50 % and 10 %.
  const double share = t.audioSeconds > 0 ? 100.0 * t.speechSeconds / t.audioSeconds : 0.0;
  const double rtf = t.audioSeconds > 0 ? t.wallSeconds / t.audioSeconds : 0.0;
  char row[256];
  std::snprintf(row, sizeof row, "  %-*s  %10.3f  %10.3f  %6.1f%%  %8zu  %8.4f  %s\n", width, name.c_str(),
                t.audioSeconds, t.speechSeconds, share, t.segments, rtf,
                t.incomplete.empty() ? "yes" : t.incomplete.c_str());
  return row;
}

// NaN marks a score that has no value, such as a ratio over zero frames.
std::string number(double value, const char* format) {
  if (std::isnan(value)) return "n/a";
  char text[32];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

std::string scoreRow(const std::string& name, int width, const Scores& s) {
  char row[512];
  std::snprintf(row, sizeof row, "  %-*s  %9s  %7s  %6s  %11s  %12s  %10s\n", width, name.c_str(),
                number(s.precision(), "%.3f").c_str(), number(s.recall(), "%.3f").c_str(),
                number(s.f1(), "%.3f").c_str(), number(s.falseAlarmRate(), "%.3f").c_str(),
                number(s.medianStartErrorMs(), "%.1f").c_str(), number(s.medianEndErrorMs(), "%.1f").c_str());
  return row;
}

}  // namespace

std::string renderSummary(const std::vector<InputTotals>& inputs) {
  // The names bind by position, so they follow the member order of FileColumn.
  const auto [totalName, width] = fileColumn(inputs);
  char header[256];
  std::snprintf(header, sizeof header, "  %-*s  %10s  %10s  %7s  %8s  %8s  %s\n", width, "file", "audio s", "speech s",
                "share", "segments", "RTF", "complete");
  std::string out = "summary\n";
  out += header;
  InputTotals all;
  for (const auto& t : inputs) {
    out += summaryRow(t.file, width, t);
    all.audioSeconds += t.audioSeconds;
    all.speechSeconds += t.speechSeconds;
    all.segments += t.segments;
    all.wallSeconds += t.wallSeconds;
    // One incomplete input is enough; otherwise the field stays empty and summaryRow prints "yes".
    if (!t.incomplete.empty()) all.incomplete = "no";
  }
  out += summaryRow(totalName, width, all);
  return out;
}

std::string renderScores(const std::vector<InputScores>& inputs) {
  const auto [totalName, width] = fileColumn(inputs);
  char header[512];
  std::snprintf(header, sizeof header, "  %-*s  %9s  %7s  %6s  %11s  %12s  %10s\n", width, "file", "precision",
                "recall", "F1", "false alarm", "start err ms", "end err ms");
  std::string out = "against the reference (10 ms frames)\n";
  out += header;
  Scores all;
  for (const auto& s : inputs) {
    out += scoreRow(s.file, width, s.scores);
    // Pools counts and boundary errors, so longer inputs weigh more in the last line.
    all.add(s.scores);
  }
  out += scoreRow(totalName, width, all);
  return out;
}

}  // namespace kestrawl::tools
