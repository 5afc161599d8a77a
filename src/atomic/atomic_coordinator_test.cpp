/*
 * Checks the coordinator's table through its public calls, with a clock set by hand and signing
 * results served from a map, so no test waits for time to pass or signs anything. A typical test
 * creates a session, moves the clock or fills the map, asks the coordinator to follow, then
 * compares the returned decision with the stored session. The coordinator looks at results and
 * clock only when called, so both must be set before the follow that should see them. Refused
 * creation, threads racing on one session and eviction at the cap are covered too.
 */
#include "src/atomic/atomic_coordinator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tallowmar::atomic {
namespace {

using Kind = AtomicSessionStatus::Kind;
using RKind = OperationResult::Kind;

// The coordinator's clock reads `now` through the captured `this`, so assigning `f.now` moves its
// time at once. The same capture means a Fixture must stay where it was built: a copy's
// coordinator would still read the first one's `now`.
struct Fixture {
  std::int64_t now = 1'700'000'000;
  AtomicCoordinator coordinator;
  explicit Fixture(std::size_t cap = kDefaultMaxSessions) : coordinator([this] { return now; }, cap) {}
};

// Request ids are the tag plus the index, so sessions sharing a table need different tags to keep
// their results apart: ops(2, "a") gives a0 on ethereum for w0 and a1 on solana for w1.
std::vector<AtomicOperation> ops(std::size_t n, const std::string& tag = "r") {
  std::vector<AtomicOperation> out;
  for (std::size_t i = 0; i < n; ++i)
    out.push_back({"w" + std::to_string(i), i % 2 ? "solana" : "ethereum", {std::uint8_t(i)}, tag + std::to_string(i)});
  return out;
}

// A reader over a fixed table of outcomes; ids it does not know are pending. Counts its calls.
struct Results {
  std::map<std::string, OperationResult> table;
  int calls = 0;
  // The reader points back at this object, so it must not outlive it, and edits to `table` show up
  // in the next read. `calls` is a plain int, so this reader is for one thread only.
  ResultReader reader() {
    return [this](const std::vector<std::string>& ids) {
      ++calls;
      std::vector<OperationResult> out;
      // Pushing one entry for every id, known or not, keeps the answers lined up with the ids, as
      // ResultReader requires.
      for (const auto& id : ids) out.push_back(table.contains(id) ? table.at(id) : OperationResult{});
      return out;
    };
  }
};

TEST(AtomicCoordinator, CreationRulesAndWhatIsStored) {
  struct Case {
    const char* why;
    std::size_t operations;
    std::int64_t deadline_from_now;
    const char* error;  // nullptr: accepted
  };
  // The rows sit on both sides of each limit: 16 operations pass and 17 do not, a deadline one
  // second ahead passes and one equal to now does not.
  const Case cases[] = {
      {"one operation", 1, 1, nullptr},
      {"sixteen operations", 16, 100, nullptr},
      {"no operations", 0, 30, "Atomic manifest must contain at least one operation"},
      {"seventeen operations", 17, 30, "Too many operations (17) \u2014 max 16 per manifest"},
      {"the count is checked before the deadline", 17, 0, "Too many operations (17) \u2014 max 16 per manifest"},
      {"deadline now", 1, 0, "Deadline must be in the future"},
      {"deadline past", 1, -5, "Deadline must be in the future"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Fixture f;
    // The offset is added while still signed and cast afterwards, so -5 becomes 1'699'999'995, a
    // real past time, and not a huge unsigned number that would count as the future.
    auto made = f.coordinator.create_session("m", ops(c.operations), std::uint64_t(f.now + c.deadline_from_now));
    if (c.error) {
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error(), c.error);
      // A refusal must leave no trace: an entry left behind would use up room under the cap and
      // block the id for a corrected retry.
      EXPECT_EQ(f.coordinator.size(), 0u);
      EXPECT_FALSE(f.coordinator.get_session("m"));
      continue;
    }
    ASSERT_TRUE(made) << made.error();
    auto s = f.coordinator.get_session("m");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->manifest_id, "m");
    EXPECT_EQ(s->status.kind, Kind::Signing);
    EXPECT_STREQ(s->status.text(), "signing");
    EXPECT_TRUE(s->signatures.empty());
    EXPECT_EQ(s->deadline, std::uint64_t(f.now + c.deadline_from_now));
    EXPECT_EQ(s->created_at, std::uint64_t(f.now));
    ASSERT_EQ(s->operations.size(), c.operations);
    for (std::size_t i = 0; i < c.operations; ++i) EXPECT_EQ(s->operations[i].request_id, "r" + std::to_string(i));
  }
}

