// StreamConnection: one live stream over WebSocket (GET /v1/stream), on its worker's thread for
// its whole life.
//
// The read loop: one async_read of a whole message into a flat buffer that keeps its capacity;
// a binary message goes to the StreamSession (decoded, pushed through the node inline), a text
// message is a control message; the lines it answers join the outgoing queue, and the next read
// starts at once. One clock reading per message serves the idle sweep and the event delay.
//
// The outgoing queue: one async_write at a time; lines wait behind it up to
// --max-queued-bytes, past which the client is not reading its events: the queue is dropped and
// the stream closed with 1008 (the socket itself after a grace period, since a client that does
// not read never takes the close frame either). A close waits for the queue to empty, so the last
// lines go out before it.
//
// Close codes: 1000 after the end line; 1001 at the drain deadline; 1007 text that is not a
// control message (invalid UTF-8 is Beast's 1007 too); 1008 limits (queue, idle); 1009 a message
// over --max-message-bytes (Beast's, from read_message_max); 1011 the node failed; 1013 the server
// is full (sent right after the upgrade, before any stream is made).
//
// Errors travel as error_code values through the handlers; the session's calls are noexcept.
// Threads: [its worker's thread], every member.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>  // the teardown of a TLS stream

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server_context.h"
#include "stream_session.h"

namespace kestrawl::server {

inline constexpr int kSendBufferBytes = 32 * 1024;

template <class Stream>
class StreamConnection : public LiveStream, public std::enable_shared_from_this<StreamConnection<Stream>> {
 public:
  using Request = boost::beast::http::request<boost::beast::http::string_body>;

  // `session` null: the server is full, the stream is refused with 1013 after the upgrade.
  // Otherwise the caller counted the stream in ServerContext::streams, and this gives it back.
  StreamConnection(Worker& worker, Stream&& stream, std::unique_ptr<StreamSession> session)
      : worker_(worker),
        ws_(std::move(stream)),
        session_(std::move(session)),
        counted_(session_ != nullptr),
        graceTimer_(worker.io().get_executor()) {}

  ~StreamConnection() override {
    if (registered_) {
      worker_.remove(this);
      worker_.counters().streamsClosed.add();
    }
    if (counted_) worker_.context().streams.fetch_sub(1, std::memory_order_relaxed);
  }

  void start(Request request) {
    namespace websocket = boost::beast::websocket;
    const ServerOptions& options = worker_.context().options;
    ws_.read_message_max(options.maxMessageBytes);
    ws_.auto_fragment(false);
    websocket::permessage_deflate deflate;
    deflate.server_enable = false;  // on, it costs 100 times the rest at this message rate
    ws_.set_option(deflate);
    websocket::stream_base::timeout timeout{};
    timeout.handshake_timeout = std::chrono::seconds(10);   // the upgrade's answer and the close handshake
    timeout.idle_timeout = websocket::stream_base::none();  // the worker's sweep does it, with a 1008
    timeout.keep_alive_pings = false;
    ws_.set_option(timeout);
    const std::string id = session_ ? session_->id() : std::string();
    ws_.set_option(websocket::stream_base::decorator([id](websocket::response_type& response) {
      response.set(boost::beast::http::field::server, "kestrawl-vad-server");
      if (!id.empty()) response.set("X-Stream-Id", id);
    }));
    ws_.async_accept(request, [self = this->shared_from_this()](boost::beast::error_code ec) { self->accepted(ec); });
  }

  void sweepIdle(std::chrono::steady_clock::time_point idleSince) override {
    if (closing_ || lastMessage_ >= idleSince) return;
    worker_.counters().refuse(Refusal::Idle);
    closeWith(boost::beast::websocket::close_code::policy_error, "idle timeout");
  }

  void interrupt() override {
    if (closing_ || !session_) return;
    std::vector<std::string> lines;
    session_->finish(lines, "interrupted");
    queue(lines, {});
    closeWith(boost::beast::websocket::close_code::going_away, "the server is stopping");
  }

 private:
  using Clock = std::chrono::steady_clock;
  struct Outgoing {
    std::string text;
    Clock::time_point arrival;  // the message that decided the event; epoch: not an event
  };

  void accepted(boost::beast::error_code ec) {
    if (ec) return;  // the client went away during the upgrade
    if (!session_) {
      worker_.counters().refuse(Refusal::ServerFull);
      closeWith(boost::beast::websocket::close_code::try_again_later, "the server is full");
      return;
    }
    // The kernel's send buffer of a stream stays small (the kernel doubles it): its lines are
    // short, and a client that does not read them shows in the outgoing queue within a few
    // dozen kilobytes rather than after megabytes of autotuned buffer.
    boost::system::error_code ignored;
    boost::beast::get_lowest_layer(ws_).set_option(boost::asio::socket_base::send_buffer_size(kSendBufferBytes),
                                                   ignored);
    registered_ = true;
    worker_.counters().streamsOpened.add();
    worker_.add(this);
    lastMessage_ = Clock::now();
    read();
  }

  void read() {
    ws_.async_read(buffer_, [self = this->shared_from_this()](boost::beast::error_code ec, std::size_t bytes) {
      self->onRead(ec, bytes);
    });
  }

