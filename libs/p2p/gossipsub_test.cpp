// Gossipsub among our own nodes on loopback: a ten-node mesh delivering a burst, the owner's topic
// hooks, and strict validation against a forged message.
#include <gtest/gtest.h>
#include <sodium.h>

#include <future>
#include <thread>

#include "libs/base/hex.h"
#include "libs/p2p/gossipsub.h"
#include "libs/p2p/message_id.h"
#include "libs/p2p/proto/rpc.pb.h"
#include "libs/p2p/test_util.h"

namespace p2p {
namespace {

using testing::run;

using testing::wait_until;

struct Node {
  std::shared_ptr<Swarm> swarm;
  std::shared_ptr<gossipsub::Gossipsub> gossip;
  Multiaddr addr;
  std::vector<gossipsub::Message> got;
};

gossipsub::Config fast_config() {
  gossipsub::Config c;
  c.heartbeat_interval = std::chrono::milliseconds(200);
  c.heartbeat_initial_delay = std::chrono::milliseconds(50);
  return c;
}

asio::awaitable<std::vector<std::unique_ptr<Node>>> make_nodes(asio::io_context& io, int n, gossipsub::Config cfg = fast_config()) {
  std::vector<std::unique_ptr<Node>> nodes;
  for (int i = 0; i < n; ++i) {
    auto node = std::make_unique<Node>();
    node->swarm = Swarm::create(io.get_executor(), Identity::generate());
    // Each node on its own loopback address, as separate machines would be.
    auto ip = "/ip4/127.0.0." + std::to_string(10 + i) + "/tcp/0";
    node->addr = (co_await node->swarm->listen(Multiaddr::parse(ip).value())).value();
    node->gossip = gossipsub::Gossipsub::create(node->swarm, cfg);
    auto* raw = node.get();
    node->gossip->on_message([raw](const gossipsub::Message& m) { raw->got.push_back(m); });
    nodes.push_back(std::move(node));
  }
  co_return nodes;
}

void close_all(std::vector<std::unique_ptr<Node>>& nodes) {
  for (auto& n : nodes) {
    n->gossip->stop();
    n->swarm->close();
  }
}

// Ten nodes in a ring with chords (connected, but no node sees every other directly) each get
// every message of a burst from three publishers exactly once.
asio::awaitable<void> ring_delivers_a_burst(asio::io_context& io, gossipsub::Config cfg) {
  auto nodes = co_await make_nodes(io, 10, std::move(cfg));
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(co_await nodes[i]->swarm->dial(nodes[(i + 1) % 10]->addr));
    EXPECT_TRUE(co_await nodes[i]->swarm->dial(nodes[(i + 4) % 10]->addr));
  }
  for (auto& n : nodes) n->gossip->subscribe("burst");
  EXPECT_TRUE(co_await wait_until([&] {
    for (auto& n : nodes)
      if (n->gossip->mesh_peers("burst").size() < 2) return false;  // D_low
    return true;
  }));
  constexpr int kPerPublisher = 50;
  for (int k = 0; k < kPerPublisher; ++k)
    for (int p : {0, 3, 7}) {
      std::string body = "m" + std::to_string(p) + "-" + std::to_string(k);
      auto id = nodes[p]->gossip->publish("burst", base::as_bytes(body));
      EXPECT_TRUE(id) << id.error();
    }
  bool all = co_await wait_until([&] {
    for (int i = 0; i < 10; ++i) {
      std::size_t expected = 3 * kPerPublisher - ((i == 0 || i == 3 || i == 7) ? kPerPublisher : 0);
      if (nodes[i]->got.size() < expected) return false;
    }
    return true;
  });
  EXPECT_TRUE(all);
  for (int i = 0; i < 10; ++i) {
    std::set<std::string> bodies;
    for (const auto& m : nodes[i]->got) bodies.insert(std::string(m.data.begin(), m.data.end()));
    EXPECT_EQ(bodies.size(), nodes[i]->got.size()) << "node " << i << " delivered a duplicate";
  }
  close_all(nodes);
}

TEST(Gossipsub, TenNodesFormAMeshAndDeliverEveryMessageOfABurst) {
  asio::io_context io;
  run(io, ring_delivers_a_burst(io, fast_config()));
}

// The same with the committee network's settings (D=3, scoring on), heartbeat sped up.
TEST(Gossipsub, TenNodesWithTheCommitteeSettingsDeliverABurst) {
  asio::io_context io;
  auto cfg = committee_gossip_config({"burst"});
  cfg.heartbeat_interval = std::chrono::milliseconds(200);
  cfg.heartbeat_initial_delay = std::chrono::milliseconds(50);
  run(io, ring_delivers_a_burst(io, std::move(cfg)));
}

TEST(Gossipsub, OwnerHooksChooseRecipientsAndStopRelaying) {
  asio::io_context io;
  run(io, [&]() -> asio::awaitable<void> {
    auto cfg = fast_config();
    cfg.forward = [](const std::string& topic) { return !topic.starts_with("direct/"); };
    auto nodes = co_await make_nodes(io, 3, cfg);
    auto& a = *nodes[0];
    auto& b = *nodes[1];
    auto& c = *nodes[2];
    EXPECT_TRUE(co_await a.swarm->dial(b.addr));
    EXPECT_TRUE(co_await a.swarm->dial(c.addr));
    EXPECT_TRUE(co_await b.swarm->dial(c.addr));
    for (auto* n : {&a, &b, &c}) {
      n->gossip->subscribe("direct/x");
      n->gossip->subscribe("open");
    }
    EXPECT_TRUE(co_await wait_until([&] { return a.gossip->topic_peers("direct/x").size() == 2; }));
    std::vector<PeerId> only_b{b.swarm->local_peer_id()};
    auto sent = a.gossip->publish("direct/x", base::as_bytes("secret"), only_b);
    EXPECT_TRUE(sent) << sent.error();
    EXPECT_TRUE(co_await wait_until([&] { return b.got.size() == 1; }));
    EXPECT_TRUE(a.gossip->publish("open", base::as_bytes("marker")));
    EXPECT_TRUE(co_await wait_until([&] { return !c.got.empty(); }));
    for (const auto& m : c.got) EXPECT_NE(m.topic, std::string("direct/x")) << "c received a message meant only for b";
    close_all(nodes);
  }());
}

TEST(Gossipsub, RepublishingTheSameBytesWithinTheSeenWindowIsRefused) {
  asio::io_context io;
  run(io, [&]() -> asio::awaitable<void> {
    auto cfg = fast_config();
    // With the committee's id the seqno is not part of the id, so equal bytes from one author collide.
    cfg.message_id = [](const gossipsub::IdInput& m) { return Bytes(m.data.begin(), m.data.end()); };
    auto nodes = co_await make_nodes(io, 2, cfg);
    EXPECT_TRUE(co_await nodes[0]->swarm->dial(nodes[1]->addr));
    for (auto& n : nodes) n->gossip->subscribe("t");
    EXPECT_TRUE(co_await wait_until([&] { return nodes[0]->gossip->topic_peers("t").size() == 1; }));
    EXPECT_TRUE(nodes[0]->gossip->publish("t", base::as_bytes("same")));
    auto again = nodes[0]->gossip->publish("t", base::as_bytes("same"));
    EXPECT_FALSE(again);
    Bytes huge(cfg.max_transmit_bytes + 1);
    EXPECT_FALSE(nodes[0]->gossip->publish("t", huge));
    EXPECT_TRUE(co_await wait_until([&] { return nodes[1]->got.size() == 1; }));
    close_all(nodes);
  }());
}

// A publish nobody receives leaves no trace: the same bytes go out once a peer has subscribed, and
// only then are they a duplicate. The id ignores the seqno (the committee's), as a retrying sender
// resends equal bytes.
TEST(Gossipsub, RefusedPublishDoesNotMarkItsIdSeen) {
  struct Case {
    const char* name;
    bool flood_publish;
    bool a_subscribes;  // without it a publish goes through the fanout
    bool only_to_b;     // the first attempt names B before B is connected
  };
  const std::vector<Case> cases = {
      {"flood publish, nobody subscribed", true, true, false},
      {"mesh publish, nobody subscribed", false, true, false},
      {"fanout publish, nobody subscribed", false, false, false},
      {"only_to a peer not yet connected", true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    run(io, [&]() -> asio::awaitable<void> {
      auto cfg = fast_config();
      cfg.message_id = committee_message_id_fn;
      cfg.flood_publish = c.flood_publish;
      auto nodes = co_await make_nodes(io, 2, cfg);
      auto& a = *nodes[0];
      auto& b = *nodes[1];
      if (c.a_subscribes) a.gossip->subscribe("t");
      auto b_id = b.swarm->local_peer_id();
      auto attempt = [&] {
        if (c.only_to_b) return a.gossip->publish("t", base::as_bytes("retry me"), std::vector<PeerId>{b_id});
        return a.gossip->publish("t", base::as_bytes("retry me"));
      };
      for (int i = 0; i < 2; ++i) {  // a retry before anyone listens fails the same way
        auto refused = attempt();
        EXPECT_FALSE(refused);
        if (!refused) {
          EXPECT_EQ(refused.error().find("duplicate"), std::string::npos) << refused.error();
        }
      }
      EXPECT_EQ(a.gossip->seen_count(), 0u);
      EXPECT_EQ(a.gossip->cached_count(), 0u);

      EXPECT_TRUE(co_await a.swarm->dial(b.addr));
      b.gossip->subscribe("t");
      EXPECT_TRUE(co_await wait_until([&] { return a.gossip->topic_peers("t").size() == 1; }));
      if (!c.flood_publish && c.a_subscribes) {
        EXPECT_TRUE(co_await wait_until([&] { return a.gossip->mesh_peers("t").size() == 1; }));
      }
      auto sent = attempt();
      EXPECT_TRUE(sent) << sent.error();
      EXPECT_EQ(a.gossip->seen_count(), 1u);
      EXPECT_EQ(a.gossip->cached_count(), 1u);
      auto again = attempt();
      EXPECT_FALSE(again);
      if (!again) {
        EXPECT_EQ(again.error(), std::string("duplicate message id"));
      }
      EXPECT_TRUE(co_await wait_until([&] { return b.got.size() == 1; }, std::chrono::seconds(10)));
      if (!b.got.empty()) {
        EXPECT_EQ(std::string(b.got[0].data.begin(), b.got[0].data.end()), std::string("retry me"));
      }
      close_all(nodes);
    }());
  }
}

// Two connections between A and B, as when both dial each other after discovering one another. The
// gossip streams live on the first; closing one connection leaves the peers connected, and
// messages must keep flowing both ways over the other.
TEST(Gossipsub, MessagesSurviveTheLossOfTheConnectionCarryingTheStreams) {
  struct Case {
    const char* name;
    bool close_first;  // the connection the streams were opened on, else the spare one
    bool a_closes;     // which end closes it
  };
  const std::vector<Case> cases = {
      {"streams' connection, closed by A", true, true},
      {"streams' connection, closed by B", true, false},
      {"spare connection, closed by A", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    run(io, [&]() -> asio::awaitable<void> {
      auto nodes = co_await make_nodes(io, 2);
      auto& a = *nodes[0];
      auto& b = *nodes[1];
      auto a_id = a.swarm->local_peer_id(), b_id = b.swarm->local_peer_id();
      EXPECT_TRUE(co_await a.swarm->dial(b.addr));
      for (auto& n : nodes) n->gossip->subscribe("t");
      EXPECT_TRUE(co_await wait_until([&] {
        return a.gossip->topic_peers("t").size() == 1 && b.gossip->topic_peers("t").size() == 1;
      }, std::chrono::seconds(10)));
      EXPECT_TRUE(a.gossip->publish("t", base::as_bytes("before a")));
      EXPECT_TRUE(b.gossip->publish("t", base::as_bytes("before b")));
      EXPECT_TRUE(co_await wait_until([&] { return a.got.size() == 1 && b.got.size() == 1; }, std::chrono::seconds(10)));
      EXPECT_TRUE(co_await b.swarm->dial(a.addr));  // the second connection, made the other way
      EXPECT_TRUE(co_await wait_until([&] { return a.swarm->connections_to(b_id).size() == 2; }, std::chrono::seconds(10)));
      auto& closer = c.a_closes ? a : b;
      auto conns = closer.swarm->connections_to(c.a_closes ? b_id : a_id);
      EXPECT_EQ(conns.size(), 2u);
      if (conns.size() != 2) co_return;
      std::sort(conns.begin(), conns.end(), [](const auto& x, const auto& y) { return x.id < y.id; });
      closer.swarm->close_connection(conns[c.close_first ? 0 : 1].id, "test");
      EXPECT_TRUE(co_await wait_until([&] {
        return a.swarm->connections_to(b_id).size() == 1 && b.swarm->connections_to(a_id).size() == 1;
      }, std::chrono::seconds(10)));
      for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(a.gossip->publish("t", base::as_bytes("after a" + std::to_string(i))));
        EXPECT_TRUE(b.gossip->publish("t", base::as_bytes("after b" + std::to_string(i))));
      }
      EXPECT_TRUE(co_await wait_until([&] { return a.got.size() == 4 && b.got.size() == 4; }, std::chrono::seconds(10)))
          << "A has " << a.got.size() << ", B has " << b.got.size();
      close_all(nodes);
    }());
  }
}

// Runs `f` on `io`'s thread and returns what it returns.
template <class F>
auto on_thread_of(asio::io_context& io, F f) {
  std::packaged_task<std::invoke_result_t<F>()> task(std::move(f));
  auto result = task.get_future();
  asio::post(io, [&task] { task(); });
  return result.get();
}

// A peer publishes and goes away at once: B sees the end of the connection together with the RPCs
// before it (B's thread is held while A publishes and leaves) and still delivers every message,
// whether it checks their signatures on its own thread or on others (the end is then seen before
// the checks finish), and with scoring where leaving the mesh with few deliveries costs A enough
// to graylist it (the committee's settings with score.h's mesh penalties, which the committee
// itself turns off): what it sent before it left is judged by its standing then.
TEST(Gossipsub, MessagesSentJustBeforeThePeerLeftAreDelivered) {
  struct Case {
    std::size_t signature_threads;
    bool scored;
  };
  for (const Case c : {Case{0, false}, Case{3, false}, Case{3, true}}) {
    SCOPED_TRACE("signature threads: " + std::to_string(c.signature_threads) + (c.scored ? ", scored" : ""));
    asio::io_context io_a, io_b;
    auto keep_b = asio::make_work_guard(io_b);
    std::thread b_thread([&] { io_b.run(); });
    auto cfg = fast_config();
    if (c.scored) {
      cfg = committee_gossip_config({"t"});
      cfg.heartbeat_interval = std::chrono::milliseconds(200);
      cfg.heartbeat_initial_delay = std::chrono::milliseconds(50);
      cfg.score->topics["t"] = gossipsub::TopicScoreParams{};
      cfg.score->topics["t"].mesh_message_deliveries_activation = std::chrono::seconds(1);
    }
    cfg.signature_threads = c.signature_threads;
    auto b_nodes = asio::co_spawn(io_b, make_nodes(io_b, 1, cfg), asio::use_future).get();
    auto& b = *b_nodes[0];
    on_thread_of(io_b, [&] { return b.gossip->subscribe("t"); });
    const auto b_id = b.swarm->local_peer_id();
    const auto delivered_at_b = [&] { return on_thread_of(io_b, [&] { return b.got.size(); }); };
    constexpr std::size_t kMessages = 50;

    run(io_a, [&]() -> asio::awaitable<void> {
      auto a_nodes = co_await make_nodes(io_a, 1, cfg);
      auto& a = *a_nodes[0];
      const auto a_id = a.swarm->local_peer_id();
      a.gossip->subscribe("t");
      EXPECT_TRUE(co_await a.swarm->dial(b.addr));
      EXPECT_TRUE(co_await wait_until([&] {
        return a.gossip->mesh_peers("t").size() == 1 &&
               on_thread_of(io_b, [&] { return b.gossip->mesh_peers("t").size(); }) == 1;
      }, std::chrono::seconds(20)));

      std::promise<void> release;
      asio::post(io_b, [held = release.get_future().share()] { held.wait(); });
      for (std::size_t i = 0; i < kMessages; ++i)
        EXPECT_TRUE(a.gossip->publish("t", base::as_bytes("last words " + std::to_string(i))));
      // Time for A's writer to put them on the socket (and for A's time in B's mesh to count),
      // then A leaves, and B's thread goes on.
      asio::steady_timer pause(io_a);
      pause.expires_after(std::chrono::seconds(2));
      co_await pause.async_wait(asio::use_awaitable);
      a.swarm->disconnect(b_id);
      pause.expires_after(std::chrono::milliseconds(300));
      co_await pause.async_wait(asio::use_awaitable);
      release.set_value();

      EXPECT_TRUE(co_await wait_until([&] { return delivered_at_b() == kMessages; }, std::chrono::seconds(20)))
          << "B delivered " << delivered_at_b() << " of " << kMessages;
      if (c.scored) {
        EXPECT_LT(on_thread_of(io_b, [&] { return b.gossip->peer_score(a_id); }), cfg.thresholds.graylist_threshold)
            << "the case this covers: A is graylisted once it has left";
      }
      close_all(a_nodes);
    }());
    on_thread_of(io_b, [&] {
      close_all(b_nodes);
      return 0;
    });
    keep_b.reset();
    b_thread.join();
  }
}

// A flood of distinct messages cannot grow the seen cache or the message cache past their counts;
// every message is still delivered once.
TEST(Gossipsub, CachesStayWithinTheirCountBounds) {
  asio::io_context io;
  run(io, [&]() -> asio::awaitable<void> {
    auto cfg = fast_config();
    cfg.max_seen_ids = 16;
    cfg.max_cached_messages = 8;
    cfg.max_cached_bytes = 1 << 20;
    auto nodes = co_await make_nodes(io, 2, cfg);
    EXPECT_TRUE(co_await nodes[0]->swarm->dial(nodes[1]->addr));
    for (auto& n : nodes) n->gossip->subscribe("t");
    EXPECT_TRUE(co_await wait_until([&] { return nodes[0]->gossip->topic_peers("t").size() == 1; }));
    constexpr int kMessages = 100;
    for (int i = 0; i < kMessages; ++i) EXPECT_TRUE(nodes[0]->gossip->publish("t", base::as_bytes("m" + std::to_string(i))));
    EXPECT_TRUE(co_await wait_until([&] { return nodes[1]->got.size() == kMessages; }));
    for (auto& n : nodes) {
      EXPECT_LE(n->gossip->seen_count(), 16u);
      EXPECT_LE(n->gossip->cached_count(), 8u);
    }
    // The byte bound holds on its own: three 400 KiB messages against a 1 MiB cache.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(nodes[0]->gossip->publish("t", Bytes(400 * 1024, static_cast<std::uint8_t>(i))));
    EXPECT_LE(nodes[0]->gossip->cached_bytes(), std::size_t{1} << 20);
    EXPECT_TRUE(co_await wait_until([&] { return nodes[1]->got.size() == kMessages + 3; }));
    EXPECT_LE(nodes[1]->gossip->cached_bytes(), std::size_t{1} << 20);
    close_all(nodes);
  }());
}

TEST(Gossipsub, AcceptSubscriptionHookRefusesAPeer) {
  asio::io_context io;
  run(io, [&]() -> asio::awaitable<void> {
    auto nodes = co_await make_nodes(io, 2);
    auto n2 = co_await make_nodes(io, 1, [&] {
      auto c = fast_config();
      c.accept_subscription = [](const PeerId&, const std::string& t) { return t != "closed"; };
      return c;
    }());
    auto& a = *n2[0];
    auto& b = *nodes[0];
    EXPECT_TRUE(co_await a.swarm->dial(b.addr));
    b.gossip->subscribe("closed");
    b.gossip->subscribe("open");
    a.gossip->subscribe("open");
    a.gossip->subscribe("closed");
    EXPECT_TRUE(co_await wait_until([&] { return a.gossip->topic_peers("open").size() == 1; }));
    EXPECT_TRUE(a.gossip->topic_peers("closed").empty());
    EXPECT_TRUE(a.gossip->mesh_peers("closed").empty());
    EXPECT_FALSE(a.gossip->publish("closed", base::as_bytes("x")));  // nobody to send to
    close_all(nodes);
    close_all(n2);
  }());
}

// A peer without gossipsub speaks raw RPCs to us: a message with a forged signature and one signed
// properly. Only the second is delivered.
// A bare swarm's gossipsub stream to `a`, which is subscribed to "t": RPCs written on it reach
// `a` exactly as built, whatever they hold.
asio::awaitable<base::Result<Swarm::StreamPtr>> meshsub_stream_to(Node& a, Swarm& raw) {
  a.gossip->subscribe("t");
  EXPECT_TRUE(co_await raw.dial(a.addr));
  std::vector<std::string> protos{"/meshsub/1.1.0"};
  auto st = co_await raw.open_stream(a.swarm->local_peer_id(), protos);
  EXPECT_TRUE(st);
  co_return st;
}

// A forged, an unsigned and a foreign-keyed message beside a genuine one: only the genuine one is
// delivered, whether signatures are checked on the network thread or ahead on signature threads,
// and also when two forged copies carrying the genuine one's id arrive first (a failed check must
// neither mark the id seen nor let a later copy of the same id through unchecked).
TEST(Gossipsub, ForgedSignatureIsDropped) {
  struct Case {
    const char* name;
    std::size_t signature_threads;
    bool same_id;
    bool apart = false;  // each message in an RPC of its own, sent once the last was handled
    bool owner_has_time = false;  // the network thread says it has time: a small RPC's checks stay on it
    bool padded = false;          // eight more forged messages: too many to check there
  };
  const Case cases[] = {
      {"inline", 0, false},
      {"inline, forged copy of the genuine id first", 0, true},
      {"signature threads", 2, false},
      {"signature threads, forged copy of the genuine id first", 2, true},
      // A lone message reaching idle signature threads is checked on the network thread.
      {"signature threads, one message at a time", 2, false, true},
      {"signature threads, one message at a time, forged copy of the genuine id first", 2, true, true},
      {"signature threads, the network thread has time", 2, false, false, true},
      {"signature threads, the network thread has time, forged copy of the genuine id first", 2, true, false, true},
      {"signature threads, the network thread has time, an RPC too large to check there", 2, false, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    run(io, [&]() -> asio::awaitable<void> {
      auto cfg = fast_config();
      cfg.signature_threads = c.signature_threads;
      if (c.owner_has_time) cfg.owner_has_time = [] { return true; };
      if (c.same_id) cfg.message_id = [](const gossipsub::IdInput& m) { return Bytes(m.data.begin(), m.data.end()); };
      auto nodes = co_await make_nodes(io, 1, cfg);
      auto& a = *nodes[0];
      auto raw = Swarm::create(io.get_executor(), Identity::generate());
      auto st = co_await meshsub_stream_to(a, *raw);
      if (!st) co_return;
      auto make = [&](std::string body, bool forge, char seqno) {
        pb::Message m;
        const auto& from = raw->local_peer_id().bytes();
        m.set_from(from.data(), from.size());
        m.set_data(body);
        m.set_seqno(std::string(8, seqno));
        m.set_topic("t");
        std::string in = "libp2p-pubsub:" + m.SerializeAsString();
        auto sig = raw->identity().sign(base::as_bytes(in));
        if (forge) sig[0] ^= 1;
        m.set_signature(sig.data(), sig.size());
        return m;
      };
      pb::RPC rpc;
      auto* s = rpc.add_subscriptions();
      s->set_subscribe(true);
      s->set_topic_id("t");
      *rpc.add_publish() = make(c.same_id ? "genuine" : "forged", true, '\1');
      if (c.same_id) *rpc.add_publish() = make("genuine", true, '\4');
      {
        // Signed by someone else, whose key it carries: the key must be the author's, even once
        // the author's own messages have been seen.
        auto other = Identity::generate();
        pb::Message m = make("foreign key", false, '\5');
        m.clear_signature();
        auto sig = other.sign(base::as_bytes("libp2p-pubsub:" + m.SerializeAsString()));
        m.set_signature(sig.data(), sig.size());
        auto key = other.public_key().to_protobuf();
        m.set_key(key.data(), key.size());
        *rpc.add_publish() = m;
      }
      *rpc.add_publish() = make("genuine", false, '\2');
      pb::Message unsigned_msg = make("unsigned", false, '\2');
      unsigned_msg.clear_signature();
      unsigned_msg.set_seqno(std::string(8, '\3'));
      *rpc.add_publish() = unsigned_msg;
      if (c.padded)
        for (char k = 0; k < 8; ++k) *rpc.add_publish() = make("padding", true, static_cast<char>('\x10' + k));
      if (c.apart) {
        // The genuine message goes last, so all the others have been judged when it arrives.
        std::swap(*rpc.mutable_publish(rpc.publish_size() - 2), *rpc.mutable_publish(rpc.publish_size() - 1));
        pb::RPC subs;
        *subs.add_subscriptions() = rpc.subscriptions(0);
        EXPECT_TRUE(co_await write_length_prefixed(*st.value(), base::as_bytes(subs.SerializeAsString())));
        for (const auto& m : rpc.publish()) {
          asio::steady_timer settle(io, std::chrono::milliseconds(30));
          co_await settle.async_wait(asio::use_awaitable);
          pb::RPC one;
          *one.add_publish() = m;
          EXPECT_TRUE(co_await write_length_prefixed(*st.value(), base::as_bytes(one.SerializeAsString())));
        }
      } else {
        EXPECT_TRUE(co_await write_length_prefixed(*st.value(), base::as_bytes(rpc.SerializeAsString())));
      }
      EXPECT_TRUE(co_await wait_until([&] { return !a.got.empty(); }));
      // Anything wrongly delivered would have come in the same RPC, before or with the genuine one.
      EXPECT_EQ(a.got.size(), 1u);
      if (a.got.empty()) co_return;
      EXPECT_EQ(std::string(a.got[0].data.begin(), a.got[0].data.end()), std::string("genuine"));
      EXPECT_EQ(a.got[0].seqno, Bytes(8, 2));
      EXPECT_EQ(a.got[0].source, raw->local_peer_id());
      raw->close();
      close_all(nodes);
    }());
  }
}

// A signed message of `raw`'s on topic "t", in an RPC of its own.
std::string signed_rpc(Swarm& raw, const std::string& body, std::uint64_t seqno) {
  pb::Message m;
  const auto& from = raw.local_peer_id().bytes();
  m.set_from(from.data(), from.size());
  m.set_data(body);
  std::string seq(8, '\0');
  for (int i = 0; i < 8; ++i) seq[static_cast<std::size_t>(i)] = static_cast<char>(seqno >> (56 - 8 * i));
  m.set_seqno(seq);
  m.set_topic("t");
  auto sig = raw.identity().sign(base::as_bytes("libp2p-pubsub:" + m.SerializeAsString()));
  m.set_signature(sig.data(), sig.size());
  pb::RPC rpc;
  *rpc.add_publish() = m;
  return rpc.SerializeAsString();
}

// A peer's second inbound stream of a protocol replaces its first, as libp2p peers expect of us:
// the first is reset, and what comes on the second is delivered.
TEST(Gossipsub, ASecondInboundStreamOfAProtocolReplacesTheFirst) {
  asio::io_context io;
  run(io, [&]() -> asio::awaitable<void> {
    auto nodes = co_await make_nodes(io, 1);
    auto& a = *nodes[0];
    auto raw = Swarm::create(io.get_executor(), Identity::generate());
    auto first = co_await meshsub_stream_to(a, *raw);
    if (!first) co_return;
    EXPECT_TRUE(co_await write_length_prefixed(*first.value(), base::as_bytes(signed_rpc(*raw, "on the first", 1))));
    EXPECT_TRUE(co_await wait_until([&] { return a.got.size() == 1; }));
    const std::vector<std::string> v11{"/meshsub/1.1.0"}, v10{"/meshsub/1.0.0"};
    auto second = co_await raw->open_stream(a.swarm->local_peer_id(), v11);
    EXPECT_TRUE(second);
    if (!second) co_return;
    EXPECT_TRUE(co_await write_length_prefixed(*second.value(), base::as_bytes(signed_rpc(*raw, "on the second", 2))));
    EXPECT_TRUE(co_await wait_until([&] { return a.got.size() == 2; }));
    EXPECT_EQ(a.gossip->counters().replaced_streams, 1u);
    // The first one is gone: what is written on it now never arrives.
    (void)co_await write_length_prefixed(*first.value(), base::as_bytes(signed_rpc(*raw, "too late", 3)));
    EXPECT_TRUE(co_await write_length_prefixed(*second.value(), base::as_bytes(signed_rpc(*raw, "second again", 4))));
    EXPECT_TRUE(co_await wait_until([&] { return a.got.size() >= 3; }));
    std::vector<std::string> bodies;
    for (const auto& m : a.got) bodies.emplace_back(m.data.begin(), m.data.end());
    EXPECT_EQ(bodies, (std::vector<std::string>{"on the first", "on the second", "second again"}));
    // The other protocol version is a stream of its own: it replaces nothing.
    auto old = co_await raw->open_stream(a.swarm->local_peer_id(), v10);
    EXPECT_TRUE(old);
    if (old) {
      EXPECT_TRUE(co_await write_length_prefixed(*old.value(), base::as_bytes(signed_rpc(*raw, "on 1.0", 5))));
    }
    EXPECT_TRUE(co_await wait_until([&] { return a.got.size() >= 4; }));
    EXPECT_EQ(a.gossip->counters().replaced_streams, 1u);
    raw->close();
    close_all(nodes);
  }());
}

// The checks' queue: a stranger's RPC past the strangers' share is dropped, counted and reported
// with the figures; a peer the owner works with is not held to that share.
TEST(Gossipsub, StrangersShareOfTheSignatureChecksIsBounded) {
  struct Case {
    const char* what;
    bool wanted;
    std::size_t max_rpcs, max_bytes;
    bool delivered;
  };
  const Case cases[] = {
      {"a stranger within the share", false, 8192, 64 << 20, true},
      {"a stranger at a share of no RPCs", false, 0, 64 << 20, false},
      {"a stranger whose RPC is larger than the share's bytes", false, 8192, 16, false},
      {"a wanted peer, whatever the strangers' share", true, 0, 16, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    asio::io_context io;
    run(io, [&]() -> asio::awaitable<void> {
      auto cfg = fast_config();
      cfg.signature_threads = 2;
      cfg.max_strangers_verify_rpcs = c.max_rpcs;
      cfg.max_strangers_verify_bytes = c.max_bytes;
      std::vector<gossipsub::DropReport> reports;
      cfg.drop_report_interval = std::chrono::seconds(0);
      cfg.on_drops = [&](const gossipsub::DropReport& r) { reports.push_back(r); };
      auto nodes = co_await make_nodes(io, 1, cfg);
      auto& a = *nodes[0];
      auto raw = Swarm::create(io.get_executor(), Identity::generate());
      if (c.wanted) a.swarm->set_wanted_peers({raw->local_peer_id()});
      auto st = co_await meshsub_stream_to(a, *raw);
      if (!st) co_return;
      const auto rpc = signed_rpc(*raw, "hello", 1);
      EXPECT_TRUE(co_await write_length_prefixed(*st.value(), base::as_bytes(rpc)));
      if (c.delivered) {
        EXPECT_TRUE(co_await wait_until([&] { return a.got.size() == 1; }));
        EXPECT_EQ(a.gossip->counters().dropped_rpcs, 0u);
        EXPECT_TRUE(reports.empty());
      } else {
        EXPECT_TRUE(co_await wait_until([&] { return a.gossip->counters().dropped_rpcs == 1; }));
        EXPECT_TRUE(a.got.empty());
        EXPECT_EQ(reports.size(), 1u);
        if (!reports.empty()) {
          EXPECT_EQ(reports[0].bound, "strangers' RPCs waiting for signature checks");
          EXPECT_EQ(reports[0].figures, "0 of " + std::to_string(c.max_rpcs) + " RPCs, 0 of " +
                                            std::to_string(c.max_bytes) + " bytes held; this one " +
                                            std::to_string(rpc.size()) + " bytes");
          EXPECT_EQ(reports[0].peer, raw->local_peer_id().to_base58());
          EXPECT_EQ(reports[0].dropped, 1u);
        }
      }
      raw->close();
      close_all(nodes);
    }());
  }
}

// Received messages the owner has not taken yet: past half the bound a stranger's are dropped, a
// wanted author's only at the bound itself.
TEST(Gossipsub, UntakenMessagesAreBoundedWithRoomForWantedAuthors) {
  struct Case {
    const char* what;
    bool wanted;
    std::size_t queued;  // of the six sent, with max_undelivered 4
  };
  const Case cases[] = {{"a stranger's stop at half the bound", false, 2}, {"a wanted author's at the bound", true, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    asio::io_context io;
    run(io, [&]() -> asio::awaitable<void> {
      auto cfg = fast_config();
      cfg.max_undelivered = 4;
      cfg.drop_report_interval = std::chrono::hours(1);  // one report whatever the machine's pace
      std::vector<gossipsub::DropReport> reports;
      cfg.on_drops = [&](const gossipsub::DropReport& r) { reports.push_back(r); };  // one per interval
      auto nodes = co_await make_nodes(io, 1, cfg);
      auto& a = *nodes[0];
      auto untaken = a.gossip->messages();
      auto raw = Swarm::create(io.get_executor(), Identity::generate());
      if (c.wanted) a.swarm->set_wanted_peers({raw->local_peer_id()});
      auto st = co_await meshsub_stream_to(a, *raw);
      if (!st) co_return;
      for (std::uint64_t k = 1; k <= 6; ++k)
        EXPECT_TRUE(co_await write_length_prefixed(*st.value(),
                                                   base::as_bytes(signed_rpc(*raw, "m" + std::to_string(k), k))));
      // Every message reaches the on_message hooks; only the queue is bounded.
      EXPECT_TRUE(co_await wait_until([&] { return a.got.size() == 6; }));
      EXPECT_EQ(untaken.queued(), c.queued);
      EXPECT_EQ(a.gossip->counters().dropped_deliveries, 6 - c.queued);
      EXPECT_EQ(reports.size(), 1u);
      if (!reports.empty()) {
        EXPECT_EQ(reports[0].bound, "received messages not yet taken");
        EXPECT_EQ(reports[0].figures, std::to_string(c.queued) + " of 4 waiting, strangers' taken up to 2");
      }
      // Taking one makes room for the next.
      EXPECT_TRUE(untaken.try_recv());
      EXPECT_TRUE(co_await write_length_prefixed(*st.value(), base::as_bytes(signed_rpc(*raw, "m7", 7))));
      EXPECT_TRUE(co_await wait_until([&] { return a.got.size() == 7; }));
      EXPECT_EQ(untaken.queued(), c.queued);
      raw->close();
      close_all(nodes);
    }());
  }
}

// With signatures made and checked on other threads, which finish in any order, a burst still
// arrives whole and in the order it was published, and RPCs sent after it (a subscription) are
// not held back for good; also when the network thread's spare time comes and goes during the
// burst, so that messages signed on it follow others still being signed elsewhere.
TEST(Gossipsub, SignatureThreadsKeepTheOrderOfABurst) {
  struct Case {
    std::size_t threads;
    bool time_comes_and_goes;
  };
  for (const Case c : {Case{0, false}, Case{3, false}, Case{3, true}}) {
    SCOPED_TRACE("signature threads: " + std::to_string(c.threads) + (c.time_comes_and_goes ? ", owner's time varies" : ""));
    asio::io_context io;
    run(io, [&]() -> asio::awaitable<void> {
      auto cfg = fast_config();
      cfg.signature_threads = c.threads;
      if (c.time_comes_and_goes) cfg.owner_has_time = [n = 0]() mutable { return (n++ / 7) % 2 == 1; };
      auto nodes = co_await make_nodes(io, 2, cfg);
      EXPECT_TRUE(co_await nodes[0]->swarm->dial(nodes[1]->addr));
      for (auto& n : nodes) n->gossip->subscribe("t");
      EXPECT_TRUE(co_await wait_until([&] { return nodes[0]->gossip->topic_peers("t").size() == 1; }));
      constexpr int kBurst = 300;
      for (int i = 0; i < kBurst; ++i) {
        Bytes body(700, static_cast<std::uint8_t>(i));
        body[0] = static_cast<std::uint8_t>(i >> 8);
        EXPECT_TRUE(nodes[0]->gossip->publish("t", body));
      }
      nodes[0]->gossip->subscribe("later");
      EXPECT_TRUE(co_await wait_until([&] { return nodes[1]->got.size() >= kBurst; }));
      EXPECT_TRUE(co_await wait_until([&] { return nodes[1]->gossip->topic_peers("later").size() == 1; }));
      EXPECT_EQ(nodes[1]->got.size(), std::size_t{kBurst});
      for (std::size_t i = 0; i < nodes[1]->got.size(); ++i) {
        const auto& d = nodes[1]->got[i].data;
        EXPECT_EQ(d.size(), 700u);
        if (d.size() < 2) break;
        EXPECT_EQ((std::size_t{d[0]} << 8) | d[1], i) << "delivered out of order at " << i;
      }
      close_all(nodes);
    }());
  }
}

// With scoring on, forged messages drive the sender below the graylist threshold and out of the mesh.
TEST(Gossipsub, ScoringGraylistsAForger) {
  asio::io_context io;
  run(io, [&]() -> asio::awaitable<void> {
    auto cfg = fast_config();
    gossipsub::ScoreParams sp;
    sp.topics["t"] = gossipsub::TopicScoreParams{};
    cfg.score = sp;
    auto nodes = co_await make_nodes(io, 1, cfg);
    auto& a = *nodes[0];
    auto raw = Swarm::create(io.get_executor(), Identity::generate());
    auto st = co_await meshsub_stream_to(a, *raw);
    if (!st) co_return;
    pb::RPC rpc;
    for (char seq : {'\1', '\2'}) {
      pb::Message m;
      const auto& from = raw->local_peer_id().bytes();
      m.set_from(from.data(), from.size());
      m.set_data("forged");
      m.set_seqno(std::string(8, seq));
      m.set_topic("t");
      m.set_signature(std::string(64, '\0'));
      *rpc.add_publish() = m;
    }
    auto bytes = rpc.SerializeAsString();
    EXPECT_TRUE(co_await write_length_prefixed(*st.value(), base::as_bytes(bytes)));
    auto forger = raw->local_peer_id();
    EXPECT_TRUE(co_await wait_until([&] { return a.gossip->peer_score(forger) < cfg.thresholds.graylist_threshold; }));
    EXPECT_TRUE(a.got.empty());
    raw->close();
    close_all(nodes);
  }());
}

// An IHAVE whose message never follows the IWANT costs the advertiser a behaviour penalty.
TEST(Gossipsub, BrokenIhavePromiseIsPenalised) {
  asio::io_context io;
  run(io, [&]() -> asio::awaitable<void> {
    auto cfg = fast_config();
    gossipsub::ScoreParams sp;
    sp.topics["t"] = gossipsub::TopicScoreParams{};
    cfg.score = sp;
    cfg.iwant_followup = std::chrono::seconds(1);
    auto nodes = co_await make_nodes(io, 1, cfg);
    auto& a = *nodes[0];
    auto raw = Swarm::create(io.get_executor(), Identity::generate());
    auto st = co_await meshsub_stream_to(a, *raw);
    if (!st) co_return;
    pb::RPC rpc;
    auto* ih = rpc.mutable_control()->add_ihave();
    ih->set_topic_id("t");
    ih->add_message_ids("never-sent");
    auto bytes = rpc.SerializeAsString();
    EXPECT_TRUE(co_await write_length_prefixed(*st.value(), base::as_bytes(bytes)));
    auto liar = raw->local_peer_id();
    EXPECT_TRUE(co_await wait_until([&] { return a.gossip->peer_score(liar) < 0; }));
    raw->close();
    close_all(nodes);
  }());
}

// Pruning an oversized mesh: the D_score best stay, the rest of D is random, and the outbound quota
// replaces random picks before it touches the best-scoring ones.
TEST(Gossipsub, OversizedMeshKeepsTheBestScoresThenRandomPeersWithinTheOutboundQuota) {
  std::vector<PeerId> ids;
  for (int i = 0; i < 13; ++i) ids.push_back(Identity::generate().peer_id());
  // Peer i scores 100 - i: peer 0 is the best. `outbound` lists the peers we dialled.
  auto candidates = [&](std::set<int> outbound) {
    std::vector<gossipsub::MeshCandidate> c;
    for (int i = 0; i < 13; ++i) c.push_back({ids[i], 100.0 - i, outbound.count(i) > 0});
    return c;
  };
  struct Case {
    const char* name;
    std::size_t d, d_score, d_out;
    std::set<int> outbound;
    std::set<int> always;  // kept on every draw
    std::size_t min_outbound;
    std::size_t reach_min, reach_max;  // distinct peers kept over all draws
  };
  const std::vector<Case> cases = {
      // Over 200 draws the random slots reach (nearly) every other peer.
      {"best four, two at random", 6, 4, 0, {}, {0, 1, 2, 3}, 0, 11, 13},
      {"D_score above D: all by score", 3, 4, 1, {0}, {0, 1, 2}, 1, 3, 3},
      {"lone outbound peer is the worst", 3, 4, 1, {12}, {0, 1, 12}, 1, 3, 3},
      // Both random slots go to two of the three outbound peers.
      {"outbound quota takes random slots first", 6, 4, 2, {10, 11, 12}, {0, 1, 2, 3}, 2, 7, 7},
      {"quota met inside the selection", 6, 4, 1, {0}, {0, 1, 2, 3}, 1, 11, 13},
      {"fewer outbound peers than the quota", 6, 4, 2, {12}, {0, 1, 2, 3, 12}, 1, 10, 13},
      {"no score retention", 4, 0, 0, {}, {}, 0, 12, 13},
  };
  std::mt19937_64 rng(7);
  for (const auto& c : cases) {
    std::set<PeerId> drawn;
    for (int round = 0; round < 200; ++round) {
      auto kept = gossipsub::select_mesh_survivors(candidates(c.outbound), c.d, c.d_score, c.d_out, rng);
      ASSERT_EQ(kept.size(), c.d) << c.name;
      std::set<PeerId> k(kept.begin(), kept.end());
      ASSERT_EQ(k.size(), c.d) << c.name << ": a peer kept twice";
      for (int i : c.always) ASSERT_TRUE(k.count(ids[i])) << c.name << ": peer " << i << " dropped";
      std::size_t outbound = 0;
      for (int i : c.outbound) outbound += k.count(ids[i]);
      ASSERT_GE(outbound, c.min_outbound) << c.name;
      for (const auto& p : k) drawn.insert(p);
    }
    EXPECT_GE(drawn.size(), c.reach_min) << c.name;
    EXPECT_LE(drawn.size(), c.reach_max) << c.name;
  }
  // A mesh no larger than D is kept whole.
  auto all = gossipsub::select_mesh_survivors(candidates({}), 20, 4, 1, rng);
  EXPECT_EQ(all.size(), 13u);
}

// The outbound quota (D_out = 1) in a running mesh. A is full (D = D_high = 2) with two peers that
// dialled it; then A dials X, which announces the topic and grafts, or only announces it. Either
// way X ends up in A's mesh and stays: a full mesh accepts a GRAFT from a peer we dialled, the
// heartbeat grafts one to fill the quota, and the prune back to D keeps it. W, which dialled A,
// grafts too and is refused.
TEST(Gossipsub, OutboundQuotaHoldsAgainstAFullInboundMesh) {
  for (bool x_grafts : {true, false}) {
    SCOPED_TRACE(x_grafts ? "X grafts" : "X only subscribes");
    asio::io_context io;
    run(io, [&]() -> asio::awaitable<void> {
      auto cfg = fast_config();
      cfg.mesh_n = 2;
      cfg.mesh_n_low = 2;
      cfg.mesh_n_high = 2;
      cfg.mesh_outbound_min = 1;
      auto nodes = co_await make_nodes(io, 3, cfg);
      auto& a = *nodes[0];
      for (int i : {1, 2}) EXPECT_TRUE(co_await nodes[i]->swarm->dial(a.addr));
      for (auto& n : nodes) n->gossip->subscribe("t");
      EXPECT_TRUE(co_await wait_until([&] { return a.gossip->mesh_peers("t").size() == 2; }));

      // Bare peers speaking the RPC by hand, counting the PRUNEs A sends them.
      std::map<PeerId, std::size_t> prunes;
      std::vector<Swarm::StreamPtr> streams;
      auto bare = [&](const std::string& ip) -> asio::awaitable<std::pair<std::shared_ptr<Swarm>, Multiaddr>> {
        auto sw = Swarm::create(io.get_executor(), Identity::generate());
        auto id = sw->local_peer_id();
        sw->handle("/meshsub/1.1.0", [&prunes, id](PeerId, Swarm::StreamPtr st) -> asio::awaitable<void> {
          for (;;) {
            auto r = co_await read_length_prefixed(*st, 1 << 20);
            if (!r) co_return;
            pb::RPC rpc;
            if (rpc.ParseFromArray(r.value().data(), static_cast<int>(r.value().size())))
              prunes[id] += static_cast<std::size_t>(rpc.control().prune_size());
          }
        });
        auto addr = (co_await sw->listen(Multiaddr::parse("/ip4/" + ip + "/tcp/0").value())).value();
        co_return std::make_pair(sw, addr);
      };
      auto [x, x_addr] = co_await bare("127.0.0.30");
      auto [w, w_addr] = co_await bare("127.0.0.31");
      EXPECT_TRUE(co_await a.swarm->dial(x_addr));  // X is outbound for A
      EXPECT_TRUE(co_await w->dial(a.addr));        // W is inbound
      auto announce = [&](Swarm& sw, bool graft) -> asio::awaitable<void> {
        std::vector<std::string> protos{"/meshsub/1.1.0"};
        auto st = co_await sw.open_stream(a.swarm->local_peer_id(), protos);
        EXPECT_TRUE(st);
        if (!st) co_return;
        pb::RPC rpc;
        auto* s = rpc.add_subscriptions();
        s->set_subscribe(true);
        s->set_topic_id("t");
        if (graft) rpc.mutable_control()->add_graft()->set_topic_id("t");
        EXPECT_TRUE(co_await write_length_prefixed(*st.value(), base::as_bytes(rpc.SerializeAsString())));
        streams.push_back(st.value());
      };
      co_await announce(*x, x_grafts);
      co_await announce(*w, true);
      auto in_mesh = [&](const PeerId& p) {
        auto m = a.gossip->mesh_peers("t");
        return std::find(m.begin(), m.end(), p) != m.end();
      };
      EXPECT_TRUE(co_await wait_until([&] { return in_mesh(x->local_peer_id()); }, std::chrono::seconds(10)));
      EXPECT_TRUE(co_await wait_until([&] { return prunes[w->local_peer_id()] > 0; }, std::chrono::seconds(10)));
      // Several heartbeats later the mesh is back at D, with X in it.
      asio::steady_timer t(io, std::chrono::milliseconds(1000));
      co_await t.async_wait(asio::use_awaitable);
      EXPECT_TRUE(in_mesh(x->local_peer_id()));
      EXPECT_FALSE(in_mesh(w->local_peer_id()));
      EXPECT_EQ(a.gossip->mesh_peers("t").size(), 2u);
      EXPECT_EQ(prunes[x->local_peer_id()], 0u);
      streams.clear();
      x->close();
      w->close();
      close_all(nodes);
    }());
  }
}

// Near-first copies from mesh peers count as mesh deliveries: in a triangle where C publishes, A
// hears each message from C first and from B a moment later, and B pays no delivery deficit.
TEST(Gossipsub, NearFirstCopiesFromAMeshPeerCountAsMeshDeliveries) {
  asio::io_context io;
  run(io, [&]() -> asio::awaitable<void> {
    auto cfg = fast_config();
    gossipsub::ScoreParams sp;
    gossipsub::TopicScoreParams tp;
    // Only P3 counts: three deliveries expected within the mesh, a generous window for loaded CI.
    tp.time_in_mesh_weight = 0;
    tp.first_message_deliveries_weight = 0;
    tp.mesh_message_deliveries_threshold = 3;
    tp.mesh_message_deliveries_activation = std::chrono::seconds(2);
    tp.mesh_message_deliveries_window = std::chrono::milliseconds(2000);
    sp.topics["t"] = tp;
    cfg.score = sp;
    auto nodes = co_await make_nodes(io, 3, cfg);
    auto &a = *nodes[0], &b = *nodes[1], &c = *nodes[2];
    EXPECT_TRUE(co_await a.swarm->dial(b.addr));
    EXPECT_TRUE(co_await a.swarm->dial(c.addr));
    EXPECT_TRUE(co_await b.swarm->dial(c.addr));
    for (auto& n : nodes) n->gossip->subscribe("t");
    EXPECT_TRUE(co_await wait_until([&] {
      for (auto& n : nodes)
        if (n->gossip->mesh_peers("t").size() < 2) return false;
      return true;
    }));
    auto b_id = b.swarm->local_peer_id(), c_id = c.swarm->local_peer_id();
    auto grafted = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) {
      std::string body = "m" + std::to_string(i);
      EXPECT_TRUE(c.gossip->publish("t", base::as_bytes(body)));
    }
    EXPECT_TRUE(co_await wait_until([&] { return a.got.size() == 3 && b.got.size() == 3; }));
    // Past the activation the deficit applies: 3² · -1 · 0.5 for a peer that delivered nothing.
    // Whichever of B and C was first for a message, the other was near-first, so both owe nothing.
    asio::steady_timer t(io, grafted + std::chrono::milliseconds(2500));
    co_await t.async_wait(asio::use_awaitable);
    EXPECT_EQ(a.gossip->peer_score(b_id), 0);
    EXPECT_EQ(a.gossip->peer_score(c_id), 0);
    close_all(nodes);
  }());
}


// What a node forwards of a received message is what encoding the parsed message again gives, as
// it always was: the bytes that came, when the sender wrote them the way libprotobuf does, and
// libprotobuf's own encoding otherwise. Each form is accepted as before (its signature is over that
// encoding), on the network thread and on signature threads alike.
TEST(Gossipsub, ForwardedMessagesAreTheirProtobufEncoding) {
  struct Form {
    const char* why;
    bool reordered = false;     // data before from
    bool unknown_amid = false;  // an unknown field between seqno and topic
    bool unknown_at_end = false;
  };
  const Form forms[] = {
      {"as libprotobuf writes it"},
      {"fields out of order", true},
      {"an unknown field amid the others", false, true},
      {"an unknown field at the end", false, false, true},
  };
  auto field = [](int number, const std::string& value) {
    Bytes b{static_cast<std::uint8_t>(number << 3 | 2)};
    append_varint(b, value.size());
    return std::string(b.begin(), b.end()) + value;
  };
  for (std::size_t threads : {std::size_t{0}, std::size_t{2}}) {
    asio::io_context io;
    run(io, [&]() -> asio::awaitable<void> {
      auto cfg = fast_config();
      cfg.signature_threads = threads;
      auto nodes = co_await make_nodes(io, 1, cfg);
      auto& a = *nodes[0];
      auto sender = Swarm::create(io.get_executor(), Identity::generate());
      auto receiver = Swarm::create(io.get_executor(), Identity::generate());
      std::vector<std::string> forwarded;  // RPCs from A that carry messages, as they came
      receiver->handle("/meshsub/1.1.0", [&](PeerId, Swarm::StreamPtr st) -> asio::awaitable<void> {
        for (;;) {
          auto rpc = co_await read_length_prefixed(*st, 1 << 20);
          if (!rpc) co_return;
          pb::RPC parsed;
          if (parsed.ParseFromArray(rpc->data(), static_cast<int>(rpc->size())) && parsed.publish_size() > 0)
            forwarded.emplace_back(rpc->begin(), rpc->end());
        }
      });
      auto in = co_await meshsub_stream_to(a, *sender);
      if (!in) co_return;
      // The receiver joins A's mesh for "t" straight away with a GRAFT.
      EXPECT_TRUE(co_await receiver->dial(a.addr));
      std::vector<std::string> protos{"/meshsub/1.1.0"};
      auto join = co_await receiver->open_stream(a.swarm->local_peer_id(), protos);
      if (!join) co_return;
      pb::RPC graft;
      auto* sub = graft.add_subscriptions();
      sub->set_subscribe(true);
      sub->set_topic_id("t");
      graft.mutable_control()->add_graft()->set_topic_id("t");
      EXPECT_TRUE(co_await write_length_prefixed(*join.value(), base::as_bytes(graft.SerializeAsString())));
      EXPECT_TRUE(co_await wait_until([&] { return a.gossip->mesh_peers("t").size() == 1; }));
      const auto& from = sender->local_peer_id().bytes();
      for (std::size_t i = 0; i < std::size(forms); ++i) {
        const auto& f = forms[i];
        SCOPED_TRACE(std::string(f.why) + ", signature threads: " + std::to_string(threads));
        const std::string fr = field(1, std::string(from.begin(), from.end())),
                          data = field(2, "form " + std::to_string(i)), seqno = field(3, std::string(8, char(i))),
                          topic = field(4, "t"), unknown = field(12, "extra");
        auto form = [&](const std::string& sig) {
          return (f.reordered ? data + fr : fr + data) + seqno + (f.unknown_amid ? unknown : "") + topic + sig +
                 (f.unknown_at_end ? unknown : "");
        };
        // Signed as every peer signs: over libprotobuf's encoding of the message without signature.
        pb::Message m;
        EXPECT_TRUE(m.ParseFromString(form("")));
        auto sig = sender->identity().sign(base::as_bytes("libp2p-pubsub:" + m.SerializeAsString()));
        const std::string sent = form(field(5, std::string(sig.begin(), sig.end())));
        EXPECT_TRUE(m.ParseFromString(sent));
        pb::RPC expected;
        *expected.add_publish() = m;
        const std::string rpc_bytes = field(2, sent);  // an RPC carrying the form as written
        const std::size_t before = a.got.size();
        EXPECT_TRUE(co_await write_length_prefixed(*in.value(), base::as_bytes(rpc_bytes)));
        EXPECT_TRUE(co_await wait_until([&] { return forwarded.size() == i + 1; }));
        EXPECT_EQ(a.got.size(), before + 1);  // accepted, as before
        if (forwarded.size() != i + 1) co_return;
        EXPECT_EQ(base::to_hex(base::as_bytes(forwarded[i])), base::to_hex(base::as_bytes(expected.SerializeAsString())));
      }
      sender->close();
      receiver->close();
      close_all(nodes);
    }());
  }
}

// An RPC of `raw`'s carrying `n` messages on `topic` with seqnos from `first` on: signed, or with a
// well-formed signature that is wrong (random bytes, no signing: a flood of them is cheap to make).
std::string rpc_of(Swarm& raw, const std::string& topic, std::uint64_t first, std::size_t n, bool genuine) {
  pb::RPC rpc;
  const auto& from = raw.local_peer_id().bytes();
  for (std::size_t k = 0; k < n; ++k) {
    auto& m = *rpc.add_publish();
    m.set_from(from.data(), from.size());
    m.set_data("m");
    std::string seq(8, '\0');
    for (int i = 0; i < 8; ++i) seq[static_cast<std::size_t>(i)] = static_cast<char>((first + k) >> (56 - 8 * i));
    m.set_seqno(seq);
    m.set_topic(topic);
    std::string sig(64, '\0');
    if (genuine) {
      auto s = raw.identity().sign(base::as_bytes("libp2p-pubsub:" + m.SerializeAsString()));
      sig.assign(s.begin(), s.end());
    } else {
      randombytes_buf(sig.data(), sig.size());
    }
    m.set_signature(sig);
  }
  return rpc.SerializeAsString();
}

// A stranger's 100,000 wrong signatures on a topic we do not subscribe to cost no check at all and
// leave nothing behind (not seen, not cached, no drop); the genuine message after them on our topic
// is the one check made, whether checks run on the network thread or on signature threads.
TEST(Gossipsub, MessagesOfTopicsWeDoNotSubscribeToAreDroppedUnchecked) {
  constexpr std::size_t kFlood = 100'000, kPerRpc = 500;
  for (std::size_t threads : {std::size_t{0}, std::size_t{2}}) {
    SCOPED_TRACE("signature threads: " + std::to_string(threads));
    asio::io_context io;
    run(io, [&]() -> asio::awaitable<void> {
      auto cfg = fast_config();
      cfg.signature_threads = threads;
      cfg.score = gossipsub::ScoreParams{};
      auto nodes = co_await make_nodes(io, 1, cfg);
      auto& a = *nodes[0];
      auto raw = Swarm::create(io.get_executor(), Identity::generate());
      auto st = co_await meshsub_stream_to(a, *raw);
      if (!st) co_return;
      for (std::size_t sent = 0; sent < kFlood; sent += kPerRpc)
        EXPECT_TRUE(co_await write_length_prefixed(*st.value(), base::as_bytes(rpc_of(*raw, "elsewhere", sent, kPerRpc, false))));
      EXPECT_TRUE(co_await write_length_prefixed(*st.value(), base::as_bytes(rpc_of(*raw, "t", kFlood, 1, true))));
      EXPECT_TRUE(co_await wait_until([&] { return a.got.size() == 1; }));
      const auto& n = a.gossip->counters();
      EXPECT_EQ(n.unsubscribed_messages, kFlood);
      EXPECT_EQ(n.signature_checks, 1u);
      EXPECT_EQ(n.dropped_rpcs, 0u);
      EXPECT_EQ(a.gossip->seen_count(), 1u);
      EXPECT_EQ(a.gossip->cached_count(), 1u);
      raw->close();
      close_all(nodes);
    }());
  }
}

// A stranger's wrong signatures on a topic we take graylist it after a few checks, whatever the
// size of its RPCs, while a member's messages beside the flood are all checked and delivered. The
// figures: a forger is graylisted after 2 wrong signatures on a scored topic (P4) and after 4 on
// any other (P7); strangers' checks go out `at_once` at a time, so it costs that many rounded up.
TEST(Gossipsub, AForgingStrangerIsGraylistedAfterAFewChecksBesideAMembersTraffic) {
  struct Case {
    const char* what;
    bool scored;
    std::size_t at_once;
    std::uint64_t stranger_checks;
  };
  const Case cases[] = {
      {"unscored topic, one check at a time", false, 1, 4},
      {"scored topic, one check at a time", true, 1, 2},
      {"unscored topic, four at a time", false, 4, 4},
      {"scored topic, four at a time", true, 4, 4},
  };
  constexpr std::size_t kFlood = 100'000, kPerRpc = 64, kMember = 50;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    asio::io_context io;
    run(io, [&]() -> asio::awaitable<void> {
      auto cfg = fast_config();
      cfg.signature_threads = 2;
      cfg.strangers_checks_at_once = c.at_once;
      gossipsub::ScoreParams sp;
      if (c.scored) sp.topics["t"] = gossipsub::TopicScoreParams{};
      cfg.score = sp;
      auto nodes = co_await make_nodes(io, 1, cfg);
      auto& a = *nodes[0];
      auto stranger = Swarm::create(io.get_executor(), Identity::generate());
      auto member = Swarm::create(io.get_executor(), Identity::generate());
      a.swarm->set_wanted_peers({member->local_peer_id()});
      auto st = co_await meshsub_stream_to(a, *stranger);
      auto ms = co_await meshsub_stream_to(a, *member);
      if (!st || !ms) co_return;
      std::vector<std::string> member_rpcs;
      for (std::size_t k = 0; k < kMember; ++k) member_rpcs.push_back(rpc_of(*member, "t", k, 1, true));
      bool member_done = false;
      asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        for (const auto& r : member_rpcs) EXPECT_TRUE(co_await write_length_prefixed(*ms.value(), base::as_bytes(r)));
        member_done = true;
      }, asio::detached);
      for (std::size_t sent = 0; sent < kFlood; sent += kPerRpc)
        if (!co_await write_length_prefixed(*st.value(), base::as_bytes(rpc_of(*stranger, "t", sent, kPerRpc, false))))
          break;
      EXPECT_TRUE(co_await wait_until([&] { return member_done && a.got.size() == kMember; }));
      EXPECT_EQ(a.got.size(), kMember);
      EXPECT_TRUE(a.gossip->graylisted(stranger->local_peer_id()));
      EXPECT_FALSE(a.gossip->graylisted(member->local_peer_id()));
      EXPECT_EQ(a.gossip->counters().signature_checks, kMember + c.stranger_checks);
      stranger->close();
      member->close();
      close_all(nodes);
    }());
  }
}

// Strangers' messages waiting for signature checks, counted across their RPCs: an RPC that fits
// the share is delivered whole, one past it is dropped, counted and reported with the figures; a
// peer the owner works with is not held to it.
TEST(Gossipsub, StrangersMessagesWaitingForChecksAreBounded) {
  struct Case {
    const char* what;
    bool wanted;
    std::size_t messages;  // in one RPC, with the share at 8
    bool delivered;
  };
  const Case cases[] = {
      {"a stranger at the share", false, 8, true},
      {"a stranger one past it", false, 9, false},
      {"a wanted peer past it", true, 9, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    asio::io_context io;
    run(io, [&]() -> asio::awaitable<void> {
      auto cfg = fast_config();
      cfg.signature_threads = 2;
      cfg.max_strangers_verify_messages = 8;
      std::vector<gossipsub::DropReport> reports;
      cfg.drop_report_interval = std::chrono::seconds(0);
      cfg.on_drops = [&](const gossipsub::DropReport& r) { reports.push_back(r); };
      auto nodes = co_await make_nodes(io, 1, cfg);
      auto& a = *nodes[0];
      auto raw = Swarm::create(io.get_executor(), Identity::generate());
      if (c.wanted) a.swarm->set_wanted_peers({raw->local_peer_id()});
      auto st = co_await meshsub_stream_to(a, *raw);
      if (!st) co_return;
      EXPECT_TRUE(co_await write_length_prefixed(*st.value(), base::as_bytes(rpc_of(*raw, "t", 0, c.messages, true))));
      EXPECT_TRUE(co_await wait_until([&] {
        return a.got.size() == c.messages || a.gossip->counters().dropped_rpcs == 1;
      }));
      EXPECT_EQ(a.got.size(), c.delivered ? c.messages : 0u);
      EXPECT_EQ(a.gossip->counters().dropped_rpcs, c.delivered ? 0u : 1u);
      // Handled or dropped, the RPC holds no part of the share afterwards.
      EXPECT_TRUE(co_await write_length_prefixed(*st.value(), base::as_bytes(rpc_of(*raw, "t", 100, 8, true))));
      const std::size_t expect = (c.delivered ? c.messages : 0u) + 8;
      EXPECT_TRUE(co_await wait_until([&] { return a.got.size() == expect; }));
      EXPECT_EQ(a.got.size(), expect);
      if (!c.delivered) {
        EXPECT_EQ(reports.size(), 1u);
        if (!reports.empty()) {
          EXPECT_EQ(reports[0].bound, "strangers' messages waiting for signature checks");
          EXPECT_EQ(reports[0].figures, "0 of 8 waiting; this RPC 9");
        }
      }
      raw->close();
      close_all(nodes);
    }());
  }
}

}  // namespace
}  // namespace p2p
