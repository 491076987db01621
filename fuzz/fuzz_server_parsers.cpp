// What kestrawl-vad-server parses from its clients before anything else sees it: a request's
// query (a stream's and a file's), a running stream's text messages, and the bytes of its audio
// split anywhere between messages.
//
// The first byte picks the parser; the rest is its input. Allowed: any refusal. Not allowed: a
// crash, a sanitizer report, a hang, a query accepted with a value outside its range (or a refusal
// that names no parameter), a control message whose accepted values are out of range, or a decoder
// whose frames differ from the bytes' whole frames however the bytes are split.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "control_message.h"
#include "pcm_decoder.h"
#include "stream_query.h"

namespace {

using namespace kestrawl::server;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz_server_parsers: %s\n", what);
    std::abort();
  }
}

void query(const std::string& text, QueryKind kind) {
  const QueryResult result = parseStreamQuery(text, kind);
  if (const auto* error = std::get_if<QueryError>(&result)) {
    check(!error->parameter.empty() || text.find('=') == 0 || text.find("&=") != std::string::npos,
          "a refusal names no parameter");
    check(!error->message().empty(), "a refusal without a message");
    return;
  }
  const StreamRequest& r = std::get<StreamRequest>(result);
  const auto& node = r.options.node;
  check(kind == QueryKind::Segments || (r.rate >= kMinSampleRate && r.rate <= 768000), "a stream rate out of range");
  check(r.rate == 0 || r.rate >= kMinSampleRate, "a file's rate out of range");
  check(r.channels >= 1 && r.channels <= 256, "channels out of range");
  check(node.threshold >= 0.0 && node.threshold <= 1.0, "threshold out of range");
  check(node.minSilenceDurationMs >= 0 && node.minSilenceDurationMs <= 3600000, "min_silence_ms out of range");
  check(r.options.minSpeechMs >= 0 && r.options.minSpeechMs <= 3600000, "min_speech_ms out of range");
  check(r.options.speechPadMs >= 0 && r.options.speechPadMs <= 60000, "speech_pad_ms out of range");
  check(std::isfinite(node.maxSpeechDurationS) && node.maxSpeechDurationS >= 1.0 && node.maxSpeechDurationS <= 3600.0,
        "max_speech_s out of range");
  check(node.frameSize == 512 || node.frameSize == 1024 || node.frameSize == 1536, "frame_size out of range");
  check(node.analysisRate == 0 || node.analysisRate == 8000 || node.analysisRate == 16000, "analysis_rate");
  check(r.model == "v5" || r.model == "v6", "a model that is no release");
  check(r.id.size() <= kMaxIdLength, "an id too long");
}

void control(const std::string& text) {
  const ControlMessage message = parseControlMessage(text);
  if (!message.valid) return;
  if (message.threshold) check(*message.threshold >= 0.0 && *message.threshold <= 1.0, "control threshold");
  if (message.minSilenceMs) check(*message.minSilenceMs >= 0 && *message.minSilenceMs <= 3600000, "control silence");
  for (const ControlError& error : message.errors) (void)renderControlError("id", error);
}

void decode(FuzzedDataProvider& data) {
  const auto format = static_cast<SampleFormat>(data.ConsumeIntegralInRange<int>(0, 3));
  const unsigned channels = data.ConsumeIntegralInRange<unsigned>(1, 256);
  const std::vector<std::uint8_t> bytes = data.ConsumeRemainingBytes<std::uint8_t>();
  PcmDecoder whole(format, channels);
  std::vector<float> out;
  const std::size_t frames = whole.decode(bytes.data(), bytes.size(), out);
  const std::size_t frameBytes = sampleBytes(format) * channels;
  check(frames == bytes.size() / frameBytes, "whole frames");
  check(whole.carriedBytes() == bytes.size() % frameBytes, "carried bytes");
  // The same bytes in pieces whose sizes come from the bytes themselves.
  PcmDecoder pieces(format, channels);
  std::size_t total = 0;
  std::vector<float> piece, joined;
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t n = std::min<std::size_t>(bytes.size() - at, 1 + bytes[at] % 17);
    total += pieces.decode(bytes.data() + at, n, piece);
    check(piece.size() <= pieces.outputSamples(n), "more samples than a message holds");
    joined.insert(joined.end(), piece.begin(), piece.end());
    at += n;
  }
  check(total == frames, "split frames");
  // Bit for bit (NaNs of f32le included): a wrong carry shows in the samples, not in their count.
  check(joined.size() == out.size() &&
            (out.empty() || std::memcmp(joined.data(), out.data(), out.size() * sizeof(float)) == 0),
        "split samples");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  FuzzedDataProvider data(bytes, size);
  switch (data.ConsumeIntegralInRange<int>(0, 3)) {
    case 0: query(data.ConsumeRemainingBytesAsString(), QueryKind::Stream); break;
    case 1: query(data.ConsumeRemainingBytesAsString(), QueryKind::Segments); break;
    case 2: control(data.ConsumeRemainingBytesAsString()); break;
    default: decode(data); break;
  }
  return 0;
}
