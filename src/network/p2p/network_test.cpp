// Real network tasks on loopback, each node on its own 127.0.0.x: start, dial, connection events,
// subscription by an empty publish request, broadcast delivery with author and topic, and a direct
// topic that reaches only the peer it names.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <functional>
#include <random>
#include <set>

#include "libs/base/test_log.h"
#include "libs/p2p/message_id.h"
#include "libs/p2p/test_util.h"
#include "src/network/p2p/network.h"
#include "src/network/topics/topics.h"

namespace tallowmar::network::p2p {
namespace {

namespace topics = tallowmar::network::topics;

// The node's queue of gossip, by author: each step admits one message or gives one back, and
// says whether it was taken, or which share refused it.
TEST(GossipShares, KnownPeersHaveTheirOwnShareAndStrangersShareOne) {
  GossipShareLimits limits;
  limits.peer_messages = 3;
  limits.peer_bytes = 100;
  limits.strangers_messages = 4;
  limits.strangers_bytes = 1000;
  limits.stranger_messages = 2;
  limits.stranger_bytes = 50;
  GossipShares shares(limits);
  std::map<char, ::p2p::PeerId> ids;
  for (char c : std::string("abcdM")) ids.emplace(c, ::p2p::Identity::generate().peer_id());
  struct Step {
    const char* what;
    char author;        // 0: give back the ticket of step `give_back`
    std::size_t bytes;  // or the step whose ticket goes
    const char* refused_by;  // nullptr: taken
  };
  const Step steps[] = {
      {"a stranger's first", 'a', 10, nullptr},
      {"its second", 'a', 10, nullptr},
      {"its third: past its own share", 'a', 10, "one stranger's share"},
      {"another stranger, larger than one stranger's bytes", 'b', 60, "one stranger's share"},
      {"the same stranger within them", 'b', 40, nullptr},
      {"the strangers' fourth", 'c', 10, nullptr},
      {"a fifth stranger's: past the strangers' share", 'd', 10, "the strangers' share"},
      {"a known peer is not held to it", 'M', 10, nullptr},
      {"", 'M', 10, nullptr},
      {"", 'M', 10, nullptr},
      {"until its own share is full", 'M', 10, "one known peer's share"},
      {"the first message is done with", 0, 0, nullptr},
      {"which frees a place among the strangers'", 'd', 10, nullptr},
      {"and the first stranger's own", 'a', 10, "the strangers' share"},
  };
  std::vector<std::optional<GossipShares::Ticket>> tickets;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    if (s.author == 0) {
      tickets[s.bytes].reset();
      tickets.emplace_back();
      continue;
    }
    auto got = shares.admit(ids.at(s.author), s.author == 'M', s.bytes);
    EXPECT_EQ(got.ticket.has_value(), s.refused_by == nullptr) << got.bound << ": " << got.figures;
    if (s.refused_by) {
      EXPECT_EQ(got.bound, s.refused_by);
    }
    tickets.push_back(std::move(got.ticket));
  }
  EXPECT_EQ(shares.strangers_messages(), 4u);
  EXPECT_EQ(shares.dropped(), 5u);
  // The figures of a refusal say how full the share was.
  auto over = shares.admit(ids.at('M'), true, 5);
  EXPECT_EQ(over.figures, "3 of 3 messages, 30 of 100 bytes waiting; this one 5 bytes");
  // A copy holds a place of its own; moves do not.
  {
    GossipShares::Ticket copy = *tickets[4];
    GossipShares::Ticket moved = std::move(copy);
    EXPECT_EQ(shares.strangers_messages(), 5u);
  }
  EXPECT_EQ(shares.strangers_messages(), 4u);
  tickets.clear();
  EXPECT_EQ(shares.strangers_messages(), 0u);
  // Strangers that come and go leave no accounts behind for long.
  for (int k = 0; k < 300; ++k) (void)shares.admit(::p2p::Identity::generate().peer_id(), false, 1);
  EXPECT_LT(shares.accounts(), 200u);
}

asio::awaitable<void> sleep_ms(int ms) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(std::chrono::milliseconds(ms));
  co_await t.async_wait(asio::use_awaitable);
}

asio::awaitable<bool> wait_until(std::function<bool()> cond, std::chrono::seconds limit = std::chrono::seconds(40)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) co_return false;
    co_await sleep_ms(20);
  }
  co_return true;
}

// One node: its network task running, its events collected.
struct Node {
  ::p2p::PeerId id = ::p2p::Identity::generate().peer_id();
  std::optional<async::Sender<PublishRequest>> publish;
  std::vector<NetworkEvent> events;
  asio::cancellation_signal stop_task, stop_drain;

  std::vector<::p2p::Multiaddr> listening() const {
    std::vector<::p2p::Multiaddr> out;
    for (const auto& e : events)
      if (auto* l = std::get_if<ListeningOn>(&e)) out.push_back(l->address);
    return out;
  }
  bool connected_to(const ::p2p::PeerId& p) const {
    for (const auto& e : events)
      if (auto* c = std::get_if<PeerConnected>(&e); c && c->peer == p) return true;
    return false;
  }
  std::vector<GossipMessage> gossip(const std::string& topic) const {
    std::vector<GossipMessage> out;
    for (const auto& e : events)
      if (auto* g = std::get_if<GossipMessage>(&e); g && g->topic == topic) out.push_back(*g);
    return out;
  }
  std::size_t count_connected(const ::p2p::PeerId& p) const {
    std::size_t n = 0;
    for (const auto& e : events)
      if (auto* c = std::get_if<PeerConnected>(&e); c && c->peer == p) ++n;
    return n;
  }
};

// Tests keep off the real mDNS group: parallel runs on one machine would find each other there.
NetworkTuning quiet() {
  NetworkTuning t;
  t.mdns_enabled = false;
  t.upnp_enabled = false;  // SSDP would go out to the real LAN
  return t;
}

