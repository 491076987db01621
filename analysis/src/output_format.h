// The output formats of kestrawl-vad: how a run's FileReports (or, for jsonl, its events as they
// happen) are written to standard output.
//
// Contract: the batch formats render every report into one string, which the program writes once
// at the end, so a run that fails midway leaves nothing half-written. There is a report for each
// input argument, so the shape follows the command line alone: json gives one object for one
// input and an array of one entry per input for several, an input that failed as {file, error};
// text gives a header per input when there are several (a failed input's with its reason) and
// nothing for one input that failed; csv, rttm and audacity have no rows for a failed input.
// jsonl renders one line per event for live use, and the program writes and flushes each at once.
//
// Times: seconds are 16 kHz sample indices / 16000 (json keeps the full double; text and rttm
// show milliseconds; csv and audacity six decimals). Segment numbers in text and csv count from 1.
// json, jsonl and csv give each index twice: startSample / endSample in the node's 16 kHz
// timeline, startSampleInput / endSampleInput at the input's own rate (inputSampleIndex).
// Channels (--each-channel, FileReport::perChannel): json and jsonl add "channel", csv a channel
// column, text a "ch" column, rttm puts channel + 1 in its channel field (1-based there), and
// audacity labels read "speech ch N"; without it every format stays as it was. With channels json
// also gives each segment "startedOrder" and "endedOrder", the places of its jsonl lines among
// the input's (InputSteps). A segment that goes on from one the segment limit cut has no
// speechStarted line; json and its speechEnded line mark it "continued": true.
//
// Partial results (FileReport::incomplete: "interrupted", "truncated", "read error") are marked in
// every format: json has "complete": false, "incomplete" with the reason and "shortfall" with
// what is missing ("complete": true otherwise); jsonl ends that input with an "incomplete" event
// line; csv and audacity add a line "# ... incomplete: <reason>", rttm ";; <id> incomplete: ...";
// text adds "[incomplete: <reason>]" to the input's last line. Side outputs that failed
// (FileReport::outputErrors) appear in json as "outputErrors" and in text as "not written" lines.
// json's "duration" has 3 decimals, as the starts and ends in text; "model" is v5, v6 or the file
// given, "modelFile" the network file that ran (none for the embedded v5).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vad_session.h"

namespace kestrawl::tools {

enum class OutputFormat { Text, Json, Jsonl, Csv, Rttm, Audacity };

// The names the command line accepts, in the order --help lists them.
const std::vector<std::string>& outputFormatNames();
std::optional<OutputFormat> parseOutputFormat(std::string_view name);

// The whole output of a batch format (everything but jsonl, which answers an empty string).
std::string renderReports(OutputFormat format, const std::vector<FileReport>& reports);

// The label track of one input (a line per segment: start, end, "speech"), the file Audacity
// imports onto that input's track.
std::string renderAudacityLabels(const FileReport& report);

// One jsonl line each, newline included; `inputRate` is the input's sample rate.
std::string renderSpeechStartedLine(const std::string& file, std::int64_t startSample, std::uint32_t inputRate,
                                    int channel = -1);
std::string renderSpeechEndedLine(const std::string& file, const Segment& segment, std::uint32_t inputRate);
// The jsonl line that closes an input whose results stop short (FileReport::incomplete set).
std::string renderIncompleteLine(const FileReport& report);

// A 16 kHz index at `inputRate`: round(index * inputRate / 16000), and no more than
// `inputFrames` when that is known (>= 0), so the end of the audio maps to the input's last frame.
std::int64_t inputSampleIndex(std::int64_t vadSample, std::uint32_t inputRate, std::int64_t inputFrames = -1);

// RFC 4180: a field with a comma, a quote or a line break is quoted, its quotes doubled.
std::string csvField(const std::string& text);

// The text of a comment line (csv, audacity, rttm): control characters as \n, \r, \t or \xHH,
// backslashes doubled, so that a file name with a line break cannot end the comment early.
std::string commentText(const std::string& text);

// The RTTM file id of one input: the file name without folder and extension ("stdin" for
// standard input), white space and control characters as '_' (RTTM fields are separated by
// white space).
std::string recordingId(const std::string& file);

// The RTTM file ids of the inputs of one output, in their order: recordingId(file), except where
// two different files would share it; those get their path relative to the inputs' common
// folder, extension kept (`s1/x.wav`, `s2/x.wav`; `a_b.wav` and `a_b.flac` for "a b.wav" and
// a_b.flac). The same file named twice keeps one id.
std::vector<std::string> recordingIds(const std::vector<std::string>& files);

// Two different files of `files` that share an id even so ("'a b.wav' and 'a_b.wav' (a_b.wav)"),
// or empty: such inputs cannot share one RTTM output.
std::string recordingIdClash(const std::vector<std::string>& files);

}  // namespace kestrawl::tools
