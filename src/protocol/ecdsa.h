// Threshold ECDSA (CGGMP21) in the protocol handler: key generation, presigning sessions, online
// signing and the intake of their wire messages.
//
// The handler's side is synchronous. It starts runs (src/ecdsa/runs.h) that compute on their own
// executors, feeds them received rounds, and collects their one-shot results on the command loop's
// one-second timer. What arrives from the network is checked before it costs anything:
//   - a key generation starts only for a wallet this node neither holds nor is creating, from a
//     member of the committee it names, within a per-wallet limit and a cap on concurrent runs
//     (every start costs two safe primes and the Paillier proofs at every member);
//   - a presigning session starts only when its lowest party announced it and every party is live
//     here (heard by heartbeat), and a wallet runs a bounded number at once;
//   - a round or partial is taken only from the peer holding the party index it names;
//   - a received final signature is recorded only when it recovers, over the request's digest, to
//     the wallet's own address, and never over a session that already completed.
// Rounds that overtake their run's start (gossip does not keep order) and partials that overtake
// their sign request wait in bounded, time-limited buffers and are replayed on join.
//
// Who presigns goes by the heartbeats each member hears: the lowest `threshold` live parties, and
// the lowest of them announces the sessions. The same lowest live party names the presignature of
// each request (the earliest session it holds whose parties are all live) in its partial; the
// other signers answer with their partial for that session, so the choice does not depend on the
// order in which concurrent requests reach members. A signing request is failed only when its time
// runs out and no signature was made; until then any partial or final signature can still complete
// it.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "libs/async/channel.h"
#include "libs/async/oneshot.h"
#include "libs/p2p/identity.h"
#include "src/ecdsa/presign_pool.h"
#include "src/ecdsa/runs.h"
#include "src/ecdsa/signature.h"
#include "src/network/topics/messages.h"
#include "src/protocol/dkg.h"
#include "src/protocol/types.h"
#include "src/storage/keystore.h"

namespace tallowmar::protocol {

class ProtocolHandler;
namespace testing {
struct EcdsaEngineAccess;
}

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

inline constexpr std::chrono::seconds kEcdsaDkgTimeout{900};
inline constexpr std::chrono::seconds kPresignTimeout{120};
inline constexpr std::chrono::seconds kEcdsaProgressPeriod{30};
inline constexpr std::size_t kPresignSessionsPerRun = 3;
// Sessions one wallet may run at once here (two trigger runs' worth): each costs Paillier work.
inline constexpr std::size_t kMaxRunningPresignPerWallet = 6;
// Starts of one wallet's key generation accepted per window, and key generations run at once.
inline constexpr std::size_t kMaxEcdsaDkgStartsPerWallet = 3;
inline constexpr std::chrono::seconds kEcdsaDkgStartWindow{3600};
inline constexpr std::size_t kMaxPendingEcdsaDkgs = kMaxRunningDkgs;  // with the other caps, dkg.h
// Sessions one request may spend presignatures of here (the own pick plus answers to others).
inline constexpr std::size_t kMaxSessionsPerRequest = 3;
// Requests whose failure was recorded and that a later valid final signature may still complete.
inline constexpr std::size_t kMaxFailedRequestsKept = 1024;
inline constexpr std::chrono::seconds kFailedRequestMemory{120};

inline constexpr std::string_view kNoPresignatureText =
    "No presignature of the wallet was ready before the request's time ran out: its presignatures are still "
    "being prepared (a new ECDSA wallet's first ones take a few minutes; until then POST /sign answers 503)";

// What this member knows of a wallet's presignatures as it takes a sign request: how many are
// ready, and how many its requests still waiting for one need, a new request included.
struct PresignReadiness {
  std::size_t ready = 0;
  std::size_t needed = 1;
  bool operator==(const PresignReadiness&) const = default;
};

// Limits of one early-message buffer. Rounds of a run that has not started here, keyed by wallet
// (key generation) or session (presigning); partials keyed by request.
struct EarlyLimits {
  std::size_t keys = 32;
  std::size_t per_key = 64;
  std::size_t keys_per_source = 8;  // so one peer cannot fill the buffer for everyone
  std::size_t total_bytes = std::size_t{16} << 20;
  std::chrono::seconds lifetime{60};
};

// A bounded, time-limited buffer of messages that arrived before their run existed.
template <class Item>
class EarlyBuffer {
 public:
  explicit EarlyBuffer(EarlyLimits limits) : limits_(limits) {}

