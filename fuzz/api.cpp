// What an API client sends: HTTP/1.1 requests on a connection (framing, limits, the request record
// the handlers get), the route table they are matched against, JSON bodies as every JSON route
// reads them, and WebSocket frames on an upgraded connection.
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <variant>

#include "fuzz/fuzz.h"
#include "src/api/rest/app_state.h"
#include "src/api/rest/http.h"
#include "src/api/rest/events.h"
#include "src/api/rest/node_command.h"
#include "src/api/rest/shared_state.h"
#include "src/api/rest/signing_routes.h"
#include "src/api/server/connection.h"
#include "src/api/websocket/ws_handler.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace rest = tallowmar::api::rest;
namespace http = rest::http;
using tallowmar::fuzz::check;

constexpr std::array kMethods = {http::verb::get, http::verb::post, http::verb::head, http::verb::put,
                                 http::verb::delete_, http::verb::options, http::verb::patch};

// The agent's node and signing routes.
const rest::Router* g_router = nullptr;
void build_router() { g_router = new rest::Router(rest::create_router(rest::signing_routes())); }

std::size_t param_count(std::string_view pattern) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < pattern.size(); ++i)
    if (pattern[i] == ':' && (i == 0 || pattern[i - 1] == '/')) ++n;
  return n;
}

// A match names a route of the request's method (or GET for HEAD) with one decoded parameter per
// `:param` segment; a refusal is 404, 405 with its Allow header, or 400.
rest::RouteMatch route(http::verb method, const rest::Request& req) {
  auto match = g_router->match(method, req.path);
  if (match.route) {
    check(!match.response, "a match that is also a refusal");
    check(match.route->method == method || (method == http::verb::head && match.route->method == http::verb::get),
          "a route of another method");
    check(match.params.size() == param_count(match.route->pattern), "a parameter too many or too few");
    for (const auto& p : match.params) (void)rest::u64_param(p);
  } else {
    check(match.response.has_value(), "neither a route nor a refusal");
    const auto status = match.response->status;
    check(status == 404 || status == 405 || status == 400, "an unexpected refusal status");
    if (status == 405)
      check(!match.response->headers.empty() && !match.response->headers[0].second.empty(),
            "a 405 without an Allow header");
  }
  return match;
}

}  // namespace

// The route table against a method (first byte) and a request target (the rest).
TALLOWMAR_FUZZ_TARGET_INIT(api_router, build_router) {
  if (input.empty()) return;
  rest::Request req;
  tallowmar::api::server::detail::set_target(req, tallowmar::fuzz::as_text(input.subspan(1)));
  (void)route(kMethods[input[0] % kMethods.size()], req);
  (void)tallowmar::api::websocket::parse_ws_query(req.query);
  (void)rest::percent_decode(req.query, true);
}

// Checked against nlohmann's own parser: a body taken is the document nlohmann reads from it, and
// a body refused as malformed is one nlohmann refuses too.
TALLOWMAR_FUZZ_TARGET(api_body) {
  rest::Request req;
  req.method = http::verb::post;
  req.path = "/sign";
  req.content_type = "application/json";
  req.body.assign(tallowmar::fuzz::as_text(input));
  auto read = rest::json_body(req);
  std::optional<rest::OrderedJson> reference;
  try {
    reference = rest::OrderedJson::parse(req.body);
  } catch (const nlohmann::json::exception&) {
  }
  if (auto* doc = std::get_if<rest::OrderedJson>(&read)) {
    check(reference.has_value(), "a body taken that nlohmann refuses");
    check(*doc == *reference, "a body read as another document");
    (void)rest::dump_json(*doc);
    return;
  }
  const auto& refusal = std::get<rest::Response>(read);
  check(refusal.status == 400 || refusal.status == 413 || refusal.status == 422, "an unexpected refusal status");
  check(!refusal.body.empty(), "a refusal without a reason");
  if (refusal.status == 400 && refusal.body.find("nested deeper") == std::string::npos)
    check(!reference.has_value(), "a well-formed body refused as malformed");
}

// One connection's bytes, read as the server's HTTP/1.1 loop reads them: requests one after another
// while the client keeps the connection, each with the parser's limits, turned into the request
// record and matched; a body past its limit ends the connection as it does there.
TALLOWMAR_FUZZ_TARGET_INIT(http1, build_router) {
  asio::io_context io;
  beast::test::stream conn(io), client(io);
  conn.connect(client);
  conn.append(tallowmar::fuzz::as_text(input));
  conn.close_remote();
  beast::flat_buffer buffer;
  const auto peer = asio::ip::make_address("192.0.2.1");
  for (int i = 0; i < 16; ++i) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(rest::kBodyLimitBytes);
    boost::system::error_code ec;
    http::read_header(conn, buffer, parser, ec);
    bool body_ok = true;
    bool too_large = false;
    std::string body_error;
    if (ec == http::error::body_limit) {
      body_ok = false;
      too_large = true;
    } else if (ec) {
      return;
    }
    if (body_ok && !parser.is_done()) {
      http::read(conn, buffer, parser, ec);
      if (ec) {
        body_ok = false;
        too_large = ec == http::error::body_limit;
        if (!too_large) body_error = ec.message();
      }
    }
    const auto& msg = parser.get();
    auto req = tallowmar::api::server::detail::to_request(msg, peer);
    req.body_too_large = too_large;
    req.body_error = std::move(body_error);
    if (body_ok) req.body = std::move(parser.get().body());
    check(req.body.size() <= rest::kBodyLimitBytes, "a body past the limit was read");
    check(req.path.find('?') == std::string::npos, "a path that still holds its query");
    auto match = route(req.method, req);
    if (match.route && match.route->kind == rest::RouteKind::WebSocket) {
      (void)tallowmar::api::websocket::parse_ws_query(req.query);
      (void)beast::websocket::is_upgrade(msg);
    }
    if (!match.route || match.route->kind == rest::RouteKind::Plain) (void)rest::body_refusal(req);
    if (!body_ok || !msg.keep_alive()) return;
  }
}

