// A text message of a running stream: {"threshold": 0.6}, {"min_silence_ms": 300} change the
// stream from its next frame; {"end": true} ends it. Keys may be combined in one object.
//
// Main idea: a message is parsed whole before anything is applied. A key with a refused value
// (out of range, the wrong type) or an unknown key is reported back to the client as an error
// line and changes nothing; the other keys of the message still apply, and the stream goes on.
// Text that is not a JSON object is bad data: the connection closes with 1007. A control
// message is small (kMaxControlBytes); the caller refuses longer ones before parsing, which
// also bounds the JSON's nesting.
//
// Threads: [any thread]; pure, no I/O (the fuzz target calls it).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrawl::server {

inline constexpr std::size_t kMaxControlBytes = 4096;

struct ControlError {
  std::string parameter;
  std::string value;  // the value as JSON text
  std::string reason;
};

struct ControlMessage {
  bool valid = false;  // a JSON object; otherwise the rest is empty
  std::optional<double> threshold;
  std::optional<int> minSilenceMs;
  bool end = false;
  std::vector<ControlError> errors;
};

ControlMessage parseControlMessage(std::string_view text);

// The error line for `error`: {"event": "error", "parameter": ..., "value": ..., "error": ...}.
std::string renderControlError(const std::string& streamId, const ControlError& error);

}  // namespace kestrawl::server
