// The swarm's bounds on what others can make it hold, against real loopback sockets: handshakes
// pending per address and in all, the time a silent socket keeps its slot, established connections
// per address and in all, and the room kept for wanted peers and for our own dials. Every address of
// 127/8 is this machine, so each "client address" is a loopback address of its own. Deadlines in
// the waits are failure bounds only; what is checked is who holds a slot, never how fast.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/write.hpp>

#include "libs/p2p/noise.h"
#include "libs/p2p/swarm.h"
#include "libs/p2p/test_util.h"

// A namespace of its own: the unity build puts this file beside others with helpers of the same names.
namespace p2p::swarm_limits {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using testing::run;
using testing::wait_until;
using tcp = asio::ip::tcp;

// A swarm that reports every refusal (no report interval) and remembers what it saw.
struct Node {
  std::shared_ptr<Swarm> swarm;
  Multiaddr addr;  // its TCP listen address, with /p2p/<id>
  std::vector<ConnectionsRefused> refused;
  std::vector<ConnectionClosed> closed;
  PeerId id() const { return swarm->local_peer_id(); }
  std::size_t refusals(std::string_view bound) const {
    std::size_t n = 0;
    for (const auto& r : refused) n += r.bound == bound ? r.refused : 0;
    return n;
  }
};

SwarmConfig reporting(SwarmConfig cfg = {}) {
  cfg.refusal_report_interval = 0s;
  return cfg;
}

// Listens on `ip`; its own dials then leave from that address too.
std::unique_ptr<Node> make_node(asio::io_context& io, const std::string& ip, SwarmConfig cfg = reporting()) {
  auto n = std::make_unique<Node>();
  n->swarm = Swarm::create(io.get_executor(), Identity::generate(), cfg);
  n->swarm->observe([p = n.get()](const SwarmEvent& e) {
    if (auto* r = std::get_if<ConnectionsRefused>(&e)) p->refused.push_back(*r);
    if (auto* c = std::get_if<ConnectionClosed>(&e)) p->closed.push_back(*c);
  });
  auto bound = run(io, n->swarm->listen(Multiaddr::parse("/ip4/" + ip + "/tcp/0").value()));
  EXPECT_TRUE(bound) << (bound ? "" : bound.error());
  n->addr = bound.value().with(MultiaddrComponent{proto_code::kP2p, n->id().bytes()});
  return n;
}

unsigned short port_of(const Node& n) { return n.addr.tcp_host_port()->port; }

// A TCP connection from `source` that never says a word.
asio::awaitable<std::unique_ptr<tcp::socket>> silent_socket(std::string source, unsigned short port) {
  auto s = std::make_unique<tcp::socket>(co_await asio::this_coro::executor);
  s->open(tcp::v4());
  s->bind(tcp::endpoint(asio::ip::make_address(source), 0));
  co_await s->async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
  co_return s;
}

// Reads until the other side closes (what the listener may send first, its protocol header, is
// thrown away); false when `limit` passes first.
asio::awaitable<bool> closed_by_peer(tcp::socket& s, std::chrono::seconds limit = 60s) {
  auto read_to_end = [&]() -> asio::awaitable<void> {
    std::array<char, 256> buf{};
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
    }
  };
  asio::steady_timer deadline(co_await asio::this_coro::executor, limit);
  auto which = co_await (read_to_end() || deadline.async_wait(asio::use_awaitable));
  co_return which.index() == 0;
}

// How far a raw socket gets before it stops talking: nothing at all, half of multistream's header,
// or all of multistream (the security protocol agreed) and then nothing of the Noise handshake.
enum class Says { Nothing, HalfAHeader, Agreement };

asio::awaitable<std::unique_ptr<tcp::socket>> socket_that_says(Says says, std::string source, unsigned short port) {
  auto s = co_await silent_socket(std::move(source), port);
  Bytes out;
  auto line = [&](std::string_view text) {
    append_varint(out, text.size() + 1);
    out.insert(out.end(), text.begin(), text.end());
    out.push_back('\n');
  };
  if (says == Says::HalfAHeader) out.push_back(19);
  if (says == Says::Agreement) {
    line(multistream::kProtocolId);
    line(noise::kProtocolId);
  }
  if (!out.empty()) co_await asio::async_write(*s, asio::buffer(out), asio::use_awaitable);
  co_return s;
}

