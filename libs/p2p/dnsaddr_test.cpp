/*
 * Runs the resolver against a small name server on loopback that shares the test's io_context, so
 * both sides make progress while run() drives it. Tests fill the server's table, resolve an
 * address and then check the result and, where a bound matters, the number of questions asked.
 * Further tests cover a server that never replies, a swarm dialing through a record, and the
 * parsing of resolv.conf.
 */
#include "libs/p2p/dnsaddr.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <unistd.h>

#include "libs/p2p/mdns.h"
#include "libs/p2p/swarm.h"
#include "libs/p2p/test_util.h"

namespace p2p {
namespace {

using namespace std::chrono_literals;
using asio::ip::udp;
using p2p::testing::run;

// A name server on 127.0.0.1 that answers TXT questions from a table; unknown names get NXDOMAIN.
// It counts the questions, so tests can see the look-up bound at work.
class FakeDns {
 public:
  // Port 0 lets the system pick a free port. The socket is bound right here, so endpoint() is
  // valid before serve() has run.
  explicit FakeDns(asio::io_context& io) : sock_(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(io, serve(), asio::detached);
  }
  udp::endpoint endpoint() const { return sock_.local_endpoint(); }
  std::map<std::string, std::vector<std::string>> txt;
  std::size_t questions = 0;

 private:
  asio::awaitable<void> serve() {
    std::array<std::uint8_t, 1500> buf{};
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await sock_.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto q = mdns::parse(ByteView(buf.data(), n));
      if (!q || q->questions.empty()) continue;
      // Counted before the table is searched, so questions for unknown names are included.
      ++questions;
      mdns::Message a;
      // The resolver ignores an answer whose id differs from its query, so the id has to be copied
      // back.
      a.id = q->id;
      a.flags = 0x8180;  // response, recursion desired and available
      a.questions = q->questions;
      auto it = txt.find(q->questions[0].name);
      if (it == txt.end()) {
        a.flags |= 3;  // NXDOMAIN
      } else {
        // One record per string, which lets the order of the table decide the order of the
        // answers.
        for (const auto& s : it->second)
          a.answers.push_back(mdns::Record{q->questions[0].name, mdns::rr::kTxt, mdns::rr::kClassIn, false, 60,
                                           std::vector<std::string>{s}});
      }
      auto out = mdns::encode(a);
      if (out) co_await sock_.async_send_to(asio::buffer(out.value()), from, asio::as_tuple(asio::use_awaitable));
    }
  }
  udp::socket sock_;
};

std::vector<std::string> texts(const std::vector<Multiaddr>& v) {
  std::vector<std::string> out;
  for (const auto& m : v) out.push_back(m.to_string());
  return out;
}

// `io` is declared ahead of `dns` because members are built in that order and the server needs the
// context in its constructor.
struct Dnsaddr : ::testing::Test {
  asio::io_context io;
  FakeDns dns{io};
  std::string p1 = Identity::generate().peer_id().to_base58(), p2 = Identity::generate().peer_id().to_base58();

