// The API over real loopback HTTP: routing answers, refusals, operator routes, WebSocket and SSE.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <signal.h>
#include <cerrno>
#include <tuple>
#include <sys/socket.h>

#include <functional>
#include <map>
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

// A signing route as the signing module registers it: the limiter, then the JSON body, then one
// command. Here it only exercises the router's extractors and the limiter plumbing.
rest::Route test_sign_route() {
  return {http::verb::post, "/sign", [](const AppState& app, const Request& req, const Params&) -> Response {
            auto body = rest::limited_json_body(*app.sign_limiter, req, "Rate limit exceeded for /sign (max 1000/s)");
            if (auto* refusal = std::get_if<Response>(&body)) return std::move(*refusal);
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

  explicit Agent(std::size_t max_connections = 1024, std::size_t max_streams = 256, std::size_t max_per_address = 64,
                 std::uint32_t sign_units = 3, std::function<void(server::ServerConfig&)> tune = {}) {
    auto [tx, rx] = rest::command_channel();
    commands.emplace(std::move(rx));
    app = std::make_shared<AppState>(rest::make_shared_state(), std::move(tx), std::make_shared<rest::WsBroadcaster>());
    app->sign_limiter = std::make_shared<rest::ClientRateLimiter>(rest::Quota{sign_units, std::chrono::hours(1)});
    server::ServerConfig cfg;
    cfg.endpoint = tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
    cfg.max_connections = max_connections;
    cfg.max_connections_per_address = max_per_address;
    cfg.max_event_streams = max_streams;
    if (tune) tune(cfg);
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
  EXPECT_EQ(call(a.port, http::verb::get, "/logs").body,
            R"({"count":0,"logs":[],"note":")" + std::string(rest::kHeadlessLogsNote) + "\"}");  // no dashboard here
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

// /status is built once per change of the shared state, so the cached text must follow every
// change that reaches it, including through a route that only reads; the uptime is live.
TEST(ApiServer, StatusFollowsEveryChangeWhileItsTextIsKept) {
  Agent a;
  auto& cell = *a.app->shared_state;
  auto status = [&] { return call(a.port, http::verb::get, "/status").body; };
  auto wallets_serving = [](const std::string& body) {
    auto doc = nlohmann::json::parse(body, nullptr, false);
    return doc.is_object() ? doc.value("wallets_serving", -1) : -1;
  };
  EXPECT_EQ(wallets_serving(status()), 0);
  for (int n = 1; n <= 3; ++n) {
    rest::with_state(cell, [&](rest::SharedState& s) { s.wallet_ids.push_back("w" + std::to_string(n)); });
    (void)call(a.port, http::verb::get, "/health");  // a read in between keeps nothing stale
    EXPECT_EQ(wallets_serving(status()), n);
  }
  rest::with_state(cell, [](rest::SharedState& s) { s.paused_contracts = {"AgentRegistry"}; });
  EXPECT_TRUE(status().ends_with(R"(,"paused_contracts":["AgentRegistry"]})"));
  rest::with_state(cell, [](rest::SharedState& s) { s.paused_contracts.clear(); });
  EXPECT_TRUE(status().ends_with("}") && status().find("paused_contracts") == std::string::npos);
  // A block the policy sync cannot get past is named with the endpoint's error until it passes.
  rest::with_state(cell, [](rest::SharedState& s) {
    s.policy_sync_stuck = rest::PolicySyncStuck{20, "RPC error: response size exceeded", 3, 480};
  });
  EXPECT_TRUE(status().ends_with(
      R"(,"policy_sync_stuck":{"block":20,"error":"RPC error: response size exceeded","failed_attempts":3,"next_attempt_in_secs":480}})"))
      << status();
  rest::with_state(cell, [](rest::SharedState& s) { s.policy_sync_stuck.reset(); });
  EXPECT_EQ(status().find("policy_sync_stuck"), std::string::npos);

  // Time passes with nothing changed: the figure moves though the rest of the text is kept.
  auto uptime = [](const std::string& body) {
    auto doc = nlohmann::json::parse(body, nullptr, false);
    return doc.is_object() ? doc.value("uptime_secs", std::uint64_t{0}) : 0;
  };
  const auto before = uptime(status());
  {
    std::lock_guard lock(cell.mutex);  // as a clock would: no change of version
    cell.state.start_time -= std::chrono::hours(1);
  }
  EXPECT_GE(uptime(status()), before + 3600);
}

TEST(ApiServer, JsonBodyRefusalsAndLimiter) {
  Agent a(/*max_connections=*/1024, /*max_streams=*/256, /*max_per_address=*/64, /*sign_units=*/7);  // four refused bodies, three taken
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

  EXPECT_EQ(call(a.port, http::verb::post, "/sign", "{}", "application/json; charset=utf-8").status, 200u);
  EXPECT_EQ(call(a.port, http::verb::post, "/sign", "{}", "application/vnd.x+json").status, 200u);
  EXPECT_EQ(call(a.port, http::verb::post, "/sign", "{}").status, 200u);
  // Each refused body took its unit too: the eighth request is over the limit, and is refused for it
  // before its body is read.
  auto limited = call(a.port, http::verb::post, "/sign", "{\"a\":");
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
  // Without the dashboard the activity log stays empty, and the answer says why; with it, the
  // dashboard's lines come as they are.
  const std::string note = R"(,"note":")" + std::string(rest::kHeadlessLogsNote) + "\"";
  EXPECT_EQ(call(a.port, http::verb::get, "/logs").body, R"({"count":0,"logs":[])" + note + "}");
  rest::with_state(*a.app->shared_state, [](rest::SharedState& s) {
    s.logs = {{"09:05", "sign", "Signed tx for wallet w1"}};
    s.dashboard = true;
  });
  EXPECT_EQ(call(a.port, http::verb::get, "/logs").body,
            R"({"count":1,"logs":[{"timestamp":"09:05","kind":"sign","message":"Signed tx for wallet w1"}]})");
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
    // Two connections held open (an event stream and a kept-alive one): a third is answered 503
    // and closed, never reset.
    Agent a(/*max_connections=*/2);
    auto stream = open(a.port);
    ASSERT_EQ(get(*stream, "/events/signing"), 200u);
    auto kept = open(a.port);
    ASSERT_EQ(get(*kept, "/health"), 200u);
    auto third = open(a.port);
    EXPECT_EQ(get(*third, "/health"), 503u);
    boost::system::error_code ec;
    std::array<char, 256> rest;
    while (!ec) third->read_some(asio::buffer(rest), ec);
    EXPECT_EQ(ec, asio::error::eof) << ec.message();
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

// An HTTP/1.1 connection from a given loopback source address (the whole of 127/8 is this
// machine) after one request on it: GET /health, kept alive and then idle, or GET /events/signing,
// which keeps the connection busy. The answer's status, Retry-After, Connection and body.
struct HeldConnection {
  unsigned status = 0;  // 0: no answer
  std::string retry_after, connection, body;
  boost::system::error_code error;  // how reading the answer failed
  std::unique_ptr<tcp::socket> socket;
};
HeldConnection hold_connection(asio::io_context& io, unsigned short port, const char* source, bool busy = false) {
  HeldConnection out;
  out.socket = std::make_unique<tcp::socket>(io);
  out.socket->open(tcp::v4());
  out.socket->bind(tcp::endpoint(asio::ip::make_address(source), 0));
  out.socket->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  const std::string target = busy ? "/events/signing" : "/health";
  asio::write(*out.socket, asio::buffer("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"), out.error);
  beast::flat_buffer buf;
  http::response_parser<http::string_body> p;
  if (!out.error) http::read_header(*out.socket, buf, p, out.error);
  if (out.error) return out;
  const auto& res = p.get();
  out.status = res.result_int();
  out.retry_after = std::string(res[http::field::retry_after]);
  out.connection = std::string(res[http::field::connection]);
  if (out.status != 200 || !busy) http::read(*out.socket, buf, p, out.error);
  out.body = p.get().body();
  return out;
}

// True when the server closed `s` in good order (end of stream, not a reset), within a generous limit.
bool closed_in_order(tcp::socket& s) {
  ::timeval tv{60, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  boost::system::error_code ec;
  std::array<char, 4096> sink;
  while (!ec) s.read_some(asio::buffer(sink), ec);
  return ec == asio::error::eof;
}

// One client cannot hold every connection: it gets its share (4 here, 256 by default) and others
// keep theirs. At its share a newcomer takes the place of its own oldest idle kept-alive
// connection; with none idle, or past the bound in all, the newcomer's request is answered 503
// with Retry-After and `Connection: close`. No connection is ever closed unanswered here.
TEST(ApiServer, ConnectionsOverTheBoundsAreAnsweredAndIdleOnesMakeRoom) {
  base::testing::LogCapture log("", spdlog::level::warn);
  asio::io_context io;
  Agent a(/*max_connections=*/10, /*max_streams=*/256, /*max_per_address=*/4);
  const std::string per_address = R"J({"error":"Too many connections and HTTP/2 streams from this address (max 4)"})J";
  const std::string in_all = R"J({"error":"Too many connections and HTTP/2 streams (max 10 in all)"})J";
  constexpr int kHeld = -1, kRefused = -2;
  struct Step {
    const char* what;
    const char* source;
    bool busy;
    int outcome;  // kHeld, kRefused (answered `refusal`), or the step whose connection gives way
    const std::string* refusal = nullptr;
  };
  const Step steps[] = {
      /*0*/ {"an event stream from .2", "127.0.0.2", true, kHeld},
      /*1*/ {"kept alive from .2", "127.0.0.2", false, kHeld},
      /*2*/ {"", "127.0.0.2", false, kHeld},
      /*3*/ {"the fourth from .2: its share", "127.0.0.2", false, kHeld},
      /*4*/ {"the fifth: .2's oldest idle one makes room", "127.0.0.2", false, 1},
      /*5*/ {"and the next one's", "127.0.0.2", false, 2},
      /*6*/ {"busy ones from .3", "127.0.0.3", true, kHeld},
      /*7*/ {"", "127.0.0.3", true, kHeld},
      /*8*/ {"", "127.0.0.3", true, kHeld},
      /*9*/ {"", "127.0.0.3", true, kHeld},
      /*10*/ {".3 at its share with none idle: 503", "127.0.0.3", false, kRefused, &per_address},
      /*11*/ {"a third address", "127.0.0.4", false, kHeld},
      /*12*/ {"the tenth in all", "127.0.0.4", false, kHeld},
      /*13*/ {"the eleventh: 503 at the bound in all", "127.0.0.5", false, kRefused, &in_all},
      /*14*/ {"an address under its share takes nobody's place in all", "127.0.0.4", false, kRefused, &in_all},
      /*15*/ {"one at its share still makes room with its own idle one", "127.0.0.2", false, 3},
  };
  std::vector<HeldConnection> held;
  for (const auto& step : steps) {
    SCOPED_TRACE(std::string(step.what) + " (" + step.source + ")");
    auto c = hold_connection(io, a.port, step.source, step.busy);
    EXPECT_FALSE(c.error) << c.error.message();
    if (step.outcome == kRefused) {
      EXPECT_EQ(c.status, 503u);
      EXPECT_EQ(c.body, *step.refusal);
      EXPECT_EQ(c.retry_after, "1");
      EXPECT_EQ(c.connection, "close");
      EXPECT_TRUE(closed_in_order(*c.socket)) << "closed after its answer, not reset";
    } else {
      EXPECT_EQ(c.status, 200u);
      if (step.outcome >= 0) {
        EXPECT_TRUE(closed_in_order(*held[static_cast<std::size_t>(step.outcome)].socket)) << "the one that made room";
      }
    }
    held.push_back(std::move(c));
  }
  // Each bound's first refusal is logged with its figures; the next within 10 s is only counted.
  EXPECT_EQ(log.count("API refused a connection from 127.0.0.3: it holds 4 of the 4 connections and HTTP/2 streams one "
                      "client address may hold (8 of 10 held in all), none of its connections idle; answered 503"),
            1u) << log.dump();
  EXPECT_EQ(log.count("API refused a connection from 127.0.0.5: all 10 connections and HTTP/2 streams are held (0 by "
                      "that address); answered 503"), 1u) << log.dump();
  EXPECT_EQ(log.count("API refused"), 2u) << log.dump();
  EXPECT_EQ(log.count("unanswered"), 0u) << log.dump();
}

// The answers to connections over a bound have a bound of their own: past it, and only there, a
// connection is closed unanswered, which is logged with the figures.
TEST(ApiServer, RefusalAnswersAreBoundedInTurn) {
  base::testing::LogCapture log("", spdlog::level::warn);
  asio::io_context io;
  Agent a(/*max_connections=*/1024, /*max_streams=*/256, /*max_per_address=*/1, /*sign_units=*/3,
          [](server::ServerConfig& c) {
            c.max_refusals_per_address = 2;
            c.refusal_timeout = std::chrono::seconds(60);  // the refused ones wait for their request
          });
  auto busy = hold_connection(io, a.port, "127.0.0.2", /*busy=*/true);
  ASSERT_EQ(busy.status, 200u);
  std::vector<std::unique_ptr<tcp::socket>> waiting;  // over the bound, their request not sent yet
  for (int i = 0; i < 3; ++i) {
    waiting.push_back(std::make_unique<tcp::socket>(io));
    waiting.back()->open(tcp::v4());
    waiting.back()->bind(tcp::endpoint(asio::ip::make_address("127.0.0.2"), 0));
    waiting.back()->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), a.port));
  }
  // Two are being answered; the third is closed unanswered.
  for (int tries = 0; tries < 3000 && log.count("unanswered") == 0; ++tries)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(log.count("API closed a connection from 127.0.0.2 unanswered: 2 refusals are being answered (2 of the 2 "
                      "one client address may have, 256 in all)"), 1u) << log.dump();
  // The two still get their answer.
  for (int i = 0; i < 2; ++i) {
    asio::write(*waiting[i], asio::buffer(std::string("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")));
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(*waiting[i], buf, res);
    EXPECT_EQ(res.result_int(), 503u);
  }
}

// Clients as they are: a burst of concurrent requests, one connection each, and a steady pool of
// 64 kept-alive connections that a client replaces now and then. Whatever the bounds, every
// request is answered 200 or 503 (never a reset or a close without an answer); with the default
// share (a quarter of the bound in all) no 503 at all.
TEST(ApiServer, ClientsSeeAnswersAndNoResets) {
  struct Case {
    const char* what;
    std::size_t per_address;
    std::size_t refusals_per_address;
    int connections;      // open at once
    int requests_each;    // one after another on each
    int replace_every;    // a connection is closed and opened anew after this many requests; 0: never
    bool refusals_expected;
  };
  const Case cases[] = {
      {"a burst of 100, one connection each, default share", 256, 64, 100, 1, 0, false},
      {"a burst of 100 at a share of 16: the rest answered 503", 16, 128, 100, 1, 0, true},
      {"a pool of 64 replacing connections, default share", 256, 64, 64, 60, 10, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Agent a(/*max_connections=*/1024, /*max_streams=*/256, c.per_address, /*sign_units=*/3,
            [&](server::ServerConfig& cfg) { cfg.max_refusals_per_address = c.refusals_per_address; });
    asio::io_context io;
    std::map<unsigned, int> statuses;
    std::vector<std::string> failures;
    int ready = 0;
    asio::steady_timer go(io, std::chrono::steady_clock::time_point::max());
    auto client = [&](int id) -> asio::awaitable<void> {
      std::unique_ptr<beast::tcp_stream> s;
      beast::flat_buffer buf;
      auto connect = [&]() -> asio::awaitable<bool> {
        s = std::make_unique<beast::tcp_stream>(io);
        auto [ec] = co_await s->async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), a.port),
                                              asio::as_tuple(asio::use_awaitable));
        buf.clear();
        if (ec) failures.push_back("connect: " + ec.message());
        co_return !ec;
      };
      if (!co_await connect()) co_return;
      // Everyone connects first, then all send at once: the burst is concurrent on the server.
      if (++ready < c.connections) co_await go.async_wait(asio::as_tuple(asio::use_awaitable));
      else go.cancel();
      for (int i = 0; i < c.requests_each; ++i) {
        if (c.replace_every > 0 && i > 0 && (i + id) % c.replace_every == 0) {
          s->socket().close();
          if (!co_await connect()) co_return;
        }
        http::request<http::empty_body> req{http::verb::get, "/health", 11};
        req.set(http::field::host, "127.0.0.1");
        s->expires_after(std::chrono::seconds(60));
        auto [wec, wn] = co_await http::async_write(*s, req, asio::as_tuple(asio::use_awaitable));
        http::response<http::string_body> res;
        auto [rec, rn] = wec ? std::tuple{wec, std::size_t{0}}
                             : co_await http::async_read(*s, buf, res, asio::as_tuple(asio::use_awaitable));
        if (wec || rec) {
          failures.push_back((wec ? "write: " + wec.message() : "read: " + rec.message()) + " on request " +
                             std::to_string(i) + " of client " + std::to_string(id));
          co_return;
        }
        ++statuses[res.result_int()];
        if (res.result_int() == 503) {
          EXPECT_EQ(res[http::field::retry_after], "1");
          EXPECT_FALSE(res.keep_alive());
          if (!co_await connect()) co_return;
        }
      }
    };
    for (int id = 0; id < c.connections; ++id) asio::co_spawn(io, client(id), asio::detached);
    io.run();
    EXPECT_TRUE(failures.empty()) << failures.size() << " failed, the first: " << failures.front();
    int answered = 0;
    for (const auto& [status, n] : statuses) {
      EXPECT_TRUE(status == 200 || status == 503) << status;
      answered += n;
    }
    EXPECT_EQ(answered, c.connections * c.requests_each);
    // Past a small share a client may be answered 503; whether it is depends on how fast the
    // server turns connections over (an answered one is idle and gives up its slot), so only the
    // default share is held to none.
    if (!c.refusals_expected) EXPECT_EQ(statuses.count(503), 0u) << statuses[503] << " answered 503";
  }
}

