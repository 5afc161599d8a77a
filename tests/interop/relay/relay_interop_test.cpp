// Circuit relay v2 against js-libp2p 2.x: js peers reach our node through our relay and reserve on
// it; our nodes reserve on a js relay (its voucher checked by ours) and dial js nodes through it.
// Also the cross-checks of the key file and multiaddr binary forms against js-libp2p's own code.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "libs/base/hex.h"
#include "libs/p2p/relay/relay.h"
#include "tests/interop/js_process.h"
#include "tests/interop/loop_thread.h"

namespace {

using namespace p2p;
using namespace std::chrono_literals;

// The js scripts are looked up in this directory, and their npm packages in `node_modules` one
// level above it.
const std::string kDir = RELAY_INTEROP_DIR;

// Looks for one package directory only, without starting node; each test here skips itself when it
// is absent.
bool js_installed() {
  return std::filesystem::exists(kDir + "/../node_modules/@libp2p/circuit-relay-v2");
}

using Loop = interop::LoopThread;

// `server` stays null on a node made without the relay role, so only the relay's `Ours` may be
// asked for its reservation count.
struct Ours {
  std::shared_ptr<Swarm> swarm;
  std::shared_ptr<relay::Client> client;
  std::shared_ptr<relay::Server> server;
  Multiaddr addr;  // with /p2p/<id>
};

// Builds a node in two blocking steps on the loop thread: first the swarm with its relay parts,
// then the listen. Both finish before the return, so `addr` is ready to be handed to other peers.
Ours make_ours(Loop& loop, bool relay_server) {
  Ours n;
  loop.sync([&] {
    SwarmConfig cfg;
    cfg.protocol_version = "/tallowmar/1.0.0";
    n.swarm = Swarm::create(loop.io().get_executor(), Identity::generate(), cfg);
    n.client = relay::Client::create(n.swarm);
    if (relay_server) n.server = relay::Server::create(n.swarm);
    // The value itself is unused: `sync` passes what the lambda returns to `set_value`, so the
    // lambda must return something.
    return 0;
  });
  // The coroutine gets its own shared pointer to the swarm, so it does not depend on `n` for the
  // swarm's lifetime.
  auto swarm = n.swarm;
  auto bound = loop.on_loop([swarm]() -> asio::awaitable<base::Result<Multiaddr>> {
    // Port 0 leaves the choice of port to the system, so peers must be given the address that
    // `listen` returned and not this text.
    auto any = Multiaddr::parse("/ip4/127.0.0.1/tcp/0").value();
    co_return co_await swarm->listen(any);
  });
  EXPECT_TRUE(bound);
  // Circuit addresses name the relay by peer id, so the id is appended here once and `addr` can
  // serve directly as their prefix.
  n.addr = bound.value().with(MultiaddrComponent{proto_code::kP2p, n.swarm->local_peer_id().bytes()});
  return n;
}

// Closes the swarms on the loop thread and blocks until that is done, so it must be called while
// the `Loop` still runs. The js peers are not touched; their own destructors stop them.
void close_all(Loop& loop, std::initializer_list<Ours*> nodes) {
  loop.sync([&] {
    for (auto* n : nodes) n->swarm->close();
    return 0;
  });
}

// A js peer with the given environment for its start only.
std::unique_ptr<interop::JsPeer> start_js(const std::vector<std::pair<std::string, std::string>>& env) {
  // The child copies the environment when `JsPeer` forks, so the variables must be set before the
  // constructor runs.
  for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
  auto peer = std::make_unique<interop::JsPeer>(kDir + "/js_relay_peer.mjs");
  // By now the fork has happened and the child keeps its copy. Without this step a later
  // `start_js({})` would inherit, say, `LISTEN_RELAY` from an earlier peer.
  for (const auto& [k, v] : env) unsetenv(k.c_str());
  return peer;
}

std::string circuit(const std::string& relay_addr, const std::string& target) {
  return relay_addr + "/p2p-circuit/p2p/" + target;
}

// Blocks the test thread until the dial ends. A text that does not parse comes back as an error in
// the same result type, before any work reaches the loop.
base::Result<PeerId> dial(Loop& loop, const Ours& n, const std::string& text) {
  auto swarm = n.swarm;
  auto addr = Multiaddr::parse(text);
  if (!addr) return std::move(addr).take_error();
  auto target = addr.value();
  return loop.on_loop([swarm, target]() -> asio::awaitable<base::Result<PeerId>> { co_return co_await swarm->dial(target); });
}

// Polls up to 500 times with 20 ms pauses, about 10 s in all, since the js process reports its
// dial independently of when our swarm lists the connection. An unparsable peer id gives false at
// once.
bool relayed_to(Loop& loop, const Ours& n, const std::string& peer_text) {
  auto peer = PeerId::parse(peer_text);
  if (!peer) return false;
  for (int i = 0; i < 500; ++i) {
    // The connection list is read on the loop thread, where the swarm does its work; the reference
    // captures hold because `sync` blocks.
    bool found = loop.sync([&] {
      for (const auto& c : n.swarm->connections_to(peer.value()))
        if (c.relayed) return true;
      return false;
    });
    if (found) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Covers both roles behind our relay: first `a` reserves and a js node dials it, then a js node
// reserves and `b` dials that. Each direction ends with a ping, which shows that the circuit
// carries data and not just a handshake.
TEST(RelayInterop, JsPeersUseOurRelay) {
  if (!js_installed()) GTEST_SKIP() << "npm install in tests/interop first";
  Loop loop;
  Ours relay = make_ours(loop, /*relay_server=*/true);
  Ours a = make_ours(loop, false), b = make_ours(loop, false);
  auto relay_addr = relay.addr.to_string();

  // Our node behind our relay, dialled by a js node.
  auto l = loop.on_loop([&a, relay_addr]() -> asio::awaitable<base::Result<Multiaddr>> {
    // A circuit address with no target after `/p2p-circuit` is one to listen on, so this listen
    // makes `a` reserve a slot on the relay.
    auto listen = Multiaddr::parse(relay_addr + "/p2p-circuit").value();
    co_return co_await a.swarm->listen(listen);
  });
  ASSERT_TRUE(l) << l.error();
  auto js = start_js({});
  auto started = js->wait_for("listening");
  ASSERT_TRUE(started);
  js->send({{"cmd", "dial"}, {"addr", circuit(relay_addr, a.swarm->local_peer_id().to_base58())}});
  auto dialed = js->wait_for("dialed", 30s);
  // On a timeout the message shows the last event of another name that `wait_for` set aside, which
  // is often the js side's error.
  ASSERT_TRUE(dialed) << (js->seen.empty() ? "" : js->seen.back().dump());
  EXPECT_EQ((*dialed)["peer"], a.swarm->local_peer_id().to_base58());
  EXPECT_TRUE((*dialed)["limited"].get<bool>());  // js sees our relay's limits
  // The same connection seen from our side: `a` must list it as relayed, not merely as connected.
  EXPECT_TRUE(relayed_to(loop, a, (*started)["peer"]));
  js->send({{"cmd", "ping"}, {"addr", circuit(relay_addr, a.swarm->local_peer_id().to_base58())}});
  EXPECT_TRUE(js->wait_for("ping", 30s));

  // A js node that reserves on our relay, dialled by our node.
  auto js_behind = start_js({{"LISTEN_RELAY", relay_addr + "/p2p-circuit"}});
  auto behind = js_behind->wait_for("listening");
  ASSERT_TRUE(behind);
  // The plain "listening" event gives the peer's id, but a dial through the relay can succeed only
  // once the reservation exists, so this second event must come before `b` dials.
  ASSERT_TRUE(js_behind->wait_for("relay_listening", 30s));
  std::string behind_id = (*behind)["peer"];
  auto d = dial(loop, b, circuit(relay_addr, behind_id));
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d.value().to_base58(), behind_id);
  auto bs = b.swarm;
  auto rtt = loop.on_loop([bs, id = d.value()]() -> asio::awaitable<base::Result<std::chrono::nanoseconds>> {
    co_return co_await bs->ping(id);
  });
  EXPECT_TRUE(rtt) << rtt.error();
  // One reservation belongs to `a` and one to `js_behind`; the dialling nodes `js` and `b` need
  // none, so the count is 2.
  EXPECT_EQ(loop.sync([&] { return relay.server->reservation_count(); }), 2u);
  close_all(loop, {&relay, &a, &b});
}

// The mirror of the test above, with the relay role on the js side and our nodes as its clients.
TEST(RelayInterop, OurNodesUseAJsRelay) {
  if (!js_installed()) GTEST_SKIP() << "npm install in tests/interop first";
  Loop loop;
  Ours a = make_ours(loop, false), b = make_ours(loop, false);
  auto js_relay = start_js({{"RELAY_SERVER", "1"}});
  auto rl = js_relay->wait_for("listening");
  ASSERT_TRUE(rl);
  std::string relay_addr = (*rl)["addrs"][0];

  // Our node reserves on the js relay; our client checks the js relay's voucher.
  // Shared with the observer, which may outlive this scope on the loop thread.
  auto events = std::make_shared<std::vector<relay::ClientEvent>>();
  // The observer must be in place before the listen below, or the reservation event would pass
  // unseen.
  loop.sync([&] {
    a.client->observe([events](const relay::ClientEvent& e) { events->push_back(e); });
    return 0;
  });
  auto l = loop.on_loop([&a, relay_addr]() -> asio::awaitable<base::Result<Multiaddr>> {
    auto listen = Multiaddr::parse(relay_addr + "/p2p-circuit").value();
    co_return co_await a.swarm->listen(listen);
  });
  ASSERT_TRUE(l) << l.error();
  // `events` has no lock; it is filled on the loop thread and so is read there too. The
  // reservation must be the very first event, so any other kind ahead of it fails the check.
  EXPECT_TRUE(loop.sync([&] { return !events->empty() && std::holds_alternative<relay::ReservationMade>(events->front()); }));

  // A js node dials our node through the js relay.
  auto js = start_js({});
  ASSERT_TRUE(js->wait_for("listening"));
  js->send({{"cmd", "dial"}, {"addr", circuit(relay_addr, a.swarm->local_peer_id().to_base58())}});
  auto dialed = js->wait_for("dialed", 30s);
  ASSERT_TRUE(dialed) << (js->seen.empty() ? "" : js->seen.back().dump());
  EXPECT_EQ((*dialed)["peer"], a.swarm->local_peer_id().to_base58());

  // Our node dials a js node that sits behind the js relay.
  auto js_behind = start_js({{"LISTEN_RELAY", relay_addr + "/p2p-circuit"}});
  auto behind = js_behind->wait_for("listening");
  ASSERT_TRUE(behind);
  ASSERT_TRUE(js_behind->wait_for("relay_listening", 30s));
  std::string behind_id = (*behind)["peer"];
  auto d = dial(loop, b, circuit(relay_addr, behind_id));
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d.value().to_base58(), behind_id);
  auto bs = b.swarm;
  auto rtt = loop.on_loop([bs, id = d.value()]() -> asio::awaitable<base::Result<std::chrono::nanoseconds>> {
    co_return co_await bs->ping(id);
  });
  EXPECT_TRUE(rtt) << rtt.error();
  close_all(loop, {&a, &b});
}

// ---- key file and multiaddr forms, with js-libp2p's own code as the oracle ----

nlohmann::json run_keys(const std::string& args) {
  // The line goes through a shell, so callers must quote or encode their arguments. A failed
  // `popen` gives a null value and unparsable output a discarded one; neither is an object, which
  // is what the callers check.
  std::string cmd = "node " + kDir + "/js_keys.mjs " + args;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return {};
  std::string out;
  char buf[4096];
  while (auto n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return nlohmann::json::parse(out, nullptr, false);
}

TEST(KeyInterop, KeyFilesLoadBothWaysToTheSamePeerId) {
  if (!js_installed()) GTEST_SKIP() << "npm install in tests/interop first";
  auto made = run_keys("make");
  ASSERT_TRUE(made.is_object()) << made.dump();
  auto bytes = base::from_hex(made["key"].get<std::string>());
  ASSERT_TRUE(bytes);
  // The 4 header bytes plus 0x40 = 64 bytes of key data make 68.
  ASSERT_EQ(bytes->size(), 68u);  // 08 01 12 40, seed, public key: the node's key file form
  auto id = Identity::from_protobuf(bytes.value());
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(id->peer_id().to_base58(), made["peer"].get<std::string>());

  // The other direction: our generated key, passed as hex so that the binary form survives the
  // command line, must give js the same peer id.
  auto ours = Identity::generate();
  auto file = ours.to_protobuf();
  auto loaded = run_keys("load " + base::to_hex(file.expose()));
  ASSERT_TRUE(loaded.is_object());
  EXPECT_EQ(loaded["peer"].get<std::string>(), ours.peer_id().to_base58());
}

TEST(KeyInterop, MultiaddrBinaryFormsAgree) {
  if (!js_installed()) GTEST_SKIP() << "npm install in tests/interop first";
  // Fresh ids on each run: `r` stands in the relay position and `t` in the target position of the
  // addresses below.
  auto r = Identity::generate().peer_id().to_base58(), t = Identity::generate().peer_id().to_base58();
  const std::vector<std::string> texts = {
      "/ip4/127.0.0.1/tcp/4001",
      "/ip6/::1/tcp/4001",
      "/ip6/2001:db8::42/udp/9000/quic-v1",
      "/ip4/1.2.3.4/udp/4001/quic-v1/p2p/" + t,
      "/dns/example.com/tcp/443",
      "/dns4/example.com/tcp/80",
      "/dns6/example.com/tcp/80",
      "/dnsaddr/bootstrap.libp2p.io/p2p/" + t,
      "/ip4/10.0.0.1/tcp/4001/p2p/" + r + "/p2p-circuit/p2p/" + t,
      "/ip4/10.0.0.1/tcp/4001/p2p/" + r + "/p2p-circuit",
  };
  std::string args;
  for (const auto& s : texts) args += " '" + s + "'";
  auto js = run_keys("multiaddrs" + args);
  ASSERT_TRUE(js.is_object()) << js.dump();
  // The loop below pairs results with texts by index, so the counts must match first.
  ASSERT_EQ(js["bytes"].size(), texts.size());
  std::string hexes;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    auto ours = Multiaddr::parse(texts[i]);
    ASSERT_TRUE(ours) << texts[i] << ": " << ours.error();
    EXPECT_EQ(base::to_hex(ours->to_bytes()), js["bytes"][i].get<std::string>()) << texts[i];
    hexes += " " + base::to_hex(ours->to_bytes());
  }
  // And back: js reads our bytes as the same text.
  auto back = run_keys("parse" + hexes);
  ASSERT_TRUE(back.is_object());
  // The comparison is on exact text, so an entry added to `texts` must be spelled the way js
  // prints it, e.g. `::1` and not a longer form of the same address.
  for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(back["texts"][i].get<std::string>(), texts[i]);
}

}  // namespace
