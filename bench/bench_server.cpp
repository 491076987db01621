// bench_server: the load generator of kestrawl-vad-server. N WebSocket streams, each sending a
// recording in real time in chunks of --chunk-ms, and for every event the delay from sending the
// chunk that completed the frame deciding it to receiving the event.
//
// How the delay is known honestly: before the run the bench analyses the same audio itself, chunk
// by chunk, through the same extension and the same SpeechStream the server uses; the events are
// decided where the same chunk completes the same frame, so the run knows which chunk decides each
// event it will get. Each received event is checked against that expectation (type and sample
// indices); one that differs counts as a mismatch, and the run reports it.
//
// Pacing: every stream's chunk k is due at its start + k * chunk; the starts are spread evenly over
// --stagger-s (1 s), as calls arrive, so the server sees an even load and the streams also end
// spread out. A few client threads, each with its own event
// loop, wake every millisecond and send what is due; a chunk sent more than one chunk period after
// it was due (the bench, or the server's backpressure, could not keep real time) counts in
// late_frames: a run with late frames has not offered the load it claims. The streams do not all
// start at the top of the recording: each begins at one of 64 offsets through it and loops, so
// their events do not fall into the same few milliseconds.
//
// Server figures: with --server-pid, the server's CPU time (utime + stime from /proc/PID/stat)
// while every stream runs (from the last start to the first end: --seconds less --stagger-s), and
// its resident memory (VmRSS) at the end of that span.
//
// The last line:
//   streams=N seconds=S events=E delay_p50_ms=… delay_p99_ms=… delay_max_ms=… late_frames=…
//   server_cpu_s=… server_rss_kib=…
// Exit code 0 when every stream ran and every event arrived as expected, 1 otherwise.
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audio_source.h"
#include "bench_audio.h"
#include "kestrawl/logger.h"
#include "speech_stream.h"
#include "vad_session.h"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kOffsets = 64;

struct Options {
  std::string url = "ws://127.0.0.1:8765";
  std::size_t streams = 100;
  double seconds = 30.0;
  std::string file = std::string(KESTRAWL_SOURCE_DIR) + "/samples/meeting_48k.wav";
  std::uint32_t rate = 16000;
  double chunkMs = 20.0;
  unsigned clientThreads = 2;
  long serverPid = 0;
  double connectPerSecond = 1000.0;
  double staggerS = 1.0;
};

struct Expected {
  bool started = false;
  std::int64_t start = 0;
  std::int64_t end = -1;
  std::size_t chunk = 0;  // the chunk whose push gave it; chunkCount: the end message
};

// The audio one stream sends, and the events it must get back, from one starting offset.
struct Script {
  std::vector<Expected> events;
};

struct Target {
  std::string host;
  std::string port;
  std::string path;  // with the query the bench adds to
};

Target parseUrl(const std::string& url) {
  const std::string scheme = "ws://";
  if (url.rfind(scheme, 0) != 0) throw std::runtime_error("--url " + url + ": only ws:// is measured");
  std::string rest = url.substr(scheme.size());
  const std::size_t slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  std::string path = slash == std::string::npos ? "/v1/stream" : rest.substr(slash);
  if (path == "/") path = "/v1/stream";
  const std::size_t colon = authority.rfind(':');
  Target target;
  target.host = colon == std::string::npos ? authority : authority.substr(0, colon);
  target.port = colon == std::string::npos ? "80" : authority.substr(colon + 1);
  target.path = path + (path.find('?') == std::string::npos ? "?" : "&");
  return target;
}

// The recording, mono at the stream rate, as the s16le bytes the streams send.
std::vector<std::int16_t> loadAudio(const Options& options) {
  kestrawl::tools::AudioSource source = kestrawl::tools::AudioSource::open(options.file, std::nullopt);
  std::vector<float> samples;
  std::vector<float> block(1 << 16);
  for (std::size_t got; (got = source.readMono(block, std::nullopt)) > 0;)
    samples.insert(samples.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(got));
  if (source.sampleRate() != options.rate)
    samples = kestrawl::bench::convertRate(samples, source.sampleRate(), options.rate);
  std::vector<std::int16_t> pcm(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i)
    pcm[i] = static_cast<std::int16_t>(std::lrint(std::clamp(samples[i], -1.0f, 32767.0f / 32768.0f) * 32768.0f));
  if (pcm.empty()) throw std::runtime_error("--file " + options.file + ": no audio");
  return pcm;
}

