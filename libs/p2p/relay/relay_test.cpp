/*
 * Runs a relay, a reserving peer and a dialling peer in one process over loopback and checks what
 * each side reports. The fixture tests drive the real server through listen and dial calls; a
 * server refusal reaches the caller as error text naming the status, which the tests match by
 * substring. The client checks swap the server for a hop handler with prepared answers, since a
 * real one would not send them. All the work happens on one io_context, so nothing moves unless
 * run or run_until is driving it.
 */
#include "libs/p2p/relay/relay.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <gtest/gtest.h>

#include "libs/base/hex.h"
#include "libs/p2p/relay/proto/circuit.pb.h"
#include "libs/p2p/relay/test_nodes.h"

namespace p2p::relay {
namespace {

using namespace std::chrono_literals;
using testing::circuit_to;
using testing::listen_via;
using testing::make_node;
using testing::Node;
using testing::run_until;
using p2p::testing::run;

// Members are destroyed in reverse order, so io, declared first, outlives the nodes and the server
// whose coroutines and timers run on it.
struct RelayFixture : ::testing::Test {
  asio::io_context io;
  std::unique_ptr<Node> relay, a, b;
  std::shared_ptr<Server> server;
  std::vector<ServerEvent> server_events;

  // Can be called again within a test once TearDown() has closed the previous nodes. The observer
  // captures the fixture and appends to server_events, so the list keeps growing until the test
  // clears it.
  void start(ServerConfig sc = {}, ClientConfig cc = {}) {
    relay = make_node(io, cc);
    a = make_node(io, cc);
    b = make_node(io, cc);
    server = Server::create(relay->swarm, sc);
    server->observe([this](const ServerEvent& e) { server_events.push_back(e); });
  }
  // Closing the swarms only starts the shutdown; the coroutines need the context to run on before
  // they can finish. A context that ran out of work stays stopped, and run_for would return at
  // once without restart().
  void TearDown() override {
    for (auto* n : {relay.get(), a.get(), b.get()})
      if (n) n->swarm->close();
    io.restart();
    io.run_for(50ms);
  }
  // Gives the first event of type T, not the latest. The pointer refers into server_events, so it
  // holds only until the vector is appended to or cleared.
  template <class T>
  const T* server_event() const {
    for (const auto& e : server_events)
      if (auto* x = std::get_if<T>(&e)) return x;
    return nullptr;
  }
  base::Result<Multiaddr> reserve_a() { return run(io, a->swarm->listen(listen_via(*relay))); }
  base::Result<PeerId> dial_a_from_b() { return run(io, b->swarm->dial(circuit_to(*relay, *a))); }
};

TEST_F(RelayFixture, ReservedPeerIsReachableThroughTheRelayAndKeepsItsReservation) {
  ServerConfig sc;
  // With the default fraction of 0.75, a 2 s reservation is due for renewal after about 1.5 s. The
  // expiry travels in whole seconds, so the remaining lifetime may be measured shorter; the 200 ms
  // floor below keeps a renewal possible before it ends.
  sc.reservation_duration = 2s;  // so that the renewal happens within the test
  ClientConfig cc;
  cc.min_renew_interval = 200ms;
  start(sc, cc);

  auto listening = reserve_a();
  ASSERT_TRUE(listening) << listening.error();
  EXPECT_EQ(listening.value(), listen_via(*relay));
  auto addrs = a->swarm->listen_addrs();
  EXPECT_NE(std::find(addrs.begin(), addrs.end(), listening.value()), addrs.end());
  EXPECT_TRUE(a->client->has_reservation(relay->id()));

  auto dialled = dial_a_from_b();
  ASSERT_TRUE(dialled) << dialled.error();
  EXPECT_EQ(dialled.value(), a->id());
  EXPECT_TRUE(b->relayed_connection_to(a->id()));
  EXPECT_FALSE(b->direct_connection_to(a->id()));
  // b's dial may return before a has finished accepting its end, so this side is waited for rather
  // than checked at once.
  ASSERT_TRUE(run_until(io, [&] { return a->relayed_connection_to(b->id()); }));
  // Whole protocols run over the circuit: Noise and Yamux inside the relayed stream.
  auto rtt = run(io, b->swarm->ping(a->id()));
  EXPECT_TRUE(rtt) << rtt.error();
  EXPECT_NE(server_event<ReservationAccepted>(), nullptr);
  EXPECT_NE(server_event<CircuitAccepted>(), nullptr);

  // Renewals are reported like the first reservation ("Relay active via …" each time).
  ASSERT_TRUE(run_until(io, [&] { return a->renewals() >= 1; }));
  EXPECT_EQ(server->reservation_count(), 1u);  // a renewal replaces, it does not add

  // Without renewals the reservation ends on time, with nothing else happening on the relay.
  a->client->stop_listening(relay->id());
  ASSERT_TRUE(run_until(io, [&] { return server->reservation_count() == 0; }));
  EXPECT_NE(server_event<ReservationEnded>(), nullptr);
}

// One way for a circuit to end. send_bytes of 0 means no traffic is generated, and reason must
// equal the text in the CircuitClosed event exactly.
struct LimitCase {
  const char* why;
  std::chrono::seconds duration;
  std::uint64_t bytes;
  std::size_t send_bytes;
  const char* reason;
};

TEST_F(RelayFixture, CircuitsEndAtTheirDataAndDurationLimits) {
  // The first case offers 256 KiB to a circuit limited to 64 KiB, four times too much, while its
  // 120 s leave the clock out of play. The second sends nothing and lasts 1 s, so only the clock
  // can end it.
  const LimitCase cases[] = {
      {"more bytes than the circuit may carry", 120s, 64 * 1024, 256 * 1024, "data limit reached"},
      {"open longer than the circuit may last", 1s, 131072, 0, "duration limit reached"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Without this the second case would find the first case's CircuitClosed and pass or fail on
    // the wrong reason.
    server_events.clear();
    ServerConfig sc;
    sc.circuit_duration = c.duration;
    sc.circuit_bytes = c.bytes;
    start(sc);
    // The read cap of 1 MiB is above the 256 KiB sent, so the reader never ends the transfer
    // before the relay does.
    a->swarm->handle("/test/sink", [](PeerId, Swarm::StreamPtr st) -> asio::awaitable<void> {
      (void)co_await read_to_end(*st, 1 << 20);
    });
    ASSERT_TRUE(reserve_a());
    ASSERT_TRUE(dial_a_from_b());
    if (c.send_bytes > 0) {
      std::vector<std::string> sink{"/test/sink"};  // outside the coroutine: g++ 12 and braced lists
      // Runs alongside the wait below. The circuit is expected to break during the writes, so a
      // failed write just ends the coroutine; the assertions look at the relay's event instead.
      asio::co_spawn(io, [&, sink]() -> asio::awaitable<void> {
        auto st = co_await b->swarm->open_stream(a->id(), sink);
        if (!st) co_return;
        Bytes chunk(16 * 1024, 0x5a);
        for (std::size_t sent = 0; sent < c.send_bytes; sent += chunk.size())
          if (!co_await st.value()->write(chunk)) co_return;
      }, asio::detached);
    }
    ASSERT_TRUE(run_until(io, [&] { return server_event<CircuitClosed>() != nullptr; }));
    EXPECT_EQ(server_event<CircuitClosed>()->reason, c.reason);
    // b asked for the circuit, so a is its destination and the sink traffic counts as
    // bytes_to_dst. The total may stop short of the limit but must not pass it.
    EXPECT_LE(server_event<CircuitClosed>()->bytes_to_dst, c.bytes);
    // Both ends see the relayed connection go.
    EXPECT_TRUE(run_until(io, [&] { return !b->relayed_connection_to(a->id()) && !a->relayed_connection_to(b->id()); }));
    EXPECT_EQ(server->circuit_count(), 0u);
    // Shuts this case's nodes down before start() replaces them. The framework calls it once more
    // after the test, which the closed nodes must tolerate.
    TearDown();
  }
}

TEST_F(RelayFixture, DialWithoutReservationIsRefused) {
  start();
  // Being connected to the relay rules out an unreachable target as the cause, leaving the absent
  // reservation.
  ASSERT_TRUE(run(io, a->swarm->dial(relay->addr)));  // connected, but no reservation
  auto r = dial_a_from_b();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("NO_RESERVATION"), std::string::npos) << r.error();
}

TEST_F(RelayFixture, ReservationLimitsAndRateLimitsRefuse) {
  ServerConfig sc;
  sc.max_reservations = 1;
  // Two tokens and an hour to the next one, so nothing refills during the test. a's listen spends
  // the first, its explicit renewal the second, and the third request finds the bucket empty. The
  // per-IP bucket keeps its default burst of 60, so sharing one address does not matter.
  sc.per_peer = RateLimit{2, std::chrono::seconds(3600)};
  start(sc);
  ASSERT_TRUE(reserve_a());
  // The one slot is taken.
  auto other = run(io, b->swarm->listen(listen_via(*relay)));
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().find("RESERVATION_REFUSED"), std::string::npos) << other.error();
  // A renewal on the same connection is no new reservation, but it spends a token.
  ASSERT_TRUE(run(io, a->client->reserve(relay->id())));
  auto third = run(io, a->client->reserve(relay->id()));
  ASSERT_FALSE(third);
  EXPECT_NE(third.error().find("RESERVATION_REFUSED"), std::string::npos) << third.error();
  auto* denied = server_event<ReservationDenied>();
  ASSERT_NE(denied, nullptr);
  // A refused renewal leaves the reservation a already holds in place.
  EXPECT_EQ(server->reservation_count(), 1u);
}

TEST_F(RelayFixture, CircuitsPerPeerAreBounded) {
  ServerConfig sc;
  sc.max_circuits_per_peer = 1;
  start(sc);
  ASSERT_TRUE(reserve_a());
  ASSERT_TRUE(dial_a_from_b());
  // The first circuit is still open and counts against b, the peer that asked for it, so the
  // second request exceeds the limit of 1.
  auto second = dial_a_from_b();
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().find("RESOURCE_LIMIT_EXCEEDED"), std::string::npos) << second.error();
  EXPECT_EQ(server->circuit_count(), 1u);
}

