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

// One of `peer`'s slots, for a connection or an HTTP/2 stream (`what`: "a connection"). With
// `close_idle`, a client at its share gets the slot of its own oldest idle kept-alive connection,
// which closes. No slot when the client's share or the bound in all is taken, which is logged with
// the figures; `refusal` is then the text of the 503 that answers it.
struct ClientSlot {
  rest::AddressSlots::Slot slot;
  std::string refusal;
};
ClientSlot take_client_slot(const Context& ctx, const boost::asio::ip::address& peer, std::string_view what,
                            bool close_idle = false);
// The 503 that answers a request refused at a bound on connections: `Retry-After`, and never a reset.
rest::Response connection_refusal(const std::string& text);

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
// finished, so the connection's slot covers its work. A connection over a bound (`refusal` not
// empty) runs no handler: its stream is answered 503 with that text, then it gets GOAWAY.
boost::asio::awaitable<void> serve_h2(boost::asio::ip::tcp::socket socket, std::string initial,
                                      boost::asio::ip::address peer, const Context& ctx, std::string refusal = {});

}  // namespace tallowmar::api::server::detail
