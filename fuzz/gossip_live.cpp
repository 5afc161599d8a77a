// Whole gossipsub RPCs — subscriptions, published messages and the control part (IHAVE, IWANT,
// GRAFT, PRUNE with its peer exchange and back-off) — from three peers, written on their meshsub
// streams into a live Gossipsub on loopback: the mesh, the scores, the caches and the answers it
// sends all see them as they would on the network. Each input gets a fresh node and fresh peers
// with fixed identities, so that messages signed in the seeds stay validly signed.
#include <sodium.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>

#include "fuzz/fuzz.h"
#include "libs/base/hex.h"
#include "libs/p2p/gossipsub.h"
#include "libs/p2p/identity.h"
#include "libs/p2p/proto/rpc.pb.h"
#include "libs/p2p/stream.h"
#include "libs/p2p/swarm.h"

namespace {

namespace asio = boost::asio;
namespace gs = p2p::gossipsub;
using tallowmar::fuzz::check;
using tallowmar::fuzz::Input;

constexpr int kPeers = 3;
constexpr std::string_view kBarrier = "fuzz-barrier";

// The identity of a fixed 32-byte seed, in the key file's protobuf form (Ed25519, seed ‖ public).
p2p::Identity fixed_identity(std::uint8_t which) {
  std::array<std::uint8_t, 32> seed;
  seed.fill(which);
  std::array<std::uint8_t, 32> pub;
  std::array<std::uint8_t, 64> secret;
  crypto_sign_seed_keypair(pub.data(), secret.data(), seed.data());
  std::vector<std::uint8_t> pb = {0x08, 0x01, 0x12, 0x40};
  pb.insert(pb.end(), secret.begin(), secret.end());
  auto id = p2p::Identity::from_protobuf(pb);
  if (!id) tallowmar::fuzz::broken("a fixed identity that does not read");
  return std::move(id).value();
}

gs::Config node_config() {
  gs::Config c;
  c.heartbeat_interval = std::chrono::milliseconds(20);
  c.heartbeat_initial_delay = std::chrono::milliseconds(1);
  c.iwant_followup = std::chrono::seconds(1);
  gs::ScoreParams sp;
  sp.topics["t"] = gs::TopicScoreParams{};
  c.score = sp;
  return c;
}

// Runs `io` in short steps until `done` or the deadline; false when the deadline came first.
template <class Done>
bool run_until(asio::io_context& io, Done done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    io.restart();
    io.run_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::string subscription(std::string_view topic, bool on) {
  p2p::pb::RPC rpc;
  auto* s = rpc.add_subscriptions();
  s->set_subscribe(on);
  s->set_topic_id(std::string(topic));
  return rpc.SerializeAsString();
}

// The RPCs of one input: a peer byte, two bytes of length, the RPC; at most 16.
struct Rpc {
  int peer;
  Input bytes;
};
std::vector<Rpc> rpcs(Input in) {
  std::vector<Rpc> out;
  while (in.size() >= 3 && out.size() < 16) {
    const std::size_t n = std::min<std::size_t>((std::size_t{in[1]} << 8) | in[2], in.size() - 3);
    out.push_back({in[0] % kPeers, in.subspan(3, n)});
    in = in.subspan(3 + n);
  }
  return out;
}

}  // namespace

TALLOWMAR_FUZZ_TARGET(gossipsub_control) {
  asio::io_context io;
  auto node_swarm = p2p::Swarm::create(io.get_executor(), fixed_identity(0x40));
  auto gossip = gs::Gossipsub::create(node_swarm, node_config());
  gossip->subscribe("t");
  gossip->subscribe("u");
  gossip->subscribe(std::string(kBarrier));
  std::vector<std::shared_ptr<p2p::Swarm>> peers;
  std::vector<p2p::Swarm::StreamPtr> streams(kPeers);
  bool ready = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto addr = co_await node_swarm->listen(p2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/0").value());
    check(addr.ok(), "no listener on loopback");
    for (int i = 0; i < kPeers; ++i) {
      peers.push_back(p2p::Swarm::create(co_await asio::this_coro::executor, fixed_identity(static_cast<std::uint8_t>(0x41 + i))));
      if (!co_await peers.back()->dial(addr.value())) co_return;
      std::vector<std::string> protos{std::string(gs::kProtocolV11)};
      auto st = co_await peers.back()->open_stream(node_swarm->local_peer_id(), protos);
      if (!st) co_return;
      streams[i] = st.value();
    }
    ready = true;
  }(), asio::detached);
  check(run_until(io, [&] { return ready; }, std::chrono::seconds(30)), "the peers could not connect on loopback");