TEST_F(RelayFixture, ReservationEndsWithTheConnectionAndTheListenerMakesANewOne) {
  ClientConfig cc;
  cc.retry_initial = 100ms;
  start({}, cc);
  ASSERT_TRUE(reserve_a());
  ASSERT_EQ(server->reservation_count(), 1u);
  a->swarm->disconnect(relay->id());
  ASSERT_TRUE(run_until(io, [&] { return server_event<ReservationEnded>() != nullptr; }));
  // Looked up without another wait: a must have withdrawn the relayed listen address by the time
  // the relay reports the reservation's end.
  bool expired = false;
  for (const auto& e : a->swarm_events)
    if (auto* x = std::get_if<ListenAddrExpired>(&e); x && x->addr == listen_via(*relay)) expired = true;
  EXPECT_TRUE(expired);
  // The listener reconnects and reserves again by itself.
  ASSERT_TRUE(run_until(io, [&] { return a->client->has_reservation(relay->id()) && server->reservation_count() == 1; }));
  EXPECT_TRUE(dial_a_from_b());
}

TEST_F(RelayFixture, ReservedConnectionsOutliveTheIdleTimeout) {
  asio::io_context& ctx = io;
  // The nodes are built by hand here because start() has no parameter for the swarm's settings.
  SwarmConfig quick;
  quick.idle_timeout = std::chrono::seconds(1);
  relay = std::make_unique<Node>();
  relay->swarm = Swarm::create(ctx.get_executor(), Identity::generate(), quick);
  auto bound = run(io, relay->swarm->listen(Multiaddr::parse("/ip4/127.0.0.1/tcp/0").value()));
  ASSERT_TRUE(bound);
  // Port 0 lets the system pick a free port, so the address comes from the bound result. The peer
  // id is appended because a circuit address must name its relay.
  relay->addr = bound.value().with(MultiaddrComponent{proto_code::kP2p, relay->swarm->local_peer_id().bytes()});
  server = Server::create(relay->swarm);
  a = std::make_unique<Node>();
  a->swarm = Swarm::create(ctx.get_executor(), Identity::generate(), quick);
  a->client = Client::create(a->swarm);
  b = std::make_unique<Node>();
  b->swarm = Swarm::create(ctx.get_executor(), Identity::generate(), quick);
  ASSERT_TRUE(reserve_a());
  // b serves as the clock. It connects after a has reserved, so once its connection has been
  // dropped as idle, a's older one has outlasted the same timeout.
  ASSERT_TRUE(run(io, b->swarm->dial(relay->addr)));
  // Both ends hold the reserving connection open; b's idle connection to the relay goes.
  ASSERT_TRUE(run_until(io, [&] { return !b->swarm->is_connected(relay->id()); }));
  EXPECT_TRUE(a->swarm->is_connected(relay->id()));
  EXPECT_EQ(server->reservation_count(), 1u);
  EXPECT_EQ(server_event<ReservationEnded>(), nullptr);
}