// What the server will answer to `chunks` chunks from `offset` (in samples, looping), then
// {"end": true}: the same node through the same stream, chunk by chunk.
Script expectedEvents(kestrawl::tools::VadSession& session, const std::vector<std::int16_t>& audio, std::size_t offset,
                      std::size_t chunkFrames, std::size_t chunks, std::uint32_t rate) {
  kestrawl::tools::SpeechStreamOptions streamOptions;
  streamOptions.node.analysisRate = 0;
  kestrawl::tools::SpeechStream stream(session, rate, streamOptions);
  Script script;
  std::vector<float> chunk(chunkFrames);
  std::size_t at = offset % audio.size();
  const auto add = [&](const std::vector<kestrawl::tools::LaneEvent>& events, std::size_t index) {
    for (const auto& e : events) script.events.push_back(Expected{e.started, e.start, e.end, index});
  };
  for (std::size_t c = 0; c < chunks; ++c) {
    for (std::size_t i = 0; i < chunkFrames; ++i) {
      chunk[i] = static_cast<float>(audio[at]) * (1.0f / 32768.0f);
      at = (at + 1) % audio.size();
    }
    add(stream.push(chunk.data(), chunkFrames, 1), c);
  }
  add(stream.end(), chunks);
  return script;
}

struct Totals {
  std::vector<double> delaysMs;
  std::vector<double> finalDelaysMs;  // of the events the end message decides
  std::uint64_t lateFrames = 0;
  std::uint64_t mismatches = 0;
  std::uint64_t failedStreams = 0;
  std::uint64_t unfinished = 0;
};

class ClientThread;

class BenchStream : public std::enable_shared_from_this<BenchStream> {
 public:
  BenchStream(ClientThread& thread, net::io_context& io, const Script& script, std::size_t offset)
      : thread_(thread), ws_(io), script_(script), offset_(offset) {}

  void connect(const tcp::resolver::results_type& endpoints, const Target& target, std::uint32_t rate);
  // Due: sends the next chunk when its time has come; answers whether the stream still sends.
  bool tick(Clock::time_point now);
  void start(Clock::time_point first) {
    first_ = first;
    started_ = true;
  }
  bool open() const { return open_; }
  bool finished() const { return finished_; }
  bool failed() const { return failed_; }
  std::size_t received() const { return next_; }

 private:
  void read();
  void onMessage();
  void fail() {
    failed_ = true;
    open_ = false;
  }

  ClientThread& thread_;
  websocket::stream<beast::tcp_stream, false> ws_;
  const Script& script_;
  std::size_t offset_;
  beast::flat_buffer buffer_;
  std::vector<Clock::time_point> sentAt_;
  std::size_t sent_ = 0;  // chunks sent
  std::size_t next_ = 0;  // the next expected event
  std::size_t audioAt_ = 0;
  std::vector<std::uint8_t> chunk_;
  std::string endMessage_ = R"({"end": true})";
  Clock::time_point first_{};
  bool started_ = false;
  bool writing_ = false;
  bool ended_ = false;
  // Read by the main thread while the stream's thread runs.
  std::atomic<bool> open_{false};
  std::atomic<bool> finished_{false};
  std::atomic<bool> failed_{false};
};

class ClientThread {
 public:
  ClientThread(const Options& options, const std::vector<std::int16_t>& audio, std::size_t chunkFrames,
               std::size_t chunks)
      : options_(options), audio_(audio), chunkFrames_(chunkFrames), chunks_(chunks), timer_(io_) {}