  DnsaddrConfig config() {
    DnsaddrConfig c;
    c.nameserver = dns.endpoint();
    c.query_timeout = 500ms;
    return c;
  }
  base::Result<std::vector<Multiaddr>> resolve(const std::string& text, DnsaddrConfig c) {
    DnsaddrResolver r(io.get_executor(), c);
    // `r` is a local that the coroutine refers to; this works because run() drives the coroutine
    // to its result before returning.
    return run(io, r.resolve(Multiaddr::parse(text).value()));
  }
};

TEST_F(Dnsaddr, NestedRecordsAreFollowedAndFilteredByPeerId) {
  dns.txt["_dnsaddr.boot.example"] = {
      "dnsaddr=/dnsaddr/ams.boot.example/p2p/" + p1,
      "dnsaddr=/ip4/10.0.0.2/tcp/4001/p2p/" + p2,
      "some=other-use",
  };
  dns.txt["_dnsaddr.ams.boot.example"] = {
      "dnsaddr=/ip4/10.0.0.1/tcp/4001/p2p/" + p1,
      "dnsaddr=/ip4/10.0.0.1/tcp/443/wss/p2p/" + p1,  // a transport we do not speak: skipped
      "dnsaddr=/ip6/::1/tcp/4001/p2p/" + p1,
  };
  // The ams record comes first, so its two usable addresses are expanded before the p2 address
  // that follows it in the outer set.
  auto all = resolve("/dnsaddr/boot.example", config());
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(texts(all.value()), (std::vector<std::string>{"/ip4/10.0.0.1/tcp/4001/p2p/" + p1, "/ip6/::1/tcp/4001/p2p/" + p1,
                                                           "/ip4/10.0.0.2/tcp/4001/p2p/" + p2}));
  // With p2 as the suffix, the ams record, which ends in p1, is dropped at the first level and its
  // name is not looked up.
  auto one = resolve("/dnsaddr/boot.example/p2p/" + p2, config());
  ASSERT_TRUE(one) << one.error();
  EXPECT_EQ(texts(one.value()), std::vector<std::string>{"/ip4/10.0.0.2/tcp/4001/p2p/" + p2});
  // Not a /dnsaddr: handed back untouched, no question asked.
  dns.questions = 0;
  auto plain = resolve("/ip4/1.2.3.4/tcp/1", config());
  ASSERT_TRUE(plain);
  EXPECT_EQ(dns.questions, 0u);
}

TEST_F(Dnsaddr, LoopsAndMissingNamesEndInErrors) {
  // The record names itself, so each look-up produces the same address one level deeper. Depths 0
  // to 4 cost five questions and depth 5 is refused.
  dns.txt["_dnsaddr.loop.example"] = {"dnsaddr=/dnsaddr/loop.example"};
  auto c = config();
  c.max_depth = 5;
  auto loop = resolve("/dnsaddr/loop.example", c);
  ASSERT_FALSE(loop);
  EXPECT_NE(loop.error().find("deeper than 5"), std::string::npos) << loop.error();
  EXPECT_EQ(dns.questions, 5u);

  // A record that fans out to itself many times is stopped by the look-up budget.
  dns.txt["_dnsaddr.fan.example"] = std::vector<std::string>(10, "dnsaddr=/dnsaddr/fan.example");
  dns.questions = 0;
  // max_depth is still 5. The walk goes straight down in five look-ups, then spends the other
  // seven on siblings at depth 4, each of whose ten children is refused for depth. The next
  // sibling finds the budget of 12 used up.
  c.max_lookups = 12;
  auto fan = resolve("/dnsaddr/fan.example", c);
  ASSERT_FALSE(fan);
  EXPECT_EQ(dns.questions, 12u);

  // The server answers NXDOMAIN, which query_txt() turns into an empty list, so the message has no
  // cause appended.
  auto missing = resolve("/dnsaddr/nowhere.example", config());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("no usable address"), std::string::npos) << missing.error();
}

TEST_F(Dnsaddr, ASilentServerTimesOut) {
  auto c = config();
  // Bound but never read: the queries have somewhere to arrive, and no reply comes back. Two
  // attempts of 100 ms each make the test wait about 200 ms.
  asio::ip::udp::socket silent(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  c.nameserver = silent.local_endpoint();
  c.query_timeout = 100ms;
  auto r = resolve("/dnsaddr/boot.example", c);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("no answer"), std::string::npos) << r.error();
}

TEST_F(Dnsaddr, SwarmDialsThroughADnsaddrRecord) {
  SwarmConfig sc;
  // Points the dialer's own resolver at the fake server; the target needs no such setting.
  sc.dnsaddr = config();
  auto target = Swarm::create(io.get_executor(), Identity::generate());
  auto dialer = Swarm::create(io.get_executor(), Identity::generate(), sc);
  auto bound = run(io, target->listen(Multiaddr::parse("/ip4/127.0.0.1/tcp/0").value()));
  ASSERT_TRUE(bound);
  // The bound address is used without its peer id, so the id is appended to it in the record. Both
  // records must end in it to get past the suffix filter of the address dialed below.
  auto id = target->local_peer_id().to_base58();
  // The first record names a port nobody listens on; the dialer moves on to the next.
  dns.txt["_dnsaddr.node.example"] = {"dnsaddr=/ip4/127.0.0.1/tcp/1/p2p/" + id,
                                      "dnsaddr=" + bound.value().to_string() + "/p2p/" + id};
  auto peer = run(io, dialer->dial(Multiaddr::parse("/dnsaddr/node.example/p2p/" + id).value()));
  ASSERT_TRUE(peer) << peer.error();
  EXPECT_EQ(peer.value(), target->local_peer_id());
  target->close();
  dialer->close();
}

TEST(DnsaddrConf, FirstNameserverOfResolvConf) {
  // The process id in the name keeps test processes running at the same time from sharing a file.
  auto path = std::filesystem::temp_directory_path() / ("resolv-" + std::to_string(::getpid()) + ".conf");
  {
    // The inner scope closes the stream, so the text is written out before system_nameserver()
    // opens the file.
    std::ofstream f(path);
    f << "# comment\nsearch example\nnameserver not-an-ip\nnameserver 192.0.2.53\nnameserver 192.0.2.54\n";
  }
  // "not-an-ip" fails to parse and is skipped, so the second nameserver line wins and the third is
  // not reached.
  auto ns = system_nameserver(path);
  ASSERT_TRUE(ns) << ns.error();
  EXPECT_EQ(ns->address().to_string(), "192.0.2.53");
  EXPECT_EQ(ns->port(), 53);
  std::filesystem::remove(path);
  // With the file gone the open fails, which is the other error path of system_nameserver().
  EXPECT_FALSE(system_nameserver(path));
}

}  // namespace
}  // namespace p2p
