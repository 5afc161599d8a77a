// Gossip throughput and latency between two of our nodes, over TCP (Noise + Yamux) and over QUIC,
// the same between two js-libp2p nodes in the same run, connection set-up time (dial, and dial to
// the first stream answered) for each, bulk stream throughput over TCP and QUIC, and TCP ping
// round trips while the node's QUIC port is flooded with junk.
//
// Each gossip run publishes a burst of kMessages signed messages (256 bytes or 1 KiB) from one node to a
// subscriber over loopback with the committee message id; latency is publish-to-delivery per
// message, so under a burst it includes queueing behind earlier messages, on both sides alike.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <boost/asio/ip/udp.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string>

#include "libs/p2p/gossipsub.h"
#include "libs/p2p/message_id.h"
#include "libs/p2p/quic/transport.h"

namespace {

using namespace p2p;
constexpr int kMessages = 2000;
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

// The benchmarks' transport argument: 0 TCP with Nagle on, 1 TCP with TCP_NODELAY, 2 QUIC.
constexpr int kQuic = 2;
std::shared_ptr<Swarm> make_swarm(asio::io_context& io, int transport) {
  SwarmConfig sc;
  sc.tcp_nodelay = transport != 0;
  auto s = Swarm::create(io.get_executor(), Identity::generate(), sc);
  if (transport == kQuic) quic::QuicTransport::attach(s);
  return s;
}
Multiaddr listen_addr(int transport) {
  return Multiaddr::parse(transport == kQuic ? "/ip4/127.0.0.1/udp/0/quic-v1" : "/ip4/127.0.0.1/tcp/0").value();
}

// CPU time of the whole process, every thread of both nodes and of the signature pools.
double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[static_cast<std::size_t>(p * (v.size() - 1))];
}

// Threads that make and check message signatures, where a layout uses them.
constexpr std::size_t kSignatureThreads = 3;
// Layouts: 0 both nodes on one thread, signatures made and checked there; 1 the same with signature threads;
// 2 each node on a thread of its own (as two processes would be), with signature threads.
constexpr int kTwoThreads = 2;

