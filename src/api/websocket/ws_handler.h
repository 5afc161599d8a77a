// GET /ws: every event of the bus as one JSON text message, optionally narrowed to one wallet.
//
// The stream only sends; what the client sends is read and discarded, and its close or a read
// error ends the connection. A client that falls more than 4096 events behind, or outlives the bus,
// gets a close frame that says why, never a connection that silently stops delivering.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "src/api/rest/app_state.h"

namespace tallowmar::api::websocket {

struct WsQuery {
  std::optional<std::string> wallet_id;  // present but empty is an empty filter, not "no filter"
};

// Form-urlencoded ("+" is a space). A repeated wallet_id yields the 400 text
// "Failed to deserialize query string: ...".
std::variant<WsQuery, std::string> parse_ws_query(std::string_view query);

// Events that relate to no wallet always pass; others pass when their wallet equals the filter
// byte for byte.
bool passes_filter(const std::optional<std::string>& filter, const rest::WsEvent& event);

// Upgrades `stream` (the request already read) and serves it until the client goes away.
// `query` has been parsed by the caller so that a bad query is refused before any upgrade.
boost::asio::awaitable<void> ws_handler(boost::beast::tcp_stream stream,
                                        boost::beast::http::request<boost::beast::http::string_body> req,
                                        rest::BroadcasterHandle broadcaster, WsQuery query);

// Maximum size of one message the client may send (it is discarded anyway).
inline constexpr std::size_t kMaxClientMessageBytes = 64 * 1024;

}  // namespace tallowmar::api::websocket
