// The protocol handler: every piece of threshold-protocol state of an agent, driven synchronously by
// its one owner, the command loop.
//
// Every gossip payload enters through handle_message. Key generation (FROST, both suites) runs
// here: the init starts a run, round-1 packages are collected (and buffered briefly when they beat
// the init), round 2 sends each member its share on that member's own direct topic only, and
// finalisation stores the key share before anything announces it. A key generation whose share
// could not be stored fails: an agent that announced a wallet it cannot bring back after a restart
// would silently weaken the committee.
//
// Messages that name their sender are accepted only from the gossip author they name. The signing,
// refresh and threshold-ECDSA families are handed to the handlers their subsystems install.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "libs/async/channel.h"
#include "libs/p2p/identity.h"
#include "src/direct_messaging/direct_messaging.h"
#include "src/frost_trait/committee.h"
#include "src/frost_trait/suite.h"
#include "src/network/topics/messages.h"
#include "src/protocol/replay.h"
#include "src/protocol/types.h"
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
inline constexpr std::size_t kEarlyRound1Wallets = 50;
inline constexpr std::size_t kEarlyRound1PerWallet = 20;
// A source may hold early packages in this many wallets at once, so one member cannot fill the
// buffer for everyone.
inline constexpr std::size_t kEarlyRound1PerSource = 8;
inline constexpr std::chrono::seconds kEarlyBufferLifetime{60};
// Inits naming other committees are remembered (for as long as early packages live) so their
// round-1 packages are not buffered; anyone can publish an init, so the memory is bounded too.
inline constexpr std::size_t kMaxForeignDkgs = 4096;

// One suite's half of a running key generation.
template <class S>
struct SuiteDkg {
  std::optional<typename S::Round1Secret> round1_secret;
  std::unique_ptr<typename S::Round2Secret> round2_secret;  // not move-assignable, so held by pointer
  std::map<typename S::Identifier, typename S::Round1Package> round1_packages;
  std::map<typename S::Identifier, typename S::Round2Package> round2_packages;
};

struct DkgState {
  frost_trait::PeerMap peer_map;
  std::vector<std::string> committee;  // sorted
  SuiteDkg<Secp256k1Suite> secp;
  SuiteDkg<Ed25519Suite> ed25519;
  std::optional<std::string> creator;
  SecpIdentifier identifier = *SecpIdentifier::from_u16(1);
  std::uint16_t participant_count = 0;
  std::uint16_t threshold = 0;
  CurveType curve = CurveType::Secp256k1;

  template <class S>
  SuiteDkg<S>& suite() {
    if constexpr (std::is_same_v<S, Ed25519Suite>) {
      return ed25519;
    } else {
      return secp;
    }
  }
};

// Entry points of the message families other subsystems own. Unset ones drop their messages.
struct FamilyHandlers {
  std::function<void(std::span<const std::uint8_t> data, const std::optional<p2p::PeerId>& source)> signing;
  // The source is passed on so the refresh code can check the sender a message names.
  std::function<void(std::span<const std::uint8_t> data, const std::optional<p2p::PeerId>& source)> refresh;
  std::function<void(network::topics::EcdsaDkgMessage message, const std::optional<p2p::PeerId>& source,
                     bool via_gossip)>
      ecdsa_dkg;
  std::function<void(network::topics::EcdsaPresignMessage message, const std::optional<p2p::PeerId>& source)>
      ecdsa_presign;
};

struct StorageConfig {
  std::filesystem::path data_dir;
  std::string rpc_url;
  std::string wallet_factory;
  std::string fee_collector;
  std::string agent_registry;
  std::string node_address;  // empty when the node has no wallet
  std::optional<std::string> password;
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

  void set_event_sink(EventSink events) { events_ = std::move(events); }
  void set_registrar(std::shared_ptr<WalletRegistrar> registrar) { registrar_ = std::move(registrar); }
  void set_family_handlers(FamilyHandlers handlers) { families_ = std::move(handlers); }

  void handle_message(std::string_view topic, const std::optional<p2p::PeerId>& source,
                      std::span<const std::uint8_t> data);
  void handle_dkg_message(std::span<const std::uint8_t> data, const std::optional<p2p::PeerId>& source);

  std::vector<std::uint8_t> create_heartbeat() const;
  // Taken whole by the health tick.
  std::vector<std::pair<std::string, std::string>> take_received_heartbeats() {
    return std::exchange(received_heartbeats_, {});
  }

  // Hands one request to the network task without waiting; false when the task is gone.
  bool publish(std::string topic, WipedBytes payload);

  // Stores the key material; without a key store (no data directory) there is nothing to do.
  base::Result<void> persist_wallet(const std::string& wallet_id, const storage::WalletKeys& keys);
  // Records and stores the public metadata; an existing record keeps its creation time.
  void persist_metadata(const std::string& wallet_id, const std::string& chain, const std::string& address,
                        const std::vector<std::string>& committee, std::uint16_t threshold, std::uint64_t epoch);

  // Timer work: abandons key generations past their deadline and early packages past theirs.
  void tick(Instant now = Clock::now());

  const std::string& local_id() const { return local_id_; }
  const std::unordered_map<std::string, storage::WalletKeys>& wallets() const { return wallets_; }
  const std::unordered_map<std::string, storage::WalletRecord>& wallet_metadata() const { return metadata_; }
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
  struct EarlyPackages {
    Instant first_at;
    std::vector<std::pair<std::string, Bytes>> packages;  // (sender, round-1 JSON), arrival order
  };

  void handle_heartbeat(const std::string& source_label, std::span<const std::uint8_t> data);
  void route_direct(std::string_view topic, const std::optional<p2p::PeerId>& source,
                    std::span<const std::uint8_t> data);

  void on_dkg_init(network::topics::DkgMessage::InitDkg init);
  void on_dkg_round1(const std::string& wallet_id, const std::string& sender, Bytes package);
  void on_dkg_round2(const std::string& wallet_id, const std::string& sender,
                     std::vector<std::pair<std::string, WipedBytes>> packages);
  void on_dkg_complete(const std::string& wallet_id, const Bytes& public_key, const std::optional<p2p::PeerId>& source);
  void buffer_early_round1(const std::string& wallet_id, const std::string& sender, Bytes package);
  void execute_dkg_round2(const std::string& wallet_id);
  void execute_dkg_finalize(const std::string& wallet_id);
  void abandon_dkg(const std::string& wallet_id);

  template <class S>
  bool start_round1(const std::string& wallet_id, DkgState& state, Bytes& package_json);
  template <class S>
  void accept_round1(const std::string& wallet_id, DkgState& state, const std::string& sender,
                     const SecpIdentifier& sender_id, std::string_view package);
  template <class S>
  bool accept_round2(const std::string& wallet_id, DkgState& state, const SecpIdentifier& sender_id,
                     std::string_view package);
  template <class S>
  void run_round2(const std::string& wallet_id);
  template <class S>
  void run_finalize(const std::string& wallet_id);

  void emit(ProtocolEvent event) const;

  p2p::PeerId local_peer_id_;
  std::string local_id_;
  sessions::SessionManager sessions_;
  std::unordered_map<std::string, DkgState> dkg_states_;
  std::unordered_map<std::string, storage::WalletKeys> wallets_;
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
  ReplayFilter replay_;
  direct_messaging::DirectMessaging direct_;
  std::shared_ptr<WalletRegistrar> registrar_;
  FamilyHandlers families_;
};

}  // namespace tallowmar::protocol
