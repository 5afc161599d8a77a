// API costs: limiter checks, the /status handler with 1,000 wallets, GET /status over loopback
// HTTP next to a trivial Beast handler (the floor any handler sits on), event fan-out, and the
// same server loaded by h2load over HTTP/1.1 keep-alive and over HTTP/2 side by side.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "src/api/rest/app_state.h"
#include "src/api/server/server.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace tallowmar::api;

// Measures API costs from the inside out: single calls in process first, then whole requests over
// loopback, then an external load generator. The HTTP cases share one shape: a server io_context
// runs on its own thread and listens on a port the system picks, while the load comes from the
// benchmark thread or a child process. make_app supplies the application state for the status and
// h2load cases, and run_load drives both the trivial server and the real one with the same client
// coroutine, so their times can be compared directly. Servers must be listening before load
// starts, and their threads must be joined before the locals they use go away.
void BM_LimiterHotKey(benchmark::State& state) {
  static rest::ClientRateLimiter limiter(rest::Quota{1u << 30, std::chrono::nanoseconds(1)});
  auto ip = asio::ip::make_address("10.0.0.1");
  for (auto _ : state) benchmark::DoNotOptimize(limiter.check(ip));
}
BENCHMARK(BM_LimiterHotKey)->Threads(1)->Threads(2)->UseRealTime();

void BM_LimiterManyKeys(benchmark::State& state) {
  static rest::ClientRateLimiter limiter(rest::quotas::kSign);
  std::uint32_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(limiter.check(asio::ip::address_v4(0x0A000000u + (i++ % 10000))));
}
BENCHMARK(BM_LimiterManyKeys)->Threads(1)->Threads(2)->UseRealTime();

std::shared_ptr<rest::AppState> make_app(std::size_t wallets) {
  auto [tx, rx] = rest::command_channel();
  static std::vector<rest::CommandReceiver> keep;  // the loop's end, kept open
  // The vector grows by one receiver per call and is not locked, so make_app must be called from
  // one thread at a time.
  keep.push_back(std::move(rx));
  auto app = std::make_shared<rest::AppState>(rest::make_shared_state(), std::move(tx),
                                              std::make_shared<rest::WsBroadcaster>());
  rest::with_state(*app->shared_state, [&](rest::SharedState& s) {
    s.peer_id = "12D3KooWExamplePeerIdExamplePeerIdExamplePeerId";
    for (std::size_t i = 0; i < wallets; ++i) {
      tallowmar::storage::WalletRecord w;
      w.wallet_id = "wallet-" + std::to_string(i);
      w.chain = "secp256k1";
      w.address = "0x" + std::string(40, 'a');
      w.committee = {"12D3KooWpeerA", "12D3KooWpeerB", "12D3KooWpeerC"};
      w.threshold = 2;
      w.size = 3;
      s.wallets.push_back(w);
      // The ids are stored a second time beside the records, so both lists must be filled together
      // and in the same order.
      s.wallet_ids.push_back(w.wallet_id);
    }
  });
  return app;
}