// A node built but not started yet: its peer id is known, nothing listens or subscribes.
std::optional<P2PNetwork::Created> prepare(const asio::any_io_executor& ex, const std::string& ip,
                                           std::vector<std::string> bootstrap, NetworkTuning tuning = quiet()) {
  NetworkConfig cfg;
  cfg.listen_addresses = {"/ip4/" + ip + "/tcp/0"};
  if (ip.empty()) cfg.listen_addresses.clear();  // a node nobody can dial
  cfg.bootstrap_peers = std::move(bootstrap);
  auto created = P2PNetwork::create(ex, cfg, std::move(tuning));
  EXPECT_TRUE(created);
  if (!created) return std::nullopt;
  return std::move(created).value();
}

asio::awaitable<std::unique_ptr<Node>> go(P2PNetwork::Created c, P2PNetwork** seen = nullptr, std::string external = {});

// Creates and starts a node on `ip`, then hands it to its own network task. `seen` (if given) keeps
// a view of the network for checks made while the task owns it; the test thread is the task's.
asio::awaitable<std::unique_ptr<Node>> launch(std::string ip, std::vector<std::string> bootstrap,
                                              NetworkTuning tuning = quiet(), P2PNetwork** seen = nullptr,
                                              std::string external = {}) {
  auto ex = co_await asio::this_coro::executor;
  auto c = prepare(ex, ip, std::move(bootstrap), std::move(tuning));
  if (!c) co_return nullptr;
  co_return co_await go(std::move(*c), seen, std::move(external));
}

// Starts a prepared node and hands it to its own network task.
asio::awaitable<std::unique_ptr<Node>> go(P2PNetwork::Created c, P2PNetwork** seen, std::string external) {
  auto ex = co_await asio::this_coro::executor;
  auto node = std::make_unique<Node>();
  node->id = c.network->local_peer_id();
  node->publish.emplace(c.publish);
  if (!external.empty()) c.network->add_external_address(external);
  auto started = co_await c.network->start();
  EXPECT_TRUE(started) << (started ? "" : started.error().display());
  if (seen) *seen = c.network.get();
  asio::co_spawn(ex, P2PNetwork::run(std::move(c.network)),
                 asio::bind_cancellation_slot(node->stop_task.slot(), asio::detached));
  asio::co_spawn(ex,
                 [n = node.get(), rx = std::move(c.events)]() mutable -> asio::awaitable<void> {
                   while (auto e = co_await rx.recv()) n->events.push_back(std::move(*e));
                 },
                 asio::bind_cancellation_slot(node->stop_drain.slot(), asio::detached));
  co_return node;
}

std::string dial_text(const Node& n) {
  auto addrs = n.listening();
  EXPECT_FALSE(addrs.empty());
  return addrs.front().to_string() + "/p2p/" + n.id.to_base58();
}

base::compact::WipedBytes bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

// Publishes fresh payloads on `topic` until `delivered` holds (subscriptions take a moment to spread).
asio::awaitable<bool> publish_until(Node& from, const std::string& topic, const std::string& stem,
                                    std::function<bool()> delivered) {
  for (int i = 0; i < 200; ++i) {
    from.publish->send(PublishRequest{topic, bytes_of(stem + "#" + std::to_string(i))});
    if (co_await wait_until(delivered, std::chrono::seconds(1))) co_return true;
  }
  co_return false;
}

void shutdown(asio::io_context& io, std::vector<std::unique_ptr<Node>>& nodes) {
  for (auto& n : nodes) {
    if (!n) continue;
    n->stop_task.emit(asio::cancellation_type::terminal);
    n->stop_drain.emit(asio::cancellation_type::terminal);
  }
  io.run_for(std::chrono::milliseconds(200));
}

TEST(P2PNetwork, ThreeNodesGossipAndDirectTopicReachesOnlyTheNamedPeer) {
  asio::io_context io;
  std::vector<std::unique_ptr<Node>> nodes;
  ::p2p::testing::run(io, [&]() -> asio::awaitable<void> {
    std::vector<std::string> none, to_a, to_ab;
    auto a = co_await launch(std::string("127.0.0.1"), none);
    if (!a) co_return;
    EXPECT_TRUE(co_await wait_until([&] { return !a->listening().empty(); }));
    to_a.push_back(dial_text(*a));
    auto b = co_await launch(std::string("127.0.0.2"), to_a);
    EXPECT_TRUE(co_await wait_until([&] { return !b->listening().empty(); }));
    to_ab = to_a;
    if (b) to_ab.push_back(dial_text(*b));
    auto c = co_await launch(std::string("127.0.0.3"), to_ab);
    if (!b || !c) co_return;
    Node &na = *a, &nb = *b, &nc = *c;
    nodes.push_back(std::move(a));
    nodes.push_back(std::move(b));
    nodes.push_back(std::move(c));

    EXPECT_TRUE(co_await wait_until([&] {
      return na.connected_to(nb.id) && na.connected_to(nc.id) && nb.connected_to(na.id) && nc.connected_to(na.id) &&
             nc.connected_to(nb.id) && nb.connected_to(nc.id);
    }));

    // A fixed topic, subscribed by start(): every other node gets the message with its author.
    const std::string hb(topics::kHeartbeatTopic);
    EXPECT_TRUE(co_await publish_until(na, hb, std::string("beat"), [&] { return !nb.gossip(hb).empty() && !nc.gossip(hb).empty(); }));
    for (Node* n : std::vector<Node*>{&nb, &nc}) {
      auto got = n->gossip(hb);
      if (got.empty() || !got.front().source) {
        ADD_FAILURE() << "no heartbeat with an author";
        co_return;
      }
      EXPECT_EQ(*got.front().source, na.id);
      EXPECT_EQ(std::string(got.front().data.begin(), got.front().data.end()).rfind("beat#", 0), 0u);
    }

    // An extra topic joined through an empty publish request; repeating it is harmless.
    const std::string extra = "tallowmar/signing/v1/wallet-1";
    for (Node* n : std::vector<Node*>{&nb, &nc}) {
      n->publish->send(PublishRequest{extra, {}});
      n->publish->send(PublishRequest{extra, {}});
    }
    EXPECT_TRUE(co_await publish_until(na, extra, std::string("w"), [&] { return !nb.gossip(extra).empty() && !nc.gossip(extra).empty(); }));
    EXPECT_TRUE(na.gossip(extra).empty());  // A never subscribed and never hears its own

    // B's direct topic: C subscribes to it as an eavesdropper would, but only B receives.
    const std::string direct_b = topics::direct_topic(nb.id.to_base58());
    nc.publish->send(PublishRequest{direct_b, {}});
    co_await sleep_ms(1500);  // let C's subscription announcement reach A and B
    EXPECT_TRUE(co_await publish_until(na, direct_b, std::string("share"), [&] { return !nb.gossip(direct_b).empty(); }));
    auto got = nb.gossip(direct_b);
    if (got.empty() || !got.front().source) {
      ADD_FAILURE() << "B got no direct message with an author";
      co_return;
    }
    EXPECT_EQ(*got.front().source, na.id);
    // Give any leak time to show, then check C heard nothing on B's direct topic.
    na.publish->send(PublishRequest{direct_b, bytes_of("share-late")});
    EXPECT_TRUE(co_await wait_until([&] {
      for (const auto& g : nb.gossip(direct_b))
        if (std::string(g.data.begin(), g.data.end()) == "share-late") return true;
      return false;
    }));
    co_await sleep_ms(2000);
    EXPECT_TRUE(nc.gossip(direct_b).empty());
    // One PeerConnected per peer, however many connections there are.
    EXPECT_EQ(na.count_connected(nb.id), 1u);

    // Every publish sender of B gone: B's task keeps serving the swarm.
    nb.publish.reset();
    const auto before = nb.gossip(hb).size();
    EXPECT_TRUE(co_await publish_until(na, hb, std::string("after-drop"), [&] { return nb.gossip(hb).size() > before; }));

    // C's task ends (as at shutdown): the others see C's last connection go.
    nc.stop_task.emit(asio::cancellation_type::terminal);
    EXPECT_TRUE(co_await wait_until([&] {
      for (const auto& e : na.events)
        if (auto* d = std::get_if<PeerDisconnected>(&e); d && d->peer == nc.id) return true;
      return false;
    }));
  }(), std::chrono::seconds(240));
  shutdown(io, nodes);
}

