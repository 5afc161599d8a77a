/*
 * Checks the health monitor against a fake clock, so minutes of silence pass at once and the
 * limits can be tested to the second. The tests set up peers through connections and heartbeats,
 * move the clock, tick, and then read the records, the health or the proposals. HealthFixture
 * holds an empty monitor for the agent "A-self"; ReshareFixture builds on it with a wallet that
 * has just lost a member. The last test runs two monitors on one clock to compare their views.
 */
#include "src/maintenance/health.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "libs/ec/hash.h"

namespace tallowmar::maintenance {
namespace {

using std::chrono::seconds;
using S = CommitteeHealthStatus;

storage::WalletRecord health_wallet(std::string id, std::vector<std::string> committee, std::uint16_t threshold) {
  storage::WalletRecord r;
  r.wallet_id = std::move(id);
  r.committee = std::move(committee);
  r.threshold = threshold;
  r.size = static_cast<std::uint16_t>(r.committee.size());
  return r;
}

struct HealthFixture : ::testing::Test {
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  HealthMonitor monitor{"A-self", clock};

  void step(seconds by, const std::vector<storage::WalletRecord>& wallets) {
    clock->advance(by);
    monitor.tick(wallets);
  }
  // Three disconnections reach kDeadAfterMissed, so a peer with a record is dead without any time
  // passing. Its last_seen stays, and a peer without a record is not affected.
  void kill(const std::string& peer) {
    for (int i = 0; i < 3; ++i) monitor.record_disconnect(peer);
  }
};

TEST_F(HealthFixture, MissesCountOncePerTickAfterEachFifteenSeconds) {
  const auto w = health_wallet("w", {"A-self", "B"}, 2);
  monitor.track({w});
  monitor.record_heartbeat("B", "2.4.4");
  struct Row {
    int at;
    std::uint32_t missed;
    double score;
    bool alive;
  };
  // The rows build on each other, 10 s apart. A miss needs more than 15, 30 and 45 s of silence,
  // so the tick at 30 s adds nothing (30 is not over 30), the second miss waits for 40 s and the
  // third comes at 50 s.
  const Row rows[] = {{10, 0, 1.0, true}, {20, 1, 0.7, true}, {30, 1, 0.7, true},
                      {40, 2, 0.3, true}, {50, 3, 0.0, false}, {60, 3, 0.0, false}};
  for (const auto& r : rows) {
    step(seconds(10), {w});
    const auto* p = monitor.peer("B");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->missed_heartbeats, r.missed) << "at " << r.at << " s";
    EXPECT_DOUBLE_EQ(p->score, r.score) << "at " << r.at << " s";
    EXPECT_EQ(p->alive, r.alive) << "at " << r.at << " s";
    EXPECT_EQ(p->version, "2.4.4");
  }
  // A heartbeat brings it back at once.
  monitor.record_heartbeat("B", "");
  EXPECT_TRUE(monitor.peer("B")->alive);
  EXPECT_EQ(monitor.peer("B")->missed_heartbeats, 0u);
  EXPECT_EQ(monitor.peer("B")->version, "2.4.4");  // an empty version keeps the announced one
}

TEST_F(HealthFixture, DisconnectionsLowerTheScoreUntilDead) {
  // No tick runs in this test, so the misses come from the disconnections alone.
  monitor.track({health_wallet("w", {"A-self", "B"}, 2)});
  monitor.record_connected("B");
  const std::pair<double, bool> after[] = {{0.7, true}, {0.3, true}, {0.0, false}, {0.0, false}};
  for (const auto& [score, alive] : after) {
    monitor.record_disconnect("B");
    EXPECT_DOUBLE_EQ(monitor.peer("B")->score, score);
    EXPECT_EQ(monitor.peer("B")->alive, alive);
  }
  monitor.record_connected("B");
  EXPECT_DOUBLE_EQ(monitor.peer("B")->score, 1.0);
  EXPECT_TRUE(monitor.peer("B")->alive);
}

TEST_F(HealthFixture, StatusFollowsAliveCountThresholdAndMargin) {
  struct Row {
    const char* name;
    std::size_t size;
    std::uint16_t threshold;
    int dead;
    int degraded;
    S status;
    std::uint16_t alive;
  };
  // At 3 of 7 the margin is 3, so 4 to 6 alive is AtRisk and one dead member is enough; at 2 of 3
  // it is 0, so one dead member leads straight to Critical. At 5 of 5 a single miss gives Critical
  // although all five still count as alive.
  const Row rows[] = {
      {"5/3 all well", 5, 3, 0, 0, S::Healthy, 5},   {"5/3 one degraded", 5, 3, 0, 1, S::Degraded, 5},
      {"5/3 one dead", 5, 3, 1, 0, S::AtRisk, 4},    {"5/3 two dead", 5, 3, 2, 0, S::Critical, 3},
      {"5/3 three dead", 5, 3, 3, 0, S::Dead, 2},    {"3/2 one degraded", 3, 2, 0, 1, S::Degraded, 3},
      {"3/2 one dead", 3, 2, 1, 0, S::Critical, 2},  {"3/2 two dead", 3, 2, 2, 0, S::Dead, 1},
      {"7/3 one dead", 7, 3, 1, 0, S::AtRisk, 6},    {"7/3 one degraded", 7, 3, 0, 1, S::Degraded, 7},
      {"3/3 all well", 3, 3, 0, 0, S::Healthy, 3},   {"5/5 one degraded", 5, 5, 0, 1, S::Critical, 5},
  };
  for (const auto& r : rows) {
    HealthMonitor m("A-self", clock);
    std::vector<std::string> committee{"A-self"};
    for (std::size_t i = 1; i < r.size; ++i) committee.push_back("P" + std::to_string(i));
    const auto w = health_wallet("w", committee, r.threshold);
    m.track({w});
    for (std::size_t i = 1; i < r.size; ++i) m.record_connected(committee[i]);
    for (int i = 0; i < r.dead; ++i)
      for (int k = 0; k < 3; ++k) m.record_disconnect(committee[1 + i]);
    // Degraded members are picked after the dead ones, so the two groups do not overlap; one
    // disconnection leaves a member alive with one miss.
    for (int i = 0; i < r.degraded; ++i) m.record_disconnect(committee[1 + r.dead + i]);
    // The clock has not moved, so this tick adds no misses of its own.
    m.tick({w});
    const auto* h = m.health_of("w");
    ASSERT_NE(h, nullptr) << r.name;
    EXPECT_EQ(h->status, r.status) << r.name;
    EXPECT_EQ(h->alive_count, r.alive) << r.name;
    EXPECT_EQ(h->dead_count, r.dead) << r.name;
    EXPECT_EQ(h->degraded_count, r.degraded) << r.name;
    EXPECT_EQ(h->total_members, r.size) << r.name;
  }
}

// B and C never get a record, so the tick count alone decides. At the fifth tick both turn dead
// together, which leaves 1 alive against a threshold of 2, and the status jumps from Healthy to
// Dead.
TEST_F(HealthFixture, UnheardMembersAreAliveForFourTicksThenDead) {
  const auto w = health_wallet("w", {"A-self", "B", "C"}, 2);
  for (int tick = 1; tick <= 5; ++tick) {
    step(seconds(10), {w});
    const auto* h = monitor.health_of("w");
    if (tick <= 4) {
      EXPECT_EQ(h->status, S::Healthy) << "tick " << tick;
    } else {
      EXPECT_EQ(h->status, S::Dead) << "tick " << tick;
      EXPECT_EQ(h->dead_members, (std::vector<std::string>{"B", "C"}));
    }
  }
}

TEST_F(HealthFixture, ReportsAWalletOnlyWhenItsStatusChanges) {
  const auto w = health_wallet("w", {"A-self", "B", "C"}, 2);
  monitor.track({w});
  monitor.record_connected("B");
  monitor.record_connected("C");
  // One second is too short for a miss, so the first two ticks find the same status.
  clock->advance(seconds(1));
  EXPECT_EQ(monitor.tick({w}), std::vector<std::string>{"w"});  // first sight
  EXPECT_TRUE(monitor.tick({w}).empty());
  kill("C");
  EXPECT_EQ(monitor.tick({w}), std::vector<std::string>{"w"});
  EXPECT_EQ(monitor.health_of("w")->status, S::Critical);
  EXPECT_TRUE(monitor.tick({w}).empty());
}

TEST_F(HealthFixture, RecordsStayBoundedToMembersAndConnectedPeers) {
  const auto w = health_wallet("w", {"A-self", "B"}, 2);
  monitor.track({w});
  for (int i = 0; i < 100; ++i) monitor.record_heartbeat("stranger-" + std::to_string(i), "9.9");
  EXPECT_EQ(monitor.peer_count(), 0u);
  monitor.record_heartbeat("B", "2.4.4");
  monitor.record_connected("D");
  EXPECT_EQ(monitor.peer_count(), 2u);
  monitor.record_disconnect("D");
  // Neither member nor connected any more: kept while it may still confirm a removal, then gone.
  for (int i = 0; i < 38; ++i) step(seconds(10), {w});
  monitor.record_heartbeat("B", "");
  ASSERT_NE(monitor.peer("D"), nullptr);
  EXPECT_FALSE(monitor.peer("D")->alive);
  // This tick falls 390 s after D's last sign of life, the 90 s confirmation plus the 300 s
  // cooldown; the one at 380 s still kept the record.
  step(seconds(10), {w});
  EXPECT_EQ(monitor.peer("D"), nullptr);
  ASSERT_NE(monitor.peer("B"), nullptr);
  // A wallet no longer held leaves the table.
  monitor.tick({});
  EXPECT_EQ(monitor.health_of("w"), nullptr);
  // B lost its membership with the empty tick and was never connected. Last heard at 380 s, it is
  // due to go at 770 s, which these 450 s cover.
  for (int i = 0; i < 45; ++i) step(seconds(10), {});
  EXPECT_EQ(monitor.peer_count(), 0u);
}

// Self ("A-self") coordinates a 2-of-3 wallet whose member C died at time 0; D and E are spares.
struct ReshareFixture : HealthFixture {
  // The TestBody of ::testing::Test is pure virtual; this empty one lets RefusalPaths create the
  // fixture as a plain object, and each TEST_F overrides it.
  void TestBody() override {}
  storage::WalletRecord w = health_wallet("w", {"A-self", "B", "C"}, 2);
  std::vector<std::string> connected{"B", "D", "E"};

