/*
 * Turns a client's JSON text into the changes it asks for, and a refused key into a line for that
 * client. Refusals are gathered beside the accepted values, so {"threshold": 2, "end": true} gives
 * one error and still ends the stream.
 */
#include "control_message.h"

#include <nlohmann/json.hpp>

#include <cmath>

namespace kestrawl::server {

namespace {

constexpr int kMaxMinSilenceMs = 3600000;  // as the query's min_silence_ms

}  // namespace

ControlMessage parseControlMessage(std::string_view text) {
  ControlMessage message;
  if (text.size() > kMaxControlBytes) return message;
  // The false turns off exceptions: malformed text yields a discarded value instead.
  const nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return message;
  message.valid = true;
  // Not a structured binding: clang 14 cannot capture one in the lambda below.
  for (auto item = json.begin(); item != json.end(); ++item) {
    const std::string& key = item.key();
    const nlohmann::json& value = item.value();
    const auto refuse = [&](std::string reason) {
      message.errors.push_back(ControlError{key, value.dump(), std::move(reason)});
    };
    if (key == "threshold") {
      if (!value.is_number()) {
        refuse("not a number");
      } else if (const double v = value.get<double>(); !std::isfinite(v) || v < 0.0 || v > 1.0) {
        refuse("out of range 0 to 1");
      } else {
        message.threshold = v;
      }
    } else if (key == "min_silence_ms") {
      // 300.0 is refused, being a floating-point number in JSON. Unsigned values are compared as
      // unsigned, because a huge one read as int64_t could turn negative.
      if (!value.is_number_integer()) {
        refuse("not a whole number");
      } else if (value.is_number_unsigned()
                     ? value.get<std::uint64_t>() > kMaxMinSilenceMs
                     : (value.get<std::int64_t>() < 0 || value.get<std::int64_t>() > kMaxMinSilenceMs)) {
        refuse("out of range 0 to " + std::to_string(kMaxMinSilenceMs));
      } else {
        // The range check above makes the narrowing to int lossless.
        message.minSilenceMs = static_cast<int>(value.get<std::int64_t>());
      }
    } else if (key == "end") {
      // The comparison is typed, so 1, "true" and false are all refused.
      if (value != true) {
        refuse("only true ends the stream");
      } else {
        message.end = true;
      }
    } else {
      refuse("unknown: a running stream takes threshold, min_silence_ms and end");
    }
  }
  return message;
}

// The stored value is parsed again so that it keeps its JSON type: 1.5 appears as a number under
// "value" and as text in "threshold 1.5: out of range 0 to 1".
std::string renderControlError(const std::string& streamId, const ControlError& error) {
  nlohmann::ordered_json line{{"event", "error"},
                              {"file", streamId},
                              {"parameter", error.parameter},
                              {"value", nlohmann::ordered_json::parse(error.value, nullptr, false)},
                              {"error", error.parameter + " " + error.value + ": " + error.reason}};
  return line.dump();
}

}  // namespace kestrawl::server
