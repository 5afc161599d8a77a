// Our swarm against real js-libp2p 2.x peers: TCP + Noise + Yamux and QUIC (@chainsafe/libp2p-quic)
// in both dial directions, identify seen from both sides, ping, gossip; and an agent node's
// heartbeat exchanged with a js peer.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <future>
#include <thread>

#include "libs/p2p/gossipsub.h"
#include "libs/p2p/message_id.h"
#include "libs/p2p/proto/rpc.pb.h"
#include "libs/p2p/quic/transport.h"
#include "libs/p2p/swarm.h"
#include "libs/base/hex.h"
#include "src/network/topics/topics.h"
#include "src/node/agent_node.h"
#include "tests/interop/js_process.h"

namespace {

using namespace p2p;

bool js_installed() { return std::filesystem::exists(std::string(INTEROP_DIR) + "/node_modules/libp2p"); }

// Runs our swarm on its own thread; the test thread drives the js peer and posts work to ours.
struct OurNode {
  asio::io_context io;
  std::shared_ptr<Swarm> swarm;
  std::shared_ptr<gossipsub::Gossipsub> gossip;
  std::mutex got_mutex;
  std::vector<std::string> got;  // payloads delivered by gossip
  std::thread thread;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  OurNode() {
    SwarmConfig cfg;
    cfg.protocol_version = "/tallowmar/1.0.0";
    swarm = Swarm::create(io.get_executor(), Identity::generate(), cfg);
    quic::QuicTransport::attach(swarm);
    // The committee's settings, scoring included; only the heartbeat is quicker, to keep the test short.
    gossipsub::Config g = committee_gossip_config({"g", "mix", "t"});
    g.heartbeat_interval = std::chrono::milliseconds(200);
    g.heartbeat_initial_delay = std::chrono::milliseconds(50);
    gossip = gossipsub::Gossipsub::create(swarm, g);
    gossip->on_message([this](const gossipsub::Message& m) {
      std::lock_guard l(got_mutex);
      got.emplace_back(m.data.begin(), m.data.end());
    });
    thread = std::thread([this] { io.run(); });
  }
  ~OurNode() {
    asio::post(io, [this] {
      gossip->stop();
      swarm->close();
    });
    work.reset();
    io.stop();
    thread.join();
  }
  template <class F>
  auto on_loop(F f) {
    using T = typename decltype(f())::value_type;
    std::promise<T> p;
    auto fut = p.get_future();
    asio::co_spawn(io, [&p, f]() -> asio::awaitable<void> { p.set_value(co_await f()); }, asio::detached);
    return fut.get();
  }
  template <class F>
  auto sync(F f) {
    std::promise<decltype(f())> p;
    auto fut = p.get_future();
    asio::post(io, [&] { p.set_value(f()); });
    return fut.get();
  }
  bool received(const std::string& payload) {
    for (int i = 0; i < 3000; ++i) {
      {
        std::lock_guard l(got_mutex);
        if (std::find(got.begin(), got.end(), payload) != got.end()) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  bool wait_mesh_peer(const std::string& topic, const PeerId& peer) {
    for (int i = 0; i < 3000; ++i) {
      auto peers = sync([&] { return gossip->mesh_peers(topic); });
      if (std::find(peers.begin(), peers.end(), peer) != peers.end()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  bool wait_topic_peer(const std::string& topic, const PeerId& peer) {
    for (int i = 0; i < 3000; ++i) {
      auto peers = sync([&] { return gossip->topic_peers(topic); });
      if (std::find(peers.begin(), peers.end(), peer) != peers.end()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  bool wait_identified(const PeerId& peer) {
    for (int i = 0; i < 3000; ++i) {
      if (sync([&] { return swarm->peer_info(peer).has_value(); })) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

void check_js_identified_us(interop::JsPeer& js, OurNode& ours, const Multiaddr& our_addr) {
  auto id = js.wait_for("identify");
  ASSERT_TRUE(id) << "js never identified us";
  EXPECT_EQ((*id)["peer"], ours.swarm->local_peer_id().to_base58());
  EXPECT_EQ((*id)["protocolVersion"], "/tallowmar/1.0.0");
  auto protocols = (*id)["protocols"].get<std::vector<std::string>>();
  EXPECT_NE(std::find(protocols.begin(), protocols.end(), "/ipfs/ping/1.0.0"), protocols.end());
  auto addrs = (*id)["listenAddrs"].get<std::vector<std::string>>();
  EXPECT_NE(std::find(addrs.begin(), addrs.end(), our_addr.to_string()), addrs.end());
}

void check_we_identified_js(OurNode& ours, const PeerId& js_peer, const std::string& js_addr) {
  ASSERT_TRUE(ours.wait_identified(js_peer));
  auto info = ours.sync([&] { return ours.swarm->peer_info(js_peer); }).value();
  EXPECT_NE(std::find(info.protocols.begin(), info.protocols.end(), "/ipfs/id/1.0.0"), info.protocols.end());
  bool found = false;
  for (const auto& a : info.listen_addrs) found |= js_addr.starts_with(a.to_string());
  EXPECT_TRUE(found) << "js listen address " << js_addr << " missing from identify";
}

TEST(JsInterop, WeDialJsIdentifyAndPing) {
  if (!js_installed()) GTEST_SKIP() << "tests/interop/node_modules missing: run scripts/deps.sh";
  OurNode ours;
  auto our_addr = ours.on_loop([&] { return ours.swarm->listen(Multiaddr::parse("/ip4/127.0.0.1/tcp/0").value()); });
  ASSERT_TRUE(our_addr);
  interop::JsPeer js(std::string(INTEROP_DIR) + "/js_peer.mjs");
  auto hello = js.wait_for("listening");
  ASSERT_TRUE(hello);
  std::string js_addr = (*hello)["addrs"][0];
  auto js_peer = PeerId::parse((*hello)["peer"].get<std::string>()).value();

  auto dialed = ours.on_loop([&] { return ours.swarm->dial(Multiaddr::parse(js_addr).value()); });
  ASSERT_TRUE(dialed) << dialed.error();
  EXPECT_EQ(dialed.value(), js_peer);
  check_we_identified_js(ours, js_peer, js_addr);
  check_js_identified_us(js, ours, our_addr.value());

  auto rtt = ours.on_loop([&] { return ours.swarm->ping(js_peer); });
  EXPECT_TRUE(rtt) << rtt.error();
  js.send({{"cmd", "ping"}, {"addr", our_addr->to_string() + "/p2p/" + ours.swarm->local_peer_id().to_base58()}});
  auto pong = js.wait_for("ping");
  ASSERT_TRUE(pong) << (js.seen.empty() ? "" : js.seen.back().dump());
  EXPECT_GE((*pong)["rtt"].get<double>(), 0);
}

TEST(JsInterop, JsDialsUs) {
  if (!js_installed()) GTEST_SKIP() << "tests/interop/node_modules missing: run scripts/deps.sh";
  OurNode ours;
  auto our_addr = ours.on_loop([&] { return ours.swarm->listen(Multiaddr::parse("/ip4/127.0.0.1/tcp/0").value()); });
  ASSERT_TRUE(our_addr);
  interop::JsPeer js(std::string(INTEROP_DIR) + "/js_peer.mjs");
  auto hello = js.wait_for("listening");
  ASSERT_TRUE(hello);
  std::string js_addr = (*hello)["addrs"][0];
  auto js_peer = PeerId::parse((*hello)["peer"].get<std::string>()).value();
  auto full = our_addr->to_string() + "/p2p/" + ours.swarm->local_peer_id().to_base58();
  js.send({{"cmd", "dial"}, {"addr", full}});
  auto dialed = js.wait_for("dialed");
  ASSERT_TRUE(dialed) << (js.seen.empty() ? "" : js.seen.back().dump());
  EXPECT_EQ((*dialed)["peer"], ours.swarm->local_peer_id().to_base58());
  check_js_identified_us(js, ours, our_addr.value());
  check_we_identified_js(ours, js_peer, js_addr);
  js.send({{"cmd", "ping"}, {"addr", full}});
  EXPECT_TRUE(js.wait_for("ping"));
  auto rtt = ours.on_loop([&] { return ours.swarm->ping(js_peer); });
  EXPECT_TRUE(rtt) << rtt.error();
}

struct JsNode {
  interop::JsPeer proc;
  std::string addr;
  PeerId peer = Identity::generate().peer_id();
  // `listen` empty: the script's default (TCP on loopback).
  explicit JsNode(const std::string& listen = "")
      : proc(std::string(INTEROP_DIR) + "/js_peer.mjs",
             listen.empty() ? std::vector<std::string>{} : std::vector<std::string>{"env", "LISTEN=" + listen}) {
    auto hello = proc.wait_for("listening");
    if (!hello) throw std::runtime_error("js peer did not start");
    addr = (*hello)["addrs"][0];
    peer = PeerId::parse((*hello)["peer"].get<std::string>()).value();
  }
  void subscribe(const std::string& topic) {
    proc.send({{"cmd", "subscribe"}, {"topic", topic}});
    proc.wait_for("subscribed");
  }
  bool wait_topic_peer(const std::string& topic, const PeerId& who) { return wait_listed("topic_peers", topic, who); }
  bool wait_mesh_peer(const std::string& topic, const PeerId& who) { return wait_listed("mesh_peers", topic, who); }
  // Asks js for a peer list ("topic_peers" or "mesh_peers") until it names `who`.
  bool wait_listed(const std::string& what, const std::string& topic, const PeerId& who) {
    for (int i = 0; i < 300; ++i) {
      proc.send({{"cmd", what}, {"topic", topic}});
      auto r = proc.wait_for(what);
      if (r) {
        auto v = (*r)["peers"].get<std::vector<std::string>>();
        if (std::find(v.begin(), v.end(), who.to_base58()) != v.end()) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // Waits for a delivered message with this payload; other messages are kept for later calls.
  std::optional<nlohmann::json> wait_message(const std::string& data) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::vector<nlohmann::json> others;
    std::optional<nlohmann::json> found;
    while (std::chrono::steady_clock::now() < end) {
      auto m = proc.wait_for("message", std::chrono::seconds(5));
      if (!m) continue;
      if ((*m)["data"] == data) {
        found = m;
        break;
      }
      others.push_back(*m);
    }
    proc.seen.insert(proc.seen.end(), others.begin(), others.end());
    return found;
  }
};

TEST(JsInterop, GossipBothWaysWithTheCommitteeMessageId) {
  if (!js_installed()) GTEST_SKIP() << "tests/interop/node_modules missing: run scripts/deps.sh";
  OurNode ours;
  JsNode js;
  ours.sync([&] {
    ours.gossip->subscribe("g");
    return 0;
  });
  js.subscribe("g");
  auto dialed = ours.on_loop([&] { return ours.swarm->dial(Multiaddr::parse(js.addr).value()); });
  ASSERT_TRUE(dialed) << dialed.error();
  ASSERT_TRUE(ours.wait_topic_peer("g", js.peer));
  ASSERT_TRUE(js.wait_topic_peer("g", ours.swarm->local_peer_id()));

  auto sent = ours.sync([&] { return ours.gossip->publish("g", base::as_bytes(std::string("from-cpp"))); });
  ASSERT_TRUE(sent) << sent.error();
  auto m = js.wait_message("from-cpp");
  ASSERT_TRUE(m) << "js did not deliver our message";
  EXPECT_EQ((*m)["from"], ours.swarm->local_peer_id().to_base58());

  js.proc.send({{"cmd", "publish"}, {"topic", "g"}, {"data", "from-js"}});
  EXPECT_TRUE(ours.received("from-js"));
}

constexpr const char* kJsQuicListen = "/ip4/127.0.0.1/udp/0/quic-v1";

TEST(JsInterop, QuicDialsBothWaysIdentifyAndPing) {
  if (!js_installed()) GTEST_SKIP() << "tests/interop/node_modules missing: run scripts/deps.sh";
  OurNode ours;
  auto our_addr = ours.on_loop([&] { return ours.swarm->listen(Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1").value()); });
  ASSERT_TRUE(our_addr) << our_addr.error();
  auto full = our_addr->to_string() + "/p2p/" + ours.swarm->local_peer_id().to_base58();

  // We dial a js peer over QUIC.
  JsNode first(kJsQuicListen);
  ASSERT_NE(first.addr.find("/quic-v1"), std::string::npos) << first.addr;
  auto dialed = ours.on_loop([&] { return ours.swarm->dial(Multiaddr::parse(first.addr).value()); });
  ASSERT_TRUE(dialed) << dialed.error();
  EXPECT_EQ(dialed.value(), first.peer);
  check_we_identified_js(ours, first.peer, first.addr);
  check_js_identified_us(first.proc, ours, our_addr.value());
  auto rtt = ours.on_loop([&] { return ours.swarm->ping(first.peer); });
  EXPECT_TRUE(rtt) << rtt.error();
  first.proc.send({{"cmd", "ping"}, {"addr", full}});
  EXPECT_TRUE(first.proc.wait_for("ping")) << (first.proc.seen.empty() ? "" : first.proc.seen.back().dump());

  // Another js peer dials us over QUIC.
  JsNode second(kJsQuicListen);
  second.proc.send({{"cmd", "dial"}, {"addr", full}});
  auto in = second.proc.wait_for("dialed");
  ASSERT_TRUE(in) << (second.proc.seen.empty() ? "" : second.proc.seen.back().dump());
  EXPECT_EQ((*in)["peer"], ours.swarm->local_peer_id().to_base58());
  check_js_identified_us(second.proc, ours, our_addr.value());
  check_we_identified_js(ours, second.peer, second.addr);
  rtt = ours.on_loop([&] { return ours.swarm->ping(second.peer); });
  EXPECT_TRUE(rtt) << rtt.error();
  second.proc.send({{"cmd", "ping"}, {"addr", full}});
  EXPECT_TRUE(second.proc.wait_for("ping"));
  auto conns = ours.sync([&] { return ours.swarm->connections_to(second.peer); });
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_NE(conns[0].remote_addr.to_string().find("/quic-v1"), std::string::npos);
}

TEST(JsInterop, QuicGossipBothWaysWithTheCommitteeMessageId) {
  if (!js_installed()) GTEST_SKIP() << "tests/interop/node_modules missing: run scripts/deps.sh";
  OurNode ours;
  JsNode js(kJsQuicListen);
  ours.sync([&] {
    ours.gossip->subscribe("g");
    return 0;
  });
  js.subscribe("g");
  auto dialed = ours.on_loop([&] { return ours.swarm->dial(Multiaddr::parse(js.addr).value()); });
  ASSERT_TRUE(dialed) << dialed.error();
  ASSERT_TRUE(ours.wait_topic_peer("g", js.peer));
  ASSERT_TRUE(js.wait_topic_peer("g", ours.swarm->local_peer_id()));
  auto sent = ours.sync([&] { return ours.gossip->publish("g", base::as_bytes(std::string("quic-from-cpp"))); });
  ASSERT_TRUE(sent) << sent.error();
  auto m = js.wait_message("quic-from-cpp");
  ASSERT_TRUE(m) << "js did not deliver our message";
  EXPECT_EQ((*m)["from"], ours.swarm->local_peer_id().to_base58());
  js.proc.send({{"cmd", "publish"}, {"topic", "g"}, {"data", "quic-from-js"}});
  EXPECT_TRUE(ours.received("quic-from-js"));
}

TEST(JsInterop, MixedMeshRelaysInEveryDirection) {
  if (!js_installed()) GTEST_SKIP() << "tests/interop/node_modules missing: run scripts/deps.sh";
  OurNode a, b;
  JsNode js;
  for (auto* n : {&a, &b})
    n->sync([&] {
      n->gossip->subscribe("mix");
      return 0;
    });
  js.subscribe("mix");
  // a — js — b: our two nodes reach each other only through the js node.
  for (auto* n : {&a, &b}) {
    auto d = n->on_loop([&] { return n->swarm->dial(Multiaddr::parse(js.addr).value()); });
    ASSERT_TRUE(d) << d.error();
    ASSERT_TRUE(n->wait_topic_peer("mix", js.peer));
    ASSERT_TRUE(js.wait_topic_peer("mix", n->swarm->local_peer_id()));
  }
  // js relays only to its mesh and we only to ours, so the mesh must join each of ours and js both
  // ways first (on a loaded machine js may take its GRAFT only at a later heartbeat).
  for (auto* n : {&a, &b}) {
    ASSERT_TRUE(n->wait_mesh_peer("mix", js.peer));
    ASSERT_TRUE(js.wait_mesh_peer("mix", n->swarm->local_peer_id()));
  }
  auto pa = a.sync([&] { return a.gossip->publish("mix", base::as_bytes(std::string("a1"))); });
  ASSERT_TRUE(pa) << pa.error();
  EXPECT_TRUE(js.wait_message("a1"));
  EXPECT_TRUE(b.received("a1")) << "js did not relay a's message to b";
  auto pb = b.sync([&] { return b.gossip->publish("mix", base::as_bytes(std::string("b1"))); });
  ASSERT_TRUE(pb) << pb.error();
  EXPECT_TRUE(a.received("b1")) << "js did not relay b's message to a";
  js.proc.send({{"cmd", "publish"}, {"topic", "mix"}, {"data", "j1"}});
  EXPECT_TRUE(a.received("j1"));
  EXPECT_TRUE(b.received("j1"));
}

// We speak raw RPCs to a js peer: a forged signature is dropped there too, a genuine one delivered.
TEST(JsInterop, JsDropsAForgedSignature) {
  if (!js_installed()) GTEST_SKIP() << "tests/interop/node_modules missing: run scripts/deps.sh";
  OurNode ours;
  JsNode js;
  ours.sync([&] {
    ours.gossip->subscribe("t");
    return 0;
  });
  js.subscribe("t");
  auto dialed = ours.on_loop([&] { return ours.swarm->dial(Multiaddr::parse(js.addr).value()); });
  ASSERT_TRUE(dialed) << dialed.error();
  // Our gossip's own stream is up before the raw one opens: js keeps one inbound stream a peer, the
  // latest, and a gossip stream opened after the raw one would replace it before its RPC was read.
  ASSERT_TRUE(js.wait_topic_peer("t", ours.swarm->local_peer_id()));
  auto make = [&](std::string body, bool forge, char seq) {
    pb::Message m;
    const auto& from = ours.swarm->local_peer_id().bytes();
    m.set_from(from.data(), from.size());
    m.set_data(body);
    m.set_seqno(std::string(8, seq));
    m.set_topic("t");
    std::string in = "libp2p-pubsub:" + m.SerializeAsString();
    auto sig = ours.swarm->identity().sign(base::as_bytes(in));
    if (forge) sig[10] ^= 1;
    m.set_signature(sig.data(), sig.size());
    return m;
  };
  pb::RPC rpc;
  *rpc.add_publish() = make("forged", true, 1);
  *rpc.add_publish() = make("genuine", false, 2);
  auto bytes = rpc.SerializeAsString();
  auto ok = ours.on_loop([&]() -> asio::awaitable<base::Result<void>> {
    std::vector<std::string> protos{"/meshsub/1.1.0"};
    auto st = co_await ours.swarm->open_stream(js.peer, protos);
    if (!st) co_return std::move(st).take_error();
    co_return co_await write_length_prefixed(*st.value(), base::as_bytes(bytes));
  });
  ASSERT_TRUE(ok) << ok.error();
  auto m = js.wait_message("genuine");
  ASSERT_TRUE(m);
  for (const auto& e : js.proc.seen) EXPECT_NE(e.value("data", ""), "forged");
}

std::int64_t unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One agent node as the agent runs it: its network task, and its event pump handing every network
// event to the node (and so gossip to the protocol handler), all on one thread of its own. The
// heartbeats the handler accepts are collected the way the health tick takes them.
struct OurAgent {
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::unique_ptr<tallowmar::node::AgentNode> node;
  PeerId id = Identity::generate().peer_id();
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> heartbeats;  // accepted by the handler: peer, version
  std::thread thread;

  explicit OurAgent(const std::string& bootstrap) {
    namespace net = tallowmar::network::p2p;
    auto config = tallowmar::node::AgentConfig::defaults();
    config.network.listen_addresses = {"/ip4/127.0.0.1/tcp/0"};
    config.network.bootstrap_peers = {bootstrap};
    tallowmar::node::NodeServices services;
    services.network_tuning.mdns_enabled = false;
    services.network_tuning.upnp_enabled = false;
    auto created = tallowmar::node::AgentNode::create(io.get_executor(), std::move(config), std::nullopt,
                                                      std::move(services));
    if (!created) throw std::runtime_error(created.error());
    node = std::move(created).value();
    id = node->local_peer_id();
    asio::co_spawn(
        io,
        [this]() -> asio::awaitable<void> {
          auto started = co_await node->start();
          if (!started) {
            ADD_FAILURE() << started.error();
            co_return;
          }
          auto network = node->take_network();
          if (!network) {
            ADD_FAILURE() << network.error();
            co_return;
          }
          asio::co_spawn(io, net::P2PNetwork::run(std::move(network).value()), asio::detached);
          while (auto e = co_await node->recv_event()) {
            node->handle_network_event(std::move(*e));
            auto got = node->protocol().take_received_heartbeats();
            std::lock_guard l(mutex);
            heartbeats.insert(heartbeats.end(), got.begin(), got.end());
          }
        },
        asio::detached);
    thread = std::thread([this] { io.run(); });
  }
  ~OurAgent() {
    work.reset();
    io.stop();
    thread.join();
  }
  void beat() {
    asio::post(io, [this] { node->send_heartbeat_data(); });
  }
  std::vector<std::pair<std::string, std::string>> accepted() {
    std::lock_guard l(mutex);
    return heartbeats;
  }
};

// The agents' heartbeat across implementations, both ways. The js peer decodes ours field by field
// with a decoder written by hand from the wire format. The js peer encodes its own by hand; our node
// must take the fresh ones and refuse the ones an agent must not count: stale, not newer than the
// last, claiming another peer's id, cut short.
TEST(JsInterop, HeartbeatBothWaysDecodedByHandOnTheJsSide) {
  if (!js_installed()) GTEST_SKIP() << "tests/interop/node_modules missing: run scripts/deps.sh";
  JsNode js;
  const std::string topic(tallowmar::network::topics::kHeartbeatTopic);
  js.subscribe(topic);
  OurAgent ours(js.addr);
  ASSERT_TRUE(js.wait_topic_peer(topic, ours.id));

  const std::int64_t first_beat = unix_ms();
  std::optional<nlohmann::json> hb;
  for (int i = 0; i < 20 && !hb; ++i) {
    ours.beat();
    hb = js.proc.wait_for("heartbeat", std::chrono::seconds(1));
  }
  const std::int64_t received = unix_ms();
  ASSERT_TRUE(hb) << "js never decoded a heartbeat from us";
  const std::string ours_text = ours.id.to_base58();
  EXPECT_EQ((*hb)["from"], ours_text);
  EXPECT_EQ((*hb)["peer_id"], ours_text);
  EXPECT_EQ((*hb)["version"], "2.4.4");
  EXPECT_EQ((*hb)["active_sessions"], 0);
  // 28 bytes plus the two strings, all of them consumed by the hand-written decoder.
  EXPECT_EQ((*hb)["decoded_bytes"], (*hb)["total_bytes"]);
  EXPECT_EQ((*hb)["total_bytes"].get<std::size_t>(), 28u + ours_text.size() + 5u);
  const auto stamp = std::stoll((*hb)["timestamp"].get<std::string>());
  EXPECT_GE(stamp, first_beat) << "timestamp is not the sender's clock in ms";
  EXPECT_LE(stamp, received) << "timestamp is not the sender's clock in ms";

  // Sent in this order; the version names each one so the handler's record shows which got through.
  const std::int64_t now = unix_ms();
  const std::string other = Identity::generate().peer_id().to_base58();
  struct Case {
    std::string version;
    std::int64_t timestamp;
    nlohmann::json extra;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"stale", now - 31'000, nlohmann::json::object(), true},         // a clock 31 s behind: a warning, still counted
      {"fresh", now, nlohmann::json::object(), true},                  // the first good one
      {"same-time", now, nlohmann::json::object(), false},             // not newer than the last accepted
      {"older", now - 1, nlohmann::json::object(), false},             // older than the last accepted
      {"spoofed", now + 1, {{"peer_id", other}}, false},               // names a peer other than its author
      {"cut-short", now + 2, {{"truncate", 1}}, false},                // ends inside the version text
      {"trailing-bytes", now + 3, {{"trailing_hex", "00ff00ff"}}, true},  // bytes after the fields are ignored
      {"final", now + 4, nlohmann::json::object(), true},              // marks the end of the run
  };
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    nlohmann::json cmd = c.extra;
    cmd["cmd"] = "publish_heartbeat";
    cmd["version"] = c.version;
    cmd["timestamp"] = c.timestamp;
    js.proc.send(cmd);
    auto published = js.proc.wait_for("published", std::chrono::seconds(10));
    ASSERT_TRUE(published) << c.version;
    ASSERT_GE((*published)["recipients"].get<int>(), 1) << c.version;
    if (c.accepted) expected.push_back(c.version);
  }
  // The last one is accepted; once it is in, everything sent before it has been handled.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::vector<std::string> got;
  while (std::chrono::steady_clock::now() < deadline) {
    got.clear();
    for (const auto& [peer, version] : ours.accepted()) {
      EXPECT_EQ(peer, js.peer.to_base58());
      got.push_back(version);
    }
    if (!got.empty() && got.back() == "final") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(got, expected);
}

}  // namespace