TEST(AtomicCoordinator, DuplicateIdNeverReplacesAndAClockBefore1970ReadsZero) {
  Fixture f;
  ASSERT_TRUE(f.coordinator.create_session("m", ops(2, "first"), f.now + 10));
  // Operation count, tag and deadline all differ from the first call, so a partial overwrite of
  // any of them would show in the checks below.
  auto again = f.coordinator.create_session("m", ops(3, "second"), f.now + 20);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Manifest m already exists");
  auto s = f.coordinator.get_session("m");
  ASSERT_TRUE(s);
  ASSERT_EQ(s->operations.size(), 2u);
  EXPECT_EQ(s->operations[0].request_id, "first0");
  EXPECT_EQ(s->deadline, std::uint64_t(f.now + 10));
  EXPECT_FALSE(f.coordinator.get_session("never"));

  f.now = -50;  // read as 0: a deadline of 1 is in the future, 0 is not
  EXPECT_FALSE(f.coordinator.create_session("early0", ops(1), 0));
  ASSERT_TRUE(f.coordinator.create_session("early1", ops(1), 1));
  EXPECT_EQ(f.coordinator.get_session("early1")->created_at, 0u);
}

// Each row starts from three operations, r0 to r2, and one follow. Ids left out of `results` read
// as pending. Together the rows fix the precedence: a failure first, then all signed, then the
// deadline.
TEST(AtomicCoordinator, TheResultsAndTheDeadlineDecideASessionOnce) {
  const std::uint64_t kStart = 1'700'000'000;
  struct Case {
    const char* why;
    std::map<std::string, OperationResult> results;
    std::int64_t later;  // seconds after creation when followed (deadline: +10)
    Kind kind;
    std::string reason;
    std::map<std::string, std::string> signatures;
  };
  const OperationResult signed_a{RKind::Signed, "aa"}, signed_b{RKind::Signed, "bb"}, signed_c{RKind::Signed, "cc"};
  // The deadline is 10 seconds after creation and counts as passed only once the clock is beyond
  // it: a follow at 10 still waits, one at 11 aborts. With all three signed, even a follow at 50
  // commits.
  const Case cases[] = {
      {"nothing yet", {}, 0, Kind::Signing, "", {}},
      {"some signed", {{"r0", signed_a}}, 5, Kind::Signing, "", {}},
      {"still waiting at the deadline itself", {{"r0", signed_a}}, 10, Kind::Signing, "", {}},
      {"every operation signed", {{"r0", signed_a}, {"r1", signed_b}, {"r2", signed_c}}, 3, Kind::Committed, "",
       {{"r0", "aa"}, {"r1", "bb"}, {"r2", "cc"}}},
      {"all signed counts even after the deadline", {{"r0", signed_a}, {"r1", signed_b}, {"r2", signed_c}}, 50,
       Kind::Committed, "", {{"r0", "aa"}, {"r1", "bb"}, {"r2", "cc"}}},
      {"a failure aborts and drops the signatures",
       {{"r0", signed_a}, {"r1", {RKind::Failed, "no quorum"}}}, 1, Kind::Aborted, "Operation r1 failed: no quorum", {}},
      {"the first failure in operation order is the reason",
       {{"r2", {RKind::Failed, "late"}}, {"r1", {RKind::Failed, "early"}}}, 1, Kind::Aborted,
       "Operation r1 failed: early", {}},
      {"a failure wins over the deadline", {{"r2", {RKind::Failed, "x"}}}, 99, Kind::Aborted, "Operation r2 failed: x", {}},
      {"past the deadline with one pending", {{"r0", signed_a}, {"r1", signed_b}}, 11, Kind::Aborted,
       "Deadline passed before every operation was signed", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Fixture f;
    f.now = kStart;
    ASSERT_TRUE(f.coordinator.create_session("m", ops(3), kStart + 10));
    // Copies the row's results, because the cases are const and the table is replaced further
    // down.
    Results results{c.results};
    f.now = kStart + c.later;
    auto decision = f.coordinator.follow("m", results.reader());
    auto s = f.coordinator.get_session("m");
    EXPECT_EQ(s->status.kind, c.kind);
    EXPECT_EQ(s->status.reason, c.reason);
    EXPECT_EQ(s->signatures, c.signatures);
    // An undecided session hands back nothing, and the checks for a settled one below do not apply
    // to it.
    if (c.kind == Kind::Signing) {
      EXPECT_FALSE(decision);
      continue;
    }
    ASSERT_TRUE(decision);
    EXPECT_EQ(decision->manifest_id, "m");
    EXPECT_EQ(decision->status, s->status);
    EXPECT_EQ(decision->operation_count, 3u);
    // Decided is decided: no second decision, whatever the results say now.
    results.table = {{"r0", {RKind::Failed, "changed"}}};
    // Far past the deadline and with r0 now failing, a session that was still open would abort on
    // either ground, so the empty answers below can only come from its being settled.
    f.now += 1000;
    EXPECT_FALSE(f.coordinator.follow("m", results.reader()));
    EXPECT_TRUE(f.coordinator.follow_all(results.reader()).empty());
    EXPECT_FALSE(f.coordinator.abort("m", "too late"));
    EXPECT_EQ(f.coordinator.get_session("m")->status, s->status);
    EXPECT_EQ(f.coordinator.get_session("m")->signatures, c.signatures);
  }
}

// Three sessions in different states share one table: a has all its results, b has none, and c is
// aborted before the first follow and so must not be reported again.
TEST(AtomicCoordinator, FollowAllReadsOnceAndDecidesOnlyWhatChanged) {
  Fixture f;
  ASSERT_TRUE(f.coordinator.create_session("a", ops(2, "a"), f.now + 10));
  ASSERT_TRUE(f.coordinator.create_session("b", ops(1, "b"), f.now + 10));
  ASSERT_TRUE(f.coordinator.create_session("c", ops(1, "c"), f.now + 10));
  ASSERT_TRUE(f.coordinator.abort("c", "Failed to send command to node"));
  Results results{{{"a0", {RKind::Signed, "01"}}, {"a1", {RKind::Signed, "02"}}}};
  auto decided = f.coordinator.follow_all(results.reader());
  // Two sessions were still signing, yet their ids went to the reader in a single call.
  EXPECT_EQ(results.calls, 1);
  ASSERT_EQ(decided.size(), 1u);
  EXPECT_EQ(decided[0].manifest_id, "a");
  EXPECT_EQ(decided[0].status.kind, Kind::Committed);
  EXPECT_EQ(f.coordinator.get_session("b")->status.kind, Kind::Signing);
  EXPECT_EQ(f.coordinator.get_session("c")->status, AtomicSessionStatus::aborted("Failed to send command to node"));

  // One second past b's deadline. Session a has the same deadline but is already committed, so b
  // alone is decided here.
  f.now += 11;
  decided = f.coordinator.follow_all(results.reader());
  ASSERT_EQ(decided.size(), 1u);
  EXPECT_EQ(decided[0].manifest_id, "b");
  EXPECT_EQ(decided[0].status.reason, "Deadline passed before every operation was signed");
  results.calls = 0;
  EXPECT_TRUE(f.coordinator.follow_all(results.reader()).empty());
  EXPECT_EQ(results.calls, 0);  // nothing left signing: no read at all
  EXPECT_FALSE(f.coordinator.follow("unknown", results.reader()));
}

// Readers run outside the lock, so several threads can hold a full set of signatures for the same
// session at once. Only the one that records the outcome first may return a decision.
TEST(AtomicCoordinator, ConcurrentFollowersGetOneDecisionBetweenThem) {
  Fixture f;
  ASSERT_TRUE(f.coordinator.create_session("m", ops(4), f.now + 10));
  Results results;
  for (int i = 0; i < 4; ++i) results.table["r" + std::to_string(i)] = {RKind::Signed, "s"};
  // The reader must be safe to share: a plain copy of the table per call.
  const auto table = results.table;
  // Shares the const table by reference, which is fine for concurrent lookups and outlives the
  // threads because they are joined below. `at` would throw on an unknown id, but r0 to r3 are all
  // present.
  ResultReader reader = [&table](const std::vector<std::string>& ids) {
    std::vector<OperationResult> out;
    for (const auto& id : ids) out.push_back(table.at(id));
    return out;
  };
  std::atomic<int> decisions{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // Odd threads use follow and even ones follow_all, 50 times each, so 400 calls over both
        // paths compete for one decision.
        bool got = t % 2 ? f.coordinator.follow("m", reader).has_value() : !f.coordinator.follow_all(reader).empty();
        if (got) ++decisions;
      }
    });
  // Joining first makes the counter final before it is read.
  for (auto& t : threads) t.join();
  EXPECT_EQ(decisions.load(), 1);
  EXPECT_EQ(f.coordinator.get_session("m")->status.kind, Kind::Committed);
}

