/*
 * Runs the I/O loops, shares connections out among them and stops them in order. Server::run
 * creates the metrics, the workers and the acceptor, then runs worker 0's loop on the calling
 * thread and the others on threads of their own. The Listener accepts on worker 0 and posts each
 * descriptor to the worker whose turn it is. The signal handler starts a polled drain, which ends
 * by stopping every loop; only then are the threads and the jobs joined.
 */
#include "server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <unistd.h>

#include <cstdio>
#include <thread>

#include "http_connection.h"

namespace kestrawl::server {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// Needs context.metrics to exist already. The seed takes one random draw for its high half and
// another for its low half; mixing in the index keeps workers apart even if their draws were
// equal.
Worker::Worker(ServerContext& context, std::size_t index)
    : context_(context),
      index_(index),
      counters_(context.metrics->worker(index)),
      ids_((static_cast<std::uint64_t>(std::random_device{}()) << 32) ^ std::random_device{}() ^ index),
      sweepTimer_(io_.get_executor()) {}

std::string Worker::newStreamId() {
  // 16 digits and the terminating null; %016llx keeps leading zeros, so the length is fixed.
  char id[17];
  std::snprintf(id, sizeof id, "%016llx", static_cast<unsigned long long>(ids_()));
  return id;
}

void Worker::startSweeps() {
  // Posted rather than called, so that the sweep runs on the worker's own thread once its loop
  // runs.
  net::post(io_, [this] { sweep(); });
}

void Worker::sweep() {
  const auto idle = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(context_.options.idleTimeoutS));
  const auto since = std::chrono::steady_clock::now() - idle;
  // liveStreams() returns a copy, so a stream that leaves the registry while it is swept does not
  // upset this loop.
  for (LiveStream* stream : liveStreams()) stream->sweepIdle(since);
  // One sweep a second: an idle stream is found up to about a second after its timeout has passed.
  sweepTimer_.expires_after(std::chrono::seconds(1));
  sweepTimer_.async_wait([this](boost::system::error_code ec) {
    if (!ec) sweep();
  });
}

// Walks the registry without a lock, so it has to run on this worker's thread; the drain posts it
// there.
void Worker::interruptAll() const {
  for (LiveStream* stream : liveStreams()) stream->interrupt();
}

namespace {

using Acceptor = net::basic_socket_acceptor<tcp, Executor>;

// Accepts on worker 0 and hands each connection to the next worker.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  // Keeps references only: the workers and the acceptor, locals of Server::run, must outlive the
  // handlers that use them.
  Listener(std::vector<std::unique_ptr<Worker>>& workers, Acceptor& acceptor)
      : workers_(workers), acceptor_(acceptor) {}

  void accept() {
    // Accepted on worker 0's own loop, then handed over as a descriptor: the next worker
    // registers it with its reactor itself, so that each reactor is only ever touched by its own
    // thread (its per-descriptor locks are off).
    acceptor_.async_accept([self = shared_from_this()](boost::system::error_code ec, Socket socket) {
      if (ec == net::error::operation_aborted) return;
      if (!ec) {
        boost::system::error_code error;
        socket.set_option(tcp::no_delay(true), error);
        // Assigning a bare descriptor needs its protocol, IPv4 or IPv6, which is that of the
        // listening socket.
        const tcp protocol = self->acceptor_.local_endpoint(error).protocol();
        const int fd = socket.release(error);
        // Each call overwrites error, so this tests release(); a connection that could not set
        // no_delay is still served.
        if (!error) {
          Worker& next = *self->workers_[self->next_];
          // With three workers the turns go 0, 1, 2, 0. Only accept handlers touch next_, all on
          // worker 0's thread, so it needs no lock.
          self->next_ = (self->next_ + 1) % self->workers_.size();
          net::post(next.io(), [&next, protocol, fd] {
            Socket mine(next.io().get_executor());
            boost::system::error_code assigned;
            mine.assign(protocol, fd, assigned);
            // No socket owns the descriptor until assign succeeds, so on failure it must be closed
            // by hand or it would leak.
            if (assigned) {
              ::close(fd);
              return;
            }
            startConnection(next, std::move(mine));
          });
        }
      } else if (ec == net::error::no_descriptors || ec == net::error::no_buffer_space) {
        // Out of descriptors: wait a little rather than spin on the same error.
        self->backoff();
        // Leaves without the accept() below; the timer in backoff() starts the next one.
        return;
      }
      self->accept();
    });
  }

 private:
  static void startConnection(Worker& worker, Socket socket) {
    ServerContext& context = worker.context();
    if (context.tls) {
      using TlsStream = net::ssl::stream<Socket>;
      std::make_shared<HttpConnection<TlsStream>>(worker, TlsStream(std::move(socket), *context.tls))->start();
    } else {
      std::make_shared<HttpConnection<Socket>>(worker, std::move(socket))->start();
    }
  }

