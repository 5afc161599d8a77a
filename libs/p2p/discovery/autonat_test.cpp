/*
 * Checks reachability detection from the inside out: tables drive the address predicate and the
 * confidence rule without a network, then nodes on loopback probe each other through one
 * io_context. A test dials first, because a probe asks a connected peer, then runs each awaitable
 * to its end before looking at the result. Raw protobuf requests cover refusals that a
 * well-behaved client would not provoke. The last test alone lets the periodic probes run; the
 * others set a boot delay of an hour.
 */
#include "libs/p2p/discovery/autonat.h"

#include <gtest/gtest.h>

#include "libs/base/hex.h"
#include "libs/p2p/discovery/proto/autonat.pb.h"
#include "libs/p2p/discovery/test_nodes.h"

namespace p2p::autonat {
namespace {

using discovery_testing::make_node;
using discovery_testing::Node;
using discovery_testing::wait_until;

Multiaddr ma(std::string_view s) { return Multiaddr::parse(s).value(); }

struct GlobalCase {
  std::string_view ip;
  bool global;
};
constexpr GlobalCase kGlobalCases[] = {
    {"8.8.8.8", true},        {"127.0.0.1", false},   {"10.1.2.3", false},     {"172.16.0.1", false},
    {"172.32.0.1", true},     {"192.168.1.1", false}, {"100.64.0.1", false},   {"100.128.0.1", true},
    {"169.254.1.1", false},   {"0.0.0.0", false},     {"224.0.0.251", false},  {"203.0.113.5", false},
    {"2606:4700::1111", true}, {"::1", false},        {"fe80::1", false},      {"fd00::1", false},
    {"2001:db8::1", false},   {"::ffff:10.0.0.1", false}, {"::ffff:8.8.4.4", true},
};

TEST(Autonat, GlobalAddressPredicate) {
  for (const auto& c : kGlobalCases)
    EXPECT_EQ(is_global(boost::asio::ip::make_address(std::string(c.ip))), c.global) << c.ip;
}

// Each row: the verdicts in order and the status after each (P public at A, p private, - none).
struct ConfidenceCase {
  // The strings run in step: statuses[i] is the status after verdicts[i], so both have the same
  // length.
  std::string_view verdicts, statuses, why;
};
// With a maximum of 2, "PPPppp" goes: the first P changes the status and leaves confidence at 0,
// the next two raise it to 1 and 2, two p lower it to 1 and 0, and the third p finds it at 0 and
// flips the status.
constexpr ConfidenceCase kConfidenceCases[] = {
    {"P", "P", "the first verdict at confidence zero decides"},
    {"PPPp", "PPPP", "confidence two absorbs one disagreement"},
    {"PPPpp", "PPPPP", "two disagreements only bring confidence to zero"},
    {"PPPppp", "PPPPPp", "the third flips it"},
    {"p-P", "ppP", "no verdict changes nothing"},
    {"pPp", "pPp", "at confidence zero each disagreement flips"},
};

TEST(Autonat, ConfidenceRule) {
  const auto pub = NatStatus::public_(ma("/ip4/8.8.8.8/tcp/1"));
  for (const auto& c : kConfidenceCases) {
    Confidence conf(2);
    std::string got;
    std::size_t changes = 0;
    for (char v : c.verdicts) {
      std::optional<NatStatus> verdict;
      if (v == 'P') verdict = pub;
      if (v == 'p') verdict = NatStatus::private_();
      if (conf.record(verdict)) ++changes;
      // A public status at some other address also shows as 'u', so a lost or altered address
      // fails the row.
      char now = conf.status() == pub ? 'P' : conf.status() == NatStatus::private_() ? 'p' : 'u';
      got.push_back(now);
    }
    EXPECT_EQ(got, c.statuses) << c.why;
    std::size_t flips = 0;
    // Starts at 'u' because the status starts Unknown: the first verdict counts as a change.
    // "PPPPPp" thus needs two events.
    char prev = 'u';
    for (char s : got) flips += (s != prev), prev = s;
    EXPECT_EQ(changes, flips) << c.why << ": one event per change";
  }
}

Config loopback() {
  Config c;
  c.only_global_ips = false;
  c.boot_delay = std::chrono::hours(1);  // probes are run by hand unless a test says otherwise
  return c;
}

TEST(Autonat, ServerDialsBackAtTheObservedIpAndReportsTheAddress) {
  asio::io_context io;
  Node server = make_node(io, {}, loopback()), client = make_node(io, {}, loopback());
  ASSERT_TRUE(testing::run(io, client.swarm->dial(server.addr)));
  // The dial can finish before the peer's information has arrived, and probe() without an argument
  // must choose a server known to serve the protocol.
  ASSERT_TRUE(wait_until(io, [&] { return client.swarm->peer_info(server.id()).has_value(); }));
  auto v = testing::run(io, client.autonat->probe());
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v.value(), NatStatus::public_(client.addr.without_peer_id()));
  EXPECT_EQ(v.value().debug(), "Public(" + client.addr.without_peer_id().to_string() + ")");
  // The same server is not asked again within the throttle period.
  auto again = testing::run(io, client.autonat->probe());
  // The only connected server was just asked and the default throttle is 90 seconds, so nobody is
  // left to ask.
  EXPECT_FALSE(again);
  discovery_testing::stop(server);
  discovery_testing::stop(client);
}

TEST(Autonat, UnreachableClientIsPrivate) {
  asio::io_context io;
  Node server = make_node(io, {}, loopback());
  Node client = make_node(io, {}, loopback(), /*listen=*/false);
  // It claims a port where nothing listens: the dial-back fails.
  asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
  // Port 0 made the system pick a free port. It is read before the close, while the acceptor still
  // has an endpoint.
  const auto closed_port = probe.local_endpoint().port();
  probe.close();
  client.swarm->add_external_address(ma("/ip4/127.0.0.1/tcp/" + std::to_string(closed_port)));
  ASSERT_TRUE(testing::run(io, client.swarm->dial(server.addr)));
  auto v = testing::run(io, client.autonat->probe(server.id()));
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v.value(), NatStatus::private_());
  discovery_testing::stop(server);
  discovery_testing::stop(client);
}

