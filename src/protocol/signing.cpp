#include "src/protocol/signing.h"

#include <algorithm>
#include <chrono>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "libs/base/compact.h"
#include "libs/base/hex.h"
#include "libs/frost/frost.h"
#include "src/crypto/auth.h"
#include "src/network/registry/settings.h"
#include "src/network/topics/topics.h"
#include "src/protocol/log.h"
#include "src/protocol/refresh.h"

namespace tallowmar::protocol {

namespace topics = network::topics;
namespace sig = network::topics::signing;

namespace {

std::string_view as_text(const Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }
Bytes as_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

template <class S>
const typename S::KeyPackage* key_package(const storage::WalletKeys& keys) {
  if constexpr (std::is_same_v<S, Ed25519Suite>) {
    return keys.ed_key_package ? &*keys.ed_key_package : nullptr;
  } else {
    return &keys.key_package;
  }
}

template <class S>
const typename S::PublicKeyPackage* public_package(const storage::WalletKeys& keys) {
  if constexpr (std::is_same_v<S, Ed25519Suite>) {
    return keys.ed_public_key_package ? &*keys.ed_public_key_package : nullptr;
  } else {
    return &keys.public_key_package;
  }
}

}  // namespace

Signing::Signing(ProtocolHandler& handler, SigningDeps deps) : handler_(handler) {
  configure(std::move(deps));
  handler_.signing_ = this;
}

Signing::~Signing() {
  if (handler_.signing_ != this) return;
  handler_.signing_ = handler_.own_signing_.get() == this ? nullptr : handler_.own_signing_.get();
}

void Signing::configure(SigningDeps deps) {
  if (deps.nonce_pool) {
    if (handler_.nonce_pool_.persistent() && !deps.nonce_pool->persistent()) {
      log()->warn("Keeping the handler's persistent nonce pool; the in-memory one given is not used");
    } else {
      handler_.nonce_pool_ = std::move(*deps.nonce_pool);
      for (const auto& [id, keys] : handler_.wallets_) handler_.register_for_signing(id, keys);
    }
  }
  if (deps.rate_limiter) handler_.set_rate_limiter(std::move(*deps.rate_limiter));
  deps_.owner_lookup = std::move(deps.owner_lookup);
  deps_.fee_collector = std::move(deps.fee_collector);
  deps_.unix_clock = std::move(deps.unix_clock);
  set_policy(std::move(deps.policy));
}

void Signing::set_policy(std::shared_ptr<SigningPolicy> policy) {
  deps_.policy = policy ? std::move(policy) : std::make_shared<SigningPolicy>();
}

void Signing::fail(const std::string& request_id, const std::string& reason) {
  handler_.emit(SigningFailed{request_id, reason});
}

void Signing::publish(const topics::SigningMessage& message) {
  handler_.publish(std::string(topics::kSigningTopic), base::compact::encode<WipedBytes>(message));
}

const storage::WalletKeys* Signing::wallet(const std::string& wallet_id) const {
  const auto& wallets = handler_.wallets();
  auto it = wallets.find(wallet_id);
  return it == wallets.end() ? nullptr : &it->second;
}

std::vector<std::string> Signing::committee(const std::string& wallet_id) const {
  if (auto meta = handler_.wallet_metadata().find(wallet_id); meta != handler_.wallet_metadata().end())
    return meta->second.committee;
  const storage::WalletKeys* keys = wallet(wallet_id);
  return keys ? keys->participants : std::vector<std::string>{};
}

bool Signing::in_committee(const std::string& wallet_id, const std::string& agent_id) const {
  const auto members = committee(wallet_id);
  return std::find(members.begin(), members.end(), agent_id) != members.end();
}

std::optional<std::uint16_t> Signing::position(const storage::WalletKeys& keys, const std::string& agent_id) const {
  auto it = std::find(keys.participants.begin(), keys.participants.end(), agent_id);
  if (it == keys.participants.end()) return std::nullopt;
  return static_cast<std::uint16_t>(it - keys.participants.begin() + 1);
}

void Signing::handle_signing_message(std::span<const std::uint8_t> data, const std::optional<p2p::PeerId>& source) {
  auto decoded = base::compact::decode<topics::SigningMessage>(data);
  if (!decoded) {
    log()->warn("Failed to deserialize signing message: {}", decoded.error());
    return;
  }
  const std::optional<std::string> author = source ? std::optional(handler_.peer_text(*source)) : std::nullopt;
  std::visit(
      [&](auto&& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, sig::SignRequest>) {
          on_sign_request(std::move(m), author);
        } else if constexpr (std::is_same_v<M, sig::Commitment>) {
          log()->info("Received commitment for {} from {}", m.request_id, m.agent_id);
          if (author && *author != m.agent_id) {
            log()->warn("Dropping commitment for {}: names {} but came from {}", m.request_id, m.agent_id, *author);
            return;
          }
          on_commitment(m.request_id, m.agent_id, std::move(m.frost_id), std::move(m.commitment));
        } else if constexpr (std::is_same_v<M, sig::PartialSignature>) {
          log()->info("Received partial sig for {} from {}", m.request_id, m.agent_id);
          if (author && *author != m.agent_id) {
            log()->warn("Dropping partial sig for {}: names {} but came from {}", m.request_id, m.agent_id, *author);
            return;
          }
          on_partial_signature(std::move(m));
        } else if constexpr (std::is_same_v<M, sig::FinalSignature>) {
          log()->info("Received final signature for {}", m.request_id);
          on_final_signature(std::move(m));
        } else if constexpr (std::is_same_v<M, sig::SelectedSigners>) {
          log()->info("Received SelectedSigners for {} from coordinator {}", m.request_id, m.coordinator_id);
          on_selected_signers(std::move(m), source);
        } else if constexpr (std::is_same_v<M, sig::PolicyRejection>) {
          log()->warn("Agent {} rejected signing request {} via WASM policy: {}", m.agent_id, m.request_id, m.reason);
          on_policy_rejection(m, author);
        } else if constexpr (std::is_same_v<M, sig::DelegationRejection>) {
          on_delegation_rejection(m, source);
        }
      },
      std::move(decoded).value().body);
}

void Signing::on_sign_request(sig::SignRequest request, const std::optional<std::string>& author) {
  // Only members answer; a non-member costs neither an owner lookup nor a SigningStarted.
  if (!wallet(request.wallet_id)) {
    log()->debug("Not a member of wallet {} — ignoring sign request {}", request.wallet_id, request.request_id);
    // This agent's own request: only the members' coordinator, which this agent cannot be, brings a
    // request to an end, so no result would ever reach it here. Its caller learns so now.
    if (!author) refuse_own(request.request_id, request.wallet_id,
                            fmt::format("wallet {} is not held by this agent", request.wallet_id));
    return;
  }
  // Only a member coordinates a request (an agent that does not hold the wallet answers /sign with
  // 404), so a request another peer publishes is nobody's to answer. It is dropped before it costs
  // a recovery, a lookup, a place in the record of used proofs or a line of the info log; anyone
  // can send them by the thousand, so the debug line that tells of them is throttled too.
  if (author && !in_committee(request.wallet_id, *author)) {
    if (const auto n = stranger_requests_.note())
      log()->debug("Dropping sign request {} for wallet {} from {}: not a member of the wallet's committee ({} "
                   "such requests since the last line)",
                   request.request_id, request.wallet_id, *author, n);
    return;
  }
  log()->info("Received sign request {} for wallet {}", request.request_id, request.wallet_id);
  // A request id is admitted once: a repeat must not reset nonces or the coordinator role.
  if (seen_request(request.request_id)) {
    log()->info("Sign request {} already admitted — ignoring repeat", request.request_id);
    return;
  }
  // A proof authorises one request, and everyone on the signing topic sees it: the same proof
  // under another request id is a replay, dropped before it costs a recovery or a lookup. This
  // agent's own requests come from its API, which spent the proof in this same record first.
  auto& used = handler_.used_proofs();
  if (author && request.owner_signature && used.contains(*request.owner_signature)) {
    drop_replay(request, *author);
    return;
  }
  std::optional<OwnerCheck> ask_chain;
  auto refused = authenticate(request, ask_chain);
  if (!refused && ask_chain) {
    park(std::move(request), author, std::move(*ask_chain));
    return;
  }
  conclude(std::move(request), author, std::move(refused));
}