void BM_GossipOurs(benchmark::State& state) {
  const int transport = static_cast<int>(state.range(0));
  const auto size = static_cast<std::size_t>(state.range(1));
  const int layout = static_cast<int>(state.range(2));
  const auto rate = state.range(3);
  for (auto _ : state) {
    asio::io_context io, io_own;
    asio::io_context& io_b = layout == kTwoThreads ? io_own : io;
    gossipsub::Config cfg;
    cfg.message_id = committee_message_id_fn;
    cfg.heartbeat_interval = std::chrono::milliseconds(200);
    cfg.heartbeat_initial_delay = std::chrono::milliseconds(20);
    if (layout > 0)
      cfg.signature_threads = kSignatureThreads;
    auto sa = make_swarm(io, transport);
    auto sb = make_swarm(io_b, transport);
    auto ga = gossipsub::Gossipsub::create(sa, cfg);
    auto gb = gossipsub::Gossipsub::create(sb, cfg);
    // Written by the publishing thread and read by the receiving one.
    std::vector<std::atomic<std::int64_t>> sent(kMessages);
    std::vector<double> lat;
    lat.reserve(kMessages);
    std::atomic<int> received{0};
    gb->on_message([&](const gossipsub::Message& m) {
      std::uint32_t i = (std::uint32_t{m.data[0]} << 24) | (m.data[1] << 16) | (m.data[2] << 8) | m.data[3];
      auto now = std::chrono::steady_clock::now().time_since_epoch().count();
      lat.push_back(static_cast<double>(now - sent[i].load(std::memory_order_relaxed)) / 1000.0);
      received.fetch_add(1, std::memory_order_release);
    });
    Multiaddr lb;
    run_until_done(io_b, [&]() -> asio::awaitable<void> {
      lb = (co_await sb->listen(listen_addr(transport))).value();
      gb->subscribe("bench");
    });
    auto keep_b = asio::make_work_guard(io_b);
    std::thread node_b;
    if (layout == kTwoThreads) node_b = std::thread([&io_b] { io_b.run(); });
    double secs = 0, cpu = 0;
    run_until_done(io, [&]() -> asio::awaitable<void> {
      (void)co_await sa->dial(lb);
      ga->subscribe("bench");
      while (ga->mesh_peers("bench").empty()) co_await sleep_ms(10);
      auto t0 = std::chrono::steady_clock::now();
      const double cpu0 = process_cpu_seconds();
      Bytes data(size);
      asio::steady_timer pace(co_await asio::this_coro::executor);
      for (int i = 0; i < kMessages; ++i) {
        if (rate > 0) {
          pace.expires_at(t0 + std::chrono::microseconds(std::int64_t{i} * 1'000'000 / rate));
          co_await pace.async_wait(asio::use_awaitable);
        }
        data[0] = static_cast<std::uint8_t>(i >> 24);
        data[1] = static_cast<std::uint8_t>(i >> 16);
        data[2] = static_cast<std::uint8_t>(i >> 8);
        data[3] = static_cast<std::uint8_t>(i);
        sent[i].store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
        (void)ga->publish("bench", data);
      }
      while (received.load(std::memory_order_acquire) < kMessages) co_await sleep_ms(1);
      secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      cpu = process_cpu_seconds() - cpu0;
      ga->stop();
      sa->close();
      if (!node_b.joinable()) {
        gb->stop();
        sb->close();
      }
    });
    if (node_b.joinable()) {
      asio::post(io_b, [&] {
        gb->stop();
        sb->close();
        io_b.stop();
      });
      node_b.join();
    }
    state.counters["msgs_per_s"] = kMessages / secs;
    // Signing, sending, receiving and checking one message, on whichever threads did it.
    state.counters["cpu_us_per_msg"] = cpu * 1e6 / kMessages;
    state.counters["p50_us"] = pct(lat, 0.5);
    state.counters["p99_us"] = pct(lat, 0.99);
  }
}
// Args: the transport: 0 TCP with Nagle on, for comparison; 1 TCP with TCP_NODELAY, the swarm's
// default and what the network runs with, since with Nagle each small write waits for the peer's
// delayed ACK; 2 QUIC. Then the message size, the layout, and the publish rate in messages per
// second, 0 for the whole burst at once. A paced run is what the committee's traffic looks like:
// small messages spread out, so each one pays for its own writes and wake-ups, which a burst shares.
BENCHMARK(BM_GossipOurs)
    ->Args({1, 256, 0, 0})
    ->Args({1, 1024, 0, 0})
    ->Args({1, 1024, 1, 0})
    ->Args({1, 1024, kTwoThreads, 0})
    ->Args({1, 256, 0, 5000})
    ->Args({1, 256, 1, 5000})
    ->Args({1, 256, kTwoThreads, 5000})
    ->Args({0, 1024, 0, 0})
    ->Args({kQuic, 1024, 0, 0})
    ->Args({kQuic, 1024, kTwoThreads, 0})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_ConnectOurs(benchmark::State& state) {
  asio::io_context io;
  int transport = static_cast<int>(state.range(0));
  auto listener = make_swarm(io, transport);
  Multiaddr target;
  run_until_done(io, [&]() -> asio::awaitable<void> {
    target = (co_await listener->listen(listen_addr(transport))).value();
  });
  std::vector<double> setup, first_stream;
  for (auto _ : state) {
    auto d = make_swarm(io, transport);
    run_until_done(io, [&]() -> asio::awaitable<void> {
      auto t0 = std::chrono::steady_clock::now();
      auto r = co_await d->dial(target);
      setup.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
      if (!r) {
        state.SkipWithError(r.error().c_str());
        co_return;
      }
      // The first stream: opened, negotiated and answered (a ping round trip).
      auto rtt = co_await d->ping(r.value());
      first_stream.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
      if (!rtt) state.SkipWithError(rtt.error().c_str());
      d->close();
    });
  }
  state.counters["connect_p50_us"] = pct(setup, 0.5);
  state.counters["first_stream_p50_us"] = pct(first_stream, 0.5);
  listener->close();
}
BENCHMARK(BM_ConnectOurs)->Arg(0)->Arg(1)->Arg(kQuic)->Iterations(kDials)->Unit(benchmark::kMicrosecond)->UseRealTime();

