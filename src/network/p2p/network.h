// The agent's peer-to-peer node: configuration, persistent identity, the swarm with its gossip
// behaviour, and the network task that alone drives it.
//
// After construction and start the network is moved into its own task; every other component talks
// to it through two unbounded channels, PublishRequest in (an empty payload means "subscribe") and
// NetworkEvent out, so no producer ever waits on the network. Direct topics carry secret share
// material, so a direct topic is delivered only to the peer it names: our publishes on it go to that
// peer alone, a peer's subscription or graft to another peer's direct topic is refused, and
// messages on direct topics are never relayed onward. A direct publish goes out only once the named
// peer has been seen on its direct topic (otherwise gossip would refuse it anyway); a ticketed one
// reports its outcome back (DirectPublishResult), and the peers' joins of their own direct topics
// are reported too (DirectTopicSubscribed), so the sender keeps what could not go and sends it again.
//
// Discovery and reachability run beside gossip: Kademlia (forced server mode at start, client mode
// from the first private AutoNAT verdict on), AutoNAT v1, mDNS, circuit relay v2 as client and as
// relay, DCUtR and UPnP. Their events reach the task loop through one internal channel and are
// handled there, one at a time, like the swarm's own.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "libs/async/channel.h"
#include "libs/base/compact.h"
#include "libs/base/throttle.h"
#include "libs/p2p/discovery/autonat.h"
#include "libs/p2p/discovery/kad.h"
#include "libs/p2p/gossipsub.h"
#include "libs/p2p/mdns.h"
#include "libs/p2p/relay/dcutr.h"
#include "libs/p2p/relay/relay.h"
#include "libs/p2p/relay/upnp.h"
#include "libs/p2p/identity.h"
#include "libs/p2p/multiaddr.h"
#include "libs/p2p/swarm.h"
#include "src/network/p2p/gossip_shares.h"
#include "src/network/p2p/upnp_worker.h"

namespace tallowmar::network::p2p {

namespace asio = boost::asio;

inline constexpr std::string_view kIdentityFileName = "p2p_keypair.key";
inline constexpr std::string_view kProtocolVersion = "/tallowmar/1.0.0";
// Gossip's threads for message signatures (see gossipsub::Config::signature_threads).
inline constexpr std::size_t kGossipSignatureThreads = 2;
// Gossip dropped at a bound (in gossip, or at the node's shares) is logged at most this often for
// each bound, with the count since the last line.
inline constexpr std::chrono::seconds kGossipDropReportEvery{10};

struct NetworkConfig {
  std::vector<std::string> listen_addresses{"/ip4/0.0.0.0/tcp/9000"};
  std::vector<std::string> bootstrap_peers;
  std::string network_name = "testnet";  // carried for the agent; the network layer ignores it
  std::optional<std::filesystem::path> data_dir;  // without it the identity is ephemeral
  std::chrono::milliseconds gossip_heartbeat_interval{1000};
};

// The behaviours' own settings. The defaults are the network's (mDNS on 224.0.0.251:5353 with a
// 360 s TTL and a query every 300 s, AutoNAT probing from 10 s on, Kademlia's periodic bootstrap);
// the agent never changes them. Tests shorten timers and keep mDNS and UPnP off the real network.
struct NetworkTuning {
  ::p2p::kad::Config kademlia;
  ::p2p::autonat::Config autonat;
  ::p2p::mdns::Config mdns;
  ::p2p::relay::ServerConfig relay_server;
  ::p2p::relay::ClientConfig relay_client;
  ::p2p::dcutr::Config dcutr;
  ::p2p::upnp::Config upnp;
  bool upnp_enabled = true;
  // The router to map ports on; empty means miniupnpc's SSDP discovery on the LAN.
  std::function<std::unique_ptr<::p2p::upnp::Igd>()> upnp_device;
  std::filesystem::path resolver_config = "/etc/resolv.conf";
  bool mdns_enabled = true;
  std::uint16_t mdns_port = 5353;
  std::string mdns_group = "224.0.0.251";
  // Whether the threads the network task runs on have time to spare for gossip's signature work
  // (the runtime's rationed wake-ups); unset, that work goes to gossip's signature threads whenever
  // a hand-over may pay.
  std::function<bool()> network_has_time;
};

class NetworkError {
 public:
  enum class Kind { StartFailed, ConnectionFailed, PublishFailed, TransportError, BehaviourError };
  NetworkError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  // "Failed to start network: …" and the like: what an operator reads.
  std::string display() const;
  // StartFailed("…"): the form logged for failed dynamic subscriptions.
  std::string debug() const;

 private:
  Kind kind_;
  std::string text_;
};

// A value or a NetworkError.
template <class T>
class [[nodiscard]] NetResult {
 public:
  NetResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  NetResult(NetworkError e) : v_(std::in_place_index<1>, std::move(e)) {}  // NOLINT
  explicit operator bool() const { return v_.index() == 0; }
  T& value() & { assert(v_.index() == 0); return std::get<0>(v_); }
  T&& value() && { assert(v_.index() == 0); return std::get<0>(std::move(v_)); }
  const NetworkError& error() const { assert(v_.index() == 1); return std::get<1>(v_); }