// Raw requests at a server: what it refuses, and why.
TEST(Autonat, ServerRefusalsAndLimits) {
  asio::io_context io;
  Config strict = loopback();
  strict.max_requests_per_peer_per_second = 2;
  strict.rate_window = std::chrono::hours(1);  // so a slow machine cannot slip out of the window
  Node server = make_node(io, {}, strict), client = make_node(io, {}, loopback());
  Config global = loopback();
  global.only_global_ips = true;
  Node picky = make_node(io, {}, global);
  ASSERT_TRUE(testing::run(io, client.swarm->dial(server.addr)));
  ASSERT_TRUE(testing::run(io, client.swarm->dial(picky.addr)));

  // Sends one DIAL over a new stream and returns the answer. `named` is the peer id written in the
  // message, which may differ from the client that really sends it.
  auto ask = [&](const PeerId& to, const PeerId& named, std::vector<Multiaddr> addrs) {
    pb::Message m;
    m.set_type(pb::Message::DIAL);
    auto* p = m.mutable_dial()->mutable_peer();
    p->set_id(named.bytes().data(), named.bytes().size());
    for (const auto& a : addrs) {
      auto b = a.to_bytes();
      p->add_addrs(b.data(), b.size());
    }
    Bytes req(m.ByteSizeLong());
    m.SerializeToArray(req.data(), static_cast<int>(req.size()));
    auto st = testing::run(io, client.swarm->open_stream(to, {std::string(kProtocol)}));
    EXPECT_TRUE(st);
    EXPECT_TRUE(testing::run(io, write_length_prefixed(*st.value(), req)));
    auto raw = testing::run(io, read_length_prefixed(*st.value(), 4096));
    EXPECT_TRUE(raw);
    pb::Message resp;
    EXPECT_TRUE(resp.ParseFromArray(raw.value().data(), static_cast<int>(raw.value().size())));
    return resp.dialresponse();
  };
  const auto own = client.addr.without_peer_id();
  auto stranger = Identity::generate().peer_id();
  EXPECT_EQ(ask(server.id(), stranger, {own}).status(), pb::Message::E_BAD_REQUEST) << "naming another peer";
  EXPECT_EQ(ask(picky.id(), client.id(), {own}).status(), pb::Message::E_DIAL_REFUSED) << "loopback requester";
  // A requester naming someone else's IP is dialled at its own: the port decides, the IP does not.
  auto port = own.tcp_host_port()->port;
  auto r = ask(server.id(), client.id(), {ma("/ip4/192.0.2.7/tcp/" + std::to_string(port))});
  EXPECT_EQ(r.status(), pb::Message::OK);
  EXPECT_EQ(Multiaddr::from_bytes(base::as_bytes(r.addr())).value(), own);
  EXPECT_EQ(ask(server.id(), client.id(), {}).status(), pb::Message::E_DIAL_REFUSED) << "nothing to dial";
  // This is the address that just worked, so the refusal comes from the limit of two per peer. The
  // successful request has to come earlier, while the allowance lasts.
  EXPECT_EQ(ask(server.id(), client.id(), {own}).status(), pb::Message::E_DIAL_REFUSED) << "third admitted request";
  for (auto* n : {&server, &client, &picky}) discovery_testing::stop(*n);
}

TEST(Autonat, PeriodicProbesReportOneStatusChange) {
  asio::io_context io;
  Config fast = loopback();
  fast.boot_delay = std::chrono::milliseconds(10);
  fast.retry_interval = std::chrono::milliseconds(10);
  // There is one server, so each retry must be free to ask it again.
  fast.throttle_server_period = std::chrono::milliseconds(0);
  Node server = make_node(io, {}, loopback()), client = make_node(io, {}, fast);
  std::vector<StatusChanged> events;
  client.autonat->on_event([&](const Event& ev) { events.push_back(std::get<StatusChanged>(ev)); });
  ASSERT_TRUE(testing::run(io, client.swarm->dial(server.addr)));
  // Confidence 2 takes three agreeing verdicts: the first turns Unknown into Public at confidence
  // 0, the next two raise it to 1 and 2. Only the first is a change, hence one event.
  ASSERT_TRUE(wait_until(io, [&] { return client.autonat->confidence() == 2; }));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].old_status, NatStatus::unknown());
  EXPECT_EQ(events[0].new_status.reachability, Reachability::Public);
  discovery_testing::stop(server);
  discovery_testing::stop(client);
}

}  // namespace
}  // namespace p2p::autonat