// One address holding as many idle connections as it can open (1,100 here, over the 1,024 in all)
// holds its share, a quarter of the whole, and leaves room: another client is served.
TEST(ApiServer, OneAddressHoldingManyIdleConnectionsLeavesRoomForOthers) {
  Agent a(/*max_connections=*/1024, /*max_streams=*/256, /*max_per_address=*/256);
  asio::io_context io;
  std::vector<std::unique_ptr<tcp::socket>> hoard;
  for (int i = 0; i < 1100; ++i) {
    auto s = std::make_unique<tcp::socket>(io);
    s->open(tcp::v4());
    s->bind(tcp::endpoint(asio::ip::make_address("127.0.0.2"), 0));
    boost::system::error_code ec;
    s->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), a.port), ec);
    ASSERT_FALSE(ec) << i << ": " << ec.message();
    hoard.push_back(std::move(s));
  }
  for (const char* source : {"127.0.0.3", "127.0.0.4"}) {
    auto c = hold_connection(io, a.port, source);
    EXPECT_EQ(c.status, 200u) << source << ": " << c.error.message();
  }
}

// One stream request from a given loopback source address (the whole of 127/8 is this machine):
// the status, the refusal's body when refused, and the connection, which holds the stream open.
struct StreamAttempt {
  unsigned status = 0;
  std::string body;
  std::unique_ptr<tcp::socket> socket;
};
StreamAttempt open_stream(asio::io_context& io, unsigned short port, const char* source, bool websocket) {
  StreamAttempt out;
  out.socket = std::make_unique<tcp::socket>(io);
  out.socket->open(tcp::v4());
  out.socket->bind(tcp::endpoint(asio::ip::make_address(source), 0));
  out.socket->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  const std::string request =
      websocket ? "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"
                : "GET /events/signing HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  asio::write(*out.socket, asio::buffer(request));
  beast::flat_buffer buf;
  http::response_parser<http::string_body> p;
  http::read_header(*out.socket, buf, p);
  out.status = p.get().result_int();
  if (out.status == 503) {
    http::read(*out.socket, buf, p);
    out.body = p.get().body();
  }
  return out;
}

