// ServerContext and Worker: what every connection of kestrawl-vad-server reaches.
//
// Threading model: N I/O threads, each running its own io_context (a Worker) with a concurrency
// hint of 1. The listener accepts on worker 0 and hands each new socket to the next worker in
// turn; from then on the connection, its HTTP requests, its WebSocket and its node live on that
// worker's thread alone, so nothing on a stream's path takes a lock or touches another thread's
// memory: the node runs inline in the read handler (the audio path's real-time rules carry over:
// no allocation in steady state, no lock, no file I/O). What threads share is read-only after
// start (options, access policy, page), atomic (draining, the stream count for --max-streams), or
// behind its own lock off the message path (the NodeSource, which creates and destroys nodes when
// streams open and close). Whole files (POST /v1/segments) run on job threads of their own.
//
// Threads: a Worker's members other than its io_context and counters are [that worker's thread].
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "access_policy.h"
#include "server_metrics.h"
#include "server_options.h"

namespace kestrawl::tools {
class VadSession;
}

namespace kestrawl::server {

// A worker's sockets and timers name its io_context's executor type rather than the type-erased
// any_io_executor: every operation on a stream's path saves the erasure's copies and calls.
using Executor = boost::asio::io_context::executor_type;
using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, Executor>;
using Timer = boost::asio::basic_waitable_timer<std::chrono::steady_clock,
                                                boost::asio::wait_traits<std::chrono::steady_clock>, Executor>;

// What the drain sweep and the idle sweep do to a live stream, without knowing its stream type.
class LiveStream {
 public:
  virtual ~LiveStream() = default;
  // Closes with 1008 when nothing arrived since `idleSince`.
  virtual void sweepIdle(std::chrono::steady_clock::time_point idleSince) = 0;
  // The drain deadline: the final events, the end line marked interrupted, close 1001.
  virtual void interrupt() = 0;
};

struct ServerContext {
  ServerOptions options;
  tools::VadSession* nodes = nullptr;
  AccessPolicy access;
  std::unique_ptr<ServerMetrics> metrics;
  std::unique_ptr<boost::asio::ssl::context> tls;  // null: plain HTTP
  std::string modelV6;                             // the file "model=v6" runs
  std::string page;                                // GET /
  std::atomic<bool> draining{false};
  std::atomic<std::size_t> streams{0};  // open, for --max-streams
  std::atomic<std::size_t> segmentJobs{0};
  // Files admitted whose answer is not written yet (their body still coming, in analysis, or on
  // its way back): a drain waits for them as for the streams.
  std::atomic<std::size_t> uploads{0};
  std::unique_ptr<boost::asio::thread_pool> jobs;
};

// One count in `count` for the hold's life.
class CountedHold {
 public:
  explicit CountedHold(std::atomic<std::size_t>& count) : count_(count) { count_.fetch_add(1); }
  ~CountedHold() { count_.fetch_sub(1); }
  CountedHold(const CountedHold&) = delete;
  CountedHold& operator=(const CountedHold&) = delete;

 private:
  std::atomic<std::size_t>& count_;
};

class Worker {
 public:
  Worker(ServerContext& context, std::size_t index);

  boost::asio::io_context& io() { return io_; }
  ServerContext& context() { return context_; }
  WorkerCounters& counters() { return counters_; }
  std::size_t index() const { return index_; }

  // A fresh stream id: 16 hex digits, from this worker's own generator.
  std::string newStreamId();
  void add(LiveStream* stream) { live_.insert(stream); }
  void remove(LiveStream* stream) { live_.erase(stream); }
  // The streams now, for a sweep that may close some of them.
  std::vector<LiveStream*> liveStreams() const { return {live_.begin(), live_.end()}; }

  // Buffers a stream's message handler uses and leaves: one per worker, hot in its core's cache.
  std::vector<float>& scratch() { return scratch_; }
  std::vector<std::string>& lines() { return lines_; }

  void startSweeps();
  void interruptAll() const;

 private:
  void sweep();

  // In this order: the io_context goes before what its pending connections reach as they are
  // destroyed with it (the registry, the counters), and after its timer.
  ServerContext& context_;
  std::size_t index_;
  WorkerCounters& counters_;
  std::unordered_set<LiveStream*> live_;
  std::mt19937_64 ids_;
  std::vector<float> scratch_;
  std::vector<std::string> lines_;
  // One thread runs it; the reactor's per-descriptor locks are off (every operation on a socket
  // runs on this thread; only the registration of a new socket comes from the listener's thread,
  // and that keeps its lock).
  boost::asio::io_context io_{BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO};
  Timer sweepTimer_;
};

}  // namespace kestrawl::server
