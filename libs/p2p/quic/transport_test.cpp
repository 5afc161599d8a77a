// Two of our swarms over QUIC on loopback: streams, identify, ping, gossip, the certificate checks
// in a real handshake, TCP beside QUIC to one peer, and junk aimed at a listener.
#include "libs/p2p/quic/transport.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>

#include "libs/p2p/gossipsub.h"
#include "libs/p2p/test_util.h"

namespace p2p::quic {
namespace {

using p2p::testing::run;
using namespace std::chrono_literals;

asio::awaitable<void> wait_until(std::function<bool()> cond, std::chrono::seconds limit = 30s) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond() && std::chrono::steady_clock::now() < end) {
    t.expires_after(10ms);
    co_await t.async_wait(asio::use_awaitable);
  }
}

std::vector<std::string> one(std::string p) { return {std::move(p)}; }

struct Node {
  std::shared_ptr<Swarm> swarm;
  std::shared_ptr<QuicTransport> quic;
  Multiaddr addr;  // the QUIC listen address with /p2p/<id>
  std::vector<SwarmEvent> events;
  PeerId id() const { return swarm->local_peer_id(); }
};

std::unique_ptr<Node> make_node(asio::io_context& io, Config qc = {}, const std::string& ip = "127.0.0.1") {
  auto n = std::make_unique<Node>();
  n->swarm = Swarm::create(io.get_executor(), Identity::generate());
  n->quic = QuicTransport::attach(n->swarm, std::move(qc));
  n->swarm->observe([p = n.get()](const SwarmEvent& e) { p->events.push_back(e); });
  auto bound = run(io, n->swarm->listen(Multiaddr::parse("/ip4/" + ip + "/udp/0/quic-v1").value()));
  EXPECT_TRUE(bound) << (bound ? "" : bound.error());
  n->addr = bound.value().with(MultiaddrComponent{proto_code::kP2p, n->id().bytes()});
  return n;
}

constexpr std::string_view kEcho = "/test/echo/1.0.0";

void serve_echo(Swarm& s) {
  s.handle(std::string(kEcho), [](PeerId, Swarm::StreamPtr st) -> asio::awaitable<void> {
    std::array<std::uint8_t, 4096> buf{};
    for (;;) {
      auto n = co_await st->read_some(buf);
      if (!n || n.value() == 0) break;
      if (!co_await st->write(ByteView(buf.data(), n.value()))) break;
    }
    co_await st->close_write();
  });
}

TEST(Quic, StreamsIdentifyAndPing) {
  asio::io_context io;
  auto a = make_node(io);
  auto b = make_node(io);
  serve_echo(*b->swarm);
  run(io, [&]() -> asio::awaitable<void> {
    auto peer = co_await a->swarm->dial(b->addr);
    EXPECT_TRUE(peer) << (peer ? "" : peer.error());
    if (!peer) co_return;
    EXPECT_EQ(peer.value(), b->id());
    // Identify runs on a QUIC stream and announces the QUIC listen address.
    co_await wait_until([&] { return a->swarm->peer_info(b->id()) && b->swarm->peer_info(a->id()); });
    auto info = a->swarm->peer_info(b->id());
    EXPECT_TRUE(info);
    if (info) {
      EXPECT_EQ(info->listen_addrs, std::vector<Multiaddr>{b->addr.without_peer_id()});
    }
    auto rtt = co_await b->swarm->ping(a->id());
    EXPECT_TRUE(rtt) << (rtt ? "" : rtt.error());
    rtt = co_await a->swarm->ping(b->id());
    EXPECT_TRUE(rtt) << (rtt ? "" : rtt.error());

    // Several streams at once, each with more than a flow-control window of data, all echoed
    // byte for byte and ended cleanly.
    constexpr int kStreams = 8;
    constexpr std::size_t kBytes = 3 * 1024 * 1024 + 17;
    int good = 0;
    for (int i = 0; i < kStreams; ++i) {
      asio::co_spawn(io, [&, i]() -> asio::awaitable<void> {
        auto st = co_await a->swarm->open_stream(b->id(), one(std::string(kEcho)));
        if (!st) co_return;
        Bytes data(kBytes);
        for (std::size_t k = 0; k < data.size(); ++k) data[k] = static_cast<std::uint8_t>(k * 7 + i);
        asio::co_spawn(io, [st = st.value(), data]() -> asio::awaitable<void> {
          for (std::size_t off = 0; off < data.size(); off += 100000) {
            auto n = std::min<std::size_t>(100000, data.size() - off);
            if (!co_await st->write(ByteView(data.data() + off, n))) co_return;
          }
          co_await st->close_write();
        }, asio::detached);
        auto back = co_await read_to_end(*st.value(), kBytes + 1);
        if (back && back.value() == data) ++good;
      }, asio::detached);
    }
    co_await wait_until([&] { return good == kStreams; }, 60s);
    EXPECT_EQ(good, kStreams);
    a->swarm->close();
    b->swarm->close();
  }());
}

