// The cross-chain engines: what their bookkeeping costs, in process and over HTTP.
//
// BM_UniversalCreate: one account creation (two curve checks, 71 SHA-256 identifiers, the
// indexes), on a fresh engine every 100 accounts so the owner quota never refuses.
// BM_UniversalRoute: one routing decision for an account whose balance record holds all 71 chains.
// BM_SettlementIntake: filing intents (hash included) until a cycle is full.
// BM_UniversalRouteHttp / BM_HttpFloor: POST /universal/route over loopback HTTP (16 connections,
// 100 requests each) beside a GET that the same server answers 404 without work.
// Run with --benchmark_repetitions=5 --benchmark_report_aggregates_only=true for medians.
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <future>
#include <thread>

#include "libs/ec/ed25519.h"
#include "libs/ec/secp256k1.h"
#include "src/api/engines/engine_routes.h"
#include "bench/api/http_load.h"
#include "src/api/server/server.h"
#include "src/settlement/settlement.h"
#include "src/universal_account/universal_account.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace rest = tallowmar::api::rest;
namespace ua = tallowmar::universal_account;
using tcp = asio::ip::tcp;

// Times the account and settlement engines by direct calls, then the routing engine again behind a
// real HTTP server. Key pairs come from small fixed scalars and the engines built here get a
// constant clock, so those inputs repeat from run to run. Routing needs an account that exists and
// whose balance record is filled, so both routing cases create the account first and then write
// the balances into the engine directly. The HTTP cases share one set-up and differ only in
// method, target and body, which makes the second a baseline for the first.
std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>> committee(std::uint64_t k) {
  auto s = ec::secp256k1::Point::mul_base(ec::secp256k1::Scalar::from_u64(k)).to_bytes().value();
  auto e = ec::ed25519::Point::mul_base(ec::ed25519::Scalar::from_u64(k)).to_bytes().value();
  return {{s.begin(), s.end()}, {e.begin(), e.end()}};
}