// Each step opens one socket that stops after what its row says. It is held as a pending
// handshake, refused at once by the bound its row names, or held in the place of an earlier
// step's socket, which is closed: at the full table the oldest silent socket gives way, then the
// oldest one still agreeing; only when every pending one is in its security handshake is a
// newcomer refused. The bound per address holds throughout.
TEST(SwarmLimits, PendingHandshakesAreBoundedPerAddressAndSilentOnesGiveWayInAll) {
  constexpr int kHeld = -1, kRefused = -2;
  struct Step {
    const char* what;
    const char* source;
    Says says;
    int outcome;  // kHeld, kRefused (by `refused_by`), or the step whose socket gives way
    const char* refused_by = nullptr;
  };
  const Step steps[] = {
      /*0*/ {"first from .2, in its security handshake", "127.0.0.2", Says::Agreement, kHeld},
      /*1*/ {"second from .2, silent", "127.0.0.2", Says::Nothing, kHeld},
      /*2*/ {"third from .2: its own bound", "127.0.0.2", Says::Nothing, kRefused, "pending handshakes from one address"},
      /*3*/ {".3 still agreeing", "127.0.0.3", Says::HalfAHeader, kHeld},
      /*4*/ {".4 silent: the table is full", "127.0.0.4", Says::Nothing, kHeld},
      /*5*/ {"at the full table .2 meets its own bound first: nobody gives way", "127.0.0.2", Says::Nothing, kRefused,
             "pending handshakes from one address"},
      /*6*/ {"a newcomer takes the oldest silent one's place", "127.0.0.5", Says::Nothing, 1},
      /*7*/ {"one that agrees takes the next silent one's", "127.0.0.5", Says::Agreement, 4},
      /*8*/ {"and so on, whatever the newcomer says", "127.0.0.6", Says::HalfAHeader, 6},
      /*9*/ {"no silent one left: the oldest still agreeing gives way", "127.0.0.6", Says::Nothing, 3},
      /*10*/ {"a silent one before one still agreeing, though younger", "127.0.0.7", Says::Agreement, 9},
      /*11*/ {"the last one still agreeing", "127.0.0.8", Says::Agreement, 8},
      /*12*/ {"every pending one is securing: the bound in all refuses", "127.0.0.9", Says::Nothing, kRefused,
              "pending handshakes"},
  };
  asio::io_context io;
  SwarmConfig cfg = reporting();
  cfg.max_pending_inbound_per_address = 2;
  cfg.max_pending_inbound = 4;
  cfg.inbound_handshake_timeout = std::chrono::hours(1);  // nothing here ends by a deadline
  cfg.inbound_silence_timeout = std::chrono::hours(1);
  auto s = make_node(io, "127.0.0.1", cfg);
  run(io, [&]() -> asio::awaitable<void> {
    std::vector<std::unique_ptr<tcp::socket>> sockets;
    std::map<std::size_t, Says> pending;  // step -> what it said
    std::map<std::string, std::size_t> refusals;
    auto stages = [&] {
      Swarm::PendingStages out;
      for (const auto& [i, says] : pending)
        ++(says == Says::Agreement ? out.securing : says == Says::HalfAHeader ? out.agreeing : out.silent);
      return out;
    };
    for (std::size_t i = 0; i < std::size(steps); ++i) {
      const auto& step = steps[i];
      SCOPED_TRACE(step.what);
      auto sock = co_await socket_that_says(step.says, step.source, port_of(*s));
      if (step.outcome == kRefused) {
        ++refusals[step.refused_by];
      } else {
        pending[i] = step.says;
        if (step.outcome >= 0) {
          EXPECT_EQ(pending.erase(static_cast<std::size_t>(step.outcome)), 1u) << "that step is no longer pending";
          ++refusals["pending handshakes that gave way to a newcomer"];
        }
      }
      // Wait for the table to be as the rows say: each socket is counted at the stage it reached.
      EXPECT_TRUE(co_await wait_until([&] {
        for (const auto& [bound, n] : refusals)
          if (s->refusals(bound) != n) return false;
        return s->swarm->pending_stages() == stages();
      })) << "pending: silent " << s->swarm->pending_stages().silent << ", agreeing "
          << s->swarm->pending_stages().agreeing << ", securing " << s->swarm->pending_stages().securing;
      if (step.outcome == kRefused) {
        EXPECT_TRUE(co_await closed_by_peer(*sock)) << "a refused socket is closed at once";
        EXPECT_EQ(s->refused.back().remote, step.source);
      } else if (step.outcome >= 0) {
        EXPECT_TRUE(co_await closed_by_peer(*sockets[static_cast<std::size_t>(step.outcome)]))
            << "the one that gave way is closed";
      }
      sockets.push_back(std::move(sock));
    }
    EXPECT_EQ(s->refused.back().figures, "0 of 2 from 127.0.0.9, 4 of 4 in all");
    for (const auto& r : s->refused)
      if (r.bound == "pending handshakes that gave way to a newcomer" && r.remote == "127.0.0.3") {
        EXPECT_EQ(r.figures, "4 of 4 in all; the oldest one still agreeing on a protocol, from 127.0.0.3");
      }
    // The sockets held go, and their slots with them.
    sockets.clear();
    EXPECT_TRUE(co_await wait_until([&] { return s->swarm->pending_inbound() == 0; }));
    s->swarm->close();
  }());
}