  net::io_context& io() { return io_; }
  std::vector<std::shared_ptr<BenchStream>>& streams() { return streams_; }
  Totals& totals() { return totals_; }
  const std::vector<std::int16_t>& audio() const { return audio_; }
  std::size_t chunkFrames() const { return chunkFrames_; }
  std::size_t chunks() const { return chunks_; }
  Clock::duration chunkPeriod() const {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(options_.chunkMs));
  }

  void runTicks() {
    timer_.expires_after(std::chrono::milliseconds(1));
    timer_.async_wait([this](beast::error_code ec) {
      if (ec) return;
      const Clock::time_point now = Clock::now();
      bool any = false;
      for (auto& stream : streams_) any = stream->tick(now) || any;
      if (any || !allStarted_) runTicks();
    });
  }
  void setAllStarted() { allStarted_ = true; }

 private:
  const Options& options_;
  const std::vector<std::int16_t>& audio_;
  std::size_t chunkFrames_;
  std::size_t chunks_;
  net::io_context io_{1};
  net::steady_timer timer_;
  std::vector<std::shared_ptr<BenchStream>> streams_;
  Totals totals_;
  bool allStarted_ = false;
};

void BenchStream::connect(const tcp::resolver::results_type& endpoints, const Target& target, std::uint32_t rate) {
  sentAt_.assign(thread_.chunks() + 1, Clock::time_point{});
  chunk_.resize(thread_.chunkFrames() * 2);
  audioAt_ = offset_ % thread_.audio().size();
  beast::get_lowest_layer(ws_).expires_after(std::chrono::seconds(30));
  beast::get_lowest_layer(ws_).async_connect(
      endpoints, [self = shared_from_this(), target, rate](beast::error_code ec, const tcp::endpoint&) {
        if (ec) return self->fail();
        beast::get_lowest_layer(self->ws_).socket().set_option(tcp::no_delay(true));
        self->ws_.async_handshake(target.host + ":" + target.port,
                                  target.path + "rate=" + std::to_string(rate) + "&format=s16le",
                                  [self](beast::error_code ec2) {
                                    if (ec2) return self->fail();
                                    // Beast's per-operation timer off: the stream is paced, not timed out.
                                    beast::get_lowest_layer(self->ws_).expires_never();
                                    self->ws_.binary(true);
                                    self->open_ = true;
                                    self->read();
                                  });
      });
}

bool BenchStream::tick(Clock::time_point now) {
  if (failed_ || finished_) return false;
  if (!started_ || !open_) return true;
  if (ended_ || writing_) return true;
  const std::size_t chunks = thread_.chunks();
  const Clock::time_point due = first_ + thread_.chunkPeriod() * static_cast<long>(sent_);
  if (now < due) return true;
  if (now - due > thread_.chunkPeriod()) ++thread_.totals().lateFrames;
  writing_ = true;
  const auto self = shared_from_this();
  if (sent_ == chunks) {
    ended_ = true;
    sentAt_[chunks] = now;
    ws_.text(true);
    ws_.async_write(net::buffer(endMessage_), [self](beast::error_code ec, std::size_t) {
      self->writing_ = false;
      if (ec) self->fail();
    });
    return true;
  }
  const auto& audio = thread_.audio();
  for (std::size_t i = 0; i < thread_.chunkFrames(); ++i) {
    const auto value = static_cast<std::uint16_t>(audio[audioAt_]);
    chunk_[2 * i] = static_cast<std::uint8_t>(value & 0xff);
    chunk_[2 * i + 1] = static_cast<std::uint8_t>(value >> 8);
    audioAt_ = audioAt_ + 1 == audio.size() ? 0 : audioAt_ + 1;
  }
  sentAt_[sent_] = Clock::now();
  ++sent_;
  ws_.binary(true);
  ws_.async_write(net::buffer(chunk_), [self](beast::error_code ec, std::size_t) {
    self->writing_ = false;
    if (ec) self->fail();
  });
  return true;
}