  // C dies before any time passes, so the seconds passed later are also its silence. The closing
  // tick is needed because a wallet without a health entry is skipped; with 2 alive at threshold 2
  // it is Critical.
  void SetUp() override {
    monitor.track({w});
    for (const auto& p : {"B", "C", "D", "E"}) monitor.record_connected(p);
    kill("C");
    monitor.tick({w});
  }
  // Keeps the live peers heard from while time passes.
  void pass(seconds by) {
    clock->advance(by);
    for (const auto& p : {"B", "D", "E"}) monitor.record_heartbeat(p, "2.4.4");
    monitor.tick({w});
  }
  std::vector<ReshareRequest> check(const std::set<std::string>& active = {}) {
    return monitor.check_and_trigger_reshare({w}, connected, active);
  }
};

TEST_F(ReshareFixture, ProposesOnceTheDeadMemberIsConfirmedThenWaitsOutPendingAndCooldown) {
  // A member asked to take part confirms the removal a heartbeat period sooner than it would
  // propose it itself.
  pass(seconds(74));
  // The passes add up to C's silence: 74 s is refused and 75 s confirmed for a removal, while a
  // proposal is refused at 89 s and made at 90 s.
  EXPECT_EQ(monitor.confirm_removed_dead({"C"}).value_or(""), "member C has been dead here for less than 75 s");
  pass(seconds(1));
  EXPECT_FALSE(monitor.confirm_removed_dead({"C"}).has_value()) << "dead for 75 s";
  pass(seconds(14));
  EXPECT_TRUE(check().empty()) << "dead for 89 s";
  pass(seconds(1));
  auto requests = check();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].wallet_id, "w");
  EXPECT_EQ(requests[0].dead_members, std::vector<std::string>{"C"});
  EXPECT_EQ(requests[0].candidates, (std::vector<std::string>{"D", "E"}));
  EXPECT_EQ(requests[0].replacements_needed, 1u);

  EXPECT_TRUE(check().empty()) << "pending";
  monitor.clear_pending({"w"});  // its reshare runs: still pending
  EXPECT_TRUE(check({"w"}).empty());
  monitor.clear_pending({});
  EXPECT_TRUE(monitor.pending_auto_reshares().empty());
  // The cooldown counts from the proposal, not from the moment the pending mark was cleared: 299 s
  // still blocks and 300 s no longer does.
  pass(seconds(299));
  EXPECT_TRUE(check().empty()) << "cooldown";
  pass(seconds(1));
  EXPECT_EQ(check().size(), 1u) << "cooldown over";
}

