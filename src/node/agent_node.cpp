/*
 * Builds one agent's node and carries data between the network, the protocol handler and the API's
 * event bus. Whatever the node or its handler publishes enters one channel, which a coroutine
 * empties towards the network. Network events come the other way: the owner pulls them and passes
 * them to handle_network_event(), which updates the peer set or feeds the handler. A sign request
 * or key generation begun here is encoded once, published, then given to the local handler like a
 * peer's message but with no source. Both factories share build() and afterwards add the identity
 * signer and the event channel, which need the network or the given identity.
 */
#include "src/node/agent_node.h"

#include <sodium.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <fmt/format.h>

#include <deque>
#include <type_traits>
#include <utility>

#include "libs/base/compact.h"
#include "src/network/networks/networks.h"
#include "src/network/topics/topics.h"
#include "src/api/rest/keygen_shares.h"
#include "src/node/log.h"
#include "src/protocol/dkg.h"
#include "src/protocol/ecdsa.h"
#include "src/protocol/publish_bridge.h"
#include "src/protocol/refresh.h"
#include "src/protocol/signing.h"
#include "src/sessions/session_manager.h"

namespace tallowmar::node {

namespace asio = boost::asio;
namespace topics = network::topics;
namespace net = network::p2p;
using base::Error;
using base::Result;

namespace {

// Requests whose coordinator mark is kept without a result (an unknown wallet, a refused request):
// the oldest marks go first beyond this, so the set cannot grow without bound.
constexpr std::size_t kMaxCoordinated = 65'536;

// The one hand-over from the node's and the handler's publish channel to the network task, in the
// order of publication. The channel ends when the node and its handler are gone.
asio::awaitable<void> forward_publishes(async::Receiver<protocol::PublishRequest> from,
                                        async::Sender<net::PublishRequest> to) {
  // Ends only when recv() yields nothing. A failed send is logged and the loop goes on, so the
  // queue keeps draining after the network side has closed, at the price of one error line per
  // request.
  for (;;) {
    auto request = co_await from.recv();
    if (!request) co_return;
    if (!to.send(protocol::to_network(std::move(*request))))
      log()->error("Failed to send publish request: {}", "channel closed");
  }
}

// The lambda names its return type because std::visit needs one type from all branches, while each
// branch builds a different event. The last branch takes whatever alternative is left: a new event
// type without wallet_id, public_key and curve fails to compile there, but one that has them would
// be reported as WalletCreated until it gets its own branch.
api::rest::WsEvent to_ws_event(const protocol::ProtocolEvent& event) {
  return std::visit(
      [](const auto& e) -> api::rest::WsEvent {
        using E = std::decay_t<decltype(e)>;
        // It has to be if constexpr: the branches read fields that exist only in their own event
        // type, and a plain if would compile all of them for every type.
        if constexpr (std::is_same_v<E, protocol::DkgStarted>) {
          return api::rest::ev::DkgStarted{e.wallet_id, e.participants, e.threshold};
        } else if constexpr (std::is_same_v<E, protocol::KeyRefreshed>) {
          return api::rest::ev::KeyRefreshed{e.wallet_id, e.epoch};
        } else if constexpr (std::is_same_v<E, protocol::KeyRefreshFailed>) {
          return api::rest::ev::KeyRefreshFailed{e.wallet_id, e.epoch, e.reason};
        } else if constexpr (std::is_same_v<E, protocol::DkgFailed>) {
          return api::rest::ev::DkgFailed{e.wallet_id, e.reason, e.culprits};
        } else if constexpr (std::is_same_v<E, protocol::DkgEquivocation>) {
          return api::rest::ev::DkgEquivocation{e.wallet_id, e.member, e.detail};
        } else {
          return api::rest::ev::WalletCreated{e.wallet_id, e.public_key, e.curve};
        }
      },
      event);
}

// Works like the overload above. Here the fallback is FeeCollectionFailed, so a new signing event
// that has wallet_id and reason would silently be reported as a failed fee; give it a branch
// before the else.
api::rest::WsEvent to_ws_event(const protocol::SigningEvent& event) {
  namespace ev = api::rest::ev;
  return std::visit(
      [](const auto& e) -> api::rest::WsEvent {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, protocol::SigningStarted>) {
          return ev::SigningStarted{e.request_id, e.wallet_id};
        } else if constexpr (std::is_same_v<E, protocol::CommitmentReceived>) {
          return ev::CommitmentReceived{e.request_id, e.agent_id, e.count, e.required};
        } else if constexpr (std::is_same_v<E, protocol::PartialSignatureReceived>) {
          return ev::PartialSignatureReceived{e.request_id, e.agent_id, e.count, e.required};
        } else if constexpr (std::is_same_v<E, protocol::SigningComplete>) {
          return ev::SigningComplete{e.request_id, e.wallet_id, e.signature};
        } else if constexpr (std::is_same_v<E, protocol::SigningFailed>) {
          return ev::SigningFailed{e.request_id, e.reason};
        } else if constexpr (std::is_same_v<E, protocol::FeeCollected>) {
          return ev::FeeCollected{e.wallet_id, e.tx_hash, e.fee_wei};
        } else {
          return ev::FeeCollectionFailed{e.wallet_id, e.reason};
        }
      },
      event);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// AgentConfig

AgentConfig AgentConfig::defaults() {
  // Fields not set here keep their empty defaults, and build() acts on that: no data_dir means a
  // handler without storage, and an empty program_registry means none is installed.
  const auto& testnet = network::networks::testnet();
  AgentConfig c;
  c.rpc_url = std::string(testnet.rpc_url);
  c.wallet_factory = std::string(testnet.wallet_factory);
  c.fee_collector = std::string(testnet.fee_collector);
  c.registry = std::string(testnet.registry);
  c.ws_broadcaster = std::make_shared<api::rest::WsBroadcaster>();
  return c;
}

AgentConfig AgentConfig::with_port(std::uint16_t port) && {
  network.listen_addresses = {fmt::format("/ip4/0.0.0.0/tcp/{}", port)};
  return std::move(*this);
}

AgentConfig AgentConfig::with_bootstrap(std::vector<std::string> peers) && {
  network.bootstrap_peers = std::move(peers);
  return std::move(*this);
}

AgentConfig AgentConfig::with_data_dir(std::filesystem::path dir) && {
  // The copy must come before the move on the next line; the other way round, data_dir would
  // receive a moved-from path.
  data_dir = dir;
  network.data_dir = std::move(dir);
  return std::move(*this);
}

// ---------------------------------------------------------------------------------------------
// Construction

struct AgentNode::Parts {
  AgentConfig config;
  // Null when build() returns. create() fills it in afterwards; for a detached node it stays null.
  std::unique_ptr<net::P2PNetwork> network;
  // Empty when build() returns; both factories fill it before the node is constructed.
  std::optional<async::Receiver<net::NetworkEvent>> events;
  async::Sender<protocol::PublishRequest> publish;
  async::Sender<net::PublishRequest> network_tx;
  std::unique_ptr<protocol::ProtocolHandler> protocol;
  p2p::PeerId local;
};

// The part of construction common to both factories. On failure the local sender goes away with
// this frame, so the forwarding coroutine already spawned is not kept waiting by it.
Result<AgentNode::Parts> AgentNode::build(const asio::any_io_executor& ex, AgentConfig config, p2p::PeerId local,
                                          async::Sender<net::PublishRequest> net_tx,
                                          std::optional<base::SecretString> keystore_password, NodeServices services) {
  // The event sinks below use the bus without a null check, so it must exist from here on.
  if (!config.ws_broadcaster) config.ws_broadcaster = std::make_shared<api::rest::WsBroadcaster>();
  auto [publish_tx, publish_rx] = async::unbounded_channel<protocol::PublishRequest>();
  // net_tx is copied here and moved into Parts at the end: the coroutine sends the forwarded
  // publications through one sender, want_peers() its own requests through the other.
  asio::co_spawn(ex, forward_publishes(std::move(publish_rx), net_tx), asio::detached);

  std::unique_ptr<protocol::ProtocolHandler> handler;
  // The data directory alone decides whether there is a key store. Without one the password is
  // never looked at, and building the handler has no error to return.
  if (config.data_dir) {
    protocol::StorageConfig storage{
        .data_dir = *config.data_dir,
        .rpc_url = config.rpc_url,
        .wallet_factory = config.wallet_factory,
        .fee_collector = config.fee_collector,
        .agent_registry = config.registry,
        .node_address = config.node_address.value_or(""),
        .password = std::nullopt,
    };
    // The handler takes the password as a plain string for the length of the key store's opening
    // only; it is wiped here straight after, and the secret itself is dropped with this frame.
    if (keystore_password) storage.password.emplace(keystore_password->view());
    auto created = protocol::ProtocolHandler::create_with_storage(local, publish_tx, storage, nullptr);
    // Comes before the result is checked, so a failed opening wipes its copy as well. A compiler
    // may drop a plain memset on memory that is about to be freed; sodium_memzero is made not to
    // be dropped.
    if (storage.password) sodium_memzero(storage.password->data(), storage.password->size());
    keystore_password.reset();
    if (!created) return std::move(created).take_error();
    handler = std::move(created).value();
  } else {
    handler = std::make_unique<protocol::ProtocolHandler>(local, publish_tx);
  }
  // The sink captures its own shared handle to the bus, so it stays valid after config is moved
  // into Parts below.
  handler->set_event_sink([bus = config.ws_broadcaster](const protocol::ProtocolEvent& e) { bus->broadcast(to_ws_event(e)); });
  handler->set_signing_event_sink(
      [bus = config.ws_broadcaster](const protocol::SigningEvent& e) { bus->broadcast(to_ws_event(e)); });
  // The registrar has to be in place before the unfinished registrations are resumed, since they
  // go through it. For this and the services below, a null pointer leaves the handler as it was
  // built.
  if (services.registrar) {
    handler->set_registrar(std::move(services.registrar));
    handler->resume_wallet_registrations();  // those a stop cut short are still owed
  }
  if (services.owner_lookup) handler->set_owner_lookup(std::move(services.owner_lookup));
  if (services.policy) handler->set_signing_policy(std::move(services.policy));
  if (services.used_proofs) handler->set_used_proofs(std::move(services.used_proofs));
  // No fee collector: the fee of a completed signature is paid by the command loop's sync step,
  // once, through an on-chain job that never blocks the loop.
  if (!config.program_registry.empty()) handler->set_program_registry(config.program_registry);

  // config is moved only now because the steps above still read it. The null network and the empty
  // event receiver are the caller's to fill.
  return Parts{std::move(config), nullptr, std::nullopt, std::move(publish_tx), std::move(net_tx), std::move(handler),
               std::move(local)};
}

// local_text_ is computed from the member local_peer_id_, not from parts.local, which has been
// moved from by then. This relies on local_peer_id_ being declared before local_text_ in the
// class, because members are initialised in declaration order.
AgentNode::AgentNode(Parts parts)
    : config_(std::move(parts.config)),
      network_(std::move(parts.network)),
      event_rx_(std::move(parts.events)),
      publish_tx_(std::move(parts.publish)),
      network_tx_(std::move(parts.network_tx)),
      protocol_(std::move(parts.protocol)),
      local_peer_id_(std::move(parts.local)),
      local_text_(local_peer_id_.to_base58()) {}

AgentNode::~AgentNode() = default;

Result<std::unique_ptr<AgentNode>> AgentNode::create(const asio::any_io_executor& ex, AgentConfig config,
                                                     std::optional<base::SecretString> keystore_password,
                                                     NodeServices services) {
  // A copy, because the whole config, network settings included, still goes to build() and is kept
  // by the node.
  net::NetworkConfig net_config = config.network;
  // The network comes first because the handler needs its peer id. Only network_tuning is moved
  // out of services here; build() uses the other fields, so passing services on below is still
  // valid.
  auto created = net::P2PNetwork::create(ex, std::move(net_config), std::move(services.network_tuning));
  if (!created) return Error{created.error().display()};
  auto c = std::move(created).value();
  p2p::PeerId local = c.network->local_peer_id();
  log()->info("Created agent node with peer ID: {}", local.to_base58());
  auto parts = build(ex, std::move(config), local, std::move(c.publish), std::move(keystore_password), std::move(services));
  if (!parts) return std::move(parts).take_error();
  // Must come before the network is moved on the next line, which leaves c.network null.
  parts->protocol->set_identity_signer(c.network->identity_signer());
  parts->network = std::move(c.network);
  parts->events.emplace(std::move(c.events));
  // The constructor is private, so std::make_unique cannot call it.
  return std::unique_ptr<AgentNode>(new AgentNode(std::move(parts).value()));
}

Result<AgentNode::Detached> AgentNode::create_detached(const asio::any_io_executor& ex, AgentConfig config,
                                                       p2p::Identity identity,
                                                       std::optional<base::SecretString> keystore_password,
                                                       NodeServices services) {
  // Two channels stand in for the network. The node keeps the sending end of the first and the
  // receiving end of the second; the caller gets the opposite ends in Detached.
  auto [net_tx, net_rx] = async::unbounded_channel<net::PublishRequest>();
  auto [event_tx, event_rx] = async::unbounded_channel<net::NetworkEvent>();
  // Read before identity is moved into the signer below.
  p2p::PeerId local = identity.peer_id();
  auto parts = build(ex, std::move(config), local, std::move(net_tx), std::move(keystore_password), std::move(services));
  if (!parts) return std::move(parts).take_error();
  parts->protocol->set_identity_signer(
      [held = std::make_shared<const p2p::Identity>(std::move(identity))](std::span<const std::uint8_t> message) {
        return held->sign(message);
      });
  parts->events.emplace(std::move(event_rx));
  // network_ is null in this node, so start() and take_network() return their errors.
  auto node = std::unique_ptr<AgentNode>(new AgentNode(std::move(parts).value()));
  node->network_taken_ = true;
  return Detached{std::move(node), std::move(event_tx), std::move(net_rx)};
}

// ---------------------------------------------------------------------------------------------
// Network ownership

asio::awaitable<Result<void>> AgentNode::start() {
  // A null network_ is the test for a network that has been handed over; a detached node gives the
  // same answer.
  if (!network_) co_return Error{"Network already taken"};
  auto started = co_await network_->start();
  if (!started) co_return Error{started.error().display()};
  log()->info("Agent node started");
  co_return Result<void>{};
}

Result<std::unique_ptr<net::P2PNetwork>> AgentNode::take_network() {
  if (!network_) {
    log()->error("take_network() called more than once — network was already moved into its own task");
    return Error{"BUG: Network already taken — take_network() called twice"};
  }
  network_taken_ = true;
  // Moving from a unique_ptr leaves it null, which is what makes the next call fail above and
  // network() return null.
  return std::move(network_);
}

// ---------------------------------------------------------------------------------------------
// Operations

void AgentNode::publish(std::string topic, protocol::WipedBytes payload) {
  // The caller is not told of a failed send; it shows only in the log.
  if (!publish_tx_.send(protocol::PublishRequest{std::move(topic), std::move(payload)}))
    log()->error("Failed to send publish request: {}", "channel closed");
}

asio::awaitable<std::optional<net::NetworkEvent>> AgentNode::recv_event() {
  if (!event_rx_) co_return std::nullopt;
  // The coroutine uses the node while it waits, so the node must outlive the awaited call.
  co_return co_await event_rx_->recv();
}

std::optional<net::NetworkEvent> AgentNode::try_recv_event() {
  if (!event_rx_) return std::nullopt;
  // Nothing here can mean just that the queue is empty for now; events_finished() tells that apart
  // from the end of the stream.
  return event_rx_->try_recv();
}

bool AgentNode::events_finished() const { return !event_rx_ || event_rx_->finished(); }

void AgentNode::attach_events(const async::Doorbell& bell) {
  if (event_rx_) event_rx_->attach(bell);
}

void AgentNode::handle_network_event(net::NetworkEvent event) {
  // The handler's direct-topic events are taken out first; a true result means the event is dealt
  // with and the visit below must not see it.
  if (protocol::apply_direct_event(*protocol_, event)) return;
  // There is no final else, so an event type without a branch is ignored without a compile error.
  std::visit(
      [&](auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, net::PeerConnected>) {
          // A set, so a peer reported as connected twice counts once, and erasing an unknown peer
          // below changes nothing.
          connected_peers_.insert(e.peer);
          log()->info("Peer discovered: {} (total: {})", e.peer.to_base58(), connected_peers_.size());
        } else if constexpr (std::is_same_v<E, net::PeerDisconnected>) {
          connected_peers_.erase(e.peer);
          log()->info("Peer disconnected: {} (total: {})", e.peer.to_base58(), connected_peers_.size());
        } else if constexpr (std::is_same_v<E, net::GossipMessage>) {
          protocol_->handle_message(e.topic, e.source, e.data);
        } else if constexpr (std::is_same_v<E, net::ListeningOn>) {
          log()->info("Listening on {}", safe(e.address.to_string()));
        } else if constexpr (std::is_same_v<E, net::NatStatusChanged>) {
          log()->info("NAT status: {}", safe(e.status));
        }
        // The direct-topic events went to the handler above.
      },
      event);
}

// The steps depend on their order: capacity check, encoding, publication, local handling,
// coordinator mark, threshold check. The id comes back on every path, so the return value says
// nothing about success.
std::string AgentNode::request_signature(std::string request_id, const std::string& wallet_id,
                                         std::vector<std::uint8_t> message, std::optional<std::string> owner_address,
                                         std::optional<std::string> owner_signature,
                                         std::optional<std::uint64_t> timestamp,
                                         std::optional<std::string> delegation_id,
                                         std::optional<std::string> delegate_address) {
  // request_id and wallet_id are copied because later steps still need them; the other arguments
  // are moved.
  topics::SigningMessage::SignRequest request{
      .request_id = request_id,
      .wallet_id = wallet_id,
      .message = std::move(message),
      .owner_address = std::move(owner_address),
      .owner_signature = std::move(owner_signature),
      .auth_timestamp = timestamp,
      .delegation_id = std::move(delegation_id),
      .delegate_address = std::move(delegate_address),
  };
  // Refused for this member's own capacity, it fails here with its proof given back, and goes out
  // to nobody: the others would spend the proof on a request this agent will not coordinate.
  if (protocol_->wallets().contains(wallet_id) && protocol_->signing().refuse_own_for_capacity(request))
    return request_id;
  topics::SigningMessage sign{std::move(request)};
  // Encoded once, so the peers and the local handler work from identical bytes.
  auto bytes = base::compact::encode<protocol::WipedBytes>(sign);
  const std::string topic(topics::kSigningTopic);
  // Only an agent that holds the wallet can coordinate its request: published from any other, it
  // would hold the members' nonces until their sessions timed out. Handled here alone, it fails at
  // once with the reason.
  if (protocol_->wallets().contains(wallet_id)) {
    // publish() takes ownership of its payload, so it gets a copy; the original is still needed
    // for the local handling below.
    publish(topic, protocol::WipedBytes(bytes.begin(), bytes.end()));
    log()->info("Broadcast sign request {}", safe(request_id));
  } else {
    log()->warn("Sign request {} for wallet {} not published: this agent does not hold the wallet", safe(request_id),
                safe(wallet_id));
  }
  protocol_->handle_message(topic, std::nullopt, bytes);
  // After the local handling, which opened the session that this marks.
  protocol_->mark_as_coordinator(request_id);
  // The local handling ran while the request was still unmarked, so the threshold is checked here
  // once the mark is in place.
  protocol_->check_coordinator_threshold(request_id);
  // An id that is already marked is not queued a second time.
  if (coordinated_.insert(request_id).second) coordinated_order_.push_back(request_id);
  // Evicts from the oldest end. A stale front id erases nothing and the loop continues: with
  // 65,537 marks and a forgotten id in front, the first pass only drops that entry and the second
  // removes a real mark, leaving 65,536. is_coordinator() is false for an evicted id.
  while (coordinated_.size() > kMaxCoordinated && !coordinated_order_.empty()) {
    coordinated_.erase(coordinated_order_.front());
    coordinated_order_.pop_front();
  }
  // Ids forgotten since are only stale entries of the order; keep them from piling up.
  if (coordinated_order_.size() > 2 * kMaxCoordinated) {
    // Walks the whole queue, but only once it holds more than 131,072 entries, so the cost is
    // spread over many requests. The remaining ids keep their order, which the eviction above
    // relies on.
    std::erase_if(coordinated_order_, [&](const std::string& id) { return !coordinated_.contains(id); });
  }
  return request_id;
}

// The API cuts its clients' shares of this agent's key generations from the figures the node and
// its peers hold to.
static_assert(api::rest::kKeygenRunningSlots == protocol::kMaxRunningDkgs);
// Checked at compile time: changing a limit on one side alone stops the build, instead of letting
// the API divide up a figure that the node does not apply.
static_assert(api::rest::kKeygenStartsPerHour == protocol::kMaxDkgStartsPerPeer);
static_assert(api::rest::kKeygenStartWindow == protocol::kDkgStartWindow);
// The two key generation protocols have separate time limits, so each is tied to its own constant.
static_assert(api::rest::kFrostKeygenLimit == sessions::kDkgTimeout);
static_assert(api::rest::kEcdsaKeygenLimit == protocol::kEcdsaDkgTimeout);

std::optional<protocol::StartRefused> AgentNode::initiate_dkg(const std::string& wallet_id,
                                                              const std::vector<p2p::PeerId>& participants,
                                                              std::uint16_t threshold, const std::string& curve,
                                                              std::optional<std::string> creator) {
  // Both the refusal check and the init messages take participants as base58 text, in the order
  // given.
  std::vector<std::string> texts;
  texts.reserve(participants.size());
  for (const auto& p : participants) texts.push_back(p.to_base58());
  // Decided before anything is encoded or published. It still reads texts and creator, which is
  // why they are moved only in the branches below.
  if (auto refused = protocol_->dkg_start_refusal(wallet_id, texts, threshold, curve == "ed25519", creator))
    return refused;

  std::string topic;
  protocol::WipedBytes bytes;
  // Byte for byte: "Ed25519" and every other spelling select threshold ECDSA, as peers expect.
  if (curve == "ed25519") {
    topic = std::string(topics::kDkgTopic);
    // A fresh tag for every start: nothing of an earlier run of this wallet id counts in this one,
    // and a retry with the same parameters is not the same bytes as the start it retries.
    protocol::Bytes run(topics::dkg::kDkgRunTagSize);
    randombytes_buf(run.data(), run.size());
    bytes = base::compact::encode<protocol::WipedBytes>(topics::DkgMessage{topics::DkgMessage::InitDkg{
        wallet_id, std::move(texts), threshold, topics::CurveType::Ed25519, std::move(creator), {std::move(run)}}});
    publish(topic, protocol::WipedBytes(bytes.begin(), bytes.end()));
    log()->info("Broadcast FROST DKG init for wallet {} (ed25519, threshold={})", safe(wallet_id), threshold);
  } else {
    topic = std::string(topics::kEcdsaDkgTopic);
    // The ECDSA init carries just the parameters; the run tag belongs to the FROST message alone.
    bytes = base::compact::encode<protocol::WipedBytes>(topics::EcdsaDkgMessage{
        topics::EcdsaDkgMessage::InitEcdsaDkg{wallet_id, std::move(texts), threshold, std::move(creator)}});
    publish(topic, protocol::WipedBytes(bytes.begin(), bytes.end()));
    log()->info("Broadcast ECDSA DKG init for wallet {} (secp256k1, threshold={})", safe(wallet_id), threshold);
  }
  // The init is already queued by now, so whatever the handler publishes in answer to it leaves
  // after it. The topic set in the branch above tells the handler which protocol the bytes belong
  // to.
  protocol_->handle_message(topic, std::nullopt, bytes);
  // Nothing returned means the start was accepted and handed on, not that a key exists; key
  // generation goes on from here through messages.
  return std::nullopt;
}

void AgentNode::send_heartbeat_data() {
  // A heartbeat is only published; unlike a sign request or an init, it is not fed back to this
  // agent's own handler.
  auto heartbeat = protocol_->create_heartbeat();
  publish(std::string(topics::kHeartbeatTopic), protocol::WipedBytes(heartbeat.begin(), heartbeat.end()));
  log()->info("Heartbeat sent (peer_id: {})", local_text_);
}

void AgentNode::want_peers(std::vector<net::WantedPeer> peers) {
  // Only the wanted list is filled in. The request skips the publish channel, so it has no fixed
  // order relative to publications still waiting there.
  net::PublishRequest request;
  request.wanted = std::move(peers);
  if (!network_tx_.send(std::move(request))) log()->error("Failed to send publish request: {}", "channel closed");
}

std::set<std::string> AgentNode::active_reshare_wallet_ids() {
  // The refreshes and reshares that run: a member collecting dealings or staged and waiting for
  // the others' acknowledgements. A parked or failed one runs no more (its old share is active).
  std::set<std::string> out;
  // Sessions are grouped by wallet, then by epoch. The set lists a wallet once however many of its
  // epochs run: with epoch 4 Collecting and epoch 5 Staged, its id appears a single time.
  for (const auto& [id, by_epoch] : protocol_->committee_ops().sessions())
    for (const auto& [epoch, s] : by_epoch)
      if (s.status == protocol::CommitteeOpStatus::Collecting || s.status == protocol::CommitteeOpStatus::Staged)
        out.insert(id);
  // A snapshot: it does not follow sessions that start or end later.
  return out;
}

}  // namespace tallowmar::node
