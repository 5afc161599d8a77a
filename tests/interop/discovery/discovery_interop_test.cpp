// Kademlia and AutoNAT v1 against js-libp2p 2.x (@libp2p/kad-dht, @libp2p/autonat): a js node finds
// one of our peers through our DHT, our lookup finds a js peer through a js DHT (which takes us into
// its routing table as a server), and a js AutoNAT server answers our probe in the wire format.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <filesystem>
#include <future>
#include <thread>

#include "libs/p2p/discovery/autonat.h"
#include "libs/p2p/discovery/kad.h"
#include "libs/p2p/discovery/test_nodes.h"
#include "tests/interop/js_process.h"
#include "tests/interop/loop_thread.h"

namespace {

using namespace p2p;
using namespace std::chrono_literals;

const std::string kDir = DISCOVERY_INTEROP_DIR;

bool js_installed() { return std::filesystem::exists(kDir + "/../node_modules/@libp2p/kad-dht"); }

using Loop = interop::LoopThread;

struct Ours {
  std::shared_ptr<Swarm> swarm;
  std::shared_ptr<kad::Kademlia> kad;
  std::shared_ptr<autonat::Autonat> autonat;
  Multiaddr addr;  // with /p2p/<id>
};

// A node as the network builds it: server-mode DHT fed with connection and identify addresses.
Ours make_ours(Loop& loop) {
  return loop.on_loop([&]() -> asio::awaitable<Ours> {
    Ours o;
    o.swarm = Swarm::create(loop.io().get_executor(), Identity::generate());
    kad::Config kc;
    kc.bootstrap_interval = 0ms;
    o.kad = kad::Kademlia::create(o.swarm, kc);
    autonat::Config ac;
    ac.only_global_ips = false;
    ac.boot_delay = std::chrono::hours(1);
    o.autonat = autonat::Autonat::create(o.swarm, ac);
    discovery_testing::feed_routing_table(o.swarm, o.kad);
    auto bound = co_await o.swarm->listen(Multiaddr::parse("/ip4/127.0.0.1/tcp/0").value());
    o.addr = bound.value().with(MultiaddrComponent{proto_code::kP2p, o.swarm->local_peer_id().bytes()});
    co_return o;
  });
}

void stop(Loop& loop, Ours& o) {
  loop.sync([&] {
    o.kad->stop();
    o.autonat->stop();
    o.swarm->close();
    return true;
  });
}

struct JsNode {
  interop::JsPeer peer{kDir + "/js_kad_peer.mjs"};
  std::string id;
  std::string addr;  // with /p2p/<id>
  JsNode() {
    auto l = peer.wait_for("listening");
    if (!l) throw std::runtime_error("js peer did not start");
    id = (*l)["peer"];
    addr = std::string((*l)["addrs"][0]);
    if (addr.find("/p2p/") == std::string::npos) addr += "/p2p/" + id;
  }
};

TEST(DiscoveryInterop, JsFindsOurPeerThroughOurDht) {
  if (!js_installed()) GTEST_SKIP() << "npm packages not installed in tests/interop";
  Loop loop;
  Ours a = make_ours(loop), b = make_ours(loop);
  loop.sync([&] {
    a.kad->add_address(b.swarm->local_peer_id(), b.addr);
    return true;
  });
  JsNode js;
  js.peer.send({{"cmd", "dial"}, {"addr", a.addr.to_string()}});
  ASSERT_TRUE(js.peer.wait_for("dialed"));
  // The js node asks ours, the only DHT server it knows, for b: our FIND_NODE answer names it.
  nlohmann::json found;
  for (int attempt = 0; attempt < 20 && found.is_null(); ++attempt) {
    js.peer.send({{"cmd", "find_peer"}, {"peer", b.swarm->local_peer_id().to_base58()}});
    auto r = js.peer.wait_for("found", 5s);
    if (r) found = *r;
  }
  ASSERT_FALSE(found.is_null()) << "js did not find our peer through our DHT";
  EXPECT_EQ(found["peer"], b.swarm->local_peer_id().to_base58());
  const auto want = b.addr.without_peer_id().to_string();
  bool has_addr = false;
  for (const auto& x : found["addrs"]) has_addr = has_addr || std::string(x).rfind(want, 0) == 0;
  EXPECT_TRUE(has_addr) << found.dump();
  stop(loop, a);
  stop(loop, b);
}

TEST(DiscoveryInterop, OurLookupFindsAJsPeerThroughAJsDht) {
  if (!js_installed()) GTEST_SKIP() << "npm packages not installed in tests/interop";
  Loop loop;
  JsNode j1, j2;
  j2.peer.send({{"cmd", "dial"}, {"addr", j1.addr}});
  ASSERT_TRUE(j2.peer.wait_for("dialed"));
  Ours a = make_ours(loop);
  auto j1_id = PeerId::parse(j1.id).value(), j2_id = PeerId::parse(j2.id).value();
  loop.sync([&] {
    a.kad->add_address(j1_id, Multiaddr::parse(j1.addr).value());
    return true;
  });
  // j1 learns j2 a moment after their connection (identify first); ask until its answer names j2.
  bool found = false;
  for (int attempt = 0; attempt < 40 && !found; ++attempt) {
    auto r = loop.on_loop([&] { return a.kad->find_node(j2_id); });
    found = !r.closest.empty() && r.closest.front().peer == j2_id;
    if (!found) std::this_thread::sleep_for(250ms);
  }
  EXPECT_TRUE(found) << "our lookup did not reach the js peer";
  EXPECT_TRUE(loop.sync([&] { return a.swarm->is_connected(j2_id); })) << "the lookup dials what it finds";
  // The js DHT took us in as a server: its table holds j2 and us.
  int size = 0;
  for (int attempt = 0; attempt < 40 && size < 2; ++attempt) {
    j1.peer.send({{"cmd", "table"}});
    auto t = j1.peer.wait_for("table", 5s);
    if (t) size = (*t)["size"];
    if (size < 2) std::this_thread::sleep_for(100ms);
  }
  EXPECT_GE(size, 2);
  stop(loop, a);
}

// js-libp2p's AutoNAT server never dials private addresses, so on loopback the exchange ends in
// its refusal; what this shows is that our request and its answer are understood both ways.
TEST(DiscoveryInterop, JsAutonatServerAnswersOurProbe) {
  if (!js_installed()) GTEST_SKIP() << "npm packages not installed in tests/interop";
  Loop loop;
  JsNode js;
  Ours a = make_ours(loop);
  auto js_id = PeerId::parse(js.id).value();
  auto dialed = loop.on_loop([&] { return a.swarm->dial(Multiaddr::parse(js.addr).value()); });
  ASSERT_TRUE(dialed) << dialed.error();
  auto v = loop.on_loop([&] { return a.autonat->probe(js_id); });
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error(), "server refused: no dialable addresses");
  stop(loop, a);
}

}  // namespace