// A pending connection that has said nothing within its time (2 s by default) is closed; one that
// has spoken keeps its slot until the handshake deadline.
TEST(SwarmLimits, ASilentSocketIsClosedAfterItsSilenceWhileOneThatSpokeStays) {
  asio::io_context io;
  SwarmConfig cfg = reporting();
  cfg.inbound_handshake_timeout = std::chrono::hours(1);
  ASSERT_EQ(cfg.inbound_silence_timeout, std::chrono::seconds(2));
  auto s = make_node(io, "127.0.0.1", cfg);
  run(io, [&]() -> asio::awaitable<void> {
    // The one that speaks comes first: the silent one's time cannot end before it has been looked at.
    auto spoke = co_await socket_that_says(Says::HalfAHeader, "127.0.0.2", port_of(*s));
    EXPECT_TRUE(co_await wait_until([&] { return s->swarm->pending_stages().agreeing == 1; }));
    auto silent = co_await silent_socket("127.0.0.3", port_of(*s));
    EXPECT_TRUE(co_await closed_by_peer(*silent)) << "the listener gave up on the silent one";
    EXPECT_TRUE(co_await wait_until([&] { return s->refusals("pending handshakes silent past their time") == 1; }));
    EXPECT_EQ(s->refused.back().figures, "nothing said within 2000 ms");
    EXPECT_EQ(s->refused.back().remote, "127.0.0.3");
    EXPECT_EQ(s->swarm->pending_stages(), (Swarm::PendingStages{0, 1, 0})) << "the one that spoke is still pending";
    s->swarm->close();
  }());
}

// One address holding its share of handshakes (the default: 8) shuts nobody else out.
TEST(SwarmLimits, AnAddressHoldingItsShareOfHandshakesLeavesRoomForOthers) {
  asio::io_context io;
  SwarmConfig cfg = reporting();
  cfg.inbound_handshake_timeout = std::chrono::hours(1);
  cfg.inbound_silence_timeout = std::chrono::hours(1);
  auto s = make_node(io, "127.0.0.1", cfg);
  auto peer = make_node(io, "127.0.0.3");
  run(io, [&]() -> asio::awaitable<void> {
    std::vector<std::unique_ptr<tcp::socket>> hold;
    for (int i = 0; i < 20; ++i) hold.push_back(co_await silent_socket("127.0.0.2", port_of(*s)));
    EXPECT_TRUE(co_await wait_until([&] { return s->refusals("pending handshakes from one address") == 12; }));
    EXPECT_EQ(s->swarm->pending_inbound(), SwarmConfig{}.max_pending_inbound_per_address);
    auto dialed = co_await peer->swarm->dial(s->addr);
    EXPECT_TRUE(dialed) << (dialed ? "" : dialed.error());
    EXPECT_TRUE(co_await wait_until([&] { return s->swarm->is_connected(peer->id()); }));
    s->swarm->close();
    peer->swarm->close();
  }());
}

