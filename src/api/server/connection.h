// What one API connection needs, shared by the listener's HTTP/1.1 loop and its HTTP/2 session.
//
// Internal to src/api/server: only server.cpp and h2_session.cpp include it, so nghttp2 and Beast's
// parser stay out of every other unit. Both protocols turn what they read into the same
// rest::Request (peer address from the TCP socket, Host, Origin, Content-Type, body or the reason
// it was refused) and answer through the same Router, so no handler knows which one carried it.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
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

// Holds one slot of a capped counter for as long as it lives.
class Slot {
 public:
  Slot(std::atomic<std::size_t>& n, std::size_t cap) : n_(&n) {
    if (n.fetch_add(1) >= cap) {
      n.fetch_sub(1);
      n_ = nullptr;
    }
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  ~Slot() {
    if (n_) n_->fetch_sub(1);
  }
  explicit operator bool() const { return n_ != nullptr; }

 private:
  std::atomic<std::size_t>* n_;
};

// A slot for one more event stream from `peer`, or the text of the 503 that refuses it.
inline std::variant<rest::EventStreamSlots::Slot, std::string> take_stream_slot(const Context& ctx,
                                                                               const boost::asio::ip::address& peer) {
  return ctx.counters->event_streams.acquire(peer.to_string(),
                                             {ctx.config.max_event_streams, ctx.config.max_event_streams_per_address});
}

// Splits a request target into the router's path and the query after '?'.
void set_target(rest::Request& req, std::string_view target);

// The client connection preface of HTTP/2 with prior knowledge (RFC 9113 §3.4).
inline constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Serves one HTTP/2 connection. `initial` holds the bytes read while sniffing (the preface and
// whatever followed it). Returns when the connection is closed and every handler it started has
// finished, so the connection's slot covers its work.
boost::asio::awaitable<void> serve_h2(boost::asio::ip::tcp::socket socket, std::string initial,
                                      boost::asio::ip::address peer, const Context& ctx);

}  // namespace tallowmar::api::server::detail
