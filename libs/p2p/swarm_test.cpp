// Two of our swarms on loopback: dial, identify both ways, ping, connection events and limits.
#include <gtest/gtest.h>

#include "libs/p2p/swarm.h"
#include "libs/p2p/test_util.h"

namespace p2p {
namespace {

using testing::run;

using testing::wait_until;

// a dials b once with b's peer id and once without, then b drops the peer. The coroutine uses
// EXPECT and a manual co_return because the ASSERT macros contain a plain return, which a
// coroutine does not allow.
TEST(Swarm, DialIdentifyPingAndEvents) {
  asio::io_context io;
  SwarmConfig cfg;
  cfg.protocol_version = "/tallowmar/1.0.0";
  auto a = Swarm::create(io.get_executor(), Identity::generate(), cfg);
  auto b = Swarm::create(io.get_executor(), Identity::generate(), cfg);
  std::vector<SwarmEvent> a_events;
  a->observe([&](const SwarmEvent& e) { a_events.push_back(e); });
  std::size_t b_connections = 0;
  b->observe([&](const SwarmEvent& e) {
    if (auto* c = std::get_if<ConnectionEstablished>(&e)) b_connections = c->num_established;
  });
  run(io, [&]() -> asio::awaitable<void> {
    // Port 0 lets the system pick a free port; listen returns the address really bound, which is
    // why lb is dialled and not the parsed address.
    auto la = co_await a->listen(Multiaddr::parse("/ip4/127.0.0.1/tcp/0").value());
    auto lb = co_await b->listen(Multiaddr::parse("/ip4/127.0.0.1/tcp/0").value());
    EXPECT_TRUE(la && lb);
    // The /p2p part names the peer expected at this address, so dial has an identity to check the
    // connection against.
    auto target = lb.value().with(MultiaddrComponent{proto_code::kP2p, b->local_peer_id().bytes()});
    auto peer = co_await a->dial(target);
    EXPECT_TRUE(peer) << (peer ? "" : peer.error());
    if (!peer) co_return;
    EXPECT_EQ(peer.value(), b->local_peer_id());
    // Each side learns about the other in its own time, so a finished dial does not yet mean that
    // both have peer_info.
    co_await wait_until([&] { return a->peer_info(b->local_peer_id()) && b->peer_info(a->local_peer_id()); });
    auto info = a->peer_info(b->local_peer_id());
    EXPECT_TRUE(info);
    if (info) {
      EXPECT_EQ(info->protocol_version, std::string("/tallowmar/1.0.0"));
      EXPECT_EQ(info->listen_addrs, std::vector<Multiaddr>{lb.value()});
      EXPECT_NE(std::find(info->protocols.begin(), info->protocols.end(), std::string(kPingProtocol)),
                info->protocols.end());
    }
    // b pings although a dialled, so the listening side has to be able to reach the peer over the
    // connection as well.
    auto rtt = co_await b->ping(a->local_peer_id());
    EXPECT_TRUE(rtt) << (rtt ? "" : rtt.error());
    // A second connection to the same peer is counted, not announced as a new peer.
    auto again = co_await a->dial(lb.value());
    EXPECT_TRUE(again);
    // The dialler can be done before the listener has registered its side of the connection.
    EXPECT_TRUE(co_await wait_until([&] { return b_connections == 2; }));
    // One call for the peer has to end both connections: a_events is checked below for two
    // closings.
    b->disconnect(a->local_peer_id());
    co_await wait_until([&] { return !a->is_connected(b->local_peer_id()); });
    EXPECT_FALSE(a->is_connected(b->local_peer_id()));
    a->close();
    b->close();
  }());
  // Read only after run has returned. The two dials must give num_established 1 and then 2, and
  // the two closings must end with remaining 0.
  std::vector<std::size_t> established, remaining;
  for (const auto& e : a_events) {
    if (auto* c = std::get_if<ConnectionEstablished>(&e)) established.push_back(c->num_established);
    if (auto* c = std::get_if<ConnectionClosed>(&e)) remaining.push_back(c->remaining);
  }
  EXPECT_EQ(established, (std::vector<std::size_t>{1, 2}));
  // ASSERT, because back() on an empty vector is undefined; this is outside the coroutine, so its
  // plain return is allowed.
  ASSERT_EQ(remaining.size(), 2u);
  EXPECT_EQ(remaining.back(), 0u);
}

TEST(Swarm, DialingTheWrongPeerIdFails) {
  asio::io_context io;
  auto a = Swarm::create(io.get_executor(), Identity::generate());
  auto b = Swarm::create(io.get_executor(), Identity::generate());
  auto stranger = Identity::generate();
  run(io, [&]() -> asio::awaitable<void> {
    auto lb = (co_await b->listen(Multiaddr::parse("/ip4/127.0.0.1/tcp/0").value())).value();
    // The address leads to b but carries the id of a third identity, so b can be reached and it is
    // the identity that does not match.
    auto wrong = lb.with(MultiaddrComponent{proto_code::kP2p, stranger.peer_id().bytes()});
    auto r = co_await a->dial(wrong);
    EXPECT_FALSE(r);
    // Asked under b's real id: the failed dial must not leave a connection registered there
    // either.
    EXPECT_FALSE(a->is_connected(b->local_peer_id()));
    a->close();
    b->close();
  }());
}

TEST(Swarm, IdleConnectionIsClosed) {
  asio::io_context io;
  SwarmConfig cfg;
  // One second keeps the wait far below the 60 seconds wait_until allows. Both swarms have the
  // same timeout, so the test shows that the connection goes, not which side closed it.
  cfg.idle_timeout = std::chrono::seconds(1);
  auto a = Swarm::create(io.get_executor(), Identity::generate(), cfg);
  auto b = Swarm::create(io.get_executor(), Identity::generate(), cfg);
  run(io, [&]() -> asio::awaitable<void> {
    auto lb = (co_await b->listen(Multiaddr::parse("/ip4/127.0.0.1/tcp/0").value())).value();
    // This check carries weight: had the dial failed, a would not be connected, and the wait and
    // the check below would pass at once.
    EXPECT_TRUE(co_await a->dial(lb));
    co_await wait_until([&] { return !a->is_connected(b->local_peer_id()); });
    EXPECT_FALSE(a->is_connected(b->local_peer_id()));
    a->close();
    b->close();
  }());
}

}  // namespace
}  // namespace p2p

