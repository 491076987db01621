/*
 * Turns finished FileReports into text, json, csv, rttm or Audacity labels, and single speech
 * events into json lines. renderReports picks the batch renderer, which builds its whole result as
 * one string; the event functions each return one line instead. The renderers work on sample
 * indices, through seconds for times and inputSampleIndex for positions at the input's own rate,
 * while csvField, commentText and idText keep odd file names from breaking a row, a comment or an
 * id. RTTM ids depend on the whole list of inputs, so assignIds works them out together. Nothing
 * here writes to a stream or keeps state that changes between calls.
 */
#include "output_format.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>

namespace kestrawl::tools {

namespace {

// The cast comes before the division so that the fraction survives: sample 8000 gives 0.5, not 0.
double seconds(std::int64_t sample) { return static_cast<double>(sample) / kVadRate; }

// printf into a std::string; the format attribute keeps the arguments checked.
__attribute__((format(printf, 1, 2))) std::string printed(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  // The measuring call below uses up `args`, so the call that writes the text needs its own copy,
  // taken before that.
  std::va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  // One byte more than the text, for the terminator vsnprintf writes; the resize below drops it
  // again. A formatting error (negative length) ends as an empty string.
  std::string text(static_cast<std::size_t>(length > 0 ? length : 0) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), format, again);
  va_end(again);
  text.resize(text.size() - 1);
  return text;
}

// Adds up the segments of all channels, so with per-channel results two people talking at once
// count twice and the total can exceed the length of the audio.
std::int64_t speechSamples(const FileReport& report) {
  std::int64_t total = 0;
  for (const auto& s : report.segments) total += s.endSample - s.startSample;
  return total;
}

// Seconds with the 3 decimals of a millisecond, as a json number.
double roundedSeconds(double value) { return std::round(value * 1000.0) / 1000.0; }

// Why the results stop short, for the comment lines and the text: "interrupted", or the reason
// with what the input lacks.
std::string incompleteText(const FileReport& report) {
  // With a shortfall the two are joined by a colon, as in "truncated: " followed by what is
  // missing; without one the reason stands alone.
  if (report.shortfall.empty()) return report.incomplete;
  return report.incomplete + ": " + report.shortfall;
}

// Each input gets an optional header, then a table or "no speech", then a summary line and its
// failed side outputs. The blank line goes before each header but the first, so the output neither
// starts nor ends with one.
std::string renderText(const std::vector<FileReport>& reports) {
  std::string out;
  for (std::size_t r = 0; r < reports.size(); ++r) {
    const FileReport& report = reports[r];
    // A single input that failed has said why on standard error and prints nothing here.
    if (!report.error.empty() && reports.size() == 1) continue;
    if (reports.size() > 1) {
      if (r > 0) out += '\n';
      if (!report.error.empty()) {
        out += printed("%s  (not analysed: %s)\n", report.file.c_str(), report.error.c_str());
        continue;
      }
      out += printed("%s  (%u Hz, %u channel%s, %.3f s)\n", report.file.c_str(), report.sampleRate, report.channels,
                     report.channels == 1 ? "" : "s", report.durationSeconds());
    }
    if (report.segments.empty()) {
      out += "  no speech\n";
    } else {
      out += report.perChannel ? "     #   ch      start        end   duration\n"
                               : "     #      start        end   duration\n";
      for (std::size_t i = 0; i < report.segments.size(); ++i) {
        const Segment& s = report.segments[i];
        // Empty without channels, so one row format serves both tables; its width of five matches
        // the extra "   ch" in the header above, and the two must change together.
        const std::string channel = report.perChannel ? printed("  %3d", s.channel) : std::string();
        out += printed("  %4zu%s  %9.3f  %9.3f  %9.3f%s\n", i + 1, channel.c_str(), seconds(s.startSample),
                       seconds(s.endSample), seconds(s.endSample - s.startSample),
                       s.closedAtEnd ? "  (runs to the end)" : "");
      }
    }
    const std::size_t count = report.segments.size();
    out += printed("speech %.3f s in %zu segment%s, audio %.3f s%s\n", seconds(speechSamples(report)), count,
                   count == 1 ? "" : "s", report.durationSeconds(),
                   report.incomplete.empty() ? "" : ("  [incomplete: " + incompleteText(report) + "]").c_str());
    for (const std::string& error : report.outputErrors) out += printed("  not written: %s\n", error.c_str());
  }
  return out;
}

// The ordered json type keeps keys in the order they are added, so moving a line here changes the
// output. Input indices are capped at report.frames, which keeps a rounded or padded end inside
// the input.
nlohmann::ordered_json segmentJson(const Segment& s, const FileReport& report) {
  nlohmann::ordered_json json{{"start", seconds(s.startSample)},
                              {"end", seconds(s.endSample)},
                              {"startSample", s.startSample},
                              {"endSample", s.endSample},
                              {"startSampleInput", inputSampleIndex(s.startSample, report.sampleRate, report.frames)},
                              {"endSampleInput", inputSampleIndex(s.endSample, report.sampleRate, report.frames)},
                              {"closedAtEnd", s.closedAtEnd}};
  if (report.perChannel) json["channel"] = s.channel;
  // Only where they apply, so that the reports without them stay as they were.
  if (s.continued) json["continued"] = true;
  // A negative order means that none was recorded, and the key is left out rather than written as
  // -1.
  if (report.perChannel && s.startedOrder >= 0) json["startedOrder"] = s.startedOrder;
  if (report.perChannel && s.endedOrder >= 0) json["endedOrder"] = s.endedOrder;
  return json;
}

// A failed input returns early with just its name and reason, so readers must look for "error"
// before they expect "segments" or "complete".
nlohmann::ordered_json reportJson(const FileReport& report) {
  if (!report.error.empty()) return {{"file", report.file}, {"error", report.error}};
  nlohmann::ordered_json segments = nlohmann::ordered_json::array();
  for (const auto& s : report.segments) segments.push_back(segmentJson(s, report));
  const VadSettings& settings = report.settings;
  nlohmann::ordered_json json{{"file", report.file},
                              {"sampleRate", report.sampleRate},
                              {"channels", report.channels},
                              {"duration", roundedSeconds(report.durationSeconds())},
                              {"complete", report.incomplete.empty()},
                              {"frameSize", settings.frameSize},
                              {"threshold", settings.threshold},
                              {"minSilenceDurationMs", settings.minSilenceDurationMs},
                              {"speechPadMs", settings.speechPadMs}};
  // Shown where it was asked for or is not the usual 16 kHz, so that 16 kHz reports stay as they were.
  if (settings.analysisRateGiven || settings.analysisRate != 16000) json["analysisRate"] = settings.analysisRate;
  // The name wins if there is one, then "v5" when no model path was set either, else the path
  // itself; in that last case "model" and "modelFile" hold the same text.
  json["model"] = !settings.modelName.empty()  ? settings.modelName
                  : settings.modelPath.empty() ? std::string("v5")
                                               : settings.modelPath;
  if (!settings.modelPath.empty()) json["modelFile"] = settings.modelPath;
  json["segments"] = segments;
  if (!report.incomplete.empty()) {
    json["incomplete"] = report.incomplete;
    if (!report.shortfall.empty()) json["shortfall"] = report.shortfall;
  }
  if (!report.outputErrors.empty()) json["outputErrors"] = report.outputErrors;
  return json;
}

std::string renderJson(const std::vector<FileReport>& reports) {
  // One input gives its object alone, so `kestrawl-vad --format json x.wav | jq .segments` works;
  // several an array with an entry for each, in their order.
  if (reports.size() == 1) return reportJson(reports.front()).dump(2) + "\n";
  // Also the way for an empty list, which gives an empty array.
  nlohmann::ordered_json all = nlohmann::ordered_json::array();
  for (const auto& report : reports) all.push_back(reportJson(report));
  return all.dump(2) + "\n";
}

// All rows share one header, so a single per-channel report is enough to give the channel column
// to the rows of every file. The index starts again at 1 for each file.
std::string renderCsv(const std::vector<FileReport>& reports) {
  bool perChannel = false;
  for (const auto& report : reports) perChannel = perChannel || report.perChannel;
  std::string out = "file,index,start,end,startSample,endSample,closedAtEnd,startSampleInput,endSampleInput";
  out += perChannel ? ",channel\n" : "\n";
  for (const auto& report : reports) {
    const std::string file = csvField(report.file);
    for (std::size_t i = 0; i < report.segments.size(); ++i) {
      const Segment& s = report.segments[i];
      out += printed("%s,%zu,%.6f,%.6f,%lld,%lld,%s,%lld,%lld\n", file.c_str(), i + 1, seconds(s.startSample),
                     seconds(s.endSample), static_cast<long long>(s.startSample), static_cast<long long>(s.endSample),
                     s.closedAtEnd ? "true" : "false",
                     static_cast<long long>(inputSampleIndex(s.startSample, report.sampleRate, report.frames)),
                     static_cast<long long>(inputSampleIndex(s.endSample, report.sampleRate, report.frames)));
      if (perChannel) {
        // The row already ends in a line break; it is turned into the separator before the
        // channel, and a new break follows.
        out.back() = ',';
        out += std::to_string(s.channel) + "\n";
      }
    }
    // The name is quoted first and escaped second, so a line break inside the quotes becomes \n
    // and the comment stays on one line.
    if (!report.incomplete.empty())
      out += "# " + commentText(csvField(report.file) + " incomplete: " + incompleteText(report)) + "\n";
  }
  return out;
}

// The ids are computed from the full list before any line is written, because whether a file keeps
// its short id depends on the other files. ids[r] belongs to reports[r].
std::string renderRttm(const std::vector<FileReport>& reports) {
  std::vector<std::string> files;
  for (const auto& report : reports) files.push_back(report.file);
  const std::vector<std::string> ids = recordingIds(files);
  std::string out;
  for (std::size_t r = 0; r < reports.size(); ++r) {
    const FileReport& report = reports[r];
    const std::string& id = ids[r];
    for (const auto& s : report.segments) {
      // RTTM wants start and duration, not start and end: samples 16000 to 40000 give 1.000 and
      // 1.500. Without per-channel results the channel field is always 1.
      out +=
          printed("SPEAKER %s %d %.3f %.3f <NA> <NA> speech <NA> <NA>\n", id.c_str(),
                  report.perChannel ? s.channel + 1 : 1, seconds(s.startSample), seconds(s.endSample - s.startSample));
    }
    if (!report.incomplete.empty()) out += ";; " + id + " incomplete: " + commentText(incompleteText(report)) + "\n";
  }
  return out;
}

std::string renderAudacity(const std::vector<FileReport>& reports) {
  std::string out;
  for (const auto& report : reports) out += renderAudacityLabels(report);
  return out;
}

}  // namespace

