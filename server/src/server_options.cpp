/*
 * Turns the command line into a filled ServerOptions or an exit code. CLI11 stores and
 * range-checks the single values first; the checks it does not cover follow by hand: finite times,
 * the split and parse of the listen address, and the form of the origins. The options' initial
 * values serve as defaults, so they must be set before parsing. The thread count is settled after
 * the parse, once it is known whether one was given.
 */
#include "server_options.h"

#include <arpa/inet.h>

#include <CLI/CLI.hpp>

#include <cmath>
#include <cstdio>
#include <utility>

#include "usable_cpus.h"
#include "vad_session.h"

namespace kestrawl::server {

// Returns nullopt when the program should go on. On an exit code the options may be partly
// overwritten, since CLI11 writes straight into them, so a caller must not use them then.
std::optional<int> parseServerOptions(int argc, char** argv, ServerOptions& options) {
  CLI::App app{
      "kestrawl-vad-server: live voice activity detection over WebSocket, thousands of streams per core.\n"
      "GET /v1/stream?rate=R (WebSocket), POST /v1/segments, GET /healthz, GET /metrics, GET / (a page\n"
      "that streams the microphone). The protocol, the limits and the deployment: docs/server.md.",
      "kestrawl-vad-server"};
  app.set_version_flag("--version", std::string("kestrawl-vad-server ") + KESTRAWL_VERSION);
  // Built from the defaults so that a missing --listen goes through the same parsing below as a
  // given one.
  std::string listen = options.address + ":" + std::to_string(options.port);
  app.add_option("--listen", listen,
                 "The IP address and port to listen on, ADDR:PORT ([ADDR]:PORT for IPv6; 0.0.0.0 or [::] for "
                 "every interface). Default 127.0.0.1:8765.")
      ->option_text("ADDR:PORT");
  // The range check runs only on a value that was given, so the default 0 survives the parse and
  // is replaced near the end.
  app.add_option("--threads", options.threads,
                 "I/O threads, each with its own event loop and its streams: 1 to 1024. Default: the CPUs the "
                 "process may run on.")
      ->check(CLI::Range(1, 1024).description(""))
      ->option_text("N");
  app.add_option("--max-streams", options.maxStreams,
                 "Open streams at most; one more is closed with 1013 (try again later). Default 10000.")
      ->check(CLI::Range(1, 1000000).description(""))
      ->option_text("N");
  app.add_option("--max-message-bytes", options.maxMessageBytes,
                 "The largest WebSocket message; a longer one closes the stream with 1009. 1024 to 67108864. "
                 "Default 262144.")
      ->check(CLI::Range(1024, 64 * 1024 * 1024).description(""))
      ->option_text("BYTES");
  app.add_option("--max-queued-bytes", options.maxQueuedBytes,
                 "Lines waiting for a client that does not read them; past this the stream is closed with 1008. "
                 "4096 to 67108864. Default 262144.")
      ->check(CLI::Range(4096, 64 * 1024 * 1024).description(""))
      ->option_text("BYTES");
  // The upper bound is computed as size_t because 4 << 30, which is 4294967296, does not fit an
  // int.
  app.add_option("--max-body-bytes", options.maxBodyBytes,
                 "The largest file POST /v1/segments takes (413 beyond). 1024 to 4294967296. Default 67108864.")
      ->check(CLI::Range(std::size_t{1024}, std::size_t{4} << 30).description(""))
      ->option_text("BYTES");
  app.add_option("--segment-jobs", options.segmentJobs,
                 "Files analysed at once for POST /v1/segments, on threads of their own; more wait, and past "
                 "four times this many the request gets 503. 1 to 64. Default 2.")
      ->check(CLI::Range(1, 64).description(""))
      ->option_text("N");
  app.add_option("--idle-timeout-s", options.idleTimeoutS,
                 "Close a stream that sends nothing for this long with 1008, and a connection whose request "
                 "does not arrive in this time. 1 to 86400. Default 30.")
      ->check(CLI::Range(1.0, 86400.0).description(""))
      ->option_text("S");
  app.add_option("--drain-s", options.drainS,
                 "On SIGTERM or SIGINT, how long open streams may go on before the server ends them (with their "
                 "final events, marked interrupted, and close 1001). 0 to 86400. Default 30.")
      ->check(CLI::Range(0.0, 86400.0).description(""))
      ->option_text("S");
  app.add_option("--token-file", options.tokenFile,
                 "Bearer tokens, one per line: streams and files need one (Authorization: Bearer TOKEN, or "
                 "?token=TOKEN from a browser); otherwise 401.")
      ->check(CLI::ExistingFile)
      ->option_text("FILE");
  // take_all keeps the values of every repetition instead of one of them.
  app.add_option("--allow-origin", options.allowOrigins,
                 "A browser origin (scheme://host[:port], or * for any) allowed to open streams and post files; "
                 "repeatable. Default: only the server's own origin. Requests without Origin are not browsers "
                 "and pass.")
      ->option_text("ORIGIN")
      ->take_all();
  auto* cert = app.add_option("--tls-cert", options.tlsCert,
                              "TLS certificate chain (PEM): the server speaks only "
                              "HTTPS and WSS. Needs --tls-key.")
                   ->check(CLI::ExistingFile)
                   ->option_text("FILE");
  auto* key = app.add_option("--tls-key", options.tlsKey, "The certificate's private key (PEM). Needs --tls-cert.")
                  ->check(CLI::ExistingFile)
                  ->option_text("FILE");
  // The dependency is set both ways, so either option alone is a parse error and later code sees
  // both paths or neither.
  cert->needs(key);
  key->needs(cert);
  // Must come before add_option: the help text copies the path at that moment, and a given
  // --extension then overwrites it.
  options.extension = tools::defaultExtensionPath();
  app.add_option("--extension", options.extension, "The SileroVAD extension library. Default: " + options.extension)
      ->option_text("PATH");
  app.add_flag("-q,--quiet", options.quiet, "Say nothing on standard error but errors.");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 reports --help and --version by throwing as well, with exit code 0; app.exit prints
    // their text and returns that 0.
    if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
    std::fprintf(stderr, "kestrawl-vad-server: %s\nRun with --help for more information.\n", e.what());
    // Every real parse error ends with 2, in place of CLI11's own range of codes.
    return 2;
  }
  // CLI::Range lets NaN through: no comparison holds for it.
  for (const auto& [name, value] :
       {std::pair{"--idle-timeout-s", options.idleTimeoutS}, {"--drain-s", options.drainS}}) {
    if (!std::isfinite(value)) {
      std::fprintf(stderr, "%s %g: not a number of seconds\n", name, value);
      return 2;
    }
  }
  // The last colon is the separator, since an IPv6 address has colons of its own: [::1]:8765
  // splits into [::1] and 8765.
  const std::size_t colon = listen.rfind(':');
  if (colon == std::string::npos || colon + 1 == listen.size()) {
    std::fprintf(stderr, "--listen %s: not ADDR:PORT\n", listen.c_str());
    return 2;
  }
  std::string address = listen.substr(0, colon);
  // The size test keeps a lone bracket from counting as both ends. Brackets alone choose the
  // address family, so ::1:8765 splits into ::1 and 8765 and then fails as IPv4.
  const bool bracketed = address.size() >= 2 && address.front() == '[' && address.back() == ']';
  if (bracketed) address = address.substr(1, address.size() - 2);
  // An address, not a name: a name can resolve to several, or to another one tomorrow. Every
  // interface only when asked for by name, 0.0.0.0 or [::].
  in6_addr parsed{};
  // inet_pton returns 1 only for a well-formed address. The in6_addr is large enough for either
  // family, and its content is not used afterwards.
  const bool ip = bracketed ? ::inet_pton(AF_INET6, address.c_str(), &parsed) == 1
                            : ::inet_pton(AF_INET, address.c_str(), &parsed) == 1;
  if (!ip) {
    std::fprintf(stderr,
                 "--listen %s: \"%s\" is not an IPv4 address or a bracketed IPv6 one (127.0.0.1:8765, "
                 "[::1]:8765; 0.0.0.0 or [::] for every interface)\n",
                 listen.c_str(), address.c_str());
    return 2;
  }
  unsigned long port = 0;
  try {
    std::size_t used = 0;
    // stoul stops at the first character that is not a digit, so the used count exposes leftovers:
    // 80x uses 2 of 3 characters and is refused. It throws by itself on no digits or on overflow,
    // and the throw below joins that same path. Port 0 passes.
    port = std::stoul(listen.substr(colon + 1), &used);
    if (used != listen.size() - colon - 1 || port > 65535) throw std::out_of_range("port");
  } catch (const std::exception&) {
    std::fprintf(stderr, "--listen %s: the port is not 0 to 65535\n", listen.c_str());
    return 2;
  }
  // Stored without brackets, and only once both address and port have passed.
  options.address = address;
  options.port = static_cast<std::uint16_t>(port);
  if (options.threads == 0) options.threads = tools::usableCpus();
  // Only the scheme separator is looked for, which is enough to catch a bare host name.
  for (const std::string& origin : options.allowOrigins) {
    if (origin != "*" && origin.find("://") == std::string::npos) {
      std::fprintf(stderr, "--allow-origin %s: not scheme://host[:port] or *\n", origin.c_str());
      return 2;
    }
  }
  return std::nullopt;
}

}  // namespace kestrawl::server
