// HttpConnection: a client connection of kestrawl-vad-server until it becomes a stream, on its
// worker's thread for its whole life.
//
// Requests (HTTP/1.1, keep-alive): GET /healthz (200 "ok", 503 "draining"), GET /metrics
// (Prometheus text), GET / (the microphone page), GET /v1/stream with a WebSocket upgrade (426
// without one), POST /v1/segments (a whole file); 404 for other paths, 405 for other methods.
//
// Checks before a stream or a file is taken, in this order: draining (503), the token (401),
// the browser origin (403), the query (400, with {"error", "parameter", "value"}); a file's
// declared length before its body is read (413). A header over --max-header-bytes gets 431, and a
// request that does not arrive within the idle timeout has its connection closed.
//
// Threads: [its worker's thread], every member; a file's analysis runs on a job thread and comes
// back through the worker's io_context.
#pragma once

#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "segments_analysis.h"
#include "server_context.h"
#include "stream_connection.h"
#include "stream_query.h"
#include "vad_session.h"

namespace kestrawl::server {

template <class Stream>
inline constexpr bool kIsTls = !std::is_same_v<Stream, Socket>;

// The body of any request but a file: nothing else reads one.
inline constexpr std::size_t kSmallBodyBytes = 64 * 1024;

template <class Stream>
class HttpConnection : public std::enable_shared_from_this<HttpConnection<Stream>> {
 public:
  using Request = boost::beast::http::request<boost::beast::http::string_body>;
  using Response = boost::beast::http::response<boost::beast::http::string_body>;

  HttpConnection(Worker& worker, Stream&& stream)
      : worker_(worker),
        context_(worker.context()),
        stream_(std::move(stream)),
        deadline_(worker.io().get_executor()) {}

  void start() {
    armDeadline();
    if constexpr (kIsTls<Stream>) {
      stream_.async_handshake(boost::asio::ssl::stream_base::server,
                              [self = this->shared_from_this()](boost::beast::error_code ec) {
                                if (!ec) self->readRequest();
                              });
    } else {
      readRequest();
    }
  }