bool Signing::seen_request(const std::string& request_id) {
  return states_.contains(request_id) || handler_.session_manager().get_signing(request_id) ||
         recent_requests_.contains(request_id) || (!parked_ids_.empty() && parked_ids_.contains(request_id));
}

void Signing::conclude(sig::SignRequest request, const std::optional<std::string>& author,
                       std::optional<std::string> refused) {
  if (refused) {
    // A refused delegation was answered on the network: the other members' rejections of the
    // request are then checked against its wallet's committee.
    if (request.delegation_id) remember_request(request.request_id, request.wallet_id, Clock::now());
    early_refusals_.erase(request.request_id);
    // This agent's API took the request and waits for its outcome: a check that refuses it here (an
    // owner lookup that failed, a proof whose window closed since the API checked it, a grant
    // revoked since) ends it, with the text the other members' rejections of a grant would give.
    if (!author)
      refuse_own(request.request_id, request.wallet_id,
                 request.delegation_id ? *refused : "Sign request refused: " + *refused);
    return;
  }
  remember_request(request.request_id, request.wallet_id, Clock::now());
  // A member that staged a new share and has not switched yet may be the only one still on the old
  // epoch: a commitment from its old share, if a coordinator on the new epoch picked it, would sink
  // the request. Another member's request is left to the others until it switches; its proof is
  // still spent here, so that the member, once switched, takes no copy of it either.
  if (author) {
    if (auto staged = handler_.committee_ops().staged_epoch(request.wallet_id)) {
      log()->info("Not answering sign request {} for wallet {}: a new key share (epoch {}) is staged and not switched to yet",
                  request.request_id, request.wallet_id, *staged);
      spend_proof(request, author);
      return;
    }
  }
  const std::string request_id = request.request_id, wallet_id = request.wallet_id;
  // The proof is recorded only for a request the rate and session bounds let in: one they drop
  // holds no entry in the record, and one of this agent's own that they turn away gives back the
  // proof its API spent, as the API's own refusals do.
  if (!admissible(request_id, wallet_id, !author.has_value())) {
    if (!author) give_back_proof(request);
  } else if (spend_proof(request, author)) {
    admit(request_id, wallet_id, std::move(request.message), author.value_or(handler_.local_id()));
  }
  settle_early_refusals(request_id, wallet_id);
}

void Signing::give_back_proof(const sig::SignRequest& request) {
  if (request.owner_signature) handler_.used_proofs().release(*request.owner_signature);
}

std::optional<std::string> Signing::parked_full(const std::string& wallet_id) const {
  auto it = parked_.find(wallet_id);
  const std::size_t waiting = it == parked_.end() ? 0 : it->second.size();
  if (waiting >= kMaxParkedPerWallet)
    return fmt::format("{} sign requests of wallet {} are waiting for its owner from the chain (max {})", waiting,
                       wallet_id, kMaxParkedPerWallet);
  if (parked_ids_.size() >= kMaxParkedRequests)
    return fmt::format("{} sign requests are waiting for their wallets' owners from the chain (max {})",
                       parked_ids_.size(), kMaxParkedRequests);
  return std::nullopt;
}

bool Signing::refuse_own_for_capacity(const sig::SignRequest& request) {
  const std::string& wallet_id = request.wallet_id;
  if (!wallet(wallet_id) || seen_request(request.request_id)) return false;  // the intake's own answers
  std::optional<std::string> refused;
  if (auto full = own_capacity_refusal(request.request_id, wallet_id)) {
    refused = std::move(full);
  } else if (!request.delegation_id && !handler_.recorded_owner(wallet_id) && deps_.owner_lookup &&
             !deps_.owner_lookup->owner_at_hand(wallet_id)) {
    // It would wait for its wallet's owner from the chain.
    if (auto full = parked_full(wallet_id)) {
      log()->warn("Dropping sign request {} for wallet {}: {}", request.request_id, wallet_id, *full);
      refused = "Sign request refused: " + *full;
    }
  }
  if (!refused) return false;
  refuse_own(request.request_id, wallet_id, *refused);
  give_back_proof(request);
  return true;
}

void Signing::park(sig::SignRequest request, const std::optional<std::string>& author, OwnerCheck check) {
  const std::string wallet_id = request.wallet_id;
  auto& waiting = parked_[wallet_id];
  const bool first = waiting.empty();
  if (auto full = parked_full(wallet_id)) {
    if (first) parked_.erase(wallet_id);
    log()->warn("Dropping sign request {} for wallet {}: {}", request.request_id, wallet_id, *full);
    if (!author) {
      refuse_own(request.request_id, wallet_id, "Sign request refused: " + *full);
      give_back_proof(request);
    }
    return;
  }
  log()->info("Sign request {} for wallet {} waits for the wallet's owner from the chain", request.request_id,
              wallet_id);
  parked_ids_.insert(request.request_id);
  waiting.push_back(Parked{std::move(request), author, std::move(check)});
  if (!first) return;  // the lookup under way answers for this one too
  // The answer may come at once (a lookup without a slow side): `waiting` is not used after this.
  deps_.owner_lookup->wallet_owner_then(
      wallet_id, kOwnerLookupTimeout,
      [this, alive = std::weak_ptr<char>(alive_), wallet_id](base::Result<std::string> owner) {
        if (alive.expired()) return;
        resume(wallet_id, owner);
      });
}

void Signing::resume(const std::string& wallet_id, const base::Result<std::string>& factory_owner) {
  auto node = parked_.extract(wallet_id);
  if (node.empty()) return;
  for (auto& p : node.mapped()) parked_ids_.erase(p.request.request_id);
  for (auto& p : node.mapped()) {
    const sig::SignRequest& r = p.request;
    // A mark this agent's API set while the request waited goes with it into admission.
    const std::string request_id = r.request_id;
    const bool coordinate = coordinator_after_policy_.erase(request_id) > 0;
    // What may have changed while it waited.
    if (!wallet(wallet_id)) {
      log()->warn("Dropping sign request {}: wallet {} is no longer held here", r.request_id, wallet_id);
      if (!p.author) refuse_own(r.request_id, wallet_id, fmt::format("wallet {} is not held by this agent", wallet_id));
      continue;
    }
    if (seen_request(r.request_id)) {
      log()->info("Sign request {} already admitted — ignoring repeat", r.request_id);
      continue;
    }
    if (p.author && r.owner_signature && handler_.used_proofs().contains(*r.owner_signature)) {
      drop_replay(r, *p.author);
      continue;
    }
    std::optional<std::string> refused;
    const std::uint64_t now = unix_now(), ts = r.auth_timestamp.value_or(0);
    const std::uint64_t skew = now > ts ? now - ts : ts - now;
    if (skew > crypto::auth::kMaxClockSkewSecs) {
      refused = fmt::format("auth failed: Timestamp too old or too far in the future (diff={}s, max={}s)", skew,
                            crypto::auth::kMaxClockSkewSecs);
      log()->warn("Rejecting P2P sign request {} for wallet {}: {}", r.request_id, wallet_id, *refused);
    } else {
      refused = judge_owner(r, p.check, handler_.wallet_owner(wallet_id, [&] { return factory_owner; }));
    }
    conclude(std::move(p.request), p.author, std::move(refused));
    if (coordinate) {
      mark_as_coordinator(request_id);
      maybe_select(request_id);
    }
  }
}

