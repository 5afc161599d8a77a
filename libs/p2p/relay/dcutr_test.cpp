#include "libs/p2p/relay/dcutr.h"

#include <gtest/gtest.h>

#include "libs/p2p/relay/test_nodes.h"

namespace p2p::dcutr {
namespace {

using namespace std::chrono_literals;
using relay::testing::circuit_to;
using relay::testing::listen_via;
using relay::testing::make_node;
using relay::testing::Node;
using relay::testing::run_until;
using p2p::testing::run;

struct Punch : ::testing::Test {
  asio::io_context io;
  std::unique_ptr<Node> relay, a, b;  // a dials b through the relay; b was reached and starts DCUtR
  std::shared_ptr<relay::Server> server;
  std::vector<Event> a_events, b_events;

  void start(bool a_speaks_dcutr, bool port_reuse = false) {
    relay = make_node(io);
    a = make_node(io, {}, port_reuse);
    b = make_node(io, {}, port_reuse);
    server = relay::Server::create(relay->swarm);
    Config config;
    config.relayed_close_grace = 200ms;
    if (a_speaks_dcutr) {
      auto sa = Service::create(a->swarm, config);
      sa->observe([this](const Event& e) { a_events.push_back(e); });
      keep.push_back(sa);
    }
    auto sb = Service::create(b->swarm, config);
    sb->observe([this](const Event& e) { b_events.push_back(e); });
    keep.push_back(sb);
    ASSERT_TRUE(run(io, b->swarm->listen(listen_via(*relay))));
    auto d = run(io, a->swarm->dial(circuit_to(*relay, *b)));
    ASSERT_TRUE(d) << d.error();
  }
  void TearDown() override {
    for (auto* n : {relay.get(), a.get(), b.get()})
      if (n) n->swarm->close();
    io.restart();
    io.run_for(50ms);
  }
  std::vector<std::shared_ptr<Service>> keep;
};

struct PunchModes : Punch, ::testing::WithParamInterface<bool> {};

// Both ways of dialling: ordinary dials, and dials from the listen port (a TCP simultaneous open
// where both SYNs cross, with A as the client and B as the server of every handshake).
TEST_P(PunchModes, RelayedConnectionIsUpgradedToADirectOne) {
  start(/*a_speaks_dcutr=*/true, /*port_reuse=*/GetParam());
  ASSERT_TRUE(run_until(io, [&] { return !b_events.empty(); }));
  auto* ok = std::get_if<Succeeded>(&b_events.front());
  ASSERT_NE(ok, nullptr) << std::get<Failed>(b_events.front()).error;
  EXPECT_EQ(ok->peer, a->id());
  EXPECT_TRUE(b->direct_connection_to(a->id()));
  ASSERT_TRUE(run_until(io, [&] { return a->direct_connection_to(b->id()); }));
  if (GetParam()) {
    // One connection between the two listen ports, whichever SYN won: what a NAT on each side maps.
    auto remote_of = [](const Node& n, const PeerId& p) {
      for (const auto& c : n.swarm->connections_to(p))
        if (!c.relayed) return c.remote_addr;
      return Multiaddr{};
    };
    EXPECT_EQ(remote_of(*a, b->id()), b->addr.without_peer_id());
    EXPECT_EQ(remote_of(*b, a->id()), a->addr.without_peer_id());
  }
  // The relayed connection is let go after the grace period, freeing the relay's circuit.
  ASSERT_TRUE(run_until(io, [&] { return !a->relayed_connection_to(b->id()) && server->circuit_count() == 0; }));
  // New streams take the direct path: a ping works with the relay gone.
  relay->swarm->close();
  auto rtt = run(io, a->swarm->ping(b->id()));
  EXPECT_TRUE(rtt) << rtt.error();
}

INSTANTIATE_TEST_SUITE_P(Dial, PunchModes, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "FromListenPort" : "Ordinary"; });

TEST_F(Punch, PeerWithoutDcutrKeepsTheRelayedConnection) {
  start(/*a_speaks_dcutr=*/false);
  ASSERT_TRUE(run_until(io, [&] { return !b_events.empty(); }));
  ASSERT_TRUE(std::holds_alternative<Failed>(b_events.front()));
  EXPECT_TRUE(b->relayed_connection_to(a->id()));
  EXPECT_FALSE(b->direct_connection_to(a->id()));
}

TEST_F(Punch, DirectConnectionsAreNotUpgradedAgain) {
  start(/*a_speaks_dcutr=*/true);
  ASSERT_TRUE(run_until(io, [&] { return !b_events.empty(); }));
  // With a direct connection in place, an upgrade asks nothing of the other side.
  auto again = run(io, keep.back()->upgrade(a->id()));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(b_events.size(), 1u);
}

}  // namespace
}  // namespace p2p::dcutr