std::optional<std::string> quic_dial_text(const Node& n) {
  for (const auto& a : n.listening())
    if (a.to_string().find("/quic-v1") != std::string::npos) return a.to_string() + "/p2p/" + n.id.to_base58();
  return std::nullopt;
}

TEST(P2PNetwork, OnePeerOverQuicAndTcpIsConnectedOnceAndDisconnectedOnce) {
  base::testing::LogCapture log("network::p2p");
  asio::io_context io;
  std::vector<std::unique_ptr<Node>> nodes;
  ::p2p::testing::run(io, [&]() -> asio::awaitable<void> {
    std::vector<std::string> none;
    auto a = co_await launch(std::string("127.0.0.1"), none);
    if (!a) co_return;
    EXPECT_TRUE(co_await wait_until([&] { return quic_dial_text(*a).has_value(); }));
    EXPECT_TRUE(log.contains("info Listening on /ip4/127.0.0.1/udp/0/quic-v1 (QUIC)"));
    EXPECT_FALSE(log.contains("QUIC listen failed"));
    auto quic = quic_dial_text(*a);
    if (!quic) co_return;
    // B knows only A's QUIC address.
    std::vector<std::string> to_a{*quic};
    P2PNetwork* b_net = nullptr;
    auto b = co_await launch(std::string("127.0.0.2"), to_a, quiet(), &b_net);
    if (!b) co_return;
    Node &na = *a, &nb = *b;
    nodes.push_back(std::move(a));
    nodes.push_back(std::move(b));
    EXPECT_TRUE(co_await wait_until([&] { return na.connected_to(nb.id) && nb.connected_to(na.id); }));
    const std::string on_a = "Connected to peer: " + nb.id.to_base58();
    EXPECT_TRUE(log.contains(on_a + " (connections: 1)"));

    // A second connection, over TCP: counted, not announced.
    auto tcp = dial_text(na);
    EXPECT_NE(tcp.find("/tcp/"), std::string::npos);
    auto dialled = co_await b_net->dial_peer(tcp);
    EXPECT_TRUE(dialled);
    EXPECT_TRUE(co_await wait_until([&] { return log.contains(on_a + " (connections: 2)"); }));
    EXPECT_EQ(na.count_connected(nb.id), 1u);
    EXPECT_EQ(nb.count_connected(na.id), 1u);

    // B goes: A sees both connections close and the peer leave once. A dial of B's that was still
    // under way may make it through afterwards as a connection of its own, so what must hold is
    // that the peer's events alternate, joined then left, never twice in a row.
    nb.stop_task.emit(asio::cancellation_type::terminal);
    const std::string gone = "Disconnected from peer: " + nb.id.to_base58();
    auto b_events = [&] {
      std::string seq;
      for (const auto& e : na.events) {
        if (auto* c = std::get_if<PeerConnected>(&e); c && c->peer == nb.id) seq += 'C';
        if (auto* d = std::get_if<PeerDisconnected>(&e); d && d->peer == nb.id) seq += 'D';
      }
      return seq;
    };
    EXPECT_TRUE(co_await wait_until([&] { return b_events().find('D') != std::string::npos; }));
    co_await sleep_ms(500);
    auto seq = b_events();
    EXPECT_EQ(seq.substr(0, 2), "CD") << seq;
    for (std::size_t i = 1; i < seq.size(); ++i) EXPECT_NE(seq[i], seq[i - 1]) << seq;
    auto lines = log.lines();
    auto at = [&](const std::string& text) {
      for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i].find(text) != std::string::npos) return i;
      return lines.size();
    };
    EXPECT_LT(at(gone + " (remaining: 1)"), at(gone + " (remaining: 0)"));
  }(), std::chrono::seconds(120));
  shutdown(io, nodes);
}