// Records the request's proof until its window closes; false when the request is dropped for it. A
// proof taken meanwhile (by this agent's API, for another request) loses here.
// The entry is charged to the member that published the request (this agent itself for its own,
// which its API spent first, charged to the API's client), so no one member fills the record.
bool Signing::spend_proof(const sig::SignRequest& request, const std::optional<std::string>& author) {
  auto& used = handler_.used_proofs();
  const auto charged = crypto::UsedProofs::Author::member(author.value_or(handler_.local_id()));
  switch (used.consume(request.owner_signature.value_or(""), request.auth_timestamp.value_or(0), unix_now(), charged)) {
    case crypto::UsedProofs::Outcome::Fresh: return true;
    case crypto::UsedProofs::Outcome::AlreadyUsed:
      if (!author) return true;  // this agent's API spent it for this very request
      drop_replay(request, *author);
      return false;
    case crypto::UsedProofs::Outcome::Full: {
      const std::string why = used.full_reason(charged);
      log()->warn("Dropping sign request {} for wallet {} from {}: too many recent owner proofs: {}", request.request_id,
                  request.wallet_id, author.value_or(handler_.local_id()), why);
      if (!author)
        refuse_own(request.request_id, request.wallet_id, "Too many recent ownership proofs: " + why + "; try again later");
      return false;
    }
  }
  return false;
}

void Signing::drop_replay(const sig::SignRequest& request, const std::string& author) {
  log()->warn("Dropping sign request {} for wallet {} from {}: its owner proof was already used by another request",
              request.request_id, request.wallet_id, author);
}

std::uint64_t Signing::unix_now() const { return deps_.unix_clock ? deps_.unix_clock() : crypto::auth::unix_now(); }

std::optional<std::string> Signing::authenticate(const sig::SignRequest& r, std::optional<OwnerCheck>& ask_chain) {
  const std::uint64_t now = unix_now();
  // A proof dated ahead would hold its entry in the record for as long as it is dated ahead, past
  // the 300 s after its date: only a lead that clocks may differ by is taken, the owner's and the
  // delegate's alike.
  if (r.auth_timestamp)
    if (auto ahead = crypto::proof_lead_refusal(*r.auth_timestamp, now)) {
      log()->warn("Rejecting P2P sign request {} for wallet {}: auth failed: {}", r.request_id, r.wallet_id, *ahead);
      return "auth failed: " + *ahead;
    }
  if (r.delegation_id) {
    const std::string delegate = r.delegate_address.value_or("");
    if (!deps_.policy->has_delegation_engine()) {
      log()->warn("Delegation ID {} provided for request {} but no delegation engine configured — rejecting",
                  *r.delegation_id, r.request_id);
      publish(topics::SigningMessage{sig::DelegationRejection{r.request_id, *r.delegation_id,
                                                              std::string(SigningPolicy::kNoDelegationEngine)}});
      return "Delegation rejected: " + std::string(SigningPolicy::kNoDelegationEngine);
    }
    const SigningPolicy::DelegateProof proof{r.owner_signature, r.auth_timestamp, r.message};
    if (auto reason = deps_.policy->verify_delegated_request(*r.delegation_id, r.wallet_id, delegate, proof)) {
      const std::string why = reason->empty() ? "Unknown" : *reason;
      log()->warn("Delegation verification failed for request {} (delegation={}): {}", r.request_id, *r.delegation_id, why);
      publish(topics::SigningMessage{sig::DelegationRejection{r.request_id, *r.delegation_id, why}});
      return "Delegation rejected: " + why;
    }
    log()->info("Delegation verified for request {} (delegation={}, delegate={})", r.request_id, *r.delegation_id, delegate);
    return std::nullopt;
  }
  if (!r.owner_address || !r.owner_signature || !r.auth_timestamp) {
    log()->warn(
        "Rejecting P2P sign request {} for wallet {}: missing owner authentication (owner_address, owner_signature, "
        "auth_timestamp required)",
        r.request_id, r.wallet_id);
    return "missing owner authentication (owner_address, owner_signature, auth_timestamp required)";
  }
  const std::string action = "0x" + base::to_hex(r.message);
  auto recovered = crypto::auth::recover_owner_both_formats_at(r.wallet_id, action, *r.owner_signature, *r.auth_timestamp,
                                                               now, network::registry::chain_id(),
                                                               network::registry::wallet_factory(), *r.owner_address);
  if (!recovered) {
    log()->warn("Rejecting P2P sign request {} for wallet {}: auth failed: {}", r.request_id, r.wallet_id, recovered.error());
    return "auth failed: " + recovered.error();
  }
  auto signer = recovered->resolve(*r.owner_address, r.wallet_id, "sign");
  if (!signer) {
    log()->warn("Rejecting P2P sign request {} for wallet {}: auth mismatch (claimed {})", r.request_id, r.wallet_id,
                *r.owner_address);
    return "auth mismatch (claimed " + *r.owner_address + ")";
  }
  // A wallet made for a creator answers to the creator, whatever the factory names, so a member's
  // API that signs for a local caller with the node's own wallet gets no signature for it. Only a
  // wallet whose record leaves the owner to the factory asks the lookup, and only a fresh cache
  // entry answers here: the chain is asked off the loop while the request waits parked.
  // A wallet with no owner is signed for whoever a member's own API trusted (a caller on that
  // member's host): any proof recovers to some address, and a zero owner is compared with none.
  // Only members get this far.
  OwnerCheck check{std::move(*signer)};
  auto recorded = handler_.recorded_owner(r.wallet_id);
  if (!recorded && deps_.owner_lookup) {
    auto at_hand = deps_.owner_lookup->owner_at_hand(r.wallet_id);
    if (!at_hand) {
      ask_chain = std::move(check);
      return std::nullopt;
    }
    return judge_owner(r, check, storage::resolve_owner(std::nullopt, std::move(*at_hand)));
  }
  return judge_owner(r, check, storage::resolve_owner_asking(recorded, []() -> base::Result<std::string> {
                       return base::Error{"no chain client configured"};
                     }));
}

std::optional<std::string> Signing::judge_owner(const sig::SignRequest& r, const OwnerCheck& check,
                                                const base::Result<storage::WalletOwner>& owner) {
  if (!owner) {
    log()->warn("Rejecting P2P sign request {}: on-chain lookup failed: {}", r.request_id, owner.error());
    return "on-chain lookup failed: " + owner.error();
  }
  if (owner->address == kNoOwner) return std::nullopt;
  if (!crypto::auth::same_address(check.signer, owner->address)) {
    const char* whose = owner->recorded ? "wallet creator " : "on-chain owner ";
    log()->warn("Rejecting P2P sign request {}: signer {} != {}{}", r.request_id, check.signer, whose, owner->address);
    return "signer " + check.signer + " != " + whose + owner->address;
  }
  return std::nullopt;
}

