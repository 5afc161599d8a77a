#include "src/api/websocket/ws_handler.h"

#include <spdlog/spdlog.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <vector>

#include "src/api/websocket/corked_stream.h"

namespace tallowmar::api::websocket {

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

// The plain socket: the WebSocket stream keeps its own handshake and idle timeouts, and
// beast::tcp_stream would only add a timer's bookkeeping to every frame written.
using Ws = ws::stream<CorkedStream<asio::ip::tcp::socket>>;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Events already queued when one is taken go out with it in one socket write, up to this many or
// this many bytes: a burst costs a few writes instead of one per event. Each write is one turn of
// the runtime's queue, which on a saturated agent takes milliseconds, so a batch must carry more
// than the bus receives meanwhile (20,000 events a second at 2,500 signatures a second): at 64 a
// batch the streams fell 4,096 behind and were closed. Still a quarter of what the bus holds.
constexpr std::size_t kBatchEvents = 1024;
constexpr std::size_t kBatchBytes = 256 * 1024;

asio::awaitable<void> read_and_discard(Ws& socket) {
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await socket.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    buffer.consume(buffer.size());
  }
}

asio::awaitable<void> forward(Ws& socket, rest::EventReceiver& rx, const std::optional<std::string>& filter) {
  std::vector<rest::BusItem> batch;
  batch.reserve(kBatchEvents);
  auto& layer = socket.next_layer();
  for (;;) {
    auto item = co_await rx.recv();
    batch.clear();
    std::size_t bytes = 0;
    // Takes what is queued behind `item`, in order, until the batch is full or the bus has no more;
    // a lag or the bus's end stops it and is answered after the events before it are out.
    for (;;) {
      if (item.index() != 0) break;
      auto& event = std::get<0>(item);
      if (passes_filter(filter, event->event)) {
        bytes += event->json.size();
        batch.push_back(std::move(event));
      }
      if (batch.size() >= kBatchEvents || bytes >= kBatchBytes) break;
      auto next = rx.try_recv();
      if (!next) break;
      item = std::move(*next);
    }
    for (std::size_t i = 0; i < batch.size(); ++i) {
      // Every message but the last is buffered; the last write carries them all.
      if (i + 1 < batch.size()) {
        layer.cork();
      } else {
        layer.uncork();
      }
      auto [ec, n] = co_await socket.async_write(asio::buffer(batch[i]->json), kTuple);
      if (ec) co_return;
    }
    layer.uncork();
    if (auto* lag = std::get_if<async::Lagged>(&item)) {
      auto reason = "event stream lagged: " + std::to_string(lag->missed) + " events missed, reconnect";
      co_await socket.async_close(ws::close_reason(ws::close_code::try_again_later, reason), kTuple);
      co_return;
    }
    if (std::holds_alternative<async::Closed>(item)) {
      co_await socket.async_close(ws::close_reason(ws::close_code::going_away, "event bus closed"), kTuple);
      co_return;
    }
  }
}

}  // namespace

std::variant<WsQuery, std::string> parse_ws_query(std::string_view query) {
  WsQuery out;
  while (!query.empty()) {
    auto amp = query.find('&');
    auto pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    auto key = rest::percent_decode(pair.substr(0, eq), true);
    if (key != "wallet_id") continue;
    if (out.wallet_id) return std::string("Failed to deserialize query string: duplicate field `wallet_id`");
    out.wallet_id = eq == std::string_view::npos ? std::string{} : rest::percent_decode(pair.substr(eq + 1), true);
  }
  return out;
}

bool passes_filter(const std::optional<std::string>& filter, const rest::WsEvent& event) {
  if (!filter) return true;
  auto wallet = rest::event_wallet(event);
  return !wallet || *wallet == *filter;
}

asio::awaitable<void> ws_handler(beast::tcp_stream stream, beast::http::request<beast::http::string_body> req,
                                 rest::BroadcasterHandle broadcaster, WsQuery query) {
  Ws socket(stream.release_socket());  // the websocket layer runs its own handshake and idle timeouts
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

}  // namespace tallowmar::api::websocket