void BM_StatusHandler(benchmark::State& state) {
  auto app = make_app(static_cast<std::size_t>(state.range(0)));
  auto router = rest::create_router();
  // The route is looked up once, outside the loop, so the timing covers the handler alone. m
  // refers to the route through a pointer, so the router stays alive beside it.
  auto m = router.match(http::verb::get, "/status");
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto res = m.route->handler(*app, rest::Request{}, m.params);
    bytes = res.body.size();
    benchmark::DoNotOptimize(res);
  }
  state.counters["body_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_StatusHandler)->Arg(10)->Arg(1000);

// The same with the shared state changed before every request, so every answer is built afresh:
// what each request cost before the answer was kept between changes.
void BM_StatusHandlerChangedEachTime(benchmark::State& state) {
  auto app = make_app(static_cast<std::size_t>(state.range(0)));
  auto router = rest::create_router();
  auto m = router.match(http::verb::get, "/status");
  for (auto _ : state) {
    // This update sits inside the timed loop, so its cost is part of the reported figure.
    rest::with_state(*app->shared_state, [](rest::SharedState& s) { ++s.connected_peers; });
    auto res = m.route->handler(*app, rest::Request{}, m.params);
    benchmark::DoNotOptimize(res);
  }
}
BENCHMARK(BM_StatusHandlerChangedEachTime)->Arg(10)->Arg(1000);

// The floor: a Beast server that answers every request with a fixed body and nothing else.
asio::awaitable<void> trivial_session(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  // The buffer outlives each request because a read may take in bytes beyond the current message,
  // and the next read must find them there.
  beast::flat_buffer buf;
  for (;;) {
    http::request<http::empty_body> req;
    // as_tuple returns errors as values instead of throwing, so a client closing its connection
    // simply ends the session.
    auto [ec, n] = co_await http::async_read(stream, buf, req, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    http::response<http::string_body> res{http::status::ok, 11};
    res.set(http::field::content_type, "application/json");
    res.body() = "{\"status\":\"ok\"}";
    // Sets Content-Length from the body, here 15 bytes. Without it a keep-alive client could not
    // tell where the answer ends.
    res.prepare_payload();
    res.keep_alive(req.keep_alive());
    auto [wec, wn] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
    if (wec) co_return;
  }
}
asio::awaitable<void> trivial_accept(tcp::acceptor& acceptor) {
  for (;;) {
    // Each accepted socket gets a strand of its own as executor, and the session is then spawned
    // on that same strand, so its steps never overlap.
    auto [ec, s] = co_await acceptor.async_accept(asio::make_strand(acceptor.get_executor()),
                                                  asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::co_spawn(s.get_executor(), trivial_session(std::move(s)), asio::detached);
  }
}

// One client connection doing `n` keep-alive GETs.
asio::awaitable<void> client(tcp::endpoint ep, std::string target, int n) {
  beast::tcp_stream s(co_await asio::this_coro::executor);
  co_await s.async_connect(ep, asio::use_awaitable);
  beast::flat_buffer buf;
  // The request is built once and sent unchanged n times; version 11 is HTTP/1.1, which keeps the
  // connection open by default.
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, "127.0.0.1");
  for (int i = 0; i < n; ++i) {
    co_await http::async_write(s, req, asio::use_awaitable);
    // A parser handles a single message, so each response needs a new one. The limit is raised to
    // 16 MiB to leave room for large wallet lists.
    http::response_parser<http::string_body> p;
    p.body_limit(16 * 1024 * 1024);
    co_await http::async_read(s, buf, p, asio::use_awaitable);
  }
}

constexpr int kConnections = 16;
constexpr int kRequestsPerConnection = 200;

// One iteration opens 16 new connections and sends 200 requests on each, 3,200 in all, so the
// connection set-up is timed too.
void run_load(benchmark::State& state, tcp::endpoint ep, const std::string& target) {
  asio::io_context io;
  for (auto _ : state) {
    std::vector<std::future<void>> done;
    for (int c = 0; c < kConnections; ++c)
      done.push_back(asio::co_spawn(io, client(ep, target, kRequestsPerConnection), asio::use_future));
    // run() leaves the context stopped once its work is gone, so from the second iteration on it
    // would return at once without restart(). The spawned clients make no progress until run() is
    // called.
    io.restart();
    io.run();
    // All clients have finished by now; get() is here to rethrow an exception from a failed
    // connect, write or read.
    for (auto& f : done) f.get();
  }
  state.SetItemsProcessed(state.iterations() * kConnections * kRequestsPerConnection);
}

void BM_HttpTrivialBeast(benchmark::State& state) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // Spawned before the thread starts, so run() finds work and does not return immediately.
  asio::co_spawn(io, trivial_accept(acceptor), asio::detached);
  std::thread t([&] { io.run(); });
  run_load(state, acceptor.local_endpoint(), "/status");
  asio::post(io, [&] { acceptor.close(); });
  io.stop();
  t.join();
}
BENCHMARK(BM_HttpTrivialBeast)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_HttpStatus(benchmark::State& state) {
  asio::io_context io;
  auto app = make_app(static_cast<std::size_t>(state.range(0)));
  server::ServerConfig cfg;
  cfg.endpoint = tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
  auto srv = server::ApiServer::start(io, app, rest::create_router(), cfg).value();
  std::thread t([&] { io.run(); });
  run_load(state, srv->local_endpoint(), "/status");
  // The server is stopped first, then the context, which makes run() return even with work
  // pending; only then can the join finish. The thread uses io by reference, so it must end before
  // this function does.
  srv->stop();
  io.stop();
  t.join();
}
BENCHMARK(BM_HttpStatus)->Arg(10)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond);