 private:
  std::variant<T, NetworkError> v_;
};
using NetStatus = NetResult<std::monostate>;
inline NetStatus net_ok() { return std::monostate{}; }

// A peer this agent works with: a member of one of its committees, or an agent its registry lists
// (with the address the registry gives for it).
struct WantedPeer {
  ::p2p::PeerId peer;
  std::optional<::p2p::Multiaddr> address;
};

// The only command the network task takes. Empty `data`: subscribe to `topic` instead of publishing.
// Payloads on direct topics are secret shares, so the buffer is wiped whenever it is let go of:
// after the publish, still queued when the network goes, or refused by a closed channel.
struct PublishRequest {
  std::string topic;
  base::compact::WipedBytes data;
  // Nonzero on a direct topic: the outcome comes back as a DirectPublishResult with this ticket, so
  // the sender can keep the message and try again instead of losing it.
  std::uint64_t ticket = 0;
  // Set: neither publish nor subscribe; connect to the peer the direct topic `topic` names, by the
  // addresses known for it, unless it is connected already.
  bool connect = false;
  // Set: none of the above; the peers this agent works with, replacing the list sent before. The
  // swarm keeps room for them (strangers' connections give way), and each one not connected is
  // dialled: at the address given, at those the routing table knows, and when neither is known
  // through the bootstrap peers not connected (a node that starts while its one dial of them
  // failed would otherwise stay alone).
  std::optional<std::vector<WantedPeer>> wanted = std::nullopt;
};

struct PeerConnected {
  ::p2p::PeerId peer;
};
struct PeerDisconnected {
  ::p2p::PeerId peer;
};
struct GossipMessage {
  std::optional<::p2p::PeerId> source;  // the author, not the peer that forwarded it
  std::string topic;
  std::vector<std::uint8_t> data;
  GossipShares::Ticket share{};  // its place in its author's share until the node is done with it
};
struct ListeningOn {
  ::p2p::Multiaddr address;
};
struct NatStatusChanged {
  std::string status;
};
// The peer subscribed to its own direct topic: messages for it can be published from now on.
struct DirectTopicSubscribed {
  ::p2p::PeerId peer;
};
// What became of a ticketed direct publish.
struct DirectPublishResult {
  std::uint64_t ticket = 0;
  ::p2p::PeerId peer;
  std::optional<std::string> error;  // absent: handed to the peer
  bool peer_subscribed = true;       // false: the peer is not among its direct topic's subscribers
};
using NetworkEvent = std::variant<PeerConnected, PeerDisconnected, GossipMessage, ListeningOn, NatStatusChanged,
                                  DirectTopicSubscribed, DirectPublishResult>;

// The node identity: loaded from `data_dir`/p2p_keypair.key, or generated and saved there (0600,
// written atomically) when the file does not exist. A file that exists but cannot be read or decoded
// is an error naming the file: the committee knows this node by its peer id, so it is never replaced
// behind the operator's back. Without a data_dir the identity is ephemeral.
NetResult<::p2p::Identity> load_or_generate_keypair(const std::optional<std::filesystem::path>& data_dir);

// Why the resolver configuration at `path` is unusable (it exists but cannot be read), if it is.
std::optional<std::string> resolver_config_error(const std::filesystem::path& path);

// The topics whose peers gossip scores: the seven fixed topics and `local`'s own direct topic. Other
// peers' direct topics and the per-wallet topics carry no topic score.
std::vector<std::string> scored_topics(const ::p2p::PeerId& local);

// The QUIC listener that goes with a TCP listen address: the same IP and port over UDP, so a node
// bound to one interface does not open QUIC on all of them. Nothing when the address is not exactly
// ip4|ip6 then tcp.
std::optional<::p2p::Multiaddr> quic_listen_address(const std::string& tcp_listen_address);

class P2PNetwork {
 public:
  struct Created;

  // Builds the identity, the swarm and gossip, and the two channels. Touches no socket. Everything
  // runs on `ex`, which must not run handlers concurrently (one thread or a strand).
  static NetResult<Created> create(const asio::any_io_executor& ex, NetworkConfig config, NetworkTuning tuning = {});
  ~P2PNetwork();
  P2PNetwork(const P2PNetwork&) = delete;
  P2PNetwork& operator=(const P2PNetwork&) = delete;

  const ::p2p::PeerId& local_peer_id() const { return swarm_->local_peer_id(); }
  ::p2p::kad::Mode kademlia_mode() const { return kademlia_->mode(); }
  const NetworkConfig& config() const { return config_; }
  std::string own_direct_topic() const;
  // Signs with the node's identity key from any thread, for as long as the swarm lives (zeros after).
  std::function<std::array<std::uint8_t, 64>(std::span<const std::uint8_t>)> identity_signer() const;

