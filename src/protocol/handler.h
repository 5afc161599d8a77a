// The protocol handler: every piece of threshold-protocol state of an agent, driven synchronously by
// its one owner, the command loop.
//
// Every gossip payload enters through handle_message. Key generation (FROST, both suites) runs
// here: the init starts a run, round-1 packages are collected (and buffered briefly when they beat
// the init), round 2 sends each member its share on that member's own direct topic only, and
// finalisation keeps the new share pending: it is stored, registered and served only once every
// other member's completion notice names the same group key, so a run completes at every member or
// at none. A run that cannot complete here (a share missing or invalid, two different packages from
// one member, another key announced, its deadline passed, its share not storable) fails: the
// pending share is wiped, and the others learn of it from a notice without a key or by their own
// deadline.
//
// Direct messages (round-2 shares, the threshold-ECDSA point-to-point rounds) go through the
// handler's outbox: each waits until its recipient has been seen on its own direct topic, goes out
// with a ticket, and comes back with backoff when the network reports that it could not be handed
// over. They are never put on a shared topic. One still undelivered at its run's deadline fails
// that run, which stops and says why.
//
// Messages that name their sender are accepted only from the gossip author they name. FROST signing
// runs in the handler's own signing component (signing.h), which shares the handler's nonce pool,
// rate limiter and session manager; the refresh and threshold-ECDSA families are handed to the
// handlers their subsystems install.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "libs/async/channel.h"
#include "libs/p2p/identity.h"
#include "src/crypto/used_proofs.h"
#include "src/direct_messaging/direct_messaging.h"
#include "src/ecdsa/presign_pool.h"
#include "src/ecdsa/runs.h"
#include "src/frost_trait/committee.h"
#include "src/frost_trait/suite.h"
#include "src/network/topics/messages.h"
#include "src/nonce_pool/nonce_pool.h"
#include "src/protocol/dkg.h"
#include "src/protocol/replay.h"
#include "src/protocol/seams.h"
#include "src/protocol/types.h"
#include "src/rate_limit/rate_limiter.h"
#include "src/sessions/session_manager.h"
#include "src/storage/keystore.h"