// Fields are separated by tabs. renderAudacity joins these tracks for several inputs, and the
// channel is then the one thing in a label that tells rows apart; the file name does not appear.
std::string renderAudacityLabels(const FileReport& report) {
  std::string out;
  for (const auto& s : report.segments)
    out += report.perChannel
               ? printed("%.6f\t%.6f\tspeech ch %d\n", seconds(s.startSample), seconds(s.endSample), s.channel)
               : printed("%.6f\t%.6f\tspeech\n", seconds(s.startSample), seconds(s.endSample));
  // Last, so that a reader that stops at a line it cannot parse still has every label.
  if (!report.incomplete.empty()) out += "# incomplete: " + commentText(incompleteText(report)) + "\n";
  return out;
}

// Built once on the first call, so the reference stays valid for later callers. A new name must be
// added to parseOutputFormat as well, since the two lists are not linked.
const std::vector<std::string>& outputFormatNames() {
  static const std::vector<std::string> names{"text", "json", "jsonl", "csv", "rttm", "audacity"};
  return names;
}

// The match is exact, including case: "JSON" gives nullopt.
std::optional<OutputFormat> parseOutputFormat(std::string_view name) {
  if (name == "text") return OutputFormat::Text;
  if (name == "json") return OutputFormat::Json;
  if (name == "jsonl") return OutputFormat::Jsonl;
  if (name == "csv") return OutputFormat::Csv;
  if (name == "rttm") return OutputFormat::Rttm;
  if (name == "audacity") return OutputFormat::Audacity;
  return std::nullopt;
}

