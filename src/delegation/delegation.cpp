/*
 * Keeps delegation grants in memory and decides whether a delegate may act for a wallet. grants_
 * holds the grants by id, while by_wallet_ and children_ hold ids that must exist there, so
 * creation fills them together. The passing of time changes nothing by itself: a lapse is stored
 * when refresh_status next runs on the grant or a descendant, and later calls build on that stored
 * status. Verification runs the same checks as check_delegation, then charges the whole chain. The
 * engine's methods take no lock themselves; the Guard from lock() holds it for them.
 */
#include "src/delegation/delegation.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <stdexcept>

#include "libs/base/log_target.h"

namespace tallowmar::delegation {
namespace {

spdlog::logger* log() { return base::log_target<"tallowmar_agent::delegation">(); }

// Ignores letter case only, so "0xAbC" matches "0xABC" but not "0xabd". The size test must come
// first: this form of std::equal reads as many characters from b as a has.
bool same_address(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // std::tolower is undefined for negative values other than EOF, which a plain char can
           // hold, hence the casts.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Expired and HeartbeatExpired are left out, so refresh_status keeps recomputing them and a
// heartbeat can bring the latter back.
bool final_status(AuthorityStatus s) { return s == AuthorityStatus::Revoked || s == AuthorityStatus::ParentRevoked; }

// The earlier of two end times, 0 counting as later than any time.
std::uint64_t earlier_end(std::uint64_t a, std::uint64_t b) {
  if (a == 0) return b;
  if (b == 0) return a;
  return std::min(a, b);
}

// The fields a root grant and a sub-grant take alike from their request.
template <class Request>
DelegationGrant fresh_grant(const std::string& id, const Request& r, std::uint64_t now) {
  // The caller still has to set wallet_id, delegator, end_time, the signature and, for a
  // sub-grant, parent_id. Status and operations_used keep their defaults, Active and 0.
  DelegationGrant g;
  g.delegation_id = id;
  g.delegate = r.delegate;
  g.scope = r.scope;
  g.start_time = r.start_time ? r.start_time : now;
  g.allow_sub_delegation = r.allow_sub_delegation;
  g.heartbeat_ttl = r.heartbeat_ttl;
  // Counting from creation gives the delegate one full heartbeat_ttl before the first heartbeat is
  // due.
  g.last_heartbeat = now;
  g.created_at = now;
  return g;
}

}  // namespace

const char* status_text(AuthorityStatus status) {
  switch (status) {
    case AuthorityStatus::Active: return "active";
    case AuthorityStatus::Expired: return "expired";
    case AuthorityStatus::Revoked: return "revoked";
    case AuthorityStatus::HeartbeatExpired: return "heartbeat_expired";
    case AuthorityStatus::ParentRevoked: return "parent_revoked";
  }
  return "unknown";
}

std::uint64_t system_unix_seconds() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A clock set before 1970 gives 0 here; a plain cast would turn the negative count into a huge
  // time and expire grants that have an end.
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

DelegationEngine::DelegationEngine(std::optional<std::string> registry, UnixClock clock)
    : registry_(std::move(registry)), clock_(std::move(clock)) {
  log()->info("DelegationEngine initialized (registry: {})",
              registry_ ? "Some(\"" + *registry_ + "\")" : std::string("None"));
}

// The count is compared with the one taken at construction, so a guard made while another
// exception is already unwinding does not poison the engine by itself. A moved-from guard owns no
// lock and is skipped. lock_ is released after this body, so poisoned_ is written under the mutex.
DelegationEngine::Guard::~Guard() {
  // A call that threw while this guard was held may have left the maps half-changed.
  if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) engine_->poisoned_ = true;
}

base::Result<DelegationEngine::Guard> DelegationEngine::lock() {
  // The mutex comes first because poisoned_ is guarded by it. It is not recursive: a thread that
  // still holds a Guard must not call this again.
  std::unique_lock<std::mutex> l(mutex_);
  if (poisoned_) return base::Error{"poisoned lock: another task failed inside"};
  return Guard(this, std::move(l));
}

void DelegationEngine::maybe_fail() {
  if (fail_next_) {
    // Cleared before the throw, so one request causes one failure.
    fail_next_ = false;
    throw std::runtime_error("injected engine failure");
  }
}

// Brings the ancestors up to date first, then this grant, because a child's status depends on its
// parent's. An unknown id is ignored, which lets callers refresh before they look the id up.
void DelegationEngine::refresh_status(const std::string& id, std::uint64_t now, int depth) {
  auto it = grants_.find(id);
  if (it == grants_.end() || depth > static_cast<int>(kMaxDepth)) return;
  DelegationGrant& g = it->second;
  if (final_status(g.status)) return;
  if (g.parent_id) {
    refresh_status(*g.parent_id, now, depth + 1);
    auto parent = grants_.find(*g.parent_id);
    // Any inactive parent counts, not just a revoked one. The result is final, so a child read
    // while its parent's heartbeat has lapsed stays parent_revoked even after the parent is
    // revived.
    if (parent == grants_.end() || parent->second.status != AuthorityStatus::Active) {
      g.status = AuthorityStatus::ParentRevoked;
      return;
    }
  }
  // The first matching rule wins, so a grant past both its end and its heartbeat reads as expired,
  // which a heartbeat cannot undo. The end is exclusive and the ttl inclusive: with an end of T+10
  // the grant is expired at T+10, with a ttl of 60 it is still active at T+60 and lapses at T+61.
  if (g.end_time != 0 && g.end_time <= now) g.status = AuthorityStatus::Expired;
  else if (g.heartbeat_ttl != 0 && now > g.last_heartbeat + g.heartbeat_ttl) g.status = AuthorityStatus::HeartbeatExpired;
  else if (g.scope.max_operations != 0 && g.operations_used >= g.scope.max_operations) g.status = AuthorityStatus::Expired;
  else g.status = AuthorityStatus::Active;
}

base::Result<void> DelegationEngine::check_new(const std::string& id, const std::string& wallet_id,
                                               const DelegationScope& scope) const {
  if (grants_.count(id)) return base::Error{"Delegation " + id + " already exists"};
  // This agent signs opaque messages: it cannot tell a chain, a value or a contract from them, so a
  // grant that relies on such a limit would be wider than its grantor meant.
  if (!scope.chains.empty() || scope.max_value != 0 || !scope.allowed_contracts.empty())
    return base::Error{"scope limits on chains, max_value and allowed_contracts are not enforced by this agent"};
  // Ids are not removed from by_wallet_ when a grant ends, so expired and revoked grants count
  // towards the cap too.
  auto w = by_wallet_.find(wallet_id);
  if (w != by_wallet_.end() && w->second.size() >= kMaxGrantsPerWallet)
    return base::Error{"wallet " + wallet_id + " already has the maximum of " + std::to_string(kMaxGrantsPerWallet) +
                       " delegations"};
  return {};
}

base::Result<DelegationGrant> DelegationEngine::create_delegation(const CreateDelegationRequest& r, const std::string& id) {
  maybe_fail();
  const std::uint64_t now = clock_();
  // An end equal to now is refused as well, since refresh_status would already call such a grant
  // expired.
  if (r.end_time != 0 && r.end_time <= now) return base::Error{"end_time must be in the future"};
  if (auto ok = check_new(id, r.wallet_id, r.scope); !ok) return std::move(ok).take_error();
  DelegationGrant g = fresh_grant(id, r, now);
  g.wallet_id = r.wallet_id;
  g.delegator = r.delegator;
  g.end_time = r.end_time;
  g.delegator_signature = r.owner_signature;
  // Both maps must change together: the list and tree calls look up each id of by_wallet_ with
  // at(), which throws if the grant is missing.
  grants_[id] = g;
  by_wallet_[g.wallet_id].push_back(id);
  log()->info("Created delegation {} for wallet {} (delegator={}, delegate={}, ttl={}s)", id, g.wallet_id, g.delegator,
              g.delegate, g.heartbeat_ttl);
  return g;
}

base::Result<DelegationGrant> DelegationEngine::create_sub_delegation(const CreateSubDelegationRequest& r,
                                                                      const std::string& id) {
  maybe_fail();
  const std::uint64_t now = clock_();
  auto it = grants_.find(r.parent_delegation_id);
  if (it == grants_.end()) return base::Error{"Parent delegation " + r.parent_delegation_id + " not found"};
  // This looks at the stored status, before the refresh below. A parent whose end passed unnoticed
  // therefore gets through here and is reported as "has expired"; on the next attempt the stored
  // status is Expired and this message is given instead.
  if (it->second.status != AuthorityStatus::Active)
    return base::Error{"Parent delegation " + r.parent_delegation_id + " is not active (status: " +
                       status_text(it->second.status) + ")"};
  if (!it->second.allow_sub_delegation)
    return base::Error{"Parent delegation " + r.parent_delegation_id + " does not allow sub-delegation"};
  refresh_status(r.parent_delegation_id, now);
  const DelegationGrant& parent = grants_.at(r.parent_delegation_id);
  if (parent.status != AuthorityStatus::Active)
    return base::Error{"Parent delegation " + r.parent_delegation_id + " has expired"};
  // Counts the parent's own depth by walking up to the root. A root parent gives 1 and its child
  // is 2; a parent at depth 8 would give a child at 9, which is refused.
  std::size_t depth = 1;
  for (const DelegationGrant* p = &parent; p->parent_id; p = &grants_.at(*p->parent_id)) depth++;
  if (depth + 1 > kMaxDepth)
    return base::Error{"delegation chain would be " + std::to_string(depth + 1) + " deep (max " +
                       std::to_string(kMaxDepth) + ")"};
  if (auto ok = check_new(id, parent.wallet_id, r.scope); !ok) return std::move(ok).take_error();
  DelegationGrant g = fresh_grant(id, r, now);
  // Wallet and delegator come from the parent, not the request, so a sub-grant cannot move to
  // another wallet or name another grantor.
  g.wallet_id = parent.wallet_id;
  g.delegator = parent.delegate;
  g.parent_id = parent.delegation_id;
  // With a parent end of T+100, a request for T+500 or for no end both give T+100. The parent's
  // start time and use limit are not copied; checks walk up the chain for those.
  g.end_time = earlier_end(parent.end_time, r.end_time);
  g.delegator_signature = r.delegator_signature;
  grants_[id] = g;
  // parent is still valid after the insertion above, because std::map keeps references to its
  // elements when others are added.
  children_[parent.delegation_id].push_back(id);
  by_wallet_[g.wallet_id].push_back(id);
  log()->info("Created sub-delegation {} under parent {} (delegate={})", id, r.parent_delegation_id, g.delegate);
  return g;
}

base::Result<void> DelegationEngine::process_heartbeat(const std::string& id) {
  maybe_fail();
  auto it = grants_.find(id);
  if (it == grants_.end()) return base::Error{"Delegation " + id + " not found"};
  DelegationGrant& g = it->second;
  // The stored status is tested without a refresh, so a lapse that no read has noticed yet is
  // renewed without the reactivation log line.
  if (g.status != AuthorityStatus::Active && g.status != AuthorityStatus::HeartbeatExpired)
    return base::Error{"Delegation " + id + " is " + status_text(g.status) + " — cannot heartbeat"};
  g.last_heartbeat = clock_();
  if (g.status == AuthorityStatus::HeartbeatExpired) {
    g.status = AuthorityStatus::Active;
    log()->info("Delegation {} reactivated via heartbeat", id);
  }
  return {};
}

// Overwrites whatever status a descendant had, so one revoked earlier on its own becomes
// parent_revoked.
void DelegationEngine::revoke_recursive(const std::string& id, bool root) {
  grants_.at(id).status = root ? AuthorityStatus::Revoked : AuthorityStatus::ParentRevoked;
  auto c = children_.find(id);
  if (c == children_.end()) return;
  for (const std::string& child : c->second) revoke_recursive(child, false);
}

base::Result<void> DelegationEngine::revoke_delegation(const std::string& id) {
  maybe_fail();
  if (!grants_.count(id)) return base::Error{"Delegation " + id + " not found"};
  revoke_recursive(id, true);
  log()->info("Revoked delegation {} (cascading)", id);
  return {};
}

std::optional<DelegationGrant> DelegationEngine::get_delegation(const std::string& id) {
  maybe_fail();
  refresh_status(id, clock_());
  auto it = grants_.find(id);
  if (it == grants_.end()) return std::nullopt;
  return it->second;
}

std::vector<DelegationGrant> DelegationEngine::list_delegations(const std::string& wallet_id) {
  maybe_fail();
  std::vector<DelegationGrant> out;
  auto w = by_wallet_.find(wallet_id);
  if (w == by_wallet_.end()) return out;
  // One clock reading serves the whole list, so grants are judged at the same instant.
  const std::uint64_t now = clock_();
  for (const std::string& id : w->second) refresh_status(id, now);
  for (const std::string& id : w->second) out.push_back(grants_.at(id));
  return out;
}

DelegationTreeNode DelegationEngine::build_tree_node(const std::string& id, std::uint64_t now) {
  refresh_status(id, now);
  // The grant is copied after the refresh, so the node carries the current status.
  DelegationTreeNode node{grants_.at(id), {}};
  auto c = children_.find(id);
  if (c != children_.end())
    for (const std::string& child : c->second) node.children.push_back(build_tree_node(child, now));
  return node;
}

std::vector<DelegationTreeNode> DelegationEngine::get_delegation_tree(const std::string& wallet_id) {
  maybe_fail();
  std::vector<DelegationTreeNode> out;
  auto w = by_wallet_.find(wallet_id);
  if (w == by_wallet_.end()) return out;
  const std::uint64_t now = clock_();
  for (const std::string& id : w->second)
    if (!grants_.at(id).parent_id) out.push_back(build_tree_node(id, now));
  return out;
}

DelegationVerification DelegationEngine::check_delegation(const std::string& id, const std::string& wallet_id,
                                                          const std::string& delegate) {
  maybe_fail();
  const std::uint64_t now = clock_();
  refresh_status(id, now);
  DelegationVerification v{id, delegate, wallet_id, false, std::nullopt};
  auto it = grants_.find(id);
  if (it == grants_.end()) {
    v.reason = "Delegation " + id + " not found";
    return v;
  }
  DelegationGrant& g = it->second;
  if (g.wallet_id != wallet_id) {
    v.reason = "Delegation wallet_id mismatch: expected " + g.wallet_id + ", got " + wallet_id;
    return v;
  }
  if (!same_address(g.delegate, delegate)) {
    v.reason = "Delegate address mismatch: expected " + g.delegate + ", got " + delegate;
    return v;
  }
  // Active here also vouches for the ancestors, since the refresh above turns a grant with an
  // inactive parent into parent_revoked.
  if (g.status != AuthorityStatus::Active) {
    v.reason = std::string("Delegation is not active (status: ") + status_text(g.status) + ")";
    return v;
  }
  // A start time is not part of the status: a grant that has not started yet still reads as
  // active. It is therefore tested here, for the grant and each ancestor.
  for (const DelegationGrant* p = &g;; p = &grants_.at(*p->parent_id)) {
    if (p->start_time > now) {
      v.reason = "Delegation " + p->delegation_id + " is not valid before " + std::to_string(p->start_time);
      return v;
    }
    if (!p->parent_id) break;
  }
  v.valid = true;
  return v;
}

DelegationVerification DelegationEngine::verify_delegation(const std::string& id, const std::string& wallet_id,
                                                           const std::string& delegate) {
  // The limit is tested before the use is counted, so with max_operations 2 the second use is
  // still valid, and the next refresh then finds 2 >= 2 and stores Expired.
  DelegationVerification v = check_delegation(id, wallet_id, delegate);
  if (!v.valid) return v;
  // One use, on the grant and on every grant above it: a sub-grant cannot spend more than its parent allows.
  for (DelegationGrant* p = &grants_.at(id);; p = &grants_.at(*p->parent_id)) {
    p->operations_used++;
    if (!p->parent_id) break;
  }
  return v;
}

}  // namespace tallowmar::delegation