// A silent socket keeps its slot only for the inbound handshake deadline, not for a dial's.
TEST(SwarmLimits, ASilentSocketLosesItsSlotAtTheInboundDeadline) {
  asio::io_context io;
  SwarmConfig cfg = reporting();
  cfg.max_pending_inbound_per_address = 1;
  cfg.inbound_handshake_timeout = 1s;
  cfg.handshake_timeout = std::chrono::hours(1);
  auto s = make_node(io, "127.0.0.1", cfg);
  run(io, [&]() -> asio::awaitable<void> {
    auto first = co_await silent_socket("127.0.0.2", port_of(*s));
    EXPECT_TRUE(co_await wait_until([&] { return s->swarm->pending_inbound() == 1; }));
    EXPECT_TRUE(co_await closed_by_peer(*first)) << "the listener gave up on it";
    EXPECT_EQ(s->swarm->pending_inbound(), 0u);
    // Its slot is free again: the next socket from that address is held, not refused.
    auto second = co_await silent_socket("127.0.0.2", port_of(*s));
    EXPECT_TRUE(co_await wait_until([&] { return s->swarm->pending_inbound() == 1; }));
    EXPECT_EQ(s->refusals("pending handshakes from one address"), 0u);
    s->swarm->close();
  }());
}

// Established inbound connections: a stranger past its address's share or past the bound in all
// is refused; a wanted peer is not, and at a full table a stranger's connection gives way to it.
TEST(SwarmLimits, InboundBoundsRefuseStrangersAndMakeRoomForWantedPeers) {
  asio::io_context io;
  SwarmConfig cfg = reporting();
  cfg.max_inbound_connections = 3;
  cfg.max_inbound_connections_per_address = 2;
  auto s = make_node(io, "127.0.0.1", cfg);
  auto a1 = make_node(io, "127.0.0.2"), a2 = make_node(io, "127.0.0.2"), a3 = make_node(io, "127.0.0.2");
  auto b1 = make_node(io, "127.0.0.3"), b2 = make_node(io, "127.0.0.3");
  auto wanted_here = make_node(io, "127.0.0.2"), wanted_later = make_node(io, "127.0.0.4");
  s->swarm->set_wanted_peers({wanted_here->id(), wanted_later->id()});
  struct Step {
    const char* what;
    Node* from;
    bool admitted;
    const char* refused_by = nullptr;
  };
  const Step steps[] = {
      {"first from .2", a1.get(), true},
      {"second from .2", a2.get(), true},
      {"third from .2: its address's share", a3.get(), false, "inbound connections from one address"},
      {"a wanted peer from .2 is not held to that share", wanted_here.get(), true},
      {"a stranger from .3 past the bound in all", b1.get(), false, "inbound connections"},
  };
  run(io, [&]() -> asio::awaitable<void> {
    const std::string per_address = "inbound connections from one address", in_all = "inbound connections";
    std::map<std::string, std::size_t> refusals;
    for (const auto& step : steps) {
      SCOPED_TRACE(step.what);
      (void)co_await step.from->swarm->dial(s->addr);  // the dialler may see its side up before it is refused
      if (step.refused_by) ++refusals[step.refused_by];
      EXPECT_TRUE(co_await wait_until([&] {
        return s->swarm->is_connected(step.from->id()) == step.admitted &&
               s->refusals(per_address) == refusals[per_address] && s->refusals(in_all) == refusals[in_all];
      }));
      if (!step.admitted) {
        EXPECT_TRUE(co_await wait_until([&] { return !step.from->swarm->is_connected(s->id()); }));
      }
    }
    // The table is full (two strangers and a wanted peer); one more wanted peer gets in, and one of
    // the strangers, from the address that holds the most, gives way.
    EXPECT_TRUE(co_await wanted_later->swarm->dial(s->addr));
    EXPECT_TRUE(co_await wait_until([&] {
      return s->swarm->is_connected(wanted_later->id()) &&
             s->swarm->is_connected(a1->id()) + s->swarm->is_connected(a2->id()) == 1;
    }));
    EXPECT_TRUE(s->swarm->is_connected(wanted_here->id()));
    EXPECT_EQ(s->swarm->connected_peers().size(), 3u);
    EXPECT_FALSE(s->closed.empty());
    if (!s->closed.empty()) {
      EXPECT_NE(s->closed.back().reason.find("gave way to " + wanted_later->id().to_base58()), std::string::npos)
          << s->closed.back().reason;
    }
    // The newcomer that is no wanted peer is still refused.
    (void)co_await b2->swarm->dial(s->addr);
    EXPECT_TRUE(co_await wait_until([&] { return s->refusals("inbound connections") == 2; }));
    EXPECT_FALSE(s->swarm->is_connected(b2->id()));
    for (auto* n : {s.get(), a1.get(), a2.get(), a3.get(), b1.get(), b2.get(), wanted_here.get(), wanted_later.get()})
      n->swarm->close();
  }());
}

