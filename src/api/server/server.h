// The API listener: HTTP/1.1 on Beast, on the agent's one io_context.
//
// Each connection runs as one coroutine on its own strand. Outside load is bounded: a cap on open
// connections per client address and in all, which an HTTP/2 client's streams count against too,
// a timeout for reading a request's header and one for its body (against slow-header clients), a
// cap on event-stream subscribers (WebSocket and server-sent together), and Beast's header limit.
// A client at its share of connections makes room by closing its own oldest idle kept-alive
// connection; when none of its connections is idle, or the bound in all is reached, the new
// connection's first request is answered 503 with Retry-After and `Connection: close` (an HTTP/2
// stream likewise), so that a client never sees a refusal it cannot tell from a crash. Those
// answers are bounded in turn (how many at once, per address and in all, and for how long each
// may take); only past that bound is a connection closed unanswered. The refusals are logged with
// their figures, at most once per 10 s for each bound. The peer address a handler sees is the TCP
// peer's, never a forwarding header.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>

#include "libs/base/result.h"
#include "libs/base/throttle.h"
#include "src/api/rest/app_state.h"
#include "src/api/server/idle_connections.h"

namespace tallowmar::api::server {

struct ServerConfig {
  // All IPv4 interfaces by default; IPv4 only, so local callers stay 127.x (a dual-stack socket
  // would show them as ::ffff:127.x, which is not loopback).
  boost::asio::ip::tcp::endpoint endpoint{boost::asio::ip::address_v4::any(), 8080};
  // Connections in all, and per client address; an HTTP/2 stream takes one more of its client's.
  // A client's share is a quarter of the whole: room for an ordinary client's connection pool, and
  // one address at its share still leaves three quarters to others.
  std::size_t max_connections = 1024;
  std::size_t max_connections_per_address = 256;
  // Connections over those bounds that are being answered 503, at once, in all and per address,
  // and the time each has to send its request before it is closed unanswered.
  std::size_t max_refusals = 256;
  std::size_t max_refusals_per_address = 64;
  std::chrono::seconds refusal_timeout{2};
  std::size_t max_event_streams = rest::kMaxEventStreams;
  std::size_t max_event_streams_per_address = rest::kMaxEventStreamsPerAddress;
  std::chrono::seconds header_timeout{10};
  std::chrono::seconds body_timeout{30};
  std::chrono::seconds idle_timeout{60};  // between requests on a kept-alive connection
};

class ApiServer : public std::enable_shared_from_this<ApiServer> {
 public:
  // Binds and starts accepting. Fails when the address cannot be bound.
  static base::Result<std::shared_ptr<ApiServer>> start(boost::asio::io_context& io,
                                                        std::shared_ptr<const rest::AppState> app, rest::Router router,
                                                        ServerConfig config = {});
  boost::asio::ip::tcp::endpoint local_endpoint() const { return local_; }
  // Stops accepting; open connections end on their own (or when the io_context stops).
  void stop();

  struct Counters {
    rest::AddressSlots connections;  // and HTTP/2 streams
    rest::AddressSlots refusals;     // connections over a bound, being answered 503
    IdleConnections idle;            // kept-alive HTTP/1.1 connections between requests
    rest::EventStreamSlots event_streams;
    base::Throttle refused_per_address{std::chrono::seconds(10)}, refused_in_all{std::chrono::seconds(10)};
    base::Throttle unanswered{std::chrono::seconds(10)};
  };

 private:
  ApiServer(boost::asio::io_context& io, std::shared_ptr<const rest::AppState> app, rest::Router router,
            ServerConfig config);
  boost::asio::awaitable<void> accept_loop();

  boost::asio::io_context& io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::ip::tcp::endpoint local_;
  std::shared_ptr<const rest::AppState> app_;
  std::shared_ptr<const rest::Router> router_;
  ServerConfig config_;
  std::shared_ptr<Counters> counters_ = std::make_shared<Counters>();
};

}  // namespace tallowmar::api::server