// The switch has no default, so a compiler that checks enum switches can point out a format
// without a case. The return after it serves values outside the enum.
std::string renderReports(OutputFormat format, const std::vector<FileReport>& reports) {
  switch (format) {
    case OutputFormat::Text: return renderText(reports);
    case OutputFormat::Json: return renderJson(reports);
    case OutputFormat::Csv: return renderCsv(reports);
    case OutputFormat::Rttm: return renderRttm(reports);
    case OutputFormat::Audacity: return renderAudacity(reports);
    case OutputFormat::Jsonl: return {};
  }
  return {};
}

// No frame count is passed, so the input index is not capped here as it is in segmentJson. A
// negative channel means the line carries none.
std::string renderSpeechStartedLine(const std::string& file, std::int64_t startSample, std::uint32_t inputRate,
                                    int channel) {
  nlohmann::ordered_json line{{"event", "speechStarted"},
                              {"file", file},
                              {"startSample", startSample},
                              {"start", seconds(startSample)},
                              {"startSampleInput", inputSampleIndex(startSample, inputRate)}};
  if (channel >= 0) line["channel"] = channel;
  return line.dump() + "\n";
}

// dump() without an indent stays on one line, and json escapes line breaks within strings, so a
// file name cannot split the event in two.
std::string renderIncompleteLine(const FileReport& report) {
  nlohmann::ordered_json line{{"event", "incomplete"},
                              {"file", report.file},
                              {"complete", false},
                              {"incomplete", report.incomplete},
                              {"duration", roundedSeconds(report.durationSeconds())}};
  if (!report.shortfall.empty()) line["shortfall"] = report.shortfall;
  return line.dump() + "\n";
}