// A wallet that refuses one of our own requests for capacity will refuse the next ones too, and
// the API is told so: it refuses them at once instead of answering 200 for a failure. Counts
// nothing, so it can be asked before the request goes out and again when it comes back.
std::optional<std::string> Signing::own_capacity_refusal(const std::string& request_id, const std::string& wallet_id) {
  auto busy = [&](std::chrono::steady_clock::duration d, const std::string& reason) {
    handler_.note_wallet_busy(WalletBusy{wallet_id, std::chrono::steady_clock::now() + d, reason});
  };
  auto& limiter = handler_.rate_limiter();
  if (auto crowded = limiter.own_sign_crowded(wallet_id)) {
    const std::string text =
        fmt::format("Rate limit nearly reached for signing on this wallet: {}/{} requests in window (this agent "
                    "coordinates new ones below {})",
                    crowded->count, limiter.max_sign_per_window, limiter.own_sign_per_window);
    log()->warn("Signing request {} rejected: {}", request_id, text);
    busy(std::clamp<std::chrono::steady_clock::duration>(crowded->free_after, kWalletBusyFor, std::chrono::seconds(1)),
         fmt::format("{}/{} sign requests in the last second", crowded->count, limiter.max_sign_per_window));
    return text;
  }
  const std::size_t started = handler_.session_manager().active_signing_for_wallet(wallet_id);
  if (started >= kMaxStartedSessionsPerWallet) {
    const std::string text =
        fmt::format("{} concurrent sessions for wallet {} (max {})", started, wallet_id, kMaxStartedSessionsPerWallet);
    log()->warn("Signing request {} rejected: {}", request_id, text);
    busy(kWalletBusyFor, fmt::format("{} unfinished sessions, max {}", started, kMaxStartedSessionsPerWallet));
    return text;
  }
  return std::nullopt;
}

bool Signing::admissible(const std::string& request_id, const std::string& wallet_id, bool own) {
  if (own)
    if (auto refused = own_capacity_refusal(request_id, wallet_id)) {
      refuse_own(request_id, wallet_id, *refused);
      return false;
    }
  // Our own requests stopped at nine tenths above: a peer's request past the limit is dropped here
  // (one of our own, should it still come here, fails with the reason).
  auto& limiter = handler_.rate_limiter();
  if (auto refused = limiter.check_sign(wallet_id)) {
    log()->warn("Signing request {} rejected: {}", request_id, refused->text());
    if (own) refuse_own(request_id, wallet_id, refused->text());
    return false;
  }
  const std::size_t started = handler_.session_manager().active_signing_for_wallet(wallet_id);
  if (started >= kMaxStartedSessionsPerWallet) {
    log()->warn("Signing request {} rejected: {} concurrent sessions for wallet {} (max {})", request_id, started,
                wallet_id, kMaxStartedSessionsPerWallet);
    return false;
  }
  return true;
}

void Signing::admit(const std::string& request_id, const std::string& wallet_id, Bytes message,
                    const std::string& coordinator) {
  handler_.emit(SigningStarted{request_id, wallet_id});
  // The wallet's programs may run off the loop: the request goes on when their verdict is back.
  awaiting_policy_.insert(request_id);
  auto kept = std::make_shared<Bytes>(std::move(message));
  deps_.policy->evaluate_then(wallet_id, *kept,
                              [this, alive = std::weak_ptr<char>(alive_), request_id, wallet_id, coordinator,
                               kept](std::optional<std::string> refusal) {
                                if (alive.expired()) return;
                                after_policy(request_id, wallet_id, std::move(*kept), coordinator, std::move(refusal));
                              });
}

void Signing::after_policy(const std::string& request_id, const std::string& wallet_id, Bytes message,
                           const std::string& coordinator, std::optional<std::string> refusal) {
  awaiting_policy_.erase(request_id);
  const bool coordinate = coordinator_after_policy_.erase(request_id) > 0;
  auto finals = finals_after_policy_.extract(request_id);
  if (refusal) {
    log()->warn("WASM policy rejected signing request {}: {}", request_id, *refusal);
    publish(topics::SigningMessage{sig::PolicyRejection{request_id, handler_.local_id(), *refusal}});
    count_refusal(request_id, wallet_id, handler_.local_id(), "Policy rejected: " + *refusal, true);
    return;
  }
  // The others' refusals may have ended it while its programs ran here.
  if (const auto* ended = handler_.session_manager().get_signing(request_id); ended && !ended->active()) {
    log()->info("Sign request {} ended while its policy ran here — not joining it", request_id);
    return;
  }
  const storage::WalletKeys* keys = wallet(wallet_id);
  if (!keys) {
    log()->warn("No keys for wallet {} — cannot participate in signing {}", wallet_id, request_id);
    return;
  }
  if (keys->use_ecdsa) {
    if (ecdsa_admission_) {
      ecdsa_admission_(request_id, wallet_id, std::move(message));
    } else {
      log()->info("Routing signing request {} to ECDSA path (wallet {})", request_id, wallet_id);
      handler_.on_ecdsa_sign_request(request_id, wallet_id, std::move(message));
    }
    return;
  }
  if (keys->curve == storage::CurveType::Ed25519) {
    admit_suite<Ed25519Suite>(request_id, wallet_id, std::move(message), *keys, coordinator);
  } else {
    admit_suite<Secp256k1Suite>(request_id, wallet_id, std::move(message), *keys, coordinator);
  }
  if (coordinate) {
    mark_as_coordinator(request_id);
    maybe_select(request_id);
  }
  if (finals)
    for (auto& f : finals.mapped()) on_final_signature(std::move(f));
}

template <class S>
void Signing::admit_suite(const std::string& request_id, const std::string& wallet_id, Bytes message,
                          const storage::WalletKeys& keys, const std::string& coordinator) {
  const auto* key = key_package<S>(keys);
  if (!key) {
    log()->error("Ed25519 key package missing for signing");
    return;
  }
  std::optional<nonce_pool::NoncePair<typename S::C>> pair;
  if constexpr (std::is_same_v<S, Ed25519Suite>) {
    pair = handler_.nonce_pool().pop_ed25519_nonce(wallet_id);
  } else {
    pair = handler_.nonce_pool().pop_secp256k1_nonce(wallet_id);
  }
  if (pair) {
    log()->debug("Using pre-computed {} nonce for {} (pool hit)", curve_name<S>(), request_id);
  } else {
    log()->debug("Nonce pool empty for {} — generating fresh {} nonce", wallet_id, curve_name<S>());
    pair.emplace(frost::commit<typename S::C>(key->signing_share));
  }
  const std::string commitment_json = frost::json::to_json(pair->second);
  const std::string id_json = frost::json::identifier_to_json(key->identifier);

  SignState state;
  state.wallet_id = wallet_id;
  state.coordinator = coordinator;
  state.curve = keys.curve == storage::CurveType::Ed25519 ? CurveType::Ed25519 : CurveType::Secp256k1;
  auto& suite = state.suite<S>();
  suite.commitments.emplace(key->identifier, pair->second);
  suite.nonces.emplace(std::move(pair->first));
  pair.reset();
  log()->info("Sign round1 for {} — generated commitment ({} bytes, {})", request_id, commitment_json.size(),
              curve_name<S>());
  handler_.session_manager().start_signing(request_id, wallet_id, std::move(message), key->min_signers);
  states_.insert_or_assign(request_id, std::move(state));
  publish(topics::SigningMessage{sig::Commitment{request_id, handler_.local_id(), as_bytes(id_json), as_bytes(commitment_json)}});

  if (auto node = early_.extract(request_id)) {
    log()->info("Replaying {} buffered commitments for {}", node.mapped().commits.size(), request_id);
    for (auto& e : node.mapped().commits)
      on_commitment(request_id, e.agent_id, std::move(e.frost_id), std::move(e.commitment));
  }
}

void Signing::on_commitment(const std::string& request_id, const std::string& agent_id, Bytes frost_id, Bytes commitment) {
  auto it = states_.find(request_id);
  if (it == states_.end()) {
    buffer_early_commitment(request_id, agent_id, std::move(frost_id), std::move(commitment));
    return;
  }
  if (it->second.curve == CurveType::Ed25519) {
    accept_commitment<Ed25519Suite>(request_id, it->second, agent_id, frost_id, commitment);
  } else {
    accept_commitment<Secp256k1Suite>(request_id, it->second, agent_id, frost_id, commitment);
  }
}

