// Gossip's CPU per delivered message in the committee's own pattern: three nodes in a full mesh on
// loopback, each on a thread of its own (as three agents would be), each publishing small signed
// messages at a steady pace with the committee's settings (message id, scoring, two signature
// threads). Every publish reaches both other nodes, and each of them forwards it to the third, which
// has it already: per publish two first deliveries, two forwards and two duplicates.
//
// The figures are the process's CPU time (every thread: the three nodes, their signature threads)
// over the publishing phase, divided by the first deliveries, and the C++ heap allocations made in
// that time, divided the same way. Signing and checking signatures are in the CPU time, as they are
// in an agent; so are the system calls of the loopback sockets, which is why the allocation count,
// which does not depend on the machine's load, is reported beside it.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <sys/resource.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <new>
#include <memory>
#include <thread>
#include <vector>

#include "libs/p2p/gossipsub.h"
#include "libs/p2p/message_id.h"
#include "bench/p2p/count_allocations.h"


namespace {

using namespace p2p;
constexpr int kNodes = 3;
constexpr char kTopic[] = "bench";

// User and system CPU of the whole process (or of the calling thread). What gossip's own code costs
// shows in the user time; the system time is mostly the sockets' and the threads' wake-ups.
struct Cpu {
  double user = 0, sys = 0;
};
Cpu process_cpu(int who = RUSAGE_SELF) {
  rusage ru{};
  getrusage(who, &ru);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
  return {secs(ru.ru_utime), secs(ru.ru_stime)};
}

struct Node {
  asio::io_context io;
  std::shared_ptr<Swarm> swarm;
  std::shared_ptr<gossipsub::Gossipsub> gossip;
  Multiaddr addr;
  std::thread thread;
};

// Runs `f` on the node's thread and waits for it.
template <class F>
auto on(Node& n, F f) {
  return asio::co_spawn(n.io, f, asio::use_future).get();
}

void BM_GossipThreeNodeMesh(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const auto rate = state.range(1);  // messages per second, each node
  const auto per_node = static_cast<int>(state.range(2));
  for (auto _ : state) {
    std::vector<std::unique_ptr<Node>> nodes;
    std::atomic<long> delivered{0};
    for (int i = 0; i < kNodes; ++i) {
      auto n = std::make_unique<Node>();
      n->swarm = Swarm::create(n->io.get_executor(), Identity::generate());
      auto cfg = committee_gossip_config({kTopic});
      cfg.heartbeat_initial_delay = std::chrono::milliseconds(50);
      cfg.signature_threads = 2;  // the agent's kGossipSignatureThreads
      n->gossip = gossipsub::Gossipsub::create(n->swarm, cfg);
      n->gossip->on_message([&delivered](const gossipsub::Message&) { delivered.fetch_add(1, std::memory_order_relaxed); });
      nodes.push_back(std::move(n));
    }
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep;
    for (auto& n : nodes) {
      keep.push_back(asio::make_work_guard(n->io));
      n->thread = std::thread([&io = n->io] { io.run(); });
    }
    for (auto& n : nodes) {
      auto* node = n.get();
      n->addr = on(*n, [node]() -> asio::awaitable<Multiaddr> {
        auto a = co_await node->swarm->listen(Multiaddr::parse("/ip4/127.0.0.1/tcp/0").value());
        node->gossip->subscribe(kTopic);
        co_return a.value();
      });
    }
    for (int i = 0; i < kNodes; ++i)
      for (int j = i + 1; j < kNodes; ++j) {
        auto* node = nodes[i].get();
        auto to = nodes[j]->addr;
        on(*node, [node, to]() -> asio::awaitable<void> { (void)co_await node->swarm->dial(to); });
      }
    // Full mesh: every node has both others in its mesh.
    for (bool full = false; !full;) {
      full = true;
      for (auto& n : nodes) {
        auto* node = n.get();
        full = full && on(*node, [node]() -> asio::awaitable<bool> {
          co_return node->gossip->mesh_peers(kTopic).size() == kNodes - 1;
        });
      }
      if (!full) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    // The nodes' own threads, without the signature threads: all of gossip's work but signing and
    // most signature checks, with much less of the machine's noise in it than the whole process.
    auto node_threads_user = [&] {
      double user = 0;
      for (auto& n : nodes)
        user += on(*n, []() -> asio::awaitable<double> { co_return process_cpu(RUSAGE_THREAD).user; });
      return user;
    };
    const double node_user0 = node_threads_user();
    const Cpu cpu0 = process_cpu();
    const std::uint64_t allocations0 = bench_alloc::allocations();
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::future<void>> publishers;
    for (int i = 0; i < kNodes; ++i) {
      auto* node = nodes[i].get();
      publishers.push_back(asio::co_spawn(
          node->io,
          [node, i, size, rate, per_node, t0]() -> asio::awaitable<void> {
            asio::steady_timer pace(node->io);
            Bytes data(size, static_cast<std::uint8_t>(0x40 + i));
            for (int k = 0; k < per_node; ++k) {
              // Staggered, so the three nodes do not publish in lockstep.
              pace.expires_at(t0 + std::chrono::microseconds((std::int64_t{k} * kNodes + i) * 1'000'000 / (rate * kNodes)));
              co_await pace.async_wait(asio::use_awaitable);
              data[0] = static_cast<std::uint8_t>(i);
              data[1] = static_cast<std::uint8_t>(k >> 16);
              data[2] = static_cast<std::uint8_t>(k >> 8);
              data[3] = static_cast<std::uint8_t>(k);
              (void)node->gossip->publish(kTopic, data);
            }
          },
          asio::use_future));
    }
    for (auto& p : publishers) p.get();
    const long expected = static_cast<long>(kNodes) * (kNodes - 1) * per_node;
    while (delivered.load(std::memory_order_relaxed) < expected) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The duplicates that follow the last first delivery.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const Cpu cpu1 = process_cpu();
    const double node_user = node_threads_user() - node_user0;
    const std::uint64_t allocations = bench_alloc::allocations() - allocations0;
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    for (auto& n : nodes) {
      auto* node = n.get();
      on(*node, [node]() -> asio::awaitable<void> {
        node->gossip->stop();
        node->swarm->close();
        co_return;
      });
    }
    keep.clear();
    for (auto& n : nodes) {
      n->io.stop();
      n->thread.join();
    }
    const double per = 1e6 / static_cast<double>(expected);
    state.counters["cpu_us_per_delivery"] = (cpu1.user + cpu1.sys - cpu0.user - cpu0.sys) * per;
    state.counters["user_us_per_delivery"] = (cpu1.user - cpu0.user) * per;
    state.counters["sys_us_per_delivery"] = (cpu1.sys - cpu0.sys) * per;
    state.counters["node_threads_user_us_per_delivery"] = node_user * per;
    state.counters["allocs_per_delivery"] = static_cast<double>(allocations) / static_cast<double>(expected);
    state.counters["deliveries_per_s"] = static_cast<double>(expected) / secs;
  }
}
// Args: message size in bytes, publish rate per node (messages/s), messages per node.
BENCHMARK(BM_GossipThreeNodeMesh)
    ->Args({300, 1000, 5000})
    ->Args({1000, 1000, 5000})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
