// Server: kestrawl-vad-server's listener, its I/O threads and its stop.
//
// run() binds the address, starts one Worker per --threads, accepts on worker 0 and deals the
// connections out in turn, and returns once the server has stopped: after SIGTERM or SIGINT,
// /healthz answers 503 and new streams and files are refused with 503 (a balancer's check takes
// the server out; the listener stays open so that what still arrives gets a clear answer), open
// streams go on until their clients end them or --drain-s passes, when each gets its final events
// and an end line marked interrupted, then close 1001. A second signal ends the wait at once.
//
// Errors: std::runtime_error from run() when the address cannot be bound (with the reason).
// Threads: [main thread].
#pragma once

#include <functional>

#include "server_context.h"

namespace kestrawl::server {

class Server {
 public:
  explicit Server(ServerContext& context) : context_(context) {}
  // `ready` is called with the bound port once the server accepts.
  void run(const std::function<void(unsigned short port)>& ready);

 private:
  ServerContext& context_;
};

}  // namespace kestrawl::server