// Commitments that beat this node's own admission of the request wait here a short while. Only
// members of a committee this node belongs to are buffered, never for a request this node has
// already finished or stood down from, and each member's share of the buffer is bounded.
void Signing::buffer_early_commitment(const std::string& request_id, const std::string& agent_id, Bytes frost_id,
                                      Bytes commitment) {
  if (handler_.session_manager().get_signing(request_id)) {
    log()->debug("Ignoring commitment from {} for {}: this node is done with that request", agent_id, request_id);
    return;
  }
  const bool member = std::any_of(handler_.wallets().begin(), handler_.wallets().end(),
                                  [&](const auto& w) { return position(w.second, agent_id).has_value(); });
  if (!member) {
    log()->debug("Ignoring early commitment for {} from {}: not in any committee of this node", request_id, agent_id);
    return;
  }
  if (early_.size() >= kEarlyCommitRequests && !early_.contains(request_id)) {
    log()->warn("Early commit buffer full ({} requests), dropping commitment for {}", kEarlyCommitRequests, request_id);
    return;
  }
  std::size_t from_source = 0;
  for (const auto& [_, e] : early_)
    from_source += static_cast<std::size_t>(std::count_if(e.commits.begin(), e.commits.end(),
                                                          [&](const EarlyCommit& c) { return c.agent_id == agent_id; }));
  if (from_source >= kEarlyCommitsPerSource) {
    log()->warn("Early commit buffer: {} already has {} waiting, dropping commitment for {}", agent_id, from_source,
                request_id);
    return;
  }
  auto [entry, inserted] = early_.try_emplace(request_id);
  if (inserted) entry->second.first_at = Clock::now();
  auto& commits = entry->second.commits;
  if (commits.size() >= kEarlyCommitsPerRequest) {
    log()->warn("Early commit buffer full for request {} ({} commits), dropping", request_id, kEarlyCommitsPerRequest);
    return;
  }
  log()->info("Buffering early commitment from {} for request {}", agent_id, request_id);
  commits.push_back(EarlyCommit{agent_id, std::move(frost_id), std::move(commitment)});
}

// Who sent a commitment or a share is settled before any of its bytes are parsed: anyone on the
// network can publish one for a live request, and only the committee's members get as far as the
// readers (which bound what they take as well).
template <class S>
void Signing::accept_commitment(const std::string& request_id, SignState& state, const std::string& agent_id,
                                const Bytes& frost_id, const Bytes& commitment) {
  const storage::WalletKeys* keys = wallet(state.wallet_id);
  auto pos = keys ? position(*keys, agent_id) : std::nullopt;
  if (!pos) {
    log()->warn("Dropping commitment from {} for {}: not a member of the wallet's committee", agent_id, request_id);
    return;
  }
  auto id = frost::json::identifier_from_json<typename S::C>(as_text(frost_id));
  if (!id) {
    log()->error("Failed to deserialize {} frost_id from {}: {}", curve_name<S>(), agent_id, id.error());
    return;
  }
  if (S::identifier_to_u16(*id) != *pos || !(*S::Identifier::from_u16(*pos) == *id)) {
    log()->warn("Dropping commitment from {} for {}: not the committee member of that identifier", agent_id, request_id);
    return;
  }
  auto& suite = state.suite<S>();
  if (suite.commitments.contains(*id)) return;
  if (!suite.nonces) {
    log()->debug("Ignoring late {} commitment from {} — round2 already started", curve_name<S>(), agent_id);
    return;
  }
  auto parsed = frost::json::signing_commitments_from_json<typename S::C>(as_text(commitment));
  if (!parsed) {
    log()->error("Failed to deserialize {} commitment from {}: {}", curve_name<S>(), agent_id, parsed.error());
    return;
  }
  suite.commitments.emplace(*id, std::move(parsed).value());
  log()->info("Sign commitments for {}: got {}/{} (threshold={}, coordinator={}, {})", request_id,
              suite.commitments.size(), keys->participants.size(), keys->threshold, state.is_coordinator,
              curve_name<S>());
  handler_.emit(CommitmentReceived{request_id, agent_id, suite.commitments.size(), keys->threshold});
  if (state.pending_selection && !state.is_coordinator) {
    auto selection = *state.pending_selection;
    adopt_selection<S>(request_id, state, selection);
    return;
  }
  if (state.is_coordinator && suite.commitments.size() >= keys->threshold) {
    log()->info("Coordinator: {} commitments >= threshold {} for {} — selecting signers ({})", suite.commitments.size(),
                keys->threshold, request_id, curve_name<S>());
    select_signers<S>(request_id, state);
  }
}

void Signing::mark_as_coordinator(const std::string& request_id) {
  auto it = states_.find(request_id);
  if (it == states_.end()) {
    // Its programs are still running, or its owner is still to come: the mark waits for the
    // verdict, which opens the session.
    if (awaiting_policy_.contains(request_id) || (!parked_ids_.empty() && parked_ids_.contains(request_id)))
      coordinator_after_policy_.insert(request_id);
    return;
  }
  it->second.is_coordinator = true;
  log()->info("Marked as coordinator for signing request {}", request_id);
}

void Signing::check_coordinator_threshold(const std::string& request_id) { maybe_select(request_id); }

void Signing::maybe_select(const std::string& request_id) {
  auto it = states_.find(request_id);
  if (it == states_.end() || !it->second.is_coordinator) return;
  const storage::WalletKeys* keys = wallet(it->second.wallet_id);
  if (!keys) return;
  auto run = [&]<class S>() {
    auto& suite = it->second.template suite<S>();
    if (!suite.nonces || suite.commitments.size() < keys->threshold) return;
    log()->info("Re-check: coordinator already has {}/{} commitments for {} — selecting signers now",
                suite.commitments.size(), keys->threshold, request_id);
    select_signers<S>(request_id, it->second);
  };
  if (it->second.curve == CurveType::Ed25519) {
    run.template operator()<Ed25519Suite>();
  } else {
    run.template operator()<Secp256k1Suite>();
  }
}

template <class S>
void Signing::select_signers(const std::string& request_id, SignState& state) {
  const storage::WalletKeys* keys = wallet(state.wallet_id);
  if (!keys) return;
  auto& suite = state.suite<S>();
  std::map<typename S::Identifier, typename S::SigningCommitments> chosen;
  sig::SelectedSigners selection{request_id, handler_.local_id(), {}};
  for (auto& [id, c] : suite.commitments) {
    if (chosen.size() >= keys->threshold) break;
    chosen.emplace(id, c);
    selection.selected_commitments.emplace_back(as_bytes(frost::json::identifier_to_json(id)),
                                                as_bytes(frost::json::to_json(c)));
  }
  suite.commitments = std::move(chosen);
  log()->info("Coordinator: selected {} signers for request {} — broadcasting SelectedSigners", suite.commitments.size(),
              request_id);
  publish(topics::SigningMessage{std::move(selection)});
  sign_round2<S>(request_id);
}

