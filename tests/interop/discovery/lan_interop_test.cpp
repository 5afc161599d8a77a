// mDNS and AutoNAT v1 against js-libp2p 2.x (@libp2p/mdns, @libp2p/autonat), in network namespaces
// of the test's own (ip netns, so root) where nobody else can hear or answer.
//
// mDNS: the host's loopback has no MULTICAST flag (joining a group on it fails with ENODEV), and
// on the host namespace multicast goes out of the default interface, where every concurrent test
// run would hear it. So both peers run in one namespace whose loopback gets the flag and a
// 224.0.0.0/4 route: loopback multicast on the real group and port (224.0.0.251:5353), heard by
// nobody outside. Without root the test falls back to the host namespace with a private group and
// a random port, and skips if no datagram arrives.
//
// AutoNAT: js-libp2p neither asks about nor dials back private addresses, and our server with the
// network's settings serves only requesters at global addresses. So ours and js each get their own
// namespace, joined by a veth pair, with addresses outside every private and reserved range: they
// route nowhere beyond the pair. Skipped without root.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

#include "libs/p2p/discovery/autonat.h"
#include "libs/p2p/mdns.h"
#include "libs/p2p/swarm.h"
#include "tests/interop/js_process.h"
#include "tests/interop/loop_thread.h"

namespace {

using namespace p2p;
using namespace std::chrono_literals;

const std::string kDir = DISCOVERY_INTEROP_DIR;

bool js_installed() { return std::filesystem::exists(kDir + "/../node_modules/@libp2p/mdns"); }

bool sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

std::string unique_tag() {
  static std::atomic<int> n{0};
  return std::to_string(::getpid()) + "x" + std::to_string(n++);
}

// Deletes the namespaces it made (their veths go with them).
struct Netns {
  std::vector<std::string> made;
  bool add(const std::string& name) {
    if (!sh("ip netns add " + name)) return false;
    made.push_back(name);
    return sh("ip -n " + name + " link set lo up");
  }
  ~Netns() {
    for (const auto& n : made) sh("ip netns del " + n);
  }
};

std::vector<std::string> in_ns(const std::string& ns) {
  if (ns.empty()) return {};
  return {"ip", "netns", "exec", ns};
}

// Environment for the js child, set while it starts.
struct ScopedEnv {
  std::vector<std::string> keys;
  ScopedEnv(std::initializer_list<std::pair<std::string, std::string>> kv) {
    for (const auto& [k, v] : kv) {
      setenv(k.c_str(), v.c_str(), 1);
      keys.push_back(k);
    }
  }
  ~ScopedEnv() {
    for (const auto& k : keys) unsetenv(k.c_str());
  }
};

struct JsLan {
  std::unique_ptr<interop::JsPeer> peer;
  std::string id;
  std::vector<std::string> addrs;
  JsLan(const std::string& ns, std::initializer_list<std::pair<std::string, std::string>> env) {
    ScopedEnv scoped(env);
    peer = std::make_unique<interop::JsPeer>(kDir + "/js_lan_peer.mjs", in_ns(ns));
    auto l = peer->wait_for("listening");
    if (!l) throw std::runtime_error("js peer did not start");
    id = (*l)["peer"];
    for (const auto& a : (*l)["addrs"]) addrs.push_back(Multiaddr::parse(std::string(a)).value().without_peer_id().to_string());
  }
  // The next event `name` that concerns `peer` (events about other peers are dropped).
  std::optional<nlohmann::json> wait_about(const std::string& name, const std::string& peer_id,
                                           std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto left = std::chrono::duration_cast<std::chrono::seconds>(end - std::chrono::steady_clock::now()) + 1s;
      auto e = peer->wait_for(name, left);
      if (!e) return std::nullopt;
      if ((*e)["peer"] == peer_id) return e;
    }
    return std::nullopt;
  }
};

Multiaddr with_peer(const Multiaddr& a, const PeerId& p) {
  return a.with(MultiaddrComponent{proto_code::kP2p, p.bytes()});
}