TEST(AtomicCoordinator, TheCapEvictsTheOldestDecidedSessionFirst) {
  Fixture f(3);
  // Creation order is the age that eviction goes by; the clock does not move, so created_at is
  // equal for all three.
  for (const char* id : {"m1", "m2", "m3"}) ASSERT_TRUE(f.coordinator.create_session(id, ops(1, id), f.now + 10));
  ASSERT_TRUE(f.coordinator.abort("m2", "stopped"));
  ASSERT_TRUE(f.coordinator.create_session("m4", ops(1, "m4"), f.now + 10));
  EXPECT_EQ(f.coordinator.size(), 3u);
  EXPECT_FALSE(f.coordinator.get_session("m2"));  // decided: out first, though m1 is older
  EXPECT_TRUE(f.coordinator.get_session("m1"));
  // The table now holds m1, m3 and m4, all still signing, so the fallback to plain age applies.
  ASSERT_TRUE(f.coordinator.create_session("m5", ops(1, "m5"), f.now + 10));
  EXPECT_FALSE(f.coordinator.get_session("m1"));  // none decided: the oldest
  for (const char* id : {"m3", "m4", "m5"}) EXPECT_TRUE(f.coordinator.get_session(id)) << id;
  // An evicted id can be used again.
  EXPECT_TRUE(f.coordinator.create_session("m1", ops(1), f.now + 10));
}

}  // namespace
}  // namespace tallowmar::atomic
