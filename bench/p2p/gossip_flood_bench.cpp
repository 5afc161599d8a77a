// How fast a node checks its members' gossip while a stranger floods it with wrong signatures, the
// pattern of an outsider's attack: RPCs of 64 messages, each with a fresh counter and a well-formed
// signature that is wrong. The node has the committee's settings and two signature threads and
// runs on a thread of its own; three members (peers it wants) send it pre-signed messages, one per
// RPC, as fast as their streams take them, from a second thread; the stranger, a fresh identity
// for every round, floods from a third. A round ends when the node has delivered every member's
// message; the figure is members' messages per second, the median of the rounds.
//
// Arg 0: no flood; 1: the flood on a topic the node does not subscribe to; 2: on one it does, which
// has no score parameters.
//
// Side by side with another build of this program (the tree before a change: copy this file there
// and build it the same way), set TALLOWMAR_BENCH_BASELINE_BENCH to its path: each case then runs
// it too and reports its median beside this one's (baseline_per_s), in the same run.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include "libs/base/hex.h"
#include "libs/p2p/gossipsub.h"
#include "libs/p2p/message_id.h"
#include "libs/p2p/proto/rpc.pb.h"

namespace {

using namespace p2p;
constexpr int kRounds = 5;
constexpr int kMembers = 3;
constexpr std::size_t kPerMember = 1000;
constexpr std::size_t kFloodPerRpc = 64;
constexpr std::size_t kFloodRpcs = 256;  // a pool, sent over and over while a round lasts

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// A thread running an io_context until the object goes.
struct Runner {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
  std::thread thread{[this] { io.run(); }};
  ~Runner() {
    guard.reset();
    io.stop();
    thread.join();
  }
  template <class F>
  auto on(F f) {
    return asio::co_spawn(io, f(), asio::use_future).get();
  }
};

std::string rpc_of(const Identity& id, const std::string& topic, std::uint64_t first, std::size_t n, bool genuine) {
  pb::RPC rpc;
  const auto from = id.peer_id().bytes();
  for (std::size_t k = 0; k < n; ++k) {
    auto& m = *rpc.add_publish();
    m.set_from(from.data(), from.size());
    m.set_data(std::string(120, 'm'));
    std::string seq(8, '\0');
    for (int i = 0; i < 8; ++i) seq[static_cast<std::size_t>(i)] = static_cast<char>((first + k) >> (56 - 8 * i));
    m.set_seqno(seq);
    m.set_topic(topic);
    std::string sig(64, '\0');
    if (genuine) {
      auto s = id.sign(base::as_bytes("libp2p-pubsub:" + m.SerializeAsString()));
      sig.assign(s.begin(), s.end());
    } else {
      randombytes_buf(sig.data(), sig.size());
    }
    m.set_signature(sig);
  }
  return rpc.SerializeAsString();
}

asio::awaitable<Swarm::StreamPtr> meshsub_to(Swarm& from, const Multiaddr& addr, const PeerId& to) {
  if (!co_await from.dial(addr)) co_return nullptr;
  std::vector<std::string> protos{"/meshsub/1.1.0"};
  auto st = co_await from.open_stream(to, protos);
  co_return st ? st.value() : nullptr;
}

double baseline(int arg) {
  const char* path = std::getenv("TALLOWMAR_BENCH_BASELINE_BENCH");
  if (!path || !*path) return -1;
  const std::string cmd = std::string(path) + " --benchmark_filter='BM_MembersChecksBesideAFlood/" +
                          std::to_string(arg) + "/' --benchmark_format=json 2>/dev/null";
  std::string out;
  if (FILE* f = popen(cmd.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    pclose(f);
  }
  auto j = nlohmann::json::parse(out, nullptr, false);
  if (j.is_discarded() || !j.contains("benchmarks") || j["benchmarks"].empty()) return -1;
  return j["benchmarks"][0].value("members_per_s", -1.0);
}

void BM_MembersChecksBesideAFlood(benchmark::State& state) {
  const int mode = static_cast<int>(state.range(0));
  Runner node_thread, members_thread, stranger_thread;
  auto cfg = committee_gossip_config({"t"});
  cfg.signature_threads = 2;
  auto node = Swarm::create(node_thread.io.get_executor(), Identity::generate());
  std::shared_ptr<gossipsub::Gossipsub> gossip;
  std::atomic<std::size_t> delivered{0};
  const auto addr = node_thread.on([&]() -> asio::awaitable<Multiaddr> {
    auto a = (co_await node->listen(Multiaddr::parse("/ip4/127.0.0.1/tcp/0").value())).value();
    gossip = gossipsub::Gossipsub::create(node, cfg);
    gossip->subscribe("t");
    gossip->subscribe("unscored");
    gossip->on_message([&](const gossipsub::Message&) { delivered.fetch_add(1, std::memory_order_relaxed); });
    co_return a;
  });
  std::vector<std::shared_ptr<Swarm>> members;
  std::set<PeerId> wanted;
  for (int i = 0; i < kMembers; ++i) {
    members.push_back(Swarm::create(members_thread.io.get_executor(), Identity::generate()));
    wanted.insert(members.back()->local_peer_id());
  }
  node_thread.on([&]() -> asio::awaitable<int> {
    node->set_wanted_peers(wanted);
    co_return 0;
  });
  std::vector<Swarm::StreamPtr> member_streams;
  for (auto& m : members)
    member_streams.push_back(members_thread.on([&]() { return meshsub_to(*m, addr, node->local_peer_id()); }));

  std::vector<double> rates;
  std::uint64_t seq = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::vector<std::string>> member_rpcs(kMembers);
    for (int i = 0; i < kMembers; ++i)
      for (std::size_t k = 0; k < kPerMember; ++k)
        member_rpcs[i].push_back(rpc_of(members[i]->identity(), "t", seq++, 1, true));
    std::shared_ptr<Swarm> stranger;
    std::atomic<bool> stop{false};
    std::future<void> flooding;
    if (mode != 0) {
      stranger = Swarm::create(stranger_thread.io.get_executor(), Identity::generate());
      const std::string topic = mode == 1 ? "made-up" : "unscored";
      std::vector<std::string> pool;
      for (std::size_t r = 0; r < kFloodRpcs; ++r)
        pool.push_back(rpc_of(stranger->identity(), topic, r * kFloodPerRpc, kFloodPerRpc, false));
      auto st = stranger_thread.on([&]() { return meshsub_to(*stranger, addr, node->local_peer_id()); });
      flooding = asio::co_spawn(stranger_thread.io, [st, pool = std::move(pool), &stop]() -> asio::awaitable<void> {
        for (std::size_t r = 0; st && !stop.load(); ++r)
          if (!co_await write_length_prefixed(*st, base::as_bytes(pool[r % pool.size()]))) break;
        co_return;
      }, asio::use_future);
    }
    const std::size_t target = delivered.load() + kMembers * kPerMember;
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kMembers; ++i)
      asio::co_spawn(members_thread.io, [st = member_streams[i], rpcs = std::move(member_rpcs[i])]() -> asio::awaitable<void> {
        for (const auto& r : rpcs)
          if (!st || !co_await write_length_prefixed(*st, base::as_bytes(r))) co_return;
      }, asio::detached);
    const auto give_up = t0 + std::chrono::seconds(120);
    while (delivered.load() < target && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.PauseTiming();
    const bool all_delivered = delivered.load() >= target;
    rates.push_back(kMembers * kPerMember / secs);
    stop = true;
    if (stranger) {
      stranger_thread.on([&]() -> asio::awaitable<int> {
        stranger->close();
        co_return 0;
      });
      flooding.wait();
    }
    // A skipped run may not resume its timing: it ends here, after the flood has stopped.
    if (!all_delivered) {
      state.SkipWithError("members' messages were not all delivered");
      break;
    }
    state.ResumeTiming();
  }
  state.counters["members_per_s"] = median(rates);
  if (const double b = baseline(mode); b >= 0) state.counters["baseline_per_s"] = b;
  node_thread.on([&]() -> asio::awaitable<int> {
    gossip->stop();
    node->close();
    co_return 0;
  });
  members_thread.on([&]() -> asio::awaitable<int> {
    for (auto& m : members) m->close();
    co_return 0;
  });
}
BENCHMARK(BM_MembersChecksBesideAFlood)->Arg(0)->Arg(1)->Arg(2)->Iterations(kRounds)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
