#include "src/sessions/session_manager.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "libs/p2p/identity.h"

namespace tallowmar::sessions {
namespace {

using std::chrono::seconds;

const Instant t0{};

TEST(SessionManager, DkgSessionKeepsOnlyPeerIdsAndExpires) {
  SessionManager m;
  const std::string a = p2p::Identity::generate().peer_id().to_base58();
  const std::string b = p2p::Identity::generate().peer_id().to_base58();
  m.start_dkg("w1", {a, "not-a-peer", b}, 2, t0);
  ASSERT_NE(m.get_dkg("w1"), nullptr);
  EXPECT_EQ(m.get_dkg("w1")->participants, (std::vector<std::string>{a, b}));
  EXPECT_EQ(m.active_counts(), (ActiveCounts{1, 0}));
  EXPECT_TRUE(m.expire(t0 + seconds(29)).dkg_wallets.empty());
  auto e = m.expire(t0 + kDkgTimeout);
  EXPECT_EQ(e.dkg_wallets, std::vector<std::string>{"w1"});
  EXPECT_EQ(m.active_counts(), (ActiveCounts{0, 0}));
}

TEST(SessionManager, PerWalletCountsFollowStateChanges) {
  SessionManager m;
  m.start_signing("r1", "w", {1}, 2, t0);
  m.start_signing("r2", "w", {2}, 2, t0);
  m.start_signing("r3", "v", {3}, 2, t0);
  EXPECT_EQ(m.active_signing_for_wallet("w"), 2u);
  m.start_signing("r1", "w", {9}, 2, t0);  // replaced, not added
  EXPECT_EQ(m.active_signing_for_wallet("w"), 2u);
  EXPECT_EQ(m.get_signing("r1")->message, Bytes{9});
  EXPECT_TRUE(m.fail_signing("r2", "ECDSA combine failed: x"));
  EXPECT_EQ(m.active_signing_for_wallet("w"), 1u);
  EXPECT_TRUE(m.complete_signing("r1", {0xab}, t0));
  EXPECT_EQ(m.active_signing_for_wallet("w"), 0u);
  EXPECT_EQ(m.active_counts(), (ActiveCounts{0, 1}));
  // Re-completing or failing a finished session does not move the counts.
  EXPECT_FALSE(m.fail_signing("r1", "late"));
  EXPECT_EQ(m.active_counts(), (ActiveCounts{0, 1}));
}

TEST(SessionManager, CompleteAfterFailureReportsTheSignature) {
  SessionManager m;
  m.start_signing("r", "w", {1}, 2, t0);
  m.fail_signing("r", "boom");
  m.complete_signing("r", {0xde, 0xad}, t0);
  auto results = m.take_signing_results();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_FALSE(results[0].failed);
  EXPECT_EQ(results[0].value, "dead");
}

TEST(SessionManager, SigningTimeoutFailsAndResultsAreTakenOnce) {
  SessionManager m;
  m.start_signing("old", "w", {1}, 2, t0);
  m.start_signing("new", "w", {1}, 2, t0 + seconds(5));
  auto e = m.expire(t0 + kSigningTimeout);
  EXPECT_EQ(e.signing_requests, std::vector<std::string>{"old"});
  EXPECT_EQ(m.active_signing_for_wallet("w"), 1u);
  auto results = m.take_signing_results();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].failed);
  EXPECT_EQ(results[0].value, "FAILED:Signing timed out after 10s");
  EXPECT_TRUE(m.take_signing_results().empty());
  EXPECT_EQ(m.signing_session_count(), 1u);  // the running one stays
}

TEST(SessionManager, FinishedResultsAreReadAgainUntilRetentionEnds) {
  SessionManager m;
  m.start_signing("done", "w", {1}, 2, t0);
  m.start_signing("bad", "w", {1}, 2, t0);
  m.start_signing("running", "w", {1}, 2, t0 + kFinishedSigningRetention - seconds(5));
  m.complete_signing("done", {0x01}, t0 + seconds(1));
  m.fail_signing("bad", "Delegation rejected: no", t0 + seconds(2));
  auto first = m.finished_signing_results();
  EXPECT_EQ(first.size(), 2u);
  EXPECT_EQ(m.finished_signing_results().size(), 2u);  // reading takes nothing
  // Retention counts from when each session finished; the running one is never dropped by it.
  m.expire(t0 + seconds(1) + kFinishedSigningRetention);
  auto left = m.finished_signing_results();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].request_id, "bad");
  EXPECT_EQ(left[0].value, "FAILED:Delegation rejected: no");
  m.expire(t0 + seconds(2) + kFinishedSigningRetention);
  EXPECT_TRUE(m.finished_signing_results().empty());
  EXPECT_NE(m.get_signing("running"), nullptr);
  EXPECT_EQ(m.active_signing_for_wallet("w"), 1u);
}

// What finished since the last look, once each and as it stands now: a completion that replaced a
// failure is reported as the signature, a timeout as its failure, a session gone meanwhile not at
// all; the sessions stay for the full read.
TEST(SessionManager, NewlyFinishedReportsEachChangeOnceInOrderAndTakesNothing) {
  SessionManager m;
  for (const char* id : {"a", "b", "c", "gone", "late"}) m.start_signing(id, "w", {1}, 2, t0);
  EXPECT_TRUE(m.take_newly_finished().empty());
  m.fail_signing("b", "boom", t0);
  m.complete_signing("a", {0x0a}, t0);
  m.complete_signing("b", {0x0b}, t0);  // replaces the failure
  EXPECT_FALSE(m.fail_signing("a", "late failure", t0));  // a signature stands: no new mark
  m.complete_signing("gone", {0x01}, t0);
  (void)m.take_signing_results();  // takes a, b and gone out of the register
  m.start_signing("a", "w", {1}, 2, t0);
  m.complete_signing("a", {0xaa}, t0);
  m.expire(t0 + kSigningTimeout);  // c and late time out
  auto fresh = m.take_newly_finished();
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& r : fresh) got.emplace_back(r.request_id, r.value);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front().first, "a");  // finished before the timeouts
  std::sort(got.begin(), got.end());  // the timeouts come in the register's order
  const std::vector<std::pair<std::string, std::string>> want{
      {"a", "aa"}, {"c", "FAILED:Signing timed out after 10s"}, {"late", "FAILED:Signing timed out after 10s"}};
  EXPECT_EQ(got, want);
  EXPECT_TRUE(m.take_newly_finished().empty());
  EXPECT_EQ(m.finished_signing_results().size(), 3u);
}