// Strangers filling the inbound table do not refuse our own dials; our dials have a bound of their
// own, which a wanted peer's dial is not refused by.
TEST(SwarmLimits, OwnDialsAreBoundedApartFromInboundStrangers) {
  asio::io_context io;
  SwarmConfig cfg = reporting();
  cfg.max_inbound_connections = 1;
  cfg.max_outbound_connections = 1;
  auto s = make_node(io, "127.0.0.1", cfg);
  auto stranger = make_node(io, "127.0.0.2"), late_stranger = make_node(io, "127.0.0.3");
  auto y1 = make_node(io, "127.0.0.4"), y2 = make_node(io, "127.0.0.5"), wanted = make_node(io, "127.0.0.6");
  s->swarm->set_wanted_peers({wanted->id()});
  run(io, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await stranger->swarm->dial(s->addr));
    EXPECT_TRUE(co_await wait_until([&] { return s->swarm->is_connected(stranger->id()); }));
    (void)co_await late_stranger->swarm->dial(s->addr);
    EXPECT_TRUE(co_await wait_until([&] { return s->refusals("inbound connections") == 1; })) << "inbound is full";

    auto out = co_await s->swarm->dial(y1->addr);
    EXPECT_TRUE(out) << "an inbound table full of strangers does not refuse our dial: " << (out ? "" : out.error());
    auto over = co_await s->swarm->dial(y2->addr);
    EXPECT_FALSE(over);
    if (!over) {
      EXPECT_NE(over.error().find("connection limit reached (1 of 1 outbound connections held)"), std::string::npos)
          << over.error();
    }
    auto mine = co_await s->swarm->dial(wanted->addr);
    EXPECT_TRUE(mine) << (mine ? "" : mine.error());
    EXPECT_TRUE(co_await wait_until([&] { return !s->swarm->is_connected(y1->id()); })) << "our stranger gave way";
    EXPECT_TRUE(s->swarm->is_connected(stranger->id())) << "an inbound holder is not touched by an outbound need";
    for (auto* n : {s.get(), stranger.get(), late_stranger.get(), y1.get(), y2.get(), wanted.get()}) n->swarm->close();
  }());
}

// A connection to `port` that we drive by hand: its streams say only what the test writes.
asio::awaitable<std::shared_ptr<yamux::Session>> raw_connection(unsigned short port, const Identity& identity) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket sock(ex);
  co_await sock.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
  auto raw = std::make_unique<TcpStream>(std::move(sock));
  const std::vector<std::string> sec{std::string(noise::kProtocolId)}, mux{std::string(yamux::kProtocolId)};
  auto agreed = co_await multistream::select_outbound(*raw, sec);
  EXPECT_TRUE(agreed);
  auto secured = co_await noise::secure_outbound(std::move(raw), identity, std::nullopt);
  EXPECT_TRUE(secured);
  agreed = co_await multistream::select_outbound(*secured.value(), mux);
  EXPECT_TRUE(agreed);
  co_return yamux::Session::start(ex, std::move(secured).value(), true, yamux::Config{});
}

// True once the other side has reset the stream (or the `limit` passed: false).
asio::awaitable<bool> reset_by_peer(ByteStream& st, std::chrono::seconds limit = 60s) {
  auto read_to_end = [&]() -> asio::awaitable<void> {
    std::array<std::uint8_t, 256> buf{};
    for (;;) {
      auto n = co_await st.read_some(buf);
      if (!n || n.value() == 0) co_return;
    }
  };
  asio::steady_timer deadline(co_await asio::this_coro::executor, limit);
  auto which = co_await (read_to_end() || deadline.async_wait(asio::use_awaitable));
  co_return which.index() == 0;
}

