/*
 * Checks how ports are mapped on a home router, first with a scripted gateway and then over
 * loopback. Most cases drive one Mapper by calling step() with made-up time points, so hours of
 * lease pass without waiting. Each step returns events for the caller and leaves device calls in
 * the fake's log, and both are compared as text. The Mapper carries its mappings and next due time
 * from step to step, so the order of steps within a test matters. The last two tests use real
 * miniupnpc calls, directly and then through Service with its executors.
 */
#include "libs/p2p/relay/upnp.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <deque>

#include "libs/p2p/relay/fake_igd.h"

namespace p2p::upnp {
namespace {

using namespace std::chrono_literals;
using Clock = Mapper::Clock;

// A scripted gateway: each call takes the next scripted answer (or succeeds when none is left) and
// is recorded.
struct FakeIgd : Igd {
  // Answers are taken from the front, one per call, so a test lists them in the order the attempts
  // will happen.
  std::deque<base::Result<Gateway>> discover_answers;
  std::deque<bool> add_answers;  // true: success
  // Every call in order, refused ones included. Tests clear it between steps so that a comparison
  // covers one step alone.
  std::vector<std::string> calls;
  // The second address is the local one. It comes back as the client in each recorded add, which
  // shows that the Mapper passes on what discovery told it.
  Gateway gateway{boost::asio::ip::make_address("203.0.113.7"), boost::asio::ip::make_address("192.168.1.20")};

