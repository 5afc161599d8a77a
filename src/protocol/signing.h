// FROST threshold signing on top of the protocol handler.
//
// A sign request counts only from a member of the wallet's committee (only a member's API takes
// one); anyone else's is dropped before it costs anything. Every committee member authenticates a
// sign request (the owner's proof, dated at most kMaxProofLeadSecs ahead, against the wallet's
// creator or the owner the chain records, or a delegation grant), answers it with one round-one
// commitment, and the member
// whose API took the request (the coordinator) picks the first `threshold` commitments in ascending
// identifier order and publishes that selection. The selected members sign, everyone holding the
// request's state collects the shares, and a signature is recorded only once it verifies under the
// wallet's group key. A member that refuses a request (its policy programs, or a grant it does not
// hold) says so on the signing topic; once refusals from distinct members, each speaking for
// itself, leave fewer members than the threshold, the request fails with the reason at once.
//
// What the network says is checked before it is believed: a selection is followed only from the
// request's coordinator (the member that published the request), a commitment or share only from
// the member whose identifier it carries, a share only when it verifies, and a received final
// signature only when it verifies. A request id is admitted once, so a repeated request can
// neither reset nonces nor make a member sign twice; and an owner's proof authorises one request:
// every member records the proof of each request it admits (the agent's record of used proofs,
// until the proof's window closes, charged to the member that published the request, each member
// within its share) and drops, with a log line, a request whose proof it has seen under another
// id, so nobody who saw a request can have it signed again under a new id. A request of this
// agent's own that this member refuses for its own capacity gives its proof back.
// Nonces leave the pool write-ahead and are taken out of the sign state before they are used: one
// commitment backs at most one share.
//
// The command loop never waits for the chain. A request whose wallet's owner is the factory's and
// not at hand in the cache waits parked (at most kMaxParkedPerWallet per wallet, kMaxParkedRequests
// in all; a further one is refused with the figures) while one lookup per wallet runs off the loop,
// and the loop goes on serving other wallets. When the answer comes, each parked request is checked
// again for what may have changed meanwhile (the wallet still held, the id not taken since, the
// proof unused and its window still open) and then admitted or refused as it would have been at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "libs/base/result.h"
#include "libs/base/throttle.h"
#include "src/frost_trait/suite.h"
#include "src/network/topics/messages.h"
#include "src/nonce_pool/nonce_pool.h"
#include "src/protocol/handler.h"
#include "src/protocol/seams.h"
#include "src/rate_limit/rate_limiter.h"

namespace tallowmar::protocol {

inline constexpr std::size_t kEarlyCommitRequests = 100;
inline constexpr std::size_t kEarlyCommitsPerRequest = 20;
// Early commitments one member may have waiting, over all requests, so one member cannot fill the
// buffer for everyone.
inline constexpr std::size_t kEarlyCommitsPerSource = 16;
inline constexpr std::chrono::seconds kEarlyCommitLifetime{60};
// Request ids are remembered for as long as an owner proof that admitted them can stay valid (its
// timestamp may lie up to 300 s either side of the clock), so a repeat is ignored even after the
// results poll has taken the session away.
inline constexpr std::chrono::seconds kRequestIdMemory{2 * 300 + 10};
inline constexpr std::size_t kMaxRememberedRequests = 200'000;
inline constexpr std::size_t kMaxStartedSessionsPerWallet = 1024;
// How long at least a wallet that refused one of our own requests for capacity is reported busy to
// the API (for a crowded window, until a tenth of the limit is free again): the requests taken
// meanwhile would only fail, and the room that frees meanwhile is taken when it ends.
inline constexpr std::chrono::milliseconds kWalletBusyFor{100};
inline constexpr std::size_t kFinalsKeptPerRequest = 4;  // while its policy verdict is out
// Requests with policy refusals being counted at one time; more are not tracked (they time out).
inline constexpr std::size_t kMaxRefusedRequests = 10'000;
// Refusals of requests not seen yet (gossip gives no order between publishers), held until the
// request arrives: at most this many requests, this many refusals each, for kEarlyCommitLifetime.
inline constexpr std::size_t kEarlyRefusalRequests = 1'000;
inline constexpr std::size_t kEarlyRefusalsPerRequest = 64;
inline constexpr std::chrono::milliseconds kOwnerLookupTimeout{5000};
// Sign requests waiting for their wallet's owner from the chain: per wallet (one lookup answers for
// all of them) and in all.
inline constexpr std::size_t kMaxParkedPerWallet = 256;
inline constexpr std::size_t kMaxParkedRequests = 4096;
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
  std::string coordinator;  // the author of the request, whose selection alone is followed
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
  std::optional<nonce_pool::NoncePool> nonce_pool;     // set: replaces the handler's pool
  std::optional<rate_limit::ProtocolRateLimiter> rate_limiter;  // set: replaces the handler's limiter
  // Wall-clock seconds for the owner proof's freshness window; unset: the system clock.
  std::function<std::uint64_t()> unix_clock;
};