TEST(Quic, GossipBothWays) {
  asio::io_context io;
  auto a = make_node(io);
  auto b = make_node(io);
  gossipsub::Config gc;
  gc.heartbeat_interval = 100ms;
  auto ga = gossipsub::Gossipsub::create(a->swarm, gc);
  auto gb = gossipsub::Gossipsub::create(b->swarm, gc);
  auto ma = ga->messages();
  auto mb = gb->messages();
  run(io, [&]() -> asio::awaitable<void> {
    ga->subscribe("t");
    gb->subscribe("t");
    auto peer = co_await a->swarm->dial(b->addr);
    EXPECT_TRUE(peer) << (peer ? "" : peer.error());
    co_await wait_until([&] { return ga->mesh_peers("t").size() == 1 && gb->mesh_peers("t").size() == 1; });
    auto p1 = ga->publish("t", Bytes{1, 2, 3});
    EXPECT_TRUE(p1) << (p1 ? "" : p1.error());
    auto got_b = co_await mb.recv();
    EXPECT_TRUE(got_b);
    if (got_b) {
      EXPECT_EQ(got_b->data, (Bytes{1, 2, 3}));
    }
    auto p2 = gb->publish("t", Bytes{4, 5});
    EXPECT_TRUE(p2) << (p2 ? "" : p2.error());
    auto got_a = co_await ma.recv();
    EXPECT_TRUE(got_a);
    if (got_a) {
      EXPECT_EQ(got_a->data, (Bytes{4, 5}));
    }
    a->swarm->close();
    b->swarm->close();
  }());
}

TEST(Quic, HandshakeRefusesWrongPeerAndForgedCertificates) {
  asio::io_context io;
  auto b = make_node(io);
  // The extension of a certificate whose key signature was made for another certificate's key.
  Config forged;
  forged.certificate = [](const Identity& id) -> base::Result<Certificate> {
    auto donor = make_certificate(id);
    if (!donor) return std::move(donor).take_error();
    Bytes msg(kSignaturePrefix.begin(), kSignaturePrefix.end());
    auto spki = certificate_spki(donor.value().der).value();
    msg.insert(msg.end(), spki.begin(), spki.end());
    auto sig = id.sign(msg);
    return make_certificate_with_extension(encode_signed_key(id.public_key().to_protobuf(), sig), {});
  };
  auto liar = make_node(io, forged);
  auto a = make_node(io);
  run(io, [&]() -> asio::awaitable<void> {
    // Dialling b's address while expecting someone else.
    auto other = Identity::generate().peer_id();
    auto wrong = b->addr.without_peer_id().with(MultiaddrComponent{proto_code::kP2p, other.bytes()});
    auto r = co_await a->swarm->dial(wrong);
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_NE(r.error().find("remote proved to be"), std::string::npos) << r.error();
    }
    // The liar as a server: our dial refuses its certificate.
    r = co_await a->swarm->dial(liar->addr);
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_NE(r.error().find("does not verify"), std::string::npos) << r.error();
    }
    // The liar as a client: b refuses it and never counts it as a connection.
    auto from_liar = co_await liar->swarm->dial(b->addr);
    co_await wait_until([&] { return !liar->swarm->is_connected(b->id()); }, 10s);
    EXPECT_FALSE(b->swarm->is_connected(liar->id()));
    EXPECT_FALSE(liar->swarm->is_connected(b->id()));
    // b still serves honest peers.
    auto ok = co_await a->swarm->dial(b->addr);
    EXPECT_TRUE(ok) << (ok ? "" : ok.error());
    a->swarm->close();
    b->swarm->close();
    liar->swarm->close();
  }());
}

