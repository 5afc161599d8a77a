#include "src/api/server/server.h"

#include <spdlog/spdlog.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "src/api/server/connection.h"
#include "src/api/websocket/ws_handler.h"

namespace tallowmar::api::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace boost::asio::experimental::awaitable_operators;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
using detail::Context;

detail::ClientSlot detail::take_client_slot(const Context& ctx, const asio::ip::address& peer, std::string_view what,
                                           bool close_idle) {
  const auto& cfg = ctx.config;
  const std::string address = peer.to_string();
  auto taken = ctx.counters->connections.acquire(address, {cfg.max_connections, cfg.max_connections_per_address});
  if (auto* slot = std::get_if<rest::AddressSlots::Slot>(&taken)) return {std::move(*slot), {}};
  const auto& refused = std::get<rest::AddressSlots::Refusal>(taken);
  if (refused.per_address && close_idle)
    if (auto handed = ctx.counters->idle.take_oldest(address)) return {std::move(handed), {}};
  ClientSlot out;
  out.refusal = refused.per_address ? fmt::format("Too many connections and HTTP/2 streams from this address (max {})",
                                                  cfg.max_connections_per_address)
                                    : fmt::format("Too many connections and HTTP/2 streams (max {} in all)",
                                                  cfg.max_connections);
  auto& throttle = refused.per_address ? ctx.counters->refused_per_address : ctx.counters->refused_in_all;
  const std::uint64_t n = throttle.note();
  if (n == 0) return out;
  const std::string more = n > 1 ? fmt::format(" ({} more refused since the last such line)", n - 1) : "";
  if (refused.per_address)
    spdlog::warn("API refused {} from {}: it holds {} of the {} connections and HTTP/2 streams one client address "
                 "may hold ({} of {} held in all){}; answered 503{}",
                 what, address, refused.held_by_address, cfg.max_connections_per_address, refused.held,
                 cfg.max_connections, close_idle ? ", none of its connections idle" : "", more);
  else
    spdlog::warn("API refused {} from {}: all {} connections and HTTP/2 streams are held ({} by that address); "
                 "answered 503{}",
                 what, address, cfg.max_connections, refused.held_by_address, more);
  return out;
}

rest::Response detail::connection_refusal(const std::string& text) {
  auto res = rest::error_response(503, text);
  res.headers.emplace_back("Retry-After", "1");
  return res;
}

void detail::set_target(rest::Request& req, std::string_view target) {
  auto q = target.find('?');
  req.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) req.query = std::string(target.substr(q + 1));
}

rest::Request detail::to_request(const http::request<http::string_body>& msg, const asio::ip::address& peer) {
  rest::Request req;
  req.method = msg.method();
  detail::set_target(req, msg.target());
  req.content_type = std::string(msg[http::field::content_type]);
  req.host = std::string(msg[http::field::host]);
  req.origin = std::string(msg[http::field::origin]);
  req.peer = peer;
  return req;
}