void BenchStream::read() {
  ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
    if (ec) {
      // The close after the end line is the normal way out.
      if (!self->finished_) self->fail();
      self->open_ = false;
      return;
    }
    self->onMessage();
    self->buffer_.consume(self->buffer_.size());
    self->read();
  });
}

void BenchStream::onMessage() {
  const Clock::time_point now = Clock::now();
  const auto data = buffer_.cdata();
  const nlohmann::json line = nlohmann::json::parse(
      static_cast<const char*>(data.data()), static_cast<const char*>(data.data()) + data.size(), nullptr, false);
  Totals& totals = thread_.totals();
  if (line.is_discarded() || !line.contains("event")) {
    ++totals.mismatches;
    return;
  }
  const std::string event = line["event"].get<std::string>();
  if (event == "end") {
    finished_ = true;
    if (next_ != script_.events.size()) totals.mismatches += script_.events.size() - next_;
    return;
  }
  if (event != "speechStarted" && event != "speechEnded") return;
  if (next_ >= script_.events.size()) {
    ++totals.mismatches;
    return;
  }
  const Expected& expected = script_.events[next_++];
  const bool started = event == "speechStarted";
  const bool same = started == expected.started && line.value("startSample", std::int64_t{-1}) == expected.start &&
                    (started || line.value("endSample", std::int64_t{-1}) == expected.end);
  if (!same) ++totals.mismatches;
  const Clock::time_point sent = sentAt_[expected.chunk];
  if (sent == Clock::time_point{}) {
    ++totals.mismatches;  // an event before the chunk that decides it was sent
    return;
  }
  const double delay = std::chrono::duration<double, std::milli>(now - sent).count();
  totals.delaysMs.push_back(delay);
  if (expected.chunk == thread_.chunks()) totals.finalDelaysMs.push_back(delay);
}

