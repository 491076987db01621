// The command line of kestrawl-vad-server, and the limits it sets.
//
// Every buffer a client can make the server hold is bounded here: a request's header
// (maxHeaderBytes), a stream message (maxMessageBytes: the read buffer, and the decoded samples at
// most 4 floats per byte), the lines waiting for a client that does not read (maxQueuedBytes,
// then close 1008), a file posted to /v1/segments (maxBodyBytes, held in memory and in one private
// temporary file while it is analysed, at most segmentJobs at once), and the streams (maxStreams,
// then close 1013). A stream that sends nothing for idleTimeoutS is closed with 1008.
//
// Threads: [main thread].
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrawl::server {

struct ServerOptions {
  std::string address = "127.0.0.1";
  std::uint16_t port = 8765;
  unsigned threads = 0;  // 0: the CPUs the process may run on
  std::size_t maxStreams = 10000;
  std::size_t maxMessageBytes = 256 * 1024;
  std::size_t maxQueuedBytes = 256 * 1024;
  std::size_t maxHeaderBytes = 16 * 1024;
  std::size_t maxBodyBytes = 64 * 1024 * 1024;
  unsigned segmentJobs = 2;
  double idleTimeoutS = 30.0;
  double drainS = 30.0;
  std::string tokenFile;
  std::vector<std::string> allowOrigins;
  std::string tlsCert;
  std::string tlsKey;
  std::string extension;  // the SileroVAD extension library
  bool quiet = false;
};

// The exit code when the program should stop (--help, --version: 0; a usage error: 2), having
// said why; nothing to go on.
std::optional<int> parseServerOptions(int argc, char** argv, ServerOptions& options);

}  // namespace kestrawl::server