TEST(Quic, TcpAndQuicToOnePeerCountAsOnePeer) {
  asio::io_context io;
  auto a = make_node(io);
  auto b = make_node(io);
  run(io, [&]() -> asio::awaitable<void> {
    auto tcp = co_await b->swarm->listen(Multiaddr::parse("/ip4/127.0.0.1/tcp/0").value());
    EXPECT_TRUE(tcp);
    // Built outside the co_await: g++ 12 frees temporaries inside one twice.
    Multiaddr tcp_addr = tcp.value().with(MultiaddrComponent{proto_code::kP2p, b->id().bytes()});
    auto r1 = co_await a->swarm->dial(tcp_addr);
    EXPECT_TRUE(r1) << (r1 ? "" : r1.error());
    auto r2 = co_await a->swarm->dial(b->addr);
    EXPECT_TRUE(r2) << (r2 ? "" : r2.error());
    EXPECT_EQ(a->swarm->connections_to(b->id()).size(), 2u);
    // The newest connection (QUIC) carries new streams.
    auto rtt = co_await a->swarm->ping(b->id());
    EXPECT_TRUE(rtt);
    for (auto& c : a->swarm->connections_to(b->id())) a->swarm->close_connection(c.id, "test");
    co_await wait_until([&] { return !b->swarm->is_connected(a->id()); });
    EXPECT_FALSE(b->swarm->is_connected(a->id()));
    a->swarm->close();
    b->swarm->close();
  }());
  std::vector<std::size_t> established, remaining;
  for (const auto& e : a->events) {
    if (auto* c = std::get_if<ConnectionEstablished>(&e)) established.push_back(c->num_established);
    if (auto* c = std::get_if<ConnectionClosed>(&e)) remaining.push_back(c->remaining);
  }
  EXPECT_EQ(established, (std::vector<std::size_t>{1, 2}));
  EXPECT_EQ(remaining, (std::vector<std::size_t>{1, 0}));
}

TEST(Quic, MalformedPacketsAndHandshakeFloodAreDropped) {
  asio::io_context io;
  auto b = make_node(io);
  auto a = make_node(io);
  auto hp = b->addr.without_peer_id().to_string();
  auto port = static_cast<unsigned short>(std::stoi(hp.substr(hp.find("/udp/") + 5)));
  asio::ip::udp::endpoint target(asio::ip::make_address("127.0.0.1"), port);
  asio::ip::udp::socket raw(io, asio::ip::udp::v4());
  auto random_bytes = [](std::size_t n) {
    Bytes b(n);
    randombytes_buf(b.data(), b.size());
    return b;
  };
  // A long-header Initial of QUIC v1, otherwise junk, padded to the minimum client datagram size.
  auto initial = [&](std::uint32_t version, std::size_t size) {
    Bytes b = random_bytes(size);
    b[0] = 0xc0;
    b[1] = static_cast<std::uint8_t>(version >> 24);
    b[2] = static_cast<std::uint8_t>(version >> 16);
    b[3] = static_cast<std::uint8_t>(version >> 8);
    b[4] = static_cast<std::uint8_t>(version);
    b[5] = 16;  // destination connection id length
    b[22] = 8;  // source connection id length
    b[31] = 0;  // no token
    return b;
  };
  struct Case {
    std::string name;
    Bytes packet;
  };
  std::vector<Case> cases{
      {"empty", {}},
      {"one byte", {0xc0}},
      {"truncated long header", [&] {
         auto full = initial(1, 1200);
         return Bytes(full.begin(), full.begin() + 9);
       }()},
      {"bad version", initial(0x0a0a0a0a, 1200)},
      {"initial below the minimum size", initial(1, 300)},
      {"short header, unknown connection", [&] {
         auto b = random_bytes(60);
         b[0] = 0x40;
         return b;
       }()},
      {"random bytes", random_bytes(1200)},
      {"oversized", random_bytes(9000)},
  };
  auto before = b->quic->stats();
  for (const auto& c : cases) {
    boost::system::error_code ec;
    raw.send_to(asio::buffer(c.packet), target, 0, ec);
  }
  // A flood of well-formed Initials from one address: each may start a handshake, but no more
  // than one address's share are held at once, and none completes.
  for (int i = 0; i < 500; ++i) {
    boost::system::error_code ec;
    raw.send_to(asio::buffer(initial(1, 1200)), target, 0, ec);
  }
  run(io, [&]() -> asio::awaitable<void> {
    co_await wait_until([&] { return b->quic->stats().packets_dropped >= before.packets_dropped + cases.size(); }, 10s);
    auto s = b->quic->stats();
    EXPECT_GE(s.packets_dropped, before.packets_dropped + cases.size());
    EXPECT_LE(s.handshakes_in_progress, Config{}.max_pending_handshakes_per_address);
    EXPECT_LE(s.connections, Config{}.max_pending_handshakes_per_address);
    EXPECT_FALSE(b->swarm->connected_peers().size() > 0);
    // An honest peer still gets through.
    auto ok = co_await a->swarm->dial(b->addr);
    EXPECT_TRUE(ok) << (ok ? "" : ok.error());
    a->swarm->close();
    b->swarm->close();
  }());
}