namespace p2p {
namespace {

TEST(Swarm, OwnerEventChannelSeesListenAndConnection) {
  asio::io_context io;
  auto a = Swarm::create(io.get_executor(), Identity::generate());
  auto b = Swarm::create(io.get_executor(), Identity::generate());
  // Taken before listen, so that the first event is not missed. recv is first called after the
  // listen and the dial, so the channel must hold earlier events, in order, until they are read.
  auto rx = a->events();
  run(io, [&]() -> asio::awaitable<void> {
    (void)co_await a->listen(Multiaddr::parse("/ip4/127.0.0.1/tcp/0").value());
    auto lb = (co_await b->listen(Multiaddr::parse("/ip4/127.0.0.1/tcp/0").value())).value();
    EXPECT_TRUE(co_await a->dial(lb));
    auto first = co_await rx.recv();
    EXPECT_TRUE(first && std::holds_alternative<NewListenAddr>(*first));
    auto second = co_await rx.recv();
    EXPECT_TRUE(second && std::holds_alternative<ConnectionEstablished>(*second));
    // std::get throws on another alternative, and the EXPECT above does not stop the test.
    if (second && std::holds_alternative<ConnectionEstablished>(*second)) {
      EXPECT_EQ(std::get<ConnectionEstablished>(*second).peer, b->local_peer_id());
    }
    a->close();
    b->close();
  }());
}

// Peers learn of protocol and address changes by identify push, without asking again.
TEST(Swarm, IdentifyPushFollowsProtocolAndAddressChanges) {
  asio::io_context io;
  auto a = Swarm::create(io.get_executor(), Identity::generate());
  auto b = Swarm::create(io.get_executor(), Identity::generate());
  auto has = [](const std::vector<std::string>& v, const char* p) { return std::find(v.begin(), v.end(), p) != v.end(); };
  // Only announced, never dialled; it lies in a range reserved for documentation.
  auto extra = Multiaddr::parse("/ip4/198.51.100.7/tcp/4001").value();
  run(io, [&]() -> asio::awaitable<void> {
    auto lb = co_await b->listen(Multiaddr::parse("/ip4/127.0.0.1/tcp/0").value());
    EXPECT_TRUE(lb);
    if (!lb) co_return;
    auto peer = co_await a->dial(lb.value());
    EXPECT_TRUE(peer);
    // The first identify has to be in before anything changes; otherwise the new protocol could
    // arrive with it and no push would be tested.
    co_await wait_until([&] { return a->peer_info(b->local_peer_id()).has_value(); });
    // The handler is never called here; registering the name is what must reach a.
    b->handle("/test/new/1.0.0", [](PeerId, Swarm::StreamPtr) -> asio::awaitable<void> { co_return; });
    co_await wait_until([&] {
      auto i = a->peer_info(b->local_peer_id());
      return i && has(i->protocols, "/test/new/1.0.0");
    });
    EXPECT_TRUE(has(a->peer_info(b->local_peer_id())->protocols, "/test/new/1.0.0"));
    b->add_listen_addr(extra);
    co_await wait_until([&] {
      auto i = a->peer_info(b->local_peer_id());
      return i && std::find(i->listen_addrs.begin(), i->listen_addrs.end(), extra) != i->listen_addrs.end();
    });
    auto info = a->peer_info(b->local_peer_id());
    EXPECT_NE(std::find(info->listen_addrs.begin(), info->listen_addrs.end(), extra), info->listen_addrs.end());
    auto mapped = Multiaddr::parse("/ip4/203.0.113.9/tcp/4001").value();
    b->add_external_address(mapped);
    co_await wait_until([&] {
      auto i = a->peer_info(b->local_peer_id());
      return std::find(i->listen_addrs.begin(), i->listen_addrs.end(), mapped) != i->listen_addrs.end();
    });
    info = a->peer_info(b->local_peer_id());
    EXPECT_NE(std::find(info->listen_addrs.begin(), info->listen_addrs.end(), mapped), info->listen_addrs.end());
    // Removal has to travel too: the condition is now == end(), so a peer that only ever added to
    // its list would fail.
    b->remove_external_address(mapped);
    co_await wait_until([&] {
      auto i = a->peer_info(b->local_peer_id());
      return std::find(i->listen_addrs.begin(), i->listen_addrs.end(), mapped) == i->listen_addrs.end();
    });
    info = a->peer_info(b->local_peer_id());
    EXPECT_EQ(std::find(info->listen_addrs.begin(), info->listen_addrs.end(), mapped), info->listen_addrs.end());
    b->remove_handler("/test/new/1.0.0");
    co_await wait_until([&] { return !has(a->peer_info(b->local_peer_id())->protocols, "/test/new/1.0.0"); });
    EXPECT_FALSE(has(a->peer_info(b->local_peer_id())->protocols, "/test/new/1.0.0"));
    a->close();
    b->close();
  }());
}

// The agent registers "/ip4/<public ip>/tcp/<port>" before it listens; with port 0 the address
// must go out with the port the listener got, never as /tcp/0 (mDNS, identify and AutoNAT all
// announce listen_addrs()).
TEST(Swarm, ExternalAddressWithPortZeroTakesTheBoundPorts) {
  asio::io_context io;
  auto a = Swarm::create(io.get_executor(), Identity::generate());
  a->add_external_address(Multiaddr::parse("/ip4/198.51.100.7/tcp/0").value());
  a->add_external_address(Multiaddr::parse("/ip6/2001:db8::7/tcp/0").value());  // no IPv6 listener
  a->add_external_address(Multiaddr::parse("/ip4/203.0.113.9/tcp/4001").value());  // kept as it is
  EXPECT_EQ(a->listen_addrs(), std::vector<Multiaddr>{Multiaddr::parse("/ip4/203.0.113.9/tcp/4001").value()})
      << "nothing is bound yet: the port-0 addresses stand for nothing";
  run(io, [&]() -> asio::awaitable<void> {
    auto l1 = co_await a->listen(Multiaddr::parse("/ip4/127.0.0.1/tcp/0").value());
    auto l2 = co_await a->listen(Multiaddr::parse("/ip4/127.0.0.1/tcp/0").value());
    EXPECT_TRUE(l1 && l2);
    if (!l1 || !l2) co_return;
    // The order counts, as whole vectors are compared: listeners first, then external addresses as
    // they were added. With bound ports 40001 and 40002 that makes five entries: two loopback, the
    // first external address once with each port, and the fixed one with 4001. The IPv6 one is
    // left out.
    std::vector<std::string> want{l1.value().to_string(), l2.value().to_string()};
    for (const auto& l : {l1.value(), l2.value()})
      want.push_back("/ip4/198.51.100.7/tcp/" + std::to_string(l.tcp_host_port()->port));
    want.push_back("/ip4/203.0.113.9/tcp/4001");
    std::vector<std::string> got;
    for (const auto& m : a->listen_addrs()) got.push_back(m.to_string());
    EXPECT_EQ(got, want);
    a->close();
  }());
}

}  // namespace
}  // namespace p2p
