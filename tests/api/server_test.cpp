// The API over real loopback HTTP: routing answers, refusals, operator routes, WebSocket and SSE.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "libs/base/test_log.h"
#include "src/api/rest/app_state.h"
#include "src/api/server/server.h"

namespace tallowmar::api {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;
using rest::AppState;
using rest::Params;
using rest::Request;
using rest::Response;

// A signing route as the signing module will register it: JSON body, then the limiter, then one
// command. Here it only exercises the router's extractors and the limiter plumbing.
rest::Route test_sign_route() {
  return {http::verb::post, "/sign", [](const AppState& app, const Request& req, const Params&) -> Response {
            auto body = rest::json_body(req);
            if (auto* refusal = std::get_if<Response>(&body)) return std::move(*refusal);
            if (auto limited = rest::rate_limited(*app.sign_limiter, req, "Rate limit exceeded for /sign (max 1000/s)"))
              return *limited;
            if (!app.command_tx.send(rest::RequestSignature{"r", "w", {}, {}, {}, {}, {}, {}}))
              return rest::error_response(500, rest::kCommandSendFailed);
            return rest::json_response(rest::OrderedJson{{"status", "submitted"}});
          }};
}
rest::Route test_echo_route() {
  return {http::verb::get, "/sign/:request_id", [](const AppState&, const Request&, const Params& p) {
            return rest::json_response(rest::OrderedJson{{"request_id", p[0]}});
          }};
}

struct Agent {
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::optional<rest::CommandReceiver> commands;
  std::shared_ptr<AppState> app;
  std::shared_ptr<server::ApiServer> server;
  std::vector<std::thread> threads;
  unsigned short port = 0;