// utime + stime of `pid` in seconds; nothing when /proc has no such process.
std::optional<double> processCpuSeconds(long pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  // Fields after the command: state is field 3; utime and stime are fields 14 and 15.
  for (int index = 3; index <= 15 && fields >> field; ++index) {
    if (index == 14) utime = std::stoull(field);
    if (index == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::optional<long> processRssKiB(long pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(file, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return std::nullopt;
}

double percentile(std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0.0;
  const std::size_t index = std::min(sorted.size() - 1, static_cast<std::size_t>(std::ceil(p * sorted.size())) - 1);
  return sorted[index];
}

void raiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  CLI::App app{"bench_server: paced WebSocket streams against kestrawl-vad-server, and the delay of every event.",
               "bench_server"};
  app.add_option("--url", options.url, "The server: ws://HOST:PORT[/PATH]. Default " + options.url);
  app.add_option("--streams", options.streams, "Streams at once. Default 100.")->check(CLI::Range(1, 100000));
  app.add_option("--seconds", options.seconds, "Audio each stream sends, in real time. Default 30.")
      ->check(CLI::Range(0.1, 86400.0));
  app.add_option("--file", options.file, "The recording the streams play (looped). Default samples/meeting_48k.wav.");
  app.add_option("--rate", options.rate, "The streams' sample rate; the recording is converted to it. Default 16000.")
      ->check(CLI::Range(8000, 192000));
  app.add_option("--chunk-ms", options.chunkMs, "Audio per message. Default 20.")->check(CLI::Range(1.0, 1000.0));
  app.add_option("--client-threads", options.clientThreads, "The bench's own threads. Default 2.")
      ->check(CLI::Range(1, 256));
  app.add_option("--server-pid", options.serverPid, "The server's process, for its CPU time and memory.");
  app.add_option("--connect-per-second", options.connectPerSecond, "How fast the streams connect. Default 1000.")
      ->check(CLI::Range(1.0, 1e6));
  app.add_option("--stagger-s", options.staggerS,
                 "The streams' starts (and so their ends) are spread evenly over this long. Default 1.")
      ->check(CLI::Range(0.0, 3600.0));
  CLI11_PARSE(app, argc, argv);

  try {
    raiseDescriptorLimit();
    kestrawl::Logger::setMinimumLevel(kestrawl::Logger::Level::Error);
    const Target target = parseUrl(options.url);
    const std::vector<std::int16_t> audio = loadAudio(options);
    const auto chunkFrames = static_cast<std::size_t>(std::llround(options.rate * options.chunkMs / 1000.0));
    const auto chunks = static_cast<std::size_t>(std::ceil(options.seconds * 1000.0 / options.chunkMs));

    // The expected events of each starting offset.
    kestrawl::tools::VadSettings settings;
    settings.analysisRate = 0;
    kestrawl::tools::VadSession session(kestrawl::tools::defaultExtensionPath(), settings);
    std::vector<Script> scripts(kOffsets);
    std::vector<std::size_t> offsets(kOffsets);
    {
      std::vector<std::thread> workers;
      const unsigned helpers = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
      std::atomic<std::size_t> next{0};
      for (unsigned h = 0; h < helpers; ++h) {
        workers.emplace_back([&] {
          for (std::size_t o; (o = next++) < kOffsets;) {
            offsets[o] = audio.size() * o / kOffsets;
            scripts[o] = expectedEvents(session, audio, offsets[o], chunkFrames, chunks, options.rate);
          }
        });
      }
      for (auto& w : workers) w.join();
    }
    std::size_t expectedEventsTotal = 0;
    for (std::size_t s = 0; s < options.streams; ++s) expectedEventsTotal += scripts[s % kOffsets].events.size();

    std::vector<std::unique_ptr<ClientThread>> threads;
    for (unsigned t = 0; t < options.clientThreads; ++t)
      threads.push_back(std::make_unique<ClientThread>(options, audio, chunkFrames, chunks));
    net::io_context resolverIo;
    tcp::resolver resolver(resolverIo);
    const auto endpoints = resolver.resolve(target.host, target.port);
    for (std::size_t s = 0; s < options.streams; ++s) {
      ClientThread& thread = *threads[s % threads.size()];
      thread.streams().push_back(
          std::make_shared<BenchStream>(thread, thread.io(), scripts[s % kOffsets], offsets[s % kOffsets]));
    }
    std::vector<std::thread> running;
    std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
    for (auto& t : threads) {
      guards.push_back(net::make_work_guard(t->io()));
      running.emplace_back([&io = t->io()] { io.run(); });
    }
    // Connect at a bounded pace, each on its thread's loop.
    const auto connectStart = Clock::now();
    for (std::size_t s = 0; s < options.streams; ++s) {
      ClientThread& thread = *threads[s % threads.size()];
      std::shared_ptr<BenchStream> stream = thread.streams()[s / threads.size()];
      net::post(thread.io(),
                [stream, endpoints, target, rate = options.rate] { stream->connect(endpoints, target, rate); });
      std::this_thread::sleep_until(connectStart +
                                    std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>((s + 1) / options.connectPerSecond)));
    }
    // Until every stream is open or has failed.
    for (;;) {
      std::size_t settled = 0;
      for (auto& t : threads)
        for (auto& s : t->streams()) settled += (s->open() || s->failed()) ? 1 : 0;
      if (settled == options.streams) break;
      if (Clock::now() - connectStart >
          std::chrono::seconds(60) + std::chrono::duration_cast<Clock::duration>(
                                         std::chrono::duration<double>(options.streams / options.connectPerSecond))) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The paced run: starts spread over --stagger-s. The server's CPU time is read while every
    // stream runs.
    const Clock::time_point t0 = Clock::now() + std::chrono::milliseconds(100);
    const double stagger = std::min(options.staggerS, options.seconds / 2);
    const auto spread = std::chrono::duration<double>(stagger);
    for (std::size_t t = 0; t < threads.size(); ++t) {
      ClientThread* thread = threads[t].get();
      net::post(thread->io(), [thread, t0, spread, count = options.streams, stride = threads.size(), t] {
        for (std::size_t i = 0; i < thread->streams().size(); ++i) {
          const std::size_t global = i * stride + t;
          thread->streams()[i]->start(t0 + std::chrono::duration_cast<Clock::duration>(spread * global / count));
        }
        thread->setAllStarted();
        thread->runTicks();
      });
    }
    const auto at = [&](double seconds) {
      return t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    };
    const double window = options.seconds - stagger;
    std::this_thread::sleep_until(at(stagger));
    const double cpuBefore = options.serverPid ? processCpuSeconds(options.serverPid).value_or(-1.0) : -1.0;
    std::this_thread::sleep_until(at(options.seconds));
    const double cpuAfter = options.serverPid ? processCpuSeconds(options.serverPid).value_or(-1.0) : -1.0;
    const long rss = options.serverPid ? processRssKiB(options.serverPid).value_or(-1) : -1;
    // The end messages and the last events, then the closes.
    const auto waitStart = Clock::now();
    for (;;) {
      std::size_t done = 0;
      for (auto& t : threads)
        for (auto& s : t->streams()) done += (s->finished() || s->failed()) ? 1 : 0;
      if (done == options.streams || Clock::now() - waitStart > std::chrono::seconds(30)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (auto& g : guards) g.reset();
    for (auto& t : threads) t->io().stop();
    for (auto& r : running) r.join();

    Totals all;
    std::size_t events = 0;
    for (auto& t : threads) {
      Totals& part = t->totals();
      all.delaysMs.insert(all.delaysMs.end(), part.delaysMs.begin(), part.delaysMs.end());
      all.finalDelaysMs.insert(all.finalDelaysMs.end(), part.finalDelaysMs.begin(), part.finalDelaysMs.end());
      all.lateFrames += part.lateFrames;
      all.mismatches += part.mismatches;
      for (auto& s : t->streams()) {
        events += s->received();
        if (s->failed()) ++all.failedStreams;
        if (!s->finished()) ++all.unfinished;
      }
    }
    std::sort(all.delaysMs.begin(), all.delaysMs.end());
    std::sort(all.finalDelaysMs.begin(), all.finalDelaysMs.end());
    std::printf("of them decided by the end message: %zu, delay p50 %.3f ms, p99 %.3f ms\n", all.finalDelaysMs.size(),
                percentile(all.finalDelaysMs, 0.50), percentile(all.finalDelaysMs, 0.99));
    const double maxDelay = all.delaysMs.empty() ? 0.0 : all.delaysMs.back();
    const bool cpuKnown = cpuBefore >= 0.0 && cpuAfter >= 0.0;
    if (cpuKnown) {
      std::printf("server CPU while all %zu streams ran (%.1f s): %.1f%% of one core\n", options.streams, window,
                  100.0 * (cpuAfter - cpuBefore) / window);
    }
    std::printf("expected events %zu, received %zu, mismatches %llu, failed streams %llu, unfinished %llu\n",
                expectedEventsTotal, events, static_cast<unsigned long long>(all.mismatches),
                static_cast<unsigned long long>(all.failedStreams), static_cast<unsigned long long>(all.unfinished));
    char cpu[32] = "na";
    char memory[32] = "na";
    if (cpuKnown) std::snprintf(cpu, sizeof cpu, "%.2f", cpuAfter - cpuBefore);
    if (rss >= 0) std::snprintf(memory, sizeof memory, "%ld", rss);
    std::printf(
        "streams=%zu seconds=%g events=%zu delay_p50_ms=%.3f delay_p99_ms=%.3f delay_max_ms=%.3f late_frames=%llu "
        "server_cpu_s=%s server_rss_kib=%s\n",
        options.streams, options.seconds, events, percentile(all.delaysMs, 0.50), percentile(all.delaysMs, 0.99),
        maxDelay, static_cast<unsigned long long>(all.lateFrames), cpu, memory);
    const bool ok =
        all.mismatches == 0 && all.failedStreams == 0 && all.unfinished == 0 && events == expectedEventsTotal;
    return ok ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_server: %s\n", e.what());
    return 1;
  }
}
