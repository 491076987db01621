/*
 * Reads reference speech times, finds those that belong to an input and scores detected speech
 * against them. readReference loads a file and parseReference turns it into spans per recording
 * name; findReference picks one recording's spans, and score() compares them with the detector's,
 * giving counts and boundary errors from which the Scores methods derive their figures.
 * parseReference leaves the spans sorted and free of overlap, and score() relies on that order.
 * Problems in a reference file surface as ReferenceError.
 */
#include "scoring.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>

#include "input_list.h"
#include "output_format.h"

namespace kestrawl::tools {

namespace {

// Stands for "no value": a ratio over nothing or the median of no errors. The score table prints
// it as n/a.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::string trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// RFC 4180 fields of one line: quoted fields may hold commas and doubled quotes.
std::vector<std::string> csvFields(const std::string& line) {
  // Starts with one open field, and each comma opens another, so "a,,b" gives three fields and
  // "a," gives two, the last one empty.
  std::vector<std::string> fields(1);
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      // Must be tested before the closing quote: inside quotes, two in a row are one literal
      // quote, and the second is skipped. The field "say ""hi"", then" in its quotes reads as: say
      // "hi", then.
      if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
        fields.back() += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        fields.back() += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      fields.emplace_back();
    } else if (c != '\r') {
      fields.back() += c;
    }
  }
  return fields;
}

// Puts the file and line in front of an error message, as in "ref.csv:12: ...".
class LineError {
 public:
  LineError(const std::string& path, std::size_t line) : path_(path), line_(line) {}
  [[noreturn]] void fail(const std::string& what) const {
    throw ReferenceError(path_ + ":" + std::to_string(line_) + ": " + what);
  }
  double seconds(const std::string& text, const char* what) const {
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // `end` has to reach the end of the text, so "1.5s" is refused. Empty text needs its own test,
    // because strtod returns 0 for it with `end` already at the terminator. isfinite refuses "inf"
    // and "nan", which strtod accepts.
    if (text.empty() || *end != '\0' || !std::isfinite(value) || value < 0) {
      fail(std::string(what) + " '" + text + "' is not a time in seconds (a number, 0 or more)");
    }
    return value;
  }

 private:
  // A reference, not a copy: the path must outlive this object. parseReference makes one per line
  // from its own argument.
  const std::string& path_;
  std::size_t line_;
};

// Leaves the spans in time order with gaps between them, and drops those without length. For
// example 3-4, 0-2, 1-3 and 6-6 become the single span 0-4, since spans that only touch are joined
// as well.
void sortAndMerge(std::vector<TimeSpan>& spans) {
  std::sort(spans.begin(), spans.end(), [](const TimeSpan& a, const TimeSpan& b) { return a.start < b.start; });
  std::vector<TimeSpan> merged;
  for (const TimeSpan& s : spans) {
    if (s.end <= s.start) continue;
    if (!merged.empty() && s.start <= merged.back().end) {
      // max, because the later span may lie wholly inside the earlier one: 0-5 followed by 1-2
      // must stay 0-5.
      merged.back().end = std::max(merged.back().end, s.end);
    } else {
      merged.push_back(s);
    }
  }
  spans = std::move(merged);
}

// Takes a copy, so sorting leaves the caller's list in its order. With an even count it is the
// mean of the middle two: 10, 20, 40 and 80 give 30.
double median(std::vector<double> values) {
  if (values.empty()) return kNaN;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

double ratio(std::int64_t numerator, std::int64_t denominator) {
  return denominator > 0 ? static_cast<double>(numerator) / static_cast<double>(denominator) : kNaN;
}

}  // namespace

