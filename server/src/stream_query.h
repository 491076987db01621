// The query of a request to kestrawl-vad-server: what a stream (GET /v1/stream) or a file
// (POST /v1/segments) asks for, checked before anything is opened.
//
// Main idea: the parameters are the CLI's analysis options by their names without dashes and with
// underscores (threshold, min_silence_ms, speech_pad_ms, min_speech_ms, max_speech_s, frame_size,
// analysis_rate, model), with the CLI's ranges, plus what a stream needs to read its bytes (rate,
// format, channels) and the server's own (token, id, probabilities). A query is parsed whole before
// it is used: the first bad parameter, an unknown one or one given twice refuses the request
// (HTTP 400, a JSON body naming the parameter and the value), so a request never runs with half
// of what it asked for.
//
// Values are application/x-www-form-urlencoded ('+' is a space, %XX a byte), as a browser's
// URLSearchParams writes them. Numbers are plain decimals: no leading '+', no hex, no NaN or
// infinity. The query's size is bounded by the request's header limit.
//
// Threads: [any thread]; pure functions, no I/O (the fuzz target calls them).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "speech_stream.h"

namespace kestrawl::server {

enum class SampleFormat { S16le, F32le, Mulaw, Alaw };

// Bytes per sample of each format.
std::size_t sampleBytes(SampleFormat format);
const char* sampleFormatName(SampleFormat format);

// Which request the query belongs to: a stream needs its rate, a file carries its own (a rate
// given with a file reads the body as headerless PCM, as --raw-rate does).
enum class QueryKind { Stream, Segments };

struct StreamRequest {
  std::uint32_t rate = 0;  // Hz; 0 for a file with a header
  SampleFormat format = SampleFormat::S16le;
  unsigned channels = 1;  // interleaved, mixed to mono
  tools::SpeechStreamOptions options;
  std::string model = "v5";  // "v5" or "v6": the server resolves the file, a client never names one
  std::optional<std::string> token;
  std::string id;              // empty: the server picks one
  bool probabilities = false;  // a stream's per-frame probabilities as extra lines (off: the CLI's jsonl)
};

struct QueryError {
  std::string parameter;
  std::string value;   // as decoded
  std::string reason;  // "not a number", "out of range 0 to 1", ...
  // "<parameter> <value>: <reason>", the body's "error".
  std::string message() const;
};

using QueryResult = std::variant<StreamRequest, QueryError>;

// `query`: the part of the target after '?', possibly empty.
QueryResult parseStreamQuery(std::string_view query, QueryKind kind);

// The value of parameter `name` alone, decoded, or nothing: for the token of a query that may
// not parse as a whole.
std::optional<std::string> queryParameter(std::string_view query, std::string_view name);

// form-urlencoded text decoded; nothing when a '%' is not followed by two hex digits.
std::optional<std::string> decodeQueryComponent(std::string_view text);

// The lowest rate a stream or a file may have. The node brings every rate to 16 kHz, so the work
// a byte costs grows as the rate falls: at 8 kHz and above a sample is at most two analysed
// samples, and a message's analysis stays within milliseconds; at 1 Hz a 256 KiB message would be
// days of audio. (kestrawl-vad reads lower rates: its user pays for them, not a server's other
// clients.)
inline constexpr std::uint32_t kMinSampleRate = 8000;

// The limits of a stream id (the `file` field of its lines): 1 to kMaxIdLength of [A-Za-z0-9._:-].
inline constexpr std::size_t kMaxIdLength = 64;

}  // namespace kestrawl::server
