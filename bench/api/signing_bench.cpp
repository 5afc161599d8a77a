// /sign request handling and WebSocket fan-out.
//
// BM_SignHandler runs POST /sign through the router in process: body parse, limiter, owner proof
// (typed-data recovery, the legacy one only when needed), owner cache hit, callback check, command
// send and the pending record. BM_SignHttp does the same over loopback HTTP next to BM_HttpFloor, a
// GET that the same server answers 404 without work, so the ratio shows what the handler adds to
// the transport.
// BM_WsFanOut: one event on the bus reaching 100 WebSocket clients on loopback. BM_EventJson: the
// JSON text of one signing's events, built as an nlohmann document (Arg 0, as before) or written
// directly (Arg 1), which is what every broadcast pays once.
//
// The signing limiter allows 1000 requests per second per caller; the benchmarks replace it with
// an unlimited one so they measure the handler, not the quota.
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <future>
#include <thread>

#include "libs/base/hex.h"
#include "src/api/rest/events.h"
#include "src/api/rest/signing_routes.h"
#include "bench/api/http_load.h"
#include "src/api/server/server.h"
#include "src/network/registry/settings.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace rest = tallowmar::api::rest;
namespace server = tallowmar::api::server;
using tcp = asio::ip::tcp;

constexpr std::uint64_t kNow = 1'760'000'000;

struct SignSetup {
  std::shared_ptr<rest::AppState> app;
  rest::CommandReceiver commands;
  rest::Router router = rest::create_router(rest::signing_routes());
  // Each with a proof of its own (a proof authorises one request): taken in turn, and used again
  // only after a drain.
  std::vector<std::string> bodies;

  // `variants`: how many bodies (each proof is new, so they differ in the proof alone).
  static SignSetup make(std::size_t message_bytes, bool with_proof, std::size_t variants = 1) {
    auto [tx, rx] = rest::command_channel();
    SignSetup s{std::make_shared<rest::AppState>(rest::make_shared_state(), std::move(tx),
                                                 std::make_shared<rest::WsBroadcaster>()),
                std::move(rx)};
    auto owner = tallowmar::crypto::NodeWallet::generate();
    s.app->sign_limiter = std::make_shared<rest::ClientRateLimiter>(rest::Quota{1u << 30, std::chrono::nanoseconds(1)});
    s.app->unix_clock = [] { return kNow; };
    s.app->owner_cache->store("w-bench", owner.address());  // warm
    std::vector<std::uint8_t> message(message_bytes, 0x5a);
    nlohmann::json b = {{"wallet_id", "w-bench"}, {"message", "0x" + base::to_hex(message)}};
    b["callback_url"] = "https://hooks.example/signed";
    for (std::size_t i = 0; i < (with_proof ? variants : 1); ++i) {
      if (with_proof) {
        auto proof = owner.sign_auth_message_at("w-bench", rest::canonical_sign_action(message), kNow,
                                                tallowmar::network::registry::chain_id(),
                                                tallowmar::network::registry::wallet_factory());
        b["owner_signature"] = proof->signature;
        b["timestamp"] = proof->timestamp;
      }
      s.bodies.push_back(b.dump());
    }
    if (!with_proof) s.app->node_wallet = std::make_shared<tallowmar::crypto::NodeWallet>(std::move(owner));
    return s;
  }
  void drain() {
    while (commands.try_recv()) {
    }
    rest::with_state(*app->shared_state, [](rest::SharedState& st) {
      st.signing_results.clear();
      st.callback_urls.clear();
    });
    app->used_proofs = rest::make_used_proofs();  // the bodies' proofs are fresh again
  }
};

void run_sign_handler(benchmark::State& state, bool with_proof, const char* peer) {
  constexpr std::size_t kBetweenDrains = 64;
  auto s = SignSetup::make(static_cast<std::size_t>(state.range(0)), with_proof, kBetweenDrains);
  asio::io_context io;
  const auto address = asio::ip::make_address(peer);
  std::int64_t n = 0;
  for (auto _ : state) {
    rest::Request req;
    req.method = http::verb::post;
    req.path = "/sign";
    req.content_type = "application/json";
    req.body = s.bodies[static_cast<std::size_t>(n) % s.bodies.size()];
    req.peer = address;
    auto done = asio::co_spawn(io, rest::serve(s.router, *s.app, std::move(req)), asio::use_future);
    io.restart();
    io.run();
    auto res = done.get();
    if (res.status != 200) state.SkipWithError(res.body.c_str());
    if (++n % kBetweenDrains == 0) s.drain();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(s.bodies[0].size()));
}

// A remote owner with a proof, owner cache warm.
void BM_SignHandler(benchmark::State& state) { run_sign_handler(state, true, "10.0.0.1"); }
BENCHMARK(BM_SignHandler)->Arg(32)->Arg(64 * 1024)->Unit(benchmark::kMicrosecond);

// A loopback caller without a proof: the node wallet signs the authorisation, which is then checked.
void BM_SignHandlerAutoSign(benchmark::State& state) { run_sign_handler(state, false, "127.0.0.1"); }
BENCHMARK(BM_SignHandlerAutoSign)->Arg(32)->Unit(benchmark::kMicrosecond);