// Five agents that know only the first one: Kademlia's bootstrap connects every pair, and gossip
// from each reaches all the others.
TEST(P2PNetwork, FiveAgentsMeshThroughOneBootstrapPeerAndKademlia) {
  asio::io_context io;
  std::vector<std::unique_ptr<Node>> nodes;
  ::p2p::testing::run(io, [&]() -> asio::awaitable<void> {
    const std::vector<std::string> none;
    auto first = co_await launch(std::string("127.0.0.21"), none);
    if (!first) co_return;
    EXPECT_TRUE(co_await wait_until([&] { return !first->listening().empty(); }));
    const std::vector<std::string> boot{dial_text(*first)};
    nodes.push_back(std::move(first));
    for (int i = 1; i < 5; ++i) {
      auto n = co_await launch("127.0.0." + std::to_string(21 + i), boot);
      if (!n) co_return;
      nodes.push_back(std::move(n));
    }
    const bool meshed = co_await wait_until([&] {
      for (auto& a : nodes)
        for (auto& b : nodes)
          if (a != b && !a->connected_to(b->id)) return false;
      return true;
    });
    EXPECT_TRUE(meshed) << "not every pair connected";
    if (!meshed) co_return;
    const std::string hb(topics::kHeartbeatTopic);
    for (auto& from : nodes) {
      const bool all = co_await publish_until(*from, hb, "beat-" + from->id.to_base58(), [&] {
        for (auto& to : nodes) {
          if (to == from) continue;
          bool got = false;
          for (const auto& g : to->gossip(hb)) got = got || (g.source && *g.source == from->id);
          if (!got) return false;
        }
        return true;
      });
      EXPECT_TRUE(all) << "gossip from " << from->id.to_base58() << " did not reach everyone";
    }
  }(), std::chrono::seconds(120));
  shutdown(io, nodes);
}

// The peers the agent works with are dialled whenever their list comes and one is not connected:
// at the address given for it, and for one known by id alone, through a bootstrap peer whose first
// dial failed (it was not up yet).
TEST(P2PNetwork, WantedPeersAreDialledAtTheirAddressOrThroughTheBootstrapPeers) {
  asio::io_context io;
  std::vector<std::unique_ptr<Node>> nodes;
  ::p2p::testing::run(io, [&]() -> asio::awaitable<void> {
    const std::vector<std::string> none;
    auto a = co_await launch(std::string("127.0.0.41"), none);
    auto b = co_await launch(std::string("127.0.0.42"), none);
    if (!a || !b) co_return;
    EXPECT_TRUE(co_await wait_until([&] { return !b->listening().empty(); }));
    const auto b_addr = ::p2p::Multiaddr::parse(dial_text(*b)).value();
    PublishRequest want_b;
    want_b.wanted = std::vector<WantedPeer>{{b->id, b_addr}};
    a->publish->send(std::move(want_b));
    EXPECT_TRUE(co_await wait_until([&] { return a->connected_to(b->id); })) << "dialled at the address given";

    // A bootstrap peer that is not up when the node starts: its one dial at start fails.
    asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.44"), 0});
    const auto port = std::to_string(probe.local_endpoint().port());
    probe.close();
    NetworkConfig late_cfg;
    late_cfg.listen_addresses = {"/ip4/127.0.0.44/tcp/" + port};
    auto late = P2PNetwork::create(io.get_executor(), late_cfg, quiet());
    if (!late) co_return;
    const auto late_id = late.value().network->local_peer_id();
    // Named before the co_await: g++ 12 miscompiles a braced list of strings inside one.
    const std::vector<std::string> late_boot{"/ip4/127.0.0.44/tcp/" + port + "/p2p/" + late_id.to_base58()};
    auto c = co_await launch(std::string("127.0.0.43"), late_boot);
    if (!c) co_return;
    auto boot = co_await go(std::move(late).value());
    EXPECT_TRUE(co_await wait_until([&] { return !boot->listening().empty(); }));
    EXPECT_FALSE(c->connected_to(boot->id));
    // A wanted peer known by id alone: the way to it is through the bootstrap peer, dialled again.
    PublishRequest want_unknown;
    want_unknown.wanted = std::vector<WantedPeer>{{::p2p::Identity::generate().peer_id(), std::nullopt}};
    c->publish->send(std::move(want_unknown));
    EXPECT_TRUE(co_await wait_until([&] { return c->connected_to(boot->id); })) << "the bootstrap peer dialled again";
    nodes.push_back(std::move(a));
    nodes.push_back(std::move(b));
    nodes.push_back(std::move(c));
    nodes.push_back(std::move(boot));
  }(), std::chrono::seconds(120));
  shutdown(io, nodes);
}