TEST_F(RelayFixture, StopRequestsFromPeersWeDidNotReserveWithAreRefused) {
  start();
  // b is no relay of a's; a stop CONNECT from it must not become a connection.
  ASSERT_TRUE(run(io, b->swarm->dial(a->addr)));
  std::vector<std::string> stop{std::string(kStopProtocol)};
  // Negative results tell which step failed: -1 opening the stream, -2 writing, -3 reading, -4
  // parsing. Otherwise the result is the status in a's reply. The lambda may capture by reference
  // because the closure lives until run() returns, at the end of the full expression.
  auto status = run(io, [&]() -> asio::awaitable<int> {
    auto st = co_await b->swarm->open_stream(a->id(), stop);
    if (!st) co_return -1;
    pb::StopMessage m;
    m.set_type(pb::StopMessage::CONNECT);
    m.mutable_peer()->set_id(b->id().bytes().data(), b->id().bytes().size());
    const std::string bytes = m.SerializeAsString();
    if (!co_await write_length_prefixed(*st.value(), base::as_bytes(bytes))) co_return -2;
    auto raw = co_await read_length_prefixed(*st.value(), 4096);
    if (!raw) co_return -3;
    pb::StopMessage reply;
    if (!reply.ParseFromArray(raw->data(), static_cast<int>(raw->size()))) co_return -4;
    co_return static_cast<int>(reply.status());
  }());
  EXPECT_EQ(status, static_cast<int>(Status::kPermissionDenied));
  // Only the direct connection b dialled remains; an accepted stop request would have added a
  // relayed one.
  EXPECT_EQ(a->swarm->connections_to(b->id()).size(), 1u);
}