// One stream carrying kBulkBytes from one node to the other, which reads it to the end.
constexpr std::size_t kBulkBytes = 64 * 1024 * 1024;
void BM_StreamThroughput(benchmark::State& state) {
  for (auto _ : state) {
    asio::io_context io;
    int transport = static_cast<int>(state.range(0));
    auto sa = make_swarm(io, transport);
    auto sb = make_swarm(io, transport);
    std::size_t received = 0;
    bool finished = false;
    sb->handle("/bench/sink/1.0.0", [&](PeerId, Swarm::StreamPtr st) -> asio::awaitable<void> {
      std::vector<std::uint8_t> buf(64 * 1024);
      for (;;) {
        auto n = co_await st->read_some(buf);
        if (!n || n.value() == 0) break;
        received += n.value();
      }
      finished = true;
    });
    double secs = 0;
    run_until_done(io, [&]() -> asio::awaitable<void> {
      auto lb = (co_await sb->listen(listen_addr(transport))).value();
      auto peer = co_await sa->dial(lb);
      if (!peer) {
        state.SkipWithError(peer.error().c_str());
        co_return;
      }
      std::vector<std::string> proto{"/bench/sink/1.0.0"};
      auto st = co_await sa->open_stream(peer.value(), proto);
      if (!st) {
        state.SkipWithError(st.error().c_str());
        co_return;
      }
      Bytes chunk(256 * 1024, 0x5a);
      auto t0 = std::chrono::steady_clock::now();
      for (std::size_t sent = 0; sent < kBulkBytes; sent += chunk.size())
        if (!co_await st.value()->write(chunk)) break;
      co_await st.value()->close_write();
      while (!finished) co_await sleep_ms(1);
      secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      sa->close();
      sb->close();
    });
    state.counters["MiB_per_s"] = static_cast<double>(received) / (1024.0 * 1024.0) / secs;
  }
}
BENCHMARK(BM_StreamThroughput)->Arg(1)->Arg(kQuic)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// TCP ping round trips while another thread floods the same node's QUIC port with junk datagrams
// from one address (Arg 1), beside the same without the flood (Arg 0): the flood must cost the TCP
// side little, since each junk datagram is dropped after a header decode.
void BM_TcpPingUnderQuicFlood(benchmark::State& state) {
  for (auto _ : state) {
    asio::io_context io;
    auto sa = make_swarm(io, 1);
    auto sb = make_swarm(io, kQuic);
    std::vector<double> rtts;
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> flooded{0};
    std::thread flooder;
    run_until_done(io, [&]() -> asio::awaitable<void> {
      auto tcp = (co_await sb->listen(Multiaddr::parse("/ip4/127.0.0.1/tcp/0").value())).value();
      auto udp = (co_await sb->listen(listen_addr(kQuic))).value().to_string();
      auto port = static_cast<unsigned short>(std::stoi(udp.substr(udp.find("/udp/") + 5)));
      auto peer = co_await sa->dial(tcp);
      if (!peer) {
        state.SkipWithError(peer.error().c_str());
        co_return;
      }
      if (state.range(0) != 0)
        flooder = std::thread([&stop, &flooded, port] {
          asio::io_context fio;
          asio::ip::udp::socket sock(fio, asio::ip::udp::v4());
          asio::ip::udp::endpoint to(asio::ip::make_address("127.0.0.1"), port);
          std::vector<std::uint8_t> junk(1200, 0xc3);
          while (!stop) {
            boost::system::error_code ec;
            junk[7] = static_cast<std::uint8_t>(flooded);
            sock.send_to(asio::buffer(junk), to, 0, ec);
            ++flooded;
          }
        });
      for (int i = 0; i < 500; ++i) {
        auto rtt = co_await sa->ping(peer.value());
        if (rtt) rtts.push_back(std::chrono::duration<double, std::micro>(rtt.value()).count());
      }
      stop = true;
      sa->close();
      sb->close();
    });
    if (flooder.joinable()) flooder.join();
    state.counters["tcp_ping_p50_us"] = pct(rtts, 0.5);
    state.counters["tcp_ping_p99_us"] = pct(rtts, 0.99);
    state.counters["junk_datagrams"] = static_cast<double>(flooded.load());
  }
}
BENCHMARK(BM_TcpPingUnderQuicFlood)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The js pair runs in a child node process; its figures are reported as counters here.
void BM_JsLibp2p(benchmark::State& state) {
  for (auto _ : state) {
    std::string cmd = std::string("node ") + BENCH_DIR + "/js_bench.mjs " + std::to_string(kMessages) + " " +
                      std::to_string(state.range(0)) + " " + std::to_string(kDials);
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
BENCHMARK(BM_JsLibp2p)->Arg(256)->Arg(1024)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