// A probe that reaches us makes us public; one that cannot makes us private and turns Kademlia to
// client mode. The bootstrap peer's relay reservation is reported too.
TEST(P2PNetwork, NatStatusEventsAndTheKademliaModeSwitch) {
  asio::io_context io;
  std::vector<std::unique_ptr<Node>> nodes;
  ::p2p::testing::run(io, [&]() -> asio::awaitable<void> {
    NetworkTuning fast = quiet();
    fast.autonat.only_global_ips = false;  // loopback stands in for the Internet here
    fast.autonat.boot_delay = std::chrono::milliseconds(50);
    fast.autonat.retry_interval = std::chrono::milliseconds(50);
    fast.autonat.throttle_server_period = std::chrono::milliseconds(0);
    const std::vector<std::string> none;
    auto server = co_await launch(std::string("127.0.0.31"), none, fast);
    if (!server) co_return;
    EXPECT_TRUE(co_await wait_until([&] { return !server->listening().empty(); }));
    const std::vector<std::string> boot{dial_text(*server)};
    nodes.push_back(std::move(server));

    P2PNetwork* reachable_net = nullptr;
    auto reachable = co_await launch(std::string("127.0.0.32"), boot, fast, &reachable_net);
    // AutoNAT's texts; the bootstrap peer also serves as relay, whose reservation news is apart.
    auto nat_texts = [](const Node& n) {
      std::vector<std::string> out;
      for (const auto& e : n.events)
        if (auto* s = std::get_if<NatStatusChanged>(&e); s && s->status.rfind("Relay active via ", 0) != 0)
          out.push_back(s->status);
      return out;
    };
    auto relay_texts = [](const Node& n) {
      std::vector<std::string> out;
      for (const auto& e : n.events)
        if (auto* s = std::get_if<NatStatusChanged>(&e); s && s->status.rfind("Relay active via ", 0) == 0)
          out.push_back(s->status);
      return out;
    };
    const auto relay_id = nodes.front()->id.to_base58();
    Node& r = *reachable;
    nodes.push_back(std::move(reachable));
    EXPECT_TRUE(co_await wait_until([&] { return !nat_texts(r).empty(); }));
    auto texts = nat_texts(r);
    EXPECT_EQ(texts.size(), 1u);
    if (!texts.empty()) {
      EXPECT_EQ(texts[0], "Public (" + r.listening().front().to_string() + ")");
    }
    EXPECT_EQ(reachable_net->kademlia_mode(), ::p2p::kad::Mode::Server);

    // No listener, and an external address nobody answers at: the dial-back fails.
    asio::ip::tcp::acceptor closed(io, {asio::ip::make_address("127.0.0.33"), 0});
    const auto port = closed.local_endpoint().port();
    closed.close();
    P2PNetwork* hidden_net = nullptr;
    auto hidden = co_await launch(std::string(""), boot, fast, &hidden_net,
                                  "/ip4/127.0.0.33/tcp/" + std::to_string(port));
    Node& h = *hidden;
    nodes.push_back(std::move(hidden));
    EXPECT_TRUE(co_await wait_until([&] { return !nat_texts(h).empty(); }));
    EXPECT_EQ(nat_texts(h), std::vector<std::string>{"Private (behind NAT, using relay)"});
    EXPECT_EQ(hidden_net->kademlia_mode(), ::p2p::kad::Mode::Client);
    // Both listen through the bootstrap peer as a relay (start() asks it for a reservation).
    EXPECT_TRUE(co_await wait_until([&] { return !relay_texts(h).empty() && !relay_texts(r).empty(); }));
    if (!relay_texts(h).empty()) {
      EXPECT_EQ(relay_texts(h).front(), "Relay active via " + relay_id);
    }
    co_return;
  }(), std::chrono::seconds(120));
  shutdown(io, nodes);
}

// Whether this host delivers a multicast datagram sent to `group`:`port` back to a socket joined
// to it, set up as the mDNS service sets up its own. Containers without a multicast route do not.
bool multicast_loops_back(const std::string& group, std::uint16_t port) {
  auto joined = [&]() -> int {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(port);
    ip_mreq mreq{};
    ::inet_pton(AF_INET, group.c_str(), &mreq.imr_multiaddr);
    unsigned char loop = 1;
    timeval wait{2, 0};
    if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 ||
        ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0 ||
        ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  };
  int rx = joined(), tx = joined();
  bool delivered = false;
  if (rx >= 0 && tx >= 0) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, group.c_str(), &to.sin_addr);
    const char probe[] = "probe";
    char got[16];
    if (::sendto(tx, probe, sizeof probe, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == sizeof probe)
      delivered = ::recv(rx, got, sizeof got, 0) == sizeof probe;
  }
  if (rx >= 0) ::close(rx);
  if (tx >= 0) ::close(tx);
  return delivered;
}

// Two agents on one host find each other by mDNS (a private group and port here) and connect
// without any bootstrap peer.
TEST(P2PNetwork, MdnsDiscoveryDialsTheDiscoveredPeer) {
  const std::string group = "239.255.77.79";
  const auto port = static_cast<std::uint16_t>(40000 + std::random_device{}() % 20000);
  if (!multicast_loops_back(group, port)) GTEST_SKIP() << "multicast datagrams are not delivered on this host";
  asio::io_context io;
  std::vector<std::unique_ptr<Node>> nodes;
  ::p2p::testing::run(io, [&]() -> asio::awaitable<void> {
    NetworkTuning t = quiet();
    t.mdns_enabled = true;
    t.mdns_group = group;
    t.mdns_port = port;
    const std::vector<std::string> none;
    auto a = co_await launch(std::string("127.0.0.51"), none, t);
    auto b = co_await launch(std::string("127.0.0.52"), none, t);
    EXPECT_TRUE(a && b);
    if (!a || !b) co_return;
    Node &na = *a, &nb = *b;
    nodes.push_back(std::move(a));
    nodes.push_back(std::move(b));
    // Neither knows the other's address but through mDNS; the deadline is only a bound for a
    // loaded machine (the first query goes out at start).
    EXPECT_TRUE(co_await wait_until([&] { return na.connected_to(nb.id) && nb.connected_to(na.id); },
                                    std::chrono::seconds(30)))
        << "multicast works here, but the peers did not dial each other";
  }(), std::chrono::seconds(60));
  shutdown(io, nodes);
}

// Host names in bootstrap addresses are resolved before dialling.
TEST(P2PNetwork, DialsADns4Address) {
  asio::io_context io;
  std::vector<std::unique_ptr<Node>> nodes;
  ::p2p::testing::run(io, [&]() -> asio::awaitable<void> {
    const std::vector<std::string> none;
    auto a = co_await launch(std::string("127.0.0.1"), none);
    if (!a) co_return;
    EXPECT_TRUE(co_await wait_until([&] { return !a->listening().empty(); }));
    auto hp = a->listening().front().tcp_host_port();
    const std::string by_name =
        "/dns4/localhost/tcp/" + std::to_string(hp->port) + "/p2p/" + a->id.to_base58();
    const std::vector<std::string> boot{by_name};
    auto b = co_await launch(std::string("127.0.0.2"), boot);
    Node &na = *a, &nb = *b;
    nodes.push_back(std::move(a));
    nodes.push_back(std::move(b));
    EXPECT_TRUE(co_await wait_until([&] { return nb.connected_to(na.id); }));
  }(), std::chrono::seconds(60));
  shutdown(io, nodes);
}

TEST(P2PNetwork, StartRefusesAnUnparsableListenAddress) {
  asio::io_context io;
  NetworkConfig cfg;
  cfg.listen_addresses = {"not-a-multiaddr"};
  auto created = P2PNetwork::create(io.get_executor(), cfg, quiet());
  ASSERT_TRUE(created);
  auto net = std::move(created.value().network);
  auto r = ::p2p::testing::run(io, net->start());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), NetworkError::Kind::StartFailed);
  EXPECT_EQ(r.error().display().rfind("Failed to start network: Invalid address not-a-multiaddr: ", 0), 0u)
      << r.error().display();
}

