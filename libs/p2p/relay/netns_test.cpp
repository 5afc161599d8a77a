// A relayed dial and DCUtR between two of our nodes in network namespaces of their own, with the
// relay in a third namespace that is also their router. Addresses exist only inside those
// namespaces. With forwarding off in the router the two nodes can reach each other only through the
// relay; with it on, DCUtR finds the direct path. Needs root (ip netns); skipped otherwise.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <thread>

#include "libs/p2p/relay/dcutr.h"
#include "libs/p2p/relay/relay.h"

namespace p2p::relay {
namespace {

using namespace std::chrono_literals;

bool sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// Three namespaces: a (10.201.1.2) and b (10.201.2.2), each wired to the router r by a veth pair.
struct Namespaces {
  std::string tag = std::to_string(::getpid());
  std::string a = "tlr" + tag + "a", b = "tlr" + tag + "b", r = "tlr" + tag + "r";
  bool ok = false;
  Namespaces() {
    ok = sh("ip netns add " + a) && sh("ip netns add " + b) && sh("ip netns add " + r) &&
         sh("ip link add ta" + tag + " type veth peer name tra" + tag) &&
         sh("ip link add tb" + tag + " type veth peer name trb" + tag) &&
         sh("ip link set ta" + tag + " netns " + a) && sh("ip link set tra" + tag + " netns " + r) &&
         sh("ip link set tb" + tag + " netns " + b) && sh("ip link set trb" + tag + " netns " + r) &&
         sh("ip -n " + a + " addr add 10.201.1.2/24 dev ta" + tag) && sh("ip -n " + a + " link set ta" + tag + " up") &&
         sh("ip -n " + a + " link set lo up") && sh("ip -n " + a + " route add default via 10.201.1.1") &&
         sh("ip -n " + b + " addr add 10.201.2.2/24 dev tb" + tag) && sh("ip -n " + b + " link set tb" + tag + " up") &&
         sh("ip -n " + b + " link set lo up") && sh("ip -n " + b + " route add default via 10.201.2.1") &&
         sh("ip -n " + r + " addr add 10.201.1.1/24 dev tra" + tag) && sh("ip -n " + r + " link set tra" + tag + " up") &&
         sh("ip -n " + r + " addr add 10.201.2.1/24 dev trb" + tag) && sh("ip -n " + r + " link set trb" + tag + " up") &&
         sh("ip -n " + r + " link set lo up") && forwarding(false);
  }
  bool forwarding(bool on) {
    return sh("ip netns exec " + r + " sysctl -w net.ipv4.ip_forward=" + std::string(on ? "1" : "0"));
  }
  ~Namespaces() {
    for (const auto& n : {a, b, r}) sh("ip netns del " + n);  // the veths go with them
  }
};

// One node: its own loop on a thread that lives in namespace `ns`, so every socket it opens does.
struct NsNode {
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::thread thread;
  std::shared_ptr<Swarm> swarm;
  std::shared_ptr<Client> client;
  std::shared_ptr<Server> server;
  std::shared_ptr<dcutr::Service> punch;
  std::vector<dcutr::Event> punch_events;  // touched on the loop thread only