namespace {

asio::awaitable<void> write_response(beast::tcp_stream& stream, rest::Response r, unsigned version,
                                     bool head, bool keep_alive) {
  http::response<http::string_body> res{static_cast<http::status>(r.status), version};
  if (!r.content_type.empty()) res.set(http::field::content_type, r.content_type);
  for (const auto& [k, v] : r.headers) res.set(k, v);
  res.body() = std::move(r.body);
  res.prepare_payload();
  if (head) res.body().clear();  // Content-Length stays that of the GET answer
  res.keep_alive(keep_alive);
  stream.expires_after(std::chrono::seconds(30));
  co_await http::async_write(stream, res, kTuple);
}

// Returns when the client closes (or sends anything: an event-stream client has nothing to say).
asio::awaitable<void> wait_for_disconnect(beast::tcp_stream& stream) {
  char byte;
  co_await stream.socket().async_read_some(asio::buffer(&byte, 1), kTuple);
}

asio::awaitable<void> pump_events(beast::tcp_stream& stream, rest::EventReceiver& rx) {
  for (;;) {
    auto item = co_await rx.recv();
    if (item.index() != 0) break;  // lagged or closed: the response ends, the client reconnects
    auto frame = rest::sse_frame(std::get<0>(item)->event);
    if (!frame) continue;
    auto [ec, n] = co_await asio::async_write(stream.socket(), http::make_chunk(asio::buffer(*frame)), kTuple);
    if (ec) co_return;
  }
  co_await asio::async_write(stream.socket(), http::make_chunk_last(), kTuple);
  stream.socket().cancel();  // ends wait_for_disconnect
}

asio::awaitable<void> serve_events(beast::tcp_stream& stream, const Context& ctx, unsigned version) {
  auto rx = ctx.app->broadcaster->subscribe();  // before the answer: nothing sent from now on is lost
  http::response<http::empty_body> res{http::status::ok, version};
  res.set(http::field::content_type, "text/event-stream");
  res.set(http::field::cache_control, "no-cache");
  res.chunked(true);
  res.keep_alive(false);
  http::response_serializer<http::empty_body> sr{res};
  stream.expires_never();
  auto [ec, n] = co_await http::async_write_header(stream, sr, kTuple);
  if (ec) co_return;
  try {
    co_await (pump_events(stream, rx) || wait_for_disconnect(stream));
  } catch (const boost::system::system_error&) {
  }
}

// After refusing a body we did not read, the client may still be sending it. Closing at once would
// reset the connection and could destroy our answer in the client's buffers, so read and discard
// for a bounded time and amount first.
asio::awaitable<void> drain(beast::tcp_stream& stream, std::chrono::seconds limit = std::chrono::seconds(5)) {
  constexpr std::size_t kMaxDrainBytes = 2 * rest::kBodyLimitBytes;
  std::vector<char> sink(64 * 1024);
  std::size_t total = 0;
  stream.expires_after(limit);
  while (total < kMaxDrainBytes) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), kTuple);
    if (ec) break;
    total += n;
  }
}

enum class Protocol { Http1, Http2, Neither };

// The first bytes decide: the HTTP/2 preface means HTTP/2 with prior knowledge, anything else is
// read as HTTP/1.1 (the bytes stay in `buffer` for its parser). A request line that is the
// preface's but not followed by the rest of it is neither. An `Upgrade: h2c` request is served as
// HTTP/1.1: that upgrade is deprecated (RFC 9113 §3.1) and the clients that speak h2c use prior
// knowledge.
asio::awaitable<Protocol> sniff(beast::tcp_stream& stream, beast::flat_buffer& buffer) {
  constexpr std::size_t kRequestLine = 16;  // "PRI * HTTP/2.0\r\n"
  const auto preface = detail::kH2Preface;
  for (;;) {
    auto data = buffer.data();
    std::string_view got(static_cast<const char*>(data.data()), data.size());
    std::size_t n = std::min(got.size(), preface.size());
    std::size_t same = 0;
    while (same < n && got[same] == preface[same]) ++same;
    if (same == preface.size()) co_return Protocol::Http2;
    if (same < n) co_return same >= kRequestLine ? Protocol::Neither : Protocol::Http1;
    auto [ec, k] = co_await stream.async_read_some(buffer.prepare(preface.size() - got.size()), kTuple);
    if (ec) co_return Protocol::Neither;
    buffer.commit(k);
  }
}

// A connection over a bound on connections: its first request is answered 503 (Retry-After,
// `Connection: close`) and nothing runs for it. These answers are bounded in turn, at once and in
// time; past that the socket closes unanswered.
asio::awaitable<void> refuse(tcp::socket socket, asio::ip::address peer, Context ctx, std::string text) {
  const auto& cfg = ctx.config;
  const std::string address = peer.to_string();
  auto taken = ctx.counters->refusals.acquire(address, {cfg.max_refusals, cfg.max_refusals_per_address});
  if (!std::holds_alternative<rest::AddressSlots::Slot>(taken)) {
    const auto& full = std::get<rest::AddressSlots::Refusal>(taken);
    if (const std::uint64_t n = ctx.counters->unanswered.note())
      spdlog::warn("API closed a connection from {} unanswered: {} refusals are being answered ({} of the {} one "
                   "client address may have, {} in all){}",
                   address, full.held, full.held_by_address, cfg.max_refusals_per_address, cfg.max_refusals,
                   n > 1 ? fmt::format(" ({} more since the last such line)", n - 1) : "");
    co_return;
  }
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  stream.expires_after(cfg.refusal_timeout);
  switch (co_await sniff(stream, buffer)) {
    case Protocol::Http2: {
      auto data = buffer.data();
      std::string initial(static_cast<const char*>(data.data()), data.size());
      co_await detail::serve_h2(stream.release_socket(), std::move(initial), peer, ctx, std::move(text));
      co_return;
    }
    case Protocol::Neither: co_return;
    case Protocol::Http1: break;
  }
  http::request_parser<http::empty_body> parser;  // the header only: a body is never read here
  auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kTuple);
  if (ec) co_return;
  const auto& msg = parser.get();
  co_await write_response(stream, detail::connection_refusal(text), msg.version(), msg.method() == http::verb::head,
                          /*keep_alive=*/false);
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  co_await drain(stream, cfg.refusal_timeout);
}

