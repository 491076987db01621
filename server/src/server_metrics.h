// ServerMetrics: the counters behind GET /metrics (Prometheus text format 0.0.4).
//
// Main idea: each I/O thread counts into its own block (WorkerCounters), written by that thread
// alone with relaxed loads and stores: no locked instruction and no shared cache line on the
// per-message path. /metrics, on whichever thread serves it, sums the blocks with relaxed loads:
// a scrape sees each counter at some moment of its thread, never a torn value. The open streams are
// the difference of two per-thread counters (opened, closed).
//
// Threads: count through a WorkerCounters on its own thread only; render() [any thread].
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kestrawl::server {

// Why a request or a stream was refused or cut, for kestrawl_vad_refusals_total{reason}.
enum class Refusal {
  BadQuery,       // HTTP 400: a bad query value
  Unauthorized,   // HTTP 401: a wrong or missing token
  Origin,         // HTTP 403: a browser origin not allowed
  NotFound,       // HTTP 404 / 405
  TooLarge,       // HTTP 413 / 431: a body or header over its limit
  Draining,       // HTTP 503 while stopping
  ServerFull,     // close 1013
  MessageTooBig,  // close 1009
  BadData,        // close 1007
  NotReading,     // close 1008: the client's outgoing queue overflowed
  Idle,           // close 1008: nothing received for the idle timeout
  Internal,       // close 1011, HTTP 500
  Count
};
const char* refusalName(Refusal refusal);

// The event delay histogram's bucket bounds, in seconds.
inline constexpr std::array<double, 10> kDelayBuckets{0.0001, 0.0002, 0.0005, 0.001, 0.002,
                                                      0.005,  0.01,   0.02,   0.05,  0.1};

class Counter {
 public:
  // Single writer: a relaxed load and store, not an atomic read-modify-write.
  void add(std::uint64_t n = 1) { value_.store(value_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed); }
  std::uint64_t read() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

struct alignas(64) WorkerCounters {
  Counter streamsOpened;
  Counter streamsClosed;
  Counter messages;
  Counter bytesIn;
  Counter frames;  // analysis frames of the network
  Counter speechStarted;
  Counter speechEnded;
  Counter segmentsRequests;
  std::array<Counter, static_cast<std::size_t>(Refusal::Count)> refusals;
  std::array<Counter, kDelayBuckets.size() + 1> delayBuckets;  // the last one: +Inf
  Counter delaySumNs;

  void refuse(Refusal refusal) { refusals[static_cast<std::size_t>(refusal)].add(); }
  void eventDelay(std::int64_t nanoseconds);
};

class ServerMetrics {
 public:
  explicit ServerMetrics(std::size_t workers);
  WorkerCounters& worker(std::size_t index) { return *workers_[index]; }
  std::uint64_t openStreams() const;
  std::string render() const;

 private:
  std::vector<std::unique_ptr<WorkerCounters>> workers_;
};

}  // namespace kestrawl::server
