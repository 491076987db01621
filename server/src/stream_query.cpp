/*
 * Parses and checks the query string of a stream or a segments request, giving either a complete
 * StreamRequest or the first error found. parseStreamQuery splits the text at each &, decodes name
 * and value, and hands them to Parser::set, which checks one parameter at a time; Parser::finish
 * then checks the rules between parameters and copies the results into the options. The order
 * matters, as those rules need every value read. queryParameter is a separate, lenient lookup of a
 * single name that does no such checking.
 */
#include "stream_query.h"

#include <charconv>
#include <cmath>
#include <set>

#include "audio_source.h"
#include "segment_edits.h"
#include "speech_pad_limit.h"

namespace kestrawl::server {

namespace {

// The CLI's ranges (cli/src/features/analysis.cpp, inputs.cpp).
constexpr long long kMaxMinSilenceMs = 3600000;
constexpr long long kMaxMinSpeechMs = 3600000;
constexpr long long kMaxSpeechPadMs = 60000;
constexpr long long kMaxChannels = 256;

// Returns -1 for anything but a hex digit, which decodeQueryComponent relies on to refuse an
// escape.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Both signs are refused up front, as from_chars would read -0 as 0. The whole text must be
// consumed: 16000Hz stops after five characters and is refused. A value too large for long long
// comes back as an error, not wrapped.
std::optional<long long> wholeNumber(const std::string& text) {
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A minus sign is let through here and left to the caller's range check. from_chars also accepts
// inf and nan, and a NaN would slip past comparisons such as v < 0 || v > 1, hence the isfinite
// test.
std::optional<double> decimalNumber(const std::string& text) {
  if (text.empty() || text.front() == '+') return std::nullopt;
  double value = 0.0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// The comparisons are spelled out so that the result does not depend on the locale, and no space,
// quote or control character gets through.
bool validId(const std::string& id) {
  if (id.empty() || id.size() > kMaxIdLength) return false;
  for (const char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == ':' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Collects one query: set() for each parameter, then finish() once. The three Given flags record
// that a parameter was present, which its value cannot show when it equals the default.
struct Parser {
  QueryKind kind;
  StreamRequest request;
  std::optional<QueryError> error;
  int minSpeechMs = 0;
  bool rateGiven = false;
  bool formatGiven = false;
  bool channelsGiven = false;

  void fail(const std::string& parameter, const std::string& value, std::string reason) {
    // The first failure wins; later ones leave it in place.
    if (!error) error = QueryError{parameter, value, std::move(reason)};
  }

  // The range is tested on the long long, before the callers narrow it to int or unsigned. With
  // min_speech_ms=3600001 the reason reads: out of range 0 to 3600000.
  std::optional<long long> inRange(const std::string& name, const std::string& value, long long low, long long high) {
    const std::optional<long long> number = wholeNumber(value);
    if (!number) {
      fail(name, value, "not a whole number");
      return std::nullopt;
    }
    if (*number < low || *number > high) {
      fail(name, value, "out of range " + std::to_string(low) + " to " + std::to_string(high));
      return std::nullopt;
    }
    return number;
  }

  void set(const std::string& name, const std::string& value) {
    tools::VadSettings& node = request.options.node;
    if (name == "rate") {
      if (const auto v = inRange(name, value, kMinSampleRate, tools::AudioSource::kMaxSampleRate)) {
        request.rate = static_cast<std::uint32_t>(*v);
        rateGiven = true;
      }
    } else if (name == "format") {
      formatGiven = true;
      if (value == "s16le") {
        request.format = SampleFormat::S16le;
      } else if (value == "f32le") {
        request.format = SampleFormat::F32le;
      } else if (value == "mulaw") {
        request.format = SampleFormat::Mulaw;
      } else if (value == "alaw") {
        request.format = SampleFormat::Alaw;
      } else {
        fail(name, value, "not one of s16le, f32le, mulaw, alaw");
      }
    } else if (name == "channels") {
      if (const auto v = inRange(name, value, 1, kMaxChannels)) request.channels = static_cast<unsigned>(*v);
      channelsGiven = true;
    } else if (name == "threshold") {
      const std::optional<double> v = decimalNumber(value);
      if (!v) return fail(name, value, "not a number");
      if (*v < 0.0 || *v > 1.0) return fail(name, value, "out of range 0 to 1");
      node.threshold = *v;
    } else if (name == "min_silence_ms") {
      if (const auto v = inRange(name, value, 0, kMaxMinSilenceMs)) node.minSilenceDurationMs = static_cast<int>(*v);
    } else if (name == "speech_pad_ms") {
      if (const auto v = inRange(name, value, 0, kMaxSpeechPadMs)) request.options.speechPadMs = static_cast<int>(*v);
    } else if (name == "min_speech_ms") {
      // Held apart until finish() copies it, so an absent min_speech_ms means 0 whatever the
      // options started with.
      if (const auto v = inRange(name, value, 0, kMaxMinSpeechMs)) minSpeechMs = static_cast<int>(*v);
    } else if (name == "max_speech_s") {
      const std::optional<double> v = decimalNumber(value);
      if (!v) return fail(name, value, "not a number");
      if (*v < tools::kMinMaxSpeechDurationS || *v > tools::kMaxMaxSpeechDurationS) {
        // The text spells the bounds out, so it has to change together with the two constants.
        return fail(name, value, "out of range 1 to 3600");
      }
      node.maxSpeechDurationS = *v;
    } else if (name == "frame_size") {
      const std::optional<long long> v = wholeNumber(value);
      if (!v || (*v != 512 && *v != 1024 && *v != 1536)) return fail(name, value, "not one of 512, 1024, 1536");
      node.frameSize = static_cast<int>(*v);
    } else if (name == "analysis_rate") {
      if (value == "auto") {
        node.analysisRate = 0;
      } else if (value == "8000" || value == "16000") {
        node.analysisRate = value == "8000" ? 8000 : 16000;
      } else {
        return fail(name, value, "not one of 8000, 16000, auto");
      }
      // Also set for an explicit auto, which tells it apart from a missing parameter although both
      // leave the rate at 0.
      node.analysisRateGiven = true;
    } else if (name == "model") {
      if (value != "v5" && value != "v6") return fail(name, value, "not one of v5, v6");
      request.model = value;
    } else if (name == "token") {
      request.token = value;
    } else if (name == "id") {
      if (!validId(value)) {
        return fail(name, value,
                    "not 1 to " + std::to_string(kMaxIdLength) + " letters, digits or the characters . _ : -");
      }
      request.id = value;
    } else if (name == "probabilities" && kind == QueryKind::Stream) {
      // Reached for streams only; on a segments request the same name falls through to the unknown
      // parameter error.
      if (value == "true" || value == "1") {
        request.probabilities = true;
      } else if (value == "false" || value == "0") {
        request.probabilities = false;
      } else {
        fail(name, value, "not one of true, false, 1, 0");
      }
    } else {
      // Refusing unknown names keeps a misspelled parameter from silently leaving its default in
      // force.
      fail(name, value, "unknown parameter");
    }
  }

  // What holds between parameters, once all are read.
  void finish() {
    if (error) return;
    const tools::VadSettings& node = request.options.node;
    if (kind == QueryKind::Stream && !rateGiven) return fail("rate", "", "missing: the stream's sample rate in Hz");
    // format and channels describe raw samples, so without a rate they are refused even when they
    // name the default values.
    if (kind == QueryKind::Segments && !rateGiven && (formatGiven || channelsGiven)) {
      return fail(formatGiven ? "format" : "channels", "", "for headerless PCM only, which needs a rate");
    }
    if (kind == QueryKind::Segments && rateGiven &&
        (request.format == SampleFormat::Mulaw || request.format == SampleFormat::Alaw)) {
      return fail("format", sampleFormatName(request.format),
                  "headerless PCM in a file is s16le or f32le (a WAV file carries mulaw and alaw)");
    }
    // The limit depends on two other parameters, so it can only be tested here, where their order
    // in the query no longer matters.
    const int largest = tools::largestSpeechPadMs(node.maxSpeechDurationS, node.frameSize);
    if (request.options.speechPadMs > largest) {
      fail("speech_pad_ms", std::to_string(request.options.speechPadMs),
           "at most " + std::to_string(largest) + " with frame_size " + std::to_string(node.frameSize) +
               " and max_speech_s " + std::to_string(node.maxSpeechDurationS) +
               ", which must hold a frame and twice the padding");
    }
    // These copies run even after the padding failure above; parseStreamQuery then returns the
    // error and drops the request.
    request.options.node.speechPadMs = request.options.speechPadMs;
    request.options.minSpeechMs = minSpeechMs;
    request.options.probabilities = request.probabilities;
    request.options.node.modelName = request.model;
  }
};

}  // namespace

// Size of one sample of one channel. The return after the switch covers a value outside the enum.
std::size_t sampleBytes(SampleFormat format) {
  switch (format) {
    case SampleFormat::S16le: return 2;
    case SampleFormat::F32le: return 4;
    case SampleFormat::Mulaw:
    case SampleFormat::Alaw: return 1;
  }
  return 1;
}

// The spellings match those that Parser::set accepts, so an error quotes the format as the client
// wrote it.
const char* sampleFormatName(SampleFormat format) {
  switch (format) {
    case SampleFormat::S16le: return "s16le";
    case SampleFormat::F32le: return "f32le";
    case SampleFormat::Mulaw: return "mulaw";
    case SampleFormat::Alaw: return "alaw";
  }
  return "?";
}

// An empty value is left out: a bad rate reads "rate 5x: not a whole number", a missing one "rate:
// missing: ...".
std::string QueryError::message() const {
  return value.empty() ? parameter + ": " + reason : parameter + " " + value + ": " + reason;
}

// Decodes in a single pass, so %2541 gives the text %41 and not the letter A. Returns nullopt on a
// malformed escape.
std::optional<std::string> decodeQueryComponent(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Form encoding writes a space as +, so a literal plus has to arrive as %2B.
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // Both digits must lie inside the text: %4 at the end is refused, while %41 gives 4 * 16 + 1
      // = 65, the letter A.
      if (i + 2 >= text.size()) return std::nullopt;
      const int high = hexDigit(text[i + 1]);
      const int low = hexDigit(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Returns the first match and skips pairs that have no = or whose name does not decode. nullopt
// means either that the name is absent or that its value has a bad escape.
std::optional<std::string> queryParameter(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    // With no & left, amp is npos and substr takes the whole rest, so the last pair needs no case
    // of its own.
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    const std::optional<std::string> key = decodeQueryComponent(pair.substr(0, eq));
    if (key && *key == name) return decodeQueryComponent(pair.substr(eq + 1));
  }
  return std::nullopt;
}

QueryResult parseStreamQuery(std::string_view query, QueryKind kind) {
  Parser parser{kind, {}, std::nullopt};
  // The node's defaults, as the CLI's; auto picks 8 kHz analysis for 8 kHz streams.
  parser.request.options.node.analysisRate = 0;
  std::set<std::string> seen;
  while (!query.empty() && !parser.error) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Doubled or trailing & characters are tolerated.
    if (pair.empty()) continue;
    // Split at the first =, so a value may contain more of them.
    const std::size_t eq = pair.find('=');
    const std::optional<std::string> name = decodeQueryComponent(pair.substr(0, eq));
    const std::optional<std::string> value =
        decodeQueryComponent(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!name || !value) {
      parser.fail(name ? *name : std::string(pair.substr(0, eq)), std::string(pair), "a bad %-escape");
      break;
    }
    // Compared after decoding, so r%61te and rate count as the same name. A repeat is refused even
    // with an equal value, rather than letting one of the two win.
    if (!seen.insert(*name).second) {
      parser.fail(*name, *value, "given twice");
      break;
    }
    if (eq == std::string_view::npos) {
      parser.fail(*name, "", "no value (name=value)");
      break;
    }
    parser.set(*name, *value);
  }
  // Safe to call after a failed loop, as finish() returns at once when an error is already set.
  parser.finish();
  if (parser.error) {
    // A token never appears in an answer or a log.
    if (parser.error->parameter == "token") parser.error->value = "(hidden)";
    return *parser.error;
  }
  return parser.request;
}

}  // namespace kestrawl::server