  explicit Agent(std::size_t max_connections = 1024, std::size_t max_streams = 256) {
    auto [tx, rx] = rest::command_channel();
    commands.emplace(std::move(rx));
    app = std::make_shared<AppState>(rest::make_shared_state(), std::move(tx), std::make_shared<rest::WsBroadcaster>());
    app->sign_limiter = std::make_shared<rest::ClientRateLimiter>(rest::Quota{3, std::chrono::hours(1)});
    server::ServerConfig cfg;
    cfg.endpoint = tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
    cfg.max_connections = max_connections;
    cfg.max_event_streams = max_streams;
    auto s = server::ApiServer::start(io, app, rest::create_router({test_sign_route(), test_echo_route()}), cfg);
    EXPECT_TRUE(s) << (s ? "" : s.error());
    server = s.value();
    port = server->local_endpoint().port();
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~Agent() {
    server->stop();
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
};

struct Answer {
  unsigned status;
  std::string body;
  std::string allow, content_type, content_length;
};

Answer call(unsigned short port, http::verb method, std::string target, std::string body = {},
            std::string content_type = "application/json",
            std::vector<std::pair<http::field, std::string>> headers = {}) {
  asio::io_context io;
  beast::tcp_stream s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  http::request<http::string_body> req{method, target, 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  for (auto& [f, v] : headers) req.set(f, v);
  if (!body.empty()) {
    req.set(http::field::content_type, content_type);
    req.body() = std::move(body);
    req.prepare_payload();
  }
  http::write(s, req);
  beast::flat_buffer buf;
  http::response_parser<http::string_body> p;
  p.skip(method == http::verb::head);
  p.body_limit(64 * 1024 * 1024);
  http::read(s, buf, p);
  auto& res = p.get();
  return {res.result_int(), res.body(), std::string(res[http::field::allow]),
          std::string(res[http::field::content_type]), std::string(res[http::field::content_length])};
}

TEST(ApiServer, RouteTable) {
  Agent a;
  struct Case {
    http::verb method;
    const char* target;
    unsigned status;
    const char* allow;  // expected Allow header for 405s
  };
  const Case cases[] = {
      {http::verb::get, "/health", 200, ""},
      {http::verb::post, "/health", 405, "GET,HEAD"},     // GET routes also serve HEAD
      {http::verb::get, "/sign", 405, "POST"},            // a static path, not /sign/:request_id
      {http::verb::get, "/no-such-path", 404, ""},
      {http::verb::delete_, "/ws", 405, "GET,HEAD"},
      {http::verb::get, "/health/committees", 200, ""},
      {http::verb::get, "/health/committee/w1", 404, ""},  // before the first health tick
      {http::verb::get, "/rotation/status/w1", 404, ""},
      {http::verb::get, "/verification/status/w1", 404, ""},
      {http::verb::get, "/earnings?anything=1", 200, ""},
  };
  for (const auto& c : cases) {
    auto r = call(a.port, c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.allow, c.allow) << c.target;
    if (std::string_view(c.target) == "/no-such-path") {
      EXPECT_EQ(r.body, "");
    }
  }
}

TEST(ApiServer, NodeRouteShapes) {
  Agent a;
  rest::with_state(*a.app->shared_state, [](rest::SharedState& s) {
    s.peer_id = "12D3KooWpeer";
    s.wallet_ids = {"w1", "w2"};
    s.wallets = {{"w1", "secp256k1", "0xabc", {"p1", "p2"}, 2, 3, 1, 10, 20},
                 {"w2", "ed25519", "addr", {"p1"}, 1, 1, 0, 5, 6}};
    s.wallet_schemes = {{"w1", "ecdsa"}};
    s.paused_contracts = {"AgentRegistry"};
    s.nonce_pool_status = {{"w1", {5, 2, 500, true}}};
    s.committee_health = {{"w1", "degraded", 3, 2, 2, 1, 0, {"p3"}, {}, false}};
  });
  auto status = call(a.port, http::verb::get, "/status");
  EXPECT_EQ(status.content_type, "application/json");
  EXPECT_TRUE(status.body.starts_with(
      R"({"peer_id":"12D3KooWpeer","connected_peers":0,"connected_peer_ids":[],"active_dkg_sessions":0,"active_signing_sessions":0,"wallets_serving":2,"wallet_details":[{"wallet_id":"w1","chain":"secp256k1","address":"0xabc","committee":["p1","p2"],"threshold":2,"size":3,"signing_scheme":"ecdsa","epoch":1,"created_at":10,"last_activity":20},{"wallet_id":"w2","chain":"ed25519","address":"addr","committee":["p1"],"threshold":1,"size":1,"signing_scheme":"frost_schnorr","epoch":0,"created_at":5,"last_activity":6}],"uptime_secs":)"))
      << status.body;
  EXPECT_TRUE(status.body.ends_with(R"(,"paused_contracts":["AgentRegistry"]})")) << status.body;
  EXPECT_EQ(status.body.find("upgrade_alerts"), std::string::npos);

  EXPECT_EQ(call(a.port, http::verb::get, "/peers").body, R"({"peer_id":"12D3KooWpeer","connected_peers":[],"count":0})");
  EXPECT_EQ(call(a.port, http::verb::get, "/throughput").body,
            R"({"active_sessions":0,"current_tps":0.0,"max_concurrent_per_wallet":1024,"nonce_pool_total":0,"rate_limit_per_wallet":"1000/s","total_signings":0})");
  EXPECT_EQ(call(a.port, http::verb::get, "/nonce-pool/status").body,
            R"({"count":1,"wallets":[{"available":5,"consumed":2,"pool_size":500,"replenishing":true,"wallet_id":"w1"}]})");
  EXPECT_EQ(call(a.port, http::verb::get, "/logs").body, R"({"count":0,"logs":[]})");
  EXPECT_EQ(call(a.port, http::verb::get, "/health/committees").body,
            R"({"committees":[{"alive_count":2,"dead_count":1,"dead_members":["p3"],"reshare_in_progress":false,"status":"degraded","threshold":2,"total_members":3,"wallet_id":"w1"}],"count":1})");
  EXPECT_EQ(call(a.port, http::verb::get, "/health/committee/w1").body,
            R"({"alive_count":2,"dead_count":1,"dead_members":["p3"],"degraded_count":0,"degraded_members":[],"reshare_in_progress":false,"status":"degraded","threshold":2,"total_members":3,"wallet_id":"w1"})");
  EXPECT_EQ(call(a.port, http::verb::get, "/health/committee/W1").body, R"({"error":"No committee found for wallet W1"})");
  EXPECT_EQ(call(a.port, http::verb::get, "/rotation/status").body, R"({"count":0,"wallets":[]})");
  EXPECT_EQ(call(a.port, http::verb::get, "/ratelimit/w2").body,
            R"({"dkg_limit_per_minute":10,"note":"Per-client API rate limits, enforced by this agent per caller IP address.","refresh_limit_per_minute":5,"sign_limit_per_minute":1,"wallet_found":true,"wallet_id":"w2"})");

  auto head = call(a.port, http::verb::head, "/health");
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.body, "");
  EXPECT_NE(head.content_length, "0");
  EXPECT_TRUE(call(a.port, http::verb::get, "/health").body.starts_with(R"({"status":"healthy","version":"2.4.4","uptime_secs":)"));
}

TEST(ApiServer, JsonBodyRefusalsAndLimiter) {
  Agent a;
  auto plain = call(a.port, http::verb::post, "/sign", "{}", "text/plain");
  EXPECT_EQ(plain.status, 415u);
  EXPECT_EQ(plain.body, "Expected request with `Content-Type: application/json`");
  EXPECT_EQ(plain.content_type, "text/plain; charset=utf-8");

  auto big = call(a.port, http::verb::post, "/sign", std::string(rest::kBodyLimitBytes + 1, ' '));
  EXPECT_EQ(big.status, 413u);
  EXPECT_EQ(big.body, "Failed to buffer the request body: length limit exceeded");

  auto bad = call(a.port, http::verb::post, "/sign", "{\"a\":");
  EXPECT_EQ(bad.status, 400u);
  EXPECT_TRUE(bad.body.starts_with("Failed to parse the request body as JSON: ")) << bad.body;

  auto dup = call(a.port, http::verb::post, "/sign", R"({"wallet_id":"a","wallet_id":"b"})");
  EXPECT_EQ(dup.status, 422u);
  EXPECT_TRUE(dup.body.starts_with("Failed to deserialize the JSON body into the target type: ")) << dup.body;

  EXPECT_EQ(a.app->sign_limiter->key_count(), 0u);  // refused bodies took no unit
  EXPECT_EQ(call(a.port, http::verb::post, "/sign", "{}", "application/json; charset=utf-8").status, 200u);
  EXPECT_EQ(call(a.port, http::verb::post, "/sign", "{}", "application/vnd.x+json").status, 200u);
  EXPECT_EQ(call(a.port, http::verb::post, "/sign", "{}").status, 200u);
  auto limited = call(a.port, http::verb::post, "/sign", "{}");
  EXPECT_EQ(limited.status, 429u);
  EXPECT_EQ(limited.body, "{\"error\":\"Rate limit exceeded for /sign (max 1000/s)\"}");
  EXPECT_EQ(call(a.port, http::verb::get, "/sign/abc%20def").body, R"({"request_id":"abc def"})");
  EXPECT_EQ(call(a.port, http::verb::get, "/sign/%ff").status, 400u);
  auto sent = a.commands->try_recv();
  EXPECT_TRUE(sent && std::holds_alternative<rest::RequestSignature>(*sent));
}

// The streaming routes have no handler of their own: an oversized body must be refused there as
// anywhere else, not reach an empty handler (a 500 and an ERROR line per request, cheap log filling).
TEST(ApiServer, OversizedBodyOnAStreamingRouteIs413WithoutAnErrorLine) {
  Agent a;
  base::testing::LogCapture log("", spdlog::level::warn);
  for (const char* target : {"/ws", "/events/signing"}) {
    auto big = call(a.port, http::verb::get, target, std::string(rest::kBodyLimitBytes + 1, ' '), "text/plain");
    EXPECT_EQ(big.status, 413u) << target;
    EXPECT_EQ(big.body, "Failed to buffer the request body: length limit exceeded") << target;
  }
  EXPECT_EQ(log.starting_with("error").size(), 0u) << log.dump();
}

TEST(ApiServer, ClosedCommandChannelIs500ForSignAndSuccessForShutdown) {
  Agent a;
  a.commands.reset();  // the command loop has ended
  auto sign = call(a.port, http::verb::post, "/sign", "{}");
  EXPECT_EQ(sign.status, 500u);
  EXPECT_EQ(sign.body, R"({"error":"Failed to send command to node"})");
  EXPECT_EQ(call(a.port, http::verb::post, "/shutdown").body,
            R"({"status":"shutting_down","message":"Agent shutdown initiated"})");
}

TEST(ApiServer, OperatorRoutesRefuseBrowsersAndRemoteCallers) {
  Agent a;
  auto ok = call(a.port, http::verb::post, "/shutdown");
  EXPECT_EQ(ok.status, 200u);
  auto cmd = a.commands->try_recv();
  EXPECT_TRUE(cmd && std::holds_alternative<rest::Shutdown>(*cmd));

  // A web page reaching the loopback port: a foreign Origin (CSRF) or Host (DNS rebinding).
  auto csrf = call(a.port, http::verb::post, "/shutdown", {}, {}, {{http::field::origin, "https://evil.example"}});
  EXPECT_EQ(csrf.status, 403u);
  EXPECT_EQ(csrf.body, R"({"error":"Shutdown is only allowed from localhost"})");
  auto rebinding = call(a.port, http::verb::get, "/logs", {}, {}, {{http::field::host, "evil.example:8080"}});
  EXPECT_EQ(rebinding.status, 403u);
  EXPECT_EQ(call(a.port, http::verb::get, "/logs", {}, {}, {{http::field::origin, "http://localhost:3000"}}).status, 200u);
  EXPECT_FALSE(a.commands->try_recv());  // the refused shutdown sent nothing

  // A remote caller, through the same router and handlers with an injected peer address.
  auto router = rest::create_router();
  struct Remote {
    http::verb method;
    const char* path;
    const char* body;
  };
  for (auto [method, path, body] : {Remote{http::verb::post, "/shutdown", R"({"error":"Shutdown is only allowed from localhost"})"},
                                    Remote{http::verb::get, "/logs", R"({"error":"Logs are only accessible from localhost"})"},
                                    Remote{http::verb::get, "/nonce-pool/status",
                                           R"({"error":"Nonce pool status is only accessible from localhost"})"}}) {
    Request req;
    req.method = method;
    req.path = path;
    req.host = "10.0.0.9:8080";
    req.peer = asio::ip::make_address("10.0.0.5");
    auto m = router.match(method, path);
    ASSERT_TRUE(m.route) << path;
    auto res = m.route->handler(*a.app, req, m.params);
    EXPECT_EQ(res.status, 403u) << path;
    EXPECT_EQ(res.body, body);
  }
  EXPECT_FALSE(a.commands->try_recv());
}

TEST(ApiServer, ConnectionAndStreamCaps) {
  asio::io_context io;
  auto open = [&](unsigned short port) {
    auto s = std::make_unique<tcp::socket>(io);
    s->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    return s;
  };
  auto get = [](tcp::socket& s, const char* target) {
    asio::write(s, asio::buffer("GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    beast::flat_buffer buf;
    http::response_parser<http::string_body> p;
    http::read_header(s, buf, p);
    return p.get().result_int();
  };
  {
    // Two connections held open (an event stream and a kept-alive one): a third is closed unanswered.
    Agent a(/*max_connections=*/2);
    auto stream = open(a.port);
    ASSERT_EQ(get(*stream, "/events/signing"), 200u);
    auto kept = open(a.port);
    ASSERT_EQ(get(*kept, "/health"), 200u);
    auto third = open(a.port);
    boost::system::error_code ec;
    asio::write(*third, asio::buffer(std::string("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")), ec);
    char byte;
    third->read_some(asio::buffer(&byte, 1), ec);
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  }
  {
    // One event stream holds the only stream slot: the next stream client is refused.
    Agent a(/*max_connections=*/1024, /*max_streams=*/1);
    auto stream = open(a.port);
    ASSERT_EQ(get(*stream, "/events/signing"), 200u);
    auto second = call(a.port, http::verb::get, "/events/signing");
    EXPECT_EQ(second.status, 503u);
    EXPECT_EQ(second.body, R"({"error":"Too many event stream clients"})");
  }
}

// Waits (without asserting on time) until the server has subscribed `n` clients to the bus.
void wait_for_subscribers(const rest::WsBroadcaster& bus, std::size_t n) {
  while (bus.subscriber_count() < n) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

TEST(ApiServer, WebSocketAcceptKeyVector) {
  Agent a;
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), a.port));
  std::string handshake =
      "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  asio::write(s, asio::buffer(handshake));
  beast::flat_buffer buf;
  http::response<http::empty_body> res;
  http::response_parser<http::empty_body> p;
  p.skip(true);
  http::read_header(s, buf, p);
  EXPECT_EQ(p.get().result_int(), 101u);
  EXPECT_EQ(p.get()[http::field::sec_websocket_accept], "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_EQ(p.get()[http::field::sec_websocket_protocol], "");
}

TEST(ApiServer, WebSocketWalletFilter) {
  Agent a;
  auto dup = call(a.port, http::verb::get, "/ws?wallet_id=a&wallet_id=b");
  EXPECT_EQ(dup.status, 400u);
  EXPECT_TRUE(dup.body.starts_with("Failed to deserialize query string: ")) << dup.body;

  asio::io_context io;
  ws::stream<tcp::socket> client(io);
  client.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), a.port));
  client.handshake("127.0.0.1", "/ws?wallet_id=w1");
  wait_for_subscribers(*a.app->broadcaster, 1);
  auto& bus = *a.app->broadcaster;
  bus.broadcast(rest::ev::SigningComplete{"r2", "w2", "s"});    // other wallet: filtered
  bus.broadcast(rest::ev::SigningComplete{"r0", "W1", "s"});    // case matters
  bus.broadcast(rest::ev::SigningComplete{"r1", "w1", "s1"});
  bus.broadcast(rest::ev::SigningFailed{"r3", "no quorum"});     // no wallet: passes
  bus.broadcast(rest::ev::SettlementIntentSubmitted{1, "h", "x", "w1"});  // only the sender counts
  bus.broadcast(rest::ev::Heartbeat{7, 1, 2});
  client.write(asio::buffer(std::string("ignored")));  // what the client sends is discarded
  std::vector<std::string> got;
  for (int i = 0; i < 3; ++i) {
    beast::flat_buffer b;
    client.read(b);
    EXPECT_TRUE(client.got_text());
    got.push_back(beast::buffers_to_string(b.data()));
  }
  EXPECT_EQ(got[0], R"({"type":"SigningComplete","request_id":"r1","wallet_id":"w1","signature":"s1"})");
  EXPECT_EQ(got[1], R"({"type":"SigningFailed","request_id":"r3","reason":"no quorum"})");
  EXPECT_EQ(got[2], R"({"type":"Heartbeat","timestamp":7,"connected_peers":1,"active_wallets":2})");
  client.close(ws::close_code::normal);
}

// One bus, a hundred WebSocket clients: every client gets every event once, in order, each frame
// the event's JSON text.
TEST(ApiServer, WebSocketFanOutToAHundredClients) {
  Agent a;
  constexpr int kClients = 100, kEvents = 50;
  asio::io_context io;
  std::vector<std::vector<std::string>> got(kClients);
  std::atomic<int> connected{0};
  auto reader = [&](int c) -> asio::awaitable<void> {
    ws::stream<beast::tcp_stream> client(co_await asio::this_coro::executor);
    co_await beast::get_lowest_layer(client).async_connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), a.port), asio::use_awaitable);
    co_await client.async_handshake("127.0.0.1", "/ws", asio::use_awaitable);
    ++connected;
    while (got[c].size() < kEvents) {
      beast::flat_buffer b;
      auto [ec, n] = co_await client.async_read(b, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      got[c].push_back(beast::buffers_to_string(b.data()));
    }
    co_await client.async_close(ws::close_code::normal, asio::as_tuple(asio::use_awaitable));
  };
  for (int c = 0; c < kClients; ++c) asio::co_spawn(io, reader(c), asio::detached);
  std::thread t([&] { io.run(); });
  wait_for_subscribers(*a.app->broadcaster, kClients);
  for (int e = 0; e < kEvents; ++e) a.app->broadcaster->broadcast(rest::ev::KeyRefreshed{"w", std::uint64_t(e)});
  t.join();  // every reader ends after its last event
  EXPECT_EQ(connected, kClients);
  for (int c = 0; c < kClients; ++c) {
    ASSERT_EQ(got[c].size(), std::size_t(kEvents)) << "client " << c;
    for (int e = 0; e < kEvents; ++e)
      ASSERT_EQ(got[c][e], R"({"type":"KeyRefreshed","wallet_id":"w","epoch":)" + std::to_string(e) + "}");
  }
}