  // Listeners (TCP, and a QUIC listener on the same IP and port, which may fail without harm),
  // bootstrap dials, relay listens, then every subscription. A failure here is fatal for the agent.
  asio::awaitable<NetStatus> start();
  NetStatus subscribe_all();
  NetStatus subscribe(const std::string& topic);
  // Starts a dial; success means it was started, its outcome arrives as an event.
  asio::awaitable<NetStatus> dial_peer(std::string address);
  asio::awaitable<void> listen_on_relay(std::string relay_address);
  void add_external_address(const std::string& address);

  // The network task: serves swarm and gossip events and publish requests until cancelled.
  static asio::awaitable<void> run(std::unique_ptr<P2PNetwork> self);

 private:
  // What the discovery behaviours report, queued for the task loop.
  using BehaviourEvent = std::variant<::p2p::kad::Event, ::p2p::mdns::Event, ::p2p::relay::ClientEvent,
                                      ::p2p::relay::ServerEvent, ::p2p::dcutr::Event, ::p2p::autonat::Event,
                                      ::p2p::upnp::Event>;

  P2PNetwork(NetworkConfig config, std::shared_ptr<::p2p::Swarm> swarm,
             std::shared_ptr<::p2p::gossipsub::Gossipsub> gossip, async::Sender<NetworkEvent> events,
             async::Receiver<PublishRequest> publish);
  void handle_publish(PublishRequest request);
  void handle_swarm_event(const ::p2p::SwarmEvent& event);
  void handle_gossip_message(::p2p::gossipsub::Message message);
  void handle_behaviour_event(const BehaviourEvent& event);
  // One queued item of each open source, in turn from `start`; false when all were empty.
  bool serve_queued(std::size_t start, bool swarm_open, bool gossip_open, bool publish_open);
  void handle_nat_status(const ::p2p::autonat::StatusChanged& change);
  void handle_upnp_event(const ::p2p::upnp::Event& event);
  void dial_discovered(const ::p2p::PeerId& peer, const ::p2p::Multiaddr& found_at);
  // Dials `peer` by the addresses known for it; false when none is known.
  bool connect_to(const ::p2p::PeerId& peer, const char* why);
  void want(std::vector<WantedPeer> peers);
  void dial_by_id(const ::p2p::PeerId& peer, std::vector<::p2p::Multiaddr> addrs, const char* failure_text);
  void emit(NetworkEvent event) { event_sender_.send(std::move(event)); }  // a gone receiver is fine

  NetworkConfig config_;
  std::shared_ptr<::p2p::Swarm> swarm_;
  std::shared_ptr<::p2p::gossipsub::Gossipsub> gossip_;
  async::Sender<NetworkEvent> event_sender_;
  async::Receiver<PublishRequest> publish_receiver_;
  async::Receiver<::p2p::SwarmEvent> swarm_events_;
  async::Receiver<::p2p::gossipsub::Message> gossip_messages_;
  std::shared_ptr<::p2p::kad::Kademlia> kademlia_;
  std::shared_ptr<::p2p::autonat::Autonat> autonat_;
  std::shared_ptr<::p2p::mdns::MdnsService> mdns_;  // absent when turned off
  std::shared_ptr<::p2p::relay::Client> relay_client_;
  std::shared_ptr<::p2p::relay::Server> relay_server_;
  std::shared_ptr<::p2p::dcutr::Service> dcutr_;
  // UPnP talks to the router with blocking calls (SSDP waits for seconds): they run on a thread of
  // their own, which neither the network task nor shutting the network down waits for.
  std::unique_ptr<UpnpWorker> upnp_;  // absent when turned off
  std::shared_ptr<std::set<::p2p::PeerId>> dialing_discovered_ = std::make_shared<std::set<::p2p::PeerId>>();
  // Where the registry says the wanted peers are (the routing table may have no room for them).
  std::map<::p2p::PeerId, ::p2p::Multiaddr> wanted_addresses_;
  // Reports peers joining their own direct topics; gossip holds it weakly.
  std::shared_ptr<std::function<void(const ::p2p::PeerId&)>> on_direct_subscription_;
  std::pair<async::Sender<BehaviourEvent>, async::Receiver<BehaviourEvent>> behaviour_events_ =
      async::unbounded_channel<BehaviourEvent>();
  // Gossip handed to the node and not yet done with, by author; drops are logged once per
  // kGossipDropReportEvery for each share.
  GossipShares gossip_shares_;
  std::map<std::string, base::Throttle> gossip_drop_reports_;
};

struct P2PNetwork::Created {
  std::unique_ptr<P2PNetwork> network;
  async::Receiver<NetworkEvent> events;
  async::Sender<PublishRequest> publish;
};

}  // namespace tallowmar::network::p2p