// Clients that send their first flight and then fall silent (their executor is never run again)
// hold at most their address's share of the handshake slots, and only until the inbound deadline;
// an honest peer from elsewhere gets through meanwhile.
TEST(Quic, SilentHandshakesAreBoundedPerAddressAndEndAtTheInboundDeadline) {
  asio::io_context io, silent_io;
  Config qc;
  qc.inbound_handshake_timeout = 5s;  // long enough that a loaded machine still sees the slots held
  qc.handshake_timeout = std::chrono::hours(1);  // not the one that applies to an inbound handshake
  auto b = make_node(io, qc);
  auto a = make_node(io);
  auto silent = make_node(silent_io, {}, "127.0.0.2");
  const std::size_t share = qc.max_pending_handshakes_per_address;
  for (std::size_t i = 0; i <= share; ++i)
    asio::co_spawn(silent_io, [&]() -> asio::awaitable<void> { (void)co_await silent->swarm->dial(b->addr); },
                   asio::detached);
  // A dial sends its first flight as soon as its connection exists.
  const auto limit = std::chrono::steady_clock::now() + 60s;
  while (silent->quic->stats().connections < share + 1 && std::chrono::steady_clock::now() < limit)
    silent_io.run_for(10ms);
  ASSERT_EQ(silent->quic->stats().connections, share + 1);
  auto refused = [&] {
    std::size_t n = 0;
    for (const auto& e : b->events)
      if (auto* r = std::get_if<ConnectionsRefused>(&e); r && r->bound == "QUIC handshakes from one address") n += r->refused;
    return n;
  };
  run(io, [&]() -> asio::awaitable<void> {
    co_await wait_until([&] { return b->quic->stats().handshakes_in_progress == share && refused() == 1; });
    EXPECT_EQ(b->quic->stats().handshakes_in_progress, share);
    EXPECT_EQ(refused(), 1u) << "the one past the share";
    auto ok = co_await a->swarm->dial(b->addr);
    EXPECT_TRUE(ok) << (ok ? "" : ok.error());
    co_await wait_until([&] { return b->quic->stats().handshakes_in_progress == 0; }, 60s);
    EXPECT_EQ(b->quic->stats().handshakes_in_progress, 0u) << "the silent ones end at the inbound deadline";
    EXPECT_FALSE(b->swarm->is_connected(silent->id()));
    a->swarm->close();
    b->swarm->close();
  }());
  silent->swarm->close();
  silent_io.run_for(100ms);  // lets the woken dials finish before their swarm goes
}