// The first line with content decides the format for the whole file; later lines are read in that
// format or fail. A file without any content gives a reference with no recordings, which
// findReference takes as no speech.
Reference parseReference(const std::string& text, const std::string& path) {
  enum class Kind { Unknown, Rttm, Csv, Labels } kind = Kind::Unknown;
  Reference reference;
  reference.path = path;
  int fileColumn = -1, startColumn = -1, endColumn = -1;
  std::istringstream in(text);
  std::size_t number = 0;
  for (std::string raw; std::getline(in, raw);) {
    // Counts skipped lines too, so that the number in an error matches the file.
    ++number;
    const std::string line = trim(raw);
    // Besides blank lines and comments this skips lines that begin with a backslash, which
    // Audacity uses for a label's frequency range; they hold no times.
    if (line.empty() || line[0] == '#' || line[0] == ';' || line[0] == '\\') continue;
    const LineError at(path, number);
    if (kind == Kind::Unknown) {
      const unsigned char first = static_cast<unsigned char>(line[0]);
      // Tested before the comma, because a label's text may contain one, as in "0.5 1.2 yes,
      // please". A CSV without a header also lands here when it starts with a number.
      if (std::isdigit(first) || line[0] == '.') {
        kind = Kind::Labels;
      } else if (line.find(',') != std::string::npos) {
        kind = Kind::Csv;
        const std::vector<std::string> header = csvFields(line);
        for (std::size_t i = 0; i < header.size(); ++i) {
          const std::string name = trim(header[i]);
          if (name == "file") fileColumn = static_cast<int>(i);
          if (name == "start") startColumn = static_cast<int>(i);
          if (name == "end") endColumn = static_cast<int>(i);
        }
        // Column names must match exactly, in lower case; their order is free and other columns
        // are ignored. The file column is optional.
        if (startColumn < 0 || endColumn < 0) at.fail("a CSV reference needs the columns start and end (seconds)");
        // The header holds no times, so it must not reach the switch. The first line of the other
        // two formats is data already and falls through to it.
        continue;
      } else if (std::isupper(first)) {
        kind = Kind::Rttm;
      } else {
        at.fail("not RTTM, CSV with a header, or an Audacity label track: '" + line + "'");
      }
    }
    switch (kind) {
      case Kind::Rttm: {
        const std::vector<std::string> f = words(line);
        if (f.empty() || f[0] != "SPEAKER") break;  // other RTTM types say nothing about speech
        if (f.size() < 5) at.fail("an RTTM SPEAKER line needs at least 5 fields, it has " + std::to_string(f.size()));
        const double onset = at.seconds(f[3], "the onset");
        const double duration = at.seconds(f[4], "the duration");
        // Field 1 is the recording's id, and RTTM gives a duration, not an end: an onset of 2.5
        // and a duration of 1.0 make the span 2.5-3.5. The channel in field 2 isn't used, so the
        // channels of one recording are merged.
        reference.recordings[f[1]].push_back({onset, onset + duration});
        break;
      }
      case Kind::Csv: {
        const std::vector<std::string> f = csvFields(line);
        // The highest column index in use, so a row needs one field more than that. A missing file
        // column is -1 and never the largest, since start and end were found.
        const auto need = static_cast<std::size_t>(std::max({fileColumn, startColumn, endColumn}));
        if (f.size() <= need)
          at.fail("a row needs " + std::to_string(need + 1) + " fields, it has " + std::to_string(f.size()));
        const double start = at.seconds(trim(f[static_cast<std::size_t>(startColumn)]), "start");
        const double end = at.seconds(trim(f[static_cast<std::size_t>(endColumn)]), "end");
        if (end < start) at.fail("the end lies before the start");
        // The file as the CSV names it: matched to an input by its path (namedFor), so that two
        // recordings of one name in different folders keep their own labels.
        const std::string id = fileColumn >= 0 ? trim(f[static_cast<std::size_t>(fileColumn)]) : "";
        reference.recordings[id].push_back({start, end});
        break;
      }
      case Kind::Labels: {
        const std::vector<std::string> f = words(line);
        if (f.size() < 2) at.fail("a label line needs a start and an end");
        const double start = at.seconds(f[0], "the start");
        const double end = at.seconds(f[1], "the end");
        if (end < start) at.fail("the end lies before the start");
        // A label track names no recording, so its spans all go under one key.
        reference.recordings[""].push_back({start, end});
        break;
      }
      case Kind::Unknown: break;
    }
  }
  // Done once at the end, because the lines of a recording may come in any order and mixed with
  // those of others.
  for (auto& [id, spans] : reference.recordings) sortAndMerge(spans);
  return reference;
}

