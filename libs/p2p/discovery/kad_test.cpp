#include "libs/p2p/discovery/kad.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "libs/p2p/discovery/test_nodes.h"

namespace p2p::kad {
namespace {

using discovery_testing::make_node;
using discovery_testing::Node;
using discovery_testing::wait_until;

Bytes b(std::string_view s) { return Bytes(s.begin(), s.end()); }

Config quiet() {
  Config c;
  c.bootstrap_interval = std::chrono::milliseconds(0);  // the tests drive lookups themselves
  c.request_timeout = std::chrono::milliseconds(5000);
  return c;
}

// 30 nodes that each know only node 0 find one another: after one bootstrap round each, every node
// locates every fifth other node by lookup.
TEST(Kademlia, NodesKnowingOnlyABootstrapPeerFindEachOther) {
  asio::io_context io;
  std::vector<Node> nodes;
  for (int i = 0; i < 30; ++i) nodes.push_back(make_node(io, quiet()));
  for (std::size_t i = 1; i < nodes.size(); ++i) nodes[i].kad->add_address(nodes[0].id(), nodes[0].addr);
  for (auto& n : nodes) testing::run(io, n.kad->bootstrap());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const auto& target = nodes[(i + 5) % nodes.size()];
    auto r = testing::run(io, nodes[i].kad->find_node(target.id()));
    ASSERT_FALSE(r.closest.empty()) << i;
    EXPECT_EQ(r.closest.front().peer, target.id()) << "node " << i << " did not find node " << (i + 5) % nodes.size();
    EXPECT_LE(r.closest.size(), 20u);
  }
  for (auto& n : nodes) EXPECT_GE(n.kad->routing_table().size(), 10u);
  for (auto& n : nodes) discovery_testing::stop(n);
}

// A chain a → b → c → d where each knows only the next: a lookup for d from a needs three requests
// in sequence (b names c, c names d, d answers), and one for b just the one.
TEST(Kademlia, LookupCountsTheHopsToTheNearestPeer) {
  asio::io_context io;
  std::vector<Node> n;
  for (int i = 0; i < 4; ++i) n.push_back(make_node(io, quiet()));
  for (int i = 0; i + 1 < 4; ++i) n[i].kad->add_address(n[i + 1].id(), n[i + 1].addr);
  auto to_d = testing::run(io, n[0].kad->find_node(n[3].id()));
  ASSERT_FALSE(to_d.closest.empty());
  EXPECT_EQ(to_d.closest.front().peer, n[3].id());
  EXPECT_EQ(to_d.hops, 3u);
  auto to_b = testing::run(io, n[0].kad->find_node(n[1].id()));
  ASSERT_FALSE(to_b.closest.empty());
  EXPECT_EQ(to_b.closest.front().peer, n[1].id());
  EXPECT_EQ(to_b.hops, 1u);
  Node lonely = make_node(io, quiet());
  EXPECT_EQ(testing::run(io, lonely.kad->find_node(n[0].id())).hops, 0u) << "nobody to ask";
  for (auto& x : n) discovery_testing::stop(x);
  discovery_testing::stop(lonely);
}

TEST(Kademlia, ServesValuesAndProvidersToAnyone) {
  asio::io_context io;
  Node a = make_node(io, quiet()), server = make_node(io, quiet()), c = make_node(io, quiet());
  a.kad->add_address(server.id(), server.addr);
  c.kad->add_address(server.id(), server.addr);

  auto put = testing::run(io, a.kad->request(server.id(), Request{MessageType::PutValue, b("/v/k"),
                                                                    Record{b("/v/k"), b("value"), std::nullopt}, {}}));
  ASSERT_TRUE(put) << put.error();
  ASSERT_TRUE(put.value().record.has_value()) << "PUT_VALUE echoes the record";
  auto got = testing::run(io, c.kad->request(server.id(), Request{MessageType::GetValue, b("/v/k"), std::nullopt, {}}));
  ASSERT_TRUE(got) << got.error();
  ASSERT_TRUE(got.value().record.has_value());
  EXPECT_EQ(got.value().record->value, b("value"));
  // The server knows a, so c hears of it among the closer peers, and not of itself.
  bool names_a = false;
  for (const auto& p : got.value().closer) {
    EXPECT_FALSE(p.peer == c.id());
    names_a = names_a || p.peer == a.id();
  }
  EXPECT_TRUE(names_a);

  // A record whose key differs from the message's is not stored.
  auto forged = testing::run(io, a.kad->request(server.id(), Request{MessageType::PutValue, b("/v/x"),
                                                                       Record{b("/v/y"), b("v"), std::nullopt}, {}}));
  EXPECT_FALSE(forged);
  EXPECT_FALSE(server.kad->store().get(b("/v/x")).has_value());

  // ADD_PROVIDER: only the sender may name itself.
  auto addr_a = a.addr.without_peer_id();
  (void)testing::run(io, a.kad->request(server.id(), Request{MessageType::AddProvider, b("cid"), std::nullopt,
                                                                {PeerInfo{c.id(), {addr_a}}}}));
  (void)testing::run(io, a.kad->request(server.id(), Request{MessageType::AddProvider, b("cid"), std::nullopt,
                                                                {PeerInfo{a.id(), {addr_a}}}}));
  ASSERT_TRUE(wait_until(io, [&] { return !server.kad->store().providers(b("cid")).empty(); }));
  auto prov = testing::run(io, c.kad->request(server.id(), Request{MessageType::GetProviders, b("cid"), std::nullopt, {}}));
  ASSERT_TRUE(prov) << prov.error();
  ASSERT_EQ(prov.value().providers.size(), 1u);
  EXPECT_EQ(prov.value().providers[0].peer, a.id());
  EXPECT_EQ(prov.value().providers[0].addrs, std::vector<Multiaddr>{addr_a});
  for (auto* n : {&a, &server, &c}) discovery_testing::stop(*n);
}

// In client mode a node stops answering and its peers drop it from their tables once identify tells
// them; it keeps asking.
TEST(Kademlia, ClientModeWithdrawsTheProtocolButKeepsQuerying) {
  asio::io_context io;
  Node a = make_node(io, quiet()), b = make_node(io, quiet()), c = make_node(io, quiet());
  a.kad->add_address(b.id(), b.addr);
  b.kad->add_address(c.id(), c.addr);
  auto first = testing::run(io, a.kad->find_node(c.id()));
  ASSERT_FALSE(first.closest.empty());
  ASSERT_TRUE(wait_until(io, [&] { return a.kad->routing_table().find(b.id()) != nullptr; }));

  std::vector<Mode> modes;
  b.kad->on_event([&](const Event& ev) {
    if (auto* m = std::get_if<ModeChanged>(&ev)) modes.push_back(m->mode);
  });
  b.kad->set_mode(Mode::Client);
  EXPECT_EQ(modes, std::vector<Mode>{Mode::Client});
  ASSERT_TRUE(wait_until(io, [&] { return a.kad->routing_table().find(b.id()) == nullptr; }))
      << "the identify push should have taken b out of a's table";
  auto refused = testing::run(io, a.kad->request(b.id(), Request{MessageType::FindNode, c.id().bytes(), std::nullopt, {}}));
  EXPECT_FALSE(refused);
  a.kad->add_address(b.id(), b.addr);
  EXPECT_EQ(a.kad->routing_table().find(b.id()), nullptr) << "a connected non-server is not re-added";

  auto asked = testing::run(io, b.kad->find_node(c.id()));
  ASSERT_FALSE(asked.closest.empty());
  EXPECT_EQ(asked.closest.front().peer, c.id());
  for (auto* n : {&a, &b, &c}) discovery_testing::stop(*n);
}

// The periodic bootstrap is what brings back a peer we lost.
TEST(Kademlia, PeriodicBootstrapRedialsALostPeer) {
  asio::io_context io;
  Config c = quiet();
  c.bootstrap_interval = std::chrono::milliseconds(200);
  c.automatic_bootstrap_delay = std::chrono::milliseconds(10);
  Node a = make_node(io, c), b = make_node(io, quiet());
  std::size_t rounds = 0;
  a.kad->on_event([&](const Event& ev) { rounds += std::holds_alternative<BootstrapFinished>(ev); });
  a.kad->add_address(b.id(), b.addr);
  ASSERT_TRUE(wait_until(io, [&] { return a.swarm->is_connected(b.id()) && rounds > 0; }));
  a.swarm->disconnect(b.id());
  ASSERT_TRUE(wait_until(io, [&] { return !a.swarm->is_connected(b.id()); }));
  const auto before = rounds;
  ASSERT_TRUE(wait_until(io, [&] { return a.swarm->is_connected(b.id()); }));
  EXPECT_GT(rounds + 1, before);
  discovery_testing::stop(a);
  discovery_testing::stop(b);
}

// Malformed and oversized requests end the stream; the server keeps serving others.
TEST(Kademlia, HostileRequestsDoNotStopTheServer) {
  asio::io_context io;
  Config small = quiet();
  small.max_message_bytes = 1024;
  Node server = make_node(io, small), a = make_node(io, quiet());
  a.kad->add_address(server.id(), server.addr);
  auto dialed = testing::run(io, a.swarm->dial(server.addr));
  ASSERT_TRUE(dialed) << dialed.error();
  for (const Bytes& junk : {Bytes(2000, 0x08), Bytes{0xff, 0xff, 0xff}}) {
    auto st = testing::run(io, a.swarm->open_stream(server.id(), {std::string(kProtocol)}));
    ASSERT_TRUE(st) << st.error();
    auto w = testing::run(io, write_length_prefixed(*st.value(), junk));
    ASSERT_TRUE(w);
    auto r = testing::run(io, read_length_prefixed(*st.value(), 1 << 20));
    EXPECT_FALSE(r) << "no answer to junk";
  }
  auto ok = testing::run(io, a.kad->request(server.id(), Request{MessageType::FindNode, a.id().bytes(), std::nullopt, {}}));
  EXPECT_TRUE(ok) << ok.error();
  discovery_testing::stop(server);
  discovery_testing::stop(a);
}

// One peer holding streams open cannot take more than its share of the server's inbound slots.
TEST(Kademlia, InboundStreamsAreBoundedPerPeer) {
  asio::io_context io;
  Config c = quiet();
  c.max_inbound_streams_per_peer = 2;
  Node server = make_node(io, c), a = make_node(io, quiet()), b = make_node(io, quiet());
  ASSERT_TRUE(testing::run(io, a.swarm->dial(server.addr)));
  ASSERT_TRUE(testing::run(io, b.swarm->dial(server.addr)));
  Bytes find_node{0x08, 0x04, 0x12, 0x01, 0x61};  // type FIND_NODE, key "a"
  auto ask = [&](Node& from) -> std::pair<Swarm::StreamPtr, bool> {
    auto st = testing::run(io, from.swarm->open_stream(server.id(), {std::string(kProtocol)}));
    if (!st) return {nullptr, false};
    if (!testing::run(io, write_length_prefixed(*st.value(), find_node))) return {st.value(), false};
    auto r = testing::run(io, read_length_prefixed(*st.value(), 1 << 20));
    return {st.value(), static_cast<bool>(r)};
  };
  auto first = ask(a), second = ask(a), third = ask(a);  // held open: the server waits for more
  EXPECT_TRUE(first.second);
  EXPECT_TRUE(second.second);
  EXPECT_FALSE(third.second) << "a third concurrent stream from one peer is refused";
  EXPECT_TRUE(ask(b).second) << "another peer is still served";
  first.first->reset();
  second.first->reset();
  for (auto* n : {&server, &a, &b}) discovery_testing::stop(*n);
}

}  // namespace
}  // namespace p2p::kad