  // False when a bound refuses it. Keys that strangers (`stranger`: a source this node does not
  // work with) opened hold at most half of the keys, so fresh peer ids cannot keep a real run's
  // early rounds out.
  bool add(const std::string& key, const std::string& source, Item item, std::size_t bytes, Instant now,
           bool stranger = false) {
    auto it = entries_.find(key);
    if (it == entries_.end()) {
      if (entries_.size() >= limits_.keys) return false;
      if (stranger && stranger_keys_ >= limits_.keys / 2) return false;
      if (source_keys_[source].size() >= limits_.keys_per_source) return false;
    }
    if (bytes_ + bytes > limits_.total_bytes) return false;
    if (it == entries_.end()) {
      it = entries_.emplace(key, Entry{now, {}, 0, {}, stranger}).first;
      stranger_keys_ += stranger ? 1 : 0;
    }
    if (it->second.items.size() >= limits_.per_key) return false;
    it->second.items.push_back(std::move(item));
    it->second.bytes += bytes;
    it->second.sources.insert(source);
    source_keys_[source].insert(key);
    bytes_ += bytes;
    return true;
  }

  // Everything held for `key`, oldest first; the key is forgotten.
  std::vector<Item> take(const std::string& key) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return {};
    std::vector<Item> out = std::move(it->second.items);
    forget(it);
    return out;
  }

  void expire(Instant now) {
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (now - it->second.first_at >= limits_.lifetime) {
        it = forget(it);
      } else {
        ++it;
      }
    }
  }

  std::size_t keys() const { return entries_.size(); }
  std::size_t count(const std::string& key) const {
    auto it = entries_.find(key);
    return it == entries_.end() ? 0 : it->second.items.size();
  }

 private:
  struct Entry {
    Instant first_at;
    std::vector<Item> items;
    std::size_t bytes = 0;
    std::set<std::string> sources;
    bool stranger = false;  // opened by a stranger
  };
  using Map = std::map<std::string, Entry>;
  typename Map::iterator forget(typename Map::iterator it) {
    bytes_ -= it->second.bytes;
    stranger_keys_ -= it->second.stranger ? 1 : 0;
    for (const auto& s : it->second.sources) {
      auto k = source_keys_.find(s);
      if (k == source_keys_.end()) continue;
      k->second.erase(it->first);
      if (k->second.empty()) source_keys_.erase(k);
    }
    return entries_.erase(it);
  }

  EarlyLimits limits_;
  Map entries_;
  std::map<std::string, std::set<std::string>> source_keys_;
  std::size_t bytes_ = 0;
  std::size_t stranger_keys_ = 0;
};

// Sets the flag when dropped: the owner of a run gave it up.
class CancelOnDrop {
 public:
  CancelOnDrop() = default;
  CancelOnDrop(CancelOnDrop&& o) noexcept : flag_(std::move(o.flag_)) {}
  CancelOnDrop& operator=(CancelOnDrop&& o) noexcept {
    cancel();
    flag_ = std::move(o.flag_);
    return *this;
  }
  ~CancelOnDrop() { cancel(); }
  const std::shared_ptr<std::atomic<bool>>& flag() const { return flag_; }

 private:
  void cancel() {
    if (flag_) flag_->store(true);
  }
  std::shared_ptr<std::atomic<bool>> flag_ = std::make_shared<std::atomic<bool>>(false);
};

struct EcdsaDkgPending {
  std::string wallet_id;
  std::vector<std::string> participants;  // init order
  std::optional<std::string> creator;
  Instant started_at;
  async::Sender<ecdsa::RawIncoming> keygen_incoming;
  async::Sender<ecdsa::RawIncoming> auxinfo_incoming;
  ecdsa::PartyMap party_map;
  async::OneshotReceiver<base::Result<ecdsa::DkgResult>> result_rx;
  std::uint16_t threshold = 0;
  std::uint16_t party_index = 0;
  bool stranger = false;  // started by a peer this node does not work with (dkg.h)
  CancelOnDrop cancel;
};

struct PendingPresigning {
  std::string session_id;
  std::string wallet_id;
  Instant started_at;
  async::Sender<ecdsa::RawIncoming> incoming;
  async::OneshotReceiver<base::Result<ecdsa::PresignResult>> result_rx;
  std::optional<ecdsa::PartyMap> party_map;
  std::vector<std::uint16_t> parties;
};

