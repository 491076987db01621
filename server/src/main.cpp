// kestrawl-vad-server: live voice activity detection over WebSocket for many streams at once,
// each with its own VAD node from the SileroVAD extension, loaded through the host API as
// kestrawl-vad loads it. main reads the options, loads the extension, builds what the threads
// share (ServerContext) and runs the server until it has drained (server.h).
//
// Exit codes: 0 after a stop by SIGTERM or SIGINT; 1 the extension, the token file, the TLS files
// or the address could not be used (said why on standard error); 2 a usage error.
#include <signal.h>
#include <sys/resource.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstdio>
#include <filesystem>

#include "browser_page.h"
#include "kestrawl/logger.h"
#include "model_choice.h"
#include "server.h"
#include "server_options.h"
#include "vad_session.h"

int main(int argc, char** argv) {
  using namespace kestrawl;
  server::ServerOptions options;
  if (const std::optional<int> exit = server::parseServerOptions(argc, argv, options)) return *exit;
  ::signal(SIGPIPE, SIG_IGN);  // a client that goes away is an error code on its socket
  // A stream is a descriptor: the soft limit (often 1024) goes up to the hard one, which the
  // administrator sets.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }

  // The node's log lines (one per segment on the audio path) are diagnostics; errors are kept.
  Logger::setMinimumLevel(Logger::Level::Error);
  server::ServerContext context;
  context.options = options;
  std::optional<tools::VadSession> session;
  try {
    tools::VadSettings settings;
    settings.analysisRate = 0;
    session.emplace(options.extension, settings);
    context.nodes = &*session;
    const std::filesystem::path v6 = std::filesystem::path(tools::shippedModelDir()) / "silero_vad_v6.onnx";
    context.modelV6 = v6.string();
    std::vector<std::string> tokens;
    if (!options.tokenFile.empty()) tokens = server::AccessPolicy::readTokenFile(options.tokenFile);
    context.access = server::AccessPolicy(tokens, options.allowOrigins, !options.tlsCert.empty());
    if (!options.tlsCert.empty()) {
      namespace ssl = boost::asio::ssl;
      context.tls = std::make_unique<ssl::context>(ssl::context::tls_server);
      context.tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                               ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
      boost::system::error_code ec;
      context.tls->use_certificate_chain_file(options.tlsCert, ec);
      if (ec) throw std::runtime_error("--tls-cert " + options.tlsCert + ": " + ec.message());
      context.tls->use_private_key_file(options.tlsKey, ssl::context::pem, ec);
      if (ec) throw std::runtime_error("--tls-key " + options.tlsKey + ": " + ec.message());
    }
    context.page = server::renderBrowserPage();
    context.jobs = std::make_unique<boost::asio::thread_pool>(options.segmentJobs);
    server::Server server(context);
    server.run([&](unsigned short port) {
      if (!options.quiet) {
        std::fprintf(stderr, "kestrawl-vad-server: listening on %s%s:%u (%u thread%s)\n",
                     options.tlsCert.empty() ? "http://" : "https://",
                     options.address.find(':') != std::string::npos ? ("[" + options.address + "]").c_str()
                                                                    : options.address.c_str(),
                     port, options.threads, options.threads == 1 ? "" : "s");
      }
    });
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kestrawl-vad-server: %s\n", e.what());
    return 1;
  }
  return 0;
}
