// Gossip throughput and latency between two of our nodes, the same between two js-libp2p nodes in
// the same run, and connection set-up time (TCP + Noise + Yamux) for both.
//
// Each gossip run publishes a burst of kMessages signed 256-byte messages from one node to a
// subscriber over loopback with the committee message id; latency is publish-to-delivery per
// message, so under a burst it includes queueing behind earlier messages, on both sides alike.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "libs/p2p/gossipsub.h"
#include "libs/p2p/message_id.h"

namespace {

using namespace p2p;
constexpr int kMessages = 2000;
constexpr int kSize = 256;
constexpr int kDials = 20;

template <class F>
void run_until_done(asio::io_context& io, F f) {
  bool done = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await f();
    done = true;
  }, asio::detached);
  while (!done) io.run_one();
}

asio::awaitable<void> sleep_ms(int ms) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await t.async_wait(asio::use_awaitable);
}

double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[static_cast<std::size_t>(p * (v.size() - 1))];
}

void BM_GossipOurs(benchmark::State& state) {
  for (auto _ : state) {
    asio::io_context io;
    gossipsub::Config cfg;
    cfg.message_id = committee_message_id_fn;
    cfg.heartbeat_interval = std::chrono::milliseconds(200);
    cfg.heartbeat_initial_delay = std::chrono::milliseconds(20);
    SwarmConfig sc;
    sc.tcp_nodelay = state.range(0) != 0;
    auto sa = Swarm::create(io.get_executor(), Identity::generate(), sc);
    auto sb = Swarm::create(io.get_executor(), Identity::generate(), sc);
    auto ga = gossipsub::Gossipsub::create(sa, cfg);
    auto gb = gossipsub::Gossipsub::create(sb, cfg);
    std::vector<std::chrono::steady_clock::time_point> sent(kMessages);
    std::vector<double> lat;
    gb->on_message([&](const gossipsub::Message& m) {
      std::uint32_t i = (std::uint32_t{m.data[0]} << 24) | (m.data[1] << 16) | (m.data[2] << 8) | m.data[3];
      lat.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - sent[i]).count());
    });
    double secs = 0;
    run_until_done(io, [&]() -> asio::awaitable<void> {
      auto lb = (co_await sb->listen(Multiaddr::parse("/ip4/127.0.0.1/tcp/0").value())).value();
      (void)co_await sa->dial(lb);
      ga->subscribe("bench");
      gb->subscribe("bench");
      while (ga->mesh_peers("bench").empty()) co_await sleep_ms(10);
      auto t0 = std::chrono::steady_clock::now();
      Bytes data(kSize);
      for (int i = 0; i < kMessages; ++i) {
        data[0] = static_cast<std::uint8_t>(i >> 24);
        data[1] = static_cast<std::uint8_t>(i >> 16);
        data[2] = static_cast<std::uint8_t>(i >> 8);
        data[3] = static_cast<std::uint8_t>(i);
        sent[i] = std::chrono::steady_clock::now();
        (void)ga->publish("bench", data);
      }
      while (lat.size() < kMessages) co_await sleep_ms(1);
      secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      ga->stop();
      gb->stop();
      sa->close();
      sb->close();
    });
    state.counters["msgs_per_s"] = kMessages / secs;
    state.counters["p50_us"] = pct(lat, 0.5);
    state.counters["p99_us"] = pct(lat, 0.99);
  }
}
// Arg: TCP_NODELAY (0 = Nagle on, for comparison; 1 = Nagle off, the swarm's default and what the
// network runs with, since with Nagle each small write waits for the peer's delayed ACK).
BENCHMARK(BM_GossipOurs)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ConnectOurs(benchmark::State& state) {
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
      setup.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
      if (!r) state.SkipWithError(r.error().c_str());
      d->close();
    });
  }
  state.counters["connect_p50_us"] = pct(setup, 0.5);
  listener->close();
}
BENCHMARK(BM_ConnectOurs)->Arg(0)->Arg(1)->Iterations(kDials)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The js pair runs in a child node process; its figures are reported as counters here.
void BM_JsLibp2p(benchmark::State& state) {
  for (auto _ : state) {
    std::string cmd = std::string("node ") + BENCH_DIR + "/js_bench.mjs " + std::to_string(kMessages) + " " +
                      std::to_string(kSize) + " " + std::to_string(kDials);
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) {
      state.SkipWithError("cannot start node");
      return;
    }
    std::string out;
    char buf[4096];
    while (auto n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
    auto j = nlohmann::json::parse(out, nullptr, false);
    if (j.is_discarded()) {
      state.SkipWithError(("js bench failed (run scripts/deps.sh?): " + out).c_str());
      return;
    }
    for (auto& [k, v] : j.items()) state.counters[k] = v.get<double>();
  }
}
BENCHMARK(BM_JsLibp2p)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