struct EcdsaSigningState {
  std::string wallet_id;
  Instant started_at;
  // Partials only combine within one presigning session, so they are kept per session.
  std::map<std::string, std::map<std::uint16_t, std::string>> partials;
  ecdsa::Bytes32 message_hash{};
  std::uint16_t threshold = 0;
  std::set<std::string> own_sessions;  // sessions this node spent a presignature of
  // Why this node could not produce the signature so far; the request fails with it only when its
  // time runs out.
  std::optional<std::string> pending_failure;
};

// A request that ended failed here; a later valid final signature still completes it.
struct FailedEcdsaRequest {
  std::string wallet_id;
  ecdsa::Bytes32 message_hash{};
  Bytes message;
  std::uint32_t threshold = 0;
  Instant failed_at;
};

// A round that arrived before its run started here.
struct EarlyRound {
  enum class Kind { Keygen, AuxInfo, Presign };
  Kind kind = Kind::Keygen;
  std::optional<p2p::PeerId> source;
  std::uint16_t party_index = 0;
  bool is_broadcast = false;
  WipedBytes payload;
};

struct EarlyPartial {
  std::optional<p2p::PeerId> source;
  network::topics::EcdsaPresignMessage::EcdsaPartialSig partial;
};

class EcdsaEngine {
 public:
  explicit EcdsaEngine(ProtocolHandler& handler);
  ~EcdsaEngine();
  EcdsaEngine(const EcdsaEngine&) = delete;
  EcdsaEngine& operator=(const EcdsaEngine&) = delete;

  // With the consumed-id store under `data_dir`; registers every held ECDSA wallet.
  void open_pool(const std::filesystem::path& data_dir);
  void set_runtime(ecdsa::Runtime rt) { runtime_ = std::move(rt); }
  void set_prime_source(ecdsa::PrimeSource source) { primes_ = std::move(source); }

  void handle_dkg_message(network::topics::EcdsaDkgMessage message, const std::optional<p2p::PeerId>& source,
                          bool via_gossip, Instant now);
  void on_dkg_init(network::topics::EcdsaDkgMessage::InitEcdsaDkg init, const std::optional<p2p::PeerId>& source,
                   Instant now);
  void handle_presign_message(network::topics::EcdsaPresignMessage message, const std::optional<p2p::PeerId>& source,
                              Instant now);
  void on_presign_init(const std::string& session_id, const std::string& wallet_id,
                       const std::vector<std::uint16_t>& party_indices, const std::optional<p2p::PeerId>& source,
                       Instant now);
  void on_sign_request(const std::string& request_id, const std::string& wallet_id, Bytes message, Instant now);
  void on_partial_sig(const std::string& request_id, const std::string& wallet_id, std::uint16_t party_index,
                      const std::string& presign_session_id, std::string partial_sig, Instant now);

  void poll_pending_dkg(Instant now);
  void poll_pending_presigning(Instant now);
  void trigger_presigning_replenishment();
  // Ends signing states past the signing time-out, failing their requests with the reason kept.
  void expire(Instant now);
  // A direct message of one of this engine's runs could not be delivered: that run fails. False
  // when the request names no running key generation or presigning session.
  bool on_direct_failure(const std::string& request_id, const std::string& reason);

  ecdsa::PresignPool& pool() { return pool_; }
  const std::unordered_map<std::string, EcdsaDkgPending>& pending_dkg() const { return pending_dkg_; }
  // Starts of `wallet_id`'s key generation joined here within kEcdsaDkgStartWindow before `now`.
  std::size_t recent_dkg_starts(const std::string& wallet_id, Instant now) const;
  const std::unordered_map<std::string, PendingPresigning>& pending_presigning() const { return pending_presign_; }
  const std::unordered_map<std::string, EcdsaSigningState>& signing_states() const { return signing_; }
  std::size_t early_rounds(const std::string& key) const {
    return early_dkg_.count(key) + early_presign_.count(key);
  }
  std::uint64_t signatures_completed() const { return signatures_completed_; }
  // Every held ECDSA wallet's readiness. A member among the parties that presign counts the usable
  // presignatures in its own pool; any other member holds none of its own and counts the sessions
  // whose announcing party reported them complete, less those a partial signature has named since.
  std::map<std::string, PresignReadiness> presign_readiness() const;
  // Moves on whenever a committee report changes what presign_readiness counts for a member that
  // holds no presignatures.
  std::uint64_t heard_ready_changes() const { return heard_ready_changes_; }

 private:
  // Tests hand over checked-in key material as the result of a key generation that just ended.
  friend struct testing::EcdsaEngineAccess;