// One client cannot take every event stream: it gets its 8 (WebSocket and server-sent together),
// others keep theirs, a stream that ends frees its slot, and the 256 in all still hold.
TEST(ApiServer, EventStreamsAreBoundedPerClientAddressAndInAll) {
  const std::string mine_full = R"J({"error":"too many event streams from this address (max 8)"})J";
  const std::string all_full = R"({"error":"Too many event stream clients"})";
  asio::io_context io;
  {
    Agent a;
    std::vector<StreamAttempt> open;
    std::size_t refused = 0;
    for (int i = 0; i < 300; ++i) {
      auto attempt = open_stream(io, a.port, "127.0.0.1", /*websocket=*/i % 2 == 1);
      if (attempt.status == 503) {
        EXPECT_EQ(attempt.body, mine_full);
        ++refused;
      } else {
        EXPECT_EQ(attempt.status, i % 2 == 1 ? 101u : 200u);
        open.push_back(std::move(attempt));
      }
    }
    EXPECT_EQ(open.size(), 8u);
    EXPECT_EQ(refused, 292u);
    EXPECT_EQ(open_stream(io, a.port, "127.0.0.2", false).status, 200u) << "another client gets its stream";
    EXPECT_EQ(open_stream(io, a.port, "127.0.0.2", true).status, 101u);

    // One of the first client's streams ends (a server-sent one, then a WebSocket): each frees its slot.
    for (const bool websocket : {false, true}) {
      SCOPED_TRACE(websocket ? "after a WebSocket closed" : "after a server-sent stream closed");
      auto it = std::find_if(open.begin(), open.end(), [&](const StreamAttempt& s) { return (s.status == 101) == websocket; });
      ASSERT_NE(it, open.end());
      open.erase(it);
      StreamAttempt again;
      for (int tries = 0; tries < 1000 && again.status != 200; ++tries) {  // the server sees the close soon
        again = open_stream(io, a.port, "127.0.0.1", false);
        if (again.status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      EXPECT_EQ(again.status, 200u);
      open.push_back(std::move(again));
      EXPECT_EQ(open_stream(io, a.port, "127.0.0.1", true).body, mine_full);
    }
  }
  {
    // The bound in all: 10 here, taken by two clients; a third is refused by it.
    Agent a(/*max_connections=*/1024, /*max_streams=*/10);
    std::vector<StreamAttempt> open;
    for (int i = 0; i < 8; ++i) open.push_back(open_stream(io, a.port, "127.0.0.2", i % 2 == 0));
    for (int i = 0; i < 2; ++i) open.push_back(open_stream(io, a.port, "127.0.0.3", i % 2 == 0));
    for (const auto& o : open) EXPECT_NE(o.status, 503u);
    auto third = open_stream(io, a.port, "127.0.0.4", false);
    EXPECT_EQ(third.status, 503u);
    EXPECT_EQ(third.body, all_full);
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
    // A hundred clients, each from an address of its own (one address holds at most 8 streams).
    auto& socket = beast::get_lowest_layer(client).socket();
    socket.open(tcp::v4());
    socket.bind(tcp::endpoint(asio::ip::make_address("127.0.1." + std::to_string(c + 1)), 0));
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
// stream that silently stops, and what it read before is a prefix of what was sent, in order. Large
// events fill the sockets' buffers long before the bus has overwritten the reader's position; small
// ones go out many to a socket write, and the batches must not hide a reader that stopped.
TEST(ApiServer, WebSocketClientThatFallsBehindGetsACloseFrame) {
  struct Case {
    const char* name;
    std::size_t signature_bytes;
    std::size_t sent;
  };
  const Case cases[] = {
      {"large events", 8 * 1024, 2 * rest::kEventBusCapacity},
      {"small events, batched writes", 2 * 1024, 8 * rest::kEventBusCapacity},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Agent a;
    asio::io_context io;
    ws::stream<tcp::socket> client(io);
    client.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), a.port));
    client.handshake("127.0.0.1", "/ws");
    wait_for_subscribers(*a.app->broadcaster, 1);
    const std::string signature(c.signature_bytes, 'a');
    for (std::size_t i = 0; i < c.sent; ++i)
      a.app->broadcaster->broadcast(rest::ev::SigningComplete{std::to_string(i), "w", signature});
    std::size_t received = 0;
    boost::system::error_code ec;
    for (;;) {
      beast::flat_buffer b;
      client.read(b, ec);
      if (ec) break;
      ASSERT_EQ(beast::buffers_to_string(b.data()),
                rest::to_json(rest::ev::SigningComplete{std::to_string(received), "w", signature}));
      ++received;
    }
    EXPECT_EQ(ec, ws::error::closed);
    EXPECT_EQ(client.reason().code, ws::close_code::try_again_later);
    const std::string reason(client.reason().reason.data(), client.reason().reason.size());
    EXPECT_TRUE(reason.starts_with("event stream lagged: ")) << reason;
    EXPECT_TRUE(reason.ends_with(" events missed, reconnect")) << reason;
    EXPECT_LT(received, c.sent);
  }
}

// A burst that is on the bus before the server writes any of it goes out several messages to a
// socket write. Beast's client is the oracle: every message whole, a text frame, in order, none
// lost or repeated, whether the messages are small, larger than one batch's bytes, or mixed; pings
// sent while the burst streams are all answered; the client's close gets the server's close answer.
TEST(ApiServer, WebSocketBurstArrivesWholeInOrderWithControlFrames) {
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;  // signature sizes, cycled over the burst
    std::size_t events;
    int pings;  // sent spread over the burst
  };
  const Case cases[] = {
      {"small events", {16}, 3000, 0},
      {"sizes past one batch's bytes", {10, 3000, 70 * 1024, 1}, 400, 0},
      {"pings amid a burst of small events", {16}, 3000, 6},
      {"pings amid mixed sizes", {200, 9000, 40}, 1500, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Agent a;
    asio::io_context io;
    ws::stream<beast::tcp_stream> client(io);
    beast::get_lowest_layer(client).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), a.port));
    client.handshake("127.0.0.1", "/ws");
    wait_for_subscribers(*a.app->broadcaster, 1);
    std::vector<std::string> want;
    for (std::size_t i = 0; i < c.events; ++i) {
      rest::ev::SigningComplete e{std::to_string(i), "w", std::string(c.sizes[i % c.sizes.size()], 'a' + i % 26)};
      want.push_back(rest::to_json(e));
      a.app->broadcaster->broadcast(std::move(e));
    }
    std::vector<std::string> pongs;
    std::vector<std::string> got;
    bool text = true, closing = false;
    boost::system::error_code close_ec = asio::error::would_block;
    int pinged = 0;
    // Once every event and every pong is in: close. The read stays pending until then, so that
    // pongs that come after the last event are seen (a close in progress would drop them).
    auto maybe_close = [&] {
      if (closing || got.size() < c.events || pongs.size() < std::size_t(pinged)) return;
      closing = true;
      client.async_close(ws::close_code::normal, [&](boost::system::error_code ec) { close_ec = ec; });
    };
    client.control_callback([&](ws::frame_type kind, beast::string_view payload) {
      if (kind != ws::frame_type::pong) return;
      pongs.emplace_back(payload);
      asio::post(io, maybe_close);
    });
    std::function<void()> read_next = [&] {
      auto b = std::make_shared<beast::flat_buffer>();
      client.async_read(*b, [&, b](boost::system::error_code ec, std::size_t) {
        if (ec) return;  // the close ends it
        text = text && client.got_text();
        got.push_back(beast::buffers_to_string(b->data()));
        if (c.pings > 0 && got.size() % (c.events / c.pings) == 1 && pinged < c.pings) {
          client.async_ping(ws::ping_data(std::to_string(pinged++)), [](boost::system::error_code) {});
        }
        if (got.size() == c.events) maybe_close();
        if (!closing) read_next();
      });
    };
    read_next();
    beast::get_lowest_layer(client).expires_after(std::chrono::seconds(60));  // against a hang only
    io.run();
    EXPECT_FALSE(close_ec) << close_ec.message();  // the server's close answer came
    EXPECT_TRUE(text);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) ASSERT_EQ(got[i], want[i]) << "message " << i;
    ASSERT_EQ(pongs.size(), std::size_t(pinged));
    for (int i = 0; i < pinged; ++i) EXPECT_EQ(pongs[i], std::to_string(i));
  }
}

