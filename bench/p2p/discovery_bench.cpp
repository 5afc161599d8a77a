// Kademlia lookup hops and latency in 20- and 50-node loopback networks, and gossip delivery latency in a five-agent
// mesh built the way the agent builds it (P2PNetwork: committee gossip settings, Kademlia discovery
// through one bootstrap peer).
//
// Lookups: every node knows only node 0 and runs one bootstrap round; then a "warm" lookup is one
// from a node of that network for a random other node, and a "cold" lookup one from a fresh node
// that knows only node 0 (its time includes dialling every peer it asks). Hops are the requests in
// the chain that reached the target (1: it was in the asker's table); setup_ms is building and
// bootstrapping the network. Gossip: once every pair
// is connected, each agent in turn publishes a 256-byte heartbeat-topic message stamped with its
// send time, one at a time; latency is publish request to delivery at each of the four others.
// Figures are medians and 99th percentiles over the samples of one run.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>
#include <random>

#include <spdlog/spdlog.h>

#include "libs/p2p/discovery/kad.h"
#include "libs/p2p/discovery/test_nodes.h"
#include "src/network/p2p/network.h"
#include "src/network/topics/topics.h"

namespace {

using namespace p2p;
using Clock = std::chrono::steady_clock;

template <class T>
T run(asio::io_context& io, asio::awaitable<T> f) {
  std::optional<T> out;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(f)); }, asio::detached);
  while (!out) io.run_one();
  return std::move(*out);
}

double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

struct KadNode {
  std::shared_ptr<Swarm> swarm;
  std::shared_ptr<kad::Kademlia> kad;
  Multiaddr addr;
};

KadNode make_kad_node(asio::io_context& io) {
  KadNode n;
  n.swarm = Swarm::create(io.get_executor(), Identity::generate());
  kad::Config c;
  c.bootstrap_interval = std::chrono::milliseconds(0);
  n.kad = kad::Kademlia::create(n.swarm, c);
  discovery_testing::feed_routing_table(n.swarm, n.kad);
  auto bound = run(io, n.swarm->listen(Multiaddr::parse("/ip4/127.0.0.1/tcp/0").value()));
  n.addr = bound.value().with(MultiaddrComponent{proto_code::kP2p, n.swarm->local_peer_id().bytes()});
  return n;
}

// Arguments: network size, then 0 for a warm lookup or 1 for a cold one.
void BM_KadLookup(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const bool cold = state.range(1) != 0;
  asio::io_context io;
  const auto setup_start = Clock::now();
  std::vector<KadNode> nodes;
  for (std::size_t i = 0; i < size; ++i) nodes.push_back(make_kad_node(io));
  for (std::size_t i = 1; i < nodes.size(); ++i) nodes[i].kad->add_address(nodes[0].swarm->local_peer_id(), nodes[0].addr);
  for (auto& n : nodes) run(io, [&]() -> asio::awaitable<bool> { co_await n.kad->bootstrap(); co_return true; }());
  const double setup_ms = std::chrono::duration<double, std::milli>(Clock::now() - setup_start).count();
  std::mt19937 rng(7);
  std::vector<double> us, queried, hops;
  std::size_t missed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::optional<KadNode> fresh;
    std::size_t from = rng() % nodes.size(), to = rng() % nodes.size();
    if (to == from) to = (to + 1) % nodes.size();
    if (cold) {
      fresh = make_kad_node(io);
      fresh->kad->add_address(nodes[0].swarm->local_peer_id(), nodes[0].addr);
    }
    auto& asker = cold ? *fresh->kad : *nodes[from].kad;
    const auto target = nodes[to].swarm->local_peer_id();
    state.ResumeTiming();
    const auto t0 = Clock::now();
    auto r = run(io, asker.find_node(target));
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    queried.push_back(static_cast<double>(r.queried));
    hops.push_back(static_cast<double>(r.hops));
    if (r.closest.empty() || !(r.closest.front().peer == target)) ++missed;
    state.PauseTiming();
    if (fresh) {
      fresh->kad->stop();
      fresh->swarm->close();
      io.poll();
    }
    state.ResumeTiming();
  }
  state.counters["p50_us"] = pct(us, 0.5);
  state.counters["p99_us"] = pct(us, 0.99);
  state.counters["queried_p50"] = pct(queried, 0.5);
  state.counters["hops_p50"] = pct(hops, 0.5);
  state.counters["hops_max"] = pct(hops, 1.0);
  state.counters["missed"] = static_cast<double>(missed);
  state.counters["setup_ms"] = setup_ms;
  for (auto& n : nodes) {
    n.kad->stop();
    n.swarm->close();
  }
  io.poll();
}
BENCHMARK(BM_KadLookup)
    ->ArgNames({"nodes", "cold"})
    ->Args({20, 0})
    ->Args({20, 1})
    ->Args({50, 0})
    ->Args({50, 1})
    ->Iterations(200)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