  void deliver_dkg_round(EarlyRound::Kind kind, const std::string& wallet_id, const std::string& agent_id,
                         std::uint16_t party_index, WipedBytes payload, const std::optional<p2p::PeerId>& source,
                         bool via_gossip, Instant now);
  void deliver_presign_round(const std::string& session_id, const std::string& wallet_id, const std::string& agent_id,
                             std::uint16_t party_index, std::optional<std::uint16_t> target, WipedBytes payload,
                             const std::optional<p2p::PeerId>& source, Instant now);
  void on_dkg_complete(const network::topics::EcdsaDkgMessage::Complete& complete,
                       const std::optional<p2p::PeerId>& source);
  void on_final_sig(const network::topics::EcdsaPresignMessage::EcdsaFinalSig& final_sig, Instant now);
  // A committee member reported `session_id` of `wallet_id` complete.
  void note_session_ready(const std::string& wallet_id, const std::string& session_id,
                          const std::optional<p2p::PeerId>& source);
  void finalize_dkg(const std::string& wallet_id, ecdsa::DkgResult result);
  void try_combine(const std::string& request_id, const std::string& session_id);
  // Spends this member's presignature of `session_id` on the request and publishes its partial;
  // when it holds none (and has given nothing yet), its earliest held session instead, which is
  // then returned.
  std::optional<std::string> contribute(const std::string& request_id, EcdsaSigningState& state,
                                        const std::string& session_id, const storage::WalletKeys& keys);
  // The lowest live party names a pooled presignature for a request and sends its partial; false
  // when the pool has none whose parties are all live.
  bool name_presignature(const std::string& request_id, EcdsaSigningState& state, Instant now);
  void publish_partial(const std::string& request_id, const std::string& wallet_id, std::uint16_t index,
                       const std::string& session_id, const std::string& partial);
  void record_signature(const std::string& request_id, const ecdsa::RecoverableSignature& signature);
  // Whether `source` (if reported) is the committee member holding `party_index` of the wallet.
  bool sender_is(const storage::WalletKeys& keys, std::uint16_t party_index,
                 const std::optional<p2p::PeerId>& source) const;
  const storage::WalletKeys* ecdsa_wallet(const std::string& wallet_id) const;
  // The wallet's party indices whose members this node hears by heartbeat (itself always),
  // ascending; by the handler's heartbeat clock (ProtocolHandler::heard_live).
  std::vector<std::uint16_t> live_parties(const storage::WalletKeys& keys) const;
  // The first of `parties` not live here, if any.
  std::optional<std::uint16_t> first_not_live(const storage::WalletKeys& keys,
                                              const std::vector<std::uint16_t>& parties) const;
  // Admits the pooled presignatures whose parties are all live.
  ecdsa::PresignPool::Usable usable() const;
  // Whether this member is the wallet's lowest live party: it announces and names.
  bool leads(const storage::WalletKeys& keys) const;
  const ecdsa::Runtime& runtime();

  ProtocolHandler& h_;
  ecdsa::PresignPool pool_;
  ecdsa::PrimeSource primes_ = ecdsa::safe_prime_source();
  std::optional<ecdsa::Runtime> runtime_;
  std::unique_ptr<boost::asio::thread_pool> own_compute_;
  std::unique_ptr<boost::asio::thread_pool> own_blocking_;
  std::unordered_map<std::string, EcdsaDkgPending> pending_dkg_;
  std::unordered_map<std::string, std::deque<Instant>> dkg_starts_;
  std::unordered_map<std::string, PendingPresigning> pending_presign_;
  std::unordered_map<std::string, EcdsaSigningState> signing_;
  std::unordered_map<std::string, FailedEcdsaRequest> failed_;
  EarlyBuffer<EarlyRound> early_dkg_{EarlyLimits{}};
  EarlyBuffer<EarlyRound> early_presign_{EarlyLimits{.keys = 64}};
  EarlyBuffer<EarlyPartial> early_partials_{
      EarlyLimits{.keys = 256, .per_key = 16, .keys_per_source = 64, .total_bytes = std::size_t{4} << 20,
                  .lifetime = std::chrono::seconds{10}}};
  std::uint64_t signatures_completed_ = 0;
  // Per held ECDSA wallet, the sessions reported complete by the committee, kept by members that
  // hold no presignatures of their own; at most PresignPool::kTargetPerWallet each.
  std::unordered_map<std::string, std::set<std::string>> heard_ready_;
  std::uint64_t heard_ready_changes_ = 0;
};

}  // namespace tallowmar::protocol