namespace tallowmar::protocol {

using frost_trait::CurveType;
using frost_trait::Ed25519Suite;
using frost_trait::Secp256k1Suite;
using frost_trait::SecpIdentifier;
using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

inline constexpr std::string_view kHeartbeatVersion = "2.4.4";
// A peer counts as live while its last heartbeat arrived within this: three missed 10 s
// heartbeats and a little slack for the gossip's delivery.
inline constexpr std::chrono::seconds kHeartbeatLiveWindow{45};
// A heartbeat whose own time is this far from ours is taken all the same, with a warning, at most
// once per peer per kHeartbeatSkewWarnEvery.
inline constexpr std::chrono::milliseconds kHeartbeatSkewWarning{30'000};
inline constexpr std::chrono::minutes kHeartbeatSkewWarnEvery{10};
// Heartbeat records: every peer this node works with (set_known_peers) has one, however many
// strangers send theirs; strangers share this many, and at a full share the stranger heard from
// longest ago gives way to the newcomer. A stranger forgotten so could have one old heartbeat
// counted again, which says nothing of any member's liveness.
inline constexpr std::size_t kMaxHeartbeatStrangers = 4096;
inline constexpr std::chrono::seconds kHeartbeatEvictionReportEvery{60};
inline constexpr std::size_t kEarlyRound1Wallets = 50;
inline constexpr std::size_t kEarlyRound1PerWallet = 20;
inline constexpr std::size_t kEarlyRound1StrangerWallets = kEarlyRound1Wallets / 2;
// A source may hold early packages in this many wallets at once, so one member cannot fill the
// buffer for everyone.
inline constexpr std::size_t kEarlyRound1PerSource = 8;
inline constexpr std::chrono::seconds kEarlyBufferLifetime{60};
// Inits naming other committees are remembered (for as long as early packages live) so their
// round-1 packages are not buffered; anyone can publish an init, so the memory is bounded too.
inline constexpr std::size_t kMaxForeignDkgs = 4096;
// A member that holds its own verified share keeps it past the run's deadline while a certificate
// (every member's signed notice of one key) can still come: this long for the notices themselves,
// and a step more for each member that passed the certificate on (a member that takes it late
// passes it on in turn, so the others get it within their own step). Members take a start at
// slightly different times; the step is far longer than that and a gossip hop together.
inline constexpr std::chrono::seconds kDkgCertificateGrace{60};
inline constexpr std::chrono::seconds kDkgRelayStep{10};
inline constexpr std::size_t kMaxSettledDkgs = 256;
inline constexpr std::size_t kMaxCertificatesPerMember = 4;
inline constexpr std::chrono::minutes kSettledDkgLifetime{15};

// One suite's half of a running key generation.
template <class S>
struct SuiteDkg {
  std::optional<typename S::Round1Secret> round1_secret;
  std::unique_ptr<typename S::Round2Secret> round2_secret;  // not move-assignable, so held by pointer
  std::map<typename S::Identifier, typename S::Round1Package> round1_packages;
  std::map<typename S::Identifier, typename S::Round2Package> round2_packages;
};

// What this member's finalisation derived. It stays here, unstored and unannounced, until every
// other member's completion notice names the same group key; a run that fails wipes it with the state.
struct PendingWallet {
  storage::WalletKeys keys;
  Bytes group_key;      // as the chain address and the wallet factory take it (wallet_group_key)
  std::string key_hex;  // the verifying key as completion notices and WalletCreated name it
  std::string address;
  std::string chain;
};

// One member's word that it derived a group key.
struct DkgCompletion {
  std::string key_hex;
  Bytes signature;  // over the completion statement; empty when it came unsigned (an older agent)
};

// A run this member installed, kept a while so that what a member of it says afterwards is checked
// against the certificate it signed.
struct SettledDkg {
  Bytes run;
  std::string key_hex;
  std::vector<std::string> committee;  // sorted
  bool ed25519 = false;
  Instant at{};
  std::set<std::string> named;  // members already reported as equivocating
};

struct DkgState {
  frost_trait::PeerMap peer_map;
  std::vector<std::string> committee;  // sorted
  SuiteDkg<Secp256k1Suite> secp;
  SuiteDkg<Ed25519Suite> ed25519;
  std::optional<std::string> creator;
  bool stranger = false;  // started by a peer this node does not work with (dkg.h)
  SecpIdentifier identifier = *SecpIdentifier::from_u16(1);
  std::uint16_t participant_count = 0;
  std::uint16_t threshold = 0;
  CurveType curve = CurveType::Secp256k1;
  std::optional<PendingWallet> pending;
  // The run's tag from its start (empty for a start of an older agent), and when this member took
  // the start: its deadlines count from there.
  Bytes run;
  Instant started_at{};
  // Each other member's word on the group key, by member, from its own notice or a certificate.
  std::map<std::string, DkgCompletion> completions;
  // This member's own notice: the key as announced (JSON) and its signature over the statement.
  Bytes key_json;
  Bytes signature;
  // The members that installed the wallet on a whole certificate and passed it on, with their
  // signatures over the relay statement.
  std::map<std::string, DkgCompletion> relays;
  // Certificates read from each member: an honest one passes it on once, so a few are plenty, and
  // the signatures in any more are not checked.
  std::map<std::string, std::size_t> certificates_read;
  // What members said against the key this member holds (a failure notice, another key), by member:
  // named as equivocation if the wallet is installed all the same.
  std::map<std::string, std::string> contradictions;
  // Why the run fails if no certificate comes by the last deadline, and whom that names.
  std::optional<std::string> failure;
  std::vector<std::string> failure_culprits;
  // This member's completion notice is out.
  bool announced = false;

  template <class S>
  SuiteDkg<S>& suite() {
    if constexpr (std::is_same_v<S, Ed25519Suite>) {
      return ed25519;
    } else {
      return secp;
    }
  }
};

class Signing;
struct SignState;
struct SigningDeps;
using nonce_pool::WalletPoolStatus;

// FROST signatures per second as the node reports them: a window opens at construction and closes
// on the first signature at least one second later.
struct Throughput {
  Instant window_start = Clock::now();
  std::uint64_t signatures_in_window = 0;
  double last_tps = 0.0;
  std::uint64_t total_signatures = 0;

  void record(Instant now);
};

// Entry points of the message families other subsystems own. Unset ones drop their messages.
struct FamilyHandlers {
  // Set: takes the signing topic instead of the handler's own FROST signing.
  std::function<void(std::span<const std::uint8_t> data, const std::optional<p2p::PeerId>& source)> signing;
  // The source is passed on so the refresh code can check the sender a message names.
  std::function<void(std::span<const std::uint8_t> data, const std::optional<p2p::PeerId>& source)> refresh;
  std::function<void(network::topics::EcdsaDkgMessage message, const std::optional<p2p::PeerId>& source,
                     bool via_gossip)>
      ecdsa_dkg;
  std::function<void(network::topics::EcdsaPresignMessage message, const std::optional<p2p::PeerId>& source)>
      ecdsa_presign;
  // A direct message of a run the handler does not own itself could not be delivered in time.
  std::function<void(const direct_messaging::DirectSendFailure& failure)> direct_failure;
};

// Request ids of the threshold-ECDSA runs' direct messages; a FROST key generation's is its wallet id.
std::string ecdsa_dkg_request(std::string_view wallet_id);
std::string ecdsa_presign_request(std::string_view session_id);

class EcdsaEngine;
class CommitteeOps;

// A FROST wallet's group key as the wallet factory and the chain address take it: the 33-byte
// compressed point on secp256k1; on Ed25519 a 0 byte, then the 32-byte point.
Bytes wallet_group_key(const storage::WalletKeys& keys);

struct StorageConfig {
  std::filesystem::path data_dir;
  std::string rpc_url{};
  std::string wallet_factory{};
  std::string fee_collector{};
  std::string agent_registry{};
  std::string node_address{};  // empty when the node has no wallet
  std::optional<std::string> password{};
};

class ProtocolHandler {
 public:
  // Without persistence: for node configurations that have no data directory.
  ProtocolHandler(p2p::PeerId local_peer_id, async::Sender<PublishRequest> publish_tx);

  // Opens <data_dir>/keys and reloads every stored wallet. A key store that cannot be opened is an
  // error: running on without it would hand out key shares that vanish at the next restart.
  static base::Result<std::unique_ptr<ProtocolHandler>> create_with_storage(p2p::PeerId local_peer_id,
                                                                          async::Sender<PublishRequest> publish_tx,
                                                                          const StorageConfig& config,
                                                                          EventSink events);

  ProtocolHandler(const ProtocolHandler&) = delete;
  ProtocolHandler& operator=(const ProtocolHandler&) = delete;
  virtual ~ProtocolHandler();

  void set_event_sink(EventSink events) { events_ = std::move(events); }
  void set_signing_event_sink(SigningEventSink events) { signing_events_ = std::move(events); }
  void set_registrar(std::shared_ptr<WalletRegistrar> registrar) { registrar_ = std::move(registrar); }
  void set_family_handlers(FamilyHandlers handlers) { families_ = std::move(handlers); }

  void handle_message(std::string_view topic, const std::optional<p2p::PeerId>& source,
                      std::span<const std::uint8_t> data);
  // Why this node would refuse to start the key generation it is about to publish (FROST when
  // `ed25519`, else threshold ECDSA), or nothing: the checks a member runs on a start that depend on
  // the start and this node alone, run before the start leaves, so a refused one goes nowhere.
  std::optional<StartRefused> dkg_start_refusal(const std::string& wallet_id,
                                                const std::vector<std::string>& participants, std::uint16_t threshold,
                                                bool ed25519, const std::optional<std::string>& creator);
  // `via_gossip` false: it came on this node's direct topic, where only round-2 shares count.
  void handle_dkg_message(std::span<const std::uint8_t> data, const std::optional<p2p::PeerId>& source,
                          bool via_gossip = true);

  // Its timestamp never goes back while this handler lives, even when the wall clock does:
  // receivers take a peer's heartbeats only in increasing order of it.
  std::vector<std::uint8_t> create_heartbeat();
  // When the last heartbeat accepted from `peer` arrived here; nothing when none did.
  std::optional<Instant> heartbeat_heard_at(const std::string& peer) const;
  // This node, or a peer whose last heartbeat arrived within kHeartbeatLiveWindow of `now`.
  bool heard_live(const std::string& peer, Instant now) const;
  bool heard_live(const std::string& peer) const { return heard_live(peer, heartbeat_steady_()); }
  // Tests move time for the heartbeat path: arrival instants and the wall clock in milliseconds.
  void set_heartbeat_clocks(std::function<Instant()> steady, std::function<std::uint64_t()> wall_ms) {
    heartbeat_steady_ = std::move(steady);
    heartbeat_wall_ms_ = std::move(wall_ms);
  }
  // The peers this node works with (the members of its committees, the registry's agents), as
  // peer id text, replacing the set given before: their heartbeat records are never given up.
  void set_known_peers(const std::set<std::string>& peers);
  // Whether `peer` is one of those; any other peer is a stranger.
  bool works_with(const std::string& peer) const { return known_peers_.contains(peer); }
  // Who a start that `peer` sent is from, for the caps of dkg.h (no peer: this node's own).
  DkgStarter dkg_starter(const std::optional<std::string>& peer) const {
    return peer ? DkgStarter{peer, !works_with(*peer)} : DkgStarter::own();
  }
  // Tests shrink the strangers' share of the heartbeat records.
  void set_heartbeat_stranger_room(std::size_t n) { heartbeat_stranger_room_ = std::max<std::size_t>(n, 1); }
  // Taken whole by the health tick.
  std::vector<std::pair<std::string, std::string>> take_received_heartbeats() {
    return std::exchange(received_heartbeats_, {});
  }

  // Hands one request to the network task without waiting; false when the task is gone.
  bool publish(std::string topic, WipedBytes payload);

  // ---- Direct messages (one peer, on that peer's own direct topic; see the top of this file)

  // Queues one; `request_id` names the run (the wallet id for a key generation).
  void send_direct(const std::string& peer, WipedBytes payload, const std::string& request_id, Instant deadline,
                   Instant now = Clock::now());
  // Publishes what may go now, asks for connections to peers still awaited, and fails the runs
  // whose messages ran out of time. Called after every batch of network events and commands and
  // at least once a second (tick does it too).
  void flush_direct_messages(Instant now = Clock::now());
  // The network saw `peer` subscribe to its own direct topic, or lost the peer.
  void on_direct_topic_subscribed(const std::string& peer);
  void on_peer_gone(const std::string& peer);
  // The network's outcome of a ticketed publish. `peer_subscribed` false: the recipient was not (or
  // no longer) among its direct topic's subscribers, so the message waits for it again.
  void on_direct_publish_result(std::uint64_t ticket, bool sent, bool peer_subscribed, const std::string& error,
                                Instant now = Clock::now());
  std::size_t direct_in_flight() const { return direct_in_flight_.size(); }
  // For tasks off the handler's thread (the ECDSA drainers): a publish function that sends a
  // direct-topic payload at once, under a ticket, and leaves a copy with the handler, which takes
  // over should the network report it unsent. Other topics are published as they are.
  ecdsa::PublishFn direct_publisher(std::string request_id, Instant deadline) const;

  // Stores the key material; without a key store (no data directory) there is nothing to do.
  // Virtual so that tests can make it fail: a real store failing mid-write aborts the process.
  virtual base::Result<void> persist_wallet(const std::string& wallet_id, const storage::WalletKeys& keys);
  // Records and stores the public metadata; an existing record keeps its creation time and what it
  // says of the creator, a new one takes `creator` (nothing: a wallet made without one).
  void persist_metadata(const std::string& wallet_id, const std::string& chain, const std::string& address,
                        const std::vector<std::string>& committee, std::uint16_t threshold, std::uint64_t epoch,
                        std::optional<std::string> creator = std::nullopt);

  // Timer work, at least every few seconds: abandons key generations and fails signing requests
  // past their deadline, drops early packages past theirs and finished sessions past retention, and
  // turns finished fee payments into events.
  void tick(Instant now = Clock::now());

  // ---- FROST signing (signing.h holds the protocol; these are the command loop's calls)

  // Sets the coordinator flag of the request's signing state; nothing when there is none.
  void mark_as_coordinator(const std::string& request_id);
  // Selects the signers at once if the coordinator already holds threshold commitments.
  void check_coordinator_threshold(const std::string& request_id);
  // Every finished signing session still held, by request id. A pure read: later calls report the
  // same sessions again until they leave the session manager (see sessions::kFinishedSigningRetention).
  std::map<std::string, SigningResult> completed_signing_results() const;
  // The signing sessions finished since the last call, in the order they finished (read, not
  // taken: completed_signing_results still reports them).
  std::vector<SigningResult> newly_finished_signing_results();
  // The wallets that refused one of this node's own requests for capacity since the last call.
  std::vector<WalletBusy> take_busy_wallets() { return std::exchange(busy_wallets_, {}); }
  void note_wallet_busy(WalletBusy busy) { busy_wallets_.push_back(std::move(busy)); }
  // The entries of completed_signing_results whose outcome was set after `seq` (a figure from
  // last_signing_outcome), oldest first: a reader that keeps the figure sees each change once.
  std::vector<SigningResult> signing_results_changed_after(std::uint64_t seq) const;
  std::uint64_t last_signing_outcome() const { return sessions_.last_outcome_seq(); }
  // Tops up the FROST nonces of every wallet at or below the pool's low-water mark, one batch each.
  // Blocks the caller while the batches are computed.
  void replenish_nonce_pools();
  std::vector<WalletPoolStatus> wallet_pool_statuses() const { return nonce_pool_.wallet_statuses(); }
  std::size_t total_pooled_nonces() const { return nonce_pool_.total_pooled(); }
  const std::unordered_map<std::string, SignState>& sign_states() const;
  const Throughput& throughput() const { return throughput_; }

  Signing& signing() { return *signing_; }
  nonce_pool::NoncePool& nonce_pool() { return nonce_pool_; }
  rate_limit::ProtocolRateLimiter& rate_limiter() { return *rate_limiter_; }
  void set_rate_limiter(rate_limit::ProtocolRateLimiter limiter);
  // Seams of the signing path; see seams.h. Without an owner lookup, owner-authenticated requests
  // are refused; without a fee collector no fee is paid.
  void set_owner_lookup(std::shared_ptr<OwnerLookup> lookup);
  void set_fee_collector(std::shared_ptr<FeeCollector> fees);
  // The slot of the delegation engine and the policy runtime; the default has no engine, so it
  // refuses every delegated request, and no programs (seams.h).
  void set_signing_policy(std::shared_ptr<SigningPolicy> policy);
  // Everything at once, as tests and benchmarks build a committee.
  void configure_signing(SigningDeps deps);

  // The on-chain policy-program registry's address, logged at start-up. The handler reads no
  // programs itself: the program loader (src/wasm_loader) follows the registry, and the signing
  // policy's gate runs what it loaded for each wallet.
  void set_program_registry(const std::string& address);
  const std::string& program_registry() const { return program_registry_; }

  // Threshold ECDSA (src/protocol/ecdsa.h). Round computation and prime searches run on the ECDSA
  // runtime's executors; without one set, the handler starts two small pools of its own.
  void set_ecdsa_runtime(ecdsa::Runtime runtime);
  void set_ecdsa_prime_source(ecdsa::PrimeSource source);
  void handle_ecdsa_dkg_message_inner(network::topics::EcdsaDkgMessage message,
                                      const std::optional<p2p::PeerId>& source, bool via_gossip);
  void on_ecdsa_dkg_init(network::topics::EcdsaDkgMessage::InitEcdsaDkg init,
                         const std::optional<p2p::PeerId>& source = std::nullopt);
  void handle_ecdsa_presign_message(network::topics::EcdsaPresignMessage message,
                                    const std::optional<p2p::PeerId>& source);
  // `source` absent: this node's own announcement.
  void on_presign_init(const std::string& session_id, const std::string& wallet_id,
                       const std::vector<std::uint16_t>& party_indices,
                       const std::optional<p2p::PeerId>& source = std::nullopt);
  // The ECDSA branch of an admitted sign request.
  void on_ecdsa_sign_request(const std::string& request_id, const std::string& wallet_id, Bytes message);
  void on_ecdsa_partial_sig(const std::string& request_id, const std::string& wallet_id, std::uint16_t party_index,
                            const std::string& presign_session_id, std::string partial_sig);
  // The command loop's one-second work, in this order after the nonce pools.
  void poll_pending_ecdsa_dkg() { poll_pending_ecdsa_dkg(Clock::now()); }
  void poll_pending_ecdsa_dkg(Instant now);
  void poll_pending_presigning() { poll_pending_presigning(Clock::now()); }
  void poll_pending_presigning(Instant now);
  void trigger_presigning_replenishment();
  // Why a refresh, reshare or rotation of `wallet_id` is refused, or nothing. ECDSA wallets are
  // refused: their FROST packages are a placeholder, and changing them would not touch the key.
  std::optional<std::string> ecdsa_maintenance_refusal(const std::string& wallet_id, std::string_view action) const;
  ecdsa::PresignPool& presign_pool();
  const EcdsaEngine& ecdsa() const { return *ecdsa_; }

  // Key refresh and committee reshare (src/protocol/refresh.h): the new epoch, or why not.
  base::Result<std::uint64_t> initiate_refresh(const std::string& wallet_id, const std::string& owner_address,
                                               const std::string& owner_signature, std::uint64_t auth_timestamp);
  base::Result<std::uint64_t> initiate_reshare(const std::string& wallet_id,
                                               const std::vector<std::string>& removed_members,
                                               const std::vector<std::string>& replacements,
                                               const std::string& owner_address, const std::string& owner_signature,
                                               std::uint64_t auth_timestamp);
  CommitteeOps& committee_ops() { return *committee_ops_; }
  // The owner proofs this agent has seen used (crypto/used_proofs.h): of the sign requests and
  // committee operations it admitted, and, once start-up hands the API's record in, of every
  // request its API took. Each handler starts with one of its own.
  crypto::UsedProofs& used_proofs() { return *used_proofs_; }
  void set_used_proofs(std::shared_ptr<crypto::UsedProofs> record) { used_proofs_ = std::move(record); }
  // The node's identity key, for what this member signs in a key generation.
  void set_identity_signer(std::function<std::array<std::uint8_t, 64>(std::span<const std::uint8_t>)> signer) {
    identity_signer_ = std::move(signer);
  }

  const std::string& local_id() const { return local_id_; }
  // The base58 text of a peer id. Cached: every message from a peer needs it, and encoding it costs
  // more than the rest of the dispatch.
  const std::string& peer_text(const p2p::PeerId& peer);
  const std::unordered_map<std::string, storage::WalletKeys>& wallets() const { return wallets_; }
  std::uint64_t wallets_changed() const { return wallets_changed_; }
  const std::unordered_map<std::string, storage::WalletRecord>& wallet_metadata() const { return metadata_; }
  // Whom operations on the wallet answer to, by storage::resolve_owner over this member's record.
  // `ask_factory` (giving the factory's owner, or why it could not be read) is called only when the
  // record leaves the owner to the factory: a recorded owner does not wait for the chain.
  template <class AskFactory>
  base::Result<storage::WalletOwner> wallet_owner(const std::string& wallet_id, AskFactory&& ask_factory) const {
    return storage::resolve_owner_asking(recorded_owner(wallet_id), std::forward<AskFactory>(ask_factory));
  }
  // The owner this member's record gives the wallet (storage::recorded_owner); nothing when it is
  // the factory's.
  std::optional<std::string> recorded_owner(const std::string& wallet_id) const;
  // Registers again, in the background, every stored FROST wallet made for a creator; the registrar
  // skips those the factory already records. Called once at start, after set_registrar.
  void resume_wallet_registrations();
  const std::unordered_map<std::string, DkgState>& dkg_states() const { return dkg_states_; }
  sessions::SessionManager& session_manager() { return sessions_; }
  direct_messaging::DirectMessaging& direct_messaging() { return direct_; }
  std::size_t early_round1_wallets() const { return early_round1_.size(); }
  std::size_t early_round1_count(const std::string& wallet_id) const {
    auto it = early_round1_.find(wallet_id);
    return it == early_round1_.end() ? 0 : it->second.packages.size();
  }
  const ReplayFilter& replay_filter() const { return replay_; }

 private:
  std::vector<WalletBusy> busy_wallets_;
  struct EarlyPackages {
    Instant first_at;
    bool stranger = false;  // opened by a peer this node does not work with
    struct Package {
      std::string sender;
      std::optional<Bytes> run;  // the tag it came with; none from an older agent
      Bytes json;
    };
    std::vector<Package> packages;  // arrival order
  };

  void handle_heartbeat(const std::string& source_label, std::span<const std::uint8_t> data);
  void route_direct(std::string_view topic, const std::optional<p2p::PeerId>& source,
                    std::span<const std::uint8_t> data);
  void route_signing(std::span<const std::uint8_t> data, const std::optional<p2p::PeerId>& source);
  void route_refresh(std::span<const std::uint8_t> data, const std::optional<p2p::PeerId>& source);

  void on_dkg_init(network::topics::DkgMessage::InitDkg init, const std::optional<p2p::PeerId>& source);
  void on_dkg_round1(const std::string& wallet_id, const std::string& sender, Bytes package,
                     const base::compact::Trailing<Bytes>& run);
  void on_dkg_round2(const std::string& wallet_id, const std::string& sender,
                     std::vector<std::pair<std::string, WipedBytes>> packages,
                     const base::compact::Trailing<Bytes>& run);
  void on_dkg_complete(network::topics::DkgMessage::Complete complete, const std::optional<p2p::PeerId>& source);
  // Takes the members' signed words inside a notice whose key is `key_hex` (`key_json` as sent).
  void take_certificate(DkgState& state, const std::string& wallet_id, const Bytes& key_json,
                        const std::string& key_hex, const network::topics::DkgMessage::CompleteProof& proof);
  // Records `member`'s word, and what in it contradicts the key this member holds or the member's
  // own earlier word.
  void note_completion(DkgState& state, const std::string& member, DkgCompletion word);
  // Records a member's word against the key this member holds; the first one is why the run fails
  // if no certificate comes.
  static void contradict(DkgState& state, const std::string& member, const std::string& what);
  // Until then a whole certificate taken on the members' own notices installs the wallet; each relay
  // adds a step. The share is wiped at the last deadline, when every other member could have relayed.
  static Instant certificate_deadline(const DkgState& state);
  static Instant last_certificate_deadline(const DkgState& state);
  Bytes sign_statement(std::span<const std::uint8_t> statement) const;
  void settle_dkg(const std::string& wallet_id, SettledDkg settled);
  // Stores, registers and serves the wallet once this member holds its own share and a certificate
  // for it within the time the certificate's relays allow; then passes the certificate on.
  void install_when_complete(const std::string& wallet_id);
  // What a member of a run installed here says after it: a word against the certificate it signed.
  void check_settled(const std::string& wallet_id, const std::string& member, const Bytes* run,
                     const std::optional<std::string>& key_hex);
  void report_equivocation(const std::string& wallet_id, const std::string& member, const std::string& what);
  // Runs holding a share whose last deadline for a certificate has passed fail.
  void expire_pending_dkgs(Instant now);
  // Ends a run at this member: the pending share and the run's undelivered shares are wiped, the
  // others are told (unless `notify_others` is false: there is no network to tell them through), and
  // the failure is reported.
  void fail_dkg(const std::string& wallet_id, const std::string& reason, std::vector<std::string> culprits,
                bool notify_others = true);
  // A run past its deadline fails, naming the members whose messages it still waits for and the
  // ones its own shares never reached.
  void time_out_dkg(const std::string& wallet_id, const std::vector<std::string>& undelivered);
  void buffer_early_round1(const std::string& wallet_id, const std::string& sender, std::optional<Bytes> run,
                           Bytes package);
  void execute_dkg_round2(const std::string& wallet_id);
  void execute_dkg_finalize(const std::string& wallet_id);
  void abandon_dkg(const std::string& wallet_id);
  // Takes what the off-thread publishers handed over, then fails the runs of undeliverable messages.
  void take_direct_handoffs();
  void fail_undelivered_direct_messages();
  // Drops every queued or in-flight direct message of a run; the peers they were for, in order.
  std::vector<std::string> drop_direct_messages(const std::string& request_id);

  template <class S>
  bool start_round1(const std::string& wallet_id, DkgState& state, Bytes& package_json);
  template <class S>
  void accept_round1(const std::string& wallet_id, DkgState& state, const std::string& sender,
                     const SecpIdentifier& sender_id, std::string_view package);
  // Why the sender's share cannot be taken, or nothing when it is held.
  template <class S>
  std::optional<std::string> accept_round2(DkgState& state, const SecpIdentifier& sender_id, std::string_view package);
  template <class S>
  void run_round2(const std::string& wallet_id);
  template <class S>
  void run_finalize(const std::string& wallet_id);

  void emit(ProtocolEvent event) const;
  void emit(SigningEvent event) const {
    if (signing_events_) signing_events_(event);
  }
  // Joins a new wallet to the nonce pool, so its commitments come ready-made from the next tick on.
  void register_for_signing(const std::string& wallet_id, const storage::WalletKeys& keys);

  friend class Signing;

  friend class EcdsaEngine;
  friend class CommitteeOps;

  p2p::PeerId local_peer_id_;
  std::string local_id_;
  sessions::SessionManager sessions_;
  std::unordered_map<std::string, DkgState> dkg_states_;
  std::unordered_map<std::string, SettledDkg> settled_dkgs_;
  // Signs this member's statements in key generation with its identity key; unset, they go unsigned.
  std::function<std::array<std::uint8_t, 64>(std::span<const std::uint8_t>)> identity_signer_;
  DkgStartCaps dkg_start_caps_;  // both key generations' starts
  std::unordered_map<std::string, storage::WalletKeys> wallets_;
  // Counts every change to the set of wallets held (made, joined, given up): what the API lists as
  // held follows it, and a pass that makes one wallet and gives up another leaves the count alone.
  std::uint64_t wallets_changed_ = 0;
  async::Sender<PublishRequest> publish_tx_;
  std::unordered_map<std::string, EarlyPackages> early_round1_;
  // Wallets whose init named other members: their early packages are not kept.
  std::unordered_map<std::string, Instant> foreign_dkgs_;
  std::unique_ptr<storage::KeyStore> key_store_;
  std::unordered_map<std::string, storage::WalletRecord> metadata_;
  std::string rpc_url_;
  std::string wallet_factory_;
  std::string fee_collector_;
  std::string agent_registry_;
  EventSink events_;
  std::string node_address_;
  std::vector<std::pair<std::string, std::string>> received_heartbeats_;
  // Freshness is bound by the sender's own timestamp, accepted only when it increases (so a replayed
  // old heartbeat counts nothing); liveness by when the heartbeat arrived here, so a peer whose
  // clock is off stays live.
  struct HeartbeatRecord {
    std::uint64_t last_timestamp = 0;
    Instant heard_at{};
    std::optional<Instant> skew_warned_at;
    bool stranger = false;
    std::list<std::string>::iterator in_strangers{};  // its place in heartbeat_strangers_, when a stranger
  };
  std::unordered_map<std::string, HeartbeatRecord> heartbeats_;
  // Strangers' records, the one heard from longest ago first.
  std::list<std::string> heartbeat_strangers_;
  std::set<std::string> known_peers_;
  std::size_t heartbeat_stranger_room_ = kMaxHeartbeatStrangers;
  std::uint64_t strangers_given_way_ = 0;  // since the last report
  std::optional<Instant> eviction_reported_at_;
  void make_stranger(std::unordered_map<std::string, HeartbeatRecord>::iterator rec);
  void trim_strangers();
  std::uint64_t last_heartbeat_sent_ms_ = 0;
  std::function<Instant()> heartbeat_steady_ = [] { return Clock::now(); };
  std::function<std::uint64_t()> heartbeat_wall_ms_ = unix_millis;
  ReplayFilter replay_;
  direct_messaging::DirectMessaging direct_;
  // Handed to the network, awaiting its outcome, by ticket.
  std::unordered_map<std::uint64_t, direct_messaging::OutboundDirectMessage> direct_in_flight_;
  // Tickets are drawn by the handler and by the drainers' threads alike.
  std::shared_ptr<std::atomic<std::uint64_t>> next_direct_ticket_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  struct DirectHandoff {
    std::uint64_t ticket = 0;
    direct_messaging::OutboundDirectMessage message;
  };
  std::pair<async::Sender<DirectHandoff>, async::Receiver<DirectHandoff>> direct_handoffs_ =
      async::unbounded_channel<DirectHandoff>();
  std::shared_ptr<WalletRegistrar> registrar_;
  FamilyHandlers families_;
  nonce_pool::NoncePool nonce_pool_;
  std::unique_ptr<rate_limit::ProtocolRateLimiter> rate_limiter_ = std::make_unique<rate_limit::ProtocolRateLimiter>();
  // Nothing here is charged to a client: the API charges what it spends in a shared record itself.
  std::shared_ptr<crypto::UsedProofs> used_proofs_ = std::make_shared<crypto::UsedProofs>(crypto::kMaxUsedProofs);
  std::string program_registry_;
  Throughput throughput_;
  SigningEventSink signing_events_;
  std::unordered_map<std::string, std::string> peer_texts_;  // multihash bytes -> base58, bounded
  // The signing component in charge: the handler's own, or one built outside it (see signing.h),
  // which takes over for as long as it lives.
  Signing* signing_ = nullptr;
  // Late, so it goes early: it holds a reference to this handler.
  std::unique_ptr<Signing> own_signing_;
  // Holds a reference to this handler too.
  std::unique_ptr<CommitteeOps> committee_ops_;
  // Last, so it goes first: its runs stop before the rest goes, and it holds a reference too.
  std::unique_ptr<EcdsaEngine> ecdsa_;
};

}  // namespace tallowmar::protocol