// Streams still agreeing on their protocol: a connection holds a bounded number of them, the one
// past the bound is reset at once, and a stream that leaves frees its place.
TEST(SwarmLimits, InboundStreamsInNegotiationAreBoundedPerConnection) {
  asio::io_context io;
  SwarmConfig cfg = reporting();
  cfg.max_inbound_streams_per_protocol_negotiation = 2;
  cfg.inbound_negotiation_timeout = std::chrono::hours(1);  // nothing here ends by the deadline
  auto s = make_node(io, "127.0.0.1", cfg);
  const std::string bound = "inbound streams in protocol negotiation on one connection";
  struct Step {
    const char* what;
    bool refused;
  };
  const Step steps[] = {{"first silent stream", false}, {"second", false}, {"third: past the bound", true},
                        {"fourth: still past it", true}};
  const Bytes half_header{19};
  const Identity client = Identity::generate();
  run(io, [&]() -> asio::awaitable<void> {
    auto conn = co_await raw_connection(port_of(*s), client);
    std::vector<std::shared_ptr<yamux::Stream>> held;
    std::size_t refusals = 0;
    for (const auto& step : steps) {
      SCOPED_TRACE(step.what);
      auto st = co_await conn->open();
      EXPECT_TRUE(st);
      if (!st) co_return;
      // Half a header: the stream is still agreeing on its protocol.
      EXPECT_TRUE(co_await st.value()->write(half_header));
      if (step.refused) {
        ++refusals;
        EXPECT_TRUE(co_await reset_by_peer(*st.value()));
      }
      EXPECT_TRUE(co_await wait_until([&] { return s->refusals(bound) == refusals; }));
      held.push_back(st.value());
    }
    EXPECT_EQ(s->refused.back().figures, "2 of 2 held by " + client.peer_id().to_base58());
    // The first stream goes: its place is free for a stream that agrees on a protocol.
    held.front()->reset();
    base::Result<std::string> agreed = base::Error{"not tried"};
    const std::vector<std::string> ping{std::string(kPingProtocol)};
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (int tries = 0; tries < 500 && !agreed; ++tries) {  // until the listener has seen the reset
      auto st = co_await conn->open();
      EXPECT_TRUE(st);
      if (!st) co_return;
      agreed = co_await multistream::select_outbound(*st.value(), ping);
      pause.expires_after(20ms);
      if (!agreed) co_await pause.async_wait(asio::use_awaitable);
    }
    EXPECT_TRUE(agreed) << agreed.error();
    conn->close();
    s->swarm->close();
  }());
}

// A stream that never agrees on a protocol is reset when its time is up, and says so.
TEST(SwarmLimits, AnInboundStreamThatNeverAgreesIsResetAtItsDeadline) {
  asio::io_context io;
  SwarmConfig cfg = reporting();
  cfg.inbound_negotiation_timeout = std::chrono::milliseconds(200);
  auto s = make_node(io, "127.0.0.1", cfg);
  struct Case {
    const char* what;
    Bytes sent;
  };
  const Case cases[] = {
      {"nothing but the stream's opening", {}},
      {"half a header", {19}},
      {"the header and half a proposal", {}},
  };
  const Identity client = Identity::generate();
  run(io, [&]() -> asio::awaitable<void> {
    auto conn = co_await raw_connection(port_of(*s), client);
    std::size_t n = 0;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      auto st = co_await conn->open();
      EXPECT_TRUE(st);
      if (!st) co_return;
      Bytes sent = c.sent;
      if (&c == &cases[2]) {
        append_varint(sent, multistream::kProtocolId.size() + 1);
        sent.insert(sent.end(), multistream::kProtocolId.begin(), multistream::kProtocolId.end());
        sent.push_back('\n');
        sent.push_back(10);
      }
      if (!sent.empty()) {
        EXPECT_TRUE(co_await st.value()->write(sent));
      }
      EXPECT_TRUE(co_await reset_by_peer(*st.value()));
      ++n;
      EXPECT_TRUE(co_await wait_until([&] { return s->refusals("inbound streams past their time to agree on a protocol") == n; }));
    }
    EXPECT_EQ(s->refused.back().figures, "none agreed within 200 ms");
    EXPECT_TRUE(s->swarm->connections_to(client.peer_id()).size() == 1) << "the connection stays";
    conn->close();
    s->swarm->close();
  }());
}

}  // namespace
}  // namespace p2p::swarm_limits