// Admission of a sign request for a threshold-ECDSA wallet, installed by the ECDSA side. It runs
// after the rate limit, the session cap, SigningStarted and the policy, for a wallet whose keys
// this node holds.
using EcdsaAdmission = std::function<void(const std::string& request_id, const std::string& wallet_id, Bytes message)>;

// The handler's FROST signing component. Every handler builds one, and the handler's signing-topic
// messages and its signing calls go through the component in charge: one built outside the handler
// takes over from the handler's own until it is destroyed (so code that builds its own keeps
// working), and the handler's calls then reach it.
class Signing {
 public:
  // `handler` must outlive it. Deps that carry a rate limiter replace the handler's; a nonce pool
  // replaces the handler's unless that one is persistent and the given one is not, and the
  // handler's wallets are registered in it either way.
  Signing(ProtocolHandler& handler, SigningDeps deps);
  ~Signing();
  Signing(const Signing&) = delete;
  Signing& operator=(const Signing&) = delete;

  void configure(SigningDeps deps);
  void set_owner_lookup(std::shared_ptr<OwnerLookup> lookup) { deps_.owner_lookup = std::move(lookup); }
  void set_fee_collector(std::shared_ptr<FeeCollector> fees) { deps_.fee_collector = std::move(fees); }
  void set_policy(std::shared_ptr<SigningPolicy> policy);
  void set_ecdsa_admission(EcdsaAdmission admit) { ecdsa_admission_ = std::move(admit); }

  void handle_signing_message(std::span<const std::uint8_t> data, const std::optional<p2p::PeerId>& source);
  // This agent's own request, asked before it is published. When this member's own bounds would
  // turn it away (the wallet crowded with this agent's requests, its unfinished sessions at the
  // cap, the requests waiting for its owner from the chain at their bound), it fails here at once
  // with the reason and the proof its API spent is given back; it must then not be published: the
  // other members would take it, and spend its proof, for a request nobody coordinates. True when
  // it was refused.
  bool refuse_own_for_capacity(const network::topics::signing::SignRequest& request);
  void mark_as_coordinator(const std::string& request_id);
  void check_coordinator_threshold(const std::string& request_id);
  // Drops the state of requests whose sessions timed out, and reports finished fee payments.
  void tick(const std::vector<std::string>& timed_out);

  const std::unordered_map<std::string, SignState>& sign_states() const { return states_; }
  nonce_pool::NoncePool& nonce_pool() { return handler_.nonce_pool(); }
  std::uint64_t total_signatures() const { return handler_.throughput().total_signatures; }
  // Requests waiting for their wallet's owner from the chain, in all and for one wallet.
  std::size_t parked_requests() const { return parked_ids_.size(); }
  std::size_t parked_requests(const std::string& wallet_id) const {
    auto it = parked_.find(wallet_id);
    return it == parked_.end() ? 0 : it->second.size();
  }

 private:
  struct EarlyCommit {
    std::string agent_id;
    Bytes frost_id;
    Bytes commitment;
  };

  // What is left of an owner proof's check once the proof has recovered its signer: the match with
  // the wallet's owner.
  struct OwnerCheck {
    std::string signer;
  };
  struct Parked {
    network::topics::signing::SignRequest request;
    std::optional<std::string> author;
    OwnerCheck check;
  };