// A client that stops reading falls behind the bus; it is told so with a close frame instead of a
// stream that silently stops. The events are large so that the sockets' buffers fill long before
// the bus has overwritten the reader's position.
TEST(ApiServer, WebSocketClientThatFallsBehindGetsACloseFrame) {
  Agent a;
  asio::io_context io;
  ws::stream<tcp::socket> client(io);
  client.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), a.port));
  client.handshake("127.0.0.1", "/ws");
  wait_for_subscribers(*a.app->broadcaster, 1);
  const std::string signature(8 * 1024, 'a');
  for (std::size_t i = 0; i < 2 * rest::kEventBusCapacity; ++i)
    a.app->broadcaster->broadcast(rest::ev::SigningComplete{std::to_string(i), "w", signature});
  std::size_t received = 0;
  boost::system::error_code ec;
  for (;;) {
    beast::flat_buffer b;
    client.read(b, ec);
    if (ec) break;
    ++received;
  }
  EXPECT_EQ(ec, ws::error::closed);
  EXPECT_EQ(client.reason().code, ws::close_code::try_again_later);
  const std::string reason(client.reason().reason.data(), client.reason().reason.size());
  EXPECT_TRUE(reason.starts_with("event stream lagged")) << reason;
  EXPECT_LT(received, 2 * rest::kEventBusCapacity);
}

