// The connection pool fed by real network tasks, each on its own 127.0.0.x: A's connection events
// reach A's pool as the command loop hands them over, and A's health checks ask to redial exactly the
// committee members whose connections are gone, each at most five times. The checks run on the
// pool's own instants, 30 s apart, so no test waits for them.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>

#include "libs/p2p/test_util.h"
#include "src/connection_pool/connection_pool.h"
#include "src/network/p2p/network.h"

namespace tallowmar::connection_pool {
namespace {

namespace asio = boost::asio;
namespace net = tallowmar::network::p2p;
using namespace std::chrono_literals;

asio::awaitable<bool> wait_until(std::function<bool()> cond) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto end = std::chrono::steady_clock::now() + 40s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) co_return false;
    timer.expires_after(20ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return true;
}

// A running network task. `on_event` (if given) sees every event it reports.
struct Task {
  ::p2p::PeerId id = ::p2p::Identity::generate().peer_id();
  asio::cancellation_signal stop_task, stop_drain;
  std::optional<::p2p::Multiaddr> listening;

  void stop() {
    stop_task.emit(asio::cancellation_type::terminal);
    stop_drain.emit(asio::cancellation_type::terminal);
  }
};

asio::awaitable<std::unique_ptr<Task>> launch(std::string ip, std::vector<std::string> bootstrap,
                                              std::optional<std::filesystem::path> data_dir,
                                              std::function<void(const net::NetworkEvent&)> on_event = {}) {
  auto ex = co_await asio::this_coro::executor;
  net::NetworkConfig cfg;
  cfg.listen_addresses = {"/ip4/" + ip + "/tcp/0"};
  cfg.bootstrap_peers = std::move(bootstrap);
  cfg.data_dir = std::move(data_dir);
  net::NetworkTuning tuning;
  tuning.mdns_enabled = false;  // parallel runs on one machine would meet on the real group
  tuning.upnp_enabled = false;
  auto created = net::P2PNetwork::create(ex, cfg, std::move(tuning));
  EXPECT_TRUE(created) << (created ? "" : created.error().display());
  if (!created) co_return nullptr;
  auto c = std::move(created).value();
  auto task = std::make_unique<Task>();
  task->id = c.network->local_peer_id();
  auto started = co_await c.network->start();
  EXPECT_TRUE(started) << (started ? "" : started.error().display());
  if (!started) co_return nullptr;
  asio::co_spawn(ex, net::P2PNetwork::run(std::move(c.network)),
                 asio::bind_cancellation_slot(task->stop_task.slot(), asio::detached));
  asio::co_spawn(ex,
                 [t = task.get(), on_event = std::move(on_event), rx = std::move(c.events)]() mutable
                 -> asio::awaitable<void> {
                   while (auto e = co_await rx.recv()) {
                     if (auto* l = std::get_if<net::ListeningOn>(&*e); l && !t->listening) t->listening = l->address;
                     if (on_event) on_event(*e);
                   }
                 },
                 asio::bind_cancellation_slot(task->stop_drain.slot(), asio::detached));
  co_return task;
}

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "pool-net-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

TEST(ConnectionPoolNet, RedialsFollowRealConnectionsAndStopAtFiveAttempts) {
  asio::io_context io;
  TempDir b_home;
  std::vector<std::unique_ptr<Task>> tasks;
  std::optional<ConnectionPool> pool;
  const Instant t0 = Clock::now();
  // What A's network task reported, in order: (connected?, peer).
  std::vector<std::pair<bool, std::string>> seen;

  // Identities are made ahead, from the files the tasks will load: the pool exists before A's task
  // reports anything, and C is in the committee before it ever starts.
  TempDir a_home, c_home;
  auto a_identity = net::load_or_generate_keypair(a_home.path);
  auto c_identity = net::load_or_generate_keypair(c_home.path);
  ASSERT_TRUE(a_identity && c_identity);
  const std::string a_id = a_identity.value().peer_id().to_base58();
  const std::string c_id = c_identity.value().peer_id().to_base58();
  pool.emplace(a_identity.value().peer_id(), t0);

  ::p2p::testing::run(io, [&]() -> asio::awaitable<void> {
    auto a = co_await launch("127.0.0.1", {}, a_home.path, [&](const net::NetworkEvent& e) {
      // As the command loop does: connection events go to the pool before anything else sees them.
      if (auto* c = std::get_if<net::PeerConnected>(&e)) {
        pool->on_peer_connected(c->peer.to_base58());
        seen.emplace_back(true, c->peer.to_base58());
      }
      if (auto* d = std::get_if<net::PeerDisconnected>(&e)) {
        pool->on_peer_disconnected(d->peer.to_base58());
        seen.emplace_back(false, d->peer.to_base58());
      }
    });
    if (!a) co_return;
    EXPECT_EQ(a->id.to_base58(), a_id);
    EXPECT_TRUE(co_await wait_until([&] { return a->listening.has_value(); }));
    if (!a->listening) co_return;
    const std::vector<std::string> to_a{a->listening->to_string() + "/p2p/" + a->id.to_base58()};
    auto count = [&](bool up, const std::string& peer) {
      return std::count(seen.begin(), seen.end(), std::make_pair(up, peer));
    };

    auto b = co_await launch("127.0.0.2", to_a, b_home.path);
    if (!b) co_return;
    const std::string b_id = b->id.to_base58();
    EXPECT_TRUE(co_await wait_until([&] { return count(true, b_id) == 1; }));

    const std::map<std::string, std::string> name{{b_id, "B"}, {c_id, "C"}};
    // The health check's requests as (member, attempt number), in name order.
    auto check = [&](Instant at) {
      std::vector<std::pair<std::string, std::uint32_t>> out;
      for (const auto& r : pool->tick(at)) {
        EXPECT_FALSE(r.address) << "nothing tells the pool where a member listens";
        out.emplace_back(name.count(r.peer_id) ? name.at(r.peer_id) : r.peer_id,
                         pool->priority_peers().at(r.peer_id).attempts);
      }
      std::sort(out.begin(), out.end());
      return out;
    };
    using Requests = std::vector<std::pair<std::string, std::uint32_t>>;
    auto pending = [&] {
      std::vector<std::string> out;
      for (const auto& r : pool->take_pending_dials()) out.push_back(name.at(r.peer_id));
      return out;
    };

    // B connected before its committee was registered; C not up yet. A itself is left out.
    const std::vector<std::string> committee{a_id, b_id, c_id};
    pool->add_committee("w1", committee, t0);
    EXPECT_EQ(pending(), std::vector<std::string>{"C"});
    EXPECT_FALSE(pool->priority_peers().contains(a_id));

    auto c = co_await launch("127.0.0.3", to_a, c_home.path);
    if (!c) co_return;
    EXPECT_EQ(c->id.to_base58(), c_id);
    EXPECT_TRUE(co_await wait_until([&] { return count(true, c_id) == 1; }));
    EXPECT_EQ(check(t0 + 30s), Requests{}) << "both members are connected";

    // C's task ends: its connection goes, and the next check asks for it.
    c->stop();
    EXPECT_TRUE(co_await wait_until([&] { return count(false, c_id) == 1; }));
    EXPECT_EQ(check(t0 + 60s), (Requests{{"C", 1}}));
    EXPECT_EQ(check(t0 + 75s), Requests{}) << "within 30 s of the last check";

    // B goes too, then comes back with the same identity: asked for once while away, never again.
    b->stop();
    EXPECT_TRUE(co_await wait_until([&] { return count(false, b_id) == 1; }));
    EXPECT_EQ(check(t0 + 90s), (Requests{{"B", 1}, {"C", 2}}));
    tasks.push_back(std::move(b));
    auto b_again = co_await launch("127.0.0.2", to_a, b_home.path);
    if (!b_again) co_return;
    EXPECT_EQ(b_again->id.to_base58(), b_id);
    EXPECT_TRUE(co_await wait_until([&] { return count(true, b_id) == 2; }));
    // The loop registers the committee again on its next pass: only the absent member is queued.
    pool->add_committee("w1", committee, t0 + 100s);
    EXPECT_EQ(pending(), std::vector<std::string>{"C"});

    // C stays away: three more requests, then none, however long the checks go on.
    EXPECT_EQ(check(t0 + 120s), (Requests{{"C", 3}}));
    EXPECT_EQ(check(t0 + 150s), (Requests{{"C", 4}}));
    EXPECT_EQ(check(t0 + 180s), (Requests{{"C", 5}}));
    EXPECT_EQ(check(t0 + 210s), Requests{});
    EXPECT_EQ(check(t0 + 240s), Requests{});
    EXPECT_EQ(pool->priority_peers().at(b_id).attempts, 1u);
    EXPECT_TRUE(pool->priority_peers().at(b_id).connected);
    EXPECT_FALSE(pool->priority_peers().at(c_id).connected);

    tasks.push_back(std::move(a));
    tasks.push_back(std::move(b_again));
    tasks.push_back(std::move(c));
  }(), std::chrono::seconds(180));
  for (auto& t : tasks) t->stop();
  io.run_for(200ms);
}

}  // namespace
}  // namespace tallowmar::connection_pool