namespace net = tallowmar::network::p2p;

struct Agent {
  std::unique_ptr<net::P2PNetwork> network;  // until the task takes it
  std::optional<async::Sender<net::PublishRequest>> publish;
  std::vector<net::NetworkEvent> events;
  PeerId id = Identity::generate().peer_id();
  std::vector<Multiaddr> listening;
  std::set<PeerId> connected;
};

void BM_GossipFiveAgentMesh(benchmark::State& state) {
  spdlog::set_level(spdlog::level::err);  // the log lines would be most of the time
  const std::string topic(tallowmar::network::topics::kHeartbeatTopic);
  constexpr int kRoundsPerAgent = 100;
  for (auto _ : state) {
    asio::io_context io;
    std::vector<std::unique_ptr<Agent>> agents;
    std::vector<double> latency_us;
    std::map<std::string, Clock::time_point> sent;  // payload stamp -> publish time
    for (int i = 0; i < 5; ++i) {
      net::NetworkConfig cfg;
      cfg.listen_addresses = {"/ip4/127.0.0." + std::to_string(41 + i) + "/tcp/0"};
      if (i > 0) cfg.bootstrap_peers = {agents[0]->listening.front().to_string() + "/p2p/" + agents[0]->id.to_base58()};
      net::NetworkTuning tuning;
      tuning.mdns_enabled = false;
      tuning.upnp_enabled = false;
      auto created = net::P2PNetwork::create(io.get_executor(), cfg, tuning);
      auto a = std::make_unique<Agent>();
      a->id = created.value().network->local_peer_id();
      a->publish.emplace(created.value().publish);
      auto* raw = a.get();
      asio::co_spawn(io,
                     [raw, &sent, &latency_us, rx = std::move(created.value().events)]() mutable -> asio::awaitable<void> {
                       while (auto e = co_await rx.recv()) {
                         if (auto* l = std::get_if<net::ListeningOn>(&*e)) raw->listening.push_back(l->address);
                         if (auto* c = std::get_if<net::PeerConnected>(&*e)) raw->connected.insert(c->peer);
                         if (auto* g = std::get_if<net::GossipMessage>(&*e)) {
                           auto it = sent.find(std::string(g->data.begin(), g->data.begin() + 32));
                           if (it != sent.end())
                             latency_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - it->second).count());
                         }
                       }
                     },
                     asio::detached);
      auto started = run(io, created.value().network->start());
      if (!started) state.SkipWithError(started.error().display().c_str());
      asio::co_spawn(io, net::P2PNetwork::run(std::move(created.value().network)), asio::detached);
      while (a->listening.empty()) io.run_one();
      agents.push_back(std::move(a));
    }
    auto meshed = [&] {
      for (auto& a : agents)
        if (a->connected.size() < agents.size() - 1) return false;
      return true;
    };
    while (!meshed()) io.run_for(std::chrono::milliseconds(10));
    // Subscriptions spread after connections: warm up until one message reaches everyone.
    auto publish = [&](Agent& from, int n) {
      char stamp[33];
      std::snprintf(stamp, sizeof stamp, "%-32s", (from.id.to_base58().substr(8, 20) + "#" + std::to_string(n)).c_str());
      std::string payload(stamp, 32);
      payload.resize(256, 'x');
      sent[payload.substr(0, 32)] = Clock::now();
      from.publish->send(net::PublishRequest{topic, {payload.begin(), payload.end()}});
    };
    for (int w = 0; latency_us.size() < 4 * agents.size(); ++w) {
      latency_us.clear();
      for (auto& a : agents) publish(*a, -1 - w);
      io.run_for(std::chrono::milliseconds(200));
    }
    latency_us.clear();
    for (int round = 0; round < kRoundsPerAgent; ++round)
      for (auto& a : agents) {
        const auto want = latency_us.size() + agents.size() - 1;
        publish(*a, round);
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        while (latency_us.size() < want && Clock::now() < deadline) io.run_one_for(std::chrono::milliseconds(5));
      }
    state.counters["p50_us"] = pct(latency_us, 0.5);
    state.counters["p99_us"] = pct(latency_us, 0.99);
    state.counters["deliveries"] = static_cast<double>(latency_us.size());
    io.stop();
  }
}
BENCHMARK(BM_GossipFiveAgentMesh)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
