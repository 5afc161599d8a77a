// The agent node: one agent's peer-to-peer network tied to its protocol engine.
//
// AgentNode owns the ProtocolHandler (with the FROST signing it runs), holds the
// P2PNetwork until start-up moves it into its own task, and remembers which peers are connected.
// After start-up the command loop is its only user: nothing here takes a lock, and no operation is
// ever called from two tasks at once.
//
// Everything the node and its handler publish goes through one channel, in the order it was
// published, and is handed to the network task from there; so a sign request always leaves before
// this agent's own commitment to it, and a subscription before the first message that needs it.
// Payloads stay in wiping buffers until that hand-over (round-2 payloads carry secret shares).
//
// The key-store password is not part of AgentConfig: it is handed to create() once, as a wiping
// secret, used to open the key store and dropped. Nothing keeps it afterwards.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "libs/async/channel.h"
#include "libs/base/result.h"
#include "libs/base/secret_string.h"
#include "libs/p2p/identity.h"
#include "src/api/rest/events.h"
#include "src/network/p2p/network.h"
#include "src/protocol/handler.h"
#include "src/protocol/seams.h"

namespace tallowmar::node {

// What the node is built from. Defaults are the testnet profile's values; the agent process
// overwrites the chain settings from its profile, command line and configuration file.
struct AgentConfig {
  network::p2p::NetworkConfig network;
  std::optional<std::filesystem::path> data_dir;  // present: wallets are persisted under it
  std::string rpc_url;
  std::string wallet_factory;
  std::string fee_collector;
  std::string registry;
  std::string program_registry;     // "" = no policy programs
  std::string delegation_registry;  // carried for the agent process; the node does not read it
  api::rest::BroadcasterHandle ws_broadcaster;  // the event bus handed to the protocol handler
  std::optional<std::string> node_address;      // the node wallet's account, once unlocked
  std::uint16_t api_port = 8080;

  // The testnet profile's settings, and an event bus of its own that nobody listens to.
  static AgentConfig defaults();

  // Exactly one listen address, "/ip4/0.0.0.0/tcp/{port}".
  AgentConfig with_port(std::uint16_t port) &&;
  AgentConfig with_port(std::uint16_t port) const& { return AgentConfig(*this).with_port(port); }
  // The bootstrap list replaced, unchanged and in order.
  AgentConfig with_bootstrap(std::vector<std::string> peers) &&;
  AgentConfig with_bootstrap(std::vector<std::string> peers) const& {
    return AgentConfig(*this).with_bootstrap(std::move(peers));
  }
  // Both data_dir and the network's data directory, so the peer identity is stored there too.
  AgentConfig with_data_dir(std::filesystem::path dir) &&;
  AgentConfig with_data_dir(std::filesystem::path dir) const& { return AgentConfig(*this).with_data_dir(std::move(dir)); }
};

// Services the node hands to its protocol handler. All optional: without an owner lookup, sign
// requests from other peers that carry an owner proof are refused; without a registrar, new
// wallets are not registered on chain. No fee collector is installed in the handler: the fee of a
// completed signature is paid once, by its coordinator, from the command loop's sync step.
struct NodeServices {
  std::shared_ptr<protocol::OwnerLookup> owner_lookup;
  std::shared_ptr<protocol::WalletRegistrar> registrar;
  std::shared_ptr<protocol::SigningPolicy> policy;
  // The agent's record of used owner proofs, shared with its API; none: the handler's own.
  std::shared_ptr<crypto::UsedProofs> used_proofs;
  network::p2p::NetworkTuning network_tuning;  // the network's defaults; tests turn mDNS and UPnP off
};

class AgentNode {
 public:
  // A node whose two channel ends are given by the caller instead of a network: the same node,
  // with the caller standing in for the network task (tests, benchmarks, in-process committees).
  struct Detached;

  // Builds the network (no socket is touched yet), the protocol handler with its key store under
  // config.data_dir (opened with `keystore_password` when one is given) and the signing engine.
  // `ex` runs the network and the publish hand-over; it must not run handlers concurrently (one
  // thread, or a strand). Fails when the network or the key store cannot be built.
  static base::Result<std::unique_ptr<AgentNode>> create(const boost::asio::any_io_executor& ex, AgentConfig config,
                                                         std::optional<base::SecretString> keystore_password = {},
                                                         NodeServices services = {});

  // As create(), with `identity` as the peer identity and no network: publish requests appear on
  // Detached::published, and network events are fed in through Detached::events.
  static base::Result<Detached> create_detached(const boost::asio::any_io_executor& ex, AgentConfig config,
                                                p2p::Identity identity,
                                                std::optional<base::SecretString> keystore_password = {},
                                                NodeServices services = {});