void Signing::on_selected_signers(sig::SelectedSigners selection, const std::optional<p2p::PeerId>& source) {
  auto it = states_.find(selection.request_id);
  if (it == states_.end()) {
    log()->debug("No sign state for {} — ignoring SelectedSigners", selection.request_id);
    return;
  }
  SignState& state = it->second;
  if (state.is_coordinator) return;
  const storage::WalletKeys* keys = wallet(state.wallet_id);
  if (!keys) return;
  // Only the request's coordinator, the member that published it, may choose, and only if it
  // really sent this selection: any other member could otherwise sink the request with a
  // selection that leaves the signers out.
  const std::string* from = source ? &handler_.peer_text(*source) : nullptr;
  if (selection.coordinator_id != state.coordinator || (from && *from != state.coordinator) ||
      !position(*keys, state.coordinator)) {
    log()->warn("Ignoring SelectedSigners for {} from {} naming {}: its coordinator is {}", selection.request_id,
                from ? *from : handler_.local_id(), selection.coordinator_id, state.coordinator);
    return;
  }
  if (state.curve == CurveType::Ed25519) {
    adopt_selection<Ed25519Suite>(selection.request_id, state, selection);
  } else {
    adopt_selection<Secp256k1Suite>(selection.request_id, state, selection);
  }
}

template <class S>
void Signing::adopt_selection(const std::string& request_id, SignState& state, const sig::SelectedSigners& selection) {
  const storage::WalletKeys* keys = wallet(state.wallet_id);
  const auto* key = key_package<S>(*keys);
  if (!key) {
    log()->error("No {} key package for wallet — cannot process SelectedSigners", curve_name<S>());
    return;
  }
  auto& suite = state.suite<S>();
  std::map<typename S::Identifier, typename S::SigningCommitments> chosen;
  for (const auto& [id_bytes, c_bytes] : selection.selected_commitments) {
    auto id = frost::json::identifier_from_json<typename S::C>(as_text(id_bytes));
    if (!id) {
      log()->error("Failed to deserialize selected {} frost_id: {}", curve_name<S>(), id.error());
      return;
    }
    // A member's commitment must be the one it sent us; an altered one would bind its share to
    // nonces it never chose. The one we hold was decoded and checked when it came; the same text
    // again needs no second decoding (its points' checks are the costly part).
    auto known = suite.commitments.find(*id);
    if (known != suite.commitments.end() && as_text(c_bytes) == frost::json::to_json(known->second)) {
      chosen.insert_or_assign(*id, known->second);
      continue;
    }
    auto c = frost::json::signing_commitments_from_json<typename S::C>(as_text(c_bytes));
    if (!c) {
      log()->error("Failed to deserialize selected {} commitment: {}", curve_name<S>(), c.error());
      return;
    }
    if (known == suite.commitments.end()) {
      log()->debug("SelectedSigners for {} names a commitment not received yet — waiting", request_id);
      state.pending_selection = selection;
      return;
    }
    if (frost::json::to_json(known->second) != frost::json::to_json(*c)) {
      log()->warn("Ignoring SelectedSigners for {}: commitment of {} differs from the one received", request_id,
                  S::identifier_to_u16(*id));
      return;
    }
    chosen.insert_or_assign(*id, std::move(c).value());
  }
  state.pending_selection.reset();
  const bool selected = chosen.contains(key->identifier);
  if (!selected) {
    log()->info("Not selected for signing {} — standing down ({})", request_id, curve_name<S>());
    states_.erase(request_id);
    return;
  }
  suite.commitments = std::move(chosen);
  log()->info("Selected for signing {} — {} signers, executing round2 ({})", request_id, suite.commitments.size(),
              curve_name<S>());
  sign_round2<S>(request_id);
}

template <class S>
void Signing::sign_round2(const std::string& request_id) {
  const auto* session = handler_.session_manager().get_signing(request_id);
  if (!session) return;
  const Bytes message = session->message;
  const storage::WalletKeys* keys = wallet(session->wallet_id);
  if (!keys) {
    log()->error("No keys for wallet {} during signing", session->wallet_id);
    return;
  }
  auto it = states_.find(request_id);
  if (it == states_.end()) return;
  const auto* key = key_package<S>(*keys);
  if (!key) {
    log()->error("No {} key package for wallet {}", curve_name<S>(), session->wallet_id);
    return;
  }
  auto& suite = it->second.suite<S>();
  if (!suite.nonces) {
    log()->error("{} nonces already consumed for {}", curve_name<S>(), request_id);
    return;
  }
  // Out of the state before use: whatever happens next, these nonces never back a second share.
  auto nonces = std::move(*suite.nonces);
  suite.nonces.reset();
  auto package = S::sign_package_new(suite.commitments, message);
  auto share = S::sign_round2(package, std::move(nonces), *key);
  if (!share) {
    log()->error("FROST sign round2 failed for {} ({}): {}", request_id, curve_name<S>(), share.error());
    return;
  }
  const std::string share_json = frost::json::to_json(*share);
  suite.shares.insert_or_assign(key->identifier, *share);
  suite.package = std::move(package);
  it->second.selected = true;
  auto early = std::exchange(suite.early_shares, {});
  for (auto& [id, s] : early) {
    if (suite.shares.contains(id)) continue;
    if (!suite.package->commitments.contains(id)) continue;
    const auto* pub = public_package<S>(*keys);
    if (pub && frost::verify_signature_share<typename S::C>(*suite.package, id, s, *pub)) {
      suite.shares.emplace(id, std::move(s));
    } else {
      log()->warn("Dropping invalid early signature share for {} from identifier {}", request_id, S::identifier_to_u16(id));
    }
  }
  log()->info("Sign round2 for {} — generated partial signature ({} bytes, {})", request_id, share_json.size(),
              curve_name<S>());
  publish(topics::SigningMessage{sig::PartialSignature{
      request_id, handler_.local_id(), as_bytes(frost::json::identifier_to_json(key->identifier)), as_bytes(share_json)}});
  if (suite.shares.size() >= suite.package->commitments.size()) {
    log()->info("Re-check: enough partial sigs for {} ({}/{}) — aggregating ({})", request_id, suite.shares.size(),
                suite.package->commitments.size(), curve_name<S>());
    aggregate<S>(request_id);
  }
}

void Signing::on_partial_signature(sig::PartialSignature share) {
  auto it = states_.find(share.request_id);
  if (it == states_.end()) {
    log()->debug("No signing state for request {}", share.request_id);
    return;
  }
  if (it->second.curve == CurveType::Ed25519) {
    accept_share<Ed25519Suite>(share.request_id, it->second, share);
  } else {
    accept_share<Secp256k1Suite>(share.request_id, it->second, share);
  }
}

template <class S>
void Signing::accept_share(const std::string& request_id, SignState& state, const sig::PartialSignature& msg) {
  const storage::WalletKeys* keys = wallet(state.wallet_id);
  auto pos = keys ? position(*keys, msg.agent_id) : std::nullopt;
  if (!pos) {
    log()->warn("Dropping partial sig for {}: {} is not a member of the wallet's committee", request_id, msg.agent_id);
    return;
  }
  auto id = frost::json::identifier_from_json<typename S::C>(as_text(msg.frost_id));
  if (!id) {
    log()->error("Failed to deserialize {} frost_id from {}: {}", curve_name<S>(), msg.agent_id, id.error());
    return;
  }
  auto& suite = state.suite<S>();
  if (!(*S::Identifier::from_u16(*pos) == *id)) {
    log()->warn("Dropping partial sig for {}: {} does not hold that identifier", request_id, msg.agent_id);
    return;
  }
  if (suite.shares.contains(*id) || suite.early_shares.contains(*id)) return;
  auto share = frost::json::signature_share_from_json<typename S::C>(as_text(msg.signature));
  if (!share) {
    log()->error("Failed to deserialize {} signature share from {}: {}", curve_name<S>(), msg.agent_id, share.error());
    return;
  }
  if (!suite.package) {
    suite.early_shares.emplace(*id, std::move(share).value());
    return;
  }
  store_verified<S>(request_id, state, *id, std::move(share).value(), msg.agent_id);
}

