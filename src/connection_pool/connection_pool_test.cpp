#include "src/connection_pool/connection_pool.h"

#include <gtest/gtest.h>
#include <algorithm>

#include "libs/base/test_log.h"

namespace {

using namespace tallowmar::connection_pool;
using namespace std::chrono_literals;

// A deterministic, valid peer id per number.
std::string peer(std::uint32_t n) {
  std::array<std::uint8_t, 32> raw{};
  for (int i = 0; i < 4; ++i) raw[i] = static_cast<std::uint8_t>(n >> (8 * i));
  raw[31] = 0x5a;
  return p2p::PeerId::from_public_key(p2p::PublicKey{raw}).to_base58();
}
p2p::PeerId id_of(const std::string& text) { return p2p::PeerId::parse(text).value(); }

const Instant t0 = Instant{} + 1000h;

TEST(ConnectionPool, LeavesItselfOutAndQueuesADialPerUnconnectedMember) {
  const std::string self = peer(0);
  ConnectionPool pool(id_of(self), t0);
  pool.add_committee("w1", {peer(1), self, peer(2)}, t0);
  EXPECT_EQ(pool.committees().at("w1"), (std::vector<std::string>{peer(1), peer(2)}));
  EXPECT_EQ(pool.priority_peers().size(), 2u);
  EXPECT_FALSE(pool.priority_peers().contains(self));
  EXPECT_EQ(pool.take_pending_dials(), (std::vector<DialRequest>{{peer(1), std::nullopt}, {peer(2), std::nullopt}}));
  EXPECT_TRUE(pool.pending_dials().empty());

  // Registering the wallet again replaces its list and queues one more request per member.
  pool.add_committee("w1", {peer(2)}, t0);
  EXPECT_EQ(pool.committees().at("w1"), std::vector<std::string>{peer(2)});
  EXPECT_EQ(pool.take_pending_dials(), (std::vector<DialRequest>{{peer(2), std::nullopt}}));
  EXPECT_EQ(pool.priority_peers().size(), 2u);  // peers are never dropped by a smaller committee
  EXPECT_EQ(pool.priority_peers().at(peer(2)).wallets, std::set<std::string>{"w1"});
}

TEST(ConnectionPool, MemberThatIsNotAPeerIdStillBecomesAPriorityPeer) {
  base::testing::LogCapture log("connection_pool");
  ConnectionPool pool(id_of(peer(0)), t0);
  pool.add_committee("w1", {"not-a-peer-id"}, t0);
  EXPECT_FALSE(log.starting_with("warning Connection pool: invalid peer ID: not-a-peer-id").empty()) << log.dump();
  EXPECT_FALSE(log.starting_with("info Connection pool: added 1 committee members for wallet w1 "
                                 "(1 total priority peers)").empty())
      << log.dump();
  ASSERT_TRUE(pool.priority_peers().contains("not-a-peer-id"));
  EXPECT_FALSE(pool.priority_peers().at("not-a-peer-id").peer_id.bytes().empty());
  EXPECT_EQ(pool.take_pending_dials().size(), 1u);
  EXPECT_EQ(pool.tick(t0 + 30s).size(), 1u);
}

TEST(ConnectionPool, HealthCheckCadenceAndLifetimeAttemptCap) {
  base::testing::LogCapture log("connection_pool");
  ConnectionPool pool(id_of(peer(0)), t0);
  pool.add_committee("w1", {peer(1)}, t0);
  EXPECT_TRUE(pool.tick(t0 + 29s).empty());  // within 30 s of creation

  std::vector<std::uint32_t> attempts;
  for (int check = 1; check <= 6; ++check) {
    const Instant now = t0 + check * 30s;
    auto requests = pool.tick(now);
    const bool has_peer1 = std::any_of(requests.begin(), requests.end(),
                                       [](const DialRequest& r) { return r.peer_id == peer(1); });
    if (has_peer1) attempts.push_back(pool.priority_peers().at(peer(1)).attempts);
    // A second check inside the interval returns nothing, even for a peer added meanwhile.
    pool.add_committee("w" + std::to_string(check + 1), {peer(100 + check)}, now);
    EXPECT_TRUE(pool.tick(now + 29s).empty()) << "check " << check;
  }
  EXPECT_EQ(attempts, (std::vector<std::uint32_t>{1, 2, 3, 4, 5}));  // none at the sixth
  EXPECT_FALSE(log.starting_with("debug Connection pool: scheduling redial for priority peer " + peer(1) +
                                 " (attempt 5)").empty())
      << log.dump();
  EXPECT_FALSE(log.starting_with("info Connection pool: health check — redialing ").empty()) << log.dump();
}

TEST(ConnectionPool, NoRedialWithinTenSecondsOfTheLast) {
  ConnectionPool pool(id_of(peer(0)), t0);
  pool.check_interval = 5s;  // checks more often than the redial gap
  pool.add_committee("w1", {peer(1)}, t0);
  EXPECT_EQ(pool.tick(t0 + 5s).size(), 1u);
  EXPECT_TRUE(pool.tick(t0 + 10s).empty());  // 5 s after the dial
  EXPECT_EQ(pool.tick(t0 + 15s).size(), 1u);  // exactly 10 s after it
}

TEST(ConnectionPool, The501stPeerEvictsTheLowestScore) {
  ConnectionPool pool(id_of(peer(0)), t0);
  std::vector<std::string> big;
  for (std::uint32_t i = 1; i <= 500; ++i) big.push_back(peer(i));
  pool.add_committee("big", big, t0);
  ASSERT_EQ(pool.priority_peers().size(), 500u);

  // Two minutes on: the old peers have lost their freshness bonus, the newcomer has it, and one old
  // peer is in a second wallet. Among the equal lowest scores the map's order picks the victim.
  const Instant later = t0 + 120s;
  const std::string doubled = peer(7);
  const std::string newcomer = peer(9999);
  std::string victim;
  for (const auto& [text, p] : pool.priority_peers()) {
    if (text != doubled) {
      victim = text;
      break;
    }
  }
  pool.add_committee("second", {newcomer, doubled}, later);
  EXPECT_EQ(pool.priority_peers().size(), 500u);
  EXPECT_FALSE(pool.priority_peers().contains(victim));
  EXPECT_TRUE(pool.priority_peers().contains(newcomer));
  EXPECT_TRUE(pool.priority_peers().contains(doubled));
}

TEST(ConnectionPool, ConnectedPeersAreNotDialled) {
  ConnectionPool pool(id_of(peer(0)), t0);
  pool.add_committee("w1", {peer(1), peer(2)}, t0);
  (void)pool.take_pending_dials();
  pool.on_peer_connected(peer(1));
  pool.on_peer_connected("unknown");  // not a priority peer: ignored
  EXPECT_FALSE(pool.priority_peers().contains("unknown"));
  EXPECT_EQ(pool.tick(t0 + 30s), (std::vector<DialRequest>{{peer(2), std::nullopt}}));
  pool.add_committee("w1", {peer(1), peer(2)}, t0 + 31s);
  EXPECT_EQ(pool.take_pending_dials(), (std::vector<DialRequest>{{peer(2), std::nullopt}}));
  pool.on_peer_disconnected(peer(1));
  EXPECT_EQ(pool.tick(t0 + 60s).size(), 2u);
  EXPECT_EQ(pool.priority_peers().at(peer(1)).successes, 1u);
}

TEST(ConnectionPool, ScoreFollowsItsFormula) {
  PriorityPeer p(id_of(peer(1)), t0);
  p.wallets = {"a", "b"};
  EXPECT_DOUBLE_EQ(score(p, t0 + 59s), 20.0 + 0.5 * 0.5 * 0.1 * 1.0);
  EXPECT_DOUBLE_EQ(score(p, t0 + 60s), 20.0 + 0.5 * 0.5 * 0.1 * 0.5);
  p.successes = 3;
  p.failures = 1;
  p.latency = 9;
  p.connected = true;
  EXPECT_DOUBLE_EQ(score(p, t0), 20.0 + 0.75 * 100.0 * 2.0 * 1.0);
}

// Connections come up at start-up and during key generation, before the loop next registers the
// committees: the pool must not take a member connected earlier for a missing one.
TEST(ConnectionPool, ConnectionSeenBeforeTheCommitteeCounts) {
  struct Case {
    const char* name;
    std::vector<bool> events;  // true = connected, false = disconnected, in order, before registering
    bool dialled;
  };
  const std::vector<Case> cases = {
      {"never seen", {}, true},                          // the plain case
      {"connected", {true}, false},                      // up before its committee is registered
      {"connected then gone", {true, false}, true},      // the disconnect is remembered as well
      {"gone then back", {true, false, true}, false},    // the latest event decides
  };
  for (const auto& c : cases) {
    ConnectionPool pool(id_of(peer(0)), t0);
    for (bool up : c.events) up ? pool.on_peer_connected(peer(1)) : pool.on_peer_disconnected(peer(1));
    pool.add_committee("w1", {peer(1)}, t0);
    EXPECT_EQ(pool.take_pending_dials().size(), c.dialled ? 1u : 0u) << c.name;
    EXPECT_EQ(pool.tick(t0 + 30s).size(), c.dialled ? 1u : 0u) << c.name;
    EXPECT_EQ(pool.priority_peers().at(peer(1)).connected, !c.dialled) << c.name;
  }
}

}  // namespace