TEST(AutoReshare, RefusalPaths) {
  struct Row {
    const char* name;
    std::set<std::string> active;
    std::vector<std::string> pool;
  };
  const Row rows[] = {
      {"reshare already running", {"w"}, {"B", "D", "E"}},
      {"no spare in the pool", {}, {"B"}},
      {"an empty pool", {}, {}},
  };
  for (const auto& r : rows) {
    ReshareFixture f;
    // The test framework calls SetUp only for the fixture of the running test, so it is called by
    // hand here.
    f.SetUp();
    // 120 s is past the 90 s confirmation, so C's death is settled and only the row's own
    // condition can stop the proposal.
    f.pass(seconds(120));
    // B is a member and gets filtered out, so a pool of B alone offers 0 candidates for 1 place.
    f.connected = r.pool;
    EXPECT_TRUE(f.check(r.active).empty()) << r.name;
  }
  // A spare this agent hears badly is still a candidate: every member must arrive at the same
  // replacements, and one member's view of a spare is not something the others share.
  ReshareFixture control;
  control.SetUp();
  control.pass(seconds(120));
  control.monitor.record_disconnect("D");
  control.monitor.record_disconnect("D");
  control.connected = {"D"};
  ASSERT_EQ(control.check().size(), 1u);
}

// The proposer is the first sorted member that stays; the ranking gives every member the same
// replacements, and it changes with the epoch.
TEST(AutoReshare, ReplacementsAreRankedByTheHashOfWalletEpochAndPeer) {
  // The length is given because the string would otherwise end at the first NUL: 4 bytes for w, 7
  // and the two NULs, plus 8 for the peer id. The literal is split because \0 followed by digits
  // would be read as one longer octal escape.
  EXPECT_EQ(replacement_rank_input("w", 7, "12D3KooX"), std::string("w\0" "7\0" "12D3KooX", 12));
  const std::vector<std::string> pool{"P1", "P2", "P3", "P4", "P5", "P6"};
  const auto ranked = rank_replacements("w", 1, pool);
  ASSERT_EQ(ranked.size(), pool.size());
  auto shuffled = pool;
  std::reverse(shuffled.begin(), shuffled.end());
  shuffled.push_back("P3");
  EXPECT_EQ(rank_replacements("w", 1, shuffled), ranked) << "order and repeats of the pool do not matter";
  // The order is the digests' order.
  for (std::size_t i = 1; i < ranked.size(); ++i) {
    const auto a = replacement_rank_input("w", 1, ranked[i - 1]), b = replacement_rank_input("w", 1, ranked[i]);
    EXPECT_LT(ec::sha256({ec::as_bytes(a)}), ec::sha256({ec::as_bytes(b)}));
  }
  bool differs = false;
  // Two epochs may happen to give the same order, so the test asks only that one of the epochs 2
  // to 9 differs, and stops at the first that does.
  for (std::uint64_t e = 2; e < 10 && !differs; ++e) differs = rank_replacements("w", e, pool) != ranked;
  EXPECT_TRUE(differs) << "another epoch, another order";
}