// A share counts only if its signer is in the saved selection and it verifies against that
// signer's public share; a bad one is dropped here, so aggregation never meets it.
template <class S>
void Signing::store_verified(const std::string& request_id, SignState& state, const typename S::Identifier& id,
                             typename S::SignatureShare share, const std::string& agent_id) {
  auto& suite = state.suite<S>();
  if (!suite.package->commitments.contains(id)) {
    log()->warn("Dropping partial sig for {} from {}: not a selected signer", request_id, agent_id);
    return;
  }
  const storage::WalletKeys* keys = wallet(state.wallet_id);
  const auto* pub = keys ? public_package<S>(*keys) : nullptr;
  if (!pub) return;
  if (auto ok = frost::verify_signature_share<typename S::C>(*suite.package, id, share, *pub); !ok) {
    log()->warn("Dropping invalid signature share for {} from {}: {}", request_id, agent_id, ok.error());
    return;
  }
  suite.shares.emplace(id, std::move(share));
  const std::size_t required = suite.package->commitments.size();
  log()->info("Partial signatures for {}: got {}/{} ({})", request_id, suite.shares.size(), required, curve_name<S>());
  handler_.emit(PartialSignatureReceived{request_id, agent_id, suite.shares.size(), required});
  if (suite.shares.size() >= required) {
    log()->info("Enough partial signatures for {} — aggregating ({})", request_id, curve_name<S>());
    aggregate<S>(request_id);
  }
}

template <class S>
void Signing::aggregate(const std::string& request_id) {
  auto& sessions = handler_.session_manager();
  const auto* session = sessions.get_signing(request_id);
  if (!session) return;
  const std::string wallet_id = session->wallet_id;
  const Bytes message = session->message;
  const storage::WalletKeys* keys = wallet(wallet_id);
  if (!keys) {
    log()->error("No keys for wallet {} during aggregation", wallet_id);
    return;
  }
  auto it = states_.find(request_id);
  if (it == states_.end()) return;
  auto& suite = it->second.suite<S>();
  const auto* pub = public_package<S>(*keys);
  if (!pub || !suite.package) {
    log()->error("No signing package saved for {}", request_id);
    return;
  }
  std::map<typename S::Identifier, typename S::SignatureShare> used;
  for (const auto& [id, share] : suite.shares)
    if (suite.package->commitments.contains(id)) used.emplace(id, share);
  auto signature = S::aggregate(*suite.package, used, *pub);
  if (!signature) {
    log()->error("Signature aggregation failed for {}: {}", request_id, signature.error());
    return;
  }
  if (auto ok = frost::verify_signature<typename S::C>(message, *signature, pub->verifying_key); !ok) {
    // Every stored share was verified on entry, so only this node's own share can be wrong, and no
    // later share can mend that: the request fails here with the reason instead of hanging.
    const std::string reason =
        (std::is_same_v<S, Ed25519Suite> ? "Verification failed (ed25519): " : "Verification failed: ") + ok.error();
    log()->error("Signature verification FAILED for {} ({}): {}", request_id, curve_name<S>(), ok.error());
    fail(request_id, reason);
    sessions.fail_signing(request_id, reason);
    states_.erase(it);
    return;
  }
  const std::vector<std::uint8_t> bytes = signature->to_bytes();
  log()->info("SIGNATURE VERIFIED for request {} on wallet {} ({})", request_id, wallet_id, curve_name<S>());
  const bool coordinator = it->second.is_coordinator;
  states_.erase(it);
  const auto* now = sessions.get_signing(request_id);
  if (now && now->round == sessions::SigningRound::Complete) return;  // never overwrite a completed session
  handler_.emit(SigningComplete{request_id, wallet_id, base::to_hex(bytes)});
  sessions.complete_signing(request_id, Bytes(bytes.begin(), bytes.end()));
  handler_.throughput_.record(Clock::now());
  log()->info("FROST SIGNING COMPLETE for request {} — signature {} bytes ({}) [TPS: {:.1f}, total: {}]", request_id,
              bytes.size(), curve_name<S>(), handler_.throughput_.last_tps, handler_.throughput_.total_signatures);
  publish(topics::SigningMessage{sig::FinalSignature{request_id, Bytes(bytes.begin(), bytes.end())}});
  if (coordinator) on_completed_as_coordinator(request_id, wallet_id);
}

// One fee per request, paid by the coordinator once its session holds a verified signature,
// however that signature reached it.
void Signing::on_completed_as_coordinator(const std::string& request_id, const std::string& wallet_id) {
  if (!deps_.fee_collector) return;
  const Instant now = Clock::now();
  if (!fees_started_.try_emplace(request_id, now).second) return;
  fees_order_.emplace_back(now, request_id);
  const storage::WalletKeys* keys = wallet(wallet_id);
  FeeRequest fee;
  fee.request_id = request_id;
  fee.wallet_id = wallet_id;
  fee.curve = keys && keys->curve == storage::CurveType::Ed25519 ? "ed25519" : "secp256k1";
  fee.committee = committee(wallet_id);
  fee.rpc_url = handler_.rpc_url_;
  fee.fee_collector = handler_.fee_collector_;
  fee.agent_registry = handler_.agent_registry_;
  fee.node_address = handler_.node_address_;
  log()->info("Collecting fee for wallet {} — distributing to the committee of {} agent(s) ({})", wallet_id,
              fee.committee.size(), fee.curve);
  deps_.fee_collector->collect_fee(std::move(fee), [tx = fees_.first, request_id, wallet_id](base::Result<FeeReceipt> r) {
    tx.send(FeeOutcome{request_id, wallet_id, std::move(r)});  // a handler that is gone no longer reports
  });
}

void Signing::refuse_own(const std::string& request_id, const std::string& wallet_id, const std::string& reason) {
  auto& sessions = handler_.session_manager();
  sessions.start_signing(request_id, wallet_id, {}, 0);
  sessions.fail_signing(request_id, reason);
  fail(request_id, reason);
}

bool Signing::remember_request(const std::string& request_id, const std::string& wallet_id, Instant now) {
  if (!recent_requests_.try_emplace(request_id, wallet_id).second) return false;
  recent_order_.emplace_back(now, request_id);
  while (recent_order_.size() > kMaxRememberedRequests) {
    recent_requests_.erase(recent_order_.front().second);
    recent_order_.pop_front();
  }
  return true;
}

void Signing::tick(const std::vector<std::string>& timed_out) {
  for (const auto& request_id : timed_out) {
    if (states_.erase(request_id) > 0) {
      const auto* session = handler_.session_manager().get_signing(request_id);
      fail(request_id, session && session->error ? *session->error : "Signing timed out");
    }
  }
  const Instant now = Clock::now();
  while (!recent_order_.empty() && now - recent_order_.front().first >= kRequestIdMemory) {
    recent_requests_.erase(recent_order_.front().second);
    recent_order_.pop_front();
  }
  std::erase_if(early_, [&](const auto& kv) { return now - kv.second.first_at >= kEarlyCommitLifetime; });
  std::erase_if(refusals_, [&](const auto& kv) { return now - kv.second.first_at >= kRequestIdMemory; });
  std::erase_if(early_refusals_, [&](const auto& kv) { return now - kv.second.first_at >= kEarlyCommitLifetime; });
  // A request's fee marker lives as long as its session can: past that nothing can complete it again.
  while (!fees_order_.empty() &&
         now - fees_order_.front().first >= sessions::kSigningTimeout + sessions::kFinishedSigningRetention) {
    fees_started_.erase(fees_order_.front().second);
    fees_order_.pop_front();
  }
  while (auto outcome = fees_.second.try_recv()) {
    if (!outcome->receipt) {
      log()->warn("Fee collection failed for request {} on wallet {}: {}", outcome->request_id, outcome->wallet_id,
                  outcome->receipt.error());
      handler_.emit(FeeCollectionFailed{outcome->wallet_id, outcome->receipt.error()});
    } else if (outcome->receipt->tx_hash.empty()) {
      log()->debug("No fee collected for request {}: fees are switched off", outcome->request_id);
    } else {
      log()->info("Fee collected for request {} on wallet {} (tx {})", outcome->request_id, outcome->wallet_id,
                  outcome->receipt->tx_hash);
      handler_.emit(FeeCollected{outcome->wallet_id, outcome->receipt->tx_hash, outcome->receipt->fee_wei});
    }
  }
}

