// What FROST signing needs from the rest of the agent, behind small interfaces so the protocol can
// be driven in-process by tests and the on-chain and policy sides can be wired in separately.
//
// Every seam is called on the command loop's thread, and none may make it wait: an owner lookup
// that is not answered from a fresh cache entry runs elsewhere and answers on the loop's thread
// later, while the request that needed it waits parked and other wallets are served; the fee
// payment sends a transaction and may wait for a receipt, so it runs elsewhere too and reports
// back through a callback the handler turns into events on its own thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/result.h"

namespace tallowmar::protocol {

// The wallet factory's record of a wallet's owner ("0x" + 40 hex digits, either case). Every form
// gives up after `timeout` with an error, so a hung endpoint refuses the request that needed it.
class OwnerLookup {
 public:
  using OwnerDone = std::function<void(base::Result<std::string> owner)>;
  virtual ~OwnerLookup() = default;
  // Waits for the answer: for callers off the command loop, never on it.
  virtual base::Result<std::string> wallet_owner(const std::string& wallet_id, std::chrono::milliseconds timeout) = 0;
  // The answer if it is at hand without asking the chain (a fresh cache entry), or nothing.
  virtual std::optional<std::string> owner_at_hand(const std::string& /*wallet_id*/) { return std::nullopt; }
  // Asks without waiting: `done` gets the answer, or the error (after `timeout` at the latest), on
  // the command loop's thread, at once or later, exactly once (never, when the agent stops first).
  // This base answers at once with the waiting form; a lookup that may be slow overrides it.
  virtual void wallet_owner_then(const std::string& wallet_id, std::chrono::milliseconds timeout, OwnerDone done) {
    done(wallet_owner(wallet_id, timeout));
  }
};

// Delegation grants and per-wallet policy programs. This base is what an agent without a delegation
// engine has: it cannot check a grant, so every delegated request is refused (a delegation id must
// never stand in for the owner's proof unchecked), and it holds no policy programs, so no program
// refuses a message. An agent that checks grants installs a policy that overrides both.
class SigningPolicy {
 public:
  virtual ~SigningPolicy() = default;
  // Whether grants can be checked here at all; without an engine verify_delegation is never asked.
  virtual bool has_delegation_engine() const { return false; }
  // Why the grant does not cover the request, or nothing when it does.
  virtual std::optional<std::string> verify_delegation(const std::string& /*delegation_id*/,
                                                       const std::string& /*wallet_id*/,
                                                       const std::string& /*delegate_address*/) {
    return std::string(kNoDelegationEngine);
  }
  // What a delegated request carries to prove that its delegate asked for it: the delegate's
  // owner-style signature over the request's sign action ("0x" + lower-case hex of the message) at
  // `timestamp`, in the request's owner fields.
  struct DelegateProof {
    std::optional<std::string> signature;
    std::optional<std::uint64_t> timestamp;
    std::span<const std::uint8_t> message;
  };
  // The grant check of a delegated request, proof included. A policy that admits grants must check
  // the proof: a grant's id and delegate are no secret.
  virtual std::optional<std::string> verify_delegated_request(const std::string& delegation_id,
                                                              const std::string& wallet_id,
                                                              const std::string& delegate_address,
                                                              const DelegateProof& /*proof*/) {
    return verify_delegation(delegation_id, wallet_id, delegate_address);
  }
  // Why the wallet's programs refuse the message, or nothing when they approve.
  virtual std::optional<std::string> evaluate(const std::string& /*wallet_id*/,
                                              std::span<const std::uint8_t> /*message*/) {
    return std::nullopt;
  }
  // The same judgement for the sign-request intake, which must not wait for it: `done` gets the
  // verdict on the command loop's thread, at once or later, at most once (never, when the agent
  // stops first). A policy whose programs run off the loop overrides it.
  using PolicyDone = std::function<void(std::optional<std::string> refusal)>;
  virtual void evaluate_then(const std::string& wallet_id, std::span<const std::uint8_t> message, PolicyDone done) {
    done(evaluate(wallet_id, message));
  }

  static constexpr std::string_view kNoDelegationEngine = "Delegation engine not configured on this agent";
};

// One signature fee to pay: everything the payment needs, copied, so it may outlive the request.
struct FeeRequest {
  std::string request_id;
  std::string wallet_id;
  std::string curve;                   // "secp256k1" or "ed25519"
  std::vector<std::string> committee;  // peer ids; empty when the wallet has no metadata record
  std::string rpc_url;
  std::string fee_collector;
  std::string agent_registry;
  std::string node_address;            // empty when the node has no wallet
};

// A payment that went out. An empty tx_hash means fees are switched off and nothing was sent.
struct FeeReceipt {
  std::string tx_hash;
  std::string fee_wei;
};

using FeeDone = std::function<void(base::Result<FeeReceipt>)>;

// The per-signature fee, paid once per request by the coordinator after a verified signature.
// collect_fee must return at once; `done` may be called later from any thread, exactly once.
// The agent installs none: its command loop pays each coordinated result, so a collector here would pay twice.
class FeeCollector {
 public:
  virtual ~FeeCollector() = default;
  virtual void collect_fee(FeeRequest request, FeeDone done) = 0;
};

}  // namespace tallowmar::protocol