// --- over loopback HTTP ---


constexpr int kConnections = 16;
constexpr int kRequestsPerConnection = 100;

void run_http(benchmark::State& state, http::verb method, const char* target, bool sign) {
  auto s = SignSetup::make(32, true, sign ? kConnections * kRequestsPerConnection : 1);
  asio::io_context server_io;
  server::ServerConfig cfg;
  cfg.endpoint = tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
  auto srv = server::ApiServer::start(server_io, s.app, rest::create_router(rest::signing_routes()), cfg).value();
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { server_io.run(); });
  asio::io_context io;
  std::atomic<int> failures{0};
  for (auto _ : state) {
    tallowmar::bench::load_round(io, srv->local_endpoint(), method, target,
                                 sign ? s.bodies : std::vector<std::string>{std::string()}, kConnections,
                                 kRequestsPerConnection, failures);
    state.PauseTiming();
    s.drain();
    state.ResumeTiming();
  }
  if (failures) state.SkipWithError("unexpected status");
  state.SetItemsProcessed(state.iterations() * kConnections * kRequestsPerConnection);
  srv->stop();
  server_io.stop();
  for (auto& t : threads) t.join();
}

void BM_SignHttp(benchmark::State& state) { run_http(state, http::verb::post, "/sign", true); }
BENCHMARK(BM_SignHttp)->UseRealTime()->Unit(benchmark::kMillisecond);
void BM_HttpFloor(benchmark::State& state) { run_http(state, http::verb::get, "/sign/none", false); }
BENCHMARK(BM_HttpFloor)->UseRealTime()->Unit(benchmark::kMillisecond);

// --- WebSocket fan-out ---

asio::awaitable<void> ws_reader(tcp::endpoint ep, std::atomic<std::int64_t>& received, std::atomic<int>& connected) {
  beast::websocket::stream<beast::tcp_stream> ws(co_await asio::this_coro::executor);
  co_await beast::get_lowest_layer(ws).async_connect(ep, asio::use_awaitable);
  co_await ws.async_handshake("127.0.0.1", "/ws", asio::use_awaitable);
  ++connected;
  beast::flat_buffer buf;
  for (;;) {
    auto [ec, n] = co_await ws.async_read(buf, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    buf.consume(n);
    received.fetch_add(1, std::memory_order_relaxed);
  }
}

void BM_WsFanOut(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  auto s = SignSetup::make(32, true);
  asio::io_context server_io;
  server::ServerConfig cfg;
  cfg.endpoint = tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
  auto srv = server::ApiServer::start(server_io, s.app, rest::create_router(), cfg).value();
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { server_io.run(); });
  asio::io_context client_io;
  auto guard = asio::make_work_guard(client_io);
  std::atomic<std::int64_t> received{0};
  std::atomic<int> connected{0};
  for (int c = 0; c < clients; ++c)
    asio::co_spawn(client_io, ws_reader(srv->local_endpoint(), received, connected), asio::detached);
  std::thread client_thread([&] { client_io.run(); });
  while (connected < clients || s.app->broadcaster->subscriber_count() < static_cast<std::size_t>(clients))
    std::this_thread::yield();
  constexpr int kEventsPerIteration = 64;
  std::int64_t expected = 0;
  for (auto _ : state) {
    for (int e = 0; e < kEventsPerIteration; ++e)
      s.app->broadcaster->broadcast(
          rest::ev::SigningComplete{"6f1c2a8e-0000-4000-8000-000000000000", "wallet-1", std::string(130, 'a')});
    expected += std::int64_t{kEventsPerIteration} * clients;
    while (received.load(std::memory_order_relaxed) < expected) std::this_thread::yield();
  }
  state.SetItemsProcessed(state.iterations() * kEventsPerIteration * clients);
  state.counters["events_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kEventsPerIteration), benchmark::Counter::kIsRate);
  srv->stop();
  server_io.stop();
  for (auto& t : threads) t.join();
  guard.reset();
  client_io.stop();
  client_thread.join();
}
BENCHMARK(BM_WsFanOut)->Arg(100)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_EventJson(benchmark::State& state) {
  const std::string request = "6f1c2a8e-0000-4000-8000-000000000000", agent = "12D3KooWDpJ7As7BWAwRMfu1VU2WCqNjvq387JEYKDBj4kx6nXTN";
  const std::vector<rest::WsEvent> events = {
      rest::ev::SigningStarted{request, "wallet-1"}, rest::ev::CommitmentReceived{request, agent, 2, 2},
      rest::ev::PartialSignatureReceived{request, agent, 2, 2},
      rest::ev::SigningComplete{request, "wallet-1", std::string(128, 'a')}};
  const bool direct = state.range(0) == 1;
  for (auto _ : state)
    for (const auto& e : events) benchmark::DoNotOptimize(direct ? rest::to_json(e) : rest::to_json_document(e));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(events.size()));
}
BENCHMARK(BM_EventJson)->ArgName("direct")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