template <class S>
bool Signing::verify_final(const storage::WalletKeys& keys, std::span<const std::uint8_t> message,
                           std::span<const std::uint8_t> signature) {
  const auto* pub = public_package<S>(keys);
  if (!pub) return false;
  auto parsed = S::Signature::from_bytes(signature);
  if (!parsed) return false;
  return static_cast<bool>(S::verify_signature(message, *parsed, pub->verifying_key));
}

void Signing::on_final_signature(sig::FinalSignature final_sig) {
  auto& sessions = handler_.session_manager();
  const auto* session = sessions.get_signing(final_sig.request_id);
  if (session && session->round != sessions::SigningRound::Complete) {
    const storage::WalletKeys* keys = wallet(session->wallet_id);
    const bool ok = keys && (keys->curve == storage::CurveType::Ed25519
                                 ? verify_final<Ed25519Suite>(*keys, session->message, final_sig.signature)
                                 : verify_final<Secp256k1Suite>(*keys, session->message, final_sig.signature));
    if (!ok) {
      log()->warn("Ignoring final signature for {}: it does not verify under the group key", final_sig.request_id);
      return;
    }
    const std::size_t size = final_sig.signature.size();
    const std::string wallet_id = session->wallet_id;
    sessions.complete_signing(final_sig.request_id, std::move(final_sig.signature));
    log()->info("✅ Signing complete for request {} — final sig {} bytes", final_sig.request_id, size);
    auto st = states_.find(final_sig.request_id);
    if (st != states_.end() && st->second.is_coordinator) on_completed_as_coordinator(final_sig.request_id, wallet_id);
  } else if (!session) {
    // Its programs are still running here: the signature is checked once the session is open.
    if (awaiting_policy_.contains(final_sig.request_id)) {
      auto& kept = finals_after_policy_[final_sig.request_id];
      if (kept.size() < kFinalsKeptPerRequest) kept.push_back(std::move(final_sig));
    }
    return;
  }
  states_.erase(final_sig.request_id);
}

void Signing::on_delegation_rejection(const sig::DelegationRejection& r, const std::optional<p2p::PeerId>& source) {
  log()->warn("Delegation rejected for request {} (delegation={}): {}", r.request_id, r.delegation_id, r.reason);
  // Only a committee member may end a request. One this node admitted and is signing fails only
  // once the members' refusals leave too few to reach the threshold (the grants of the members
  // may differ: one revoked on some members only); a finished one is never replaced.
  auto& sessions = handler_.session_manager();
  if (!source) return;
  const std::string& author = handler_.peer_text(*source);
  if (auto st = states_.find(r.request_id); st != states_.end()) {
    count_refusal(r.request_id, st->second.wallet_id, author, "Delegation rejected: " + r.reason, false);
    return;
  }
  if (sessions.get_signing(r.request_id)) return;
  // A request this node has seen may only be ended by its own wallet's committee. One it never
  // saw names no wallet: then a member of any committee this node holds is believed.
  bool member = false;
  if (auto seen = recent_requests_.find(r.request_id); seen != recent_requests_.end()) {
    const storage::WalletKeys* keys = wallet(seen->second);
    member = keys && position(*keys, author).has_value();
  } else {
    member = std::any_of(handler_.wallets().begin(), handler_.wallets().end(),
                         [&](const auto& w) { return position(w.second, author).has_value(); });
  }
  if (!member) {
    log()->warn("Ignoring delegation rejection for request {} from {}: not a member of the request's committee",
                r.request_id, author);
    return;
  }
  const std::string reason = "Delegation rejected: " + r.reason;
  sessions.start_signing(r.request_id, "", {}, 0);
  sessions.fail_signing(r.request_id, reason);
  fail(r.request_id, reason);
}

void Signing::on_policy_rejection(const sig::PolicyRejection& r, const std::optional<std::string>& author) {
  // Only the member named may speak for itself, and only about a request whose wallet is known here.
  if (!author) return;
  if (*author != r.agent_id) {
    log()->warn("Ignoring policy rejection of request {}: names {} but came from {}", r.request_id, r.agent_id, *author);
    return;
  }
  std::string wallet_id;
  if (auto st = states_.find(r.request_id); st != states_.end()) {
    wallet_id = st->second.wallet_id;
  } else if (auto seen = recent_requests_.find(r.request_id); seen != recent_requests_.end()) {
    wallet_id = seen->second;
  } else {
    // Not seen yet: held until the request arrives, when its committee is known.
    auto it = early_refusals_.find(r.request_id);
    if (it == early_refusals_.end()) {
      if (early_refusals_.size() >= kEarlyRefusalRequests) return;
      it = early_refusals_.emplace(r.request_id, EarlyRefusals{Clock::now(), {}}).first;
    }
    if (it->second.reasons.size() < kEarlyRefusalsPerRequest) it->second.reasons.emplace(r.agent_id, r.reason);
    return;
  }
  count_refusal(r.request_id, wallet_id, r.agent_id, "Policy rejected: " + r.reason, false);
}

void Signing::settle_early_refusals(const std::string& request_id, const std::string& wallet_id) {
  auto it = early_refusals_.find(request_id);
  if (it == early_refusals_.end()) return;
  const auto reasons = std::move(it->second.reasons);
  early_refusals_.erase(it);
  for (const auto& [member, reason] : reasons)
    count_refusal(request_id, wallet_id, member, "Policy rejected: " + reason, false);
}

void Signing::count_refusal(const std::string& request_id, const std::string& wallet_id, const std::string& member,
                            const std::string& failure, bool own) {
  const storage::WalletKeys* keys = wallet(wallet_id);
  if (!keys) return;
  const std::vector<std::string> members = committee(wallet_id);
  if (std::find(members.begin(), members.end(), member) == members.end()) {
    log()->warn("Ignoring refusal of request {} from {}: not a member of wallet {}'s committee", request_id, member,
                wallet_id);
    return;
  }
  auto it = refusals_.find(request_id);
  if (it == refusals_.end()) {
    if (refusals_.size() >= kMaxRefusedRequests) return;
    it = refusals_.emplace(request_id, Refusals{wallet_id, {}, failure, own, false, Clock::now()}).first;
  }
  Refusals& refused = it->second;
  if (refused.wallet_id != wallet_id || refused.failed) return;
  refused.members.insert(member);
  if (own && !refused.own) {
    refused.failure = failure;
    refused.own = true;
  }
  const std::size_t left = members.size() - std::min(members.size(), refused.members.size());
  if (left >= keys->threshold) return;
  refused.failed = true;
  log()->warn("Signing request {} failed: {} of {} members of wallet {} refused it, {} left for a threshold of {}: {}",
              request_id, refused.members.size(), members.size(), wallet_id, left, keys->threshold, refused.failure);
  auto& sessions = handler_.session_manager();
  const auto* session = sessions.get_signing(request_id);
  if (session && !session->active()) return;  // completed, or already failed with its own reason
  states_.erase(request_id);
  if (!session) sessions.start_signing(request_id, wallet_id, {}, 0);
  sessions.fail_signing(request_id, refused.failure);
  fail(request_id, refused.failure);
}

}  // namespace tallowmar::protocol