TEST_F(HealthFixture, AtMostThreeProposalsPerCheck) {
  std::vector<storage::WalletRecord> wallets;
  for (int i = 0; i < 4; ++i) wallets.push_back(health_wallet("w" + std::to_string(i), {"A-self", "B", "C"}, 2));
  monitor.track(wallets);
  for (const auto& p : {"B", "C", "D"}) monitor.record_connected(p);
  kill("C");
  // Exactly 90 s since C's last sign of life is enough, as the comparison includes the limit.
  clock->advance(seconds(90));
  monitor.record_heartbeat("B", "");
  monitor.record_heartbeat("D", "");
  monitor.tick(wallets);
  auto first = monitor.check_and_trigger_reshare(wallets, {"D"}, {});
  ASSERT_EQ(first.size(), 3u);
  // The first three wallets now carry pending marks, so this check passes over them and reaches
  // w3, which the limit had left unmarked.
  auto second = monitor.check_and_trigger_reshare(wallets, {"D"}, {});
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].wallet_id, "w3");
}

TEST_F(HealthFixture, HealthyOrDegradedCommitteesAreNotProposed) {
  const auto w = health_wallet("w", {"A-self", "B", "C", "D"}, 2);
  monitor.track({w});
  for (const auto& p : {"B", "C", "D", "E"}) monitor.record_connected(p);
  monitor.record_disconnect("C");
  // C is silent far beyond the 90 s confirmation, but the single tick adds just one miss to the
  // one from the disconnection. With 2 misses it is still alive, so all 4 members count, above the
  // threshold of 2 plus the margin of 1.
  clock->advance(seconds(200));
  monitor.record_heartbeat("B", "");
  monitor.record_heartbeat("D", "");
  monitor.record_heartbeat("E", "");
  monitor.tick({w});
  EXPECT_EQ(monitor.health_of("w")->status, S::Degraded);
  EXPECT_TRUE(monitor.check_and_trigger_reshare({w}, {"E"}, {}).empty());
}