  // `author` is the gossip source's peer id; none for this agent's own hand-off.
  void on_sign_request(network::topics::signing::SignRequest request, const std::optional<std::string>& author);
  // Nothing when the request may be admitted; otherwise why not (also logged). Nothing with
  // `ask_chain` set: the owner must come from the chain first, and the check then decides.
  std::optional<std::string> authenticate(const network::topics::signing::SignRequest& request,
                                          std::optional<OwnerCheck>& ask_chain);
  // The owner match of an authenticated proof, given whom the wallet answers to (or why that is not known).
  std::optional<std::string> judge_owner(const network::topics::signing::SignRequest& request, const OwnerCheck& check,
                                         const base::Result<storage::WalletOwner>& owner);
  // The request once authenticated (or refused): admitted within the wallet's bounds, or turned away.
  void conclude(network::topics::signing::SignRequest request, const std::optional<std::string>& author,
                std::optional<std::string> refused);
  // Holds the request until its wallet's owner comes from the chain (one lookup per wallet), or
  // refuses it when the parked set is full.
  void park(network::topics::signing::SignRequest request, const std::optional<std::string>& author, OwnerCheck check);
  // The lookup's answer for the wallet: every request parked for it goes on, or is refused.
  void resume(const std::string& wallet_id, const base::Result<std::string>& factory_owner);
  // Whether the request id was admitted, is running or waits parked.
  bool seen_request(const std::string& request_id);
  // Whether the wallet's rate and session bounds let the request in (a refusal is logged, and
  // answered to this agent's API). `own`: the request came from this agent's API, which waits for
  // its outcome.
  bool admissible(const std::string& request_id, const std::string& wallet_id, bool own);
  // Why this member's own bounds turn away a request of its own API now (logged, and the wallet
  // reported busy to the API), or nothing; counts nothing.
  std::optional<std::string> own_capacity_refusal(const std::string& request_id, const std::string& wallet_id);
  // Why a request that must wait for its wallet's owner finds no place, or nothing.
  std::optional<std::string> parked_full(const std::string& wallet_id) const;
  // Gives back the proof this agent's API spent for a request of its own that this member refused
  // for its own capacity.
  void give_back_proof(const network::topics::signing::SignRequest& request);
  // Spends the request's owner proof in the agent's record; false when the request is dropped for it.
  bool spend_proof(const network::topics::signing::SignRequest& request, const std::optional<std::string>& author);
  // Starts the request. `coordinator`: the request's author (this agent for its own).
  void admit(const std::string& request_id, const std::string& wallet_id, Bytes message,
             const std::string& coordinator);
  // The rest of admission, once the wallet's programs have judged the request.
  void after_policy(const std::string& request_id, const std::string& wallet_id, Bytes message,
                    const std::string& coordinator, std::optional<std::string> refusal);
  // Logs the drop of a request whose owner proof another request already used.
  void drop_replay(const network::topics::signing::SignRequest& request, const std::string& author);
  std::uint64_t unix_now() const;
  // A request of this agent's own API that admission turned away ends as failed with the reason,
  // so its caller (the /ws stream, GET /sign/:request_id, the webhook) learns of it at once.
  void refuse_own(const std::string& request_id, const std::string& wallet_id, const std::string& reason);
  void on_commitment(const std::string& request_id, const std::string& agent_id, Bytes frost_id, Bytes commitment);
  void buffer_early_commitment(const std::string& request_id, const std::string& agent_id, Bytes frost_id,
                               Bytes commitment);
  void on_selected_signers(network::topics::signing::SelectedSigners selection, const std::optional<p2p::PeerId>& source);
  void on_partial_signature(network::topics::signing::PartialSignature share);
  void on_final_signature(network::topics::signing::FinalSignature final_sig);
  void on_delegation_rejection(const network::topics::signing::DelegationRejection& rejection,
                               const std::optional<p2p::PeerId>& source);
  void on_policy_rejection(const network::topics::signing::PolicyRejection& rejection,
                           const std::optional<std::string>& author);
  // Counts one member's refusal (by policy, or of a delegated request) of a request of `wallet_id`,
  // this agent's own included; once the members left cannot reach the threshold the request fails
  // with `failure`, this agent's own when it refused, else the first one counted.
  void count_refusal(const std::string& request_id, const std::string& wallet_id, const std::string& member,
                     const std::string& failure, bool own);
  // Counts the refusals that came before the request, once its wallet is known.
  void settle_early_refusals(const std::string& request_id, const std::string& wallet_id);

