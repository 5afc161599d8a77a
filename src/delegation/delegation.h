// Delegation grants: a wallet owner lets a delegate request signatures for a limited time.
//
// A grant names the wallet, its delegator and delegate, may end at a time, may demand heartbeats,
// may count uses, and may let the delegate pass a narrower grant on (a sub-grant); the grants of a
// wallet form trees under their root grants. Statuses are recomputed on every read on an injected
// clock: expired at end_time, heartbeat_expired after a lapse, expired once max_operations are used;
// revoked and parent_revoked are final.
//
// Limits are enforced, not only recorded: a grant is not usable before its start_time, each verified
// use counts on the grant and every ancestor, and scope fields this agent cannot check (chains, a
// value limit, contracts) are refused at creation rather than silently ignored. A wallet holds at
// most 1,000 grants, a chain of sub-grants is at most 8 deep.
//
// Grant ids are chosen by the caller (the endpoints derive them from the signed request, so every
// committee member files the same grant under the same id).
//
// One engine per agent, shared by the HTTP endpoints and the protocol handler through lock(): an
// engine call that throws leaves the engine poisoned, and every later lock() fails, so nobody reads
// grants a half-finished change may have left inconsistent.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "libs/base/result.h"

namespace tallowmar::delegation {

enum class AuthorityStatus { Active, Expired, Revoked, HeartbeatExpired, ParentRevoked };
const char* status_text(AuthorityStatus status);

struct DelegationScope {
  std::vector<std::string> chains;
  std::uint64_t max_value = 0;
  std::uint64_t max_operations = 0;  // 0 = no limit
  std::vector<std::string> allowed_contracts;
};

struct DelegationGrant {
  std::string delegation_id;
  std::string wallet_id;
  std::string delegator;
  std::string delegate;
  std::optional<std::string> parent_id;
  DelegationScope scope;
  std::uint64_t start_time = 0;
  std::uint64_t end_time = 0;  // 0 = no end
  bool allow_sub_delegation = false;
  std::uint64_t heartbeat_ttl = 0;  // 0 = no heartbeats needed
  std::uint64_t last_heartbeat = 0;
  AuthorityStatus status = AuthorityStatus::Active;
  std::uint64_t operations_used = 0;
  std::uint64_t created_at = 0;
  std::string delegator_signature;  // kept for the record; never shown
};

struct DelegationTreeNode {
  DelegationGrant grant;
  std::vector<DelegationTreeNode> children;
};

struct DelegationVerification {
  std::string delegation_id;
  std::string delegate_address;
  std::string wallet_id;
  bool valid = false;
  std::optional<std::string> reason;
};

struct CreateDelegationRequest {
  std::string wallet_id;
  std::string delegator;
  std::string delegate;
  DelegationScope scope;
  std::uint64_t start_time = 0;
  std::uint64_t end_time = 0;
  bool allow_sub_delegation = true;
  std::uint64_t heartbeat_ttl = 0;
  std::string owner_signature;
  std::uint64_t timestamp = 0;
};

struct CreateSubDelegationRequest {
  std::string parent_delegation_id;
  std::string delegate;
  DelegationScope scope;
  std::uint64_t start_time = 0;
  std::uint64_t end_time = 0;
  bool allow_sub_delegation = false;
  std::uint64_t heartbeat_ttl = 0;
  std::string delegator_signature;
  std::uint64_t timestamp = 0;
};

using UnixClock = std::function<std::uint64_t()>;
std::uint64_t system_unix_seconds();

inline constexpr std::size_t kMaxGrantsPerWallet = 1000;
inline constexpr std::size_t kMaxDepth = 8;  // a root grant is depth 1

class DelegationEngine {
 public:
  explicit DelegationEngine(std::optional<std::string> registry, UnixClock clock = system_unix_seconds);

  // Exclusive access. Fails once an earlier holder's call threw (the engine may be half-changed).
  class Guard {
   public:
    Guard(Guard&& o) noexcept : engine_(o.engine_), lock_(std::move(o.lock_)), exceptions_(o.exceptions_) {}
    ~Guard();
    DelegationEngine* operator->() const { return engine_; }
    DelegationEngine& operator*() const { return *engine_; }

   private:
    friend class DelegationEngine;
    Guard(DelegationEngine* e, std::unique_lock<std::mutex> l)
        : engine_(e), lock_(std::move(l)), exceptions_(std::uncaught_exceptions()) {}
    DelegationEngine* engine_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };
  base::Result<Guard> lock();

  // The calls below need the lock (take them through a Guard).
  bool contains(const std::string& id) const { return grants_.count(id) != 0; }
  base::Result<DelegationGrant> create_delegation(const CreateDelegationRequest& request, const std::string& id);
  base::Result<DelegationGrant> create_sub_delegation(const CreateSubDelegationRequest& request, const std::string& id);
  base::Result<void> process_heartbeat(const std::string& id);
  base::Result<void> revoke_delegation(const std::string& id);
  std::optional<DelegationGrant> get_delegation(const std::string& id);
  std::vector<DelegationGrant> list_delegations(const std::string& wallet_id);
  std::vector<DelegationTreeNode> get_delegation_tree(const std::string& wallet_id);
  // Checks that the grant covers a request by `delegate` for `wallet_id`; a valid answer counts one
  // use on the grant and on each of its ancestors.
  DelegationVerification verify_delegation(const std::string& id, const std::string& wallet_id,
                                           const std::string& delegate);
  // The same checks without counting a use: what an endpoint asks before it passes a request on
  // to the committee, whose members then count it.
  DelegationVerification check_delegation(const std::string& id, const std::string& wallet_id,
                                          const std::string& delegate);

  // Test hook: makes the next engine call throw, to exercise poisoning.
  void fail_next_call_for_test() { fail_next_ = true; }

 private:
  void refresh_status(const std::string& id, std::uint64_t now, int depth = 0);
  void revoke_recursive(const std::string& id, bool root);
  DelegationTreeNode build_tree_node(const std::string& id, std::uint64_t now);
  base::Result<void> check_new(const std::string& id, const std::string& wallet_id, const DelegationScope& scope) const;
  void maybe_fail();

  std::optional<std::string> registry_;
  UnixClock clock_;
  std::map<std::string, DelegationGrant> grants_;
  std::map<std::string, std::vector<std::string>> by_wallet_;
  std::map<std::string, std::vector<std::string>> children_;
  std::mutex mutex_;
  bool poisoned_ = false;
  bool fail_next_ = false;
};

}  // namespace tallowmar::delegation