  explicit NsNode(const std::string& ns) {
    std::promise<bool> entered;
    auto fut = entered.get_future();
    thread = std::thread([this, ns, &entered] {
      int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      bool ok = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
      if (fd >= 0) ::close(fd);
      entered.set_value(ok);
      if (ok) io.run();
    });
    EXPECT_TRUE(fut.get()) << "cannot enter " << ns;
    SwarmConfig sc;
    sc.tcp_port_reuse = true;
    sc.handshake_timeout = 3s;  // an unrouted SYN is only ever answered by this deadline
    swarm = Swarm::create(io.get_executor(), Identity::generate(), sc);
    client = Client::create(swarm);
  }
  ~NsNode() {
    std::promise<void> closed;
    asio::post(io, [&] {
      swarm->close();
      closed.set_value();
    });
    closed.get_future().wait();
    work.reset();
    io.stop();
    thread.join();
  }
  template <class F>
  auto sync(F f) {
    std::promise<decltype(f())> p;
    auto fut = p.get_future();
    asio::post(io, [&] { p.set_value(f()); });
    return fut.get();
  }
  template <class T>
  T on_loop(std::function<asio::awaitable<T>()> f) {
    std::promise<T> p;
    auto fut = p.get_future();
    asio::co_spawn(io, [&p, f]() -> asio::awaitable<void> { p.set_value(co_await f()); }, asio::detached);
    return fut.get();
  }
  base::Result<Multiaddr> listen(std::string text) {
    auto s = swarm;
    return on_loop<base::Result<Multiaddr>>([s, text]() -> asio::awaitable<base::Result<Multiaddr>> {
      auto addr = Multiaddr::parse(text).value();
      co_return co_await s->listen(addr);
    });
  }
  base::Result<PeerId> dial(std::string text) {
    auto s = swarm;
    return on_loop<base::Result<PeerId>>([s, text]() -> asio::awaitable<base::Result<PeerId>> {
      auto addr = Multiaddr::parse(text).value();
      co_return co_await s->dial(addr);
    });
  }
  void enable_dcutr() {
    sync([&] {
      dcutr::Config c;
      c.max_attempts = 1;
      c.relayed_close_grace = 100ms;
      punch = dcutr::Service::create(swarm, c);
      punch->observe([this](const dcutr::Event& e) { punch_events.push_back(e); });
      return 0;
    });
  }
  bool connected(const PeerId& p, bool relayed) {
    return sync([&] {
      for (const auto& c : swarm->connections_to(p))
        if (c.relayed == relayed) return true;
      return false;
    });
  }
  std::optional<dcutr::Event> punch_outcome(std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto e = sync([&]() -> std::optional<dcutr::Event> {
        if (punch_events.empty()) return std::nullopt;
        return punch_events.front();
      });
      if (e) return e;
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }
};

struct NetnsCase {
  const char* why;
  bool forwarding;
  bool upgraded;
};

TEST(RelayNetns, RelayedDialAndHolePunchAcrossNamespaces) {
  const NetnsCase cases[] = {
      {"no route between the two: only the relay connects them", false, false},
      {"a route exists: DCUtR moves them to a direct connection", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Namespaces ns;
    if (!ns.ok) GTEST_SKIP() << "needs root and ip netns";
    ASSERT_TRUE(ns.forwarding(c.forwarding));
    NsNode relay(ns.r), a(ns.a), b(ns.b);
    relay.sync([&] {
      relay.server = Server::create(relay.swarm);
      return 0;
    });
    a.enable_dcutr();
    b.enable_dcutr();
    auto rl = relay.listen("/ip4/0.0.0.0/tcp/0");
    ASSERT_TRUE(rl) << rl.error();
    auto port = std::to_string(rl->tcp_host_port()->port);
    auto rid = relay.swarm->local_peer_id().to_base58();
    ASSERT_TRUE(a.listen("/ip4/10.201.1.2/tcp/0"));
    ASSERT_TRUE(b.listen("/ip4/10.201.2.2/tcp/0"));
    // b reserves on the relay's address on its side, a dials b through the relay's address on its own.
    auto reserved = b.listen("/ip4/10.201.2.1/tcp/" + port + "/p2p/" + rid + "/p2p-circuit");
    ASSERT_TRUE(reserved) << reserved.error();
    auto bid = b.swarm->local_peer_id();
    auto d = a.dial("/ip4/10.201.1.1/tcp/" + port + "/p2p/" + rid + "/p2p-circuit/p2p/" + bid.to_base58());
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(d.value(), bid);
    EXPECT_TRUE(a.connected(bid, /*relayed=*/true) || a.connected(bid, /*relayed=*/false));

    auto outcome = b.punch_outcome(30s);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(std::holds_alternative<dcutr::Succeeded>(*outcome), c.upgraded);
    auto aid = a.swarm->local_peer_id();
    if (c.upgraded) {
      EXPECT_TRUE(b.connected(aid, /*relayed=*/false));
    } else {
      EXPECT_TRUE(b.connected(aid, /*relayed=*/true));  // the relay keeps carrying them
      EXPECT_FALSE(b.connected(aid, /*relayed=*/false));
    }
    // Whatever path they ended on, the two can talk.
    auto bs = b.swarm;
    auto rtt = b.on_loop<base::Result<std::chrono::nanoseconds>>(
        [bs, aid]() -> asio::awaitable<base::Result<std::chrono::nanoseconds>> { co_return co_await bs->ping(aid); });
    EXPECT_TRUE(rtt) << rtt.error();
  }
}

}  // namespace
}  // namespace p2p::relay