// Here the channel is decided by the segment itself (negative means none), where segmentJson goes
// by report.perChannel.
std::string renderSpeechEndedLine(const std::string& file, const Segment& segment, std::uint32_t inputRate) {
  nlohmann::ordered_json line{{"event", "speechEnded"},
                              {"file", file},
                              {"startSample", segment.startSample},
                              {"endSample", segment.endSample},
                              {"startSampleInput", inputSampleIndex(segment.startSample, inputRate)},
                              {"endSampleInput", inputSampleIndex(segment.endSample, inputRate)},
                              {"start", seconds(segment.startSample)},
                              {"end", seconds(segment.endSample)},
                              {"closedAtEnd", segment.closedAtEnd}};
  if (segment.channel >= 0) line["channel"] = segment.channel;
  if (segment.continued) line["continued"] = true;
  return line.dump() + "\n";
}

std::int64_t inputSampleIndex(std::int64_t vadSample, std::uint32_t inputRate, std::int64_t inputFrames) {
  const std::int64_t rate = inputRate;
  // Rounds to the nearest index in whole numbers, halves up, for indices of zero or more: adding
  // half the divisor before dividing does it. Sample 5 at 44100 Hz is 13.78, computed as (441000 +
  // 16000) / 32000 = 14.
  const std::int64_t index = (vadSample * rate * 2 + kVadRate) / (2 * kVadRate);
  return inputFrames >= 0 ? std::min(index, inputFrames) : index;
}

// Text without special characters comes back unchanged. Otherwise a"b becomes "a""b" with the
// outer quotes included.
std::string csvField(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

std::string commentText(const std::string& text) {
  std::string out;
  for (const char c : text) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the test for control
    // characters; the cast keeps UTF-8 names readable.
    const auto byte = static_cast<unsigned char>(c);
    // Doubling the backslash keeps a real line break (\n) distinct from a name that holds a
    // backslash and an n (\\n).
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7f) {
      out += printed("\\x%02x", byte);
    } else {
      out += c;
    }
  }
  return out;
}

namespace {

// RTTM fields are separated by white space, so an id holds none (nor other control characters).
std::string idText(std::string id) {
  // Bytes are replaced one for one, so different names can become equal: "a b" and "a_b" both give
  // a_b. assignIds has to deal with that.
  for (char& c : id)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) c = '_';
  return id;
}