  ~AgentNode();
  AgentNode(const AgentNode&) = delete;
  AgentNode& operator=(const AgentNode&) = delete;

  // Starts the held network: listeners, bootstrap dials, relays, subscriptions. Logs
  // "Agent node started". Fails with "Network already taken" after take_network().
  boost::asio::awaitable<base::Result<void>> start();
  // The network while the node still holds it (external address, dials, relay listens), else null.
  network::p2p::P2PNetwork* network() { return network_.get(); }
  // Moves the network out for its task; a second call fails (see the .cpp for the texts).
  base::Result<std::unique_ptr<network::p2p::P2PNetwork>> take_network();

  // Queues one publish request (an empty payload subscribes). Never waits.
  void publish(std::string topic, protocol::WipedBytes payload);

  // The next network event; nothing once the network task has gone and its events are drained.
  boost::asio::awaitable<std::optional<network::p2p::NetworkEvent>> recv_event();
  // The next event if one is queued now.
  std::optional<network::p2p::NetworkEvent> try_recv_event();
  // True once no event can come any more (the network task gone, its events drained).
  bool events_finished() const;
  // Rings `bell` on every event queued from now on, and when the network task goes.
  void attach_events(const async::Doorbell& bell);
  void handle_network_event(network::p2p::NetworkEvent event);

  // Starts a signing request with this agent as its coordinator and hands the request id back. A
  // delegated request names its grant and delegate; its signature and timestamp are the delegate's.
  std::string request_signature(std::string request_id, const std::string& wallet_id, std::vector<std::uint8_t> message,
                                std::optional<std::string> owner_address, std::optional<std::string> owner_signature,
                                std::optional<std::uint64_t> timestamp,
                                std::optional<std::string> delegation_id = std::nullopt,
                                std::optional<std::string> delegate_address = std::nullopt);
  // Exactly "ed25519" runs FROST key generation; every other curve text threshold ECDSA. Why this
  // node refuses the start, or nothing when it went out; a refused start is not published.
  std::optional<protocol::StartRefused> initiate_dkg(const std::string& wallet_id,
                                                     const std::vector<p2p::PeerId>& participants,
                    std::uint16_t threshold, const std::string& curve, std::optional<std::string> creator);
  void send_heartbeat_data();
  // Tells the network which peers this agent works with (replacing the list sent before): it keeps
  // room for them and dials those not connected. Never waits.
  void want_peers(std::vector<network::p2p::WantedPeer> peers);
  std::set<std::string> active_reshare_wallet_ids();

  // Whether this agent coordinates the request (it took it through request_signature). The fee of
  // a completed signature is paid by its coordinator only.
  bool is_coordinator(const std::string& request_id) const { return coordinated_.contains(request_id); }
  // Forgets a finished request's coordinator mark; the sync step calls it once it took the result.
  void forget_request(const std::string& request_id) { coordinated_.erase(request_id); }

  const p2p::PeerId& local_peer_id() const { return local_peer_id_; }
  const std::string& local_peer_text() const { return local_text_; }
  const std::set<p2p::PeerId>& connected_peers() const { return connected_peers_; }
  const AgentConfig& config() const { return config_; }
  protocol::ProtocolHandler& protocol() { return *protocol_; }
  const protocol::ProtocolHandler& protocol() const { return *protocol_; }

 private:
  struct Parts;
  explicit AgentNode(Parts parts);
  static base::Result<Parts> build(const boost::asio::any_io_executor& ex, AgentConfig config, p2p::PeerId local,
                                   async::Sender<network::p2p::PublishRequest> net_tx,
                                   std::optional<base::SecretString> keystore_password, NodeServices services);

  AgentConfig config_;
  std::unique_ptr<network::p2p::P2PNetwork> network_;
  std::optional<async::Receiver<network::p2p::NetworkEvent>> event_rx_;
  async::Sender<protocol::PublishRequest> publish_tx_;  // shared with the handler; forwarded in order
  async::Sender<network::p2p::PublishRequest> network_tx_;  // straight to the network, for its own requests
  std::unique_ptr<protocol::ProtocolHandler> protocol_;
  std::set<p2p::PeerId> connected_peers_;
  std::unordered_set<std::string> coordinated_;
  std::deque<std::string> coordinated_order_;  // oldest first; may hold ids already forgotten
  p2p::PeerId local_peer_id_;
  std::string local_text_;
  bool network_taken_ = false;
};

struct AgentNode::Detached {
  std::unique_ptr<AgentNode> node;
  async::Sender<network::p2p::NetworkEvent> events;         // what the network task would send
  async::Receiver<network::p2p::PublishRequest> published;  // what it would be asked to publish
};

}  // namespace tallowmar::node