  void onRead(boost::beast::error_code ec, std::size_t bytes) {
    namespace websocket = boost::beast::websocket;
    if (ec) {
      if (ec == websocket::error::message_too_big) worker_.counters().refuse(Refusal::MessageTooBig);
      if (ec == websocket::error::bad_frame_payload) worker_.counters().refuse(Refusal::BadData);
      // The client closed or went away: what the node still holds ends with it, unheard.
      if (session_ && !session_->finished()) {
        std::vector<std::string> unheard;
        session_->finish(unheard);
        countEvents();
      }
      return;
    }
    const Clock::time_point now = Clock::now();
    lastMessage_ = now;
    WorkerCounters& counters = worker_.counters();
    counters.messages.add();
    counters.bytesIn.add(bytes);
    if (closing_) {
      buffer_.consume(bytes);
      return read();
    }
    std::vector<std::string>& lines = worker_.lines();
    lines.clear();
    StreamStatus status = StreamStatus::Ok;
    const auto data = buffer_.cdata();
    if (ws_.got_text()) {
      status = session_->control(std::string_view(static_cast<const char*>(data.data()), data.size()), lines);
    } else {
      const std::int64_t before = session_->analysisFrames();
      status = session_->audio(static_cast<const std::uint8_t*>(data.data()), data.size(), worker_.scratch(), lines);
      counters.frames.add(static_cast<std::uint64_t>(session_->analysisFrames() - before));
    }
    buffer_.consume(bytes);
    if (!lines.empty()) queue(lines, now);
    switch (status) {
      case StreamStatus::Ok: break;
      case StreamStatus::Ended: closeWith(websocket::close_code::normal, ""); break;
      case StreamStatus::BadData:
        counters.refuse(Refusal::BadData);
        closeWith(websocket::close_code::bad_payload, "not a control message");
        break;
      case StreamStatus::Failed:
        counters.refuse(Refusal::Internal);
        closeWith(websocket::close_code::internal_error, "the analysis failed");
        break;
    }
    // Reading goes on while closing: the close handshake's answer arrives through it.
    read();
  }

  // The session's events since the last count, into the worker's counters.
  void countEvents() {
    WorkerCounters& counters = worker_.counters();
    counters.speechStarted.add(static_cast<std::uint64_t>(session_->startedEvents() - startedCounted_));
    counters.speechEnded.add(static_cast<std::uint64_t>(session_->endedEvents() - endedCounted_));
    startedCounted_ = session_->startedEvents();
    endedCounted_ = session_->endedEvents();
  }

  void queue(std::vector<std::string>& lines, Clock::time_point arrival) {
    if (session_) countEvents();
    if (overflowed_) return;
    for (std::string& line : lines) {
      queuedBytes_ += line.size();
      outgoing_.push_back(Outgoing{std::move(line), arrival});
    }
    lines.clear();
    if (queuedBytes_ > worker_.context().options.maxQueuedBytes) return overflow();
    if (!writing_) writeNext();
  }

  // The client does not read its events: drop them, close with 1008, and cut the socket if the
  // close frame cannot get out either.
  void overflow() {
    overflowed_ = true;
    worker_.counters().refuse(Refusal::NotReading);
    while (outgoing_.size() > (writing_ ? 1u : 0u)) outgoing_.pop_back();
    queuedBytes_ = 0;
    closeWith(boost::beast::websocket::close_code::policy_error, "the client does not read its events");
    graceTimer_.expires_after(std::chrono::seconds(2));
    graceTimer_.async_wait([self = this->shared_from_this()](boost::beast::error_code ec) {
      if (!ec) {
        boost::beast::error_code ignored;
        boost::beast::get_lowest_layer(self->ws_).close(ignored);
      }
    });
  }

  void writeNext() {
    if (outgoing_.empty()) {
      if (closeCode_ && !closeSent_) sendClose();
      return;
    }
    writing_ = true;
    Outgoing& next = outgoing_.front();
    if (next.arrival != Clock::time_point{}) {
      worker_.counters().eventDelay(
          std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - next.arrival).count());
    }
    ws_.text(true);
    ws_.async_write(boost::asio::buffer(next.text),
                    [self = this->shared_from_this()](boost::beast::error_code ec, std::size_t) { self->written(ec); });
  }

  void written(boost::beast::error_code ec) {
    writing_ = false;
    if (!outgoing_.empty()) {
      queuedBytes_ -= std::min(queuedBytes_, outgoing_.front().text.size());
      outgoing_.pop_front();
    }
    if (ec) {
      outgoing_.clear();
      return;
    }
    writeNext();
  }

  void closeWith(boost::beast::websocket::close_code code, const char* reason) {
    if (closing_) return;
    closing_ = true;
    closeCode_ = code;
    closeReason_ = reason;
    if (!writing_ && outgoing_.empty()) sendClose();
  }

  void sendClose() {
    closeSent_ = true;
    ws_.async_close(boost::beast::websocket::close_reason(*closeCode_, closeReason_),
                    [self = this->shared_from_this()](boost::beast::error_code) { self->graceTimer_.cancel(); });
  }

  Worker& worker_;
  boost::beast::websocket::stream<Stream, false> ws_;
  std::unique_ptr<StreamSession> session_;
  boost::beast::flat_buffer buffer_;
  std::deque<Outgoing> outgoing_;
  std::size_t queuedBytes_ = 0;
  bool writing_ = false;
  bool closing_ = false;
  bool closeSent_ = false;
  bool overflowed_ = false;
  bool registered_ = false;
  bool counted_ = false;
  std::int64_t startedCounted_ = 0;
  std::int64_t endedCounted_ = 0;
  std::optional<boost::beast::websocket::close_code> closeCode_;
  const char* closeReason_ = "";
  Clock::time_point lastMessage_{};
  Timer graceTimer_;
};

}  // namespace kestrawl::server