// Waits for the first byte of a kept-alive connection's next request with its slot left among the
// idle ones, where a newcomer of the same address at its share may take it. False when the wait timed
// out, the client left, or the slot was taken (the connection then closes).
asio::awaitable<bool> wait_for_request(beast::tcp_stream& stream, const beast::flat_buffer& buffer,
                                       const std::string& address, const Context& ctx,
                                       rest::AddressSlots::Slot& slot, std::chrono::seconds limit) {
  if (buffer.size() > 0) co_return true;  // a pipelined request is already here
  auto ex = stream.get_executor();
  auto wake = std::make_shared<asio::steady_timer>(ex, limit);
  const auto ticket = ctx.counters->idle.park(address, std::move(slot), [ex, weak = std::weak_ptr(wake)] {
    asio::post(ex, [weak] {
      if (auto t = weak.lock()) t->cancel();
    });
  });
  auto which = co_await (stream.socket().async_wait(tcp::socket::wait_read, kTuple) || wake->async_wait(kTuple));
  slot = ctx.counters->idle.unpark(address, ticket);
  co_return slot && which.index() == 0 && !std::get<0>(std::get<0>(which));
}

asio::awaitable<void> session(tcp::socket socket, Context ctx) {
  boost::system::error_code peer_ec;
  const auto peer = socket.remote_endpoint(peer_ec).address();
  if (peer_ec) co_return;
  const std::string address = peer.to_string();
  auto taken = detail::take_client_slot(ctx, peer, "a connection", /*close_idle=*/true);
  if (!taken.slot) {
    co_await refuse(std::move(socket), peer, ctx, std::move(taken.refusal));
    co_return;
  }
  auto slot = std::move(taken.slot);
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  // Not yet among the idle ones: a client that has just connected is about to use the connection,
  // and closing it now would leave that request unanswered.
  stream.expires_after(ctx.config.header_timeout);
  switch (co_await sniff(stream, buffer)) {
    case Protocol::Http2: {
      auto data = buffer.data();
      std::string initial(static_cast<const char*>(data.data()), data.size());
      co_await detail::serve_h2(stream.release_socket(), std::move(initial), peer, ctx);
      co_return;
    }
    case Protocol::Neither: co_return;
    case Protocol::Http1: break;
  }
  bool first = true;
  for (;;) {
    if (!first && !co_await wait_for_request(stream, buffer, address, ctx, slot, ctx.config.idle_timeout)) co_return;
    first = false;
    http::request_parser<http::string_body> parser;
    parser.body_limit(rest::kBodyLimitBytes);
    stream.expires_after(ctx.config.header_timeout);
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kTuple);
    bool body_ok = true;
    rest::Request req;
    // A Content-Length over the limit is refused as soon as the header is parsed.
    if (ec == http::error::body_limit) {
      body_ok = false;
      req.body_too_large = true;
    } else if (ec) {
      co_return;
    }
    stream.expires_after(ctx.config.body_timeout);
    if (body_ok && !parser.is_done()) {
      auto [bec, bn] = co_await http::async_read(stream, buffer, parser, kTuple);
      if (bec) {
        body_ok = false;
        req.body_too_large = bec == http::error::body_limit;
        if (!req.body_too_large) req.body_error = bec.message();
      }
    }
    const auto& msg = parser.get();
    {
      auto meta = detail::to_request(msg, peer);
      meta.body_too_large = req.body_too_large;
      meta.body_error = std::move(req.body_error);
      req = std::move(meta);
    }
    if (body_ok) req.body = std::move(parser.get().body());  // up to 2 MiB: moved, not copied
    const unsigned version = msg.version();
    const bool head = msg.method() == http::verb::head;

    auto match = ctx.router->match(req.method, req.path);
    if (match.route && match.route->kind != rest::RouteKind::Plain && body_ok) {
      if (match.route->kind == rest::RouteKind::WebSocket) {
        auto query = websocket::parse_ws_query(req.query);
        if (auto* err = std::get_if<std::string>(&query)) {
          co_await write_response(stream, rest::plain_response(400, *err), version, head, msg.keep_alive());
          if (!msg.keep_alive()) co_return;
          continue;
        }
        auto stream_slot = detail::take_stream_slot(ctx, peer);
        if (auto* refused = std::get_if<std::string>(&stream_slot)) {
          co_await write_response(stream, rest::error_response(503, *refused), version, head, false);
          co_return;
        }
        if (!beast::websocket::is_upgrade(msg)) {
          co_await write_response(stream, rest::plain_response(400, "Expected a WebSocket upgrade request"), version,
                                  head, false);
          co_return;
        }
        co_await websocket::ws_handler(std::move(stream), parser.release(), ctx.app->broadcaster,
                                       std::get<websocket::WsQuery>(std::move(query)));
        co_return;
      }
      auto stream_slot = detail::take_stream_slot(ctx, peer);
      if (auto* refused = std::get_if<std::string>(&stream_slot)) {
        co_await write_response(stream, rest::error_response(503, *refused), version, head, false);
        co_return;
      }
      co_await serve_events(stream, ctx, version);
      co_return;
    }
    rest::Response res;
    if (match.response) {
      res = std::move(*match.response);
    } else {
      res = co_await rest::run_route(*match.route, *ctx.app, std::move(req), std::move(match.params));
    }
    const bool keep_alive = msg.keep_alive() && body_ok;
    co_await write_response(stream, std::move(res), version, head, keep_alive);
    if (!keep_alive) {
      boost::system::error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      if (!body_ok) co_await drain(stream);
      co_return;
    }
  }
}

}  // namespace