// ---- mDNS ----

struct MdnsSetup {
  Netns netns;
  std::string ns;  // empty: the host namespace
  std::string group = "224.0.0.251";
  std::uint16_t port = 5353;
  MdnsSetup() {
    const std::string name = "tlmd" + unique_tag();
    if (netns.add(name) && sh("ip -n " + name + " link set lo multicast on") &&
        sh("ip -n " + name + " route add 224.0.0.0/4 dev lo")) {
      ns = name;
      return;
    }
    std::random_device rd;
    group = "239.255." + std::to_string(100 + rd() % 100) + "." + std::to_string(1 + rd() % 250);
    port = static_cast<std::uint16_t>(40000 + rd() % 20000);
  }
};

struct OurMdns {
  std::shared_ptr<Swarm> swarm;
  std::shared_ptr<mdns::MdnsService> service;
  std::vector<mdns::Discovered> found;  // loop thread only
  Multiaddr bound;
};

TEST(LanInterop, OurMdnsAndJsMdnsFindEachOther) {
  if (!js_installed()) GTEST_SKIP() << "npm packages not installed in tests/interop";
  MdnsSetup setup;
  std::unique_ptr<interop::LoopThread> loop =
      setup.ns.empty() ? std::make_unique<interop::LoopThread>() : std::make_unique<interop::LoopThread>(setup.ns);
  OurMdns ours;
  const std::string error = loop->on_loop([&]() -> asio::awaitable<std::string> {
    ours.swarm = Swarm::create(loop->io().get_executor(), Identity::generate());
    // As the agent does it when started with port 0: the external address is given before the
    // listener is bound, with the port still 0.
    ours.swarm->add_external_address(Multiaddr::parse("/ip4/127.0.0.2/tcp/0").value());
    auto bound = co_await ours.swarm->listen(Multiaddr::parse("/ip4/127.0.0.1/tcp/0").value());
    if (!bound) co_return bound.error();
    ours.bound = bound.value();
    mdns::Config cfg;
    cfg.query_interval = 1s;
    auto svc = mdns::MdnsService::create(
        loop->io().get_executor(), cfg, ours.swarm->local_peer_id(),
        [&ours](mdns::Event e) {
          for (auto& d : e.discovered) ours.found.push_back(std::move(d));
        },
        setup.port, asio::ip::make_address_v4(setup.group));
    if (!svc) co_return svc.error();
    ours.service = std::move(svc).value();
    ours.service->set_listen_addrs(ours.swarm->listen_addrs());
    ours.service->start();
    co_return std::string{};
  });
  if (!error.empty()) GTEST_SKIP() << "multicast socket not available here: " << error;
  const auto our_id = ours.swarm->local_peer_id();
  const auto port = std::to_string(ours.bound.tcp_host_port()->port);

  JsLan js(setup.ns, {{"MDNS_PORT", std::to_string(setup.port)}, {"MDNS_IP", setup.group}, {"MDNS_INTERVAL_MS", "1000"}});
  const auto js_id = PeerId::parse(js.id).value();

  // js hears our answer: our peer with the ports actually bound, the external one included.
  auto heard = js.wait_about("discovered", our_id.to_base58(), 20s);
  bool ours_found_js = false;
  for (int i = 0; i < 200 && !ours_found_js; ++i) {
    ours_found_js = loop->sync([&] {
      return std::any_of(ours.found.begin(), ours.found.end(), [&](const auto& d) { return d.peer == js_id; });
    });
    if (!ours_found_js) std::this_thread::sleep_for(100ms);
  }
  if (setup.ns.empty() && !heard && !ours_found_js) {
    loop->sync([&] {
      ours.service->stop();
      ours.swarm->close();
      return true;
    });
    GTEST_SKIP() << "multicast datagrams are not delivered in this sandbox (and no ip netns to make them)";
  }
  ASSERT_TRUE(heard) << "js did not discover our peer";
  std::vector<std::string> js_saw;
  for (const auto& a : (*heard)["addrs"]) js_saw.push_back(a);
  EXPECT_EQ(js_saw, (std::vector<std::string>{"/ip4/127.0.0.1/tcp/" + port, "/ip4/127.0.0.2/tcp/" + port}));

  // We hear js: its one listen address, and nothing of our own.
  ASSERT_TRUE(ours_found_js) << "we did not discover the js peer";
  auto found = loop->sync([&] { return ours.found; });
  std::vector<std::string> we_saw;
  for (const auto& d : found) {
    EXPECT_NE(d.peer, our_id) << "we discovered ourselves";
    if (d.peer == js_id) we_saw.push_back(d.addr.to_string());
  }
  EXPECT_EQ(we_saw, js.addrs);

  // What each side found is dialable: js dials the address it learned, we dial the one we did.
  js.peer->send({{"cmd", "dial"}, {"addr", with_peer(Multiaddr::parse(js_saw[0]).value(), our_id).to_string()}});
  EXPECT_TRUE(js.wait_about("dialed", our_id.to_base58(), 20s)) << "js could not dial what it discovered";
  auto dialed = loop->on_loop([&] {
    return ours.swarm->dial(with_peer(Multiaddr::parse(we_saw.front()).value(), js_id));
  });
  EXPECT_TRUE(dialed) << dialed.error();

  // Further answers refresh what is known without reporting it again: wait until two more rounds
  // (a second apart) have pushed the cache's earliest expiry on.
  const auto first_expiry = loop->sync([&] { return ours.service->core().next_expiry(); });
  ASSERT_TRUE(first_expiry);
  bool refreshed = false;
  for (int i = 0; i < 200 && !refreshed; ++i) {
    refreshed = loop->sync([&] { return ours.service->core().next_expiry() >= *first_expiry + 2s; });
    if (!refreshed) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(refreshed) << "js stopped answering";
  EXPECT_EQ(loop->sync([&] {
              return std::count_if(ours.found.begin(), ours.found.end(), [&](const auto& d) { return d.peer == js_id; });
            }),
            static_cast<std::ptrdiff_t>(js.addrs.size()));
  loop->sync([&] {
    ours.service->stop();
    ours.swarm->close();
    return true;
  });
}

// ---- AutoNAT ----

// Ours in namespace a at 11.87.0.1, js in namespace b at 11.87.0.2, on one veth pair.
struct AutonatSetup {
  Netns netns;
  std::string tag = unique_tag();
  std::string a = "tlan" + tag + "a", b = "tlan" + tag + "b";
  bool ok = false;
  AutonatSetup() {
    const std::string va = "vana" + tag, vb = "vanb" + tag;
    ok = netns.add(a) && netns.add(b) && sh("ip link add " + va + " type veth peer name " + vb) &&
         sh("ip link set " + va + " netns " + a) && sh("ip link set " + vb + " netns " + b) &&
         sh("ip -n " + a + " addr add 11.87.0.1/24 dev " + va) && sh("ip -n " + a + " link set " + va + " up") &&
         sh("ip -n " + b + " addr add 11.87.0.2/24 dev " + vb) && sh("ip -n " + b + " link set " + vb + " up");
  }
};

struct OurAutonat {
  std::shared_ptr<Swarm> swarm;
  std::shared_ptr<autonat::Autonat> autonat;
  Multiaddr addr;  // with /p2p/<id>
  std::shared_ptr<std::vector<Multiaddr>> dialled;  // remote addresses of our outbound connections
};

// The network's AutoNAT settings (global addresses only); no periodic probe of our own.
OurAutonat make_autonat_node(interop::LoopThread& loop) {
  return loop.on_loop([&]() -> asio::awaitable<OurAutonat> {
    OurAutonat o;
    o.swarm = Swarm::create(loop.io().get_executor(), Identity::generate());
    autonat::Config ac;
    ac.boot_delay = std::chrono::hours(1);
    o.autonat = autonat::Autonat::create(o.swarm, ac);
    o.dialled = std::make_shared<std::vector<Multiaddr>>();
    o.swarm->observe([d = o.dialled](const SwarmEvent& e) {
      if (auto* c = std::get_if<ConnectionEstablished>(&e); c && c->outbound) d->push_back(c->remote_addr.without_peer_id());
    });
    auto bound = co_await o.swarm->listen(Multiaddr::parse("/ip4/11.87.0.1/tcp/0").value());
    if (bound) o.addr = with_peer(bound.value(), o.swarm->local_peer_id());
    co_return o;
  });
}

void stop(interop::LoopThread& loop, OurAutonat& o) {
  loop.sync([&] {
    o.autonat->stop();
    o.swarm->close();
    return true;
  });
}

// The verified flag js keeps for its one listen address; nullopt when js does not answer.
std::optional<bool> js_verified(JsLan& js, nlohmann::json* last = nullptr) {
  js.peer->send({{"cmd", "addrs"}});
  auto r = js.peer->wait_for("addrs", 5s);
  if (!r) return std::nullopt;
  if (last) *last = *r;
  for (const auto& a : (*r)["addrs"])
    if (Multiaddr::parse(std::string(a["addr"])).value().without_peer_id().to_string() == js.addrs[0])
      return a["verified"] == true;
  return std::nullopt;
}

// js asks every new AutoNAT peer to dial back its unverified public address; our server does,
// from a second connection, and js takes the address as verified.
TEST(LanInterop, OurAutonatServerVerifiesAJsClientsAddress) {
  if (!js_installed()) GTEST_SKIP() << "npm packages not installed in tests/interop";
  AutonatSetup net;
  if (!net.ok) GTEST_SKIP() << "needs ip netns and veth (root)";
  interop::LoopThread loop(net.a);
  auto ours = make_autonat_node(loop);
  ASSERT_FALSE(ours.addr.empty());
  JsLan js(net.b, {{"LISTEN", "/ip4/11.87.0.2/tcp/0"}});
  ASSERT_EQ(js.addrs.size(), 1u);
  ASSERT_EQ(js_verified(js), std::optional<bool>(false)) << "js starts with its public address unverified";
  js.peer->send({{"cmd", "dial"}, {"addr", ours.addr.to_string()}});
  ASSERT_TRUE(js.wait_about("dialed", ours.swarm->local_peer_id().to_base58(), 20s));
  bool verified = false;
  nlohmann::json last;
  for (int i = 0; i < 300 && !verified; ++i) {
    verified = js_verified(js, &last).value_or(false);
    if (!verified) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(verified) << "js did not take its address as verified: " << last.dump();
  // js may ask again over the dial-back connection before the first answer lands; every dial-back
  // goes to the address it asked about.
  std::vector<std::string> dialled;
  for (const auto& a : loop.sync([&] { return *ours.dialled; })) dialled.push_back(a.to_string());
  EXPECT_FALSE(dialled.empty()) << "our server never dialled back";
  for (const auto& a : dialled) EXPECT_EQ(a, js.addrs[0]);
  stop(loop, ours);
}

// One run of a case from scratch (fresh namespaces, node and js): the verdict of our probe of the
// js server, and the address our node listened at. `no_netns` when namespaces cannot be made.
struct JsServerProbe {
  bool no_netns = false;
  base::Result<autonat::NatStatus> verdict = base::Error{"not asked"};
  Multiaddr ours;
};

JsServerProbe probe_js_server(bool js_dials_us) {
  JsServerProbe out;
  AutonatSetup net;
  if (!net.ok) {
    out.no_netns = true;
    return out;
  }
  interop::LoopThread loop(net.a);
  auto ours = make_autonat_node(loop);
  out.ours = ours.addr;
  if (ours.addr.empty()) {
    out.verdict = base::Error{"our node has no listen address"};
    return out;
  }
  const auto fail = [&](std::string why) {
    out.verdict = base::Error{std::move(why)};
    stop(loop, ours);
    return out;
  };
  JsLan js(net.b, {{"LISTEN", "/ip4/11.87.0.2/tcp/0"}});
  if (js.addrs.size() != 1u) return fail("js listens at " + std::to_string(js.addrs.size()) + " addresses");
  const auto js_id = PeerId::parse(js.id).value();
  if (js_dials_us) {
    js.peer->send({{"cmd", "dial"}, {"addr", ours.addr.to_string()}});
    if (!js.wait_about("dialed", ours.swarm->local_peer_id().to_base58(), 20s)) return fail("js did not dial us");
  } else {
    auto dialed = loop.on_loop([&] { return ours.swarm->dial(with_peer(Multiaddr::parse(js.addrs[0]).value(), js_id)); });
    if (!dialed) return fail("we could not dial js: " + dialed.error());
  }
  // The probe waits for identify: only then do we know js serves the protocol. The server is
  // picked as the network's probes pick it, at a global address.
  // On a loaded machine the js server now and then drops a request's stream unanswered; a node
  // simply probes again, so a dropped stream is asked again (at most three times) while an
  // answer, whatever it says, ends the loop. A server just asked is not picked again for a
  // while, so the asks after a dropped one name js.
  int dropped = 0;
  for (int i = 0; i < 300; ++i) {  // up to 30 s for identify on a loaded machine
    const auto server = dropped > 0 ? std::optional<PeerId>(js_id) : std::nullopt;
    out.verdict = loop.on_loop([&] { return ours.autonat->probe(server); });
    const auto& v = out.verdict;
    // A closed session is the whole connection gone: the caller starts again from scratch.
    const bool session_gone = !v && v.error().find("session closed") != std::string::npos;
    const bool retry = !v && !session_gone &&
                       (v.error() == "no AutoNAT server available" ||
                        (v.error().find("stream closed early") != std::string::npos && ++dropped < 3));
    if (!retry) break;
    std::this_thread::sleep_for(100ms);
  }
  stop(loop, ours);
  return out;
}

// The other way round. A js server does not dial back on a fresh connection: it reuses the
// connection it already has to the asker and answers OK only when that connection's remote address
// is the one asked about. So it finds us public when it dialled us (at our listen address), and
// answers E_DIAL_ERROR, which we read as private, when we dialled it (from an ephemeral port).
TEST(LanInterop, JsAutonatServerAnswersOurProbe) {
  if (!js_installed()) GTEST_SKIP() << "npm packages not installed in tests/interop";
  struct Case {
    const char* name;
    bool js_dials_us;
    bool want_public;
  };
  for (const auto& c : {Case{"js dialled us", true, true}, Case{"we dialled js", false, false}}) {
    SCOPED_TRACE(c.name);
    // js now and then resets or closes the whole connection: its dial-back finds the connection it
    // already has to us and closes it before it writes the answer, which then may or may not get
    // out first. The verdict depends on which connection js answers over, so the case then starts
    // again from scratch (at most eight runs) rather than connecting again beside what is left of
    // the first.
    JsServerProbe run;
    std::string tries;
    for (int attempt = 0; attempt < 8; ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(1s);
      run = probe_js_server(c.js_dials_us);
      tries += "\n  run " + std::to_string(attempt) + ": " + (run.verdict ? std::string("answered") : run.verdict.error());
      if (run.no_netns) GTEST_SKIP() << "needs ip netns and veth (root)";
      const bool connection_lost = !run.verdict && (run.verdict.error().rfind("not connected to ", 0) == 0 ||
                                                    run.verdict.error().find("Connection reset by peer") != std::string::npos ||
                                                    run.verdict.error().find("session closed") != std::string::npos);
      if (!connection_lost) break;
    }
    ASSERT_TRUE(run.verdict) << run.verdict.error() << tries;
    const auto want =
        c.want_public ? autonat::NatStatus::public_(run.ours.without_peer_id()) : autonat::NatStatus::private_();
    EXPECT_EQ(run.verdict.value().debug(), want.debug());
  }
}

}  // namespace