// A client that closes while a long burst is still being written gets the server's close answer,
// and the server's subscription ends: the answer is not held back behind the batch.
TEST(ApiServer, WebSocketCloseDuringABurstIsAnswered) {
  for (const std::size_t after : {std::size_t(0), std::size_t(1), std::size_t(100), std::size_t(1000)}) {
    SCOPED_TRACE("close after " + std::to_string(after) + " messages");
    Agent a;
    asio::io_context io;
    ws::stream<beast::tcp_stream> client(io);
    beast::get_lowest_layer(client).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), a.port));
    client.handshake("127.0.0.1", "/ws");
    wait_for_subscribers(*a.app->broadcaster, 1);
    for (std::size_t i = 0; i < 4000; ++i)
      a.app->broadcaster->broadcast(rest::ev::SigningComplete{std::to_string(i), "w", std::string(100, 's')});
    for (std::size_t i = 0; i < after; ++i) {
      beast::flat_buffer b;
      client.read(b);
    }
    beast::get_lowest_layer(client).expires_after(std::chrono::seconds(60));  // against a hang only
    boost::system::error_code ec;
    client.close(ws::close_code::normal, ec);  // reads (and drops) messages until the close answer
    EXPECT_FALSE(ec) << ec.message();
    while (a.app->broadcaster->subscriber_count() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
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


// ---- HTTP/2 (cleartext, prior knowledge) on the same port ----

// What curl saw: status, protocol version, the headers that matter and the body.
struct CurlAnswer {
  std::string status, version, content_type, allow, content_length, body;
  std::string error;  // curl's own complaint, if any; not compared
  bool operator==(const CurlAnswer& o) const {
    return std::tie(status, version, content_type, allow, content_length, body) ==
           std::tie(o.status, o.version, o.content_type, o.allow, o.content_length, o.body);
  }
};
std::ostream& operator<<(std::ostream& os, const CurlAnswer& a) {
  return os << a.version << " " << a.status << " ct=" << a.content_type << " allow=" << a.allow
            << " len=" << a.content_length << " body=" << a.body.substr(0, 200) << " curl: " << a.error;
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One request through the curl binary, the external client both protocols are checked against.
CurlAnswer curl(unsigned short port, bool http2, const std::string& method, const std::string& target,
                const std::string& body = {}, const std::vector<std::string>& headers = {}) {
  static std::atomic<int> n{0};
  const auto dir = std::filesystem::temp_directory_path() /
                   ("tl-h2-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
  std::filesystem::create_directories(dir);
  std::string cmd = "curl -sS --max-time 20 -o " + (dir / "body").string() + " -D " + (dir / "head").string() +
                    " -w '%{http_code} %{http_version}' " + (http2 ? "--http2-prior-knowledge " : "--http1.1 ");
  if (method == "HEAD") cmd += "-I ";  // the headers go to the body file too: not compared
  else cmd += "-X " + method + " ";
  if (!body.empty()) {
    std::ofstream(dir / "req", std::ios::binary) << body;
    cmd += "--data-binary @" + (dir / "req").string() + " ";
  }
  for (const auto& h : headers) cmd += "-H '" + h + "' ";
  cmd += "'http://127.0.0.1:" + std::to_string(port) + target + "' 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
  std::string out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p.get())) out += buf;
  p.reset();
  CurlAnswer a;
  // The -w line comes last; anything before it is curl's error text.
  auto last = out.rfind('\n');
  if (last != std::string::npos) a.error = out.substr(0, last);
  std::istringstream(last == std::string::npos ? out : out.substr(last + 1)) >> a.status >> a.version;
  std::istringstream head(slurp(dir / "head"));
  for (std::string line; std::getline(head, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon), value = line.substr(colon + 1);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    if (name == "content-type") a.content_type = value;
    if (name == "allow") a.allow = value;
    if (name == "content-length") a.content_length = value;
  }
  if (method != "HEAD") a.body = slurp(dir / "body");
  std::filesystem::remove_all(dir);
  return a;
}

// The uptime ticks between two calls (and with it the uptime percentage, 0 until the first whole
// second); everything else must be the same byte for byte.
std::string without_uptime(std::string body) {
  for (const std::string key : {"\"uptime_secs\":", "\"uptime_percent\":"}) {
    auto at = body.find(key);
    if (at == std::string::npos) continue;
    auto end = body.find_first_not_of("0123456789.", at + key.size());
    body.erase(at + key.size(), end - at - key.size());
  }
  return body;
}

TEST(ApiServerHttp2, EveryRouteAnswersTheSameOverBothProtocols) {
  // The table's four refused /sign bodies take a unit each over each protocol; three are left after.
  Agent a(/*max_connections=*/1024, /*max_streams=*/256, /*max_per_address=*/64, /*sign_units=*/4 * 2 + 3);
  struct Case {
    const char* method;
    std::string target, body = {};
    std::vector<std::string> headers = {};
  };
  const std::string json = "Content-Type: application/json";
  const std::vector<Case> cases = {
      {"GET", "/health"},
      {"HEAD", "/health"},
      {"POST", "/health"},
      {"GET", "/status"},
      {"GET", "/peers"},
      {"GET", "/earnings?anything=1"},
      {"GET", "/no-such-path"},
      {"GET", "/sign"},
      {"DELETE", "/ws"},
      {"GET", "/sign/abc%20def"},
      {"GET", "/sign/%ff"},
      {"GET", "/health/committee/w1"},
      {"POST", "/sign", "{}", {"Content-Type: text/plain"}},
      {"POST", "/sign", "{\"a\":", {json}},
      {"POST", "/sign", R"({"wallet_id":"a","wallet_id":"b"})", {json}},
      {"POST", "/sign", std::string(rest::kBodyLimitBytes + 1, ' '), {json}},
      {"GET", "/ws?wallet_id=a&wallet_id=b"},
      {"GET", "/logs"},
      {"GET", "/logs", "", {"Host: evil.example:8080"}},  // DNS rebinding: over HTTP/2 this is :authority
      {"GET", "/logs", "", {"Origin: http://localhost:3000"}},
      {"POST", "/shutdown", "", {"Origin: https://evil.example"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target.substr(0, 60));
    auto one = curl(a.port, false, c.method, c.target, c.body, c.headers);
    auto two = curl(a.port, true, c.method, c.target, c.body, c.headers);
    EXPECT_EQ(one.version, "1.1");
    EXPECT_EQ(two.version, "2");
    one.version = two.version = "";
    // With the uptime masked, the lengths that carried its digits are not compared either.
    if (auto masked = without_uptime(one.body); masked != one.body) {
      one.body = std::move(masked);
      two.body = without_uptime(two.body);
      one.content_length = two.content_length = {};
    }
    EXPECT_NE(one.status, "000");
    EXPECT_EQ(one, two);
  }
  // One limiter per client address, whichever protocol it comes over: 3 units left here.
  std::vector<std::string> statuses;
  for (bool h2 : {false, true, true, false, true})
    statuses.push_back(curl(a.port, h2, "POST", "/sign", "{}", {json}).status);
  EXPECT_EQ(statuses, (std::vector<std::string>{"200", "200", "200", "429", "429"}));
  EXPECT_FALSE(a.commands->try_recv() == std::nullopt);
  // An offer to upgrade to h2c is not taken: the answer comes over HTTP/1.1.
  auto upgrade = curl(a.port, false, "GET", "/health", "", {"Connection: Upgrade, HTTP2-Settings", "Upgrade: h2c",
                                                           "HTTP2-Settings: AAMAAABkAAQAoAAAAAIAAAAA"});
  EXPECT_EQ(upgrade.status, "200");
  EXPECT_EQ(upgrade.version, "1.1");
}

TEST(ApiServerHttp2, WebSocketIsRefusedAndSignedEventsStream) {
  Agent a;
  std::unique_ptr<FILE, int (*)(FILE*)> reader(nullptr, pclose);
  auto ws = curl(a.port, true, "GET", "/ws", "", {"Connection: Upgrade", "Upgrade: websocket",
                                                 "Sec-WebSocket-Version: 13", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="});
  EXPECT_EQ(ws.status, "400");
  EXPECT_EQ(ws.body, "WebSocket upgrade is not possible over HTTP/2: connect with HTTP/1.1");
  EXPECT_EQ(a.app->broadcaster->subscriber_count(), 0u);

  const std::string cmd = "sh -c 'echo $$; exec curl -sN --http2-prior-knowledge --max-time 60 http://127.0.0.1:" +
                          std::to_string(a.port) + "/events/signing'";
  reader.reset(popen(cmd.c_str(), "r"));
  ASSERT_TRUE(reader);
  char pid_line[32] = {};
  ASSERT_TRUE(std::fgets(pid_line, sizeof pid_line, reader.get()));
  const pid_t curl_pid = std::atoi(pid_line);
  wait_for_subscribers(*a.app->broadcaster, 1);
  auto& bus = *a.app->broadcaster;
  bus.broadcast(rest::ev::WalletCreated{"w1", "pk", "ed25519"});  // not a signing event: nothing
  bus.broadcast(rest::ev::SigningStarted{"r1", "w1"});
  bus.broadcast(rest::ev::SigningFailed{"r2", "no quorum"});
  std::vector<std::string> lines;
  char buf[512];
  while (lines.size() < 6 && std::fgets(buf, sizeof buf, reader.get())) lines.emplace_back(buf);
  EXPECT_EQ(lines, (std::vector<std::string>{"event: signing_started\n",
                                             "data: {\"request_id\":\"r1\",\"status\":\"started\",\"wallet_id\":\"w1\"}\n",
                                             "\n", "event: signing_failed\n",
                                             "data: {\"error\":\"no quorum\",\"request_id\":\"r2\",\"status\":\"failed\"}\n",
                                             "\n"}));
  ::kill(curl_pid, SIGTERM);
}

// A client that writes HTTP/2 frames by hand, so that it can misbehave in the ways a library
// client never would. Header blocks are HPACK literals without indexing (RFC 7541 §6.2.2).
class RawH2 {
 public:
  struct Frame {
    std::uint8_t type = 0, flags = 0;
    std::uint32_t stream = 0;
    std::string payload;
    std::uint32_t u32(std::size_t at) const {
      auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(payload[at + i])); };
      return (b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3)) & 0x7fffffffu;
    }
  };
  enum : std::uint8_t { DATA = 0, HEADERS = 1, RST_STREAM = 3, SETTINGS = 4, PING = 6, GOAWAY = 7, WINDOW_UPDATE = 8,
                        CONTINUATION = 9 };
  enum : std::uint8_t { END_STREAM = 1, ACK = 1, END_HEADERS = 4 };

  explicit RawH2(unsigned short port, const char* source = "127.0.0.1") : socket_(io_) {
    socket_.open(tcp::v4());
    socket_.bind(tcp::endpoint(asio::ip::make_address(source), 0));
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    timeval tv{20, 0};  // a generous bound on every read, so that a server that hangs fails the test
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  // The preface and our SETTINGS; then the server's SETTINGS is read and acknowledged.
  bool handshake(std::vector<std::pair<std::uint16_t, std::uint32_t>> settings = {}, bool acknowledge = true) {
    std::string s;
    for (auto [id, v] : settings) s += be(id, 2) + be(v, 4);
    write_raw("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
    send(SETTINGS, 0, 0, s);
    for (;;) {
      auto f = read();
      if (!f) return false;
      if (f->type == SETTINGS && !(f->flags & ACK)) {
        for (std::size_t i = 0; i + 6 <= f->payload.size(); i += 6) {
          if (f->payload[i + 1] == 3) max_concurrent_streams = f->u32(i + 2);
          if (f->payload[i + 1] == 4) stream_window_initial_ = static_cast<std::int64_t>(f->u32(i + 2));
        }
        if (acknowledge) send(SETTINGS, ACK, 0, "");
        return true;
      }
    }
  }
  static std::string block(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string out;
    for (const auto& [n, v] : fields) out += '\0' + length(n) + n + length(v) + v;
    return out;
  }
  static std::string request(const std::string& method, const std::string& path,
                             std::vector<std::pair<std::string, std::string>> extra = {}) {
    std::vector<std::pair<std::string, std::string>> f = {
        {":method", method}, {":scheme", "http"}, {":path", path}, {":authority", "127.0.0.1"}};
    f.insert(f.end(), extra.begin(), extra.end());
    return block(f);
  }
  bool send(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, const std::string& payload) {
    return write_raw(be(static_cast<std::uint32_t>(payload.size()), 3) + static_cast<char>(type) +
                     static_cast<char>(flags) + be(stream, 4) + payload);
  }
  bool write_raw(const std::string& bytes) {
    boost::system::error_code ec;
    asio::write(socket_, asio::buffer(bytes), ec);
    return !ec;
  }
  // The next frame; nullopt once the server has closed (or the read bound passed). WINDOW_UPDATEs
  // are counted on the way.
  std::optional<Frame> read() {
    unsigned char h[9];
    if (!recv_exact(h, sizeof h)) return std::nullopt;
    Frame f;
    f.type = h[3];
    f.flags = h[4];
    f.stream = (std::uint32_t(h[5]) << 24 | std::uint32_t(h[6]) << 16 | std::uint32_t(h[7]) << 8 | h[8]) & 0x7fffffffu;
    f.payload.resize(std::size_t(h[0]) << 16 | std::size_t(h[1]) << 8 | h[2]);
    if (!recv_exact(f.payload.data(), f.payload.size())) return std::nullopt;
    trace += std::to_string(f.type) + "/" + std::to_string(f.flags) + "/" + std::to_string(f.stream) + "/" +
             std::to_string(f.payload.size()) + " ";
    if (f.type == WINDOW_UPDATE) (f.stream == 0 ? connection_window_ : stream_windows_[f.stream]) += f.u32(0);
    if (f.type == PING && !(f.flags & ACK)) send(PING, ACK, 0, f.payload);
    if (f.type == RST_STREAM) resets_[f.stream] = f.u32(0);
    return f;
  }
  // Reads until `match` holds for a frame (returned) or the connection ends (nullopt).
  std::optional<Frame> read_until(const std::function<bool(const Frame&)>& match) {
    while (auto f = read())
      if (match(*f)) return f;
    return std::nullopt;
  }
  std::optional<std::uint32_t> reset_code(std::uint32_t stream) const {
    auto it = resets_.find(stream);
    return it == resets_.end() ? std::nullopt : std::optional<std::uint32_t>(it->second);
  }
  // Sends `bytes` of DATA on `stream` within the server's flow-control windows; false when the
  // server reset the stream or the connection first.
  bool send_data(std::uint32_t stream, std::size_t bytes) {
    while (bytes > 0) {
      if (resets_.count(stream)) return false;
      const std::int64_t window =
          std::min(connection_window_, stream_window_initial_ + stream_windows_[stream] - stream_sent_[stream]);
      if (window <= 0) {
        if (!read()) return false;
        continue;
      }
      const std::size_t n = std::min<std::size_t>({bytes, 16384, static_cast<std::size_t>(window)});
      if (!send(DATA, 0, stream, std::string(n, ' '))) return false;
      connection_window_ -= static_cast<std::int64_t>(n);
      stream_sent_[stream] += static_cast<std::int64_t>(n);
      bytes -= n;
    }
    return true;
  }
  // Plain recv, so that the socket's receive time-out bounds every read.
  bool recv_exact(void* out, std::size_t n) {
    auto* p = static_cast<char*>(out);
    while (n > 0) {
      auto got = ::recv(socket_.native_handle(), p, n, 0);
      if (got <= 0) {
        closed_ = got == 0 || errno == ECONNRESET;
        return false;
      }
      p += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }
  bool closed() const { return closed_; }  // by the server, not a read time-out
  std::string trace;  // type/flags/stream/length of every frame read, for failure messages
  std::optional<std::uint32_t> max_concurrent_streams;  // the server's SETTINGS_MAX_CONCURRENT_STREAMS
  static std::string be(std::uint32_t v, int bytes) {
    std::string out;
    for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xff);
    return out;
  }

 private:
  static std::string length(const std::string& s) {  // 7-bit prefix integer, no Huffman
    std::string out;
    std::size_t n = s.size();
    if (n < 127) return std::string(1, static_cast<char>(n));
    out += static_cast<char>(127);
    n -= 127;
    while (n >= 128) {
      out += static_cast<char>((n & 0x7f) | 0x80);
      n >>= 7;
    }
    out += static_cast<char>(n);
    return out;
  }
  asio::io_context io_;
  tcp::socket socket_;
  std::int64_t connection_window_ = 65535, stream_window_initial_ = 65535;
  std::map<std::uint32_t, std::int64_t> stream_windows_, stream_sent_;
  std::map<std::uint32_t, std::uint32_t> resets_;
  bool closed_ = false;
};

bool is_goaway(const RawH2::Frame& f) { return f.type == RawH2::GOAWAY; }
std::uint32_t goaway_code(const RawH2::Frame& f) { return f.u32(4); }

// Hostile clients, one connection each; after every one the agent still answers others.
TEST(ApiServerHttp2, HostileClientsEndOnlyTheirOwnConnection) {
  // A client share above the stream bounds checked here: each of them is nghttp2's or the
  // connection's, not the share (StreamsCountAgainstTheirClientsShare checks that one).
  Agent a(/*max_connections=*/1024, /*max_streams=*/256, /*max_per_address=*/1024);
  auto still_serving = [&] {
    EXPECT_EQ(curl(a.port, true, "GET", "/peers").status, "200");
    EXPECT_EQ(curl(a.port, false, "GET", "/peers").status, "200");
  };
  [&] {
    SCOPED_TRACE("more streams at once than SETTINGS_MAX_CONCURRENT_STREAMS");
    // Before the client has acknowledged the limit, the streams past it are refused one by one;
    // after that, nghttp2 treats a client that exceeds it as broken and ends the connection.
    for (bool acknowledged : {false, true}) {
      RawH2 c(a.port);
      ASSERT_TRUE(c.handshake({}, acknowledged));
      // Requests whose bodies never come keep their streams open.
      for (std::uint32_t id = 1; id <= 2 * 110 + 1; id += 2)
        c.send(RawH2::HEADERS, RawH2::END_HEADERS, id, RawH2::request("POST", "/sign", {{"content-type", "application/json"}}));
      auto refused = c.read_until([](const RawH2::Frame& f) { return f.type == RawH2::RST_STREAM || is_goaway(f); });
      ASSERT_TRUE(refused);
      if (acknowledged) {
        EXPECT_TRUE(is_goaway(*refused));
        EXPECT_EQ(goaway_code(*refused), 1u);  // PROTOCOL_ERROR
        continue;
      }
      EXPECT_EQ(refused->type, RawH2::RST_STREAM);
      EXPECT_EQ(refused->stream, 201u);  // the 101st
      EXPECT_EQ(refused->u32(0), 7u);    // REFUSED_STREAM: the client may retry it later
      c.send(RawH2::DATA, RawH2::END_STREAM, 1, "{}");  // the first stream is still served
      auto answer = c.read_until([](const RawH2::Frame& f) { return f.type == RawH2::DATA && f.stream == 1; });
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->payload, R"({"status":"submitted"})");
    }
    still_serving();
  }();
  [&] {
    SCOPED_TRACE("rapid reset: streams opened and cancelled at once, without end");
    RawH2 c(a.port);
    ASSERT_TRUE(c.handshake());
    std::string burst;
    for (std::uint32_t id = 1; id < 2 * 3000; id += 2) {
      std::string headers = RawH2::request("POST", "/sign", {{"content-type", "application/json"}});
      burst += RawH2::be(static_cast<std::uint32_t>(headers.size()), 3) + char(RawH2::HEADERS) + char(RawH2::END_HEADERS) +
               RawH2::be(id, 4) + headers;
      burst += RawH2::be(4, 3) + char(RawH2::RST_STREAM) + '\0' + RawH2::be(id, 4) + RawH2::be(8, 4);  // CANCEL
    }
    c.write_raw(burst);  // may fail part-way: the server hangs up
    auto goaway = c.read_until(is_goaway);
    ASSERT_TRUE(goaway);
    EXPECT_EQ(goaway_code(*goaway), 0xbu);  // ENHANCE_YOUR_CALM
    while (c.read()) {
    }
    EXPECT_TRUE(c.closed());
    still_serving();
  }();
  [&] {
    SCOPED_TRACE("a header list larger than SETTINGS_MAX_HEADER_LIST_SIZE, in HEADERS and CONTINUATION");
    RawH2 c(a.port);
    ASSERT_TRUE(c.handshake());
    c.send(RawH2::HEADERS, RawH2::END_STREAM, 1, RawH2::request("GET", "/peers", {{"x-a", std::string(12000, 'a')}}));
    c.send(RawH2::CONTINUATION, RawH2::END_HEADERS, 1, RawH2::block({{"x-b", std::string(12000, 'b')}}));
    auto body = c.read_until([](const RawH2::Frame& f) { return f.type == RawH2::DATA && f.stream == 1; });
    ASSERT_TRUE(body);
    EXPECT_EQ(body->payload, "Request header fields too large (max 16384 bytes)");
    // The connection itself goes on.
    c.send(RawH2::HEADERS, RawH2::END_STREAM | RawH2::END_HEADERS, 3, RawH2::request("GET", "/peers"));
    auto next = c.read_until([](const RawH2::Frame& f) { return f.type == RawH2::DATA && f.stream == 3; });
    ASSERT_TRUE(next);
    EXPECT_TRUE(next->payload.starts_with(R"({"peer_id":)")) << next->payload;
  }();
  [&] {
    SCOPED_TRACE("a CONTINUATION flood: a header block that never ends");
    RawH2 c(a.port);
    ASSERT_TRUE(c.handshake());
    c.send(RawH2::HEADERS, 0, 1, RawH2::request("GET", "/peers"));
    for (int i = 0; i < 100; ++i) c.send(RawH2::CONTINUATION, 0, 1, RawH2::block({{"x-" + std::to_string(i), "v"}}));
    // nghttp2 drops such a client at the ninth CONTINUATION, without a word.
    while (c.read()) {
    }
    EXPECT_TRUE(c.closed()) << c.trace;
    still_serving();
  }();
  [&] {
    SCOPED_TRACE("PING and SETTINGS floods");
    for (std::uint8_t type : {RawH2::PING, RawH2::SETTINGS}) {
      RawH2 c(a.port);
      ASSERT_TRUE(c.handshake());
      std::string frame = RawH2::be(type == RawH2::PING ? 8 : 0, 3) + char(type) + '\0' + RawH2::be(0, 4) +
                          std::string(type == RawH2::PING ? 8 : 0, 'p');
      std::string flood;
      for (int i = 0; i < 5000; ++i) flood += frame;
      c.write_raw(flood);
      auto goaway = c.read_until(is_goaway);
      ASSERT_TRUE(goaway);
      EXPECT_EQ(goaway_code(*goaway), 0xbu);
    }
    still_serving();
  }();
  [&] {
    SCOPED_TRACE("a body past the limit is refused as it arrives, before the client has finished");
    RawH2 c(a.port);
    ASSERT_TRUE(c.handshake());
    c.send(RawH2::HEADERS, RawH2::END_HEADERS, 1, RawH2::request("POST", "/sign", {{"content-type", "application/json"}}));
    ASSERT_TRUE(c.send_data(1, rest::kBodyLimitBytes + 1));
    auto body = c.read_until([](const RawH2::Frame& f) { return f.type == RawH2::DATA && f.stream == 1; });
    ASSERT_TRUE(body);
    EXPECT_EQ(body->payload, "Failed to buffer the request body: length limit exceeded");
    // A client that goes on sending is read for another body's worth, then asked to stop.
    EXPECT_FALSE(c.send_data(1, 4 * rest::kBodyLimitBytes));
    ASSERT_TRUE(c.reset_code(1));
    EXPECT_EQ(*c.reset_code(1), 0u);  // NO_ERROR: stop sending, the answer is complete
  }();
  [&] {
    SCOPED_TRACE("an event-stream reader that never opens its window holds a bounded buffer, then lags out");
    RawH2 c(a.port);
    ASSERT_TRUE(c.handshake({{4, 0}}));  // SETTINGS_INITIAL_WINDOW_SIZE = 0
    c.send(RawH2::HEADERS, RawH2::END_STREAM | RawH2::END_HEADERS, 1, RawH2::request("GET", "/events/signing"));
    ASSERT_TRUE(c.read_until([](const RawH2::Frame& f) { return f.type == RawH2::HEADERS && f.stream == 1; }));
    wait_for_subscribers(*a.app->broadcaster, 1);
    const std::string signature(1024, 'a');
    for (std::size_t i = 0; i < 2 * rest::kEventBusCapacity; ++i)
      a.app->broadcaster->broadcast(rest::ev::SigningComplete{std::to_string(i), "w", signature});
    still_serving();
    // Now the reader opens its windows wide: it gets what the server buffered, then the end.
    c.send(RawH2::WINDOW_UPDATE, 0, 0, RawH2::be(1u << 30, 4));
    c.send(RawH2::WINDOW_UPDATE, 0, 1, RawH2::be(1u << 30, 4));
    std::size_t received = 0;
    auto end = c.read_until([&](const RawH2::Frame& f) {
      if (f.type == RawH2::DATA && f.stream == 1) received += f.payload.size();
      return f.stream == 1 && (f.flags & RawH2::END_STREAM);
    });
    ASSERT_TRUE(end) << c.trace.substr(c.trace.size() > 2000 ? c.trace.size() - 2000 : 0);
    EXPECT_GT(received, 0u);
    EXPECT_LT(received, 100u * 1024) << "the server held more than its event buffer for a stalled reader";
  }();
  [&] {
    SCOPED_TRACE("a request line of the preface without the rest of it, and garbage after a whole preface");
    RawH2 bad(a.port);
    bad.write_raw("PRI * HTTP/2.0\r\n\r\nXX\r\n\r\n");
    EXPECT_FALSE(bad.read());  // closed, unanswered
    EXPECT_TRUE(bad.closed());
    RawH2 garbage(a.port);
    garbage.write_raw(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    auto goaway = garbage.read_until(is_goaway);
    EXPECT_TRUE(goaway);
    still_serving();
  }();
}

// An HTTP/2 client's streams count against its address's connection share: its connection holds
// one slot and each stream one more while it is open or its handler runs, so many streams on few
// connections hold no more than as many connections would. A stream past the share is answered 503
// and runs nothing; the share is the address's, and others keep theirs.
TEST(ApiServerHttp2, StreamsCountAgainstTheirClientsShare) {
  base::testing::LogCapture log("", spdlog::level::warn);
  asio::io_context io;
  Agent a(/*max_connections=*/1024, /*max_streams=*/256, /*max_per_address=*/4);
  const std::string refused = R"J({"error":"Too many connections and HTTP/2 streams from this address (max 4)"})J";
  RawH2 c(a.port, "127.0.0.2");
  ASSERT_TRUE(c.handshake());
  // A connection offers no more streams than the share holds beside the connection itself.
  EXPECT_EQ(c.max_concurrent_streams, 3u);
  // So the share is passed over two connections: the second one holds a slot too.
  RawH2 other(a.port, "127.0.0.2");
  ASSERT_TRUE(other.handshake());
  // Requests whose bodies never come keep their streams, and their slots, held.
  for (std::uint32_t id : {1u, 3u})
    c.send(RawH2::HEADERS, RawH2::END_HEADERS, id, RawH2::request("POST", "/sign", {{"content-type", "application/json"}}));
  c.send(RawH2::HEADERS, RawH2::END_HEADERS | RawH2::END_STREAM, 5, RawH2::request("GET", "/health"));
  auto over = c.read_until([](const RawH2::Frame& f) { return f.type == RawH2::DATA && f.stream == 5; });
  ASSERT_TRUE(over) << c.trace;
  EXPECT_EQ(over->payload, refused);
  EXPECT_EQ(log.count("API refused an HTTP/2 stream from 127.0.0.2: it holds 4 of the 4 connections and HTTP/2 "
                      "streams one client address may hold (4 of 1024 held in all)"), 1u) << log.dump();
  // Nor does the address get another connection: over HTTP/1.1 its request is answered 503, and
  // over HTTP/2 its stream, with the same answer, then GOAWAY.
  auto over_http1 = hold_connection(io, a.port, "127.0.0.2");
  EXPECT_EQ(over_http1.status, 503u);
  EXPECT_EQ(over_http1.body, refused);
  {
    RawH2 third(a.port, "127.0.0.2");
    ASSERT_TRUE(third.handshake());
    EXPECT_EQ(third.max_concurrent_streams, 1u);
    third.send(RawH2::HEADERS, RawH2::END_HEADERS | RawH2::END_STREAM, 1, RawH2::request("GET", "/health"));
    auto answer = third.read_until([](const RawH2::Frame& f) { return f.type == RawH2::DATA && f.stream == 1; });
    ASSERT_TRUE(answer) << third.trace;
    EXPECT_EQ(answer->payload, refused);
    // GOAWAY may come before the answer's DATA; the trace lists every frame read ("type/flags/…").
    EXPECT_TRUE(third.trace.rfind("7/", 0) == 0 || third.trace.find(" 7/") != std::string::npos ||
                third.read_until(is_goaway))
        << third.trace;
  }
  EXPECT_EQ(hold_connection(io, a.port, "127.0.0.3").status, 200u) << "another address keeps its share";

  // One stream ends: its slot is free for the next stream.
  c.send(RawH2::DATA, RawH2::END_STREAM, 1, "{}");
  auto done = c.read_until([](const RawH2::Frame& f) { return f.type == RawH2::DATA && f.stream == 1; });
  ASSERT_TRUE(done) << c.trace;
  EXPECT_EQ(done->payload, R"({"status":"submitted"})");
  c.send(RawH2::HEADERS, RawH2::END_HEADERS | RawH2::END_STREAM, 7, RawH2::request("GET", "/health"));
  auto health = c.read_until([](const RawH2::Frame& f) { return f.type == RawH2::DATA && f.stream == 7; });
  ASSERT_TRUE(health) << c.trace;
  EXPECT_NE(health->payload.find("\"status\""), std::string::npos) << health->payload;
  EXPECT_NE(health->payload, refused);
}

}  // namespace
}  // namespace tallowmar::api