// A relay that answers RESERVE with whatever the case says, to check what the client accepts.
struct AnswerCase {
  const char* why;
  // Receives the fake relay's identity, needed to sign a voucher, and the id of the client that
  // asked.
  std::function<pb::HopMessage(const Identity& relay, const PeerId& client)> reply;
  const char* error;
};

// Builds an accepting answer whose parts can be made to disagree: signer may differ from the relay
// named in the voucher, and voucher_expire from the expiry in the reservation itself. With
// matching arguments the two halves are consistent.
pb::HopMessage ok_reply(const Identity& signer, const PeerId& relay, const PeerId& client, std::uint64_t expire,
                        std::uint64_t voucher_expire) {
  pb::HopMessage m;
  m.set_type(pb::HopMessage::STATUS);
  m.set_status(pb::OK);
  m.mutable_reservation()->set_expire(expire);
  pb::Voucher v;
  v.set_relay(relay.bytes().data(), relay.bytes().size());
  v.set_peer(client.bytes().data(), client.bytes().size());
  v.set_expiration(voucher_expire);
  auto env = seal_envelope(signer, kVoucherDomain, kVoucherPayloadType, base::as_bytes(v.SerializeAsString()));
  m.mutable_reservation()->set_voucher(env.data(), env.size());
  return m;
}

// Uses the system clock because the expiry is sent as Unix seconds, and a steady clock's epoch has
// no relation to that.
std::uint64_t in_an_hour() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch()).count()) + 3600;
}