// Sources that never answer (spoofed ones), each sending one real first flight, while an honest
// client connects and opens a stream: every unproven source gets at most one datagram back, those
// past half the handshake slots a Retry rather than a slot, and the honest client, asked for a
// Retry too, proves its address and gets through.
TEST(Quic, SpoofedSourcesGetOneDatagramEachAndAnHonestClientGetsThrough) {
  using asio::ip::udp;
  constexpr int kSources = 64;
  asio::io_context io, silent_io;
  auto b = make_node(io);
  serve_echo(*b->swarm);
  auto a = make_node(io);
  const Config defaults;
  ASSERT_EQ(defaults.unvalidated_handshakes * 2, defaults.max_pending_handshakes);

  // Genuine Initials with fresh connection ids: a client's first flights to a socket of ours.
  udp::socket capture(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  capture.non_blocking(true);
  auto silent_swarm = Swarm::create(silent_io.get_executor(), Identity::generate());
  auto silent = QuicTransport::attach(silent_swarm);
  const auto capture_addr = Multiaddr::parse("/ip4/127.0.0.1/udp/" + std::to_string(capture.local_endpoint().port()) +
                                             "/quic-v1/p2p/" + Identity::generate().peer_id().to_base58())
                                .value();
  for (int i = 0; i < kSources; ++i)
    asio::co_spawn(silent_io, [&]() -> asio::awaitable<void> { (void)co_await silent->dial(capture_addr); },
                   asio::detached);
  std::map<Bytes, Bytes> initials;  // by destination connection id: retransmissions repeat one
  std::array<std::uint8_t, 2048> buf{};
  const auto limit = std::chrono::steady_clock::now() + 60s;
  while (initials.size() < kSources && std::chrono::steady_clock::now() < limit) {
    silent_io.run_for(10ms);
    boost::system::error_code ec;
    udp::endpoint from;
    for (std::size_t n; (n = capture.receive_from(asio::buffer(buf), from, 0, ec)), !ec;)
      if (n > 6 + 20 && buf[5] <= 20)
        initials.try_emplace(Bytes(buf.begin() + 6, buf.begin() + 6 + buf[5]), Bytes(buf.begin(), buf.begin() + n));
  }
  ASSERT_EQ(initials.size(), std::size_t{kSources});

  const auto hp = b->addr.without_peer_id().to_string();
  const udp::endpoint target(asio::ip::make_address("127.0.0.1"),
                             static_cast<unsigned short>(std::stoi(hp.substr(hp.find("/udp/") + 5))));
  std::vector<std::unique_ptr<udp::socket>> spoofed;
  for (const auto& [dcid, initial] : initials) {
    auto ip = "127.0.0." + std::to_string(2 + spoofed.size());
    auto& sock = spoofed.emplace_back(std::make_unique<udp::socket>(io, udp::endpoint(asio::ip::make_address(ip), 0)));
    sock->non_blocking(true);
    sock->send_to(asio::buffer(initial), target);
  }
  std::vector<std::vector<Bytes>> answers(spoofed.size());
  auto collect = [&] {
    for (std::size_t i = 0; i < spoofed.size(); ++i) {
      boost::system::error_code ec;
      udp::endpoint from;
      for (std::size_t n; (n = spoofed[i]->receive_from(asio::buffer(buf), from, 0, ec)), !ec;)
        answers[i].emplace_back(buf.begin(), buf.begin() + n);
    }
  };
  const Bytes payload{1, 2, 3};  // outside the coroutine: g++ 12 cannot build the list inside one
  run(io, [&]() -> asio::awaitable<void> {
    co_await wait_until([&] { return b->quic->stats().retries_sent >= defaults.unvalidated_handshakes; });
    EXPECT_LE(b->quic->stats().handshakes_in_progress, defaults.unvalidated_handshakes);
    auto peer = co_await a->swarm->dial(b->addr);
    EXPECT_TRUE(peer) << (peer ? "" : peer.error());
    if (peer) {
      auto st = co_await a->swarm->open_stream(b->id(), one(std::string(kEcho)));
      EXPECT_TRUE(st) << (st ? "" : st.error());
      if (st) {
        EXPECT_TRUE(co_await st.value()->write(payload));
        co_await st.value()->close_write();
        auto back = co_await read_to_end(*st.value(), 16);
        EXPECT_TRUE(back && back.value() == payload);
      }
    }
    // Every unproven handshake has ended (at the inbound deadline), so nothing more is owed them.
    co_await wait_until([&] { return b->quic->stats().handshakes_in_progress == 0; }, 60s);
    EXPECT_EQ(b->quic->stats().handshakes_in_progress, 0u);
    collect();
    a->swarm->close();
    b->swarm->close();
  }());
  std::size_t retried = 0, answered = 0;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    EXPECT_LE(answers[i].size(), 1u) << "source " << i << " sent one Initial";
    if (answers[i].empty()) continue;
    ++answered;
    if ((answers[i][0][0] & 0xf0) == 0xf0) ++retried;  // a v1 long header of type Retry
  }
  EXPECT_EQ(answered, std::size_t{kSources});
  EXPECT_EQ(retried, kSources - defaults.unvalidated_handshakes) << "the sources past half the slots";
  EXPECT_EQ(b->quic->stats().retries_sent, retried + 1) << "and the honest client";
  silent_swarm->close();
  silent_io.run_for(100ms);
}

}  // namespace
}  // namespace p2p::quic