Reference readReference(const std::string& path) {
  std::string text;
  try {
    text = readBoundedFile(path, kMaxReferenceBytes, "the reference");
  } catch (const std::runtime_error& e) {
    // A file that can't be read, or is refused by the size limit, is reported with the same type
    // as a malformed one.
    throw ReferenceError(e.what());
  }
  return parseReference(text, path);
}

namespace {

// The parts of a path, each as an RTTM id would spell it (white space as '_'), "." left out.
std::vector<std::string> idParts(const std::filesystem::path& path) {
  std::vector<std::string> parts;
  for (const auto& part : path) {
    std::string text = part.string();
    // Dropping the root and empty parts lets a path be compared part by part from its end, whether
    // it was absolute or not: "/corpus/s1/x y.wav" gives corpus, s1 and x_y.wav.
    if (text.empty() || text == "." || text == "/") continue;
    for (char& c : text)
      if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) c = '_';
    parts.push_back(text);
  }
  return parts;
}

// The parts of `input`'s absolute path as namedFor() compares them.
std::vector<std::string> inputParts(const std::string& input) {
  if (input == AudioSource::kStandardInput) return {"stdin"};
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(input, error);
  // When the absolute path can't be formed, the input is compared as it was given.
  // lexically_normal resolves "." and ".." in the text alone, without looking at the disk.
  return idParts((error ? std::filesystem::path(input) : absolute).lexically_normal());
}

// How many trailing parts of an input's absolute path (`path`, inputParts()) the name `label`
// gives (its last part with or without the extension), when `label` is wholly such a tail; 0
// otherwise. `x`, `x.wav`, `s1/x.wav` and `/corpus/s1/x.wav` all name /corpus/s1/x.wav; `s2/x.wav`
// does not.
std::size_t namedFor(const std::string& label, const std::vector<std::string>& path) {
  if (label.empty()) return 0;
  const std::vector<std::string> names = idParts(std::filesystem::path(label).lexically_normal());
  if (names.empty() || path.empty() || names.size() > path.size()) return 0;
  const std::string& last = path.back();
  const std::string stem = std::filesystem::path(last).stem().string();
  if (names.back() != last && names.back() != stem) return 0;
  // Compares folders from the end backwards; it starts at 2 because the last part, which may lack
  // its extension, has been checked above.
  for (std::size_t i = 2; i <= names.size(); ++i) {
    if (names[names.size() - i] != path[path.size() - i]) return 0;
  }
  return names.size();
}

}  // namespace

// Tries three ways in turn: a recording name that matches the input's path, then the reference at
// the same position when there are as many references as inputs, then a reference file with the
// input's recording id as its stem. No value means no reference was found, while an empty list
// means a reference that says there is no speech.
std::optional<std::vector<TimeSpan>> findReference(const std::vector<Reference>& references, const std::string& input,
                                                   std::size_t index, std::size_t inputCount) {
  // The labels that name this input most closely (the longest tail of its path).
  const std::vector<TimeSpan>* best = nullptr;
  std::size_t bestParts = 0;
  const std::vector<std::string> path = inputParts(input);
  for (const Reference& r : references) {
    for (const auto& [name, spans] : r.recordings) {
      const std::size_t parts = namedFor(name, path);
      // Strictly more, so the first of equally close names wins and a name that doesn't match,
      // with 0 parts, is never taken. For /corpus/s1/x.wav the name "s1/x" (2 parts) beats "x" (1
      // part).
      if (parts > bestParts) {
        best = &spans;
        bestParts = parts;
      }
    }
  }
  if (best) return *best;
  const std::string id = recordingId(input);
  // A reference that names its recordings is for those alone.
  auto single = [](const Reference& r) -> std::optional<std::vector<TimeSpan>> {
    if (r.recordings.empty()) return std::vector<TimeSpan>{};  // a file of no speech
    if (r.recordings.size() == 1 && r.recordings.begin()->first.empty()) return r.recordings.begin()->second;
    return std::nullopt;
  };
  if (references.size() == inputCount && index < references.size()) {
    // A reference that names its recordings gives nothing here, and the search goes on by file
    // name.
    if (auto spans = single(references[index])) return spans;
  }
  for (const Reference& r : references) {
    if (std::filesystem::path(r.path).stem().string() == id) {
      if (auto spans = single(r)) return spans;
    }
  }
  return std::nullopt;
}