TEST(RelayClient, ReservationAnswersAreChecked) {
  // Static, so the capture-less lambdas in the table can use it.
  static const Identity stranger = Identity::generate();
  // The answers are arranged so that one check should reject each. In the past-expiry case both
  // expiries are 1000, sixteen minutes or so into 1970, so they agree and only their age is wrong.
  const AnswerCase cases[] = {
      {"refused", [](const Identity&, const PeerId&) {
         pb::HopMessage m;
         m.set_type(pb::HopMessage::STATUS);
         m.set_status(pb::RESERVATION_REFUSED);
         return m;
       }, "RESERVATION_REFUSED"},
      {"OK without a reservation", [](const Identity&, const PeerId&) {
         pb::HopMessage m;
         m.set_type(pb::HopMessage::STATUS);
         m.set_status(pb::OK);
         return m;
       }, "without a reservation"},
      {"expiry in the past", [](const Identity& r, const PeerId& c) { return ok_reply(r, r.peer_id(), c, 1000, 1000); },
       "already expired"},
      {"voucher signed by someone else", [](const Identity& r, const PeerId& c) {
         return ok_reply(stranger, r.peer_id(), c, in_an_hour(), in_an_hour());
       }, "not signed by the relay"},
      {"voucher for another peer", [](const Identity& r, const PeerId&) {
         return ok_reply(r, r.peer_id(), stranger.peer_id(), in_an_hour(), in_an_hour());
       }, "names another relay, peer or expiry"},
      {"voucher with another expiry", [](const Identity& r, const PeerId& c) {
         // The 99 s gap is wide enough that the two clock readings falling in different seconds
         // cannot make the expiries equal.
         return ok_reply(r, r.peer_id(), c, in_an_hour(), in_an_hour() + 99);
       }, "names another relay, peer or expiry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    asio::io_context io;
    auto fake = make_node(io);
    auto client = make_node(io);
    // Takes the place of a Server on the hop protocol. The handler refers to c and fake by
    // reference, so the swarms are closed and the context drained before the iteration ends.
    fake->swarm->handle(std::string(kHopProtocol), [&](PeerId peer, Swarm::StreamPtr st) -> asio::awaitable<void> {
      (void)co_await read_length_prefixed(*st, 4096);
      auto reply = c.reply(fake->swarm->identity(), peer);
      const std::string bytes = reply.SerializeAsString();
      (void)co_await write_length_prefixed(*st, base::as_bytes(bytes));
      co_await st->close_write();
    });
    // reserve() works over an existing connection and does not dial by itself.
    ASSERT_TRUE(run(io, client->swarm->dial(fake->addr)));
    auto r = run(io, client->client->reserve(fake->id()));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    fake->swarm->close();
    client->swarm->close();
    io.restart();
    io.run_for(20ms);
  }
}

TEST(RelayAddr, CircuitAddressesAreTakenApart) {
  auto relay = Identity::generate().peer_id(), dst = Identity::generate().peer_id();
  auto base = "/ip4/1.2.3.4/tcp/4001/p2p/" + relay.to_base58();
  auto full = parse_circuit_addr(Multiaddr::parse(base + "/p2p-circuit/p2p/" + dst.to_base58()).value());
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->relay, relay);
  EXPECT_EQ(full->dst, dst);
  EXPECT_EQ(full->relay_addr.to_string(), base);
  // Without a destination the address is the form used for listening, so dst stays empty and
  // parsing still succeeds.
  auto listen = parse_circuit_addr(Multiaddr::parse(base + "/p2p-circuit").value());
  ASSERT_TRUE(listen);
  EXPECT_FALSE(listen->dst);
  // The first lacks the relay's peer id before /p2p-circuit, the second has no /p2p-circuit at
  // all. The check after the loop covers a component other than /p2p following it.
  const char* bad[] = {"/ip4/1.2.3.4/tcp/4001/p2p-circuit", "/ip4/1.2.3.4/tcp/4001"};
  for (auto* text : bad) EXPECT_FALSE(parse_circuit_addr(Multiaddr::parse(text).value())) << text;
  EXPECT_FALSE(parse_circuit_addr(Multiaddr::parse(base + "/p2p-circuit/tcp/5").value()));
}

}  // namespace
}  // namespace p2p::relay
