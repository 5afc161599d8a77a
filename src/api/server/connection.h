// What one API connection needs, shared by the listener's HTTP/1.1 loop and its HTTP/2 session.
//
// Internal to src/api/server: only server.cpp and h2_session.cpp include it, so nghttp2 and Beast's
// parser stay out of every other unit. Both protocols turn what they read into the same
// rest::Request (peer address from the TCP socket, Host, Origin, Content-Type, body or the reason
// it was refused) and answer through the same Router, so no handler knows which one carried it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "src/api/server/server.h"

namespace tallowmar::api::server::detail {

struct Context {
  std::shared_ptr<const rest::AppState> app;
  std::shared_ptr<const rest::Router> router;
  ServerConfig config;
  std::shared_ptr<ApiServer::Counters> counters;
};

// One of `peer`'s slots, for a connection or an HTTP/2 stream (`what`: "a connection"); an empty slot
// when the client's share or the bound in all is taken, which is logged with the figures.
rest::AddressSlots::Slot take_client_slot(const Context& ctx, const boost::asio::ip::address& peer,
                                          std::string_view what);

// A slot for one more event stream from `peer`, or the text of the 503 that refuses it.
inline std::variant<rest::EventStreamSlots::Slot, std::string> take_stream_slot(const Context& ctx,
                                                                               const boost::asio::ip::address& peer) {
  return ctx.counters->event_streams.acquire(peer.to_string(),
                                             {ctx.config.max_event_streams, ctx.config.max_event_streams_per_address});
}

// Splits a request target into the router's path and the query after '?'.
void set_target(rest::Request& req, std::string_view target);
// The request record of an HTTP/1.1 message as its parser left it, body aside (the caller moves it).
rest::Request to_request(const boost::beast::http::request<boost::beast::http::string_body>& msg,
                         const boost::asio::ip::address& peer);

// The client connection preface of HTTP/2 with prior knowledge (RFC 9113 §3.4).
inline constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Serves one HTTP/2 connection. `initial` holds the bytes read while sniffing (the preface and
// whatever followed it). Returns when the connection is closed and every handler it started has
// finished, so the connection's slot covers its work.
boost::asio::awaitable<void> serve_h2(boost::asio::ip::tcp::socket socket, std::string initial,
                                      boost::asio::ip::address peer, const Context& ctx);

}  // namespace tallowmar::api::server::detail
