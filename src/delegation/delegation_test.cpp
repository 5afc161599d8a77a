// Grant statuses and transitions on an injected clock.
#include "src/delegation/delegation.h"

#include <gtest/gtest.h>

#include "libs/base/test_log.h"

namespace tallowmar::delegation {
namespace {

// A non-zero base matters because 0 stands for "not set" in the start and end times.
constexpr std::uint64_t T = 1'700'000'000;

// The engine reads now through a lambda that captures this, so a test moves time by assigning
// f.now. A copied Fixture would still read the clock of the original. Tests call the engine
// directly, without a Guard, as they run on one thread.
struct Fixture {
  std::uint64_t now = T;
  DelegationEngine engine{std::string("0xreg"), [this] { return now; }};
  int next = 0;

  // Blank fields get wallet "w" and delegate "0xAbC", whose mixed case lets tests exercise the
  // case-blind comparison. Ids count up from del_0 and are shared with sub, so they never collide.
  std::string root(CreateDelegationRequest r = {}) {
    if (r.wallet_id.empty()) r.wallet_id = "w";
    if (r.delegate.empty()) r.delegate = "0xAbC";
    std::string id = "del_" + std::to_string(next++);
    auto g = engine.create_delegation(r, id);
    EXPECT_TRUE(g) << g.error();
    return id;
  }
  std::string sub(const std::string& parent, CreateSubDelegationRequest r = {}) {
    r.parent_delegation_id = parent;
    if (r.delegate.empty()) r.delegate = "0xdef";
    std::string id = "del_" + std::to_string(next++);
    auto g = engine.create_sub_delegation(r, id);
    EXPECT_TRUE(g) << g.error();
    return id;
  }
  // Goes through get_delegation, so asking for the status also recomputes and stores it. The id
  // must exist, as the optional is dereferenced unchecked.
  std::string status(const std::string& id) { return status_text(engine.get_delegation(id)->status); }
};

TEST(Delegation, StatusesFollowTheClock) {
  struct Row {
    const char* what;
    std::uint64_t end_time, ttl, max_ops, uses;
    std::uint64_t at;  // seconds after creation
    const char* status;
  };
  const Row rows[] = {
      {"no end never expires", 0, 0, 0, 0, 100'000'000, "active"},
      {"one second before the end", 10, 0, 0, 0, 9, "active"},
      {"at the end", 10, 0, 0, 0, 10, "expired"},
      {"heartbeat at ttl", 0, 60, 0, 0, 60, "active"},
      {"heartbeat past ttl", 0, 60, 0, 0, 61, "heartbeat_expired"},
      {"end time wins over heartbeat", 30, 10, 0, 0, 40, "expired"},
      {"uses below the limit", 0, 0, 3, 2, 0, "active"},
      {"uses at the limit", 0, 0, 3, 3, 0, "expired"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Fixture f;
    CreateDelegationRequest r;
    // Row ends are relative to T, but 0 has to stay 0 to keep meaning "no end".
    r.end_time = row.end_time ? T + row.end_time : 0;
    r.heartbeat_ttl = row.ttl;
    r.scope.max_operations = row.max_ops;
    auto id = f.root(r);
    // The uses are spent at T, before the clock moves. In the last row the third use still
    // succeeds, and only the read afterwards reports expired.
    for (std::uint64_t i = 0; i < row.uses; i++) EXPECT_TRUE(f.engine.verify_delegation(id, "w", "0xabc").valid);
    f.now = T + row.at;
    EXPECT_EQ(f.status(id), row.status);
  }
}

// Refused requests store nothing: del_x is turned down twice and is still free for the third
// attempt.
TEST(Delegation, CreationRules) {
  Fixture f;
  CreateDelegationRequest r{.wallet_id = "w", .delegate = "0xa"};
  r.end_time = T;
  EXPECT_EQ(f.engine.create_delegation(r, "del_x").error(), "end_time must be in the future");
  r.end_time = 0;
  r.scope.chains = {"ethereum"};
  EXPECT_EQ(f.engine.create_delegation(r, "del_x").error(),
            "scope limits on chains, max_value and allowed_contracts are not enforced by this agent");
  r.scope = {};
  auto g = f.engine.create_delegation(r, "del_x");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->start_time, T);
  EXPECT_EQ(g->last_heartbeat, T);
  EXPECT_TRUE(g->allow_sub_delegation);
  EXPECT_EQ(f.engine.create_delegation(r, "del_x").error(), "Delegation del_x already exists");
}

// Covers how a sub-grant's end is derived from two ends, what it takes from its parent, and the
// order in which parent problems are reported.
TEST(Delegation, SubGrantsTakeTheEarlierEndAndTheParentsChecks) {
  Fixture f;
  CreateDelegationRequest pr;
  pr.end_time = T + 100;
  auto parent = f.root(pr);
  CreateSubDelegationRequest r;
  r.end_time = T + 500;
  EXPECT_EQ(f.engine.get_delegation(f.sub(parent, r))->end_time, T + 100);
  // No end of its own means the parent's end applies, not that the sub-grant is unlimited.
  r.end_time = 0;
  EXPECT_EQ(f.engine.get_delegation(f.sub(parent, r))->end_time, T + 100);
  auto open = f.root();
  EXPECT_EQ(f.engine.get_delegation(f.sub(open, r))->end_time, 0u);
  r.end_time = T - 5;  // in the past: created, expired at its first read
  auto past = f.sub(open, r);
  EXPECT_EQ(f.status(past), "expired");
  auto child = f.engine.get_delegation(f.sub(open));
  EXPECT_EQ(child->delegator, "0xAbC");  // the parent's delegate
  EXPECT_FALSE(child->allow_sub_delegation);

  // The child was made with the default request, which does not allow passing the grant on.
  r.parent_delegation_id = child->delegation_id;
  EXPECT_EQ(f.engine.create_sub_delegation(r, "del_n").error(),
            "Parent delegation " + child->delegation_id + " does not allow sub-delegation");
  r.parent_delegation_id = "del_none";
  EXPECT_EQ(f.engine.create_sub_delegation(r, "del_n").error(), "Parent delegation del_none not found");
  // Stored active, but its end has passed.
  f.now = T + 100;
  r.parent_delegation_id = parent;
  EXPECT_EQ(f.engine.create_sub_delegation(r, "del_n").error(), "Parent delegation " + parent + " has expired");
  // The same request gets a different message because the call before it refreshed the parent and
  // stored Expired, so this one stops at the earlier status test.
  EXPECT_EQ(f.engine.create_sub_delegation(r, "del_n").error(),
            "Parent delegation " + parent + " is not active (status: expired)");
}

TEST(Delegation, ChainsAreAtMostEightDeep) {
  Fixture f;
  CreateSubDelegationRequest r;
  // Needed on each link, since the default for a sub-grant would stop the chain at depth 2.
  r.allow_sub_delegation = true;
  std::string id = f.root();
  // The root is depth 1, so these seven sub-grants end exactly at 8, the deepest one allowed.
  for (int depth = 2; depth <= 8; depth++) id = f.sub(id, r);
  r.parent_delegation_id = id;
  EXPECT_EQ(f.engine.create_sub_delegation(r, "del_deep").error(), "delegation chain would be 9 deep (max 8)");
}

TEST(Delegation, RevocationCascadesAndIsFinal) {
  Fixture f;
  CreateSubDelegationRequest r;
  r.allow_sub_delegation = true;
  auto root = f.root();
  auto child = f.sub(root, r);
  auto grandchild = f.sub(child, r);
  // Starting in the middle of the chain shows that the cascade gives the target and its
  // descendants different statuses.
  ASSERT_TRUE(f.engine.revoke_delegation(child));
  EXPECT_EQ(f.status(child), "revoked");
  EXPECT_EQ(f.status(grandchild), "parent_revoked");
  ASSERT_TRUE(f.engine.revoke_delegation(root));
  EXPECT_EQ(f.status(root), "revoked");
  // The child was revoked directly before; the cascade from the root replaces that with
  // parent_revoked.
  EXPECT_EQ(f.status(child), "parent_revoked");
  EXPECT_EQ(f.engine.revoke_delegation("del_none").error(), "Delegation del_none not found");
  EXPECT_EQ(f.engine.process_heartbeat(root).error(), "Delegation " + root + " is revoked — cannot heartbeat");
}

TEST(Delegation, HeartbeatsRenewAndALapsedParentIsFinalForItsChildren) {
  base::testing::LogCapture logs("tallowmar_agent::delegation");
  Fixture f;
  CreateDelegationRequest pr;
  pr.heartbeat_ttl = 60;
  auto parent = f.root(pr);
  auto child = f.sub(parent);
  f.now = T + 61;
  // Stored active: the heartbeat does not recompute first, and succeeds silently.
  ASSERT_TRUE(f.engine.process_heartbeat(parent));
  EXPECT_FALSE(logs.contains("reactivated"));
  f.now = T + 200;
  // The last heartbeat was at T+61, so with a ttl of 60 the parent lapses after T+121. Reading the
  // child first is enough: its refresh goes through the parent, stores the lapse there and makes
  // the child's status final.
  EXPECT_EQ(f.status(child), "parent_revoked");
  EXPECT_EQ(f.status(parent), "heartbeat_expired");
  // The lapse is now stored, so this heartbeat takes the reactivation branch and logs, unlike the
  // first one.
  ASSERT_TRUE(f.engine.process_heartbeat(parent));
  EXPECT_TRUE(logs.contains("info Delegation " + parent + " reactivated via heartbeat"));
  EXPECT_EQ(f.status(parent), "active");
  EXPECT_EQ(f.status(child), "parent_revoked");
  CreateDelegationRequest er;
  er.end_time = f.now + 1;
  auto ending = f.root(er);
  f.now += 1;
  // This read is what stores Expired; the heartbeat below is refused because of that stored
  // status.
  EXPECT_EQ(f.status(ending), "expired");
  EXPECT_EQ(f.engine.process_heartbeat(ending).error(), "Delegation " + ending + " is expired — cannot heartbeat");
}

TEST(Delegation, VerificationChecksAndCountsUses) {
  Fixture f;
  CreateDelegationRequest r;
  // Two uses for the whole tree under this root, which the rows below spend one at a time.
  r.scope.max_operations = 2;
  auto root = f.root(r);
  CreateSubDelegationRequest sr;
  auto child = f.sub(root, sr);
  struct Row {
    std::string id, wallet, delegate;
    bool valid;
    std::string reason;
  };
  // The rows share one engine and must run in this order. The four refusals at the top spend
  // nothing, the two valid rows bring the root to its limit of 2, and the last two then fail: the
  // child because its parent is no longer active, the root because it is used up.
  const std::vector<Row> rows = {
      {"del_none", "w", "0xabc", false, "Delegation del_none not found"},
      {root, "W", "0xabc", false, "Delegation wallet_id mismatch: expected w, got W"},
      {root, "w", "0xabd", false, "Delegate address mismatch: expected 0xAbC, got 0xabd"},
      {root, "w", "", false, "Delegate address mismatch: expected 0xAbC, got "},
      {root, "w", "0xABC", true, ""},   // one use of the root
      {child, "w", "0xDEF", true, ""},  // counts on the root too: its second
      {child, "w", "0xdef", false, "Delegation is not active (status: parent_revoked)"},
      {root, "w", "0xabc", false, "Delegation is not active (status: expired)"},
  };
  for (const Row& row : rows) {
    // Asking first, as the endpoint does, gives the same answer and spends nothing.
    auto asked = f.engine.check_delegation(row.id, row.wallet, row.delegate);
    // If check_delegation counted a use, the root would reach its limit after the first valid row
    // and the child's row would fail.
    EXPECT_EQ(asked.valid, row.valid) << row.id << " " << row.delegate;
    EXPECT_EQ(asked.reason.value_or(""), row.reason);
    auto v = f.engine.verify_delegation(row.id, row.wallet, row.delegate);
    EXPECT_EQ(v.valid, row.valid) << row.id << " " << row.delegate;
    EXPECT_EQ(v.reason.value_or(""), row.reason);
  }
  CreateDelegationRequest later;
  later.start_time = T + 50;
  auto pending = f.root(later);
  // The refusal comes from the start time alone; the status of this grant is already active.
  EXPECT_EQ(f.engine.verify_delegation(pending, "w", "0xabc").reason.value_or(""),
            "Delegation " + pending + " is not valid before " + std::to_string(T + 50));
  // The start is inclusive: at exactly T+50 the grant can be used.
  f.now = T + 50;
  EXPECT_TRUE(f.engine.verify_delegation(pending, "w", "0xabc").valid);
}

TEST(Delegation, ListsTreesAndTheWalletCap) {
  Fixture f;
  auto a = f.root();
  auto b = f.sub(a);
  auto c = f.root();
  auto list = f.engine.list_delegations("w");
  ASSERT_EQ(list.size(), 3u);
  // Lists keep creation order, with sub-grants mixed in between the roots.
  EXPECT_EQ(list[1].delegation_id, b);
  auto tree = f.engine.get_delegation_tree("w");
  // Three grants but two trees, since b appears only beneath its parent a.
  ASSERT_EQ(tree.size(), 2u);
  EXPECT_EQ(tree[0].grant.delegation_id, a);
  ASSERT_EQ(tree[0].children.size(), 1u);
  EXPECT_EQ(tree[0].children[0].grant.delegation_id, b);
  EXPECT_EQ(tree[1].grant.delegation_id, c);
  EXPECT_TRUE(f.engine.list_delegations("other").empty());
  EXPECT_TRUE(f.engine.get_delegation_tree("other").empty());
  // Starts at 3 because a, b and c already count, which brings the wallet to exactly 1000.
  for (std::size_t i = 3; i < kMaxGrantsPerWallet; i++) f.root();
  CreateDelegationRequest r{.wallet_id = "w", .delegate = "0xa"};
  EXPECT_EQ(f.engine.create_delegation(r, "del_more").error(), "wallet w already has the maximum of 1000 delegations");
}

TEST(Delegation, AThrowingCallPoisonsTheLock) {
  base::testing::LogCapture logs("tallowmar_agent::delegation");
  DelegationEngine engine(std::nullopt);
  EXPECT_TRUE(logs.contains("info DelegationEngine initialized (registry: None)"));
  {
    // A guard released without an exception leaves the engine usable, so the failure further down
    // can only come from the throw.
    auto g = engine.lock();
    ASSERT_TRUE(g);
  }
  try {
    // The guard has to live inside the try block: it is destroyed while the exception unwinds, and
    // its destructor then sees one more exception in flight than when it was made.
    auto g = engine.lock();
    ASSERT_TRUE(g);
    (*g)->fail_next_call_for_test();
    (*g)->list_delegations("w");
    FAIL();
  } catch (const std::runtime_error&) {
  }
  // The mutex itself was released during unwinding, so this returns an error instead of blocking.
  auto again = engine.lock();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "poisoned lock: another task failed inside");
  DelegationEngine named(std::string("0x12"));
  EXPECT_TRUE(logs.contains("DelegationEngine initialized (registry: Some(\"0x12\"))"));
}

}  // namespace
}  // namespace tallowmar::delegation
