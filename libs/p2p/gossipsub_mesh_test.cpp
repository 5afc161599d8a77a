// Twenty of our gossip nodes in one mesh, set up as agents of several committees meeting on a LAN:
// the committee settings with scoring, the seven fixed topics and each node's own direct topic
// (joinable only by that node, never relayed), every node on its own loopback address. Bursts of
// key-generation messages must reach every subscriber, including after some peers lose one of
// their two connections to each other, over TCP and over QUIC.
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include <random>

#include "libs/base/hex.h"
#include "libs/p2p/gossipsub.h"
#include "libs/p2p/message_id.h"
#include "libs/p2p/quic/transport.h"
#include "libs/p2p/test_util.h"

namespace p2p {
namespace {

using testing::run;

const std::vector<std::string> kFixedTopics = {
    "tallowmar/signing/v1", "tallowmar/dkg/v1",       "tallowmar/ecdsa/dkg/v1", "tallowmar/ecdsa/presign/v1",
    "tallowmar/refresh/v1", "tallowmar/heartbeat/v1", "tallowmar/committee/v1"};
const std::string kDkgTopic = "tallowmar/dkg/v1";
const std::string kDirectPrefix = "tallowmar/direct/v1/";

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

using testing::wait_until;

struct Node {
  std::shared_ptr<Swarm> swarm;
  std::shared_ptr<gossipsub::Gossipsub> gossip;
  Multiaddr addr;  // with /p2p/<id>
  std::set<std::string> dkg;  // bodies delivered on the key-generation topic
};

gossipsub::Config agent_like_config(const PeerId& me) {
  auto topics = kFixedTopics;
  topics.push_back(kDirectPrefix + me.to_base58());
  auto cfg = committee_gossip_config(topics);
  cfg.heartbeat_interval = std::chrono::milliseconds(500);
  cfg.heartbeat_initial_delay = std::chrono::milliseconds(500);
  cfg.accept_subscription = [](const PeerId& p, const std::string& t) {
    return !t.starts_with(kDirectPrefix) || t.substr(kDirectPrefix.size()) == p.to_base58();
  };
  cfg.forward = [](const std::string& t) { return !t.starts_with(kDirectPrefix); };
  return cfg;
}

struct Case {
  const char* name;
  bool everyone;        // every pair connected, else each node dials `fanout` random others
  int fanout;
  bool both_ways;       // both ends of a pair dial, as after mutual discovery
  bool drop_one_of_two; // then every pair with two connections loses the first one
  bool quic = false;     // the nodes listen and dial over QUIC instead of TCP
};

asio::awaitable<void> bursts_reach_everyone(asio::io_context& io, Case c) {
  constexpr int kNodes = 20;
  std::vector<std::unique_ptr<Node>> nodes;
  for (int i = 0; i < kNodes; ++i) {
    auto node = std::make_unique<Node>();
    node->swarm = Swarm::create(io.get_executor(), Identity::generate());
    if (c.quic) quic::QuicTransport::attach(node->swarm);
    auto at = Multiaddr::parse("/ip4/127.0.0." + std::to_string(10 + i) + (c.quic ? "/udp/0/quic-v1" : "/tcp/0")).value();
    auto bound = (co_await node->swarm->listen(at)).value();
    node->addr = bound.with(MultiaddrComponent{proto_code::kP2p, node->swarm->local_peer_id().bytes()});
    node->gossip = gossipsub::Gossipsub::create(node->swarm, agent_like_config(node->swarm->local_peer_id()));
    auto* raw = node.get();
    node->gossip->on_message([raw](const gossipsub::Message& m) {
      if (m.topic == kDkgTopic) raw->dkg.insert(std::string(m.data.begin(), m.data.end()));
    });
    for (const auto& t : kFixedTopics) node->gossip->subscribe(t);
    node->gossip->subscribe(kDirectPrefix + node->swarm->local_peer_id().to_base58());
    nodes.push_back(std::move(node));
  }
  std::mt19937 rng(11);
  std::set<std::pair<int, int>> pairs;
  for (int i = 0; i < kNodes; ++i)
    for (int k = 0; k < (c.everyone ? kNodes : c.fanout); ++k) {
      int j = c.everyone ? k : static_cast<int>((i + 1 + rng() % (kNodes - 1)) % kNodes);
      if (j != i) pairs.insert({std::min(i, j), std::max(i, j)});
    }
  auto dial = [&](int from, int to) {
    asio::co_spawn(io, [s = nodes[from]->swarm, a = nodes[to]->addr]() -> asio::awaitable<void> { (void)co_await s->dial(a); },
                   asio::detached);
  };
  for (auto [i, j] : pairs) {
    dial(i, j);
    if (c.both_ways) dial(j, i);
  }
  // Past the mesh-delivery activation, so the delivery deficits of quiet topics count.
  co_await sleep_for(std::chrono::milliseconds(6000));
  for (auto [i, j] : pairs) {
    EXPECT_TRUE(nodes[i]->swarm->is_connected(nodes[j]->swarm->local_peer_id())) << i << "-" << j;
  }

  if (c.drop_one_of_two) {
    int dropped = 0;
    for (auto [i, j] : pairs) {
      auto conns = nodes[i]->swarm->connections_to(nodes[j]->swarm->local_peer_id());
      if (conns.size() < 2) continue;
      std::sort(conns.begin(), conns.end(), [](const auto& x, const auto& y) { return x.id < y.id; });
      nodes[i]->swarm->close_connection(conns[0].id, "test");
      ++dropped;
    }
    EXPECT_GT(dropped, kNodes);  // with both ends dialling, most pairs have two
  }

  constexpr int kPerNode = 3;
  for (int burst = 0; burst < 2; ++burst) {
    for (int i = 0; i < kNodes; ++i)
      for (int k = 0; k < kPerNode; ++k) {
        std::string body = "dkg " + std::to_string(burst) + "/" + std::to_string(i) + "/" + std::to_string(k);
        auto sent = nodes[i]->gossip->publish(kDkgTopic, base::as_bytes(body));
        EXPECT_TRUE(sent) << "node " << i << ": " << sent.error();
      }
    const std::size_t expected = static_cast<std::size_t>((burst + 1) * kPerNode * (kNodes - 1));
    bool all = co_await wait_until([&] {
      for (auto& n : nodes)
        if (n->dkg.size() < expected) return false;
      return true;
    }, std::chrono::seconds(10));
    EXPECT_TRUE(all) << "burst " << burst;
    for (int i = 0; i < kNodes && !all; ++i) {
      if (nodes[i]->dkg.size() < expected) ADD_FAILURE() << "node " << i << " has " << nodes[i]->dkg.size() << " of " << expected;
    }
  }
  for (auto& n : nodes) {
    n->gossip->stop();
    n->swarm->close();
  }
}

TEST(GossipsubMesh, TwentyNodesOfSeveralCommitteesDeliverEveryKeyGenerationMessage) {
  const std::vector<Case> cases = {
      {"every pair, dialled both ways, then one connection of each pair closed", true, 0, true, true},
      {"each node dials four others", false, 4, false, false},
      {"each node dials four others over QUIC", false, 4, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    run(io, bursts_reach_everyone(io, c), std::chrono::seconds(60));
  }
}

}  // namespace
}  // namespace p2p