// A reader keeping last_outcome_seq sees each outcome once, in the order it was set, a changed one
// again, and nothing that is merely still held; others reading meanwhile take nothing from it.
TEST(SessionManager, OutcomesAfterASequenceFigureReportEachChangeOnce) {
  SessionManager m;
  auto ids_after = [&](std::uint64_t seq) {
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& r : m.finished_signing_results_after(seq)) got.emplace_back(r.request_id, r.value);
    return got;
  };
  for (const char* id : {"a", "b", "c"}) m.start_signing(id, "w", {1}, 2, t0);
  EXPECT_EQ(m.last_outcome_seq(), 0u);
  m.complete_signing("c", {0x0c}, t0);
  m.fail_signing("a", "boom", t0);
  const std::uint64_t first = m.last_outcome_seq();
  EXPECT_EQ(ids_after(0), (std::vector<std::pair<std::string, std::string>>{{"c", "0c"}, {"a", "FAILED:boom"}}));
  (void)m.take_newly_finished();
  EXPECT_TRUE(ids_after(first).empty());
  EXPECT_EQ(m.finished_signing_results().size(), 2u);  // still held, not reported again
  m.complete_signing("a", {0x0a}, t0);                   // replaces the failure
  EXPECT_FALSE(m.fail_signing("c", "late", t0));         // a signature stands: no change
  m.start_signing("b2", "w", {1}, 2, t0);                // started, not finished
  EXPECT_EQ(ids_after(first), (std::vector<std::pair<std::string, std::string>>{{"a", "0a"}}));
  EXPECT_EQ(ids_after(0).size(), 2u);
}

// A request started again after it finished is a session of its own: the first one's deadline and
// retention neither time it out nor drop it, and its first outcome is no longer reported.
TEST(SessionManager, ASessionStartedAgainKeepsItsOwnDeadlineAndRetention) {
  SessionManager m;
  m.start_signing("r", "w", {1}, 2, t0);
  m.fail_signing("r", "boom", t0 + seconds(1));
  m.start_signing("r", "w", {2}, 2, t0 + seconds(5));
  EXPECT_TRUE(m.expire(t0 + kSigningTimeout).signing_requests.empty());
  ASSERT_NE(m.get_signing("r"), nullptr);
  EXPECT_TRUE(m.get_signing("r")->active());
  EXPECT_TRUE(m.finished_signing_results_after(0).empty());
  EXPECT_EQ(m.expire(t0 + seconds(5) + kSigningTimeout).signing_requests, std::vector<std::string>{"r"});
  const auto after = m.finished_signing_results_after(0);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].value, "FAILED:Signing timed out after 10s");
  m.expire(t0 + seconds(1) + kFinishedSigningRetention);
  EXPECT_NE(m.get_signing("r"), nullptr);  // the first outcome's retention is not this one's
  m.expire(t0 + seconds(5) + kSigningTimeout + kFinishedSigningRetention);
  EXPECT_EQ(m.signing_session_count(), 0u);
  EXPECT_TRUE(m.finished_signing_results_after(0).empty());
}

// Nobody looking: the marks stay bounded, the oldest going first.
TEST(SessionManager, NewlyFinishedMarksAreBounded) {
  SessionManager m;
  const std::size_t n = kMaxNewlyFinished + 3;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string id = "r" + std::to_string(i);
    m.start_signing(id, "w", {1}, 2, t0);
    m.complete_signing(id, {0x01}, t0);
  }
  auto fresh = m.take_newly_finished();
  ASSERT_EQ(fresh.size(), kMaxNewlyFinished);
  EXPECT_EQ(fresh.front().request_id, "r3");
  EXPECT_EQ(fresh.back().request_id, "r" + std::to_string(n - 1));
  EXPECT_EQ(m.finished_signing_results().size(), n);
}

TEST(SessionManager, ReshareSharesCountDistinctSenders) {
  auto s = ReshareSession::create("w", CurveType::Ed25519, 2, {"a", "b"}, {"a", "c"}, {"b"}, true, true, 2, t0);
  EXPECT_FALSE(s.add_share("a", {1}));
  EXPECT_TRUE(s.add_share("c", {2}));
  EXPECT_TRUE(s.add_share("c", {3}));
  EXPECT_EQ(s.received_shares.size(), 2u);
  s.status = ReshareStatus::Finalized;
  EXPECT_FALSE(s.add_share("d", {4}));
  EXPECT_EQ(s.received_shares.size(), 2u);
  SessionManager m;
  m.start_reshare(std::move(s));
  ASSERT_NE(m.get_reshare("w"), nullptr);
  EXPECT_EQ(m.expire(t0 + kReshareTimeout).reshare_wallets, std::vector<std::string>{"w"});
  EXPECT_EQ(m.get_reshare("w"), nullptr);
}

}  // namespace
}  // namespace tallowmar::sessions