TEST_F(HealthFixture, RemovalConfirmationForAReceivedReshare) {
  const auto w = health_wallet("w", {"A-self", "B", "C"}, 2);
  monitor.track({w});
  monitor.record_connected("B");
  EXPECT_TRUE(monitor.confirm_removed_dead({"B"}).has_value()) << "alive";
  EXPECT_TRUE(monitor.confirm_removed_dead({"A-self"}).has_value()) << "self";
  EXPECT_TRUE(monitor.confirm_removed_dead({"C"}).has_value()) << "never heard, not watched long enough";
  // Ten ticks meet kUnheardConfirmedTicks for C, which never had a record. B turns dead at 50 s
  // and ends with 100 s of silence, more than the 75 s asked for.
  for (int i = 0; i < 10; ++i) step(seconds(10), {w});
  EXPECT_FALSE(monitor.confirm_removed_dead({"C"}).has_value()) << "never heard for ten ticks";
  EXPECT_FALSE(monitor.confirm_removed_dead({"B"}).has_value()) << "silent for 100 s";
  EXPECT_TRUE(monitor.confirm_removed_dead({"B", "A-self"}).has_value());
}

// Every agent records the heartbeats it received at its own 10 s tick. The proposer's tick took C's
// last heartbeat at once; member B's tick had just passed when it arrived, so B's record of it is
// 10 s later. The proposal made the moment the proposer's view says 90 s is still confirmed at B.
TEST(HealthViews, AMemberWhoseTickTookTheLastHeartbeatLaterConfirmsTheProposal) {
  // Both monitors share the clock, so their views differ only in which heartbeats each recorded
  // and when.
  const auto clock = std::make_shared<FakeClock>();
  const auto w = health_wallet("w", {"A-self", "B", "C"}, 2);
  HealthMonitor proposer{"A-self", clock};
  HealthMonitor member{"B", clock};
  for (auto* m : {&proposer, &member}) {
    m->track({w});
    for (const auto& p : {"A-self", "B", "C", "D"}) m->record_connected(p);
  }
  const auto heartbeats = [&](HealthMonitor& m, std::initializer_list<const char*> from) {
    for (const auto& p : from) m.record_heartbeat(p, "2.4.4");
    m.tick({w});
  };
  heartbeats(proposer, {"B", "C", "D"});  // C's last heartbeat, taken at the proposer's tick
  heartbeats(member, {"A-self", "D"});
  for (int t = 10; t <= 90; t += 10) {
    clock->advance(seconds(10));
    heartbeats(proposer, {"B", "D"});
    // The member records C at 10 s, so at 90 s it counts 80 s of silence where the proposer counts
    // 90 s.
    heartbeats(member, t == 10 ? std::initializer_list<const char*>{"A-self", "C", "D"}
                               : std::initializer_list<const char*>{"A-self", "D"});
  }
  const auto requests = proposer.check_and_trigger_reshare({w}, {"B", "D"}, {});
  ASSERT_EQ(requests.size(), 1u) << "C is dead for 90 s in the proposer's view";
  EXPECT_EQ(requests[0].dead_members, std::vector<std::string>{"C"});
  // 80 s would not be enough to propose, but it is over the 75 s asked of a member that confirms.
  EXPECT_EQ(member.confirm_removed_dead({"C"}), std::nullopt) << "C is dead for 80 s in the member's view";
}

}  // namespace
}  // namespace tallowmar::maintenance
