// HTTP/2 (cleartext, prior knowledge) on the API port, on libnghttp2.
//
// One coroutine reads and feeds nghttp2, one writes what nghttp2 has to send, one ticks once a
// second for the time-outs and frame budgets; all of them, the handlers and the event pumps run on
// the connection's strand, so the session is never touched from two threads.
//
// Outside load is bounded per client and per connection:
// - each stream takes one of its client address's connection slots (the listener's per-address
//   share) while it is open or its handler runs: past the share it is answered 503 and runs nothing,
//   so many streams on few connections hold no more than as many connections would;
// - at most kMaxConcurrentStreams open streams, fewer when the share less this connection's own
//   slot is smaller (SETTINGS_MAX_CONCURRENT_STREAMS, enforced by nghttp2: only a client spreading
//   its streams over several connections meets the 503), and no new stream while
//   kMaxConcurrentStreams handlers still run, counting handlers of streams the client reset:
//   resetting a stream does not cancel the work it started (rapid reset);
// - a header list of kMaxHeaderListBytes (431 past it); HPACK tables of 4096 bytes both ways;
//   at most 8 CONTINUATION frames per header block (nghttp2);
// - frames that carry no request (RST_STREAM, SETTINGS, PING, PRIORITY, empty DATA) at
//   kMaxControlFramesPerSecond, behind that nghttp2's own reset token bucket, and at most 1000
//   unread ACKs: past any of these the connection gets GOAWAY;
// - request bodies count against the body limit as their DATA arrives (413 at once, the rest
//   discarded up to another body's worth, then RST_STREAM NO_ERROR), and the connection's receive window is given back only when a handler is done with
//   its body, so a connection never holds more than about two bodies' worth of unprocessed bytes;
// - an event stream buffers at most kEventBufferBytes; beyond that the events wait in the bus,
//   which ends the stream when the reader falls 4096 events behind;
// - a request not complete within the header and body time-outs is reset, a response that makes
//   no progress for kStallTimeout (a reader that never opens its window) is reset, a write that
//   does not finish in kStallTimeout closes the connection, and a connection without streams is
//   closed after the idle time-out (the header time-out before its first request).
// A protocol error ends only its own connection.
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/verb.hpp>
#include <charconv>
#include <chrono>
#include <map>
#include <optional>
#include <vector>

#include "src/api/server/connection.h"
#include "src/api/websocket/ws_handler.h"