TEST(P2PNetwork, EmptyListenListStartsAndBadBootstrapIsOnlyLogged) {
  asio::io_context io;
  NetworkConfig cfg;
  cfg.listen_addresses = {};
  cfg.bootstrap_peers = {"garbage"};
  auto created = P2PNetwork::create(io.get_executor(), cfg, quiet());
  ASSERT_TRUE(created);
  auto net = std::move(created.value().network);
  auto r = ::p2p::testing::run(io, net->start());
  EXPECT_TRUE(r);
  auto d = ::p2p::testing::run(io, net->dial_peer("garbage"));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().display().rfind("Failed to connect to peer: Invalid address: ", 0), 0u);
}

TEST(P2PNetwork, SameDataDirSamePeerIdAcrossRestarts) {
  auto dir = std::filesystem::temp_directory_path() / ("tl-p2p-restart-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
  NetworkConfig cfg;
  cfg.data_dir = dir;
  std::optional<::p2p::PeerId> first;
  for (int run = 0; run < 2; ++run) {
    asio::io_context io;
    auto created = P2PNetwork::create(io.get_executor(), cfg, quiet());
    ASSERT_TRUE(created);
    const auto id = created.value().network->local_peer_id();
    if (!first) first = id;
    EXPECT_EQ(id, *first);
    EXPECT_EQ(created.value().network->own_direct_topic(), topics::direct_topic(id.to_base58()));
  }
  std::filesystem::remove_all(dir);
}

// Gossip scores peers on the seven fixed topics and on this node's own direct topic, all with the
// same parameters; another peer's direct topic and the per-wallet topics are not scored.
TEST(P2PNetwork, ScoredTopicsAreTheFixedOnesAndTheOwnDirectTopic) {
  auto self = ::p2p::Identity::generate().peer_id();
  auto other = ::p2p::Identity::generate().peer_id();
  auto cfg = ::p2p::committee_gossip_config(scored_topics(self));
  ASSERT_TRUE(cfg.score);
  const auto& scored = cfg.score->topics;
  std::vector<std::pair<std::string, bool>> rows;
  for (auto t : topics::kFixedTopics) rows.emplace_back(std::string(t), true);
  rows.emplace_back(topics::direct_topic(self.to_base58()), true);
  rows.emplace_back(topics::direct_topic(other.to_base58()), false);
  rows.emplace_back("tallowmar/signing/v1/wallet-1", false);
  for (const auto& [topic, expect] : rows) {
    auto it = scored.find(topic);
    EXPECT_EQ(it != scored.end(), expect) << topic;
    if (it == scored.end()) continue;
    const auto& tp = it->second;
    EXPECT_EQ(tp.topic_weight, 0.5) << topic;
    EXPECT_EQ(tp.time_in_mesh_quantum, std::chrono::milliseconds(1)) << topic;
    EXPECT_EQ(tp.mesh_message_deliveries_threshold, 20) << topic;
    EXPECT_EQ(tp.mesh_message_deliveries_window, std::chrono::milliseconds(10)) << topic;
    EXPECT_EQ(tp.mesh_message_deliveries_activation, std::chrono::seconds(5)) << topic;
    EXPECT_EQ(tp.invalid_message_deliveries_weight, -100) << topic;
    EXPECT_EQ(tp.mesh_message_deliveries_weight, 0) << topic;  // quiet topics pay no deficit
    EXPECT_EQ(tp.mesh_failure_penalty_weight, 0) << topic;
  }
  EXPECT_EQ(scored.size(), 8u);
}

TEST(P2PNetwork, QuicListenerFollowsTheTcpAddress) {
  auto text = [](const std::string& tcp) {
    auto q = quic_listen_address(tcp);
    return q ? q->to_string() : std::string("none");
  };
  EXPECT_EQ(text("/ip4/0.0.0.0/tcp/9000"), "/ip4/0.0.0.0/udp/9000/quic-v1");
  EXPECT_EQ(text("/ip4/10.1.2.3/tcp/9000"), "/ip4/10.1.2.3/udp/9000/quic-v1");
  EXPECT_EQ(text("/ip6/::/tcp/9100"), "/ip6/::/udp/9100/quic-v1");
  EXPECT_EQ(text("/ip4/127.0.0.1/tcp/9000/p2p/12D3KooWDpJ7As7BWAwRMfu1VU2WCqNjvq387JEYKDBj4kx6nXTN"), "none");
  EXPECT_EQ(text("/ip4/127.0.0.1/udp/9000/quic-v1"), "none");
}

TEST(P2PNetwork, UnreadableResolverConfigurationStopsConstruction) {
  auto dir = std::filesystem::temp_directory_path() / ("tl-p2p-resolv-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto conf = dir / "resolv.conf";
  { std::ofstream(conf) << "nameserver 127.0.0.1\n"; }
  std::filesystem::permissions(conf, std::filesystem::perms::none);
  asio::io_context io;
  NetworkTuning t = quiet();
  t.resolver_config = conf;
  auto created = P2PNetwork::create(io.get_executor(), NetworkConfig{}, t);
  if (::geteuid() == 0) {
    EXPECT_TRUE(created) << "root reads any file";
  } else {
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().kind(), NetworkError::Kind::TransportError);
    EXPECT_EQ(created.error().display(), "Transport error: " + conf.string() + ": Permission denied");
  }
  t.resolver_config = dir / "absent";
  EXPECT_TRUE(P2PNetwork::create(io.get_executor(), NetworkConfig{}, t)) << "a missing file is not an error";
  std::filesystem::remove_all(dir);
}

// A router that answers discovery only when the test lets it, recording what it is asked.
struct SlowRouter final : ::p2p::upnp::Igd {
  struct Control {
    std::mutex m;
    std::condition_variable cv;
    bool discovering = false, answer = false, gone = false;
    std::vector<std::string> calls;
  };
  explicit SlowRouter(std::shared_ptr<Control> c) : c(std::move(c)) {}
  ~SlowRouter() override {
    std::lock_guard l(c->m);
    c->gone = true;
    c->cv.notify_all();
  }
  base::Result<::p2p::upnp::Gateway> discover() override {
    std::unique_lock l(c->m);
    c->calls.push_back("discover");
    c->discovering = true;
    c->cv.notify_all();
    c->cv.wait_for(l, std::chrono::seconds(15), [&] { return c->answer; });
    return ::p2p::upnp::Gateway{asio::ip::make_address("203.0.113.7"), asio::ip::make_address("192.168.1.20")};
  }
  base::Result<void> add_tcp_mapping(std::uint16_t port, const std::string&, std::uint16_t, std::chrono::seconds,
                                     const std::string&) override {
    std::lock_guard l(c->m);
    c->calls.push_back("add " + std::to_string(port));
    return {};
  }
  base::Result<void> delete_tcp_mapping(std::uint16_t port) override {
    std::lock_guard l(c->m);
    c->calls.push_back("delete " + std::to_string(port));
    return {};
  }
  std::shared_ptr<Control> c;
};

// SSDP discovery can block for many seconds; an agent whose start-up fails must not wait for it
// on its way out, and the discovery that finishes afterwards must map nothing.
TEST(P2PNetwork, DroppingTheNetworkDoesNotWaitForUpnpDiscovery) {
  auto router = std::make_shared<SlowRouter::Control>();
  {
    asio::io_context io;
    NetworkTuning t = quiet();
    t.upnp_enabled = true;
    t.upnp_device = [router] { return std::make_unique<SlowRouter>(router); };
    NetworkConfig cfg;
    cfg.listen_addresses = {"/ip4/127.0.0.61/tcp/0"};
    auto created = P2PNetwork::create(io.get_executor(), cfg, t);
    ASSERT_TRUE(created);
    auto net = std::move(created.value().network);
    net->add_external_address("/ip4/192.0.2.10/tcp/4001");  // loopback ports are not mapped; this one is
    ASSERT_TRUE(::p2p::testing::run(io, net->start()));
    {
      std::unique_lock l(router->m);
      ASSERT_TRUE(router->cv.wait_for(l, std::chrono::seconds(10), [&] { return router->discovering; }));
    }
    const auto before = std::chrono::steady_clock::now();
    net.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
  }
  std::unique_lock l(router->m);
  router->answer = true;
  router->cv.notify_all();
  EXPECT_TRUE(router->cv.wait_for(l, std::chrono::seconds(20), [&] { return router->gone; }))
      << "the UPnP thread finishes on its own";
  EXPECT_EQ(router->calls, (std::vector<std::string>{"discover"})) << "no mapping is asked for after the stop";
}

// With the router answering at once, a clean shutdown still hands the mapped port back before the
// network is gone.
TEST(P2PNetwork, DroppingTheNetworkReleasesUpnpMappings) {
  auto router = std::make_shared<SlowRouter::Control>();
  router->answer = true;
  asio::io_context io;
  NetworkTuning t = quiet();
  t.upnp_enabled = true;
  t.upnp_device = [router] { return std::make_unique<SlowRouter>(router); };
  NetworkConfig cfg;
  cfg.listen_addresses = {"/ip4/127.0.0.62/tcp/0"};
  auto created = P2PNetwork::create(io.get_executor(), cfg, t);
  ASSERT_TRUE(created);
  auto net = std::move(created.value().network);
  net->add_external_address("/ip4/192.0.2.11/tcp/4002");
  ASSERT_TRUE(::p2p::testing::run(io, net->start()));
  auto mapped = [&] {
    std::lock_guard l(router->m);
    return router->calls == std::vector<std::string>{"discover", "add 4002"};
  };
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!mapped() && std::chrono::steady_clock::now() < end) io.run_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(mapped());
  net.reset();
  std::lock_guard l(router->m);
  EXPECT_TRUE(router->gone);
  EXPECT_EQ(router->calls, (std::vector<std::string>{"discover", "add 4002", "delete 4002"}));
}