// h2load (nghttp2-client) drives both protocols, so the two sides differ only in what goes over
// the wire: HTTP/1.1 keep-alive (--h1: one request at a time on each of 16 connections) and HTTP/2
// (8 streams at a time on each of 2 connections); 16 requests in flight either way. Reported:
// requests/s and the median and 99th percentile of the per-request times from h2load's log.
void BM_H2Load(benchmark::State& state, const char* path, std::size_t wallets, bool http2, int requests) {
  asio::io_context io;
  auto app = make_app(wallets);
  server::ServerConfig cfg;
  cfg.endpoint = tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
  auto srv = server::ApiServer::start(io, app, rest::create_router(), cfg).value();
  std::thread t([&] { io.run(); });
  // The process id in the name keeps benchmark processes running at the same time from sharing a
  // log.
  const auto log = std::filesystem::temp_directory_path() / ("tl-h2load-" + std::to_string(::getpid()) + ".log");
  const std::string cmd = std::string("h2load -t 1 ") + (http2 ? "-c 2 -m 8" : "--h1 -c 16 -m 1") + " -n " +
                          std::to_string(requests) + " --log-file=" + log.string() + " http://127.0.0.1:" +
                          std::to_string(srv->local_endpoint().port()) + path + " 2>&1";
  double seconds = 0;
  std::size_t ok = 0;
  std::string output;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    // The deleter is pclose, which unique_ptr skips when popen returned null.
    std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
    char buf[512];
    while (p && std::fgets(buf, sizeof buf, p.get())) output += buf;
    // Closing the pipe waits for h2load to exit, so the wall time covers its whole run and the log
    // is complete before it is read.
    p.reset();
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  std::vector<double> latencies;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    std::istringstream row(line);
    double begun = 0, micros = 0;
    int status = 0;
    // A log row holds start time, status and duration in microseconds. Rows that do not parse or
    // whose status is not 200 are left out of both the count and the percentiles.
    if (row >> begun >> status >> micros && status == 200) {
      latencies.push_back(micros);
      ++ok;
    }
  }
  std::filesystem::remove(log);
  std::sort(latencies.begin(), latencies.end());
  // Picks an element of the sorted list, rounding the index down: with 2,000 rows, 0.99 * 1999 is
  // 1979.01, so element 1979 is taken. An empty list gives 0.
  auto pct = [&](double q) { return latencies.empty() ? 0.0 : latencies[static_cast<std::size_t>(q * (latencies.size() - 1))]; };
  // h2load's own figure excludes its start-up; it is the one quoted.
  double rps = 0;
  if (auto at = output.find(" req/s"); at != std::string::npos) {
    // Takes the word before " req/s": "finished in 1.23s, 4567.89 req/s" yields 4567.89. If the
    // text is absent, the figure stays 0.
    auto from = output.rfind(' ', at - 1);
    rps = std::atof(output.substr(from + 1, at - from - 1).c_str());
  }
  // Every request must have logged a 200. Since stderr is merged into the output, a missing h2load
  // shows up here as the shell's own message.
  if (ok != static_cast<std::size_t>(requests)) state.SkipWithError(("h2load: " + output.substr(0, 400)).c_str());
  state.counters["req_per_s"] = rps;
  state.counters["p50_us"] = pct(0.50);
  state.counters["p99_us"] = pct(0.99);
  state.counters["wall_s"] = seconds;
  srv->stop();
  io.stop();
  t.join();
}
// Iterations(1) starts h2load once per run; the amount of work is set by the last argument, passed
// on as -n.
BENCHMARK_CAPTURE(BM_H2Load, health_http1, "/health", 10, false, 50000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_H2Load, health_http2, "/health", 10, true, 50000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_H2Load, status1000_http1, "/status", 1000, false, 2000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_H2Load, status1000_http2, "/status", 1000, true, 2000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// One broadcast reaching `range(0)` subscribers, each taking it off its receiver.
void BM_EventFanOut(benchmark::State& state) {
  rest::WsBroadcaster bus;
  std::vector<rest::EventReceiver> rx;
  for (int i = 0; i < state.range(0); ++i) rx.push_back(bus.subscribe());
  for (auto _ : state) {
    bus.broadcast(rest::ev::SigningComplete{"6f1c2a8e-0000-4000-8000-000000000000", "wallet-1", std::string(128, 'a')});
    // Each receiver is emptied in the same iteration, so no backlog builds up between broadcasts.
    for (auto& r : rx) benchmark::DoNotOptimize(r.try_recv());
  }
  // Items are deliveries, not broadcasts: 100 subscribers count 100 per iteration.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EventFanOut)->Arg(1)->Arg(10)->Arg(100);

}  // namespace

BENCHMARK_MAIN();