// Frames a WebSocket client sends after the upgrade, read by a stream set up as the event
// socket's (text messages, at most kMaxClientMessageBytes each) until the client closes.
TALLOWMAR_FUZZ_TARGET(websocket) {
  asio::io_context io;
  beast::websocket::stream<beast::test::stream> ws(io);
  beast::test::stream client(io);
  ws.next_layer().connect(client);
  ws.next_layer().append(tallowmar::fuzz::as_text(input));
  ws.next_layer().close_remote();
  ws.read_message_max(tallowmar::api::websocket::kMaxClientMessageBytes);
  ws.text(true);
  http::request<http::string_body> upgrade{http::verb::get, "/ws", 11};
  upgrade.set(http::field::host, "127.0.0.1:8080");
  upgrade.set(http::field::upgrade, "websocket");
  upgrade.set(http::field::connection, "upgrade");
  upgrade.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  upgrade.set(http::field::sec_websocket_version, "13");
  boost::system::error_code ec;
  ws.accept(upgrade, ec);
  check(!ec, "a valid upgrade refused");
  beast::flat_buffer buffer;
  for (;;) {
    ws.read(buffer, ec);
    if (ec) break;
    check(buffer.size() <= tallowmar::api::websocket::kMaxClientMessageBytes, "a message past its bound");
    buffer.consume(buffer.size());
  }
}

namespace {

namespace server = tallowmar::api::server;
using tcp = asio::ip::tcp;

// The HTTP/2 session's context: handlers that answer at once (the node's routes would wait on a
// node that is not there), a fresh client slot pool per input.
struct H2World {
  std::shared_ptr<rest::AppState> app;
  std::shared_ptr<const rest::Router> router;
  server::ServerConfig config;
};
const H2World* g_h2 = nullptr;

void build_h2() {
  auto* w = new H2World;
  auto [tx, rx] = rest::command_channel();
  w->app = std::make_shared<rest::AppState>(rest::make_shared_state(), std::move(tx),
                                            std::make_shared<rest::WsBroadcaster>());
  rest::Router r;
  auto echo = [](const rest::AppState&, const rest::Request& req, const rest::Params&) {
    if (auto refusal = rest::body_refusal(req)) return std::move(*refusal);
    return rest::json_response(rest::OrderedJson{{"bytes", req.body.size()}, {"path", req.path}});
  };
  r.add({http::verb::get, "/echo", echo});
  r.add({http::verb::post, "/echo", echo});
  r.add({http::verb::post, "/json", [](const rest::AppState&, const rest::Request& req, const rest::Params&) {
           auto body = rest::json_body(req);
           if (auto* refusal = std::get_if<rest::Response>(&body)) return std::move(*refusal);
           return rest::json_response(rest::OrderedJson{{"ok", true}});
         }});
  r.add({http::verb::get, "/item/:id", [](const rest::AppState&, const rest::Request&, const rest::Params& p) {
           return rest::json_response(rest::OrderedJson{{"id", p[0]}});
         }});
  w->router = std::make_shared<const rest::Router>(std::move(r));
  g_h2 = w;
}

}  // namespace

// One HTTP/2 connection with prior knowledge: the preface, then the input as the client's frames
// (settings, headers, data, window updates, resets ...), then the end of the client's side. The
// session must answer, close and free everything with no sanitiser report.
TALLOWMAR_FUZZ_TARGET_INIT(h2, build_h2) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  tcp::socket accepted = acceptor.accept();
  const auto peer = accepted.remote_endpoint().address();
  server::detail::Context ctx{g_h2->app, g_h2->router, g_h2->config, std::make_shared<server::ApiServer::Counters>()};
  std::string initial(server::detail::kH2Preface);
  initial.append(tallowmar::fuzz::as_text(input));
  client.shutdown(tcp::socket::shutdown_send);
  asio::co_spawn(io, server::detail::serve_h2(std::move(accepted), std::move(initial), peer, ctx), asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    std::array<char, 16 * 1024> sink;
    for (;;) {
      auto [ec, n] = co_await client.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
    }
    client.close();
  }, asio::detached);
  io.run();
}