  bool written = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    for (const auto& r : rpcs(input))
      (void)co_await p2p::write_length_prefixed(*streams[r.peer], r.bytes);
    // Each peer's RPCs are handled in order: once its barrier subscription shows, so has the rest.
    for (int i = 0; i < kPeers; ++i) {
      const auto barrier = subscription(kBarrier, true);
      (void)co_await p2p::write_length_prefixed(*streams[i], base::as_bytes(barrier));
    }
    written = true;
  }(), asio::detached);
  auto all_handled = [&] {
    if (!written) return false;
    const auto known = gossip->topic_peers(std::string(kBarrier));
    for (int i = 0; i < kPeers; ++i) {
      const auto& id = peers[i]->local_peer_id();
      const bool there = std::find(known.begin(), known.end(), id) != known.end();
      // A peer the node cut off for what it sent has nothing more to be handled.
      if (!there && node_swarm->is_connected(id)) return false;
    }
    return true;
  };
  (void)run_until(io, all_handled, std::chrono::seconds(10));

  for (const char* topic : {"t", "u"})
    check(gossip->mesh_peers(topic).size() <= node_config().mesh_n_high, "a mesh past D_high");
  check(gossip->cached_count() <= node_config().max_cached_messages, "the message cache past its bound");
  gossip->stop();
  for (auto& p : peers) p->close();
  node_swarm->close();
  // Until every connection has wound down on both sides: its sessions then hold nothing more.
  const bool closed = run_until(io, [&] {
    for (const auto& p : peers)
      if (node_swarm->is_connected(p->local_peer_id()) || p->is_connected(node_swarm->local_peer_id())) return false;
    return true;
  }, std::chrono::seconds(10));
  check(closed, "connections still open after both sides closed");
  (void)run_until(io, [] { return false; }, std::chrono::milliseconds(5));
}

TALLOWMAR_FUZZ_SEEDS(gossipsub_control) {
  auto author = fixed_identity(0x41);
  auto signed_message = [&](std::string topic, std::string body, char seqno) {
    p2p::pb::Message m;
    const auto& from = author.peer_id().bytes();
    m.set_from(from.data(), from.size());
    m.set_data(std::move(body));
    m.set_seqno(std::string(8, seqno));
    m.set_topic(std::move(topic));
    auto sig = author.sign(base::as_bytes("libp2p-pubsub:" + m.SerializeAsString()));
    m.set_signature(sig.data(), sig.size());
    return m;
  };
  auto framed = [](std::vector<std::pair<int, p2p::pb::RPC>> list) {
    std::vector<std::uint8_t> out;
    for (const auto& [peer, rpc] : list) {
      const auto bytes = rpc.SerializeAsString();
      out.push_back(static_cast<std::uint8_t>(peer));
      out.push_back(static_cast<std::uint8_t>(bytes.size() >> 8));
      out.push_back(static_cast<std::uint8_t>(bytes.size()));
      out.insert(out.end(), bytes.begin(), bytes.end());
    }
    return out;
  };
  auto subscribe_graft = [](const char* topic) {
    p2p::pb::RPC rpc;
    auto* s = rpc.add_subscriptions();
    s->set_subscribe(true);
    s->set_topic_id(topic);
    rpc.mutable_control()->add_graft()->set_topic_id(topic);
    return rpc;
  };
  p2p::pb::RPC publish;
  *publish.add_publish() = signed_message("t", "hello", 1);
  *publish.add_publish() = signed_message("u", "other topic", 2);
  p2p::pb::RPC ihave;
  auto* ih = ihave.mutable_control()->add_ihave();
  ih->set_topic_id("t");
  const auto& from = author.peer_id().bytes();
  ih->add_message_ids(std::string(from.begin(), from.end()) + std::string(8, '\7'));
  ih->add_message_ids("never-sent");
  p2p::pb::RPC iwant;
  iwant.mutable_control()->add_iwant()->add_message_ids(std::string(from.begin(), from.end()) + std::string(8, '\1'));
  p2p::pb::RPC prune;
  auto* pr = prune.mutable_control()->add_prune();
  pr->set_topic_id("t");
  pr->set_backoff(30);
  auto* px = pr->add_peers();
  const auto other = fixed_identity(0x50).peer_id().bytes();
  px->set_peer_id(other.data(), other.size());
  write("subscribe_graft", framed({{0, subscribe_graft("t")}, {1, subscribe_graft("t")}, {2, subscribe_graft("u")}}));
  write("publish_then_iwant", framed({{0, subscribe_graft("t")}, {0, publish}, {1, subscribe_graft("t")}, {1, iwant}}));
  write("ihave", framed({{2, subscribe_graft("t")}, {2, ihave}}));
  write("graft_prune", framed({{0, subscribe_graft("t")}, {0, prune}, {0, subscribe_graft("t")}}));
}