  void backoff() {
    timer_.emplace(workers_.front()->io().get_executor());
    timer_->expires_after(std::chrono::milliseconds(50));
    timer_->async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (!ec) self->accept();
    });
  }

  std::vector<std::unique_ptr<Worker>>& workers_;
  Acceptor& acceptor_;
  std::size_t next_ = 0;
  std::optional<Timer> timer_;
};

}  // namespace

void Server::run(const std::function<void(unsigned short port)>& ready) {
  const unsigned count = context_.options.threads;
  // Has to come before the workers, whose constructor takes a reference to its own counters in
  // here.
  context_.metrics = std::make_unique<ServerMetrics>(count);
  std::vector<std::unique_ptr<Worker>> workers;
  for (unsigned i = 0; i < count; ++i) workers.push_back(std::make_unique<Worker>(context_, i));
  // Needs at least one worker: this one carries the listener, the signals and the drain timer.
  net::io_context& main = workers.front()->io();

  boost::system::error_code ec;
  const net::ip::address address = net::ip::make_address(context_.options.address, ec);
  if (ec) throw std::runtime_error("--listen " + context_.options.address + ": not an IP address");
  Acceptor acceptor(main.get_executor());
  const tcp::endpoint endpoint(address, context_.options.port);
  acceptor.open(endpoint.protocol(), ec);
  // Each step runs only if those before it succeeded, so ec holds the first failure for the
  // message below.
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    throw std::runtime_error("cannot listen on " + context_.options.address + ":" +
                             std::to_string(context_.options.port) + ": " + ec.message());
  }
  auto listener = std::make_shared<Listener>(workers, acceptor);
  listener->accept();

  // The stop: signals on worker 0; the drain's deadline and the end of the last stream there too.
  net::signal_set signals(main, SIGINT, SIGTERM);
  net::steady_timer drainTimer(main);
  std::chrono::steady_clock::time_point deadline{};
  bool interrupted = false;
  // With a drain of 10 s, the streams are interrupted at 10 s and the loops are stopped at 13 s at
  // the latest, or as soon as a check, 20 ms apart, finds no stream and no upload left.
  std::function<void()> watchDrain = [&] {
    bool overdue = std::chrono::steady_clock::now() >= deadline;
    if (overdue && !interrupted) {
      interrupted = true;
      // Posted because a worker's registry belongs to its own thread.
      for (auto& worker : workers) net::post(worker->io(), [w = worker.get()] { w->interruptAll(); });
      // The last lines and the close handshakes get their own time, then whatever is left is cut.
      deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
      // Holds for the old deadline only; left true, it would end the loops in this same pass,
      // before the posted interrupts could take effect.
      overdue = false;
    }
    if ((context_.streams.load() == 0 && context_.uploads.load() == 0) || (interrupted && overdue)) {
      for (auto& worker : workers) worker->io().stop();
      return;
    }
    drainTimer.expires_after(std::chrono::milliseconds(20));
    drainTimer.async_wait([&](boost::system::error_code e) {
      if (!e) watchDrain();
    });
  };
  std::function<void(boost::system::error_code, int)> onSignal = [&](boost::system::error_code e, int signal) {
    if (e) return;
    // exchange gives the old value, so only the first signal takes this branch and starts the
    // polling; a later one just moves the deadline.
    if (!context_.draining.exchange(true)) {
      if (!context_.options.quiet) {
        std::fprintf(stderr, "kestrawl-vad-server: %s: draining %zu stream(s), at most %g s\n",
                     signal == SIGINT ? "SIGINT" : "SIGTERM", context_.streams.load(), context_.options.drainS);
      }
      deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                        std::chrono::duration<double>(context_.options.drainS));
      watchDrain();
    } else {
      // The next poll acts on it: it interrupts the streams, or, if that has been done, cuts the
      // three seconds short.
      deadline = std::chrono::steady_clock::now();  // a second signal: the deadline is now
    }
    // async_wait delivers one signal, so it is armed again for the next.
    signals.async_wait(onSignal);
  };
  signals.async_wait(onSignal);

  for (auto& worker : workers) worker->startSweeps();
  // Asked of the acceptor, because port 0 lets the system choose one. Clients that connect before
  // the loops run wait in the listen queue.
  ready(acceptor.local_endpoint().port());
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < workers.size(); ++i) threads.emplace_back([w = workers[i].get()] { w->io().run(); });
  main.run();
  // Returns once every loop has stopped; until then the workers and the locals the handlers refer
  // to must stay alive.
  for (auto& thread : threads) thread.join();
  // The jobs finish what they hold before the contexts and the connections go.
  context_.jobs->join();
}

}  // namespace kestrawl::server
