/*
 * Names the refusal reasons, files event delays into histogram buckets and renders the workers'
 * counters as the text a metrics scrape reads. One counter block per worker is made in the
 * constructor, and nothing here resets a block. Rendering walks the blocks once for each series,
 * so totals in one answer may come from slightly different moments. Delay buckets are stored
 * separately and become cumulative only when rendered.
 */
#include "server_metrics.h"

#include <cstdio>

namespace kestrawl::server {

// The strings become the reason label in render(), so changing one starts a new time series and
// ends the old one. The switch has no default, which lets a compiler warn when a new enumerator
// has no name.
const char* refusalName(Refusal refusal) {
  switch (refusal) {
    case Refusal::BadQuery: return "bad_query";
    case Refusal::Unauthorized: return "unauthorized";
    case Refusal::Origin: return "origin";
    case Refusal::NotFound: return "not_found";
    case Refusal::TooLarge: return "too_large";
    case Refusal::Draining: return "draining";
    case Refusal::ServerFull: return "server_full";
    case Refusal::MessageTooBig: return "message_too_big";
    case Refusal::BadData: return "bad_data";
    case Refusal::NotReading: return "not_reading";
    case Refusal::Idle: return "idle";
    case Refusal::Internal: return "internal";
    case Refusal::Count: break;
  }
  return "unknown";
}

void WorkerCounters::eventDelay(std::int64_t nanoseconds) {
  // A negative value would turn into a huge number in the unsigned cast for the sum below.
  if (nanoseconds < 0) nanoseconds = 0;
  const double seconds = static_cast<double>(nanoseconds) * 1e-9;
  std::size_t bucket = 0;
  while (bucket < kDelayBuckets.size() && seconds > kDelayBuckets[bucket]) ++bucket;
  delayBuckets[bucket].add();
  delaySumNs.add(static_cast<std::uint64_t>(nanoseconds));
}

// Each block is held by pointer because its atomics can be neither copied nor moved, which a
// growing vector of values would require.
ServerMetrics::ServerMetrics(std::size_t workers) {
  for (std::size_t i = 0; i < workers; ++i) workers_.push_back(std::make_unique<WorkerCounters>());
}

std::uint64_t ServerMetrics::openStreams() const {
  std::uint64_t opened = 0;
  std::uint64_t closed = 0;
  // Closed first: a stream that opens and closes between the two reads is not counted as open
  // after it closed, and the difference never goes below zero.
  for (const auto& w : workers_) closed += w->streamsClosed.read();
  for (const auto& w : workers_) opened += w->streamsOpened.read();
  // The subtraction is unsigned and would wrap to an enormous gauge value, hence the comparison
  // first.
  return opened >= closed ? opened - closed : 0;
}

std::string ServerMetrics::render() const {
  // The selectors passed in must spell out their reference return type: a deduced one would copy
  // the Counter, which its atomic forbids.
  const auto sum = [this](auto member) {
    std::uint64_t total = 0;
    for (const auto& w : workers_) total += member(*w).read();
    return total;
  };
  std::string out;
  const auto metric = [&out](const char* name, const char* type, const char* help) {
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
  };
  const auto value = [&out](const std::string& series, std::uint64_t v) {
    out += series + ' ' + std::to_string(v) + '\n';
  };
  metric("kestrawl_vad_streams_open", "gauge", "Live streams now.");
  value("kestrawl_vad_streams_open", openStreams());
  metric("kestrawl_vad_streams_total", "counter", "Streams opened since the start.");
  value("kestrawl_vad_streams_total", sum([](const WorkerCounters& w) -> const Counter& { return w.streamsOpened; }));
  metric("kestrawl_vad_messages_total", "counter", "Binary and text messages received on streams.");
  value("kestrawl_vad_messages_total", sum([](const WorkerCounters& w) -> const Counter& { return w.messages; }));
  metric("kestrawl_vad_bytes_in_total", "counter", "Bytes of stream messages received.");
  value("kestrawl_vad_bytes_in_total", sum([](const WorkerCounters& w) -> const Counter& { return w.bytesIn; }));
  metric("kestrawl_vad_frames_total", "counter", "Analysis frames of the network run on streams.");
  value("kestrawl_vad_frames_total", sum([](const WorkerCounters& w) -> const Counter& { return w.frames; }));
  metric("kestrawl_vad_events_total", "counter", "Speech events sent on streams.");
  value("kestrawl_vad_events_total{event=\"speechStarted\"}",
        sum([](const WorkerCounters& w) -> const Counter& { return w.speechStarted; }));
  value("kestrawl_vad_events_total{event=\"speechEnded\"}",
        sum([](const WorkerCounters& w) -> const Counter& { return w.speechEnded; }));
  metric("kestrawl_vad_segments_requests_total", "counter", "Files analysed through POST /v1/segments.");
  value("kestrawl_vad_segments_requests_total",
        sum([](const WorkerCounters& w) -> const Counter& { return w.segmentsRequests; }));
  metric("kestrawl_vad_refusals_total", "counter", "Requests and streams refused or cut, by reason.");
  // Reasons that never occurred are written too, with 0, so every series exists from the first
  // scrape.
  for (std::size_t r = 0; r < static_cast<std::size_t>(Refusal::Count); ++r) {
    value(std::string("kestrawl_vad_refusals_total{reason=\"") + refusalName(static_cast<Refusal>(r)) + "\"}",
          sum([r](const WorkerCounters& w) -> const Counter& { return w.refusals[r]; }));
  }
  metric("kestrawl_vad_event_delay_seconds", "histogram",
         "From the arrival of the message that completed the deciding frame to the event's send.");
  // An le bucket includes all the smaller ones, so stored counts 3, 2, 0 are written as 3, 5, 5.
  // The loop runs one past the bounds to take in the +Inf slot.
  std::uint64_t cumulative = 0;
  for (std::size_t b = 0; b <= kDelayBuckets.size(); ++b) {
    cumulative += sum([b](const WorkerCounters& w) -> const Counter& { return w.delayBuckets[b]; });
    char bound[32];
    if (b < kDelayBuckets.size()) {
      std::snprintf(bound, sizeof bound, "%g", kDelayBuckets[b]);
    } else {
      std::snprintf(bound, sizeof bound, "+Inf");
    }
    value(std::string("kestrawl_vad_event_delay_seconds_bucket{le=\"") + bound + "\"}", cumulative);
  }
  char total[64];
  // The sum stays in whole nanoseconds until here; nine decimals keep that resolution in seconds.
  std::snprintf(
      total, sizeof total, "%.9f",
      static_cast<double>(sum([](const WorkerCounters& w) -> const Counter& { return w.delaySumNs; })) * 1e-9);
  out += std::string("kestrawl_vad_event_delay_seconds_sum ") + total + '\n';
  // Reusing the running total keeps the count equal to the +Inf bucket even while workers go on
  // counting.
  value("kestrawl_vad_event_delay_seconds_count", cumulative);
  return out;
}

}  // namespace kestrawl::server