// The same filter seen by an independent client implementation (npm `ws`).
TEST(ApiServer, NodeWsClientReceivesFilteredEvents) {
  const std::filesystem::path dir = TALLOWMAR_API_TEST_DIR;
  if (!std::filesystem::exists(dir / "node_modules" / "ws")) GTEST_SKIP() << "npm ci in tests/api has not run";
  Agent a;
  auto cmd = "node " + (dir / "ws_client.mjs").string() + " 'ws://127.0.0.1:" + std::to_string(a.port) +
             "/ws?wallet_id=w1' 2";
  std::unique_ptr<FILE, int (*)(FILE*)> child(popen(cmd.c_str(), "r"), pclose);
  ASSERT_TRUE(child);
  auto line = [&] {
    char buf[4096];
    if (!std::fgets(buf, sizeof buf, child.get())) return std::string("<eof>");
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  };
  ASSERT_EQ(line(), "open");
  wait_for_subscribers(*a.app->broadcaster, 1);
  a.app->broadcaster->broadcast(rest::ev::WalletCreated{"w2", "pk2", "ed25519"});
  a.app->broadcaster->broadcast(rest::ev::WalletCreated{"w1", "pk1", "ed25519"});
  a.app->broadcaster->broadcast(rest::ev::KeyRefreshed{"w1", 3});
  EXPECT_EQ(line(), R"({"type":"WalletCreated","wallet_id":"w1","public_key":"pk1","curve":"ed25519"})");
  EXPECT_EQ(line(), R"({"type":"KeyRefreshed","wallet_id":"w1","epoch":3})");
  EXPECT_EQ(line(), "<eof>");  // the client closed after two messages, cleanly
}