bool saw_subscription(const Node& n, const ::p2p::PeerId& p) {
  for (const auto& e : n.events)
    if (auto* d = std::get_if<DirectTopicSubscribed>(&e); d && d->peer == p) return true;
  return false;
}

std::vector<DirectPublishResult> results(const Node& n) {
  std::vector<DirectPublishResult> out;
  for (const auto& e : n.events)
    if (auto* r = std::get_if<DirectPublishResult>(&e)) out.push_back(*r);
  return out;
}

// Two and then five agents, each on its own loopback address and fully meshed: gossip on each of
// the seven topics reaches every other agent with its author, each agent learns that every other
// one joined its direct topic, and a direct message between any two reaches the addressee alone
// (every other agent subscribed to that direct topic too, and hears nothing), with its outcome
// reported under its ticket.
class P2PCommittee : public ::testing::TestWithParam<int> {};

TEST_P(P2PCommittee, GossipOnEveryTopicAndDirectMessagesBetweenEveryPair) {
  const int n = GetParam();
  asio::io_context io;
  std::vector<std::unique_ptr<Node>> nodes;
  ::p2p::testing::run(io, [&]() -> asio::awaitable<void> {
    std::vector<std::string> boot;
    for (int i = 0; i < n; ++i) {
      auto node = co_await launch("127.0.0." + std::to_string(40 + 10 * (n / 5) + i), boot);
      if (!node) co_return;
      EXPECT_TRUE(co_await wait_until([&] { return !node->listening().empty(); }));
      boot.push_back(dial_text(*node));
      nodes.push_back(std::move(node));
    }
    const bool joined = co_await wait_until(
        [&] {
          for (auto& a : nodes)
            for (auto& b : nodes)
              if (a != b && !(a->connected_to(b->id) && saw_subscription(*a, b->id))) return false;
          return true;
        },
        std::chrono::seconds(15));
    EXPECT_TRUE(joined) << "not every pair connected and saw the other's direct-topic subscription";
    if (!joined) co_return;

    for (auto topic : topics::kFixedTopics) {
      for (auto& from : nodes) {
        const std::string t(topic);
        const bool all = co_await publish_until(*from, t, t + "-" + from->id.to_base58(), [&] {
          for (auto& to : nodes) {
            if (to == from) continue;
            const auto got = to->gossip(t);
            if (std::none_of(got.begin(), got.end(), [&](const GossipMessage& g) { return g.source == from->id; }))
              return false;
          }
          return true;
        });
        EXPECT_TRUE(all) << t << " from " << from->id.to_base58();
      }
    }

    // Every agent also subscribes to every other agent's direct topic, as an eavesdropper would.
    for (auto& spy : nodes)
      for (auto& other : nodes)
        if (spy != other) spy->publish->send(PublishRequest{topics::direct_topic(other->id.to_base58()), {}});
    co_await sleep_ms(1500);  // let those subscription announcements go round

    std::uint64_t ticket = 0;
    for (auto& from : nodes)
      for (auto& to : nodes)
        if (from != to)
          from->publish->send(PublishRequest{topics::direct_topic(to->id.to_base58()),
                                             bytes_of("share " + from->id.to_base58() + " -> " + to->id.to_base58()),
                                             ++ticket});
    const std::size_t pairs = static_cast<std::size_t>(n * (n - 1));
    const bool delivered = co_await wait_until(
        [&] {
          std::size_t got = 0;
          for (auto& to : nodes) got += to->gossip(topics::direct_topic(to->id.to_base58())).size();
          return got >= pairs;
        },
        std::chrono::seconds(10));
    EXPECT_TRUE(delivered);
    std::set<std::uint64_t> reported;
    for (auto& from : nodes)
      for (const auto& r : results(*from)) {
        EXPECT_FALSE(r.error) << r.error.value_or("");
        reported.insert(r.ticket);
      }
    EXPECT_EQ(reported.size(), pairs);
    for (auto& to : nodes) {
      const auto mine = to->gossip(topics::direct_topic(to->id.to_base58()));
      EXPECT_EQ(mine.size(), static_cast<std::size_t>(n - 1));
      for (const auto& g : mine) {
        EXPECT_TRUE(g.source);
        if (!g.source) continue;
        const std::string text(g.data.begin(), g.data.end());
        EXPECT_EQ(text, "share " + g.source->to_base58() + " -> " + to->id.to_base58());
      }
      // Nobody else's direct topic ever reaches this node.
      for (auto& other : nodes)
        if (other != to) {
          EXPECT_TRUE(to->gossip(topics::direct_topic(other->id.to_base58())).empty());
        }
    }
  }(), std::chrono::seconds(40));
  shutdown(io, nodes);
}