namespace tallowmar::api::server::detail {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace boost::asio::experimental::awaitable_operators;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr std::uint32_t kMaxConcurrentStreams = 100;
constexpr std::size_t kMaxHeaderListBytes = 16 * 1024;
constexpr std::uint32_t kHpackTableBytes = 4096;
constexpr std::int32_t kStreamWindowBytes = 256 * 1024;
// Two whole bodies (each one byte past the limit, so that the limit can be seen) and some slack.
constexpr std::int32_t kConnectionWindowBytes = 2 * static_cast<std::int32_t>(rest::kBodyLimitBytes) + 64 * 1024;
constexpr std::size_t kEventBufferBytes = 64 * 1024;
constexpr std::size_t kMaxControlFramesPerSecond = 200;
constexpr std::size_t kWriteBatchBytes = 64 * 1024;
constexpr auto kStallTimeout = std::chrono::seconds(30);

struct Stream {
  explicit Stream(asio::any_io_executor ex, std::int32_t stream_id) : id(stream_id), signal(ex) {
    signal.expires_at(Clock::time_point::max());
  }
  std::int32_t id;
  rest::Request req;
  std::string method, target, authority, host;
  std::size_t header_bytes = 0;
  bool headers_too_large = false;
  rest::AddressSlots::Slot share;  // of the client's connection slots; empty: refused, answered 503
  std::string refusal;             // that 503's text
  std::size_t held = 0;  // body bytes whose connection window is not yet given back
  bool remote_done = false, dispatched = false, closed = false;
  bool answer_sent = false, reset_sent = false;
  std::size_t discarded = 0;  // body bytes read after the request was refused
  Clock::time_point opened = Clock::now(), progress{};
  // The answer: the body still to send; for an event stream the frames not yet sent.
  bool answered = false, event_stream = false, events_done = false, waiting_drain = false;
  std::string out;
  std::size_t out_off = 0;
  rest::EventStreamSlots::Slot slot;
  asio::steady_timer signal;  // wakes the event pump when its buffer has drained
  asio::cancellation_signal stop_pump;
};

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, asio::ip::address peer, const Context& ctx, std::string refusal)
      : socket_(std::move(socket)),
        peer_(std::move(peer)),
        ctx_(ctx),
        refusal_(std::move(refusal)),
        wake_(socket_.get_executor()),
        tick_(socket_.get_executor()),
        handlers_done_(socket_.get_executor()) {
    wake_.expires_at(Clock::time_point::max());
    handlers_done_.expires_at(Clock::time_point::max());
  }
  ~Connection() {
    if (session_) nghttp2_session_del(session_);
  }

  asio::awaitable<void> run(std::string initial) {
    if (!open()) co_return;
    co_await (read_loop(std::move(initial)) && write_loop() && tick_loop());
    co_await linger();
    for (auto& [id, s] : streams_) close_stream(*s);
    streams_.clear();
    while (running_handlers_ > 0) co_await handlers_done_.async_wait(kTuple);
  }

 private:
  static Connection& self(void* user_data) { return *static_cast<Connection*>(user_data); }
  Stream* stream_of(std::int32_t id) {
    return static_cast<Stream*>(nghttp2_session_get_stream_user_data(session_, id));
  }

  bool open() {
    nghttp2_session_callbacks* cbs = nullptr;
    if (nghttp2_session_callbacks_new(&cbs) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &Connection::on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &Connection::on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Connection::on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Connection::on_data_chunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Connection::on_stream_close);
    nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &Connection::on_frame_send);
    nghttp2_option* opt = nullptr;
    if (nghttp2_option_new(&opt) != 0) {
      nghttp2_session_callbacks_del(cbs);
      return false;
    }
    nghttp2_option_set_no_auto_window_update(opt, 1);
    nghttp2_option_set_no_closed_streams(opt, 1);
    nghttp2_option_set_max_deflate_dynamic_table_size(opt, kHpackTableBytes);
    nghttp2_option_set_max_outbound_ack(opt, 1000);
    nghttp2_option_set_max_settings(opt, 32);
    nghttp2_option_set_max_continuations(opt, 8);
    nghttp2_option_set_stream_reset_rate_limit(opt, 1000, 33);
    int rv = nghttp2_session_server_new2(&session_, cbs, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) {
      session_ = nullptr;
      return false;
    }
    // No more streams than the client's share holds beside this connection's own slot, so a
    // client that opens all it is offered is not answered 503 past its share.
    // A connection over a bound is offered one stream, for its 503.
    const std::size_t share = refusal_.empty() ? ctx_.config.max_connections_per_address : 2;
    const auto offered = static_cast<std::uint32_t>(
        std::clamp<std::size_t>(share > 0 ? share - 1 : 0, 1, kMaxConcurrentStreams));
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, offered},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kStreamWindowBytes)},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(kMaxHeaderListBytes)},
        {NGHTTP2_SETTINGS_HEADER_TABLE_SIZE, kHpackTableBytes},
        {NGHTTP2_SETTINGS_NO_RFC7540_PRIORITIES, 1},
    };
    if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0) return false;
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindowBytes);
    return true;
  }

  // ---- the three loops ----

  asio::awaitable<void> read_loop(std::string initial) {
    bool ok = feed(initial.data(), initial.size());
    std::array<char, 16 * 1024> buf;
    while (ok && !closing_) {
      auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf), kTuple);
      if (ec) break;
      ok = feed(buf.data(), n);
    }
    // Let the writer send what nghttp2 still has (a GOAWAY), then stop.
    closing_ = true;
    kick();
    tick_.cancel();
  }

  bool feed(const char* data, std::size_t n) {
    auto rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(data), n);
    kick();
    return rv >= 0 && (nghttp2_session_want_read(session_) || nghttp2_session_want_write(session_));
  }

  asio::awaitable<void> write_loop() {
    std::string out;
    for (;;) {
      out.clear();
      while (out.size() < kWriteBatchBytes) {
        const std::uint8_t* data = nullptr;
        auto n = nghttp2_session_mem_send(session_, &data);
        if (n < 0) {
          shutdown();
          co_return;
        }
        if (n == 0) break;
        out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      }
      if (!out.empty()) {
        write_started_ = Clock::now();
        auto [ec, k] = co_await asio::async_write(socket_, asio::buffer(out), kTuple);
        write_started_.reset();
        if (ec) {
          shutdown();
          co_return;
        }
        continue;
      }
      if (closing_ || (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_))) {
        shutdown();
        co_return;
      }
      co_await wake_.async_wait(kTuple);
    }
  }

  asio::awaitable<void> tick_loop() {
    while (!closing_) {
      tick_.expires_after(std::chrono::seconds(1));
      co_await tick_.async_wait(kTuple);
      if (closing_) co_return;
      control_frames_ = 0;
      const auto now = Clock::now();
      if (write_started_ && now - *write_started_ > kStallTimeout) {
        shutdown();
        co_return;
      }
      const auto idle_limit = !refusal_.empty() ? ctx_.config.refusal_timeout
                              : served_         ? ctx_.config.idle_timeout
                                                : ctx_.config.header_timeout;
      if (streams_.empty() && running_handlers_ == 0 && now - last_activity_ > idle_limit) {
        if (goaway_sent_) {  // the client did not close after our GOAWAY
          shutdown();
          co_return;
        }
        goaway_sent_ = true;
        last_activity_ = now;
        nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
      }
      const auto request_limit = ctx_.config.header_timeout + ctx_.config.body_timeout;
      for (auto& [id, s] : streams_) {
        const bool slow_request = !s->dispatched && now - s->opened > request_limit;
        const bool stalled_answer = s->answered && !s->event_stream && now - s->progress > kStallTimeout;
        if (slow_request || stalled_answer) nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
      }
      kick();
    }
  }

  void kick() { wake_.cancel(); }

  void shutdown() {
    closing_ = true;
    boost::system::error_code ignored;
    socket_.cancel(ignored);
    tick_.cancel();
    wake_.cancel();
  }

  // Closing with unread bytes in the socket would reset the connection and could destroy our last
  // frames (a GOAWAY) in the client's buffers, so read and discard for a bounded time and amount
  // after sending our end.
  asio::awaitable<void> linger() {
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) co_return;
    asio::steady_timer limit(socket_.get_executor(), std::chrono::seconds(2));
    co_await (discard() || limit.async_wait(kTuple));
  }
  asio::awaitable<void> discard() {
    std::array<char, 16 * 1024> sink;
    for (std::size_t total = 0; total < 1024 * 1024;) {
      auto [ec, n] = co_await socket_.async_read_some(asio::buffer(sink), kTuple);
      if (ec) co_return;
      total += n;
    }
  }

  void close_stream(Stream& s) {
    if (s.closed) return;
    s.closed = true;
    s.signal.cancel();
    if (s.event_stream) s.stop_pump.emit(asio::cancellation_type::terminal);
    if (!s.dispatched) give_back(s);
  }

  // Returns the connection window a stream's body held.
  void give_back(Stream& s) {
    if (s.held == 0) return;
    nghttp2_session_consume_connection(session_, s.held);
    s.held = 0;
    kick();
  }

  void calm_down() {
    nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM);
    kick();
  }

  // ---- nghttp2 callbacks ----

  static int on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
    auto& c = self(user_data);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    if (c.running_handlers_ >= kMaxConcurrentStreams) {
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_REFUSED_STREAM);
      return 0;
    }
    auto s = std::make_shared<Stream>(c.socket_.get_executor(), frame->hd.stream_id);
    if (c.refusal_.empty()) {
      auto taken = take_client_slot(c.ctx_, c.peer_, "an HTTP/2 stream");
      s->share = std::move(taken.slot);
      s->refusal = std::move(taken.refusal);
    } else {
      s->refusal = c.refusal_;
    }
    nghttp2_session_set_stream_user_data(session, frame->hd.stream_id, s.get());
    c.streams_[frame->hd.stream_id] = std::move(s);
    c.last_activity_ = Clock::now();
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user_data) {
    auto& c = self(user_data);
    Stream* s = c.stream_of(frame->hd.stream_id);
    if (!s || s->dispatched || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;  // trailers are ignored
    s->header_bytes += namelen + valuelen + 32;  // the RFC's accounting of a header list
    if (s->header_bytes > kMaxHeaderListBytes) s->headers_too_large = true;
    if (s->headers_too_large) return 0;
    const std::string_view n(reinterpret_cast<const char*>(name), namelen);
    const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    // Names arrive in lower case (nghttp2 refuses others). The first of a repeated header counts,
    // as with the HTTP/1.1 reader.
    auto first = [&](std::string& field) {
      if (field.empty()) field = std::string(v);
    };
    if (n == ":method") first(s->method);
    else if (n == ":path") first(s->target);
    else if (n == ":authority") first(s->authority);
    else if (n == "host") first(s->host);
    else if (n == "content-type") first(s->req.content_type);
    else if (n == "origin") first(s->req.origin);
    else if (n == "content-length") {
      std::uint64_t len = 0;
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), len);
      if (ec == std::errc{} && len > rest::kBodyLimitBytes) s->req.body_too_large = true;
    }
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    auto& c = self(user_data);
    const bool end_stream = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
    switch (frame->hd.type) {
      case NGHTTP2_SETTINGS:
      case NGHTTP2_PING:
        if (!(frame->hd.flags & NGHTTP2_FLAG_ACK)) c.count_control_frame();
        break;
      case NGHTTP2_PRIORITY:
      case NGHTTP2_RST_STREAM:
        c.count_control_frame();
        break;
      case NGHTTP2_DATA:
        if (frame->hd.length == 0 && !end_stream) c.count_control_frame();
        break;
      default: break;
    }
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    Stream* s = c.stream_of(frame->hd.stream_id);
    if (!s) return 0;
    if (end_stream) s->remote_done = true;
    // A request is answered once it is complete, or at once when it is already refused.
    const bool refused = s->headers_too_large || s->req.body_too_large || !s->share;
    if (!s->dispatched && (end_stream || refused)) c.dispatch(c.streams_.at(s->id));
    return 0;
  }

  void count_control_frame() {
    if (++control_frames_ > kMaxControlFramesPerSecond) calm_down();
  }

  static int on_data_chunk(nghttp2_session* session, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                           std::size_t len, void* user_data) {
    auto& c = self(user_data);
    // The stream's own window is always given back: the connection window is the budget.
    nghttp2_session_consume_stream(session, stream_id, len);
    Stream* s = c.stream_of(stream_id);
    if (!s || s->dispatched || s->req.body_too_large || !s->share) {
      nghttp2_session_consume_connection(session, len);
      // Answered before the client finished sending (a refused body): the rest is read and
      // discarded, as much again as the body limit, since some clients (curl 7.88) take an early
      // RST_STREAM as a failure; past that the client is asked to stop, without error.
      if (s && (s->discarded += len) > 2 * rest::kBodyLimitBytes && s->answer_sent && !s->reset_sent) {
        s->reset_sent = true;
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_NO_ERROR);
      }
      return 0;
    }
    if (s->req.body.size() + len > rest::kBodyLimitBytes) {
      s->req.body_too_large = true;
      s->req.body = std::string();
      c.give_back(*s);
      nghttp2_session_consume_connection(session, len);
      return 0;  // on_frame_recv answers it
    }
    s->req.body.append(reinterpret_cast<const char*>(data), len);
    s->held += len;
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user_data) {
    auto& c = self(user_data);
    auto it = c.streams_.find(stream_id);
    if (it == c.streams_.end()) return 0;
    c.close_stream(*it->second);
    c.streams_.erase(it);
    c.last_activity_ = Clock::now();
    return 0;
  }

  static int on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
    auto& c = self(user_data);
    if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
        !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM))
      return 0;
    Stream* s = c.stream_of(frame->hd.stream_id);
    if (s) s->answer_sent = true;
    return 0;
  }

  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length, std::uint32_t* flags,
                           nghttp2_data_source* source, void*) {
    auto& s = *static_cast<Stream*>(source->ptr);
    const std::size_t n = std::min(length, s.out.size() - s.out_off);
    std::copy_n(s.out.data() + s.out_off, n, buf);
    s.out_off += n;
    if (n > 0) s.progress = Clock::now();
    if (s.out_off == s.out.size()) {
      if (!s.event_stream || s.events_done) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
      } else {
        s.out.clear();
        s.out_off = 0;
        if (s.waiting_drain) s.signal.cancel();
        if (n == 0) return NGHTTP2_ERR_DEFERRED;
      }
    }
    return static_cast<ssize_t>(n);
  }

  // ---- requests and answers ----

  void dispatch(const std::shared_ptr<Stream>& s) {
    s->dispatched = true;
    served_ = true;
    if (!s->share) {
      answer(*s, connection_refusal(s->refusal), s->method == "HEAD");
      // A connection over a bound serves this one answer; the stream it names still completes.
      if (!refusal_.empty()) nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_NO_ERROR, nullptr, 0);
      return;
    }
    if (s->headers_too_large) {
      answer(*s, rest::plain_response(431, "Request header fields too large (max " + std::to_string(kMaxHeaderListBytes) +
                                               " bytes)"),
             false);
      return;
    }
    rest::Request& req = s->req;
    req.method = http::string_to_verb(s->method);
    set_target(req, s->target);
    req.host = s->authority.empty() ? s->host : s->authority;  // :authority stands for Host (RFC 9113 §8.3.1)
    req.peer = peer_;
    const bool head = req.method == http::verb::head;
    const bool body_ok = !req.body_too_large;
    auto match = ctx_.router->match(req.method, req.path);
    if (match.route && match.route->kind != rest::RouteKind::Plain && body_ok) {
      if (match.route->kind == rest::RouteKind::WebSocket) {
        auto query = websocket::parse_ws_query(req.query);
        if (auto* err = std::get_if<std::string>(&query)) {
          answer(*s, rest::plain_response(400, *err), head);
        } else {
          // An HTTP/2 stream cannot be upgraded, and extended CONNECT (RFC 8441) is not offered.
          answer(*s, rest::plain_response(400, "WebSocket upgrade is not possible over HTTP/2: connect with HTTP/1.1"),
                 head);
        }
        give_back(*s);
        return;
      }
      start_events(s, head);
      give_back(*s);
      return;
    }
    if (match.response) {
      answer(*s, std::move(*match.response), head);
      give_back(*s);
      return;
    }
    ++running_handlers_;
    asio::co_spawn(socket_.get_executor(),
                   run_handler(shared_from_this(), s, match.route, std::move(req), std::move(match.params), head),
                   asio::detached);
  }

  static asio::awaitable<void> run_handler(std::shared_ptr<Connection> c, std::shared_ptr<Stream> s,
                                           const rest::Route* route, rest::Request req, rest::Params params, bool head) {
    auto res = co_await rest::run_route(*route, *c->ctx_.app, std::move(req), std::move(params));
    c->give_back(*s);  // the handler is done with the body
    if (!s->closed && !c->closing_) c->answer(*s, std::move(res), head);
    if (--c->running_handlers_ == 0) c->handlers_done_.cancel();
  }

  void answer(Stream& s, rest::Response r, bool head) {
    std::vector<std::pair<std::string, std::string>> fields;
    fields.emplace_back(":status", std::to_string(r.status));
    if (!r.content_type.empty()) fields.emplace_back("content-type", r.content_type);
    for (auto& [k, v] : r.headers) fields.emplace_back(lower(k), v);
    fields.emplace_back("content-length", std::to_string(r.body.size()));  // HEAD: the GET answer's length
    s.out = head ? std::string() : std::move(r.body);
    s.out_off = 0;
    submit(s, fields);
  }

  void start_events(const std::shared_ptr<Stream>& s, bool head) {
    auto slot = take_stream_slot(ctx_, peer_);
    if (auto* refused = std::get_if<std::string>(&slot)) {
      answer(*s, rest::error_response(503, *refused), head);
      return;
    }
    s->slot = std::get<rest::EventStreamSlots::Slot>(std::move(slot));
    s->event_stream = true;
    auto rx = ctx_.app->broadcaster->subscribe();  // before the answer: nothing sent from now on is lost
    submit(*s, {{":status", "200"}, {"content-type", "text/event-stream"}, {"cache-control", "no-cache"}});
    asio::co_spawn(socket_.get_executor(), pump_events(shared_from_this(), s, std::move(rx)),
                   asio::bind_cancellation_slot(s->stop_pump.slot(), asio::detached));
  }

  void submit(Stream& s, const std::vector<std::pair<std::string, std::string>>& fields) {
    std::vector<nghttp2_nv> nva;
    nva.reserve(fields.size());
    for (const auto& [k, v] : fields)
      nva.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(k.data())),
                     reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())), k.size(), v.size(),
                     NGHTTP2_NV_FLAG_NONE});
    nghttp2_data_provider provider{};
    provider.source.ptr = &s;
    provider.read_callback = &Connection::read_body;
    const bool has_body = s.event_stream || !s.out.empty();
    s.answered = true;
    s.progress = Clock::now();
    nghttp2_submit_response(session_, s.id, nva.data(), nva.size(), has_body ? &provider : nullptr);
    kick();
  }

  static asio::awaitable<void> pump_events(std::shared_ptr<Connection> c, std::shared_ptr<Stream> s,
                                           rest::EventReceiver rx) {
    while (!s->closed && !c->closing_) {
      if (s->out.size() - s->out_off >= kEventBufferBytes) {
        s->waiting_drain = true;
        co_await s->signal.async_wait(kTuple);
        s->waiting_drain = false;
        continue;
      }
      // Only the stream's close interrupts this wait (through the cancellation slot the pump was
      // started with): racing it against another wakeup could drop the lag report it returns.
      std::optional<async::BroadcastItem<rest::BusItem>> item;
      try {
        item = co_await rx.recv();
      } catch (const boost::system::system_error&) {
        break;
      }
      if (item->index() != 0) break;  // lagged or closed: the response ends, the client reconnects
      auto frame = rest::sse_frame(std::get<0>(*item)->event);
      if (!frame) continue;
      s->out += *frame;
      nghttp2_session_resume_data(c->session_, s->id);
      c->kick();
    }
    if (s->closed || c->closing_) co_return;
    s->events_done = true;
    nghttp2_session_resume_data(c->session_, s->id);
    c->kick();
  }

  tcp::socket socket_;
  asio::ip::address peer_;
  Context ctx_;  // a copy: event pumps may resume after the listener's coroutine is gone
  std::string refusal_;  // not empty: the connection is over a bound, and each stream gets this 503
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::shared_ptr<Stream>> streams_;
  asio::steady_timer wake_, tick_, handlers_done_;
  std::size_t running_handlers_ = 0, control_frames_ = 0;
  bool closing_ = false, served_ = false, goaway_sent_ = false;
  Clock::time_point last_activity_ = Clock::now();
  std::optional<Clock::time_point> write_started_;
};

}  // namespace

asio::awaitable<void> serve_h2(tcp::socket socket, std::string initial, asio::ip::address peer, const Context& ctx,
                               std::string refusal) {
  auto c = std::make_shared<Connection>(std::move(socket), std::move(peer), ctx, std::move(refusal));
  co_await c->run(std::move(initial));
}

}  // namespace tallowmar::api::server::detail