void BM_UniversalCreate(benchmark::State& state) {
  std::vector<std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>> keys;
  // Curve multiplication is done up front, so the timed loop holds only the engine's own work.
  for (std::uint64_t k = 1; k <= 100; ++k) keys.push_back(committee(k));
  auto engine = std::make_unique<ua::UniversalAccountEngine>([] { return std::int64_t{1760000000}; });
  std::size_t i = 0;
  for (auto _ : state) {
    // After accounts 0 to 99 the keys run out; a new engine lets the same 100 keys be used again.
    // Building it, and destroying the old one, happens with the clock paused.
    if (i == keys.size()) {
      state.PauseTiming();
      engine = std::make_unique<ua::UniversalAccountEngine>([] { return std::int64_t{1760000000}; });
      i = 0;
      state.ResumeTiming();
    }
    auto a = engine->create_account("0xowner", keys[i].first, keys[i].second, 2, 3);
    if (!a) state.SkipWithError(a.error().c_str());
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UniversalCreate)->Unit(benchmark::kMicrosecond);

// An engine holding one account with a balance entry of 1000 ETH on every supported chain. The
// engine is declared before id because the constructor body fills id from it.
struct RoutedAccount {
  ua::UniversalAccountEngine engine{[] { return std::int64_t{1760000000}; }};
  std::string id;
  RoutedAccount() {
    auto [s, e] = committee(7);
    id = engine.create_account("0xowner", s, e, 2, 3).value().account_id;
    auto* b = engine.mutable_balance(id);
    for (const auto& chain : ua::all_supported_chains()) b->chains.push_back({chain, "", "1000", "ETH", {}, 0});
  }
};

void BM_UniversalRoute(benchmark::State& state) {
  RoutedAccount r;
  // One request of 10 is reused throughout, written with the token in lower case while the
  // balances say ETH.
  const ua::UniversalRouteRequest req{r.id, "bc1qnot-an-identifier", "10", "eth", std::nullopt};
  for (auto _ : state) {
    auto d = r.engine.route_send(req);
    if (!d) state.SkipWithError(d.error().c_str());
    benchmark::DoNotOptimize(d);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UniversalRoute)->Unit(benchmark::kMicrosecond);

void BM_SettlementIntake(benchmark::State& state) {
  namespace st = tallowmar::settlement;
  for (auto _ : state) {
    // Each iteration fills a cycle to its limit, so the next must begin with an empty engine; its
    // construction is part of the time.
    st::SettlementEngine engine(100, [] { return std::int64_t{1760000000}; });
    for (std::size_t i = 0; i < st::kMaxIntentsPerCycle; ++i) {
      // Amount and time both move with i (1 at 1760000000, then 2 at 1760000001), so every intent
      // has a different text to hash. The amount submitted below must match the one in the text.
      const auto text = st::intent_string("w-sender", "w-recipient", "ethereum", i + 1, "", 1760000000 + i);
      auto ok = engine.submit_intent({st::intent_hash(text), "w-sender", "w-recipient", "ethereum", i + 1, {}});
      if (!ok) state.SkipWithError(ok.error().c_str());
    }
  }
  state.SetItemsProcessed(state.iterations() * st::kMaxIntentsPerCycle);
}
BENCHMARK(BM_SettlementIntake)->Unit(benchmark::kMillisecond);

// --- over loopback HTTP ---


void run_http(benchmark::State& state, http::verb method, const char* target, std::string body) {
  constexpr int kConnections = 16, kRequests = 100;
  auto [tx, rx] = rest::command_channel();
  auto app = std::make_shared<rest::AppState>(rest::make_shared_state(), std::move(tx),
                                              std::make_shared<rest::WsBroadcaster>());
  // Must come before the next lines, which use the universal engine through app.
  rest::add_cross_chain_engines(*app);
  auto [s, e] = committee(7);
  std::string id = app->universal_engine->create_account("0xowner", s, e, 2, 3).value().account_id;
  auto* b = app->universal_engine->mutable_balance(id);
  for (const auto& chain : ua::all_supported_chains()) b->chains.push_back({chain, "", "1000", "ETH", {}, 0});
  // "route" is only a marker: the real JSON needs the account id, which exists only after the
  // account was created above. An empty body passes through and the request is sent without one.
  if (body == "route") body = nlohmann::json{{"account_id", id}, {"to", "x"}, {"amount", "10"}, {"token", "eth"}}.dump();

  asio::io_context server_io;
  tallowmar::api::server::ServerConfig cfg;
  cfg.endpoint = tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
  auto srv = tallowmar::api::server::ApiServer::start(server_io, app, rest::create_router(rest::engine_routes()), cfg)
                 .value();
  std::vector<std::thread> threads;
  // Two threads serve the requests, while the clients run on the benchmark thread through a
  // context of their own.
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { server_io.run(); });
  asio::io_context io;
  std::atomic<int> failures{0};
  for (auto _ : state)
    tallowmar::bench::load_round(io, srv->local_endpoint(), method, target, {body}, kConnections, kRequests, failures);
  // The client counts statuses other than 200 and 404, so the baseline's expected 404 answers do
  // not fail the run.
  if (failures) state.SkipWithError("unexpected status");
  state.SetItemsProcessed(state.iterations() * kConnections * kRequests);
  // Stop the server, then the context, then join: the threads hold server_io by reference and
  // leave run() only once it is stopped.
  srv->stop();
  server_io.stop();
  for (auto& t : threads) t.join();
}

void BM_UniversalRouteHttp(benchmark::State& state) { run_http(state, http::verb::post, "/universal/route", "route"); }
BENCHMARK(BM_UniversalRouteHttp)->UseRealTime()->Unit(benchmark::kMillisecond);
// No route is expected for this path, so the time is that of transport, parsing and the failed
// lookup.
void BM_HttpFloor(benchmark::State& state) { run_http(state, http::verb::get, "/universal/none", ""); }
BENCHMARK(BM_HttpFloor)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