  template <class S>
  void admit_suite(const std::string& request_id, const std::string& wallet_id, Bytes message,
                   const storage::WalletKeys& keys, const std::string& coordinator);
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
  // The wallet's committee as its stored record names it (the key material's participants when
  // there is no record), and whether `agent_id` is in it.
  std::vector<std::string> committee(const std::string& wallet_id) const;
  bool in_committee(const std::string& wallet_id, const std::string& agent_id) const;
  // The 1-based committee position of `agent_id` in the wallet, or nothing for a non-member.
  std::optional<std::uint16_t> position(const storage::WalletKeys& keys, const std::string& agent_id) const;
  void maybe_select(const std::string& request_id);
  // The coordinator's share of the work once its request completed: the fee, once.
  void on_completed_as_coordinator(const std::string& request_id, const std::string& wallet_id);
  void publish(const network::topics::SigningMessage& message);
  void fail(const std::string& request_id, const std::string& reason);
  // False when the id was seen within kRequestIdMemory; records it (with its wallet) otherwise.
  bool remember_request(const std::string& request_id, const std::string& wallet_id, Instant now);

  struct FeeOutcome {
    std::string request_id;
    std::string wallet_id;
    base::Result<FeeReceipt> receipt;
  };

  ProtocolHandler& handler_;
  SigningDeps deps_;
  EcdsaAdmission ecdsa_admission_;
  // Verdicts that come back after this component has gone find it expired and do nothing.
  std::shared_ptr<char> alive_ = std::make_shared<char>();
  // Requests whose policy verdict is still out, and those of them this agent coordinates.
  std::set<std::string> awaiting_policy_, coordinator_after_policy_;
  // Final signatures that came while the verdict was out (a member judged slowly and was not
  // selected); checked like any other once its session is open.
  std::map<std::string, std::vector<network::topics::signing::FinalSignature>> finals_after_policy_;
  std::unordered_map<std::string, SignState> states_;
  // Requests waiting for their wallet's owner, by wallet in arrival order, and their ids.
  std::unordered_map<std::string, std::vector<Parked>> parked_;
  std::unordered_set<std::string> parked_ids_;
  // The debug line for sign requests from peers outside the wallet's committee.
  base::Throttle stranger_requests_{std::chrono::seconds(10)};
  struct EarlyCommits {
    Instant first_at;
    std::vector<EarlyCommit> commits;
  };
  std::unordered_map<std::string, EarlyCommits> early_;
  // Request ids admitted (or answered with a delegation rejection) recently, with their wallet;
  // oldest first in recent_order_; see kRequestIdMemory.
  std::unordered_map<std::string, std::string> recent_requests_;
  std::deque<std::pair<Instant, std::string>> recent_order_;
  // Refusals per request, by distinct committee members, until it fails or is forgotten.
  struct Refusals {
    std::string wallet_id;
    std::set<std::string> members;
    std::string failure;  // this agent's own when it refused, else the first one received
    bool own = false;
    bool failed = false;
    Instant first_at;
  };
  std::unordered_map<std::string, Refusals> refusals_;
  struct EarlyRefusals {
    Instant first_at;
    std::map<std::string, std::string> reasons;  // member -> reason
  };
  std::unordered_map<std::string, EarlyRefusals> early_refusals_;
  // Requests whose fee was handed to the collector: one payment per request, whatever arrives later.
  std::unordered_map<std::string, Instant> fees_started_;
  // The same ids, oldest first: the tick drops the old ones without walking every marker (with
  // fees on, about five minutes of a coordinator's requests).
  std::deque<std::pair<Instant, std::string>> fees_order_;
  // Fee payments report back from other threads; the handler's thread turns them into events.
  std::pair<async::Sender<FeeOutcome>, async::Receiver<FeeOutcome>> fees_ = async::unbounded_channel<FeeOutcome>();
};

}  // namespace tallowmar::protocol
