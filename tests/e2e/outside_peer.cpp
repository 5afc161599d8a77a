/*
 * Runs two kinds of network node inside a test process, each on an io_context with one thread of
 * its own. Both constructors build the whole node and queue its coroutines first and start the
 * thread last, so the setup needs no locks. Afterwards the test's thread learns of the node
 * through an atomic counter, through fields under a mutex, or by running a function on the node's
 * thread and waiting for its result. The first node hands its messages to the agents' network
 * layer over a channel; the second holds swarm and gossip itself, so it can also write to one
 * chosen peer. Both destructors cancel the coroutines, allow them a moment to unwind, then stop
 * the loop and join.
 */
#include "tests/e2e/outside_peer.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

#include "libs/p2p/gossip_wire.h"
#include "libs/p2p/message_id.h"
#include "src/network/p2p/network.h"
#include "src/network/topics/topics.h"

namespace e2e {

namespace asio = boost::asio;
namespace net = tallowmar::network::p2p;
namespace topics = tallowmar::network::topics;

// `io` comes first so that it is destroyed last, after the members that were made on its executor.
struct OutsidePeer::Node {
  asio::io_context io;
  // A cancellation slot holds one handler at a time, so each coroutine needs a signal of its own.
  asio::cancellation_signal stop_task, stop_drain;
  std::optional<::async::Sender<net::PublishRequest>> publish;
  std::string id;
  // Written on the node's thread and read from the test's, hence atomic. It only grows: a
  // disconnect takes nothing off.
  std::atomic<std::size_t> connections{0};
  mutable std::mutex failure_mutex;
  std::optional<std::string> failure;
  std::thread thread;
};

OutsidePeer::OutsidePeer(const std::string& bootstrap, std::optional<std::filesystem::path> identity_dir)
    : node_(std::make_unique<Node>()) {
  Node& n = *node_;
  net::NetworkConfig cfg;
  cfg.data_dir = std::move(identity_dir);
  // Port 0 lets the system pick a free port, so parallel tests do not collide.
  cfg.listen_addresses = {"/ip4/127.0.0.1/tcp/0"};
  cfg.bootstrap_peers = {bootstrap};
  net::NetworkTuning tuning;
  tuning.mdns_enabled = false;
  tuning.upnp_enabled = false;
  auto made = net::P2PNetwork::create(n.io.get_executor(), cfg, tuning);
  // Throwing here is possible because the thread does not exist yet: the destructor will not run,
  // and there is nothing to join.
  if (!made) throw std::runtime_error("outside peer: " + made.error().display());
  net::P2PNetwork::Created created = std::move(made).value();
  // Read now, because the network is moved into the coroutine below.
  n.id = created.network->local_peer_id().to_base58();
  n.publish.emplace(created.publish);
  // co_spawn keeps the lambda, and with it the captured network, until the coroutine ends.
  asio::co_spawn(
      n.io,
      [&n, network = std::move(created.network)]() mutable -> asio::awaitable<void> {
        auto started = co_await network->start();
        if (!started) {
          std::lock_guard lock(n.failure_mutex);
          n.failure = started.error().display();
          co_return;
        }
        co_await net::P2PNetwork::run(std::move(network));
      },
      asio::bind_cancellation_slot(n.stop_task.slot(), asio::detached));
  asio::co_spawn(
      n.io,
      [&n, rx = std::move(created.events)]() mutable -> asio::awaitable<void> {
        while (auto e = co_await rx.recv())
          if (std::holds_alternative<net::PeerConnected>(*e)) ++n.connections;
      },
      asio::bind_cancellation_slot(n.stop_drain.slot(), asio::detached));
  n.thread = std::thread([&n] { n.io.run(); });
}

OutsidePeer::~OutsidePeer() {
  Node& n = *node_;
  // Signals are not thread-safe, so they are emitted on the thread that runs the coroutines.
  asio::post(n.io, [&n] {
    n.stop_task.emit(asio::cancellation_type::terminal);
    n.stop_drain.emit(asio::cancellation_type::terminal);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Makes run() return even with operations still pending; without it the join could wait forever.
  n.io.stop();
  n.thread.join();
}

const std::string& OutsidePeer::id() const { return node_->id; }
std::size_t OutsidePeer::connections() const { return node_->connections; }
std::optional<std::string> OutsidePeer::failure() const {
  std::lock_guard lock(node_->failure_mutex);
  return node_->failure;
}

// Only queues the request and reports nothing back, so a return does not mean that any peer got
// the message.
void OutsidePeer::publish(std::string_view topic, base::compact::WipedBytes payload) {
  node_->publish->send(net::PublishRequest{std::string(topic), std::move(payload)});
}

// ---------------------------------------------------------------------------------------------

namespace {

// A peer may take a direct topic only when the topic names it, as the agents rule.
bool may_join(const ::p2p::PeerId& peer, const std::string& topic) {
  // A topic that names no peer is open to everyone; the direct topic of peer A is refused to peer
  // B.
  auto named = topics::direct_topic_peer(topic);
  return !named || *named == peer.to_base58();
}

// Runs `f` on the node's thread and hands back what it returns.
template <class F>
auto on_thread(asio::io_context& io, F f) -> decltype(f()) {
  // The task lives on this stack and is posted by reference, which holds because get() blocks
  // until it has run; an exception from `f` is rethrown here. Calling this from the node's own
  // thread would deadlock.
  std::packaged_task<decltype(f())()> task(std::move(f));
  auto done = task.get_future();
  asio::post(io, [&task] { task(); });
  return done.get();
}

constexpr std::size_t kMaxKept = 200'000;  // a test's own node: far above what one test receives

}  // namespace

// `mu` guards `inbox` and `failure`. `seqno` has no lock because, once the thread runs, only code
// on that thread changes it.
struct GossipPeer::Node {
  asio::io_context io;
  std::shared_ptr<::p2p::Swarm> swarm;
  std::shared_ptr<::p2p::gossipsub::Gossipsub> gossip;
  asio::cancellation_signal stop_start, stop_drain;
  std::string id;
  std::uint64_t seqno = 0;  // of the messages written to one peer; gossip numbers its own
  mutable std::mutex mu;
  std::vector<Received> inbox;
  std::optional<std::string> failure;
  std::thread thread;
};

GossipPeer::GossipPeer(const std::vector<std::string>& dial, const std::vector<std::string>& subscriptions)
    : node_(std::make_unique<Node>()) {
  Node& n = *node_;
  ::p2p::SwarmConfig swarm_config;
  swarm_config.protocol_version = std::string(net::kProtocolVersion);
  n.swarm = ::p2p::Swarm::create(n.io.get_executor(), ::p2p::Identity::generate(), swarm_config);
  n.id = n.swarm->local_peer_id().to_base58();
  // A start past the seqnos of gossip's own publishes (which count from one), so no two messages
  // of this node share one.
  n.seqno = std::uint64_t{1} << 48 | std::random_device{}();
  auto config = ::p2p::committee_gossip_config(net::scored_topics(n.swarm->local_peer_id()));
  config.accept_subscription = may_join;
  config.forward = [](const std::string& topic) { return !topics::direct_topic_peer(topic); };
  n.gossip = ::p2p::gossipsub::Gossipsub::create(n.swarm, std::move(config));
  for (const auto& topic : subscriptions) n.gossip->subscribe(topic);
  n.gossip->subscribe(topics::direct_topic(n.id));
  // The receiver is taken before the thread starts, so no early message is missed.
  asio::co_spawn(
      n.io,
      [&n, rx = n.gossip->messages()]() mutable -> asio::awaitable<void> {
        while (auto m = co_await rx.recv()) {
          std::lock_guard lock(n.mu);
          // When full, new messages are discarded and old ones stay, so positions given to
          // received() remain valid.
          if (n.inbox.size() < kMaxKept) n.inbox.push_back({m->source.to_base58(), m->topic, std::move(m->data)});
        }
      },
      asio::bind_cancellation_slot(n.stop_drain.slot(), asio::detached));
  // `dial` is captured by copy because the coroutine outlives the constructor's arguments.
  // Addresses are dialled in turn, and the first failure is recorded and ends the loop, leaving
  // later ones untried.
  asio::co_spawn(
      n.io,
      [&n, dial]() -> asio::awaitable<void> {
        auto fail = [&](std::string why) {
          std::lock_guard lock(n.mu);
          n.failure = std::move(why);
        };
        auto listen = ::p2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/0");
        if (auto bound = co_await n.swarm->listen(listen.value()); !bound) co_return fail(bound.error());
        for (const auto& text : dial) {
          auto addr = ::p2p::Multiaddr::parse(text);
          if (!addr) co_return fail(text + ": " + addr.error());
          if (auto dialled = co_await n.swarm->dial(std::move(addr).value()); !dialled)
            co_return fail("dialling " + text + ": " + dialled.error());
        }
      },
      asio::bind_cancellation_slot(n.stop_start.slot(), asio::detached));
  n.thread = std::thread([&n] { n.io.run(); });
}

GossipPeer::~GossipPeer() {
  Node& n = *node_;
  asio::post(n.io, [&n] {
    n.stop_start.emit(asio::cancellation_type::terminal);
    n.stop_drain.emit(asio::cancellation_type::terminal);
    // Gossip works over the swarm, so it stops before the swarm closes.
    n.gossip->stop();
    n.swarm->close();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  n.io.stop();
  n.thread.join();
}

const std::string& GossipPeer::id() const { return node_->id; }

std::optional<std::string> GossipPeer::failure() const {
  std::lock_guard lock(node_->mu);
  return node_->failure;
}

bool GossipPeer::peer_subscribed(const std::string& peer, const std::string& topic) {
  auto id = ::p2p::PeerId::parse(peer);
  // An id that does not parse gives the same answer as a peer that is not subscribed.
  if (!id) return false;
  return on_thread(node_->io, [&] {
    auto subs = node_->gossip->topic_peers(topic);
    return std::find(subs.begin(), subs.end(), id.value()) != subs.end();
  });
}

std::vector<GossipPeer::Received> GossipPeer::received(std::size_t from) const {
  std::lock_guard lock(node_->mu);
  // Guards the iterator arithmetic below: with three messages kept, 1 returns the last two, while
  // 3 or more returns none.
  if (from >= node_->inbox.size()) return {};
  return {node_->inbox.begin() + static_cast<std::ptrdiff_t>(from), node_->inbox.end()};
}

std::size_t GossipPeer::received_count() const {
  std::lock_guard lock(node_->mu);
  return node_->inbox.size();
}

bool GossipPeer::publish(const std::string& topic, std::span<const std::uint8_t> payload) {
  return on_thread(node_->io, [&] { return static_cast<bool>(node_->gossip->publish(topic, payload)); });
}

std::vector<std::uint8_t> GossipPeer::send_to(const std::string& peer, const std::string& topic,
                                              std::span<const std::uint8_t> payload) {
  auto id = ::p2p::PeerId::parse(peer);
  if (!id) return {};
  return on_thread(node_->io, [&]() -> std::vector<std::uint8_t> {
    Node& n = *node_;
    // The number is used up even if the write fails, so a later message cannot repeat it.
    const std::uint64_t number = ++n.seqno;
    std::array<std::uint8_t, 8> seqno{};
    // Big-endian, highest byte first: 0x0001000000000005 becomes 00 01 00 00 00 00 00 05.
    for (int i = 0; i < 8; ++i) seqno[i] = static_cast<std::uint8_t>(number >> (56 - 8 * i));
    namespace wire = ::p2p::gossipsub::wire;
    auto message = wire::unsigned_publish(n.swarm->local_peer_id().bytes(), payload, seqno, topic);
    // The signature covers the message as built so far, so it has to be made before finish_publish
    // adds it.
    const auto signature = n.swarm->identity().sign(message);
    wire::finish_publish(message, signature);
    if (!n.gossip->write_rpc(id.value(), wire::rpc_of_message(message))) return {};
    // Returned without the RPC wrapping, which resend_to puts on again.
    return message;
  });
}

// The bytes go out unchanged, so author, sequence number and signature remain those of the first
// sending.
bool GossipPeer::resend_to(const std::string& peer, const std::vector<std::uint8_t>& message) {
  auto id = ::p2p::PeerId::parse(peer);
  if (!id) return false;
  return on_thread(node_->io, [&] {
    return node_->gossip->write_rpc(id.value(), ::p2p::gossipsub::wire::rpc_of_message(message));
  });
}

// Runs on the caller's thread, unlike the sending methods: it uses only the identity, which
// nothing here replaces after construction.
std::vector<std::uint8_t> GossipPeer::sign(std::span<const std::uint8_t> bytes) const {
  const auto signature = node_->swarm->identity().sign(bytes);
  return {signature.begin(), signature.end()};
}

}  // namespace e2e