  base::Result<Gateway> discover() override {
    calls.push_back("discover");
    if (discover_answers.empty()) return gateway;
    auto r = discover_answers.front();
    discover_answers.pop_front();
    return r;
  }
  base::Result<void> add_tcp_mapping(std::uint16_t ext, const std::string& ip, std::uint16_t in, std::chrono::seconds lease,
                                     const std::string&) override {
    // The lease is part of the text, so a wrong lease fails the comparison just as a wrong port
    // does.
    calls.push_back("add " + std::to_string(ext) + "->" + ip + ":" + std::to_string(in) + " " + std::to_string(lease.count()) + "s");
    if (add_answers.empty()) return {};
    bool ok = add_answers.front();
    // A refusal uses up its answer too: {false, false, false} refuses exactly three attempts, and
    // the fourth succeeds.
    add_answers.pop_front();
    if (!ok) return base::Error{"ConflictInMappingEntry"};
    return {};
  }
  base::Result<void> delete_tcp_mapping(std::uint16_t ext) override {
    calls.push_back("delete " + std::to_string(ext));
    return {};
  }
};

// Turns an event into text so that whole lists can be compared at once and a failure prints
// readably. std::visit needs an overload for each alternative, so a new kind of event does not
// compile until it is handled here.
std::string name(const Event& e) {
  struct V {
    std::string operator()(const NewExternalAddr& x) const { return "new " + x.addr.to_string(); }
    std::string operator()(const ExpiredExternalAddr& x) const { return "expired " + x.addr.to_string(); }
    std::string operator()(const GatewayNotFound&) const { return "no gateway"; }
    std::string operator()(const NonRoutableGateway& x) const { return "not routable " + x.external_ip.to_string(); }
  };
  return std::visit(V{}, e);
}

std::vector<std::string> names(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(name(e));
  return out;
}

using Names = std::vector<std::string>;

// The expected times below follow from these values: renewal is due 3600 · 0.5 = 1800 s after a
// mapping succeeds, and a failed attempt is repeated after 300 s.
Config config() {
  Config c;
  c.lease = 3600s;
  c.renew_after_fraction = 0.5;
  c.retry_interval = 300s;
  return c;
}

TEST(UpnpMapper, MapsRenewsAtHalfLeaseAndReleases) {
  FakeIgd igd;
  Mapper m(config());
  m.set_ports({4001});
  auto t0 = Clock::now();
  EXPECT_EQ(names(m.step(igd, t0)), Names{"new /ip4/203.0.113.7/tcp/4001"});
  EXPECT_EQ(igd.calls, (Names{"discover", "add 4001->192.168.1.20:4001 3600s"}));
  EXPECT_EQ(m.next_step(), t0 + 1800s);
  // Nothing is due before the renewal.
  igd.calls.clear();
  EXPECT_TRUE(m.step(igd, t0 + 1000s).empty());
  EXPECT_TRUE(igd.calls.empty());
  // The renewal keeps the address: no second "new" event, no second discovery.
  EXPECT_TRUE(m.step(igd, t0 + 1800s).empty());
  EXPECT_EQ(igd.calls, Names{"add 4001->192.168.1.20:4001 3600s"});
  // The next renewal counts from the one just made: 1800 + 1800 = 3600 s.
  EXPECT_EQ(m.next_step(), t0 + 3600s);
  igd.calls.clear();
  m.release(igd);
  EXPECT_EQ(igd.calls, Names{"delete 4001"});
  EXPECT_TRUE(m.mapped().empty());
}

// Refusals at 1800 s, 2100 s and 3600 s use up the three scripted answers, so the attempt at 3900
// s is the first to succeed again.
TEST(UpnpMapper, FailedRenewalsExpireTheAddressAtLeaseEndAndItComesBack) {
  FakeIgd igd;
  Mapper m(config());
  m.set_ports({4001});
  auto t0 = Clock::now();
  ASSERT_EQ(m.step(igd, t0).size(), 1u);
  // The router refuses the renewal: the address stays while the old lease lasts.
  igd.add_answers = {false, false, false};
  EXPECT_TRUE(m.step(igd, t0 + 1800s).empty());
  EXPECT_EQ(m.mapped().size(), 1u);
  // A refused renewal is retried after the retry interval, 1800 + 300 = 2100 s, and not after
  // another half lease.
  EXPECT_EQ(m.next_step(), t0 + 2100s);
  EXPECT_TRUE(m.step(igd, t0 + 2100s).empty());  // second refusal, still inside the lease
  // The lease ran out without a renewal: peers must stop hearing about the address.
  EXPECT_EQ(names(m.step(igd, t0 + 3600s)), Names{"expired /ip4/203.0.113.7/tcp/4001"});
  EXPECT_TRUE(m.mapped().empty());
  // With the router answering again, the address is announced anew.
  EXPECT_EQ(m.next_step(), t0 + 3900s);
  EXPECT_EQ(names(m.step(igd, t0 + 3900s)), Names{"new /ip4/203.0.113.7/tcp/4001"});
}

// One row per kind of unusable gateway: the first discovery's answer and the events it must cause.
struct GatewayCase {
  const char* why;
  base::Result<Gateway> answer;
  Names events;
};

TEST(UpnpMapper, GatewaysThatCannotHelpMapNothingAndAreRetriedLater) {
  auto ip = [](const char* s) { return boost::asio::ip::make_address(s); };
  const GatewayCase cases[] = {
      {"no device answers", base::Error{"no UPnP device answered"}, {"no gateway"}},
      {"router behind another NAT", Gateway{ip("10.1.2.3"), ip("192.168.1.20")}, {"not routable 10.1.2.3"}},
      {"carrier-grade NAT", Gateway{ip("100.64.0.9"), ip("192.168.1.20")}, {"not routable 100.64.0.9"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    FakeIgd igd;
    // Only the first discovery is scripted. The one at 300 s falls back to the fake's own gateway,
    // which is why the same Mapper then succeeds.
    igd.discover_answers = {c.answer};
    Mapper m(config());
    m.set_ports({4001});
    auto t0 = Clock::now();
    EXPECT_EQ(names(m.step(igd, t0)), c.events);
    EXPECT_EQ(igd.calls, Names{"discover"});  // no mapping asked of a useless gateway
    EXPECT_EQ(m.next_step(), t0 + 300s);
    igd.calls.clear();
    EXPECT_TRUE(m.step(igd, t0 + 100s).empty());
    EXPECT_TRUE(igd.calls.empty());  // not before the retry interval
    EXPECT_EQ(names(m.step(igd, t0 + 300s)), Names{"new /ip4/203.0.113.7/tcp/4001"});
  }
}

TEST(UpnpMapper, PortsNoLongerListenedOnAreUnmapped) {
  FakeIgd igd;
  Mapper m(config());
  // 4001 is listed twice on purpose: two events, not three, show that duplicates collapse into one
  // mapping.
  m.set_ports({4001, 4002, 4001});
  auto t0 = Clock::now();
  EXPECT_EQ(m.step(igd, t0).size(), 2u);
  igd.calls.clear();
  m.set_ports({4002});
  // One second in, no renewal is due, so the changed port list alone must make this step act. The
  // log then shows that 4002 is left alone and not added again.
  EXPECT_EQ(names(m.step(igd, t0 + 1s)), Names{"expired /ip4/203.0.113.7/tcp/4001"});
  EXPECT_EQ(igd.calls, Names{"delete 4001"});
  EXPECT_EQ(m.mapped().size(), 1u);
}

TEST(UpnpRoutable, PrivateAndSpecialAddressesAreNot) {
  const std::pair<const char*, bool> cases[] = {
      {"8.8.8.8", true},      {"203.0.113.7", true}, {"10.0.0.1", false},   {"172.16.5.4", false},
      {"172.32.0.1", true},   {"192.168.0.1", false}, {"169.254.1.1", false}, {"100.64.0.1", false},
      {"100.128.0.1", true},  {"127.0.0.1", false},  {"0.0.0.0", false},    {"2001:db8::1", true},
      {"fd00::1", false},     {"fe80::1", false},    {"::1", false},
  };
  for (const auto& [text, routable] : cases)
    EXPECT_EQ(is_publicly_routable(boost::asio::ip::make_address(text)), routable) << text;
}

// The real miniupnpc calls, against a gateway on loopback.
TEST(UpnpMiniupnpc, MapsRenewsAndDeletesOnALoopbackGateway) {
  testing::FakeIgdServer gateway("203.0.113.9");
  auto igd = make_miniupnpc_igd_at(gateway.root_url());
  auto g = igd->discover();
  ASSERT_TRUE(g) << g.error();
  EXPECT_EQ(g->external_ip.to_string(), "203.0.113.9");
  EXPECT_EQ(g->local_ip.to_string(), "127.0.0.1");
  Mapper m(config());
  m.set_ports({4001});
  auto t0 = Clock::now();
  EXPECT_EQ(names(m.step(*igd, t0)), Names{"new /ip4/203.0.113.9/tcp/4001"});
  EXPECT_TRUE(m.step(*igd, t0 + 1800s).empty());  // the renewal
  m.release(*igd);
  // The external address is asked for twice, once by the direct discover() above and once by the
  // Mapper's first step. The renewal adds a second AddPortMapping but no third query.
  EXPECT_EQ(gateway.calls(), (Names{"GetExternalIPAddress", "GetExternalIPAddress",
                                    "AddPortMapping port=4001 client=127.0.0.1 lease=3600 proto=TCP",
                                    "AddPortMapping port=4001 client=127.0.0.1 lease=3600 proto=TCP",
                                    "DeletePortMapping port=4001"}));
}

// The service runs the device calls on the blocking pool and reports on the caller's executor.
TEST(UpnpService, ReportsTheMappingOnItsExecutor) {
  testing::FakeIgdServer gateway("203.0.113.9");
  boost::asio::io_context io;
  boost::asio::thread_pool blocking(1);
  auto service = Service::create(io.get_executor(), blocking.get_executor(), make_miniupnpc_igd_at(gateway.root_url()));
  std::vector<Event> events;
  std::thread::id seen_on;
  // The callback writes to locals without a lock. That works because only this thread runs io, and
  // the thread id check below confirms it.
  service->observe([&](const Event& e) {
    events.push_back(e);
    seen_on = std::this_thread::get_id();
  });
  service->set_listen_addrs({Multiaddr::parse("/ip4/127.0.0.1/tcp/4002").value(),  // loopback: not mapped
                             Multiaddr::parse("/ip4/192.168.1.20/tcp/4001").value()});
  service->start();
  // The deadline turns an event that never comes into a failed assertion instead of a hang.
  auto end = std::chrono::steady_clock::now() + 20s;
  while (events.empty() && std::chrono::steady_clock::now() < end) {
    io.restart();  // the loop has nothing of its own to do until the pool posts back
    io.run_for(10ms);
  }
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(name(events[0]), "new /ip4/203.0.113.9/tcp/4001");
  EXPECT_EQ(seen_on, std::this_thread::get_id());
  // io is not run again after stop(), so the delete must get through without it. join() waits for
  // the work left on the pool, and only then is the gateway's log read.
  service->stop();
  blocking.join();
  EXPECT_EQ(gateway.calls().back(), "DeletePortMapping port=4001");
}

}  // namespace
}  // namespace p2p::upnp