ApiServer::ApiServer(asio::io_context& io, std::shared_ptr<const rest::AppState> app, rest::Router router,
                     ServerConfig config)
    : io_(io),
      acceptor_(io),
      app_(std::move(app)),
      router_(std::make_shared<const rest::Router>(std::move(router))),
      config_(config) {}

base::Result<std::shared_ptr<ApiServer>> ApiServer::start(asio::io_context& io, std::shared_ptr<const rest::AppState> app,
                                                          rest::Router router, ServerConfig config) {
  std::shared_ptr<ApiServer> s(new ApiServer(io, std::move(app), std::move(router), config));
  boost::system::error_code ec;
  s->acceptor_.open(config.endpoint.protocol(), ec);
  if (!ec) s->acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) s->acceptor_.bind(config.endpoint, ec);
  if (!ec) s->acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    return base::Error{"cannot listen on " + config.endpoint.address().to_string() + ":" +
                       std::to_string(config.endpoint.port()) + ": " + ec.message()};
  s->local_ = s->acceptor_.local_endpoint();
  asio::co_spawn(io, s->accept_loop(), asio::detached);
  return s;
}

void ApiServer::stop() {
  asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
    boost::system::error_code ignored;
    self->acceptor_.close(ignored);
  });
}

asio::awaitable<void> ApiServer::accept_loop() {
  auto self = shared_from_this();
  Context ctx{app_, router_, config_, counters_};
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(asio::make_strand(io_), kTuple);
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
    if (ec) {
      // A failed accept (out of descriptors) must not end the listener, nor spin on the error.
      asio::steady_timer pause(io_, std::chrono::milliseconds(50));
      co_await pause.async_wait(kTuple);
      continue;
    }
    auto ex = socket.get_executor();
    asio::co_spawn(ex, session(std::move(socket), ctx), asio::detached);
  }
}

}  // namespace tallowmar::api::server
