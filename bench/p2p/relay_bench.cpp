// Connection set-up (TCP + Noise + Yamux, then the first stream round trip) with Nagle on and off,
// side by side; and bulk throughput over a relayed circuit against a direct connection, on loopback.
//
// Set-up is timed from the start of the dial to the first ping answer, because that is where Nagle
// bites: the dialer's last handshake message and its first stream frame leave back to back, and the
// second waits for the peer's delayed ACK. Throughput moves kBulkBytes one way over one Yamux stream
// and waits for the receiver to have all of it.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "libs/p2p/relay/relay.h"

namespace {

using namespace p2p;
constexpr int kDials = 30;
constexpr std::size_t kBulkBytes = 64 * 1024 * 1024;
constexpr std::string_view kSink = "/bench/sink/1.0.0";

template <class F>
void run_until_done(asio::io_context& io, F f) {
  bool done = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await f();
    done = true;
  }, asio::detached);
  while (!done) io.run_one();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

Multiaddr with_peer(const Multiaddr& a, const PeerId& p) { return a.with(MultiaddrComponent{proto_code::kP2p, p.bytes()}); }

void BM_ConnectionSetup(benchmark::State& state) {
  asio::io_context io;
  SwarmConfig sc;
  sc.tcp_nodelay = state.range(0) != 0;
  auto listener = Swarm::create(io.get_executor(), Identity::generate(), sc);
  Multiaddr target;
  run_until_done(io, [&]() -> asio::awaitable<void> {
    target = (co_await listener->listen(Multiaddr::parse("/ip4/127.0.0.1/tcp/0").value())).value();
  });
  std::vector<double> setup;
  for (auto _ : state) {
    auto d = Swarm::create(io.get_executor(), Identity::generate(), sc);
    run_until_done(io, [&]() -> asio::awaitable<void> {
      auto t0 = std::chrono::steady_clock::now();
      auto r = co_await d->dial(target);
      if (r) {
        auto rtt = co_await d->ping(r.value());
        if (!rtt) state.SkipWithError(rtt.error().c_str());
      } else {
        state.SkipWithError(r.error().c_str());
      }
      setup.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      d->close();
    });
  }
  state.counters["setup_median_ms"] = median(setup);
  listener->close();
}
// Arg: TCP_NODELAY (0 = Nagle on, what the network used to run with; 1 = Nagle off, the default now).
BENCHMARK(BM_ConnectionSetup)->Arg(0)->Arg(1)->Iterations(kDials)->Unit(benchmark::kMillisecond)->UseRealTime();

asio::awaitable<void> sleep_ms(int ms) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await t.async_wait(asio::use_awaitable);
}

// Arg 0: direct connection; 1: through a relay with no data or time limit on the circuit.
void BM_BulkThroughput(benchmark::State& state) {
  const bool relayed = state.range(0) != 0;
  std::vector<double> rates;
  for (auto _ : state) {
    asio::io_context io;
    auto relay_swarm = Swarm::create(io.get_executor(), Identity::generate());
    auto a = Swarm::create(io.get_executor(), Identity::generate());
    auto b = Swarm::create(io.get_executor(), Identity::generate());
    relay::ServerConfig unlimited;
    unlimited.circuit_bytes = 0;
    unlimited.circuit_duration = std::chrono::seconds(0);
    auto server = relay::Server::create(relay_swarm, unlimited);
    auto ca = relay::Client::create(a);
    auto cb = relay::Client::create(b);
    std::size_t received = 0;
    a->handle(std::string(kSink), [&](PeerId, Swarm::StreamPtr st) -> asio::awaitable<void> {
      std::vector<std::uint8_t> buf(64 * 1024);
      for (;;) {
        auto n = co_await st->read_some(buf);
        if (!n || n.value() == 0) break;
        received += n.value();
      }
    });
    std::vector<std::string> sink{std::string(kSink)};
    double secs = 0;
    run_until_done(io, [&]() -> asio::awaitable<void> {
      auto any = Multiaddr::parse("/ip4/127.0.0.1/tcp/0").value();
      auto lr = (co_await relay_swarm->listen(any)).value();
      auto la = (co_await a->listen(any)).value();
      PeerId peer = a->local_peer_id();
      if (relayed) {
        // Addresses built before each co_await: g++ 12 destroys temporaries inside one twice.
        auto relay_addr = with_peer(lr, relay_swarm->local_peer_id());
        auto listen_addr = relay_addr.with(MultiaddrComponent{proto_code::kP2pCircuit, {}});
        auto circuit = with_peer(listen_addr, peer);
        auto l = co_await a->listen(listen_addr);
        if (!l) state.SkipWithError(l.error().c_str());
        auto d = co_await b->dial(circuit);
        if (!d) state.SkipWithError(d.error().c_str());
      } else {
        auto direct = with_peer(la, peer);
        auto d = co_await b->dial(direct);
        if (!d) state.SkipWithError(d.error().c_str());
      }
      auto st = co_await b->open_stream(peer, sink);
      if (!st) {
        state.SkipWithError(st.error().c_str());
        co_return;
      }
      Bytes chunk(64 * 1024, 0xab);
      auto t0 = std::chrono::steady_clock::now();
      for (std::size_t sent = 0; sent < kBulkBytes; sent += chunk.size())
        if (!co_await st.value()->write(chunk)) break;
      co_await st.value()->close_write();
      while (received < kBulkBytes) co_await sleep_ms(1);
      secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      server->close();
      a->close();
      b->close();
      relay_swarm->close();
    });
    rates.push_back(kBulkBytes / (1024.0 * 1024.0) / secs);
    io.run_for(std::chrono::milliseconds(20));
  }
  state.counters["MiB_per_s_median"] = median(rates);
}
BENCHMARK(BM_BulkThroughput)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