// What tells two inputs apart: the absolute path, lexically normal.
std::string fileKey(const std::string& file) {
  if (file == AudioSource::kStandardInput) return file;
  std::error_code error;
  // The error_code overload does not throw; on failure the path as given is used. Links are not
  // resolved, so ./x.wav and x.wav share a key while a link and its target do not.
  const std::filesystem::path absolute = std::filesystem::absolute(file, error);
  return (error ? std::filesystem::path(file) : absolute).lexically_normal().string();
}

// The id each file gets, and whether two different files still share one.
std::vector<std::string> assignIds(const std::vector<std::string>& files, std::string* clash) {
  // Three lists parallel to `files`: the id in use, the key that tells files apart, and the longer
  // id to fall back on.
  std::vector<std::string> ids, keys, longIds;
  std::optional<std::filesystem::path> common;
  for (const std::string& file : files) {
    ids.push_back(recordingId(file));
    keys.push_back(fileKey(file));
    if (file == AudioSource::kStandardInput) continue;
    const std::filesystem::path folder = std::filesystem::path(keys.back()).parent_path();
    if (!common) {
      common = folder;
      continue;
    }
    std::filesystem::path shared;
    // Compares whole path components, not characters: /d/s1 and /d/s2 share /d, not /d/s.
    for (auto a = common->begin(), b = folder.begin(); a != common->end() && b != folder.end() && *a == *b; ++a, ++b)
      shared /= *a;
    common = shared;
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    // `common` is set as soon as one input is a real file, so it can be dereferenced here.
    // Standard input has no longer form and keeps its id.
    longIds.push_back(files[i] == AudioSource::kStandardInput
                          ? ids[i]
                          : idText(std::filesystem::path(keys[i]).lexically_relative(*common).string()));
  }
  // Ids shared by different files move to the longer form until none is (each moves once).
  for (bool moved = true; moved;) {
    // One pass may not do, as a longer id can hit another file's short one. x.wav, x.flac and
    // x.wav.txt start as x, x and x.wav; the first pass gives x.wav, x.flac and x.wav, and the
    // second moves the last to x.wav.txt.
    moved = false;
    std::map<std::string, std::string> owner;  // id -> the key of the first file with it
    std::set<std::string> shared;
    for (std::size_t i = 0; i < files.size(); ++i) {
      const auto [at, added] = owner.try_emplace(ids[i], keys[i]);
      // The same file named twice has equal keys and does not count as sharing, so both entries
      // keep one id.
      if (!added && at->second != keys[i]) shared.insert(ids[i]);
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
      // An id already in its longer form is left alone even if still shared; without this test the
      // loop would not end for "a b.wav" and "a_b.wav".
      if (shared.count(ids[i]) && ids[i] != longIds[i]) {
        ids[i] = longIds[i];
        moved = true;
      }
    }
  }
  if (clash) {
    std::map<std::string, std::size_t> first;
    // Stops at the first pair found, which relies on the caller passing an empty string.
    for (std::size_t i = 0; i < files.size() && clash->empty(); ++i) {
      const auto [at, added] = first.try_emplace(ids[i], i);
      if (!added && keys[at->second] != keys[i])
        *clash = "'" + files[at->second] + "' and '" + files[i] + "' (" + ids[i] + ")";
    }
  }
  return ids;
}

}  // namespace

std::string recordingId(const std::string& file) {
  if (file == AudioSource::kStandardInput) return "stdin";
  std::string id = std::filesystem::path(file).stem().string();
  // A path that ends in a slash has no stem, so the whole text is used. Only the last extension is
  // dropped: a.b.wav gives a.b.
  if (id.empty()) id = file;
  return idText(id);
}

std::vector<std::string> recordingIds(const std::vector<std::string>& files) { return assignIds(files, nullptr); }

// Runs the same assignment as recordingIds, so the answer holds for the ids renderRttm would use
// with the same list.
std::string recordingIdClash(const std::vector<std::string>& files) {
  std::string clash;
  assignIds(files, &clash);
  return clash;
}

}  // namespace kestrawl::tools