// Keeps raw counts and every single error, so ratios and medians taken afterwards are those of all
// inputs together.
void Scores::add(const Scores& other) {
  truePositive += other.truePositive;
  falsePositive += other.falsePositive;
  falseNegative += other.falseNegative;
  trueNegative += other.trueNegative;
  startErrorsMs.insert(startErrorsMs.end(), other.startErrorsMs.begin(), other.startErrorsMs.end());
  endErrorsMs.insert(endErrorsMs.end(), other.endErrorsMs.begin(), other.endErrorsMs.end());
}

double Scores::precision() const { return ratio(truePositive, truePositive + falsePositive); }
double Scores::recall() const { return ratio(truePositive, truePositive + falseNegative); }
// Equal to the harmonic mean of precision and recall, but computed from counts, so it has a value
// even when one of those has none. With 8 true positives, 2 false positives and 4 false negatives
// it is 16 / 22 = 0.727.
double Scores::f1() const { return ratio(2 * truePositive, 2 * truePositive + falsePositive + falseNegative); }
double Scores::falseAlarmRate() const { return ratio(falsePositive, falsePositive + trueNegative); }
double Scores::medianStartErrorMs() const { return median(startErrorsMs); }
double Scores::medianEndErrorMs() const { return median(endErrorsMs); }

// Both lists must be in time order and free of overlap: h and r only move forward, and the
// boundary search takes the first and last hit in list order.
Scores score(const std::vector<TimeSpan>& hypothesis, const std::vector<TimeSpan>& reference, double durationSeconds) {
  Scores s;
  // Rounds up so that a partial last frame counts, while the small subtraction absorbs
  // floating-point noise: a quotient a hair above 7 gives 7 frames, 7.5 gives 8.
  const auto frames = static_cast<std::int64_t>(std::ceil(durationSeconds / kScoreFrameSeconds - 1e-9));
  std::size_t h = 0, r = 0;
  for (std::int64_t k = 0; k < frames; ++k) {
    const double begin = static_cast<double>(k) * kScoreFrameSeconds;
    // A frame is judged at its middle, and the last one is cut at the duration so that its middle
    // lies within the audio. A frame from 0.50 to 0.51 s counts as speech for a span starting at
    // 0.504, not for one starting at 0.506.
    const double middle = (begin + std::min(begin + kScoreFrameSeconds, durationSeconds)) / 2.0;
    while (h < hypothesis.size() && hypothesis[h].end <= middle) ++h;
    while (r < reference.size() && reference[r].end <= middle) ++r;
    const bool said = h < hypothesis.size() && hypothesis[h].start <= middle;
    const bool truth = r < reference.size() && reference[r].start <= middle;
    // Each frame goes into exactly one of the four counts, so together they add up to `frames`.
    if (said && truth) ++s.truePositive;
    else if (said) ++s.falsePositive;
    else if (truth) ++s.falseNegative;
    else ++s.trueNegative;
  }
  // A reference segment the detector split in pieces begins where its first piece begins and
  // ends where its last one ends: those are the boundaries to compare, not the largest piece's.
  for (const TimeSpan& ref : reference) {
    const TimeSpan* first = nullptr;
    const TimeSpan* last = nullptr;
    for (const TimeSpan& hyp : hypothesis) {
      // Only an overlap of some length counts; a detected span that merely touches the reference
      // does not.
      if (std::min(hyp.end, ref.end) - std::max(hyp.start, ref.start) <= 0.0) continue;
      if (!first) first = &hyp;
      last = &hyp;
    }
    // A segment missed entirely has no boundaries to compare; it shows in the false negatives
    // instead.
    if (!first) continue;
    // Sizes without a sign, in ms. For a reference of 1.0-3.0 s detected as 0.9-1.5 and 2.0-3.2,
    // the start error is 100 and the end error 200.
    s.startErrorsMs.push_back(std::abs(first->start - ref.start) * 1000.0);
    s.endErrorsMs.push_back(std::abs(last->end - ref.end) * 1000.0);
  }
  return s;
}

}  // namespace kestrawl::tools