TEST(ApiServer, ServerSentSigningEvents) {
  Agent a;
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), a.port));
  asio::write(s, asio::buffer(std::string("GET /events/signing HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")));
  beast::flat_buffer buf;
  http::response_parser<http::string_body> p;
  http::read_header(s, buf, p);
  EXPECT_EQ(p.get().result_int(), 200u);
  EXPECT_EQ(p.get()[http::field::content_type], "text/event-stream");
  EXPECT_EQ(p.get()[http::field::cache_control], "no-cache");
  auto& bus = *a.app->broadcaster;
  wait_for_subscribers(bus, 1);
  bus.broadcast(rest::ev::WalletCreated{"w1", "pk", "ed25519"});  // not a signing event: nothing
  bus.broadcast(rest::ev::SigningStarted{"r1", "w1"});
  bus.broadcast(rest::ev::SigningComplete{"r1", "w1", "s1"});
  std::string body;
  p.get().body().clear();
  const std::string want =
      "event: signing_started\ndata: {\"request_id\":\"r1\",\"status\":\"started\",\"wallet_id\":\"w1\"}\n\n"
      "event: signing_complete\ndata: {\"request_id\":\"r1\",\"signature\":\"s1\",\"status\":\"complete\",\"wallet_id\":\"w1\"}\n\n";
  while (p.get().body().size() < want.size()) http::read_some(s, buf, p);
  EXPECT_EQ(p.get().body(), want);
}

}  // namespace
}  // namespace tallowmar::api
