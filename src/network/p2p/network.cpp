// Construction, start-up, publish/subscribe and the network task loop.
#include "src/network/p2p/network.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

#include "libs/base/hex.h"
#include "libs/base/log_text.h"
#include "libs/p2p/message_id.h"
#include "libs/p2p/quic/transport.h"
#include "src/network/p2p/log.h"
#include "src/network/topics/topics.h"

namespace tallowmar::network::p2p {

namespace topics = tallowmar::network::topics;

std::string NetworkError::display() const {
  switch (kind_) {
    case Kind::StartFailed: return "Failed to start network: " + text_;
    case Kind::ConnectionFailed: return "Failed to connect to peer: " + text_;
    case Kind::PublishFailed: return "Failed to publish message: " + text_;
    case Kind::TransportError: return "Transport error: " + text_;
    case Kind::BehaviourError: return "Behaviour error: " + text_;
  }
  return text_;
}

std::string NetworkError::debug() const {
  const char* name = "";
  switch (kind_) {
    case Kind::StartFailed: name = "StartFailed"; break;
    case Kind::ConnectionFailed: name = "ConnectionFailed"; break;
    case Kind::PublishFailed: name = "PublishFailed"; break;
    case Kind::TransportError: name = "TransportError"; break;
    case Kind::BehaviourError: name = "BehaviourError"; break;
  }
  return std::string(name) + "(\"" + text_ + "\")";
}

namespace {

// A direct topic names exactly one peer; only that peer may join it.
bool may_join(const ::p2p::PeerId& peer, const std::string& topic) {
  auto named = topics::direct_topic_peer(topic);
  if (!named) return true;
  return *named == peer.to_base58();
}

bool is_direct(const std::string& topic) { return topics::direct_topic_peer(topic).has_value(); }

}  // namespace

std::optional<std::string> resolver_config_error(const std::filesystem::path& path) {
  if (::access(path.c_str(), F_OK) != 0) return std::nullopt;
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return path.string() + ": " + std::strerror(errno);
  std::fclose(f);
  return std::nullopt;
}

std::vector<std::string> scored_topics(const ::p2p::PeerId& local) {
  std::vector<std::string> out(topics::kFixedTopics.begin(), topics::kFixedTopics.end());
  out.push_back(topics::direct_topic(local.to_base58()));
  return out;
}

// The QUIC listener that goes with a TCP listen address: same IP, UDP, same port. Nothing when the
// address does not end in a TCP port.
std::function<std::array<std::uint8_t, 64>(std::span<const std::uint8_t>)> P2PNetwork::identity_signer() const {
  return [swarm = std::weak_ptr<::p2p::Swarm>(swarm_)](std::span<const std::uint8_t> message) {
    if (auto held = swarm.lock()) return held->identity().sign(message);
    return std::array<std::uint8_t, 64>{};
  };
}

std::optional<::p2p::Multiaddr> quic_listen_address(const std::string& text) {
  if (text.find("/tcp/") == std::string::npos) return std::nullopt;
  auto parsed = ::p2p::Multiaddr::parse(text);
  if (!parsed) return std::nullopt;
  const auto& parts = parsed.value().components();
  if (parts.size() != 2 || parts[1].code != ::p2p::proto_code::kTcp) return std::nullopt;
  if (parts[0].code != ::p2p::proto_code::kIp4 && parts[0].code != ::p2p::proto_code::kIp6) return std::nullopt;
  auto port = text.substr(text.rfind('/') + 1);
  auto tcp = ::p2p::Multiaddr::parse(text.substr(0, text.rfind("/tcp/")));
  if (!tcp) return std::nullopt;
  auto quic = ::p2p::Multiaddr::parse(tcp.value().to_string() + "/udp/" + port + "/quic-v1");
  if (!quic) return std::nullopt;
  return std::move(quic).value();
}

P2PNetwork::P2PNetwork(NetworkConfig config, std::shared_ptr<::p2p::Swarm> swarm,
                       std::shared_ptr<::p2p::gossipsub::Gossipsub> gossip, async::Sender<NetworkEvent> events,
                       async::Receiver<PublishRequest> publish)
    : config_(std::move(config)),
      swarm_(std::move(swarm)),
      gossip_(std::move(gossip)),
      event_sender_(std::move(events)),
      publish_receiver_(std::move(publish)),
      swarm_events_(swarm_->events()),
      gossip_messages_(gossip_->messages()) {}

P2PNetwork::~P2PNetwork() {
  upnp_.reset();  // releases the router's mappings on its own thread, without waiting for discovery
  if (relay_server_) relay_server_->close();
  if (mdns_) mdns_->stop();  // says goodbye while the socket is still open
  if (autonat_) autonat_->stop();
  if (kademlia_) kademlia_->stop();
  gossip_->stop();
  swarm_->close();
}

NetResult<P2PNetwork::Created> P2PNetwork::create(const asio::any_io_executor& ex, NetworkConfig config,
                                                 NetworkTuning tuning) {
  auto identity = load_or_generate_keypair(config.data_dir);
  if (!identity) return identity.error();
  logger()->info("Creating P2P network with peer ID: {}", identity.value().peer_id().to_base58());
  // Host names in multiaddrs are resolved with the host's resolver configuration; one that exists
  // but cannot be read would make every /dns dial fail later, so it stops construction now. A
  // missing file is fine: the C library then asks the local resolver.
  if (auto unreadable = resolver_config_error(tuning.resolver_config))
    return NetworkError{NetworkError::Kind::TransportError, *unreadable};

  ::p2p::SwarmConfig swarm_config;
  swarm_config.protocol_version = std::string(kProtocolVersion);
  swarm_config.idle_timeout = std::chrono::seconds(600);
  auto swarm = ::p2p::Swarm::create(ex, std::move(identity).value(), swarm_config);
  // "/quic-v1" listens and dials; the swarm owns the transport from here on.
  ::p2p::quic::QuicTransport::attach(swarm);

  auto gossip_config = ::p2p::committee_gossip_config(scored_topics(swarm->local_peer_id()));
  gossip_config.heartbeat_interval = config.gossip_heartbeat_interval;
  // Checking the signature of every received message and signing every published one is the
  // largest piece of the network task's own work; on threads of their own it overlaps with the
  // task's other work (the checks and their order are the same).
  gossip_config.signature_threads = kGossipSignatureThreads;
  gossip_config.owner_has_time = tuning.network_has_time;
  // A peer joining its own direct topic is news for whoever holds messages for it. Gossip may
  // outlive the network by a moment (a reader still running), hence the weak hold.
  auto on_direct_subscription = std::make_shared<std::function<void(const ::p2p::PeerId&)>>();
  gossip_config.accept_subscription = [weak = std::weak_ptr(on_direct_subscription)](const ::p2p::PeerId& peer,
                                                                                    const std::string& topic) {
    if (!may_join(peer, topic)) return false;
    if (is_direct(topic))
      if (auto report = weak.lock(); report && *report) (*report)(peer);
    return true;
  };
  gossip_config.forward = [](const std::string& topic) { return !is_direct(topic); };
  gossip_config.drop_report_interval = kGossipDropReportEvery;
  gossip_config.on_drops = [](const ::p2p::gossipsub::DropReport& r) {
    logger()->warn("Gossip dropped {} at the bound on {} ({}); the latest from {}", r.dropped, r.bound, r.figures,
                   r.peer);
  };
  auto gossip = ::p2p::gossipsub::Gossipsub::create(swarm, std::move(gossip_config));

  auto [event_tx, event_rx] = async::unbounded_channel<NetworkEvent>();
  auto [publish_tx, publish_rx] = async::unbounded_channel<PublishRequest>();
  std::unique_ptr<P2PNetwork> network(
      new P2PNetwork(std::move(config), swarm, std::move(gossip), std::move(event_tx), std::move(publish_rx)));
  *on_direct_subscription = [events = network->event_sender_](const ::p2p::PeerId& peer) {
    events.send(DirectTopicSubscribed{peer});
  };
  network->on_direct_subscription_ = std::move(on_direct_subscription);

  // The behaviours report through one queue so the task loop handles their events in turn.
  auto to_loop = network->behaviour_events_.first;
  auto forward = [to_loop]<class E>(const E& e) { to_loop.send(BehaviourEvent{std::in_place_type<E>, e}); };
  network->kademlia_ = ::p2p::kad::Kademlia::create(swarm, tuning.kademlia, ::p2p::kad::Mode::Server);
  network->kademlia_->on_event(forward);
  if (tuning.mdns_enabled) {
    boost::system::error_code ec;
    auto group = asio::ip::make_address_v4(tuning.mdns_group, ec);
    if (ec) return NetworkError{NetworkError::Kind::BehaviourError, ec.message()};
    auto mdns = ::p2p::mdns::MdnsService::create(
        ex, tuning.mdns, swarm->local_peer_id(), [forward](::p2p::mdns::Event e) { forward(e); }, tuning.mdns_port,
        group);
    if (!mdns) return NetworkError{NetworkError::Kind::BehaviourError, mdns.error()};
    network->mdns_ = std::move(mdns).value();
  }
  network->relay_client_ = ::p2p::relay::Client::create(swarm, tuning.relay_client);
  network->relay_client_->observe(forward);
  network->relay_server_ = ::p2p::relay::Server::create(swarm, tuning.relay_server);
  network->relay_server_->observe(forward);
  network->dcutr_ = ::p2p::dcutr::Service::create(swarm, tuning.dcutr);
  network->dcutr_->observe(forward);
  network->autonat_ = ::p2p::autonat::Autonat::create(swarm, tuning.autonat);
  network->autonat_->on_event(forward);
  if (tuning.upnp_enabled) {
    auto device = tuning.upnp_device ? tuning.upnp_device() : ::p2p::upnp::make_miniupnpc_igd();
    // Its events come from the worker's thread; the queue takes sends from any thread.
    network->upnp_ = std::make_unique<UpnpWorker>(std::move(device), tuning.upnp, forward);
  }
  return Created{std::move(network), std::move(event_rx), std::move(publish_tx)};
}

std::string P2PNetwork::own_direct_topic() const { return topics::direct_topic(local_peer_id().to_base58()); }

asio::awaitable<NetStatus> P2PNetwork::start() {
  for (const auto& text : config_.listen_addresses) {
    auto addr = ::p2p::Multiaddr::parse(text);
    if (!addr) co_return NetworkError{NetworkError::Kind::StartFailed, "Invalid address " + text + ": " + addr.error()};
    auto bound = co_await swarm_->listen(addr.value());
    if (!bound) co_return NetworkError{NetworkError::Kind::StartFailed, bound.error()};
    logger()->info("Listening on {}", text);
    if (auto quic = quic_listen_address(text)) {
      // QUIC is optional: the node works over TCP alone.
      auto q = co_await swarm_->listen(*quic);
      if (q) {
        logger()->info("Listening on {} (QUIC)", quic->to_string());
      } else {
        logger()->warn("QUIC listen failed (non-fatal, using TCP): {}", q.error());
      }
    }
  }
  if (mdns_) {
    mdns_->set_listen_addrs(swarm_->listen_addrs());
    mdns_->start();
  }
  if (upnp_) {
    upnp_->set_listen_addrs(swarm_->listen_addrs());
    upnp_->start();
  }
  const auto bootstrap = config_.bootstrap_peers;
  for (const auto& peer : bootstrap) {
    auto dialed = co_await dial_peer(peer);
    if (!dialed) logger()->warn("Failed to dial bootstrap peer {}: {}", peer, dialed.error().display());
  }
  for (const auto& peer : bootstrap) co_await listen_on_relay(peer);
  co_return subscribe_all();
}

NetStatus P2PNetwork::subscribe_all() {
  for (auto topic : topics::kFixedTopics) {
    auto r = subscribe(std::string(topic));
    if (!r) return r;
  }
  auto direct = own_direct_topic();
  auto r = subscribe(direct);
  if (!r) return r;
  logger()->info("Subscribed to direct topic: {}", direct);
  return net_ok();
}

NetStatus P2PNetwork::subscribe(const std::string& topic) {
  gossip_->subscribe(topic);  // idempotent; gossipsub has no failure to report here
  logger()->info("Subscribed to topic: {}", topic);
  return net_ok();
}

asio::awaitable<NetStatus> P2PNetwork::dial_peer(std::string address) {
  auto addr = ::p2p::Multiaddr::parse(address);
  if (!addr) co_return NetworkError{NetworkError::Kind::ConnectionFailed, "Invalid address: " + addr.error()};
  // The outcome arrives as a connection event (or a dial failure event), not here.
  asio::co_spawn(swarm_->executor(),
                 [swarm = swarm_, a = std::move(addr).value()]() -> asio::awaitable<void> {
                   (void)co_await swarm->dial(a);
                 },
                 asio::detached);
  logger()->info("Dialing peer at {}", address);
  co_return net_ok();
}

asio::awaitable<void> P2PNetwork::listen_on_relay(std::string relay_address) {
  auto addr = ::p2p::Multiaddr::parse(relay_address);
  if (!addr) co_return;
  auto circuit = addr.value().with(::p2p::MultiaddrComponent{::p2p::proto_code::kP2pCircuit, {}});
  auto r = co_await swarm_->listen(circuit);
  if (r) {
    logger()->info("Listening via relay: {}", circuit.to_string());
  } else {
    logger()->debug("Could not listen on relay {}: {} (will retry after NAT detection)", circuit.to_string(), r.error());
  }
}

void P2PNetwork::add_external_address(const std::string& address) {
  auto addr = ::p2p::Multiaddr::parse(address);
  if (!addr) {
    logger()->warn("Failed to parse external address: {}", address);
    return;
  }
  swarm_->add_external_address(addr.value());
  logger()->info("Added external address: {}", address);
}

void P2PNetwork::handle_publish(PublishRequest request) {
  if (request.wanted) {
    want(std::move(*request.wanted));
    return;
  }
  if (request.data.empty()) {
    auto r = subscribe(request.topic);
    if (r) {
      logger()->info("Dynamically subscribed to topic: {}", request.topic);
    } else {
      logger()->warn("Dynamic subscribe to {} failed: {}", request.topic, r.error().debug());
    }
    return;
  }
  const bool direct = is_direct(request.topic);
  std::optional<::p2p::PeerId> named;
  if (direct) {
    if (auto parsed = ::p2p::PeerId::parse(*topics::direct_topic_peer(request.topic))) named = std::move(parsed).value();
  }
  if (request.connect) {
    if (named) connect_to(*named, "for its direct messages");
    return;
  }
  base::Result<::p2p::Bytes> published = base::Error{""};
  bool peer_subscribed = true;
  if (direct) {
    // Share material: only the peer the topic names may receive it, and only once it is there
    // (nobody else may carry its direct topic, so gossip would refuse it anyway).
    if (!named) {
      published = base::Error{"direct topic names no valid peer"};
    } else if (auto subs = gossip_->topic_peers(request.topic);
               std::find(subs.begin(), subs.end(), *named) == subs.end()) {
      peer_subscribed = false;
      published = base::Error{"peer " + named->to_base58() + " is not subscribed to its direct topic"};
      connect_to(*named, "for its direct messages");
    } else {
      published = gossip_->publish(request.topic, request.data, std::vector<::p2p::PeerId>{*named});
    }
  } else {
    published = gossip_->publish(request.topic, request.data);
  }
  if (direct && request.ticket != 0 && named) {
    emit(DirectPublishResult{request.ticket, *named,
                             published ? std::nullopt : std::optional<std::string>(published.error()), peer_subscribed});
  }
  if (published) {
    logger()->info("Published {} bytes to topic: {}", request.data.size(), request.topic);
    return;
  }
  const auto err = NetworkError{NetworkError::Kind::PublishFailed, published.error()}.debug();
  if (direct && request.ticket != 0 && named) {
    logger()->warn(
        "Direct topic {} publish failed ({}) — NOT falling back to broadcast (contains secret key share material). "
        "The sender keeps it and retries until its deadline.",
        request.topic, err);
  } else if (direct) {
    logger()->warn(
        "Direct topic {} publish failed ({}) — NOT falling back to broadcast (contains secret key share material). "
        "Dropped: its sender does not retry it.",
        request.topic, err);
  } else {
    logger()->warn("Failed to publish to {}: {}", request.topic, err);
  }
}

// A peer someone holds direct messages for, or one this agent works with: dialled by id through
// the addresses the routing table holds for it and the one the registry gave. Nothing to do when
// it is connected, already being dialled, or nowhere known (false then).
bool P2PNetwork::connect_to(const ::p2p::PeerId& peer, const char* why) {
  if (swarm_->is_connected(peer)) return true;
  auto addrs = kademlia_->addresses_of(peer);
  if (auto it = wanted_addresses_.find(peer);
      it != wanted_addresses_.end() && std::find(addrs.begin(), addrs.end(), it->second) == addrs.end())
    addrs.push_back(it->second);
  if (addrs.empty()) {
    logger()->debug("No known address to connect to peer {}", peer.to_base58());
    return false;
  }
  if (!dialing_discovered_->insert(peer).second) return true;
  logger()->info("Connecting to peer {} {}", peer.to_base58(), why);
  dial_by_id(peer, std::move(addrs), "Failed to connect to peer: {}");
  return true;
}

void P2PNetwork::want(std::vector<WantedPeer> peers) {
  std::set<::p2p::PeerId> ids;
  wanted_addresses_.clear();
  for (auto& w : peers) {
    if (w.peer == local_peer_id()) continue;
    if (w.address) wanted_addresses_.insert_or_assign(w.peer, w.address->without_peer_id());
    ids.insert(std::move(w.peer));
  }
  swarm_->set_wanted_peers(ids);
  bool unreachable = false;
  for (const auto& peer : ids)
    if (!connect_to(peer, "(a peer this agent works with)")) unreachable = true;
  if (!unreachable) return;
  // Some are known by id alone: the way to them is through the bootstrap peers, which this node
  // may have dialled once, at a moment they could not take it.
  for (const auto& text : config_.bootstrap_peers) {
    auto addr = ::p2p::Multiaddr::parse(text);
    if (!addr) continue;
    std::optional<::p2p::PeerId> id;
    if (auto bytes = addr.value().peer_id_bytes())
      if (auto parsed = ::p2p::PeerId::from_bytes(*bytes)) id = std::move(parsed).value();
    if (id && (swarm_->is_connected(*id) || !dialing_discovered_->insert(*id).second)) continue;
    logger()->info("Dialing bootstrap peer {} again: peers this agent works with are not connected", text);
    if (id)
      dial_by_id(*id, {addr.value().without_peer_id()}, "Failed to dial bootstrap peer again: {}");
    else
      asio::co_spawn(swarm_->executor(), [swarm = swarm_, a = std::move(addr).value()]() -> asio::awaitable<void> {
        (void)co_await swarm->dial(a);
      }, asio::detached);
  }
}

void P2PNetwork::handle_swarm_event(const ::p2p::SwarmEvent& event) {
  if (auto* e = std::get_if<::p2p::ConnectionEstablished>(&event)) {
    logger()->info("Connected to peer: {} (connections: {})", e->peer.to_base58(), e->num_established);
    // The dialled address for an outbound connection, the remote end's for an inbound one.
    kademlia_->add_address(e->peer, e->remote_addr);
    if (e->num_established == 1) emit(PeerConnected{e->peer});
  } else if (auto* e = std::get_if<::p2p::ConnectionClosed>(&event)) {
    logger()->info("Disconnected from peer: {} (remaining: {}): {}", e->peer.to_base58(), e->remaining,
                   base::log_safe(e->reason, 256));
    if (e->remaining == 0) {
      emit(PeerDisconnected{e->peer});
      // Back already, and subscribed again before this event got its turn: that news went out
      // first and the disconnection just undid it.
      auto subs = gossip_->topic_peers(topics::direct_topic(e->peer.to_base58()));
      if (std::find(subs.begin(), subs.end(), e->peer) != subs.end()) emit(DirectTopicSubscribed{e->peer});
    }
  } else if (auto* e = std::get_if<::p2p::DialFailed>(&event)) {
    if (e->peer) logger()->warn("Failed to connect to {}: {}", e->peer->to_base58(), e->error);
  } else if (auto* e = std::get_if<::p2p::NewListenAddr>(&event)) {
    logger()->info("Listening on {}", e->addr.to_string());
    if (mdns_) mdns_->set_listen_addrs(swarm_->listen_addrs());
    if (upnp_) upnp_->set_listen_addrs(swarm_->listen_addrs());
    emit(ListeningOn{e->addr});
  } else if (auto* e = std::get_if<::p2p::PeerIdentified>(&event)) {
    logger()->debug("Identified peer {} running {}", e->peer.to_base58(), e->info.agent_version);
    for (const auto& a : e->info.listen_addrs) kademlia_->add_address(e->peer, a);
  } else if (auto* e = std::get_if<::p2p::ConnectionsRefused>(&event)) {
    // At most one line per bound and report interval (the swarm's), however many are refused.
    const char* what = e->bound.starts_with("inbound streams") ? "stream(s)" : "connection(s)";
    logger()->warn("Refused {} {} at the bound on {} ({}); the latest from {}", e->refused, what, e->bound,
                   e->figures, base::log_safe(e->remote, 128));
  }
  // Incoming connection errors are not reported.
}

void P2PNetwork::handle_behaviour_event(const BehaviourEvent& event) {
  if (auto* k = std::get_if<::p2p::kad::Event>(&event)) {
    if (auto* r = std::get_if<::p2p::kad::RoutingUpdated>(k))
      logger()->debug("Kademlia routing updated for peer: {}", r->peer.to_base58());
  } else if (auto* a = std::get_if<::p2p::autonat::Event>(&event)) {
    if (auto* c = std::get_if<::p2p::autonat::StatusChanged>(a)) handle_nat_status(*c);
  } else if (auto* rc = std::get_if<::p2p::relay::ClientEvent>(&event)) {
    if (auto* made = std::get_if<::p2p::relay::ReservationMade>(rc)) {
      logger()->info("Relay reservation accepted by peer {}", made->relay.to_base58());
      emit(NatStatusChanged{"Relay active via " + made->relay.to_base58()});
    }
  } else if (auto* rs = std::get_if<::p2p::relay::ServerEvent>(&event)) {
    logger()->debug("Relay server event: {}", ::p2p::relay::describe(*rs));
  } else if (auto* d = std::get_if<::p2p::dcutr::Event>(&event)) {
    if (auto* ok = std::get_if<::p2p::dcutr::Succeeded>(d)) {
      logger()->info("DCUtR hole punch SUCCESS with peer {}", ok->peer.to_base58());
    } else if (auto* failed = std::get_if<::p2p::dcutr::Failed>(d)) {
      logger()->debug("DCUtR hole punch failed with {}: {} (relay fallback active)", failed->peer.to_base58(),
                      failed->error);
    }
  } else if (auto* u = std::get_if<::p2p::upnp::Event>(&event)) {
    handle_upnp_event(*u);
  } else if (auto* m = std::get_if<::p2p::mdns::Event>(&event)) {
    for (const auto& d : m->discovered) {
      logger()->info("mDNS discovered peer {} at {}", d.peer.to_base58(), d.addr.to_string());
      kademlia_->add_address(d.peer, d.addr);
      dial_discovered(d.peer, d.addr);
    }
    for (const auto& d : m->expired) logger()->debug("mDNS peer expired: {}", d.peer.to_base58());
  }
}

void P2PNetwork::handle_nat_status(const ::p2p::autonat::StatusChanged& change) {
  using ::p2p::autonat::Reachability;
  logger()->info("AutoNAT status changed: {} → {}", change.old_status.debug(), change.new_status.debug());
  switch (change.new_status.reachability) {
    case Reachability::Public: {
      const auto at = change.new_status.address ? change.new_status.address->to_string() : std::string{};
      logger()->info("NAT status: PUBLIC — directly reachable at {}", at);
      emit(NatStatusChanged{"Public (" + at + ")"});
      break;
    }
    case Reachability::Private:
      logger()->info("NAT status: PRIVATE — behind NAT, using relay for connectivity");
      // Peers cannot reach us to ask, so we stop offering to answer; we keep asking.
      kademlia_->set_mode(::p2p::kad::Mode::Client);
      emit(NatStatusChanged{"Private (behind NAT, using relay)"});
      break;
    case Reachability::Unknown:
      logger()->debug("NAT status: Unknown (still probing)");
      break;
  }
}

void P2PNetwork::handle_upnp_event(const ::p2p::upnp::Event& event) {
  if (auto* mapped = std::get_if<::p2p::upnp::NewExternalAddr>(&event)) {
    logger()->info("UPnP: Router mapped external address {}", mapped->addr.to_string());
    swarm_->add_external_address(mapped->addr);
    emit(NatStatusChanged{"UPnP: port mapped at " + mapped->addr.to_string()});
  } else if (auto* expired = std::get_if<::p2p::upnp::ExpiredExternalAddr>(&event)) {
    logger()->debug("UPnP: External address expired: {}", expired->addr.to_string());
  } else if (std::holds_alternative<::p2p::upnp::GatewayNotFound>(event)) {
    logger()->debug("UPnP: No gateway found (router may not support UPnP)");
  } else if (std::holds_alternative<::p2p::upnp::NonRoutableGateway>(event)) {
    logger()->debug("UPnP: Gateway is not routable");
  }
}

// Dials a peer by its id: the addresses the routing table holds for it, newest first, then the one
// mDNS just gave (the table may have had no room for it).
void P2PNetwork::dial_discovered(const ::p2p::PeerId& peer, const ::p2p::Multiaddr& found_at) {
  if (swarm_->is_connected(peer)) {
    logger()->debug("Failed to dial discovered peer: already connected to {}", peer.to_base58());
    return;
  }
  if (!dialing_discovered_->insert(peer).second) {
    logger()->debug("Failed to dial discovered peer: a dial to {} is already under way", peer.to_base58());
    return;
  }
  auto addrs = kademlia_->addresses_of(peer);
  if (std::find(addrs.begin(), addrs.end(), found_at.without_peer_id()) == addrs.end())
    addrs.push_back(found_at.without_peer_id());
  dial_by_id(peer, std::move(addrs), "Failed to dial discovered peer: {}");
}

// Tries the addresses in turn until one connects; the peer is in dialing_discovered_ meanwhile.
void P2PNetwork::dial_by_id(const ::p2p::PeerId& peer, std::vector<::p2p::Multiaddr> addrs,
                            const char* failure_text) {
  asio::co_spawn(
      swarm_->executor(),
      [swarm = swarm_, peer, addrs = std::move(addrs), dialing = dialing_discovered_,
       failure_text]() -> asio::awaitable<void> {
        std::string last;
        for (const auto& a : addrs) {
          // Named before the co_await: g++ 12 may destroy a temporary inside one twice.
          auto target = a.with(::p2p::MultiaddrComponent{::p2p::proto_code::kP2p, peer.bytes()});
          auto r = co_await swarm->dial(std::move(target));
          if (r) {
            dialing->erase(peer);
            co_return;
          }
          last = r.error();
        }
        logger()->debug(fmt::runtime(failure_text), last);
        dialing->erase(peer);
      },
      asio::detached);
}

void P2PNetwork::handle_gossip_message(::p2p::gossipsub::Message message) {
  // The line is seldom on, and its arguments (a hex id, a base58 peer id) cost microseconds a
  // message: they are only worked out when it is.
  if (auto log = logger(); log->should_log(spdlog::level::debug))
    log->debug("Received message {} from {} on topic {}", base::to_hex(message.id), message.source.to_base58(),
               message.topic);
  // The node's queue: a message past its author's share is dropped here, and said so.
  auto admitted = gossip_shares_.admit(message.source, swarm_->is_wanted(message.source), message.data.size());
  if (!admitted.ticket) {
    auto it = gossip_drop_reports_.find(admitted.bound);
    if (it == gossip_drop_reports_.end())
      it = gossip_drop_reports_.try_emplace(admitted.bound, kGossipDropReportEvery).first;
    if (const std::uint64_t n = it->second.note())
      logger()->warn("Gossip for the node dropped {} at {} ({}); the latest from {} on {}", n, admitted.bound,
                     admitted.figures, message.source.to_base58(), message.topic);
    return;
  }
  emit(GossipMessage{std::move(message.source), std::move(message.topic), std::move(message.data),
                     std::move(*admitted.ticket)});
}

// What is already queued is served without a select: under load nearly every pass finds work,
// and a select costs a coroutine per source plus the cancellation of the losers, which was a large
// share of the network task's time; an idle task sleeps on a doorbell that every source rings.
// Sources are taken one item each, in turn from a random start, so a flood on one still cannot
// starve the others, and the task gives its strand up after each round so the transports below it
// keep running.
constexpr std::size_t kQueuedRounds = 16;

bool P2PNetwork::serve_queued(std::size_t start, bool swarm_open, bool gossip_open, bool publish_open) {
  bool served = false;
  for (std::size_t k = 0; k < 4; ++k) {
    switch ((start + k) % 4) {
      case 0:
        if (!swarm_open) break;
        if (auto ev = swarm_events_.try_recv()) {
          handle_swarm_event(*ev);
          served = true;
        }
        break;
      case 1:
        if (!gossip_open) break;
        if (auto m = gossip_messages_.try_recv()) {
          handle_gossip_message(std::move(*m));
          served = true;
        }
        break;
      case 2:
        if (!publish_open) break;
        if (auto p = publish_receiver_.try_recv()) {
          handle_publish(std::move(*p));
          served = true;
        }
        break;
      default:
        if (auto b = behaviour_events_.second.try_recv()) {
          handle_behaviour_event(*b);
          served = true;
        }
        break;
    }
  }
  return served;
}

asio::awaitable<void> P2PNetwork::run(std::unique_ptr<P2PNetwork> self) {
  bool publish_open = true, swarm_open = true, gossip_open = true;
  std::minstd_rand rng{std::random_device{}()};
  // Every source rings one bell, so an idle task sleeps on that alone: no select (a coroutine per
  // source, and the losers' cancellation) between two messages. The bell lives with the task; the
  // receivers keep a hold on it while they live.
  async::Doorbell bell;
  self->swarm_events_.attach(bell);
  self->gossip_messages_.attach(bell);
  self->publish_receiver_.attach(bell);
  self->behaviour_events_.second.attach(bell);
  while (swarm_open || gossip_open || publish_open) {
    std::size_t rounds = 0;
    while (rounds < kQueuedRounds && self->serve_queued(rng() % 4, swarm_open, gossip_open, publish_open)) ++rounds;
    if (rounds > 0) {
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      continue;
    }
    // Nothing queued: a source that has ended is left out from now on (its end rang the bell), and
    // the task sleeps until the next send on any of them. The network holds a sender of the
    // behaviour queue itself, so that one never ends.
    if (swarm_open && self->swarm_events_.finished()) swarm_open = false;
    if (gossip_open && self->gossip_messages_.finished()) gossip_open = false;
    if (publish_open && self->publish_receiver_.finished()) publish_open = false;
    if (!swarm_open && !gossip_open && !publish_open) break;
    co_await bell.wait();
  }
}

}  // namespace tallowmar::network::p2p
