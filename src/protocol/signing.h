// FROST threshold signing on top of the protocol handler.
//
// Every committee member authenticates a sign request (the owner's proof against the owner the
// chain records, or a delegation grant), answers it with one round-one commitment, and the member
// whose API took the request (the coordinator) picks the first `threshold` commitments in ascending
// identifier order and publishes that selection. The selected members sign, everyone holding the
// request's state collects the shares, and a signature is recorded only once it verifies under the
// wallet's group key.
//
// What the network says is checked before it is believed: a selection is followed only from the
// coordinator it names, a commitment or share only from the member whose identifier it carries, a
// share only when it verifies, and a received final signature only when it verifies. A request id
// is admitted once, so a repeated request can neither reset nonces nor make a member sign twice.
// Nonces leave the pool write-ahead and are taken out of the sign state before they are used: one
// commitment backs at most one share.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "libs/base/result.h"
#include "src/frost_trait/suite.h"
#include "src/network/topics/messages.h"
#include "src/nonce_pool/nonce_pool.h"
#include "src/protocol/handler.h"
#include "src/rate_limit/rate_limiter.h"

namespace tallowmar::protocol {

// The wallet factory's record of a wallet's owner ("0x" + 40 lower-case hex digits). The lookup
// blocks the command loop, so an implementation must give up after `timeout` with an error; a hung
// endpoint then refuses the request instead of freezing the agent.
class OwnerLookup {
 public:
  virtual ~OwnerLookup() = default;
  virtual base::Result<std::string> wallet_owner(const std::string& wallet_id, std::chrono::milliseconds timeout) = 0;
};

// Delegation grants and per-wallet policy programs belong to the policy subsystem. Until it is
// wired in, this default admits everything: every delegation is valid and no program refuses.
class SigningPolicy {
 public:
  virtual ~SigningPolicy() = default;
  // Why the grant does not cover the request, or nothing when it does.
  virtual std::optional<std::string> verify_delegation(const std::string& /*delegation_id*/,
                                                       const std::string& /*wallet_id*/,
                                                       const std::string& /*delegate_address*/) {
    return std::nullopt;
  }
  // Why the wallet's programs refuse the message, or nothing when they approve.
  virtual std::optional<std::string> evaluate(const std::string& /*wallet_id*/, std::span<const std::uint8_t> /*message*/) {
    return std::nullopt;
  }
};

// The per-signature fee, paid once per request by the coordinator after a verified signature.
// Returns the transaction hash or why the payment failed.
class FeeCollector {
 public:
  virtual ~FeeCollector() = default;
  virtual base::Result<std::string> collect_fee(const std::string& wallet_id, const std::vector<std::string>& committee) = 0;
};

inline constexpr std::size_t kEarlyCommitRequests = 100;
inline constexpr std::size_t kEarlyCommitsPerRequest = 20;
inline constexpr std::size_t kMaxStartedSessionsPerWallet = 1024;
inline constexpr std::chrono::milliseconds kOwnerLookupTimeout{5000};
inline constexpr std::string_view kNoOwner = "0x0000000000000000000000000000000000000000";

template <class S>
struct SuiteSign {
  std::optional<typename S::SigningNonces> nonces;  // present until this member's share round
  std::map<typename S::Identifier, typename S::SigningCommitments> commitments;
  std::map<typename S::Identifier, typename S::SignatureShare> shares;
  std::optional<typename S::SigningPackage> package;
  // Shares that beat this member's own share round: checked once the package is known.
  std::map<typename S::Identifier, typename S::SignatureShare> early_shares;
};

struct SignState {
  std::string wallet_id;
  CurveType curve = CurveType::Secp256k1;
  bool is_coordinator = false;
  bool selected = false;  // this member's share round ran
  // The coordinator's selection, kept while a commitment it names has not reached us yet.
  std::optional<network::topics::signing::SelectedSigners> pending_selection;
  SuiteSign<Secp256k1Suite> secp;
  SuiteSign<Ed25519Suite> ed;