 private:
  // The connection is cut when a request (or the TLS handshake, or an answer) takes longer.
  void armDeadline() {
    deadline_.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(context_.options.idleTimeoutS)));
    deadline_.async_wait([weak = this->weak_from_this()](boost::beast::error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) {
        boost::beast::error_code ignored;
        boost::beast::get_lowest_layer(self->stream_).close(ignored);
      }
    });
  }

  void readRequest() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(context_.options.maxHeaderBytes));
    // The parser checks a declared length against the limit when the header ends, so the header
    // is read under the file's limit and other requests get theirs once known.
    parser_->body_limit(context_.options.maxBodyBytes);
    boost::beast::http::async_read_header(
        stream_, buffer_, *parser_,
        [self = this->shared_from_this()](boost::beast::error_code ec, std::size_t) { self->onHeader(ec); });
  }

  void onHeader(boost::beast::error_code ec) {
    namespace http = boost::beast::http;
    if (ec == http::error::header_limit) {
      worker_.counters().refuse(Refusal::TooLarge);
      return answer(
          431,
          "{\"error\": \"the request header is over " + std::to_string(context_.options.maxHeaderBytes) + " bytes\"}\n",
          false);
    }
    if (ec == http::error::body_limit) return tooLarge(context_.options.maxBodyBytes);
    if (ec) return;
    const auto& header = parser_->get();
    // Kept apart: a file's request is released to its job before the answer is written.
    version_ = header.version();
    keepAlive_ = header.keep_alive();
    headRequest_ = header.method() == http::verb::head;
    if (header.method() == http::verb::post && targetPath() == "/v1/segments") {
      if (!segmentsAllowed()) return;
      // A client that waits for leave to send its body (curl does, for a second) gets it now.
      if (boost::beast::iequals(header[http::field::expect], "100-continue")) {
        auto proceed = std::make_shared<http::response<http::empty_body>>(http::status::continue_, header.version());
        http::async_write(stream_, *proceed,
                          [self = this->shared_from_this(), proceed](boost::beast::error_code ec2, std::size_t) {
                            if (!ec2) self->readBody();
                          });
        return;
      }
    } else {
      if (parser_->content_length().value_or(0) > kSmallBodyBytes) return tooLarge(kSmallBodyBytes);
      parser_->body_limit(kSmallBodyBytes);
    }
    readBody();
  }

  void readBody() {
    namespace http = boost::beast::http;
    http::async_read(
        stream_, buffer_, *parser_,
        [self = this->shared_from_this()](boost::beast::error_code ec2, std::size_t) { self->onRequest(ec2); });
  }

  std::string_view target() const {
    const auto t = parser_->get().target();
    return {t.data(), t.size()};
  }
  std::string_view targetPath() const {
    const std::string_view t = target();
    return t.substr(0, t.find('?'));
  }
  std::string_view targetQuery() const {
    const std::string_view t = target();
    const std::size_t q = t.find('?');
    return q == std::string_view::npos ? std::string_view() : t.substr(q + 1);
  }

  void onRequest(boost::beast::error_code ec) {
    namespace http = boost::beast::http;
    if (ec == http::error::body_limit) return tooLarge(upload_ ? context_.options.maxBodyBytes : kSmallBodyBytes);
    if (ec) return;
    const Request& request = parser_->get();
    const std::string_view path = targetPath();
    const bool get = request.method() == http::verb::get || request.method() == http::verb::head;
    if (path == "/healthz") {
      if (!get) return methodNotAllowed("GET");
      const bool draining = context_.draining.load(std::memory_order_relaxed);
      return answer(draining ? 503 : 200, draining ? "draining\n" : "ok\n", true, "text/plain; charset=utf-8");
    }
    if (path == "/metrics") {
      if (!get) return methodNotAllowed("GET");
      return answer(200, context_.metrics->render(), true, "text/plain; version=0.0.4; charset=utf-8");
    }
    if (path == "/" || path == "/index.html") {
      if (!get) return methodNotAllowed("GET");
      return answer(200, context_.page, true, "text/html; charset=utf-8");
    }
    if (path == "/v1/stream") {
      if (request.method() != http::verb::get) return methodNotAllowed("GET");
      if (!boost::beast::websocket::is_upgrade(request)) {
        return answer(426, errorBody("/v1/stream is a WebSocket: send an upgrade request"), true);
      }
      return openStream();
    }
    if (path == "/v1/segments") {
      if (request.method() != http::verb::post) return methodNotAllowed("POST");
      return postSegments();
    }
    worker_.counters().refuse(Refusal::NotFound);
    answer(404, errorBody("no such path: " + std::string(path)), true);
  }

  // The body is not read: the connection closes after the answer.
  void tooLarge(std::size_t limit) {
    worker_.counters().refuse(Refusal::TooLarge);
    answer(413, errorBody("the body is over " + std::to_string(limit) + " bytes"), false);
  }

  void methodNotAllowed(const char* allowed) {
    worker_.counters().refuse(Refusal::NotFound);
    answer(405, errorBody(std::string("this path takes ") + allowed), true, "application/json", allowed);
  }

  // The checks a stream and a file share; false when the request was answered.
  bool admitted(std::optional<StreamRequest>& out, QueryKind kind) {
    namespace http = boost::beast::http;
    const auto& request = parser_->get();
    if (context_.draining.load(std::memory_order_relaxed)) {
      worker_.counters().refuse(Refusal::Draining);
      answer(503, errorBody("the server is stopping: use another"), false);
      return false;
    }
    const auto authorization = request[http::field::authorization];
    if (context_.access.requiresToken() && !context_.access.tokenAccepted({authorization.data(), authorization.size()},
                                                                          queryParameter(targetQuery(), "token"))) {
      worker_.counters().refuse(Refusal::Unauthorized);
      answer(401, errorBody("a valid token is needed: Authorization: Bearer TOKEN, or ?token=TOKEN"), true,
             "application/json", nullptr, true);
      return false;
    }
    std::optional<std::string_view> origin;
    if (const auto found = request.find(http::field::origin); found != request.end()) {
      origin = std::string_view(found->value().data(), found->value().size());
    }
    const auto host = request[http::field::host];
    if (!context_.access.originAllowed(origin, {host.data(), host.size()})) {
      worker_.counters().refuse(Refusal::Origin);
      answer(403, errorBody("the origin " + std::string(*origin) + " is not allowed (--allow-origin)"), true);
      return false;
    }
    QueryResult parsed = parseStreamQuery(targetQuery(), kind);
    if (const QueryError* error = std::get_if<QueryError>(&parsed)) {
      worker_.counters().refuse(Refusal::BadQuery);
      answer(
          400,
          nlohmann::json{{"error", error->message()}, {"parameter", error->parameter}, {"value", error->value}}.dump() +
              "\n",
          true);
      return false;
    }
    out = std::get<StreamRequest>(std::move(parsed));
    if (out->model == "v6") out->options.node.modelPath = context_.modelV6;
    if (out->id.empty()) out->id = worker_.newStreamId();
    return true;
  }

  // Before a file's body is read: refused requests never send it through.
  bool segmentsAllowed() {
    std::optional<StreamRequest> request;
    if (!admitted(request, QueryKind::Segments)) return false;
    upload_ = std::move(request);
    uploadHold_.emplace(context_.uploads);
    return true;
  }

  void openStream() {
    std::optional<StreamRequest> request;
    if (!admitted(request, QueryKind::Stream)) return;
    std::unique_ptr<StreamSession> session;
    const std::size_t open = context_.streams.fetch_add(1, std::memory_order_relaxed);
    if (open < context_.options.maxStreams) {
      try {
        session = std::make_unique<StreamSession>(*context_.nodes, *request, request->id);
      } catch (const std::exception& e) {
        context_.streams.fetch_sub(1, std::memory_order_relaxed);
        worker_.counters().refuse(Refusal::Internal);
        return answer(500, errorBody(std::string("the node refuses the stream: ") + e.what()), false);
      }
    } else {
      context_.streams.fetch_sub(1, std::memory_order_relaxed);
    }
    deadline_.cancel();
    auto connection = std::make_shared<StreamConnection<Stream>>(worker_, std::move(stream_), std::move(session));
    connection->start(parser_->release());
  }

  void postSegments() {
    if (!upload_) return;  // answered in onHeader
    const std::size_t running = context_.segmentJobs.fetch_add(1, std::memory_order_relaxed);
    if (running >= 4 * static_cast<std::size_t>(context_.options.segmentJobs)) {
      context_.segmentJobs.fetch_sub(1, std::memory_order_relaxed);
      worker_.counters().refuse(Refusal::Draining);
      return answer(503, errorBody("busy: " + std::to_string(running) + " files wait for their analysis"), true,
                    "application/json", nullptr, false, true);
    }
    worker_.counters().segmentsRequests.add();
    deadline_.cancel();  // the analysis takes what it takes; the answer is bounded again
    Request message = parser_->release();
    auto body = std::make_shared<std::string>(std::move(message.body()));  // moved, not copied
    boost::asio::post(*context_.jobs, [self = this->shared_from_this(), body, request = *upload_]() {
      HttpAnswer result = analyseUpload(*self->context_.nodes, request, *body, request.id, self->context_.modelV6);
      body->clear();
      boost::asio::post(self->worker_.io(), [self, result = std::move(result)]() {
        self->context_.segmentJobs.fetch_sub(1, std::memory_order_relaxed);
        if (result.status == 500) self->worker_.counters().refuse(Refusal::Internal);
        self->armDeadline();
        self->answer(result.status, result.body, true);
      });
    });
  }

  void answer(unsigned status, std::string body, bool keepAlive, const char* type = "application/json",
              const char* allow = nullptr, bool bearer = false, bool retryAfter = false) {
    namespace http = boost::beast::http;
    const bool head = headRequest_;
    const unsigned version = parser_ && parser_->is_header_done() ? version_ : 11;
    keepAlive =
        keepAlive && parser_ && parser_->is_done() && keepAlive_ && !context_.draining.load(std::memory_order_relaxed);
    auto response = std::make_shared<Response>(static_cast<http::status>(status), version);
    response->set(http::field::server, "kestrawl-vad-server");
    response->set(http::field::content_type, type);
    response->set(http::field::cache_control, "no-store");
    if (allow) response->set(http::field::allow, allow);
    if (bearer) response->set(http::field::www_authenticate, "Bearer");
    if (retryAfter) response->set(http::field::retry_after, "1");
    response->body() = std::move(body);
    response->prepare_payload();
    if (head) response->body().clear();
    response->keep_alive(keepAlive);
    upload_.reset();
    http::async_write(
        stream_, *response,
        [self = this->shared_from_this(), response, keepAlive](boost::beast::error_code ec, std::size_t) {
          self->uploadHold_.reset();  // a file's answer is out (or cannot go): a drain need not wait
          if (ec) return;
          if (keepAlive) {
            self->armDeadline();
            return self->readRequest();
          }
          self->deadline_.cancel();
          boost::beast::error_code ignored;
          boost::beast::get_lowest_layer(self->stream_).shutdown(boost::asio::socket_base::shutdown_send, ignored);
        });
  }

  Worker& worker_;
  ServerContext& context_;
  Stream stream_;
  boost::beast::flat_buffer buffer_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
  std::optional<StreamRequest> upload_;
  std::optional<CountedHold> uploadHold_;  // while a file of this connection is unanswered
  unsigned version_ = 11;
  bool keepAlive_ = false;
  bool headRequest_ = false;
  Timer deadline_;
};

}  // namespace kestrawl::server
