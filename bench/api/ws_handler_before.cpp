// The /ws handler as it was before its writes were batched (commit 2845dfa), kept so that the
// benchmark runs old and new side by side. Not part of the agent.
#include "src/api/websocket/ws_handler.h"

#include <spdlog/spdlog.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

namespace tallowmar::api::websocket::before {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = boost::beast::websocket;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// The label goes into a log line; control characters from the query must not forge log lines.
std::string log_safe(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

using Ws = ws::stream<beast::tcp_stream>;

asio::awaitable<void> read_and_discard(Ws& socket) {
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await socket.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    buffer.consume(buffer.size());
  }
}

asio::awaitable<void> forward(Ws& socket, rest::EventReceiver& rx, const std::optional<std::string>& filter) {
  for (;;) {
    auto item = co_await rx.recv();
    if (auto* lag = std::get_if<async::Lagged>(&item)) {
      auto reason = "event stream lagged: " + std::to_string(lag->missed) + " events missed, reconnect";
      co_await socket.async_close(ws::close_reason(ws::close_code::try_again_later, reason),
                                  asio::as_tuple(asio::use_awaitable));
      co_return;
    }
    if (std::holds_alternative<async::Closed>(item)) {
      co_await socket.async_close(ws::close_reason(ws::close_code::going_away, "event bus closed"),
                                  asio::as_tuple(asio::use_awaitable));
      co_return;
    }
    const auto& event = std::get<0>(item);
    if (!passes_filter(filter, event->event)) continue;
    auto [ec, n] = co_await socket.async_write(asio::buffer(event->json), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

}  // namespace

asio::awaitable<void> ws_handler(beast::tcp_stream stream, beast::http::request<beast::http::string_body> req,
                                 rest::BroadcasterHandle broadcaster, WsQuery query) {
  stream.expires_never();  // the websocket layer runs its own handshake timeout
  Ws socket(std::move(stream));
  socket.set_option(ws::stream_base::timeout::suggested(beast::role_type::server));
  socket.read_message_max(kMaxClientMessageBytes);
  socket.text(true);
  // Beast answers an invalid handshake itself with a client error.
  auto [ec] = co_await socket.async_accept(req, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;

  auto rx = broadcaster->subscribe();  // after the upgrade: earlier events are not this client's
  const std::string label = query.wallet_id ? log_safe(*query.wallet_id) : std::string("*");
  spdlog::info("🔌 WebSocket client connected (filter: {})", label);
  try {
    co_await (read_and_discard(socket) || forward(socket, rx, query.wallet_id));
  } catch (const boost::system::system_error&) {
    // cancelled at shutdown
  }
  spdlog::info("🔌 WebSocket client disconnected (filter: {})", label);
}

}  // namespace tallowmar::api::websocket::before