  template <class S>
  SuiteSign<S>& suite() {
    if constexpr (std::is_same_v<S, Ed25519Suite>) {
      return ed;
    } else {
      return secp;
    }
  }
};

struct SigningDeps {
  std::shared_ptr<OwnerLookup> owner_lookup;           // none: owner-authenticated requests are refused
  std::shared_ptr<SigningPolicy> policy = std::make_shared<SigningPolicy>();
  std::shared_ptr<FeeCollector> fee_collector;         // none: no fee is collected
  std::optional<nonce_pool::NoncePool> nonce_pool;     // none: an in-memory pool
  std::optional<rate_limit::ProtocolRateLimiter> rate_limiter;
};

class Signing {
 public:
  // Installs itself as the handler's signing family; `handler` must outlive it.
  Signing(ProtocolHandler& handler, SigningDeps deps);
  Signing(const Signing&) = delete;
  Signing& operator=(const Signing&) = delete;

  void handle_signing_message(std::span<const std::uint8_t> data, const std::optional<p2p::PeerId>& source);
  void mark_as_coordinator(const std::string& request_id);
  void check_coordinator_threshold(const std::string& request_id);

  const std::unordered_map<std::string, SignState>& sign_states() const { return states_; }
  nonce_pool::NoncePool& nonce_pool() { return pool_; }
  std::uint64_t total_signatures() const { return total_signatures_; }

 private:
  struct EarlyCommit {
    std::string agent_id;
    Bytes frost_id;
    Bytes commitment;
  };

  void on_sign_request(network::topics::signing::SignRequest request);
  bool authenticate(const network::topics::signing::SignRequest& request);
  void admit(const std::string& request_id, const std::string& wallet_id, Bytes message);
  void on_commitment(const std::string& request_id, const std::string& agent_id, Bytes frost_id, Bytes commitment);
  void on_selected_signers(network::topics::signing::SelectedSigners selection, const std::optional<p2p::PeerId>& source);
  void on_partial_signature(network::topics::signing::PartialSignature share);
  void on_final_signature(network::topics::signing::FinalSignature final_sig);
  void on_delegation_rejection(const network::topics::signing::DelegationRejection& rejection,
                               const std::optional<p2p::PeerId>& source);

  template <class S>
  void admit_suite(const std::string& request_id, const std::string& wallet_id, Bytes message,
                   const storage::WalletKeys& keys);
  template <class S>
  void accept_commitment(const std::string& request_id, SignState& state, const std::string& agent_id,
                         const Bytes& frost_id, const Bytes& commitment);
  template <class S>
  void select_signers(const std::string& request_id, SignState& state);
  template <class S>
  void adopt_selection(const std::string& request_id, SignState& state,
                       const network::topics::signing::SelectedSigners& selection);
  template <class S>
  void sign_round2(const std::string& request_id);
  template <class S>
  void accept_share(const std::string& request_id, SignState& state, const network::topics::signing::PartialSignature& share);
  template <class S>
  void store_verified(const std::string& request_id, SignState& state, const typename S::Identifier& id,
                      typename S::SignatureShare share, const std::string& agent_id);
  template <class S>
  void aggregate(const std::string& request_id);
  template <class S>
  bool verify_final(const storage::WalletKeys& keys, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature);

  const storage::WalletKeys* wallet(const std::string& wallet_id) const;
  // The 1-based committee position of `agent_id` in the wallet, or nothing for a non-member.
  std::optional<std::uint16_t> position(const storage::WalletKeys& keys, const std::string& agent_id) const;
  void maybe_select(const std::string& request_id);
  // The coordinator's share of the work once its request completed: the fee, once.
  void on_completed_as_coordinator(const std::string& request_id, const std::string& wallet_id);
  void publish(const network::topics::SigningMessage& message);

  ProtocolHandler& handler_;
  SigningDeps deps_;
  nonce_pool::NoncePool pool_;
  rate_limit::ProtocolRateLimiter limiter_;
  std::unordered_map<std::string, SignState> states_;
  std::unordered_map<std::string, std::vector<EarlyCommit>> early_;
  std::uint64_t total_signatures_ = 0;
};

}  // namespace tallowmar::protocol