INSTANTIATE_TEST_SUITE_P(Agents, P2PCommittee, ::testing::Values(2, 5));

// A direct publish to a peer that has not joined its direct topic is refused without gossip ever
// seeing it, reported under its ticket as "not subscribed", and the very same bytes go out once the
// peer is there (a refused gossip publish would have marked their id as seen for a minute).
TEST(P2PNetwork, DirectPublishWaitsForTheSubscriptionNotForTheSeenCache) {
  asio::io_context io;
  std::vector<std::unique_ptr<Node>> nodes;
  ::p2p::testing::run(io, [&]() -> asio::awaitable<void> {
    const std::vector<std::string> none;
    auto a = co_await launch(std::string("127.0.0.71"), none);
    if (!a) co_return;
    EXPECT_TRUE(co_await wait_until([&] { return !a->listening().empty(); }));
    const std::vector<std::string> boot{dial_text(*a)};
    auto ex = co_await asio::this_coro::executor;
    auto later = prepare(ex, "127.0.0.72", boot);
    if (!later) co_return;
    const ::p2p::PeerId b_id = later->network->local_peer_id();
    const std::string topic = topics::direct_topic(b_id.to_base58());
    const auto payload = bytes_of("round-2 share for b");
    a->publish->send(PublishRequest{topic, payload, 1});
    EXPECT_TRUE(co_await wait_until([&] { return !results(*a).empty(); }, std::chrono::seconds(5)));
    auto first = results(*a);
    if (first.empty()) co_return;
    EXPECT_EQ(first[0].ticket, 1u);
    EXPECT_EQ(first[0].peer, b_id);
    EXPECT_TRUE(first[0].error);
    EXPECT_FALSE(first[0].peer_subscribed);

    nodes.push_back(std::move(a));
    auto b = co_await go(std::move(*later));
    if (!b) co_return;
    nodes.push_back(std::move(b));
    Node& na = *nodes[0];
    Node& nb = *nodes[1];
    EXPECT_TRUE(co_await wait_until([&] { return saw_subscription(na, b_id); }, std::chrono::seconds(10)));
    na.publish->send(PublishRequest{topic, payload, 2});
    EXPECT_TRUE(co_await wait_until([&] { return !nb.gossip(topic).empty(); }, std::chrono::seconds(5)));
    const auto second = results(na);
    EXPECT_EQ(second.size(), 2u);
    if (second.size() != 2) co_return;
    EXPECT_EQ(second[1].ticket, 2u);
    EXPECT_FALSE(second[1].error) << second[1].error.value_or("");
    EXPECT_EQ(nb.gossip(topic).size(), 1u);
    if (nb.gossip(topic).empty()) co_return;
    EXPECT_EQ(nb.gossip(topic)[0].data, std::vector<std::uint8_t>(payload.begin(), payload.end()));
  }(), std::chrono::seconds(30));
  shutdown(io, nodes);
}

TEST(NetworkError, DisplayAndDebugForms) {
  NetworkError e{NetworkError::Kind::BehaviourError, "x"};
  EXPECT_EQ(e.display(), "Behaviour error: x");
  EXPECT_EQ(e.debug(), "BehaviourError(\"x\")");
  EXPECT_EQ((NetworkError{NetworkError::Kind::PublishFailed, "y"}.display()), "Failed to publish message: y");
  EXPECT_EQ((NetworkError{NetworkError::Kind::TransportError, "z"}.display()), "Transport error: z");
}

}  // namespace
}  // namespace tallowmar::network::p2p
